#!/usr/bin/env bash
# Time to the first full frame of `tessarin ui` against `vim -u NONE` and `less`, side by
# side in one run, on a terminal that answers the background colour and device-attributes
# queries and on one that answers nothing (bench/tui/first_frame.cpp); prints the ratio
# to vim against its 2x target, and the machine's load.
#   bench/tui/first_frame.sh              (builds the release program and the driver first)
#   ROUNDS=100 bench/tui/first_frame.sh   (more starts of each on a noisy machine)
# Exits 1 when a ratio is over its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build/release}
for peer in /usr/bin/vim /usr/bin/less; do
  [[ -x $peer ]] || { echo "first_frame.sh: $peer is the peer; install it first" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF -DTESSARIN_BENCH=ON >/dev/null
log=$(mktemp)
cmake --build "$build" --target tessarin tui_first_frame -j "${JOBS:-4}" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
# Timed as installed, a plain copy like the peers' (see bench/startup.sh).
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$build/src/tessarin" "$dir/tessarin"
echo "load: $(uptime)"
"$build/bench/tui_first_frame" "$dir/tessarin" "${ROUNDS:-40}"
