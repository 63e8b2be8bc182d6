#!/usr/bin/env bash
# Runs every benchmark binary of a build directory.
set -euo pipefail
build=${1:-build-bench}
found=0
for b in $(find "$build/bench" -type f -executable -name '*_bench' 2>/dev/null | sort); do
  found=1
  echo "== $b"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
[ $found -eq 1 ] || echo "no benchmarks built"
