#!/usr/bin/env bash
# Fetches N small graphs from N test agents on loopback addresses twice: with
# one fleet run of topofetch (-a, -P P) and with xargs -P P of single runs,
# the same agents and the same identity. Prints the wall time and the peak
# RSS of each (for xargs, of its largest process) and checks that both wrote
# the same bytes for every agent.
# Usage: scripts/bench_fleet.sh [agents (default 1000)] [parallel (default 16)]
# BUILD=dir reuses an existing Release build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# GNU time measures the peak memory.
scripts/deps.sh time
agents=${1:-1000}
parallel=${2:-16}

build=${BUILD:-build/bench-fleet}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target topofetch tarn_test_agent >/dev/null
agent_bin=$PWD/$build/testagent/tarn_test_agent
topofetch_bin=$PWD/$build/src/topofetch/topofetch

work=$(mktemp -d)
agent_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
"$agent_bin" --make-ca .

# Agents on 127.1.0.1, 127.1.0.2, ...: each serves a small graph that names it.
for ((i = 0; i < agents; i++)); do
  echo "127.1.$((i / 250)).$((i % 250 + 1))"
done >fleet.txt
"$agent_bin" --ca orrery.pem --fleet fleet.txt --idle-timeout 120 >port 2>agent.err &
agent_pid=$!
for _ in $(seq 600); do
  [[ -s port ]] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(head -n1 port)
[[ -n $port ]] || { cat agent.err >&2; exit 1; }

sed "s/\$/:$port/" fleet.txt >agents.txt
mkdir single fleet
while read -r agent; do
  echo "$agent ops single/${agent/:/_}.dot"
done <agents.txt >jobs.txt
# The identity is issued once, before either is timed.
"$topofetch_bin" "$(head -n1 agents.txt)" ops first.dot 2>/dev/null

measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$name.time" "$@" >/dev/null 2>"$name.err" || true
  awk -v name="$name" '{ printf "%-28s %8.2f s wall %8.1f MiB peak RSS\n", name, $1, $2 / 1024 }' \
    "$name.time"
}

echo "== $agents agents, $parallel in flight"
measure "xargs -P$parallel single runs" xargs -P"$parallel" -L1 "$topofetch_bin" <jobs.txt
measure "fleet run -P $parallel" "$topofetch_bin" -P "$parallel" -a agents.txt ops \
  'fleet/{host}_{port}.dot'
single_written=$(find single -name '*.dot' | wc -l)
fleet_written=$(find fleet -name '*.dot' | wc -l)
echo "graphs written: $single_written by the single runs, $fleet_written by the fleet run"
if diff -r single fleet >/dev/null; then
  echo "graphs: byte-identical"
else
  echo "graphs: DIFFERENT"
  exit 1
fi
tail -n1 "fleet run -P $parallel.err"
