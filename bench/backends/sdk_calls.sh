#!/bin/sh
# Throughput and server CPU of `execute` scripts that make 10 sequential SDK calls to a static
# loopback API (static_api), at concurrency 64 (and 1), for one or two builds of the server.
#
#   bench/backends/sdk_calls.sh [build dir, default build-bench] [seconds, default 5] [other quivra binary]
#
# The build dir must hold src/quivra, bench/server/load_driver and bench/backends/static_api
# (configure with -DQUIVRA_BENCH=ON). Given another binary (an older build), both run against the
# same API in the same run, one after the other. cpu_us/req is the server's CPU per script; divide
# by 10 for one SDK call. CONCS=1,8,64 (default 1,64) sets the concurrency levels.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-5}
other=${3:-}
driver=$build/bench/server/load_driver
api=$build/bench/backends/static_api
quivra=$build/src/quivra
for f in "$driver" "$api" "$quivra"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done

work=$(mktemp -d)
api_pid=
srv_pid=
cleanup() {
  [ -n "$srv_pid" ] && kill "$srv_pid" 2>/dev/null || true
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../ports.sh"

api_port=$(free_port)
"$api" "$api_port" > /dev/null &
api_pid=$!
wait_port "$api_port"

cat > "$work/api.json" <<EOF2
{"openapi":"3.0.0","info":{"title":"static","version":"1"},"servers":[{"url":"http://127.0.0.1:$api_port"}],
 "paths":{"/ping":{"get":{"operationId":"ping","summary":"Answers ok",
   "responses":{"200":{"description":"ok","content":{"application/json":{"schema":{"type":"object",
     "properties":{"ok":{"type":"boolean"},"n":{"type":"integer"}}}}}}}}}}}
EOF2
script='let n = 0; for (let i = 0; i < 10; i++) { const r = await api.ping(); n += r.n; } return n;'
params=$(python3 -c 'import json,sys; print(json.dumps({"name":"execute","arguments":{"code":sys.argv[1]}}))' "$script")

run() {  # label binary
  port=$(free_port)
  cat > "$work/conf.json" <<EOF2
{"hostName":"127.0.0.1","addr":"127.0.0.1","port":$port,"mcpEndpoint":"/mcp",
 "sessionStorage":{"type":"inmemory"},"eventsStorage":{"type":"inmemory"},"authStorage":{"type":"inmemory"},
 "governance":{"timeoutSeconds":30,"concurrencyLimit":64},
 "openApi":{"apis":[{"filePath":"$work/api.json","nameSpace":"api"}]}}
EOF2
  "$2" -config "$work/conf.json" > /dev/null 2>&1 &
  srv_pid=$!
  wait_port "$port"
  "$driver" requests --url "http://127.0.0.1:$port/mcp" --methods tools/call --concurrency ${CONCS:-1,64} \
    --seconds "$seconds" --warmup 2 --pid "$srv_pid" --label "$1" --call-params "$params"
  kill "$srv_pid"; wait "$srv_pid" 2>/dev/null || true
  srv_pid=
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
run this "$quivra"
[ -z "$other" ] || run other "$other"
