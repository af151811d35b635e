#!/usr/bin/env bash
# Builds the Release benchmarks and runs the Google Benchmark binary (base64
# beside OpenSSL, the decoder beside a bare libxml2 parse). Extra arguments go
# to the benchmark binary, e.g. --benchmark_filter=Base64.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/bench -DTARN_BENCH=ON -DTARN_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(nproc)" --target tarn_bench
build/bench/bench/tarn_bench "$@"
