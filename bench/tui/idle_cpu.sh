#!/usr/bin/env bash
# CPU time that `tessarin ui` uses while idle on home, from /proc/<pid>/stat (user plus
# system time), over SECONDS_IDLE (10) seconds after a settling second: once with motion
# off (TESSARIN_REDUCED_MOTION=1) and once with motion on (the 14 fps heartbeat spinner).
# Runs in a private tmux server at 120 x 40 with a clean HOME.
#   bench/tui/idle_cpu.sh path/to/tessarin
# Exits 1 when motion off uses 1 % of a core or more, or motion on 3 % or more.
set -euo pipefail
bin=${1:?path to tessarin}
secs=${SECONDS_IDLE:-10}
tick=$(getconf CLK_TCK)
home=$(mktemp -d)
sock="idle-cpu-$$"
tmux_() { env -u TMUX TMUX_TMPDIR="$home" tmux -L "$sock" -f /dev/null "$@"; }
trap 'tmux_ kill-server 2>/dev/null || true; rm -rf "$home"' EXIT
cputime() { awk '{print $14 + $15}' "/proc/$1/stat"; }
status=0
for motion in off on; do
  envs="TERM=xterm-256color COLORTERM=truecolor LANG=C.UTF-8 TESSARIN_NO_UPDATE_CHECK=1"
  [[ $motion == off ]] && envs="$envs TESSARIN_REDUCED_MOTION=1"
  tmux_ new-session -d -s t -x 120 -y 40 "exec env -i PATH=/usr/bin:/bin HOME=$home $envs $bin ui"
  sleep 1.5
  pid=$(tmux_ display-message -p -t t '#{pane_pid}')
  a=$(cputime "$pid")
  sleep "$secs"
  b=$(cputime "$pid")
  tmux_ send-keys -t t q
  sleep 0.5
  tmux_ kill-server 2>/dev/null || true
  pct=$(awk -v a="$a" -v b="$b" -v t="$tick" -v s="$secs" 'BEGIN { printf "%.2f", (b - a) / t / s * 100 }')
  limit=$([[ $motion == off ]] && echo 1 || echo 3)
  verdict=$(awk -v p="$pct" -v l="$limit" 'BEGIN { print (p < l) ? "ok" : "over" }')
  echo "motion $motion: ${pct}% of one core over ${secs} s (limit ${limit}%) $verdict"
  [[ $verdict == ok ]] || status=1
done
exit $status
