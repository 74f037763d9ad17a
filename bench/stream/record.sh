#!/usr/bin/env bash
# CPU per recorded line of `tessarin mock record` against the node writer in
# record_peer.js, on the stream benchmark's load (every signal due on every tick of a
# 1000 Hz clock), run after each other for the same time, `runs` times. Not part of the
# tests.
#
#   bench/stream/record.sh [path/to/tessarin] [seconds] [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${1:-$root/build/release/src/tessarin}"
seconds="${2:-10}"
runs="${3:-3}"

if [ ! -x "$bin" ]; then
  echo "record.sh: no tessarin at $bin; build one first (see README.md)" >&2
  exit 1
fi
bin="$(realpath "$bin")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# User + system seconds of one command, from bash's own timing of the child.
cpu_of() {
  local TIMEFORMAT='%U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ print $1 + $2 }'
}

printf '%-4s %12s %14s %12s %14s %8s\n' run "tessarin" "µs/line" "node" "µs/line" ratio
for ((i = 1; i <= runs; i++)); do
  # The stream runs in this directory, so it loads scenarios/stream_bench.yaml.
  t_cpu="$(cd "$here" && cpu_of "$bin" mock record --scenario stream_bench --rate 1000hz \
    --duration "${seconds}s" --out "$work/t.ndjson" --json)"
  t_lines="$(wc -l < "$work/t.ndjson")"
  n_cpu="$(cpu_of node "$here/record_peer.js" --out "$work/n.ndjson" --rate 1000 --seconds "$seconds")"
  n_lines="$(wc -l < "$work/n.ndjson")"
  awk -v i="$i" -v tc="$t_cpu" -v tl="$t_lines" -v nc="$n_cpu" -v nl="$n_lines" 'BEGIN {
    t = tc / tl * 1e6; n = nc / nl * 1e6
    printf "%-4d %6d lines %11.1f %6d lines %11.1f %8.2f\n", i, tl, t, nl, n, t / n
  }'
done
