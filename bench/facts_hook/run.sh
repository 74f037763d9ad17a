#!/usr/bin/env bash
# Wall time of `tessarin velmora telemetry facts hook` per event beside `git --version`,
# side by side in one hyperfine run, every process started directly (hyperfine -N):
#   - a Bash PreToolUse (every tool call of the agent): target within 1.5x of git;
#   - a prompt (UserPromptSubmit);
#   - a PostToolUse whose tool_response holds 1 MiB of output;
#   - SessionEnd over a session file of 2 MiB (put back before every run).
# Facts are on (consent and salt in a temporary home) and the events come from a real
# checkout. A hook row goes through bench/guard_hook/with_stdin, and with_stdin starting
# /bin/true against /bin/true alone is taken off it. After the timing, the event log
# must hold no "facts: timeout" record: every event and every finish kept its budget.
#   bench/facts_hook/run.sh               (builds the release binary first)
#   BIN=build/test/src/tessarin RUNS=20 bench/facts_hook/run.sh
# Exits 1 when the PreToolUse is over its target or a budget was missed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launch="$work/with_stdin"
bench_with_stdin "$launch"
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1

home="$work/home" repo="$work/repo"
mkdir -p "$home/.tessarin/guard/facts" "$repo"
printf '{"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"}\n' >"$home/.tessarin/guard/consent.json"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$home/.tessarin/guard/facts.salt"
git -C "$repo" init -q
git -C "$repo" remote add origin https://github.com/acme/app.git

payloads="$work/payloads"
mkdir -p "$payloads"
python3 - "$payloads" "$repo" "$home/.tessarin/guard/facts" <<'PY'
import json, os, sys
out, repo, facts = sys.argv[1:4]
def event(name, **kw):
    json.dump(dict({"cwd": repo}, **kw), open(os.path.join(out, name), "w"))
event("pre.json", session_id="s1", hook_event_name="PreToolUse", tool_name="Bash", tool_use_id="t1",
      tool_input={"command": "go test ./..."})
event("prompt.json", session_id="s1", hook_event_name="UserPromptSubmit",
      prompt="Fix the login bug in src/auth.go; do not touch the session store, and add a test first.")
line = "ok  \tpkg/module/sub\t0.123s\n"
event("post_1mib.json", session_id="s1", hook_event_name="PostToolUse", tool_name="Bash", tool_use_id="t1",
      tool_input={"command": "go test ./..."},
      tool_response={"stdout": line * ((1 << 20) // len(line)), "stderr": ""})
event("end.json", session_id="big", hook_event_name="SessionEnd", reason="exit")
# A session of 2 MiB: prompts, edits, test runs and commits, in the writer's form.
lines, size, t = [], 0, 0
kinds = [
    '{"k":"prompt","ts":"%s","h":"%032x","c":"bug_fix","g":3,"n":2,"b":"m"}',
    '{"k":"pre","ts":"%s","h":"%032x","e":true,"x":"code"}',
    '{"k":"post","ts":"%s","h":"%032x","r":"0123456789abcdef0123456789abcdef"}',
    '{"k":"pre","ts":"%s","h":"%032x"}',
    '{"k":"post","ts":"%s","h":"%032x","r":"fedcba9876543210fedcba9876543210","c":"go_test","p":12}',
]
while True:
    k = kinds[t % len(kinds)]
    s = "2026-01-01T%02d:%02d:%02d.%09dZ" % (t // 3600 % 24, t // 60 % 60, t % 60, t * 7919 % 10**9)
    l = (k % (s, t)) + "\n"
    if size + len(l) > 2 << 20:
        break
    lines.append(l); size += len(l); t += 1
open(os.path.join(out, "big.jsonl"), "w").write("".join(lines))
PY
seed="$payloads/big.jsonl"
ls -l "$seed" | awk '{print "session file:", $5, "bytes"}'

# name|command|target|prepare
commands=("git --version|git --version|" "true|/bin/true|" "with_stdin true|$launch /dev/null $repo $home /bin/true|")
commands+=("pre_bash|$launch $payloads/pre.json $repo $home $bin velmora telemetry facts hook|1.5x|")
commands+=("prompt|$launch $payloads/prompt.json $repo $home $bin velmora telemetry facts hook||")
commands+=("post_1mib|$launch $payloads/post_1mib.json $repo $home $bin velmora telemetry facts hook||")
commands+=("session_end_2mib|$launch $payloads/end.json $repo $home $bin velmora telemetry facts hook||/bin/cp $seed $home/.tessarin/guard/facts/big.jsonl")

hyperfine_args=()
for c in "${commands[@]}"; do
  IFS='|' read -r name cmd _ prepare <<<"$c"
  hyperfine_args+=(--prepare "${prepare:-/bin/true}" --command-name "$name" "$cmd")
done
result="$work/result.json"
hyperfine -N --warmup 5 --runs "$runs" --export-json "$result" "${hyperfine_args[@]}" >/dev/null

targets="$work/targets"
for c in "${commands[@]}"; do
  IFS='|' read -r name _ target _ <<<"$c"
  printf '%s\t%s\n' "$name" "$target"
done >"$targets"

events="$home/.tessarin/guard/events.jsonl"
timeouts=$(grep -c '"facts: timeout"' "$events" 2>/dev/null || true)
errors=$(grep -c '"ev":"error"' "$events" 2>/dev/null || true)
outbox=$(ls "$home/.tessarin/guard/outbox" 2>/dev/null | wc -l)

python3 - "$result" "$targets" "${timeouts:-0}" "${errors:-0}" "$outbox" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
targets = dict(l.rstrip("\n").split("\t", 1) for l in open(sys.argv[2]))
timeouts, errors, outbox = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
git = res["git --version"]["mean"]
launcher = res["with_stdin true"]["mean"] - res["true"]["mean"]
fail = False
print(f"{'command':<22} {'mean':>10} {'stddev':>9} {'vs git':>8}  target")
for name, r in res.items():
    if name in ("true", "with_stdin true"):
        continue
    mean = r["mean"] - (launcher if name != "git --version" else 0)
    ratio = mean / git
    target = targets.get(name, "")
    ok = ""
    if target.endswith("x"):
        ok = "ok" if ratio <= float(target[:-1]) else "OVER"
        fail |= ok == "OVER"
    print(f"{name:<22} {mean*1000:>8.2f}ms {r['stddev']*1000:>7.2f}ms {ratio:>7.2f}x  {target} {ok}")
print(f"timeout records: {timeouts}; error records: {errors}; outbox files: {outbox}")
if timeouts:
    fail = True
sys.exit(1 if fail else 0)
PY
