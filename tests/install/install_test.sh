#!/usr/bin/env bash
# Installs into a scratch prefix and checks what an operator gets: a stripped binary, a systemd
# unit systemd accepts, and an example configuration that starts with its secret from the
# environment file and refuses requests without it.
set -euo pipefail
build=$1
work=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/log" ] && tail -20 "$work/log" >&2; exit 1; }

cmake --install "$build" --prefix "$work/p" --strip >/dev/null
bin="$work/p/bin/quivra"; etc="$work/p/etc/quivra"; unit="$work/p/lib/systemd/system/quivra.service"
[ -x "$bin" ] || fail "no binary at $bin"
if readelf -S "$bin" | grep -q '\.symtab'; then fail "binary is not stripped"; fi
[ "$(stat -c %a "$etc/quivra.env")" = 600 ] || fail "secrets file is readable by others"
grep -q "^ExecStart=$bin -config $etc/quivra.json$" "$unit" || fail "unit does not run the installed binary"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" 2>"$work/verify" || fail "systemd-analyze: $(cat "$work/verify")"
  [ ! -s "$work/verify" ] || fail "systemd-analyze warned: $(cat "$work/verify")"
fi

# A second install keeps the operator's edits.
echo '{"$comment": "edited"}' > "$etc/quivra.json.keep"
cp "$etc/quivra.json" "$work/orig.json"; cp "$etc/quivra.json.keep" "$etc/quivra.json"
cmake --install "$build" --prefix "$work/p" >/dev/null
cmp -s "$etc/quivra.json" "$etc/quivra.json.keep" || fail "reinstall overwrote the configuration"
cp "$work/orig.json" "$etc/quivra.json"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(set -a; . "$etc/quivra.env"; set +a; exec "$bin" -config "$etc/quivra.json" -port "$port") >"$work/log" 2>&1 &
pid=$!
token=$(sed -n 's/^QUIVRA_AUTH_TOKEN=//p' "$etc/quivra.env")
init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}}'
post() {
  curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/mcp" \
    -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "$@" -d "$init" || true
}
for _ in $(seq 1 300); do
  code=$(post -H "Authorization: Bearer $token")
  [ "$code" = 200 ] && break
  kill -0 "$pid" 2>/dev/null || fail "server exited"
  sleep 0.1
done
[ "$code" = 200 ] || fail "initialize with the token from the environment file got $code"
[ "$(post -H 'Authorization: Bearer QUIVRA_AUTH_TOKEN')" = 401 ] || fail "the variable's name was taken as the token"
[ "$(post)" = 401 ] || fail "a request without a token was not refused"
grep -q "$token" "$work/log" && fail "the token reached the log"
echo "install ok"
