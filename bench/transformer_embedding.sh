#!/usr/bin/env bash
# Writes the 6-layer BERT checkpoint (safetensors and ONNX forms) that
# bench_transformer_embedding loads, then runs that benchmark pinned to one
# CPU (the first this process may run on), so that both engines run
# single-threaded.
set -euo pipefail
cd "$(dirname "$0")/.."
model=build-bench/transformer-bench/model
if [ ! -f "$model/model.safetensors" ] || [ tests/fixtures/embedding/make_fixture.py -nt "$model/model.safetensors" ]; then
  rm -rf "$model"
  mkdir -p "$model"
  /usr/bin/python3 tests/fixtures/embedding/make_fixture.py --bench "$model"
fi
if [ -x build-bench/bench/bench_transformer_embedding ]; then
  out=()
  if [ -n "${WENDRO_BENCH_FIGURES:-}" ]; then
    out=(--benchmark_out="$WENDRO_BENCH_FIGURES/bench_transformer_embedding.json" --benchmark_out_format=json)
  fi
  cpu=$(/usr/bin/python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  WENDRO_TRANSFORMER_BENCH_MODEL="$model" taskset -c "$cpu" build-bench/bench/bench_transformer_embedding "${out[@]}"
fi
