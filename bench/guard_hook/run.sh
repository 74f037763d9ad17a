#!/usr/bin/env bash
# Wall time of `tessarin guard hook` per payload against `git --version`, side by side in
# one hyperfine run, every process started directly (hyperfine -N). A hook row goes
# through with_stdin, which gives the hook its payload, directory and HOME without a
# shell; the run also times with_stdin starting /bin/true against /bin/true alone, and
# that difference (the launcher's own start) is taken off each hook row's figure.
# Every agent tool call starts the hook, so a Bash, Write or Edit PreToolUse, a prompt
# and a Cursor shell call should stay within 1.5x of `git --version`, a Factory Droid
# patch of 500 files within 2x; the secret and personal-data check of a 1 MiB prompt or
# of 1 MiB of MCP arguments should stay under 100 ms. The other hooks a tool call starts
# get their common payload within 1.5x as well: the facts hook on a Bash PreToolUse
# (facts on), the link hook on a Bash PostToolUse that commits nothing, the Vaela hook on
# a prompt with no app running. The Velmora rows (a home whose team has the checkout's
# owner in scope): the intent check of a prompt in scope and of one out of scope within
# 1.5x; a Bash history search that gets the session's nudge (its record is put back
# before every run) and a Grep docs search in a folder of 500 entries within 3x.
#   bench/guard_hook/run.sh            (builds the release binary first)
#   RUNS=100 bench/guard_hook/run.sh
# Each payload runs with no rules file and with all four (organisation, personal,
# exceptions, project). Exits 1 when a figure is over its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
# Always the release build of this tree, whatever BIN says.
bin=$(BIN="" bench_release_bin)
runs=${RUNS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
launch="$work/with_stdin"
bench_with_stdin "$launch"
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1

# Two homes: one without rules files, one with all four; the project is a checkout.
bare="$work/bare" full="$work/full" repo="$work/repo"
mkdir -p "$bare" "$full/.tessarin/guard" "$full/.claude" "$bare/.claude" "$repo/.git" "$repo/.tessarin"
echo 'ref: refs/heads/main' >"$repo/.git/HEAD"
printf '[remote "origin"]\n\turl = git@github.com:acme/app.git\n' >"$repo/.git/config"
cat >"$full/.tessarin/guard/org-rules.yaml" <<'Y'
rules:
  - {id: org.push, action: git.push, where: {branch: "main|master|production"}, verdict: ask, say: org}
  - {id: org.force, action: git.push, where: {force: "true"}, verdict: deny, say: no force}
allow_values: ["AKIA*EXAMPLE"]
Y
cat >"$full/.tessarin/guard/rules.yaml" <<'Y'
rules:
  - {id: me.rm, action: shell.rm_recursive, unless: {path: "/tmp/*|*/node_modules"}, verdict: ask, say: rm}
  - {id: me.pii, action: data.personal, verdict: ask, say: pii}
  - {id: me.mcp, action: mcp.call, where: {server: "mail"}, verdict: ask, say: mail}
Y
cat >"$full/.tessarin/guard/exceptions.yaml" <<'Y'
exceptions:
  - {rule: org.push, where: {repo: acme/app}, until: "2099-01-01T00:00:00Z", note: bench}
Y
cat >"$repo/.tessarin/guard.yaml" <<'Y'
rules:
  - {id: p.write, action: file.write, where: {path: "*/dist/*"}, verdict: ask, say: dist}
Y
for h in "$bare" "$full"; do printf '{"model":"a","hooks":{}}' >"$h/.claude/settings.json"; done

# The Velmora home: acme in scope; a checkout of another owner; a folder of 500 entries
# that lies in no checkout; session records marked on.
velmora="$work/velmora" other="$work/other" folder="$work/folder"
mkdir -p "$velmora/.tessarin/guard/velmora" "$velmora/.claude" "$other/.git" "$folder"
printf '{"model":"a","hooks":{}}' >"$velmora/.claude/settings.json"
printf '{"org":"o1","api":"https://v.example","intent_orgs_known":true,"intent_orgs":["acme"]}' \
  >"$velmora/.tessarin/guard/team.json"
echo 'ref: refs/heads/main' >"$other/.git/HEAD"
printf '[remote "origin"]\n\turl = git@github.com:other/app.git\n' >"$other/.git/config"
for i in $(seq 1 500); do mkdir "$folder/d$i"; done
on='{"on":true,"updated":"2027-01-01T00:00:00Z"}'
printf '%s' "$on" >"$work/on.json"
printf '%s' "$on" >"$velmora/.tessarin/guard/velmora/g1.json"

# A home with facts on (consent and salt), as the facts bench has it.
facts="$work/facts"
mkdir -p "$facts/.tessarin/guard/facts" "$facts/.claude"
printf '{"model":"a","hooks":{}}' >"$facts/.claude/settings.json"
printf '{"tier":2,"version":2,"at":"2026-01-01T00:00:00Z"}\n' >"$facts/.tessarin/guard/consent.json"
head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$facts/.tessarin/guard/facts.salt"

payloads="$work/payloads"
mkdir -p "$payloads"
python3 - "$payloads" "$repo" <<'PY'
import json, os, random, string, sys
out, repo = sys.argv[1], sys.argv[2]
def pre(name, tool, inp):
    json.dump({"session_id": "s1", "cwd": repo, "permission_mode": "default", "hook_event_name": "PreToolUse",
               "tool_name": tool, "tool_input": inp, "tool_use_id": "t1"}, open(os.path.join(out, name), "w"))
pre("bash.json", "Bash", {"command": "git status && rm -rf build/out && git push origin feature/x"})
pre("write.json", "Write", {"file_path": repo + "/src/app/main.go",
                            "content": "package main\n\nfunc main() {\n\tprintln(\"hello\")\n}\n"})
json.dump({"session_id": "s1", "cwd": repo, "permission_mode": "default", "hook_event_name": "PostToolUse",
           "tool_name": "Bash", "tool_input": {"command": "go test ./..."}, "tool_use_id": "t1",
           "tool_response": {"stdout": "ok  \tacme/app\t0.123s\n", "stderr": "", "interrupted": False}},
          open(os.path.join(out, "post_bash.json"), "w"))
pre("edit.json", "Edit", {"file_path": os.path.expanduser("~") + "/.claude/settings.json",
                          "old_string": "\"a\"", "new_string": "\"b\""})
rnd = random.Random(7)
words = ["the", "build", "deploy", "service", "config", "value", "review", "merge", "branch", "test"]
def text(n):
    parts, size = [], 0
    while size < n:
        w = rnd.choice(words) if rnd.random() < 0.97 else "".join(rnd.choice(string.ascii_letters) for _ in range(12))
        parts.append(w); size += len(w) + 1
    return " ".join(parts)[:n]
mib = 1 << 20
args = {"to": ["ann@example.com"], "subject": "notes", "body": text(mib - 200)}
pre("mcp_1mib.json", "mcp__mail__send", args)
json.dump({"session_id": "s1", "cwd": repo, "hook_event_name": "UserPromptSubmit",
           "prompt": text(mib - 64) + " AKIAIOSFODNN7EXAMPLE"}, open(os.path.join(out, "prompt_1mib.json"), "w"))
json.dump({"hook_event_name": "beforeShellExecution", "conversation_id": "c1", "generation_id": "g1",
           "command": "git status && rm -rf build/out && git push origin feature/x", "cwd": repo,
           "workspace_roots": [repo]}, open(os.path.join(out, "cursor_shell.json"), "w"))
patch = "*** Begin Patch\n" + "".join(
    f"*** Update File: src/pkg{i % 20}/file{i}.go\n@@\n-old line {i}\n+new line {i}\n" for i in range(500)
) + "*** End Patch\n"
json.dump({"session_id": "s1", "cwd": repo, "permission_mode": "auto-low", "hook_event_name": "PreToolUse",
           "tool_name": "ApplyPatch", "tool_input": {"patch": patch}}, open(os.path.join(out, "droid_patch.json"), "w"))
json.dump({"session_id": "s1", "cwd": repo, "hook_event_name": "UserPromptSubmit",
           "prompt": "please review the deploy config for the payments service"},
          open(os.path.join(out, "prompt.json"), "w"))
work = os.path.dirname(repo)
def velmora(name, ev, session, cwd, **rest):
    json.dump(dict({"session_id": session, "cwd": cwd, "permission_mode": "default", "hook_event_name": ev}, **rest),
              open(os.path.join(out, name), "w"))
velmora("velmora_prompt_in.json", "UserPromptSubmit", "p1", repo, prompt="add a retry to the upload client")
velmora("velmora_prompt_out.json", "UserPromptSubmit", "p2", os.path.join(work, "other"),
        prompt="add a retry to the upload client")
velmora("velmora_nudge_bash.json", "PreToolUse", "n1", repo, tool_name="Bash",
        tool_input={"command": "gh search prs retry"}, tool_use_id="t1")
velmora("velmora_grep_500.json", "PreToolUse", "g1", os.path.join(work, "folder"), tool_name="Grep",
        tool_input={"pattern": "retry"}, tool_use_id="t1")
# Commands built to be slow: each ends in a removal of a hook settings directory, so
# the answer must be deny, and within the time the host gives the hook.
deny = "rm -rf ~/.claude"
pre("dirs_4000.json", "Bash", {"command": "".join(f"rm -rf {repo}/d{i}/out; " for i in range(4000)) + deny})
pre("operands_20000.json", "Bash", {"command": "rm " + " ".join(f"/srv/p{i}/.claude/settings.json" for i in range(20000))})
pre("cd_30000.json", "Bash", {"command": "cd d; " * 30000 + deny})
pre("heredoc_1mib.json", "Bash", {"command": "cat > ~/.claude/settings.json <<'EOF'\n" + text(mib) + "\nEOF\n"})
pre("command_1mb.json", "Bash", {"command": "command " * (mib // 8) + deny})
pre("path_60000.json", "Bash", {"command": "rm -rf /tmp/" + "a/" * 60000 + "; " + deny})
pre("eval_200000.json", "Bash", {"command": "eval " * 200000 + deny})
# A generated script of 100 KB for guard check beside bash -n on the same text.
lines, size = [], 0
i = 0
while size < 100 * 1024:
    line = f"cd {repo}/pkg{i % 50} && git status --short && rm -rf build{i}/out && echo done > out{i}.txt\n"
    lines.append(line); size += len(line); i += 1
open(os.path.join(out, "script_100k.sh"), "w").write("".join(lines))
PY

# name|command|target|prepare: a ratio to git ("3x") or milliseconds ("100ms"), empty for
# git itself; what runs before each timed run (untimed), /bin/true when empty.
commands=("git --version|git --version|" "true|/bin/true|" "with_stdin true|$launch /dev/null $repo $bare /bin/true|")
for p in bash cursor_shell droid_patch write edit prompt mcp_1mib prompt_1mib dirs_4000 operands_20000 cd_30000 \
  heredoc_1mib command_1mb path_60000 eval_200000; do
  case $p in
    # Every hook starts the program once per tool call: within 1.5x of git's own start,
    # the 500-file patch (the payload's decoding is real work) within 2x.
    bash | cursor_shell | write | edit | prompt) target=1.5x ;;
    droid_patch) target=2x ;;
    mcp_1mib | prompt_1mib) target=100ms ;;
    dirs_* | operands_* | cd_* | heredoc_* | command_* | path_* | eval_*) target=3000ms ;;
    *) target= ;;
  esac
  case $p in
    cursor_*) host=" --host cursor" ;;
    droid_*) host=" --host droid" ;;
    *) host= ;;
  esac
  sets="0 4"
  [[ $target == 3000ms ]] && sets=0  # the slow commands, once: the rules are not what costs
  for rules in $sets; do
    h=$bare; [[ $rules == 4 ]] && h=$full
    commands+=("$p, $rules rule files|$launch $payloads/$p.json $repo $h $bin guard hook$host|$target")
  done
