#!/usr/bin/env bash
# Builds the receiver benchmark's driver and runs it against a release build of tessarin
# and then against the node receiver in peer.js. Not part of the tests.
#
#   bench/receiver/run.sh [path/to/tessarin] [seconds per load] [connections]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
seconds="${2:-15}"
connections="${3:-16}"

bench_need_bin "$bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
driver="$work/receiver_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -o "$driver" "$here/receiver_bench.cpp"
"$driver" --bin "$(realpath "$bin")" --peer "$here/peer.js" --seconds "$seconds" --connections "$connections"

# The file system's own cost of a durable store, in the same temporary directory's file
# system: the floor under the time per request on one connection.
echo
g++ -O2 -std=c++23 -Wall -Wextra -o "$work/fs_probe" "$here/fs_probe.cpp"
mkdir "$work/probe"
"$work/fs_probe" "$work/probe" 400
