#!/usr/bin/env bash
# Requests per second of `wendro serve --http` answering server.version, with
# 8 connections for 60 seconds (wrk), and the server's memory before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${WENDRO_BINARY:-build-bench/wendro}
seconds=${WRK_SECONDS:-60}
data=$(mktemp -d)
# The server's standard error is kept apart from the figures (a start
# without a key says so there) and shown when the run fails.
trap 'status=$?; kill "$pid" 2>/dev/null || true; [ "$status" = 0 ] || cat "$data/err" >&2; rm -rf "$data"' EXIT

port=$(( 20000 + RANDOM % 20000 ))
WENDRO_DATA_DIR="$data" HOME="$data" "$binary" serve --http "127.0.0.1:$port" 2>"$data/err" &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"server.version"}' && break
  sleep 0.1
done

script="$data/post.lua"
cat > "$script" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"server.version"}'
wrk.headers["Content-Type"] = "application/json"
LUA

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
# A short warm-up, so the figure after the run compares like with like.
wrk -t2 -c8 -d2s -s "$script" "http://127.0.0.1:$port/" >/dev/null
before=$(rss)
wrk -t2 -c8 -d"${seconds}s" --latency -s "$script" "http://127.0.0.1:$port/" | tee "$data/wrk.out"
after=$(rss)
echo "server RSS: ${before} kB after warm-up, ${after} kB after ${seconds} s"
if grep -q "Non-2xx\|Socket errors" "$data/wrk.out"; then
  echo "errors during the run" >&2
  exit 1
fi
if [ -n "${WENDRO_BENCH_FIGURES:-}" ]; then
  cp "$data/wrk.out" "$WENDRO_BENCH_FIGURES/http_wrk.txt"
fi
