#!/usr/bin/env bash
# Wall time of the two programs Claude Code starts on its own, side by side with
# `git --version` in one hyperfine run (hyperfine -N, every process started directly):
#   - `velmora telemetry link`, the PostToolUse hook of every Bash call, on a command that
#     is not worth a link (`git status`): target within 3x of `git --version`; and on a
#     `git commit` in a real checkout (a link and the commit's added lines recorded, one
#     git run): target within 2x; and on a `git push` there (a link, no git run): 2x;
#   - `velmora telemetry headers` with a cached token and empty spools (one request: the
#     arm), and with full spools (200 links, 100 contributions, 50 session-facts records,
#     put back before every run) against a local fake Velmora over HTTPS.
# `tessarin version` runs too: the program's own start, the floor of both.
# The hook row goes through bench/guard_hook/with_stdin, and with_stdin starting /bin/true
# against /bin/true alone is taken off it. Before timing, the script checks that the
# no-trigger hook starts no git and maps no libcurl, and that a cached-token headers run
# makes exactly one request.
#   bench/velmora_helpers/run.sh              (builds the release binary first)
#   BIN=build/test/src/tessarin RUNS=30 bench/velmora_helpers/run.sh
# Exits 1 when the hook is over its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-60}
work=$(mktemp -d)
server=""
trap '[[ -n "$server" ]] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
launch="$work/with_stdin"
bench_with_stdin "$launch"
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1

# A throwaway certificate for 127.0.0.1, trusted by the program through SSL_CERT_FILE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
export SSL_CERT_FILE="$work/cert.pem"
log="$work/requests.log"
python3 "$root/bench/velmora_helpers/fake_velmora.py" "$work/cert.pem" "$work/key.pem" "$log" >"$work/port" &
server=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")

# Homes: `cached` with a token valid for a day and nothing spooled; `full` the same with
# facts consent on and its spools refilled before each run.
expires=$(( $(date +%s) + 86400 ))
cred='{"access_token":"A1","access_expires_at_epoch":'$expires',"api_base":"https://127.0.0.1:'$port'","refresh_token":"R1"}'
for h in cached full hook; do
  mkdir -p "$work/$h/.config/velmora" "$work/$h/.claude"
  printf '%s' "$cred" >"$work/$h/.config/velmora/telemetry.json"
  chmod 600 "$work/$h/.config/velmora/telemetry.json"
done
mkdir -p "$work/full/.tessarin/guard"
printf '{"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"}\n' >"$work/full/.tessarin/guard/consent.json"
seed="$work/seed"
mkdir -p "$seed/links" "$seed/contributions" "$seed/outbox"
for i in $(seq 1000 1199); do
  printf '{"session_id":"s%d","provider":"github","repo":"acme/app","branch":"main","commit_sha":"%040d"}' "$i" "$i" >"$seed/links/$i-1.json"
done
for i in $(seq 1000 1099); do
  printf '{"provider":"github","repo":"acme/app","pr_number":%d,"session_id":"s","kind":"ai_added_lines","numerator":1,"denominator":2,"attribution_confidence":0.7,"evidence_ref":"git:numstat","methodology_version":"session-commits-v1"}' "$i" >"$seed/contributions/$i-1.json"
done
for i in $(seq 1000 1049); do
  printf '{"schema":"velmora.session-facts/v2","tasks":[{"n":%d,"ctx_start_bucket":2}],"totals":{"prompts":3},"quality":{"rereads":1}}\n' "$i" >"$seed/outbox/$(printf '%032d' "$i").json"
done
fc="$work/full/.config/velmora/telemetry.json"
cat >"$work/refill.sh" <<R
#!/bin/sh
rm -rf "$fc.links.d" "$fc.contributions.d" "$work/full/.tessarin/guard/outbox"
cp -r "$seed/links" "$fc.links.d"
cp -r "$seed/contributions" "$fc.contributions.d"
cp -r "$seed/outbox" "$work/full/.tessarin/guard/outbox"
# Every commit or push row stores its records anew, as a new commit does: the spools of
# the hook's home are emptied (their folders kept) before each run.
# The removals are synced here, outside the timing: the next run's own syncs would
# otherwise commit them too, which a real commit, long after the last send, never meets.
rm -f "$work/hook/.config/velmora/telemetry.json.links.d/"* "$work/hook/.config/velmora/telemetry.json.sessions.d/"*
sync -f "$work/hook/.config/velmora"
R
chmod +x "$work/refill.sh"

repo="$work/repo"
mkdir -p "$repo/.git"
printf '{"session_id":"s1","cwd":"%s","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"git status"},"tool_response":{"stdout":"clean"}}' \
  "$repo" >"$work/no_trigger.json"
# A checkout with an origin and a commit of 3 files, for the commit row.
checkout="$work/checkout"
mkdir -p "$checkout"
git -C "$checkout" init -q -b main
git -C "$checkout" remote add origin https://github.com/acme/app.git
for f in a b c; do seq 1 40 >"$checkout/$f.txt"; done
git -C "$checkout" add . && git -C "$checkout" -c user.name=b -c user.email=b@example.com -c commit.gpgsign=false commit -qm one
printf '{"session_id":"s1","cwd":"%s","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"git commit -m one"},"tool_response":{"stdout":"[main 1] one"}}' \
  "$checkout" >"$work/commit.json"
