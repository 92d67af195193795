#!/usr/bin/env bash
# Runs every bench/*.sh script other than this one (they prepare their own
# inputs), then every benchmark binary.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for s in bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s"
done
for b in build-bench/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
