#!/usr/bin/env bash
# The cost of a build from its ninja log: the slowest translation units, how many took
# longer than a minute, and the sum of all compile and link steps (the CPU time of the
# build when it ran with no more jobs than cores).
#   bench/build-time.sh                 (the sanitizer build of scripts/test.sh)
#   bench/build-time.sh build/release   (any build directory)
#   TOP=30 bench/build-time.sh
# Read it after a clean build: ninja logs only the steps it ran, so an incremental
# build shows only what was rebuilt. The sums stay right for a build resumed after a
# failure (the last time of each output counts), but the wall time does not: each run
# counts its times from its own start. For CPU time without ccache's help, build with
# CCACHE_DISABLE=1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build/test"}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "build-time: no $log (build first)" >&2; exit 1; }
python3 - "$log" "${TOP:-15}" <<'PY'
import sys
log, top = sys.argv[1], int(sys.argv[2])
steps = {}
for line in open(log):
    if line.startswith("#"):
        continue
    start, end, _mtime, out, _hash = line.rstrip("\n").split("\t")
    # A later line for the same output replaces the earlier one (a rebuild).
    steps[out] = (int(start), int(end))
units = {o: (e - s) / 1000 for o, (s, e) in steps.items() if o.endswith(".o")}
other = {o: (e - s) / 1000 for o, (s, e) in steps.items() if not o.endswith(".o")}
total = sum(units.values()) + sum(other.values())
wall = (max(e for _, e in steps.values()) - min(s for s, _ in steps.values())) / 1000 if steps else 0
print(f"units: {len(units)}  other steps: {len(other)}  over 60 s: {sum(1 for t in units.values() if t > 60)}")
print(f"sum of step times: {total:8.1f} s ({total / 60:.1f} min)   wall: {wall:.1f} s")
print(f"slowest {top}:")
for out, t in sorted(units.items(), key=lambda kv: -kv[1])[:top]:
    print(f"  {t:7.1f} s  {out}")
PY
