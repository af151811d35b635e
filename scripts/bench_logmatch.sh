#!/usr/bin/env bash
# Compares logmatch with pcre2grep on one generated log file: the same file,
# the same patterns, the same number of matching lines. Both tools write to
# /dev/null; each figure is the best wall-clock time of several runs.
#
#   scripts/bench_logmatch.sh [size-in-MB (default 256)] [runs (default 3)]
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${1:-256}
runs=${2:-3}
build=build/bench-logmatch

scripts/deps.sh pcre2-utils

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build "$build" --target logmatch -j "$(nproc)" >/dev/null
logmatch=$build/src/logmatch/logmatch

log=$(mktemp /tmp/logmatch-bench-XXXXXX.log)
report=$(mktemp /tmp/logmatch-bench-XXXXXX.out)
trap 'rm -f "$log" "$report"' EXIT

# Lines stay far below the 4094 characters of one logmatch read, so both tools
# see the same lines. Mix: 5% "error N at word", 5% timeouts, a panic line
# once per million lines, the rest routine traffic.
echo "generating ${size_mb} MB of log in $log"
awk -v limit=$((size_mb * 1024 * 1024)) 'BEGIN {
  srand(42)
  split("disk net db cache gateway auth queue", where, " ")
  while (bytes < limit) {
    n++
    stamp = sprintf("2024-05-%02d %02d:%02d:%02d.%03d host%02d app[%d]:", n % 28 + 1,
                    n % 24, n % 60, (n * 7) % 60, n % 1000, n % 50, 1000 + n % 9000)
    r = rand()
    if (n % 1000000 == 0)
      line = stamp " CRIT panic: index corrupted in segment " n
    else if (r < 0.05)
      line = stamp " ERROR error " int(rand() * 600) " at " where[int(rand() * 7) + 1] n % 10 " retrying"
    else if (r < 0.10)
      line = stamp " WARN timeout after " int(rand() * 5000) " ms talking to " where[int(rand() * 7) + 1]
    else if (r < 0.40)
      line = stamp " DEBUG cache hit key=user:" int(rand() * 100000) " size=" int(rand() * 4096)
    else
      line = stamp " INFO request " n " served in " int(rand() * 300) " ms path=/api/v1/items/" int(rand() * 10000)
    print line
    bytes += length(line) + 1
  }
}' >"$log"
lines=$(wc -l <"$log")
echo "log: $(($(stat -c %s "$log") / 1024 / 1024)) MB, $lines lines"

# Best wall-clock seconds of $runs runs of the command in "$@".
best_time() {
  local best=0 start elapsed
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@"
    elapsed=$(($(date +%s%N) - start))
    if ((best == 0 || elapsed < best)); then best=$elapsed; fi
  done
  printf '%d.%02d' $((best / 1000000000)) $((best % 1000000000 / 10000000))
}

# shellcheck disable=SC2317  # called through best_time
run_logmatch() { "$logmatch" "$log" "$pattern" >"$report"; }
# shellcheck disable=SC2317
run_grep_count() { pcre2grep -c "$pattern" "$log" >/dev/null; }
# shellcheck disable=SC2317
run_grep_lines() { pcre2grep "$pattern" "$log" >/dev/null; }

patterns=(
  'error (\d+) at (\w+)'
  'timeout after \d+ ms'
  'panic: \w+ corrupted'
)
names=("worked example" "literal prefix" "rare match")

cat "$log" >/dev/null  # into the page cache before anything is timed

printf '\n| pattern | logmatch s | pcre2grep -c s | pcre2grep (lines) s | logmatch matches | pcre2grep -c |\n'
printf '|---|---|---|---|---|---|\n'
status=0
for k in "${!patterns[@]}"; do
  pattern=${patterns[$k]}
  t_lm=$(best_time run_logmatch)
  summary=$(tail -n 1 "$report")
  read_lines=$(awk '{print $2}' <<<"$summary")
  lm_matches=$(awk '{print $4}' <<<"$summary")
  t_count=$(best_time run_grep_count)
  t_lines=$(best_time run_grep_lines)
  grep_matches=$(pcre2grep -c "$pattern" "$log")
  # shellcheck disable=SC2016  # the backquotes are Markdown
  printf '| %s `%s` | %s | %s | %s | %s | %s |\n' "${names[$k]}" "$pattern" "$t_lm" "$t_count" \
    "$t_lines" "$lm_matches" "$grep_matches"
  if [[ $read_lines != "$lines" || $lm_matches != "$grep_matches" ]]; then
    echo "MISMATCH: logmatch read $read_lines of $lines lines, $lm_matches vs $grep_matches matches"
    status=1
  fi
done
exit $status
