#!/bin/sh
# Our server against an earlier build of itself: the load driver's ping, tools/list and tools/call
# at concurrency 1, 16 and 64, each binary run twice in turn (before, after, before, after) so that
# drift of the machine's speed shows, then the ratios of the better run of each.
#
#   bench/server/before_after.sh BEFORE_BINARY AFTER_BINARY LOAD_DRIVER [seconds per level, default 5]
set -eu
before=$1
after=$2
driver=$3
seconds=${4:-5}
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../ports.sh"

run() {  # binary label
  port=$(free_port)
  cat > "$work/conf.json" <<CONF
{"hostName":"127.0.0.1","addr":"127.0.0.1","port":$port,"mcpEndpoint":"/mcp","streamBufferSize":1024,
 "mcp":{"tools":[{"mcpInfo":{"name":"add","description":"Adds two numbers",
   "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}},
   "backend":{"type":"demo/add"}}]}}
CONF
  "$1" -config "$work/conf.json" > /dev/null 2>&1 &
  pid=$!
  wait_port "$port"
  "$driver" requests --url "http://127.0.0.1:$port/mcp" --seconds "$seconds" --label "$2" | tail -n +2 >> "$work/$2.txt"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
run "$before" before
run "$after" after
run "$before" before
run "$after" after

printf '%-11s %5s %12s %12s %8s\n' method conc before_rps after_rps ratio
awk '{print $2, $3}' "$work/before.txt" | sort -u | while read -r method conc; do
  b=$(awk -v m="$method" -v c="$conc" '$2==m && $3==c && $4>x {x=$4} END {print x}' "$work/before.txt")
  a=$(awk -v m="$method" -v c="$conc" '$2==m && $3==c && $4>x {x=$4} END {print x}' "$work/after.txt")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }')
  printf '%-11s %5s %12s %12s %8s\n' "$method" "$conc" "$b" "$a" "$ratio"
done
