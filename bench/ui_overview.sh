#!/usr/bin/env bash
# The record web application: the size of each embedded file, and the time
# from navigation to a rendered overview with 500 sessions in the period, in
# headless Chromium against build-bench/wendro.
set -euo pipefail
cd "$(dirname "$0")/.."
seed=build-bench/bench-tools/ui_browser_seed_bench
if [ ! -x build-bench/wendro ] || [ ! -x "$seed" ]; then
  echo "ui_overview: build-bench/wendro or its seed tool is missing (make bench builds them)"
  exit 0
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "ui_overview: skipped, no Chromium (scripts/install-deps.sh installs it)"
  exit 0
fi
if ! dir="$(bash scripts/fetch-npm-data.sh --cached-dir ui-browser)"; then
  echo "ui_overview: skipped, the browser driver is not in the npm cache (scripts/fetch-npm-data.sh ui-browser installs it)"
  exit 0
fi
node bench/ui_overview.mjs build-bench/wendro "$seed" "$dir"
