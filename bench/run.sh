#!/usr/bin/env bash
# Runs every benchmark binary, then every bench/*.sh script other than this one.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for s in bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s"
done
