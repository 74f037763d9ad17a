#!/usr/bin/env bash
# Start-up time of whole processes: `tessarin version` and `tessarin help --json` against
# `git --version`, over many runs, with the ratio to git. Every agent hook starts the
# program, so the target is `tessarin version` within 2x of `git --version`.
#   bench/startup.sh            (builds the release binary first)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF >/dev/null
log=$(mktemp)
cmake --build "$root/build/release" --target tessarin >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
bin="$root/build/release/src/tessarin"
runs=${RUNS:-300}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset CLAUDECODE CLAUDE_CODE_ENTRYPOINT CURSOR_AGENT CODEX_SANDBOX GEMINI_CLI COPILOT_AGENT CI

out="$home/result.json"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$out" \
  "git --version" "$bin version" "$bin help --json" >/dev/null
python3 - "$out" <<'PY'
import json, sys
res = {r["command"].split("/")[-1]: r for r in json.load(open(sys.argv[1]))["results"]}
git = res["git --version"]["mean"]
for name, r in res.items():
    print(f"{name:28s} mean {r['mean']*1e3:7.3f} ms  median {r['median']*1e3:7.3f} ms  ratio to git {r['mean']/git:5.2f}x")
PY
