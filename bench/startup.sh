#!/usr/bin/env bash
# Start-up time of whole processes against `git --version`, side by side in one hyperfine
# run, with each command's ratio to git and its target, then the shared libraries each
# command maps (the dynamic loader's own listing, dlopen included). Every agent hook starts
# the program, so `version`, `help --json`, `mock list-scenarios --json`, `config show`
# and `guard status --json` should stay within 1.5x of `git --version`.
#   bench/startup.sh            (builds the release binary first)
#   RUNS=500 bench/startup.sh   (more runs on a noisy machine; at least 200)
# Exits 1 when a ratio is over its target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/lib.sh"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARIN_TESTS=OFF >/dev/null
log=$(mktemp)
cmake --build "$root/build/release" --target tessarin -j "${JOBS:-4}" >"$log" 2>&1 || { cat "$log" >&2; rm -f "$log"; exit 1; }
rm -f "$log"
runs=${RUNS:-300}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# The program is timed as installed, a plain copy like git's own: the file the linker
# wrote starts some 0.1 ms slower (in kernel time, the same bytes), which no installed
# copy pays. BUILT=1 times the linker's file instead.
bin="$root/build/release/src/tessarin"
if [[ -z "${BUILT:-}" ]]; then
  mkdir -p "$home/bin"
  cp "$bin" "$home/bin/tessarin"
  bin="$home/bin/tessarin"
fi
export HOME="$home"
bench_clear_agent_env
cd "$home"
# A fresh update-check cache, as on a machine that ran a command today: the after-command
# notice then only reads it, and no background refresh starts during the runs.
unset XDG_CACHE_HOME TESSARIN_DIST_URL TESSARIN_UPDATE_MANIFEST_URL TESSARIN_NO_UPDATE_CHECK
mkdir -p "$home/.cache/tessarin"
printf '{\n  "checked_at": "%s",\n  "manifest_url": "https://dist.tessarin.dev/tessarin-cli/latest/manifest.json",\n  "manifest": {\n    "published_at": "0001-01-01T00:00:00Z",\n    "version": "0.0.1"\n  }\n}' \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$home/.cache/tessarin/update-check.json"

# The warm-up runs keep the command map in the cache folder, as any first `help --json`
# does; the timed runs print the kept copy.
# name|command|target ratio to git (empty: the reference itself)
commands=(
  "git --version|git --version|"
  "version|$bin version|1.5"
  "help --json|$bin help --json|1.5"
  "mock list-scenarios --json|$bin mock list-scenarios --json|1.5"
  "config show|$bin config show|1.5"
  "guard status --json|$bin guard status --json|1.5"
)

hyperfine_args=()
for c in "${commands[@]}"; do
  IFS='|' read -r name cmd _ <<<"$c"
  hyperfine_args+=(--command-name "$name" "$cmd")
done
out="$home/result.json"
hyperfine -N --warmup 20 --runs "$runs" --export-json "$out" "${hyperfine_args[@]}" >/dev/null

targets="$home/targets"
for c in "${commands[@]}"; do
  IFS='|' read -r name _ target <<<"$c"
  printf '%s\t%s\n' "$name" "$target"
done >"$targets"

status=0
python3 - "$out" "$targets" <<'PY' || status=1
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
targets = dict(line.rstrip("\n").split("\t") for line in open(sys.argv[2]))
git = res["git --version"]
over = False
# The ratio of the means decides; the median's ratio shows how much a busy machine skewed it.
print(f"{'command':28s} {'mean':>9s} {'median':>9s} {'min':>9s}  ratio  (median)  target")
for name, r in res.items():
    ratio = r["mean"] / git["mean"]
    median_ratio = r["median"] / git["median"]
    target = targets.get(name, "")
    verdict = ""
    if target:
        ok = ratio <= float(target)
        over |= not ok
        verdict = f"<= {target}x {'ok' if ok else 'OVER'}"
    print(f"{name:28s} {r['mean']*1e3:6.3f} ms {r['median']*1e3:6.3f} ms {r['min']*1e3:6.3f} ms  "
          f"{ratio:4.2f}x  ({median_ratio:4.2f}x)  {verdict}")
