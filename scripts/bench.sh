#!/usr/bin/env bash
# Builds the Release benchmarks and runs the Google Benchmark binary (base64
# beside OpenSSL, the decoder beside a bare libxml2 parse). Extra arguments go
# to the benchmark binary, e.g. --benchmark_filter=Base64.
# With TARN_LIBXML2_PREFIX set to an installed libxml2 (such as the one
# scripts/compat.sh builds under build/compat), the benchmarks are built and
# run against that libxml2 instead of the system's.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build/bench
libxml2=()
if [[ -n ${TARN_LIBXML2_PREFIX:-} ]]; then
  build=build/bench-$(basename "$TARN_LIBXML2_PREFIX")
  libxml2=(-DLIBXML2_INCLUDE_DIR="$TARN_LIBXML2_PREFIX/include/libxml2"
           -DLIBXML2_LIBRARY="$TARN_LIBXML2_PREFIX/lib/libxml2.so")
fi
cmake --preset bench -B "$build" "${libxml2[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarn_bench
"$build/bench/tarn_bench" "$@"
