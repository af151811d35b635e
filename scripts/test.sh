#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors
# and runs the suite, then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the suite a second time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
# run_suite <preset>: configures, builds and tests with one preset of
# CMakePresets.json (which holds the flags and the sanitizer options).
run_suite() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

echo "== build and test (warnings as errors)"
run_suite release
echo "== build and test (ASan + UBSan)"
run_suite asan
