#!/usr/bin/env bash
# Builds the release binary and runs it with the given arguments:
#   scripts/run.sh mock start
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF >/dev/null
log=$(mktemp)
cmake --build "$root/build/release" --target tessarin >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
exec "$root/build/release/src/tessarin" "$@"
