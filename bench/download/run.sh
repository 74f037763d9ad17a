#!/usr/bin/env bash
# Compares a cold-cache `tessarin install` of one 200 MiB artifact served on loopback with
# `curl -o f && sha256sum f` of the same file (target: at least 0.9x their throughput).
# Not part of the tests.
#
#   bench/download/run.sh [path/to/tessarin] [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
runs="${2:-3}"

bench_need_bin "$bin"
bin="$(realpath "$bin")"
driver="$(mktemp -d)/download_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -I"$root/src" -o "$driver" "$here/download_bench.cpp" \
  "$root/src/registry/testing/fake_registry.cpp" -lcrypto
"$driver" "$bin" "$runs"
