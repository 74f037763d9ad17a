#!/usr/bin/env bash
# Times the install's archive extraction against `tar -xzf` on a 100000-file archive and on
# a single 1 GiB file (target: within 1.5x of tar). Not part of the tests.
#
#   bench/extract/run.sh [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
runs="${1:-3}"
out="$(mktemp -d)"
driver="$out/extract_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -I"$root/src" -I"$out" -o "$driver" "$here/extract_bench.cpp" \
  "$root/src/commands/install/install_archive.cpp" "$root/src/lockfile/sha256.cpp" "$root/src/lib/dynlib.cpp" "$root/src/lib/error.cpp" "$root/src/lib/text.cpp" "$root/src/lib/queue.cpp" \
  "$root/src/deps/fmt.cpp" -lcrypto -lutf8proc -ldl
"$driver" "$runs"
