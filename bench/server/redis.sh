#!/bin/sh
# Our server with sessions and stream events in Redis next to the same server keeping them in
# memory, in one run: ping, tools/list and tools/call at concurrency 1, 16 and 64, then 1,000
# standalone streams held over Redis with keep-alive pings (the server's CPU, the Redis
# connections it holds).
#
#   bench/server/redis.sh [build dir, default build-bench] [seconds per level, default 5] [streams, default 1000]
#
# Everything listens on loopback; redis-server runs without persistence in a temporary directory.
# Server logs go to /dev/null.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-bench}
seconds=${2:-5}
streams=${3:-1000}
driver=$build/bench/server/load_driver
quivra=$build/src/quivra
[ -x "$driver" ] && [ -x "$quivra" ] || { echo "build quivra and load_driver in $build first" >&2; exit 1; }

work=$(mktemp -d)
redis_pid=
mem_pid=
red_pid=
cleanup() {
  for p in $mem_pid $red_pid $redis_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

. "$(dirname "$0")/../ports.sh"

redis_port=$(free_port)
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work" --save "" --appendonly no \
  --daemonize no --logfile "$work/redis.log" &
redis_pid=$!
wait_port "$redis_port"

# write_conf FILE PORT STORAGE
write_conf() {
  cat > "$1" <<EOF
{"hostName":"127.0.0.1","addr":"127.0.0.1","port":$2,"mcpEndpoint":"/mcp","streamBufferSize":1024,
 "keepAlivePing":true,
 "limits":{"maxConnectionsPerPeer":4096},
 "redis":{"addr":"127.0.0.1:$redis_port"},
 "sessionStorage":{"type":"$3"},"eventsStorage":{"type":"$3"},"authStorage":{"type":"inmemory"},
 "mcp":{"tools":[{"mcpInfo":{"name":"add","description":"Adds two numbers",
   "inputSchema":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"number"}}}},
   "backend":{"type":"demo/add"}}]}}
EOF
}
mem_port=$(free_port)
red_port=$(free_port)
write_conf "$work/mem.json" "$mem_port" inmemory
write_conf "$work/redis.json" "$red_port" redis
"$quivra" -config "$work/mem.json" > /dev/null 2>&1 &
mem_pid=$!
"$quivra" -config "$work/redis.json" > /dev/null 2>&1 &
red_pid=$!
wait_port "$mem_port"
wait_port "$red_port"

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
"$driver" requests --url "http://127.0.0.1:$mem_port/mcp" --seconds "$seconds" --label inmemory --pid "$mem_pid" | tee "$work/mem.txt"
"$driver" requests --url "http://127.0.0.1:$red_port/mcp" --seconds "$seconds" --label redis --pid "$red_pid" | tail -n +2 | tee "$work/red.txt"

echo
printf '%-11s %5s %12s %12s %8s %10s %10s\n' method conc inmemory_rps redis_rps ratio mem_p50 redis_p50
tail -n +2 "$work/mem.txt" | while read -r _ method conc rps p50 _rest; do
  line=$(awk -v m="$method" -v c="$conc" '$2==m && $3==c' "$work/red.txt")
  rrps=$(echo "$line" | awk '{print $4}')
  rp50=$(echo "$line" | awk '{print $5}')
  ratio=$(awk -v a="$rrps" -v b="$rps" 'BEGIN { if (b > 0) printf "%.0f%%", 100 * a / b; else print "-" }')
  printf '%-11s %5s %12s %12s %8s %10s %10s\n' "$method" "$conc" "$rps" "$rrps" "$ratio" "$p50" "$rp50"
done

echo
kill "$mem_pid"; mem_pid=
"$driver" streams --url "http://127.0.0.1:$red_port/mcp" --count "$streams" --seconds "$seconds" --pid "$red_pid" &
streams_pid=$!
sleep $((seconds / 2 + 3))
conns=$(redis-cli -p "$redis_port" CLIENT LIST | grep -vc 'cmd=client')
channels=$(redis-cli -p "$redis_port" PUBSUB CHANNELS | wc -l)
wait "$streams_pid"
echo "while the streams were held: the server's redis connections $conns, subscribed channels $channels"
