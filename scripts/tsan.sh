#!/usr/bin/env bash
# Builds the protocol library, topofetch, the test agent and the tests of
# fleet runs with ThreadSanitizer and runs those tests: the runs that use
# the library from many threads at once. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

build=${BUILD:-build/tsan}
flags="-fsanitize=thread -g -O1"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARN_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build "$build" -j "$(nproc)" --target fleet_plan_test topofetch_fleet_test threads_test
# OpenSSL and libxml2 are not built with the sanitizer: their own atomics are
# invisible to it, so what it sees inside them alone is not ours to judge.
# The tests capture the programs' standard error, so reports go to files.
reports=$PWD/$build/tsan-reports
rm -rf "$reports" && mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$PWD/scripts/tsan.supp log_path=$reports/report"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300 \
  -R 'Fleet|Threads|Shard|AgentsFile|GraphTemplate|Backoff') || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  exit 1
fi
exit "$status"
