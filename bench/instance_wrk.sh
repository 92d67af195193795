#!/usr/bin/env bash
# Requests per second and latency of `wendro instance` answering GET /v1/me
# with a person's key (each call also writes the key's last use), with 8
# connections for 60 seconds (wrk), and the server's memory before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${WENDRO_BINARY:-build-bench/wendro}
[ -x "$binary" ] || binary=build/wendro
seconds=${WRK_SECONDS:-60}
data=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$data"' EXIT
export WENDRO_DATA_DIR="$data/team" HOME="$data/home"
mkdir -p "$HOME"

port=$(( 20000 + RANDOM % 20000 ))
"$binary" config >/dev/null
sed -i "s/^listen = \"127.0.0.1:7870\"/listen = \"127.0.0.1:$port\"/" "$WENDRO_DATA_DIR/config/config.toml"
"$binary" instance >"$data/out" 2>"$data/err" &
pid=$!
for _ in $(seq 1 100); do
  grep -q '^wna_' "$data/out" 2>/dev/null && curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
admin=$(grep '^wna_' "$data/out")
person=$(curl -s -X POST "http://127.0.0.1:$port/v1/people" -H "Authorization: Bearer $admin" \
  -d '{"name":"Bench"}' | sed -n 's/.*"key":"\([^"]*\)".*/\1/p')
[ -n "$person" ] || { echo "could not add a person" >&2; exit 1; }

script="$data/me.lua"
cat > "$script" <<LUA
wrk.method = "GET"
wrk.headers["Authorization"] = "Bearer $person"
LUA

rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
wrk -t2 -c8 -d2s -s "$script" "http://127.0.0.1:$port/v1/me" >/dev/null
before=$(rss)
wrk -t2 -c8 -d"${seconds}s" --latency -s "$script" "http://127.0.0.1:$port/v1/me" | tee "$data/wrk.out"
after=$(rss)
echo "server RSS: ${before} kB after warm-up, ${after} kB after ${seconds} s"
if grep -q "Non-2xx\|Socket errors" "$data/wrk.out"; then
  echo "errors during the run" >&2
  exit 1
fi
if [ -n "${WENDRO_BENCH_FIGURES:-}" ]; then
  cp "$data/wrk.out" "$WENDRO_BENCH_FIGURES/instance_wrk.txt"
fi
