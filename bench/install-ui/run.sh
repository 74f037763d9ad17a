#!/usr/bin/env bash
# Compares one install of a 200 MiB artifact served on loopback through the full-screen
# interface (`tessarin ui` in a tmux pane: hub, "Add packages", "Core runtime", submit,
# until the card says it is installed) with the same install from the command line,
# side by side in one run (target: the interface within 5 % of the command line's time).
# Not part of the tests; needs tmux.
#
#   bench/install-ui/run.sh [path/to/tessarin] [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
. "$root/bench/lib.sh"
bin="${1:-$root/build/release/src/tessarin}"
runs="${2:-1}"

bench_need_bin "$bin"
command -v tmux >/dev/null || { echo "run.sh: tmux is needed" >&2; exit 1; }
bin="$(realpath "$bin")"
driver="$(mktemp -d)/install_ui_bench"
g++ -O2 -std=c++23 -Wall -Wextra -pthread -I"$root/src" -o "$driver" "$here/install_ui_bench.cpp" \
  "$root/src/registry/testing/fake_registry.cpp" -lcrypto
"$driver" "$bin" "$runs"