sys.exit(1 if over else 0)
PY

# Signed in: `guard status --json` reads the token store (credentials.enc, opened with the
# key seed). A second run side by side with git, HOME the signed-in home: the record is
# written in the older plain form, which the first run seals as every later run reads it.
signed="$home/signed"
mkdir -p "$signed/.tessarin"
chmod 700 "$signed/.tessarin"
expires=$(date -u -d '+1 day' +%Y-%m-%dT%H:%M:%SZ)
printf '{"access_token":"%s","refresh_token":"%s","token_type":"Bearer","expires_at":"%s","stored_at":"%s"}' \
  "$(head -c 900 /dev/zero | tr '\0' a)" "$(head -c 64 /dev/zero | tr '\0' r)" "$expires" \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$signed/.tessarin/credentials.json"
chmod 600 "$signed/.tessarin/credentials.json"
cp -r "$home/.cache" "$signed/.cache"
HOME="$signed" "$bin" guard status --json >/dev/null
if [[ ! -f "$signed/.tessarin/credentials.enc" ]]; then
  echo "startup.sh: the signed-in home has no sealed token store" >&2
  status=1
fi
signed_out="$home/signed.json"
HOME="$signed" hyperfine -N --warmup 20 --runs "$runs" --export-json "$signed_out" \
  --command-name "git --version" "git --version" \
  --command-name "guard status --json (signed in)" "$bin guard status --json" >/dev/null
python3 - "$signed_out" <<'PY' || status=1
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
git, r = res["git --version"], res["guard status --json (signed in)"]
ratio = r["mean"] / git["mean"]
print(f"{'guard status --json (signed in)':28s} {r['mean']*1e3:6.3f} ms {r['median']*1e3:6.3f} ms {r['min']*1e3:6.3f} ms  "
      f"{ratio:4.2f}x  ({r['median'] / git['median']:4.2f}x)  <= 1.5x {'ok' if ratio <= 1.5 else 'OVER'}"
      f"  (git {git['mean']*1e3:.3f} ms in this run)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# The loader writes one listing per process to <prefix>.<pid>; only the command's own
# process counts (the listing that names it as the object needing its libraries).
echo
echo "shared libraries mapped (dynamic loader, dlopen included):"
# list_libraries NAME HOME COMMAND: one line of the listing, the command run with that HOME.
list_libraries() {
  local name=$1 run_home=$2 cmd=$3 dir own libs count
  dir=$(mktemp -d "$home/ld.XXXXXX")
  # shellcheck disable=SC2086 # the command is split into its words on purpose
  HOME="$run_home" LD_DEBUG=files LD_DEBUG_OUTPUT="$dir/ld" $cmd >/dev/null 2>&1 || true
  own=$(grep -l -F "needed by ${cmd%% *} " "$dir"/ld.* 2>/dev/null || true)
  # shellcheck disable=SC2086 # one file name per word
  libs=$(if [ -n "$own" ]; then cat $own; fi | sed -n 's/^ *[0-9]*:[[:space:]]*file=\([^ ]*\) .*/\1/p' | xargs -rn1 basename | sort -u | xargs)
  count=$(wc -w <<<"$libs")
  printf '  %-28s %2d  %s\n' "$name" "$count" "$libs"
}
for c in "${commands[@]}" "config show|$bin config show|" "env|$bin env|"; do
  IFS='|' read -r name cmd _ <<<"$c"
  list_libraries "$name" "$home" "$cmd"
done
# The token store's cipher is linked into the program: signed in, the same libraries.
list_libraries "guard status (signed in)" "$signed" "$bin guard status --json"
exit "$status"
