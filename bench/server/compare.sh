#!/bin/sh
# Throughput and latency of our server against the official TypeScript SDK's Streamable HTTP
# server doing the same work (stateful sessions, SSE answers, the demonstration tool "add").
#
#   bench/server/compare.sh [build dir, default build-bench] [seconds per level, default 5]
#
# Both servers listen on loopback and log nothing to the terminal (ours writes its info lines to
# /dev/null). The load driver keeps one session per keep-alive connection and runs ping,
# tools/list and tools/call at concurrency 1, 16 and 64 against each, then prints the ratios.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-5}
driver=$build/bench/server/load_driver
quivra=$build/src/quivra
[ -x "$driver" ] && [ -x "$quivra" ] || { echo "build quivra and load_driver in $build first" >&2; exit 1; }

work=$(mktemp -d)
ours_pid=
sdk_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$sdk_pid" ] && kill "$sdk_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../ports.sh"

ours_port=$(free_port)
cat > "$work/conf.json" <<EOF
{"hostName":"127.0.0.1","addr":"127.0.0.1","port":$ours_port,"mcpEndpoint":"/mcp","streamBufferSize":1024,
 "sessionStorage":{"type":"inmemory"},"eventsStorage":{"type":"inmemory"},"authStorage":{"type":"inmemory"},
 "mcp":{"tools":[{"mcpInfo":{"name":"add","description":"Adds two numbers",
   "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}},
   "backend":{"type":"demo/add"}}]}}
EOF
"$quivra" -config "$work/conf.json" > /dev/null 2>&1 &
ours_pid=$!
wait_port "$ours_port"

# The SDK server lists exactly the tools ours lists (the demonstration tool and the two meta tools).
python3 - "$ours_port" "$work/tools.json" <<'EOF'
import json, sys, urllib.request
url = f"http://127.0.0.1:{sys.argv[1]}/mcp"
hdr = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json"}
def post(body, sid=None):
    h = dict(hdr)
    if sid: h["Mcp-Session-Id"] = sid
    return urllib.request.urlopen(urllib.request.Request(url, json.dumps(body).encode(), h))
init = post({"jsonrpc": "2.0", "id": 0, "method": "initialize",
             "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}})
sid = init.headers["Mcp-Session-Id"]
post({"jsonrpc": "2.0", "method": "notifications/initialized"}, sid)
text = post({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, sid).read().decode()
data = [l[6:] for l in text.splitlines() if l.startswith("data: ") and len(l) > 6][-1]
json.dump(json.loads(data)["result"]["tools"], open(sys.argv[2], "w"))
EOF

sdk_port=$(free_port)
node "$root/bench/server/sdk_server.mjs" --port "$sdk_port" --tools "$work/tools.json" > /dev/null 2>&1 &
sdk_pid=$!
wait_port "$sdk_port"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
"$driver" requests --url "http://127.0.0.1:$ours_port/mcp" --seconds "$seconds" --label quivra | tee "$work/ours.txt"
"$driver" requests --url "http://127.0.0.1:$sdk_port/mcp" --seconds "$seconds" --label sdk | tail -n +2 | tee "$work/sdk.txt"

echo
printf '%-11s %5s %12s %12s %8s %10s %10s\n' method conc quivra_rps sdk_rps ratio quivra_p50 sdk_p50
tail -n +2 "$work/ours.txt" | while read -r _ method conc rps p50 _p99 _err; do
  line=$(awk -v m="$method" -v c="$conc" '$2==m && $3==c' "$work/sdk.txt")
  srps=$(echo "$line" | awk '{print $4}')
  sp50=$(echo "$line" | awk '{print $5}')
  ratio=$(awk -v a="$rps" -v b="$srps" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }')
  printf '%-11s %5s %12s %12s %8s %10s %10s\n' "$method" "$conc" "$rps" "$srps" "$ratio" "$p50" "$sp50"
done
