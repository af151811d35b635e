#!/usr/bin/env bash
# Measures what the tests reach: builds with gcc's --coverage into
# build/coverage, runs the whole ctest suite (the fuzz corpus replays
# included) and prints line and branch coverage per source file of src/,
# with the lines never run. The annotated sources go to
# build/coverage/html/index.html.
# Usage: scripts/coverage.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh gcovr

dir=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)"
# Counts from an earlier run would add up with this one.
find "$dir" -name '*.gcda' -delete

status=0
ctest --preset coverage -j "$(nproc)" || status=$?

# Branches that only exceptions or the compiler's own checks can take are
# left out: the code throws nothing of its own.
gcovr_args=(--root . --filter 'src/' --exclude-throw-branches --exclude-unreachable-branches
            --exclude-directories "$dir/CMakeFiles" --object-directory "$dir")
echo "== line coverage"
gcovr "${gcovr_args[@]}" "$dir"
echo "== branch coverage"
gcovr "${gcovr_args[@]}" --branches "$dir"
mkdir -p "$dir/html"
gcovr "${gcovr_args[@]}" --html-details "$dir/html/index.html" "$dir"
exit "$status"
