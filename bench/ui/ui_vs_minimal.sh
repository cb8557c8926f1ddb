#!/usr/bin/env bash
# Quorvel's window against the smallest WebKitGTK 4.1 window of the same size (minimal_webview.c),
# on a private X server (run under tests/env/with-xvfb.sh, with-keyring.sh, with-pulse.sh):
#   - start-up: exec to the window mapped, and to its first paint of what it then shows, median of
#     QUORVEL_BENCH_ROUNDS (default 7) runs of each, one after the other, after one warm-up each;
#   - memory: both running at once and settled, the proportional set size (PSS) of the UI process
#     and of all three processes (UI, web process, network process).
# Usage: ui_vs_minimal.sh QUORVEL MINIMAL_WEBVIEW WINDOW_TIMER
set -euo pipefail

quorvel=$1
minimal=$2
timer=$3
rounds=${QUORVEL_BENCH_ROUNDS:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-ui-bench.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/../../tests/env/pids.sh"
pids=()  # "PID:START" (tests/env/pids.sh)
cleanup() {
  local p
  for p in "${pids[@]}"; do stop_process "$p"; done
  rm -rf "$work"
}
trap cleanup EXIT

# home NAME: private folders of one program. Animations are off (GTK's setting, which the web
# view follows as reduced motion): the login page's moving water would never let the picture
# settle, and its first frame is what the first paint is about.
home() {
  local h=$work/$1
  mkdir -p "$h"/{data,config/gtk-3.0,cache}
  printf '[Settings]\ngtk-enable-animations=false\n' >"$h/config/gtk-3.0/settings.ini"
  echo "HOME=$h XDG_DATA_HOME=$h/data XDG_CONFIG_HOME=$h/config XDG_CACHE_HOME=$h/cache"
}

# timed NAME TITLE PROGRAM: starts PROGRAM through the timer; sets pid, mapped, painted.
timed() {
  local name=$1 title=$2
  shift 2
  # shellcheck disable=SC2046
  env $(home "$name") "$timer" "$title" "$@" >"$work/$name.timer" 2>"$work/$name.err" &
  local t=$!
  wait "$t" || { cat "$work/$name.err" >&2; echo "no window for $name" >&2; exit 1; }
  pid=$(awk '/^pid/ {print $2}' "$work/$name.timer")
  pids+=("$(process_key "$pid")")
  mapped=$(awk '/^mapped/ {print $2}' "$work/$name.timer")
  painted=$(awk '/^painted/ {print $2}' "$work/$name.timer")
}

stop() {
  local key
  key=$(process_key "$1")
  send_signal "$key" TERM
  for _ in $(seq 100); do is_running "$key" || return 0; sleep 0.05; done
  send_signal "$key" KILL
}

# descendants PID: PID and every process below it.
descendants() {
  echo "$1"
  for c in $(ps -o pid= --ppid "$1"); do descendants "$c"; done
}
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

: >"$work/q.map"; : >"$work/q.paint"; : >"$work/m.map"; : >"$work/m.paint"
for round in $(seq 0 "$rounds"); do
  timed quorvel Quorvel "$quorvel"
  stop "$pid"
  [ "$round" -gt 0 ] && { echo "$mapped" >>"$work/q.map"; echo "$painted" >>"$work/q.paint"; }
  timed minimal "minimal webview" "$minimal"
  stop "$pid"
  [ "$round" -gt 0 ] && { echo "$mapped" >>"$work/m.map"; echo "$painted" >>"$work/m.paint"; }
done
q_map=$(median <"$work/q.map"); q_paint=$(median <"$work/q.paint")
m_map=$(median <"$work/m.map"); m_paint=$(median <"$work/m.paint")

timed quorvel Quorvel "$quorvel"
q_pid=$pid
timed minimal "minimal webview" "$minimal"
m_pid=$pid
sleep 5
q_ui=$(pss_kb "$q_pid"); m_ui=$(pss_kb "$m_pid")
q_all=0; q_n=0
for p in $(descendants "$q_pid"); do q_all=$((q_all + $(pss_kb "$p"))); q_n=$((q_n + 1)); done
m_all=0; m_n=0
for p in $(descendants "$m_pid"); do m_all=$((m_all + $(pss_kb "$p"))); m_n=$((m_n + 1)); done
for p in $(descendants "$q_pid"); do
  echo "quorvel process $(ps -o comm= -p "$p"): PSS $(( $(pss_kb "$p") / 1024 )) MB"
done
for p in $(descendants "$m_pid"); do
  echo "minimal process $(ps -o comm= -p "$p"): PSS $(( $(pss_kb "$p") / 1024 )) MB"
done

python3 - "$q_map" "$m_map" "$q_paint" "$m_paint" "$q_ui" "$m_ui" "$q_all" "$m_all" "$q_n" "$m_n" "$rounds" <<'PY'
import sys
q_map, m_map, q_paint, m_paint, q_ui, m_ui, q_all, m_all = map(float, sys.argv[1:9])
q_n, m_n, rounds = map(int, sys.argv[9:12])
print(f"{'':34} {'quorvel':>10} {'minimal':>10}")
print(f"{'start-up to window mapped (ms)':34} {q_map:10.1f} {m_map:10.1f}   median of {rounds}")
print(f"{'start-up to first paint (ms)':34} {q_paint:10.1f} {m_paint:10.1f}")
print(f"{'PSS of the UI process (MB)':34} {q_ui/1024:10.1f} {m_ui/1024:10.1f}")
print(f"{'PSS of all processes (MB)':34} {q_all/1024:10.1f} {m_all/1024:10.1f}   {q_n} and {m_n} processes")
missed = False
def figure(name, value, op, target):
    global missed
    ok = value <= target
    missed |= not ok
    print(f"{name}: {value:.3f} (target {op} {target}) {'ok' if ok else 'missed'}")
figure("ui memory total ratio", q_all / m_all, "<=", 1.30)
figure("ui memory ui process ratio", q_ui / m_ui, "<=", 1.05)
figure("start-up to window mapped ratio", q_map / m_map, "<=", 1.10)
figure("start-up to first paint ratio", q_paint / m_paint, "<=", 1.50)
sys.exit(1 if missed else 0)
PY
