#!/usr/bin/env bash
# Builds the stream benchmark's driver and runs it twice against a release build of
# tessarin: with one stalled WebSocket client and without it. Not part of the tests.
#
#   bench/stream/run.sh [path/to/tessarin] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${1:-$root/build/release/src/tessarin}"
seconds="${2:-60}"

if [ ! -x "$bin" ]; then
  echo "run.sh: no tessarin at $bin; build one first:" >&2
  echo "  cmake -S $root -B $root/build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF" >&2
  echo "  ninja -C $root/build/release tessarin" >&2
  exit 1
fi

# The stream runs in another directory, so the program is named by its absolute path.
bin="$(realpath "$bin")"
driver="$(mktemp -d)/stream_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -o "$driver" "$here/stream_bench.cpp"

# The stream runs in this directory, so it loads scenarios/stream_bench.yaml.
for stalled in 1 0; do
  "$driver" --bin "$bin" --dir "$here" --scenario stream_bench --rate 1000hz --seconds "$seconds" --stalled "$stalled"
  echo
done
"$driver" --bin "$bin" --dir "$here" --scenario baseline --rate 1000hz --seconds "$seconds" --stalled 1
