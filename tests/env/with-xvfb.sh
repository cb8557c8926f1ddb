#!/usr/bin/env bash
# Runs CMD on a private X server with a window manager and returns CMD's exit code.
#   tests/env/with-xvfb.sh CMD [ARGS...]
# Xvfb picks a free display number itself (-displayfd), so any number of these can run at once;
# openbox manages the windows (keep-above, placement, size hints); QUORVEL_XVFB_WM=none runs no
# window manager, QUORVEL_XVFB_WM=PROGRAM runs that one instead. Both are stopped by their process
# ids afterwards.
#
# QUORVEL_XVFB_SCREEN sets the screen (default 1920x1080x24). QUORVEL_XVFB_MONITORS lists RandR
# monitors "NAME:W/MMWxH/MMH+X+Y" separated by blanks, made with xrandr --setmonitor before the
# window manager starts (-noreset keeps them); the first one takes the screen's output.
#
# What CMD finds:
#   DISPLAY              the private server
#   XDG_RUNTIME_DIR      a fresh private folder (mode 0700)
#   QUORVEL_XVFB_DIR     scratch space of this run, removed afterwards
set -euo pipefail

if [ $# -eq 0 ]; then
  sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-xvfb.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"
xvfb=
wm=
cleanup() {
  local p
  for p in $wm $xvfb; do stop_process "$p"; done
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/run" "$dir/home"
chmod 700 "$dir/run"

Xvfb -displayfd 3 -screen 0 "${QUORVEL_XVFB_SCREEN:-1920x1080x24}" -nolisten tcp -noreset 3>"$dir/display" \
  2>"$dir/xvfb.log" &
xvfb=$(process_key $!)
# Up to 30 s for each server: either may be slow to start on a loaded machine.
for _ in $(seq 1 600); do
  [ -s "$dir/display" ] && break
  if ! is_running "$xvfb"; then
    echo "with-xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then
  echo "with-xvfb.sh: Xvfb gave no display number" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$dir/display")"
export XDG_RUNTIME_DIR="$dir/run"
export QUORVEL_XVFB_DIR="$dir"
unset WAYLAND_DISPLAY

output=screen
for monitor in ${QUORVEL_XVFB_MONITORS:-}; do
  if ! xrandr --setmonitor "${monitor%%:*}" "${monitor#*:}" "$output" >>"$dir/xrandr.log" 2>&1; then
    echo "with-xvfb.sh: xrandr --setmonitor $monitor failed:" >&2
    cat "$dir/xrandr.log" >&2
    exit 1
  fi
  output=none
done

wm_program=${QUORVEL_XVFB_WM:-openbox}
unset QUORVEL_XVFB_WM
if [ "$wm_program" = openbox ]; then
  HOME="$dir/home" openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  wm=$(process_key $!)
elif [ "$wm_program" != none ]; then
  "$wm_program" >"$dir/openbox.log" 2>&1 &
  wm=$(process_key $!)
fi
wm_ready=
[ -z "$wm" ] && wm_ready=1
for _ in $(seq 1 600); do
  [ -n "$wm_ready" ] && break
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && wm_ready=1 && break
  if ! is_running "$wm"; then
    echo "with-xvfb.sh: the window manager ($wm_program) did not start:" >&2
    cat "$dir/openbox.log" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$wm_ready" ]; then
  echo "with-xvfb.sh: the window manager ($wm_program) did not come up" >&2
  exit 1
fi

set +e
"$@"
rc=$?
set -e
exit $rc
