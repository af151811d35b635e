#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# the given number of seconds (default 60).
# Usage: scripts/fuzz.sh [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/deps.sh clang libclang-rt-dev

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DTARN_FUZZ=ON -DTARN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
fi
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  echo "== $t for ${seconds}s"
  options=(-max_total_time="$seconds" -print_final_stats=1)
  # The decoder's targets start from XML fragments; the long-value one
  # builds a document of over 1 MiB for every input.
  case $t in
    parse_fuzz) options+=(-dict=fuzz/xml.dict) ;;
    long_value_fuzz) options+=(-dict=fuzz/xml.dict -max_len=256 -rss_limit_mb=4096) ;;
  esac
  "build/fuzz/fuzz/$t" "${options[@]}" "$corpus"
done
