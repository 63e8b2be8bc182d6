#!/usr/bin/env bash
# `make run`: starts the demo bookshop API on 127.0.0.1:8089 and the server on the demo configuration
# (http://127.0.0.1:8080/mcp). Extra arguments go to the server, e.g. `make run ARGS="-port 9090"`.
set -uo pipefail
build=${1:-build}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

api_port=${DEMO_API_PORT:-8089}
node examples/demo-api/server.mjs "$api_port" &
api_pid=$!
"$build/src/quivra" -config examples/demo.json "$@" &
server_pid=$!
# Ctrl-C or a stop request reaches both processes; the server stops gracefully.
trap 'kill -TERM "$server_pid" 2>/dev/null' INT TERM
wait "$server_pid"
status=$?
wait "$server_pid" 2>/dev/null && status=$?
kill "$api_pid" 2>/dev/null
wait "$api_pid" 2>/dev/null
exit "$status"