done

for p in velmora_prompt_in velmora_prompt_out velmora_nudge_bash velmora_grep_500; do
  prepare= target=3x
  [[ $p == velmora_prompt_* ]] && target=1.5x
  [[ $p == velmora_nudge_bash ]] && prepare="/bin/cp $work/on.json $velmora/.tessarin/guard/velmora/n1.json"
  commands+=("$p|$launch $payloads/$p.json $repo $velmora $bin guard hook|$target|$prepare")
done

# The other hooks of a tool call, each on its common payload.
commands+=("facts hook, Bash pre|$launch $payloads/bash.json $repo $facts $bin velmora telemetry facts hook|1.5x|")
commands+=("link hook, Bash post|$launch $payloads/post_bash.json $repo $bare $bin velmora telemetry link|1.5x|")
commands+=("vaela hook, prompt, no app|$launch $payloads/prompt.json $repo $bare $bin vaela hook|1.5x|")

# guard check of a generated script beside bash -n of the same text, both started from
# bash so that each row carries the same start.
script="$payloads/script_100k.sh"
commands+=("bash -n, 100 KB script|bash -c 'exec bash -n \"\$0\"' $script|")
commands+=("guard check, 100 KB script|bash -c 'exec \"\$1\" guard check --json \"\$(cat \"\$0\")\"' $script $bin|3x bash -n, 100 KB script")

