#!/usr/bin/env bash
# Runs every bench/*.sh script other than this one (they prepare their own
# inputs), then every benchmark binary, and ends with one table of the
# figures they wrote (bench/summary.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob

# No benchmark reaches past this machine, so that a machine without a network
# runs them as fast as one with: every HTTP request not to loopback goes to a
# proxy on a closed loopback port and fails at once, without a name lookup
# (the model hub's downloads among them), and the model hub and the default
# vendor are named at that port too. The benchmarks' own fakes listen on
# loopback and are reached directly.
closed_port=9
if (exec 3<>"/dev/tcp/127.0.0.1/$closed_port") 2>/dev/null; then
  echo "bench: something listens on 127.0.0.1:$closed_port, which must stay closed" >&2
  exit 1
fi
closed="http://127.0.0.1:$closed_port"
export http_proxy="$closed" https_proxy="$closed" HTTPS_PROXY="$closed" all_proxy="$closed" ALL_PROXY="$closed"
export no_proxy="127.0.0.1,localhost,::1" NO_PROXY="127.0.0.1,localhost,::1"
export HF_ENDPOINT="$closed" STAVRIN_API_URL="$closed"

# Where each benchmark leaves its figures for the summary.
figures=$(mktemp -d)
trap 'rm -rf "$figures"' EXIT
export WENDRO_BENCH_FIGURES="$figures"

# Google Benchmark writes its context to standard error before the figures:
# the program, the machine, the load average, the date, and a note that the
# library itself (Debian's build) was compiled with assertions, which concerns
# its own code, not the code measured. Those lines are left out; anything
# else on standard error still shows.
context='^(Running |Run on \(|CPU Caches:|  L[1-9] [A-Za-z]+ [0-9]|Load Average: |\*\*\*WARNING\*\*\* Library was built as DEBUG|[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]+[-+][0-9:]+$)'
figures_only() {
  { "$@" 2>&1 1>&3 3>&- | { grep -Ev "$context" || true; } >&2; } 3>&1
}

for s in bench/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  figures_only bash "$s"
done
for b in build-bench/bench/bench_*; do
  name=$(basename "$b")
  # transformer_embedding.sh runs it, pinned to one CPU.
  [ "$name" = bench_transformer_embedding ] && continue
  echo "== $name"
  figures_only "$b" --benchmark_min_time=0.2 --benchmark_out="$figures/$name.json" --benchmark_out_format=json
done

echo
node bench/summary.mjs "$figures"
