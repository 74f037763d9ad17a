#!/usr/bin/env bash
# Wall time of `tessarin vaela hook` against `git --version`, side by side in one
# hyperfine run, every process started directly (hyperfine -N): with no app (no discovery
# file, the case of every prompt while the app is not running) and with a fake app on
# 127.0.0.1 that answers the banner at once. The hook runs before every prompt, so with
# no app it should stay within 1.5x of `git --version`, and within 2x when the app answers
# (one GET on a plain loopback socket, no HTTP library loaded). A hook row goes through the guard
# bench's with_stdin (payload, directory and HOME without a shell); the launcher's own
# start (with_stdin /bin/true against /bin/true) is taken off each hook row.
#   bench/vaela_hook/run.sh            (builds the release binary first)
#   RUNS=200 bench/vaela_hook/run.sh
# Exits 1 when a figure is over its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-100}
work=$(mktemp -d)
app_pid=
trap '[[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null; rm -rf "$work"' EXIT
launch="$work/with_stdin"
bench_with_stdin "$launch"
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1

none="$work/none" app="$work/app"
mkdir -p "$none" "$app/.tessarin"
printf '{"session_id":"s1","hook_event_name":"UserPromptSubmit","prompt":"tidy the deploy config"}' >"$work/prompt.json"

# The fake app: answers every request with a one-line banner, on a free port it reports.
# One connection at a time on a plain accept loop: a threaded Python server takes about
# 2.5 ms a request here, more than git's whole start, and would time the fake instead
# of the hook (this one answers in about 0.5 ms).
python3 - "$work/port" <<'PY' &
import socket, sys
body = b"Keep changes small; the person is in deep focus."
reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (
    len(body), body)
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
while True:
    c, _ = s.accept()
    c.settimeout(2)
    data = b""
    try:
        while b"\r\n\r\n" not in data and len(data) < 65536:
            got = c.recv(4096)
            if not got:
                break
            data += got
        c.sendall(reply)
    except OSError:
        pass
    c.close()
PY
app_pid=$!
for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.05; done
port=$(cat "$work/port")
printf '{"url":"http://127.0.0.1:%s","token":"bench","port":%s}' "$port" "$port" >"$app/.tessarin/vaela-agent.json"
chmod 600 "$app/.tessarin/vaela-agent.json"
# The hook must print the banner with the app, nothing without it.
[[ -n "$("$launch" "$work/prompt.json" "$work" "$app" "$bin" vaela hook)" ]] || { echo "no banner from the fake app" >&2; exit 1; }
[[ -z "$("$launch" "$work/prompt.json" "$work" "$none" "$bin" vaela hook)" ]] || { echo "output without an app" >&2; exit 1; }
# With the app, one loopback GET on a plain socket: libcurl stays unmapped.
mkdir -p "$work/ld"
LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld/ld" "$launch" "$work/prompt.json" "$work" "$app" "$bin" vaela hook >/dev/null
if grep -q 'file=libcurl' "$work"/ld/ld.*; then echo "the hook mapped libcurl for the app's banner" >&2; exit 1; fi

# name|command|target ratio to git (empty: no target)
commands=(
  "git --version|git --version|"
  "true|/bin/true|"
  "with_stdin true|$launch /dev/null $work $none /bin/true|"
  "vaela hook, no app|$launch $work/prompt.json $work $none $bin vaela hook|1.5"
  "vaela hook, app answers|$launch $work/prompt.json $work $app $bin vaela hook|2"
)
hyperfine_args=()
for c in "${commands[@]}"; do
  IFS='|' read -r name cmd _ <<<"$c"
  hyperfine_args+=(--command-name "$name" "$cmd")
done
result="$work/result.json"
hyperfine -N --warmup 10 --runs "$runs" --export-json "$result" "${hyperfine_args[@]}" >/dev/null

targets="$work/targets"
for c in "${commands[@]}"; do
  IFS='|' read -r name _ target <<<"$c"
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
print(f"{'command':26} {'mean':>9} {'median':>9} {'vs git':>7}  target")
for name, r in res.items():
    hook = name.startswith("vaela")
    mean = r["mean"] - launcher if hook else r["mean"]
    median = r["median"] - launcher if hook else r["median"]
    ratio = mean / git
    t = targets.get(name, "")
    note = ""
    if t:
        bad = ratio > float(t)
        note = f"<= {t}x" + ("  OVER" if bad else "")
        over |= bad
    print(f"{name:26} {mean*1000:8.2f}ms {median*1000:8.2f}ms {ratio:6.2f}x  {note}")
sys.exit(1 if over else 0)
PY
