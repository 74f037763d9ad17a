#!/usr/bin/env bash
# The transcript reader of the session facts, side by side in one hyperfine run
# (hyperfine -N, every process started directly):
#   - a Claude Code SessionEnd through `tessarin velmora telemetry facts hook` whose
#     transcript is a synthetic 64 MiB file (assistant turns with usage and tool calls,
#     tool results of a few KiB, user lines, side chains), beside `grep -c '"usage"'` on
#     the same file; the reader must finish within its 400 ms deadline, so every run's
#     outbox record must hold "quality";
#   - a prompt (UserPromptSubmit) whose nudge reads the last 256 KiB of that transcript,
#     beside `git --version`.
# Facts are on under the current consent. Hook rows go through bench/guard_hook/with_stdin;
# with_stdin starting /bin/true against /bin/true alone is taken off them.
#   bench/transcript/run.sh              (builds the release binary first)
#   BIN=/path/to/tessarin RUNS=20 bench/transcript/run.sh
# Exits 1 when a finish lost its quality facts (the reader missed its deadline).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launch="$work/with_stdin"
bench_with_stdin "$launch"
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1

home="$work/home" repo="$work/repo"
mkdir -p "$home/.tessarin/guard/facts" "$repo/.git"
printf '{"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"}\n' >"$home/.tessarin/guard/consent.json"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$home/.tessarin/guard/facts.salt"
echo 'ref: refs/heads/main' >"$repo/.git/HEAD"
printf '[remote "origin"]\n\turl = git@github.com:acme/app.git\n' >"$repo/.git/config"

transcript="$work/transcript.jsonl"
python3 - "$work" "$repo" "$transcript" <<'PY'
import json, os, random, sys
work, repo, path = sys.argv[1:4]
rnd = random.Random(7)
limit = 64 << 20
out, size, i = [], 0, 0
def add(obj):
    global size
    line = json.dumps(obj, separators=(",", ":")) + "\n"
    if size + len(line) > limit:
        return False
    out.append(line); size += len(line); return True
while True:
    ts = "2026-01-01T%02d:%02d:%02d.%03dZ" % (i // 3600 % 24, i // 60 % 60, i % 60, i % 1000)
    tools = [{"type": "tool_use", "id": "tu%d" % i, "name": rnd.choice(["Read", "Grep", "Edit", "Bash"]),
              "input": {"file_path": "/src/f%d.go" % rnd.randrange(200)}}]
    ok = add({"type": "assistant", "timestamp": ts, "isSidechain": i % 50 == 0,
              "message": {"id": "msg_%d" % i, "model": "claude-opus-4" if i % 3 else "claude-sonnet-4",
                          "usage": {"input_tokens": 10, "cache_read_input_tokens": 20000 + 37 * i % 180000,
                                    "cache_creation_input_tokens": 500, "output_tokens": 200,
                                    "cache_creation": {"ephemeral_1h_input_tokens": 0}},
                          "content": [{"type": "text", "text": "working on it " * 4}] + tools}})
    ok = ok and add({"type": "user", "timestamp": ts, "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "tu%d" % i, "content": "x" * rnd.randrange(1000, 9000)}]}})
    if not ok:
        break
    i += 1
open(path, "w").write("".join(out))
def event(name, **kw):
    json.dump(dict({"cwd": repo, "transcript_path": path}, **kw), open(os.path.join(work, name), "w"))
event("end.json", session_id="s1", hook_event_name="SessionEnd")
event("prompt.json", session_id="p1", hook_event_name="UserPromptSubmit", prompt="Fix the login bug in src/auth.go")
open(os.path.join(work, "s1.jsonl"), "w").write(
    '{"k":"prompt","ts":"2026-01-01T00:00:00Z","c":"bug_fix","g":1,"b":"s"}\n'
    '{"k":"pre","ts":"2026-01-01T00:00:01Z","h":"00112233445566778899aabbccddeeff","e":true,"x":"code"}\n')
PY
ls -l "$transcript" | awk '{print "transcript:", $5, "bytes"}'
facts="$home/.tessarin/guard/facts"

commands=("git --version|git --version" "true|/bin/true" "with_stdin true|$launch /dev/null $repo $home /bin/true")
commands+=("grep -c usage, 64 MiB|grep -c \"usage\" $transcript")
commands+=("facts SessionEnd, 64 MiB transcript|$launch $work/end.json $repo $home $bin velmora telemetry facts hook|/bin/cp $work/s1.jsonl $facts/s1.jsonl")
commands+=("facts prompt, 256 KiB tail|$launch $work/prompt.json $repo $home $bin velmora telemetry facts hook")
hyperfine_args=()
for c in "${commands[@]}"; do
  IFS='|' read -r name cmd prepare <<<"$c"
  hyperfine_args+=(--prepare "${prepare:-/bin/true}" --command-name "$name" "$cmd")
done
result="$work/result.json"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$result" "${hyperfine_args[@]}" >/dev/null

outbox="$home/.tessarin/guard/outbox"
total=$(ls "$outbox" | wc -l)
with_quality=$(grep -l '"quality"' "$outbox"/*.json | wc -l)
timeouts=$(grep -c '"facts: timeout"' "$home/.tessarin/guard/events.jsonl" 2>/dev/null || true)
python3 - "$result" "$total" "$with_quality" "${timeouts:-0}" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
total, with_quality, timeouts = map(int, sys.argv[2:5])
launcher = res["with_stdin true"]["mean"] - res["true"]["mean"]
print(f"{'command':<38} {'mean':>10} {'stddev':>9}")
for name, r in res.items():
    if name in ("true", "with_stdin true"):
        continue
    mean = r["mean"] - (launcher if name.startswith("facts") else 0)
    print(f"{name:<38} {mean*1000:>8.2f}ms {r['stddev']*1000:>7.2f}ms")
grep = res["grep -c usage, 64 MiB"]["mean"]
end = res["facts SessionEnd, 64 MiB transcript"]["mean"] - launcher
git = res["git --version"]["mean"]
prompt = res["facts prompt, 256 KiB tail"]["mean"] - launcher
print(f"SessionEnd vs grep: {end / grep:.2f}x; prompt vs git: {prompt / git:.2f}x")
print(f"outbox records: {total}, with quality: {with_quality}; timeout records: {timeouts}")
sys.exit(0 if total and with_quality == total else 1)
PY
