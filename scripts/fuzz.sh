#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the
# given number of seconds (default 60), one after the other, starting from the
# committed seed corpus fuzz/corpus/<target>/. New inputs go to
# build/fuzz/corpus/<target>/ and crashes to build/fuzz/artifacts/<target>/;
# nothing under fuzz/ changes unless --merge is given, which then merges what
# adds coverage back into the committed corpus (libFuzzer's -set_cover_merge=1).
# Usage: scripts/fuzz.sh [--merge] [seconds] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
merge=0
if [[ ${1:-} == --merge ]]; then
  merge=1
  shift
fi
seconds=${1:-60}
shift || true
scripts/deps.sh clang libclang-rt-dev

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
fi
for t in "${targets[@]}"; do
  seeds=fuzz/corpus/$t
  corpus=build/fuzz/corpus/$t
  artifacts=build/fuzz/artifacts/$t
  mkdir -p "$seeds" "$corpus" "$artifacts"
  echo "== $t for ${seconds}s"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  # The targets' own diagnostics would dominate the run time; libFuzzer
  # keeps its reports and the sanitizers' on a descriptor of its own.
  options+=(-close_fd_mask=3)
  case $t in
    parse_fuzz | roundtrip_fuzz) options+=(-dict=fuzz/xml.dict) ;;
    # The long-value target builds a document of over 1 MiB for every input.
    long_value_fuzz) options+=(-dict=fuzz/xml.dict -max_len=256 -rss_limit_mb=4096) ;;
    # A header may announce up to 2 GiB, which the session allocates before
    # the body fails to arrive.
    agent_reply_fuzz) options+=(-dict=fuzz/xml.dict -max_len=8192 -malloc_limit_mb=4096) ;;
  esac
  # Every handshake makes OpenSSL compare many names and allocate many small
  # blocks: unhooked comparisons and a smaller quarantine double the rate.
  asan=malloc_context_size=0:intercept_strcmp=0:intercept_memcmp=0:quarantine_size_mb=16
  [[ $t == agent_reply_fuzz ]] || asan=
  ASAN_OPTIONS=${ASAN_OPTIONS:-$asan} "build/fuzz/fuzz/$t" "${options[@]}" "$corpus" "$seeds"
  if ((merge)); then
    echo "== merging new coverage of $t into $seeds"
    # libFuzzer's merge as a set cover of edges only (hit counts left out),
    # so the committed corpus grows by an input only for code not run before.
    "build/fuzz/fuzz/$t" -set_cover_merge=1 -use_counters=0 "${options[@]:3}" "$seeds" "$corpus"
  fi
done
