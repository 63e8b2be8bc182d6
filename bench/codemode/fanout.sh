#!/bin/sh
# Code mode under load, against loopback APIs:
#  1. an `execute` script that starts 10 SDK calls at once (Promise.all) to an API that takes
#     50 ms per answer, at concurrency 1: its p50 latency (calls made one after another would
#     take 500 ms);
#  2. `search_docs` on a catalogue of 1000 functions at concurrency 64: requests per second and
#     the server's CPU per request, for this build and, when given, another binary in the same run.
#
#   bench/codemode/fanout.sh [build dir, default build-bench] [seconds, default 5] [other quivra binary]
#
# The build dir must hold src/quivra and bench/server/load_driver (configure with -DQUIVRA_BENCH=ON).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-5}
other=${3:-}
driver=$build/bench/server/load_driver
quivra=$build/src/quivra
for f in "$driver" "$quivra"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done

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

# The slow API: every answer after 50 ms.
api_port=$(free_port)
node -e '
  require("http").createServer((req, res) => setTimeout(() => {
    res.writeHead(200, {"Content-Type": "application/json"}); res.end("{\"ok\":true}");
  }, 50)).listen(Number(process.argv[1]), "127.0.0.1");' "$api_port" &
api_pid=$!
wait_port "$api_port"

# The slow API's one operation, and 1000 made-up operations for search_docs.
python3 - "$work" "$api_port" <<'PY'
import json, sys, random
work, port = sys.argv[1], sys.argv[2]
slow = {"openapi": "3.0.0", "info": {"title": "slow", "version": "1"}, "servers": [{"url": f"http://127.0.0.1:{port}"}],
        "paths": {"/item": {"get": {"operationId": "get_item", "summary": "Answers after 50 ms",
                  "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {
                      "type": "object", "properties": {"ok": {"type": "boolean"}}}}}}}}}}}
json.dump(slow, open(f"{work}/slow.json", "w"))
rnd = random.Random(7)
nouns = ["repository", "issue", "comment", "pull request", "user", "team", "project", "release", "branch", "commit",
         "label", "milestone", "invoice", "customer", "order", "payment", "refund", "product", "webhook", "deployment"]
verbs = ["list", "get", "create", "update", "delete", "search", "archive", "restore"]
paths = {}
for i in range(1000):
    v, n, m = rnd.choice(verbs), rnd.choice(nouns), rnd.choice(nouns)
    paths[f"/op{i}/{{id}}"] = {"get": {"operationId": f"{v}_{n.replace(' ', '_')}_{i}",
        "summary": f"{v.title()} {n} of a {m}", "description": f"{v.title()}s the {n} that belongs to a {m}.",
        "parameters": [{"name": "id", "in": "path", "required": True, "schema": {"type": "string"}},
                       {"name": "page", "in": "query", "schema": {"type": "integer", "minimum": 1}}],
        "responses": {"200": {"description": "ok", "content": {"application/json": {"schema": {"type": "object",
            "properties": {"id": {"type": "string"}, "name": {"type": "string"},
                           "items": {"type": "array", "items": {"type": "object", "properties": {
                               "id": {"type": "integer"}, "title": {"type": "string"}}}}}}}}}}}}
json.dump({"openapi": "3.0.0", "info": {"title": "large", "version": "1"},
           "servers": [{"url": "http://127.0.0.1:9"}], "paths": paths}, open(f"{work}/large.json", "w"))
PY

fanout='const all = await Promise.all([1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => api.get_item())); return all.length;'
fanout_params=$(python3 -c 'import json,sys; print(json.dumps({"name":"execute","arguments":{"code":sys.argv[1]}}))' "$fanout")
search_params='{"name":"search_docs","arguments":{"query":"list comments of a pull request"}}'

start() {  # binary
  port=$(free_port)
  cat > "$work/conf.json" <<EOF2
{"hostName":"127.0.0.1","addr":"127.0.0.1","port":$port,"mcpEndpoint":"/mcp",
 "sessionStorage":{"type":"inmemory"},"eventsStorage":{"type":"inmemory"},"authStorage":{"type":"inmemory"},
 "governance":{"timeoutSeconds":30,"concurrencyLimit":64},
 "openApi":{"apis":[{"filePath":"$work/slow.json","nameSpace":"api"},{"filePath":"$work/large.json","nameSpace":"big"}]}}
EOF2
  "$1" -config "$work/conf.json" > /dev/null 2>&1 &
  srv_pid=$!
  wait_port "$port"
}
stop() { kill "$srv_pid"; wait "$srv_pid" 2>/dev/null || true; srv_pid=; }

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
start "$quivra"
echo "# execute: 10 SDK calls at once, 50 ms each"
"$driver" requests --url "http://127.0.0.1:$port/mcp" --methods tools/call --concurrency 1 \
  --seconds "$seconds" --warmup 1 --pid "$srv_pid" --label fanout --call-params "$fanout_params"
echo "# search_docs, 1000 functions"
"$driver" requests --url "http://127.0.0.1:$port/mcp" --methods tools/call --concurrency 64 \
  --seconds "$seconds" --warmup 1 --pid "$srv_pid" --label this --call-params "$search_params"
stop
if [ -n "$other" ]; then
  start "$other"
  "$driver" requests --url "http://127.0.0.1:$port/mcp" --methods tools/call --concurrency 64 \
    --seconds "$seconds" --warmup 1 --pid "$srv_pid" --label other --call-params "$search_params"
  stop
fi
