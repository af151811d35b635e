#!/usr/bin/env bash
# Compares logmatch on one thread (-j 1) and on every processor (-j N) with
# pcre2grep and ripgrep (one thread, no memory map) on one generated log file:
# the same file, the same patterns, the same number of matching lines.
# logmatch writes its full text report, the others their counts or lines;
# every figure is the best wall-clock time of several rounds, the tools taking
# turns within each round. The -j N report must equal the -j 1 report byte for
# byte. Other work on the machine shows in the figures: run it on a quiet one.
# Then a pattern that opens with no literal, so the matcher runs on every
# line: there the scan, not the read, is the work that -j N shares out.
# Last, the bare read of the file from the page cache by one reader and by N
# readers, each of its share, with no scan at all: -j N cannot gain more over
# -j 1 than the machine's reads gain from N readers, and on a virtual machine
# that is often well under N.
#
#   scripts/bench_logmatch.sh [size-in-MB (default 256)] [rounds (default 3)] [N (default nproc)]
set -euo pipefail
cd "$(dirname "$0")/.."

size_mb=${1:-256}
runs=${2:-3}
jobs=${3:-$(nproc)}
build=build/bench-logmatch

scripts/deps.sh pcre2-utils ripgrep

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target logmatch -j "$(nproc)" >/dev/null
logmatch=$build/src/logmatch/logmatch

log=$(mktemp /tmp/logmatch-bench-XXXXXX.log)
# The report goes to memory where there is a tmpfs: disk write-back would
# time the disk, not the scan.
report_dir=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && report_dir=/dev/shm
report=$(mktemp "$report_dir/logmatch-bench-XXXXXX.out")
report_n=$(mktemp "$report_dir/logmatch-bench-XXXXXX.out")
trap 'rm -f "$log" "$report" "$report_n"' EXIT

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

# Wall-clock nanoseconds of the command in "$@".
elapsed_ns() {
  local start
  start=$(date +%s%N)
  "$@"
  echo $(($(date +%s%N) - start))
}

seconds() { printf '%d.%03d' $(($1 / 1000000000)) $(($1 % 1000000000 / 1000000)); }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# best_of <rounds> <command>...: the best time of each command over the
# rounds, the commands taking turns within each round, into the array best.
best_of() {
  local rounds=$1 round i ns
  shift
  best=()
  for ((round = 0; round < rounds; round++)); do
    for ((i = 1; i <= $#; i++)); do
      ns=$(elapsed_ns "${!i}")
      if ((round == 0 || ns < best[i - 1])); then best[i - 1]=$ns; fi
    done
  done
}

# Fails the run when the -j N report is not the -j 1 report, byte for byte.
check_reports_equal() {
  if ! cmp -s "$report" "$report_n"; then
    echo "MISMATCH: the -j $jobs report differs from the -j 1 report"
    status=1
  fi
}

# shellcheck disable=SC2317  # called through elapsed_ns
run_logmatch() { "$logmatch" -j 1 "$log" "$pattern" >"$report"; }
# shellcheck disable=SC2317
run_logmatch_n() { "$logmatch" -j "$jobs" "$log" "$pattern" >"$report_n"; }
# shellcheck disable=SC2317
run_grep_count() { pcre2grep -c "$pattern" "$log" >/dev/null || true; }
# shellcheck disable=SC2317
run_grep_lines() { pcre2grep "$pattern" "$log" >/dev/null || true; }
# shellcheck disable=SC2317
run_rg_count() { rg -j1 --no-mmap -c "$pattern" "$log" >/dev/null || true; }

patterns=(
  'error (\d+) at (\w+)'
  'timeout after \d+ ms'
  'panic: \w+ corrupted'
)
names=("worked example" "literal prefix" "rare match")
tools=(run_logmatch run_logmatch_n run_grep_count run_grep_lines run_rg_count)

cat "$log" >/dev/null  # into the page cache before anything is timed

printf '\n| pattern | logmatch -j 1 s | logmatch -j %s s | -j 1 / -j %s | pcre2grep -c s | pcre2grep (lines) s | rg -j1 -c s | -j 1 / rg | -j 1 / pcre2grep -c | matches (logmatch, pcre2grep, rg) |\n' "$jobs" "$jobs"
printf '|---|---|---|---|---|---|---|---|---|---|\n'
status=0
for k in "${!patterns[@]}"; do
  pattern=${patterns[$k]}
  best_of "$runs" "${tools[@]}"
  summary=$(tail -n 1 "$report")
  read_lines=$(awk '{print $2}' <<<"$summary")
  lm_matches=$(awk '{print $4}' <<<"$summary")
  # Both exit with 1 when nothing matches; rg then prints no count at all.
  grep_matches=$(pcre2grep -c "$pattern" "$log" || true)
  rg_matches=$(rg -j1 --no-mmap -c "$pattern" "$log" || true)
  rg_matches=${rg_matches:-0}
  # shellcheck disable=SC2016  # the backquotes are Markdown
  printf '| %s `%s` | %s | %s | %s | %s | %s | %s | %s | %s | %s, %s, %s |\n' "${names[$k]}" "$pattern" \
    "$(seconds "${best[0]}")" "$(seconds "${best[1]}")" "$(ratio "${best[0]}" "${best[1]}")" \
    "$(seconds "${best[2]}")" "$(seconds "${best[3]}")" "$(seconds "${best[4]}")" \
    "$(ratio "${best[0]}" "${best[4]}")" "$(ratio "${best[0]}" "${best[2]}")" \
    "$lm_matches" "$grep_matches" "$rg_matches"
  if [[ $read_lines != "$lines" || $lm_matches != "$grep_matches" || $lm_matches != "$rg_matches" ]]; then
    echo "MISMATCH: logmatch read $read_lines of $lines lines; matches: logmatch $lm_matches," \
      "pcre2grep $grep_matches, rg $rg_matches"
    status=1
  fi
  check_reports_equal
done
pattern='(\w+)\[(\d+)\]: ERROR'
best_of "$runs" run_logmatch run_logmatch_n
# shellcheck disable=SC2016  # the backquotes are Markdown
printf '\nno leading literal `%s`: logmatch -j 1 %s s, -j %s %s s, ratio %s\n' "$pattern" \
  "$(seconds "${best[0]}")" "$jobs" "$(seconds "${best[1]}")" "$(ratio "${best[0]}" "${best[1]}")"
check_reports_equal

# shellcheck disable=SC2317  # called through elapsed_ns
read_one() { dd if="$log" of=/dev/null bs=128K status=none; }
# shellcheck disable=SC2317
read_shares() {
  local blocks share i
  blocks=$((($(stat -c %s "$log") + 131071) / 131072))
  share=$(((blocks + jobs - 1) / jobs))
  for ((i = 0; i < jobs; i++)); do
    dd if="$log" of=/dev/null bs=128K skip=$((i * share)) count="$share" status=none &
  done
  wait
}
best_of $((runs * 3)) read_one read_shares
printf '\nbare read of the log (dd, 128 KiB blocks): 1 reader %s s, %s readers %s s, ratio %s\n' \
  "$(seconds "${best[0]}")" "$jobs" "$(seconds "${best[1]}")" "$(ratio "${best[0]}" "${best[1]}")"
exit $status
