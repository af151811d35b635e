#!/usr/bin/env bash
# The whole demo from a fresh machine: installs what is missing, builds the
# programs (Release, no tests), makes a throw-away CA in ./demo, starts the
# test agent serving a sample dependency graph on 127.0.0.1, fetches it with
# topofetch, and shows what came back (as an image too, when Graphviz is
# there).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh graphviz

build=$root/build/demo
cmake --preset package -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target topofetch tarn_test_agent
agent_bin=$build/testagent/tarn_test_agent
topofetch_bin=$build/src/topofetch/topofetch

demo=$root/demo
rm -rf "$demo"
mkdir -p "$demo/agent"
echo "== a throw-away CA: $demo/orrery.pem (mode 0600: it holds the CA key)"
(umask 077 && "$agent_bin" --make-ca "$demo")
chmod 600 "$demo/orrery.pem"

graph=$root/scripts/demo-graph.dot
edges=$(grep -c -- '->' "$graph")
nodes=$(grep -o '"[^"]*"' "$graph" | sort -u | wc -l)

echo "== the test agent serves $graph ($nodes nodes, $edges edges)"
"$agent_bin" --ca "$demo/orrery.pem" --graph "$graph" --nodes "$nodes" --edges "$edges" \
  --connections 1 --idle-timeout 60 >"$demo/agent/port" 2>"$demo/agent/agent.err" &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  [[ -s $demo/agent/port ]] && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
port=$(head -n1 "$demo/agent/port")
if [[ -z $port ]]; then
  echo "the agent did not start:" >&2
  cat "$demo/agent/agent.err" >&2
  exit 1
fi

echo "== topofetch --version"
"$topofetch_bin" --version

# -t 30: give up on an agent that has not answered within 30 s at any step
# (connect, handshake, each read), rather than the default 300.
echo "== topofetch -t 30 127.0.0.1:$port demo graph.dot (in $demo)"
status=0
(cd "$demo" && "$topofetch_bin" -t 30 "127.0.0.1:$port" demo graph.dot) || status=$?
echo "== exit status $status (0: graph written; 1: agent reached, no graph; 255: no connection)"
wait "$agent_pid" || true
trap - EXIT
((status == 0)) || exit "$status"

echo "== $demo/graph.dot"
cat "$demo/graph.dot"
if cmp -s "$graph" "$demo/graph.dot"; then
  echo "== the fetched graph is byte for byte the one served"
fi
if command -v dot >/dev/null; then
  dot -Tpng "$demo/graph.dot" -o "$demo/graph.png"
  echo "== rendered: $demo/graph.png"
fi
