#!/usr/bin/env bash
# The two costs of the Connect with Vaela test read-out, each side by side with a peer in
# one hyperfine run:
#  - `tessarin vaela trial pool --json` over 50 generated testers of 10 days (20,000
#    shuffles over every counted day) against pool_ref.py, the same shuffles written
#    again in python3; both must print the same p to the last digit;
#  - `tessarin vaela trial report --json` of a finished test (a fake app on 127.0.0.1
#    serves it) over a generated transcript tree of $MIB MiB (200 by default) against
#    `grep -c '"type":"user"'` over the same files.
#   bench/trial/run.sh            (builds the release binary first)
#   BIN=path/to/tessarin MIB=50 RUNS=5 bench/trial/run.sh
# Exits 1 when the two p-values differ or the pool takes 1 s or more.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/lib.sh"
bin=$(bench_release_bin)
runs=${RUNS:-5}
mib=${MIB:-200}
work=$(mktemp -d)
app_pid=
trap '[[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null; rm -rf "$work"' EXIT
bench_clear_agent_env
export TESSARIN_NO_UPDATE_CHECK=1 TZ=UTC

# --- the pool ---
python3 "$root/bench/trial/gen.py" reports "$work/reports" 50
ours=$(HOME="$work" "$bin" vaela trial pool --json "$work"/reports/*.json |
  python3 -c 'import json,sys; print("%.17g" % json.load(sys.stdin)["randomization_p"])')
ref=$(python3 "$root/bench/trial/pool_ref.py" "$work"/reports/*.json)
echo "p: tessarin $ours, python3 reference $ref"
[[ "$ours" == "$ref" ]] || { echo "the two p-values differ" >&2; exit 1; }
hyperfine -N --warmup 1 --runs "$runs" --export-json "$work/pool.json" \
  -n "tessarin vaela trial pool (50 testers)" "env HOME=$work $bin vaela trial pool --json $(echo "$work"/reports/*.json)" \
  -n "python3 pool_ref.py" "python3 $root/bench/trial/pool_ref.py $(echo "$work"/reports/*.json)"
pool_mean=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/pool.json")

# --- the transcript count ---
home="$work/home"
mkdir -p "$home/.tessarin"
python3 "$root/bench/trial/gen.py" transcripts "$home/.claude/projects" "$mib"
echo "transcripts: $(du -sh "$home/.claude/projects" | cut -f1) in $(find "$home/.claude/projects" -name '*.jsonl' | wc -l) files"
python3 - "$work/port" <<'PY' &
import http.server, json, sys
dates = ["2026-03-%02d" % d for d in range(2, 12)]
trial = {"phase": "finished", "starts_on": dates[0], "ends_on": dates[-1], "total": 10, "rated_days": 10,
         "time_zone": "Europe/Berlin", "axes": ["stress"], "dates": dates, "awaiting_guess": False, "guess_correct": 5,
         "results": [{"date": d, "arm": "on" if i % 2 == 0 else "sham", "rating": 5, "responses": 4,
                      "adapting": 3 if i % 2 == 0 else 0, "void": False, "added": False} for i, d in enumerate(dates)]}
body = json.dumps(trial).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
app_pid=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
port=$(cat "$work/port")
printf '{"url":"http://127.0.0.1:%s","token":"t","port":%s}' "$port" "$port" >"$home/.tessarin/vaela-agent.json"
chmod 600 "$home/.tessarin/vaela-agent.json"
HOME="$home" "$bin" vaela trial report --json | python3 -c '
import json, sys
r = json.load(sys.stdin)
print("counted: %d prompts, %d corrective" % (sum(d["prompts"] for d in r["days"]), sum(d["corrective"] for d in r["days"])))'
find "$home/.claude/projects" -name '*.jsonl' -print0 | sort -z >"$work/files"
echo "grep -c lines with \"type\":\"user\": $(xargs -0 cat <"$work/files" | grep -c '"type":"user"')"
hyperfine -N --warmup 1 --runs "$runs" \
  -n "tessarin vaela trial report ($mib MiB)" "env HOME=$home $bin vaela trial report --json" \
  -n "grep -c '\"type\":\"user\"' (same files)" "xargs -0 -a $work/files grep -c '\"type\":\"user\"'"

awk -v m="$pool_mean" 'BEGIN { if (m >= 1.0) { printf "pool took %.3f s, over 1 s\n", m; exit 1 } }'
