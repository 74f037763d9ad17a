#!/usr/bin/env bash
# Wall time of `tessarin velmora setup --check` on a machine without claude and codex,
# nobody signed in, beside `tessarin version` (the program's own start) in one hyperfine
# run (-N: every process started directly). Before timing, strace checks that the check
# starts no other program and opens no network connection.
#   bench/velmora_setup_check/run.sh              (builds the release binary first)
#   BIN=build/test/src/tessarin RUNS=30 bench/velmora_setup_check/run.sh
# Exits 1 when the check's mean is over 200 ms, or it ran a program or connected.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-40}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_clear_agent_env
export HOME="$work/home" PATH=/usr/bin:/bin TESSARIN_NO_UPDATE_CHECK=1
mkdir -p "$HOME"
for p in claude codex; do
  if command -v "$p" >/dev/null; then echo "$p is on PATH=$PATH; this figure is for a machine without it" >&2; exit 1; fi
done

if command -v strace >/dev/null; then
  strace -f -qq -e trace=execve,connect -o "$work/trace" "$bin" velmora setup --check >/dev/null
  execs=$(grep -c 'execve(' "$work/trace" || true)
  connects=$(grep -cE 'connect\(.*AF_INET' "$work/trace" || true)
  echo "programs started: $((execs - 1)), connections: $connects"
  if [[ $execs -ne 1 || $connects -ne 0 ]]; then cat "$work/trace" >&2; exit 1; fi
fi

hyperfine -N -w 3 -r "$runs" --export-json "$work/times.json" \
  -n "tessarin version" "$bin version" \
  -n "velmora setup --check" "$bin velmora setup --check"
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
check = r["velmora setup --check"]["mean"] * 1000
floor = r["tessarin version"]["mean"] * 1000
print(f"velmora setup --check: {check:.1f} ms (program start {floor:.1f} ms); limit 200 ms")
sys.exit(0 if check < 200 else 1)
PY
