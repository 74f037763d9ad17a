#!/usr/bin/env bash
# Builds the stream benchmark's driver and runs it against a release build of tessarin
# and, right after each run, against the node broadcast server in peer.js fed the same
# payload rate and size: with one stalled WebSocket client and without it, then the
# built-in baseline scenario alone. Not part of the tests.
#
#   bench/stream/run.sh [path/to/tessarin] [seconds]
#
# The peer needs node and npm's `ws`; `ws` is installed into bench/.node (ignored by
# git) on the first run.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
seconds="${2:-60}"

bench_need_bin "$bin"
if [ ! -d "$root/bench/.node/node_modules/ws" ]; then
  mkdir -p "$root/bench/.node"
  (cd "$root/bench/.node" && npm install --no-audit --no-fund --silent ws@8)
fi
export NODE_PATH="$root/bench/.node/node_modules"

# The stream runs in another directory, so the program is named by its absolute path.
bin="$(realpath "$bin")"
driver="$(mktemp -d)/stream_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -o "$driver" "$here/stream_bench.cpp"

# The stream runs in this directory, so it loads scenarios/stream_bench.yaml.
for stalled in 1 0; do
  "$driver" --bin "$bin" --dir "$here" --scenario stream_bench --rate 1000hz --seconds "$seconds" \
    --stalled "$stalled" --peer "$here/peer.js"
  echo
done
"$driver" --bin "$bin" --dir "$here" --scenario baseline --rate 1000hz --seconds "$seconds" --stalled 1