printf '{"session_id":"s1","cwd":"%s","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"git push origin main"},"tool_response":{"stdout":""}}' \
  "$checkout" >"$work/push.json"

# The checks before timing.
mkdir -p "$work/ld"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld/ld" "$launch" "$work/no_trigger.json" "$repo" "$work/hook" "$bin" velmora telemetry link
if grep -l "needed by $bin " "$work"/ld/ld.* | xargs grep -q 'file=libcurl'; then echo "no-trigger hook mapped libcurl" >&2; exit 1; fi
if [[ $(ls "$work"/ld | wc -l) -ne 1 ]]; then echo "no-trigger hook started another process" >&2; exit 1; fi
rm -rf "$work/ld" && mkdir -p "$work/ld"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld/ld" "$launch" "$work/commit.json" "$checkout" "$work/hook" "$bin" velmora telemetry link
commit_processes=$(ls "$work"/ld | wc -l)
if [[ $commit_processes -gt 2 ]]; then echo "commit hook started $((commit_processes - 1)) processes, more than one git" >&2; exit 1; fi
if [[ -z "$(ls "$work/hook/.config/velmora/telemetry.json.links.d" 2>/dev/null)" ]]; then echo "commit hook spooled no link" >&2; exit 1; fi
rm -rf "$work/ld" "$work/hook/.config/velmora/telemetry.json.links.d/"* && mkdir -p "$work/ld"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld/ld" "$launch" "$work/push.json" "$checkout" "$work/hook" "$bin" velmora telemetry link
if [[ $(ls "$work"/ld | wc -l) -ne 1 ]]; then echo "push hook started a process" >&2; exit 1; fi
if [[ -z "$(ls "$work/hook/.config/velmora/telemetry.json.links.d" 2>/dev/null)" ]]; then echo "push hook spooled no link" >&2; exit 1; fi
: >"$log"
HOME="$work/cached" "$bin" velmora telemetry headers >/dev/null
if [[ $(wc -l <"$log") -ne 1 ]]; then echo "cached-token headers made $(wc -l <"$log") requests:" >&2; cat "$log" >&2; exit 1; fi
"$work/refill.sh"
: >"$log"
HOME="$work/full" "$bin" velmora telemetry headers >/dev/null
full_requests=$(wc -l <"$log")
left=$(find "$fc.links.d" "$fc.contributions.d" "$work/full/.tessarin/guard/outbox" -type f | wc -l)

result="$work/result.json"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$result" \
  --command-name "git --version" "git --version" \
  --command-name "true" "/bin/true" \
  --command-name "tessarin version" "$bin version" \
  --command-name "with_stdin true" "$launch /dev/null $repo $work/hook /bin/true" \
  --command-name "link hook, no trigger" "$launch $work/no_trigger.json $repo $work/hook $bin velmora telemetry link" \
  --command-name "git show (the commit hook's one git)" "git -C $checkout show --no-ext-diff --no-textconv --numstat --format=%H HEAD" \
  --command-name "link hook, commit" "$launch $work/commit.json $checkout $work/hook $bin velmora telemetry link" \
  --command-name "link hook, push" "$launch $work/push.json $checkout $work/hook $bin velmora telemetry link" \
  --command-name "headers, cached token, empty spools" "env HOME=$work/cached $bin velmora telemetry headers" \
  --prepare "$work/refill.sh" \
  --command-name "headers, full spools" "env HOME=$work/full $bin velmora telemetry headers" >/dev/null

python3 - "$result" "$full_requests" "$left" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
git = res["git --version"]["mean"]
launcher = max(0.0, res["with_stdin true"]["mean"] - res["true"]["mean"])
print(f"launcher start taken off the hook row: {launcher*1000:.2f}ms")
print(f"full-spool run: {sys.argv[2]} requests, {sys.argv[3]} files left for the next run")
print(f"{'command':38} {'mean':>9} {'median':>9} {'vs git':>7}  target")
over = False
for name, r in res.items():
    hook = name.startswith("link hook")
    mean = r["mean"] - launcher if hook else r["mean"]
    median = r["median"] - launcher if hook else r["median"]
    note = ""
    if hook:
        limit = 3 if name.endswith("no trigger") else 2
        bad = mean / git > limit
        over |= bad
        note = f"<= {limit}x" + ("  OVER" if bad else "")
    print(f"{name:38} {mean*1000:8.2f}ms {median*1000:8.2f}ms {mean/git:6.2f}x  {note}")
# The commit row cannot go below the program's own start plus its one git run, and the
# two synced records (their time is the disk's).
floor = res["tessarin version"]["mean"] + res["git show (the commit hook's one git)"]["mean"]
print(f"commit row floor (tessarin version + git show): {floor*1000:.2f}ms, {floor/git:.2f}x git")
sys.exit(1 if over else 0)
PY