# Every slow command must still be refused.
for p in dirs_4000 operands_20000 cd_30000 heredoc_1mib command_1mb path_60000 eval_200000; do
  answer=$(cd "$repo" && HOME="$bare" "$bin" guard hook <"$payloads/$p.json")
  case $answer in
    *'"permissionDecision":"deny"'*) ;;
    *) echo "$p: not refused: ${answer:0:200}" >&2; exit 1 ;;
  esac
done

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

python3 - "$result" "$targets" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
targets = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[2]))
git = res["git --version"]["mean"]
launcher = max(0.0, res["with_stdin true"]["mean"] - res["true"]["mean"])
over = False
print(f"launcher start taken off the hook rows: {launcher*1000:.2f}ms")
print(f"{'command':34} {'mean':>9} {'median':>9} {'vs git':>7}  target")
for name, r in res.items():
    t = targets.get(name, "")
    hook = name not in ("git --version", "true", "with_stdin true") and "100 KB script" not in name
    mean = r["mean"] - launcher if hook else r["mean"]
    median = r["median"] - launcher if hook else r["median"]
    ratio = mean / git
    note = ""
    if " " in t:
        # "<ratio>x <row>": against another row rather than git.
        k, other = t.split(" ", 1)
        rel = r["mean"] / res[other]["mean"]
        bad = rel > float(k[:-1])
        note = f"{rel:.2f}x of {other} <= {k}" + ("  OVER" if bad else "")
        over |= bad
    elif t.endswith("x"):
        bad = ratio > float(t[:-1])
        note = f"<= {t}" + ("  OVER" if bad else "")
        over |= bad
    elif t.endswith("ms"):
        bad = mean * 1000 > float(t[:-2])
        note = f"<= {t}" + ("  OVER" if bad else "")
        over |= bad
    print(f"{name:34} {mean*1000:8.2f}ms {median*1000:8.2f}ms {ratio:6.2f}x  {note}")
sys.exit(1 if over else 0)
PY
