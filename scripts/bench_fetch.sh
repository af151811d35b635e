#!/usr/bin/env bash
# Measures, in one run, a whole topofetch fetch of a large graph from the test
# agent beside a bare TLS transfer of the same bytes on loopback into a fresh
# buffer: wall time and peak memory (max RSS) of each client process.
# Usage: scripts/bench_fetch.sh [MiB (default 64)] [runs (default 3)]
# BUILD=dir reuses an existing Release build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# GNU time measures the clients' peak memory.
scripts/deps.sh time
mib=${1:-64}
runs=${2:-3}

build=${BUILD:-build/bench-fetch}
cmake --preset bench -B "$build" >/dev/null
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
"$agent_bin" --make-ca "$work"

# Starts the agent with the given reply options; sets $port.
start_agent() {
  : >"$work/port"
  "$agent_bin" --ca "$work/orrery.pem" --idle-timeout 120 "$@" >"$work/port" 2>"$work/agent.err" &
  agent_pid=$!
  for _ in $(seq 1200); do
    [[ -s $work/port ]] && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  port=$(head -n1 "$work/port")
  [[ -n $port ]] || { cat "$work/agent.err" >&2; exit 1; }
}

# Runs a client under /usr/bin/time: prints "seconds maxRSS-KiB".
measure() {
  (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/client.err") ||
    { cat "$work/client.err" >&2; exit 1; }
  cat "$work/time"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# A first fetch issues topofetch's key and certificate, so that key
# generation is not part of what is measured.
start_agent --nodes 1 --edges 1
(cd "$work" && "$topofetch_bin" "127.0.0.1:$port" bench warmup.out 2>/dev/null)
wait "$agent_pid" || true

start_agent --large-graph "$mib" --nodes 1 --edges 1 --connections "$runs"
reply_bytes=$(sed -n 's/.*each reply is \([0-9]*\) bytes.*/\1/p' "$work/agent.err")
: >"$work/fetch.times"
for _ in $(seq "$runs"); do
  measure "$topofetch_bin" "127.0.0.1:$port" bench graph.out >>"$work/fetch.times"
done
wait "$agent_pid" || true
[[ $(stat -c %s "$work/graph.out") -eq $((mib << 20)) ]] || { echo "graph file has the wrong size" >&2; exit 1; }

start_agent --bare-bytes "$reply_bytes" --connections "$runs"
: >"$work/bare.times"
for _ in $(seq "$runs"); do
  measure "$agent_bin" --bare-receive "$port" --bytes "$reply_bytes" >>"$work/bare.times"
done
wait "$agent_pid" || true
agent_pid=

fetch_s=$(cut -d' ' -f1 "$work/fetch.times" | median)
fetch_kib=$(cut -d' ' -f2 "$work/fetch.times" | median)
bare_s=$(cut -d' ' -f1 "$work/bare.times" | median)
bare_kib=$(cut -d' ' -f2 "$work/bare.times" | median)
graph_kib=$((mib << 10))
echo "graph: $mib MiB; reply on the wire: $reply_bytes bytes; median of $runs runs"
awk -v fs="$fetch_s" -v fk="$fetch_kib" -v bs="$bare_s" -v bk="$bare_kib" -v gk="$graph_kib" 'BEGIN {
  printf "topofetch fetch : %6.2f s  max RSS %7d KiB (%.2f x the graph; goal <= 2.5)\n", fs, fk, fk / gk
  printf "bare TLS receive: %6.2f s  max RSS %7d KiB\n", bs, bk
  printf "fetch / bare wall time: %.2f (goal <= 2)\n", fs / bs
}'
