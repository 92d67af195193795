#!/usr/bin/env bash
# Runs a command (the build and the test suite) and fails when it left
# anything new in the source tree outside the build folders: whatever a
# build or test step makes belongs under the build folder.
#
#   bash scripts/untouched-tree.sh <command> [arguments…]
set -uo pipefail
cd "$(dirname "$0")/.."

state() {
  git status --porcelain --ignored=matching --untracked-files=all 2>/dev/null |
    grep -Ev '^!! (build|build-[^/]*)/$' || true
}

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  exec "$@"
fi
before=$(state)
"$@"
status=$?
after=$(state)
left=$(comm -13 <(printf '%s\n' "$before" | sort) <(printf '%s\n' "$after" | sort) | sed '/^$/d')
if [ -n "$left" ]; then
  echo "The run left these in the source tree (git status --ignored):" >&2
  printf '%s\n' "$left" | sed 's/^/  /' >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
