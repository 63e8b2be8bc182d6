#!/usr/bin/env bash
# Starts the server for `make run`: the demo configuration when it is built, else the options-only default.
set -euo pipefail
build=${1:-build}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/$build/src/quivra" "$@"
