#!/usr/bin/env bash
# Runs CMD on a private headless Wayland desktop (sway) with XWayland and the desktop's screenshot
# portal, and returns CMD's exit code.
#   tests/env/with-wayland.sh CMD [ARGS...]
# sway runs with its headless backend and the pixman renderer, two outputs: HEADLESS-1 and
# HEADLESS-2 as QUORVEL_WAYLAND_OUTPUTS gives them ("NAME:WxH@SCALE+X+Y" separated by blanks;
# default "HEADLESS-1:1280x720@1+0+0 HEADLESS-2:2560x1600@2+1280+0", the second one scaled).
# PipeWire, xdg-desktop-portal, xdg-desktop-portal-wlr and xdg-desktop-portal-gtk run on a private
# session bus that activates nothing by itself; QUORVEL_WAYLAND_PORTAL=none starts no portal.
#
# sway refuses to run as root: started as root, the script makes the unprivileged user
# quorvel-wayland and runs the desktop and CMD as that user, in a mount namespace with a /tmp of
# its own (the portal's grim always writes /tmp/out.png, so two desktops must not share /tmp).
# The clone, the working folder and CMD's folder stay at their paths in there, also under /tmp
# or under a folder that user may not enter.
# Started as another user, it runs everything as that user with the shared /tmp.
#
# What CMD finds:
#   WAYLAND_DISPLAY, DISPLAY (sway's XWayland), XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
#   XDG_CURRENT_DESKTOP=sway, SWAYSOCK
#   QUORVEL_WAYLAND_DIR  scratch space of this run (owned by CMD's user), removed afterwards
set -euo pipefail

if [ $# -eq 0 ]; then
  sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi

script=$(readlink -f "${BASH_SOURCE[0]}")
test_user=quorvel-wayland

case "${QUORVEL_WAYLAND_STAGE:-}" in
"")
  if [ "$(id -u)" -ne 0 ]; then
    exec env QUORVEL_WAYLAND_STAGE=desktop "$script" "$@"
  fi
  if ! id -u "$test_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$test_user" 2>/dev/null || id -u "$test_user" >/dev/null
  fi
  exec unshare --mount --propagation private env QUORVEL_WAYLAND_STAGE=namespace "$script" "$@"
  ;;
namespace)
  # A fresh /tmp, and in place of each folder the test user may not enter (root's home is often
  # 0700) an empty one, each holding only what the run needs bound at its own path: the clone
  # this script is in, the working folder and CMD's own folder.
  may_enter() { setpriv --reuid="$test_user" --regid="$test_user" --init-groups test -x "$1"; }
  cover_of() {  # PATH: the folder replaced above PATH, if any
    case "$1/" in /tmp/*) echo /tmp; return ;; esac
    local above= rest=${1#/}
    while [[ $rest == */* ]]; do
      above+=/${rest%%/*}
      rest=${rest#*/}
      may_enter "$above" || { echo "$above"; return; }
    done
  }
  needed=()
  for path in "$(dirname "$script")/../.." "$PWD" "$(dirname "$(command -v "$1" || echo /)")"; do
    path=$(readlink -f "$path") && [ -d "$path" ] && needed+=("$path")
  done
  covers=(/tmp)
  for path in "${needed[@]}"; do covers+=("$(cover_of "$path")"); done
  mapfile -t covers < <(printf '%s\n' "${covers[@]}" | grep . | LC_ALL=C sort -u)
  mapfile -t needed < <(printf '%s\n' "${needed[@]}" | LC_ALL=C sort -u)
  for cover in "${covers[@]}"; do
    kept=() fds=()
    for path in "${needed[@]}"; do
      [ "$path" != "$cover" ] && [ "$(cover_of "$path")" = "$cover" ] || continue
      for k in "${kept[@]}"; do [[ $path/ == "$k"/* ]] && continue 2; done
      exec {fd}<"$path"  # still names the folder once the cover hides its path
      kept+=("$path") fds+=("$fd")
    done
    mode=0755
    [ "$cover" = /tmp ] && mode=1777
    mount -t tmpfs -o "mode=$mode,size=512m" quorvel-wayland-tmp "$cover"
    for i in "${!kept[@]}"; do
      mkdir -p "${kept[i]}"
      mount --bind --no-canonicalize "/proc/self/fd/${fds[i]}" "${kept[i]}"
      fd=${fds[i]}
      exec {fd}<&-
    done
  done
  cd "$PWD"
  exec setpriv --reuid="$test_user" --regid="$test_user" --init-groups --reset-env \
    env PATH="$PATH" LANG="${LANG:-C.UTF-8}" QUORVEL_WAYLAND_STAGE=desktop \
    ${QUORVEL_WAYLAND_OUTPUTS:+QUORVEL_WAYLAND_OUTPUTS="$QUORVEL_WAYLAND_OUTPUTS"} \
    ${QUORVEL_WAYLAND_PORTAL:+QUORVEL_WAYLAND_PORTAL="$QUORVEL_WAYLAND_PORTAL"} \
    $(env | grep -E '^(WEBKIT_|NO_AT_BRIDGE|GTK_A11Y|GTEST_|QUORVEL_TEST_)' | tr '\n' ' ') \
    "$script" "$@"
  ;;
desktop) ;;
*)
  echo "with-wayland.sh: unknown stage $QUORVEL_WAYLAND_STAGE" >&2
  exit 2
  ;;
esac
unset QUORVEL_WAYLAND_STAGE

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-wayland.XXXXXX")
source "$(dirname "$script")/pids.sh"
pids=()  # "PID:START" (tests/env/pids.sh)
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "with-wayland.sh: $1" >&2
  local log
  for log in "$dir"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }
  done
  exit 1
}

# Waits up to 30 s (a loaded machine) for a condition.
wait_for() {
  local _
  for _ in $(seq 1 300); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}

mkdir -p "$dir/run" "$dir/home" "$dir/config/sway" "$dir/state" "$dir/cache"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state" XDG_CACHE_HOME="$dir/cache" QUORVEL_WAYLAND_DIR="$dir"
export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland PIPEWIRE_RUNTIME_DIR="$dir/run"
unset DISPLAY WAYLAND_DISPLAY PIPEWIRE_REMOTE SWAYSOCK

# A bus of this run only. The portal's own backends are started below by process id; the
# permission store and the document portal are still activated on demand.
portal=${QUORVEL_WAYLAND_PORTAL:-on}
servicedirs=
[ "$portal" = none ] || servicedirs='<standard_session_servicedirs/>'
cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  $servicedirs
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=1 >"$dir/dbus.pid" 2>"$dir/dbus.log" ||
  fail "the session bus did not start"
pids+=("$(process_key "$(cat "$dir/dbus.pid")")")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"

outputs=${QUORVEL_WAYLAND_OUTPUTS:-"HEADLESS-1:1280x720@1+0+0 HEADLESS-2:2560x1600@2+1280+0"}
output_line() {  # NAME:WxH@SCALE+X+Y -> a sway output command's arguments
  local name=${1%%:*} rest=${1#*:}
  local size=${rest%%@*} scale=${rest#*@}
  local pos=${scale#*+}
  scale=${scale%%+*}
  echo "$name resolution $size scale $scale position ${pos/+/ }"
}
{
  first=${outputs%% *}
  echo "output $(output_line "$first")"
  echo "default_border none"
  echo "default_floating_border none"
  echo "focus_follows_mouse no"
  echo "seat * hide_cursor 0"
  # XWayland starts with the first X client; sway gives its children DISPLAY.
  echo "exec sh -c 'echo \"\$DISPLAY\" >$dir/display.tmp && mv $dir/display.tmp $dir/display'"
} >"$dir/config/sway/config"

WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
  sway --config "$dir/config/sway/config" >"$dir/sway.log" 2>&1 &
pids+=("$(process_key $!)")
wait_for 'ls "$dir/run"/wayland-* >/dev/null 2>&1 && ls "$dir/run"/sway-ipc.* >/dev/null 2>&1' ||
  fail "sway did not start"
WAYLAND_DISPLAY=$(basename "$(ls "$dir/run"/wayland-* | grep -v '\.lock$' | head -n1)")
SWAYSOCK=$(ls "$dir/run"/sway-ipc.* | head -n1)
export WAYLAND_DISPLAY SWAYSOCK
wait_for '[ -s "$dir/display" ]' || fail "sway gave no X display"
DISPLAY=$(cat "$dir/display")
export DISPLAY

for spec in ${outputs#"$first"}; do
  swaymsg create_output >>"$dir/swaymsg.log" 2>&1 || fail "no second output"
  swaymsg output $(output_line "$spec") >>"$dir/swaymsg.log" 2>&1 || fail "output $spec refused"
done
# The first X client starts XWayland; wait until its RandR shows every output.
count=$(echo $outputs | wc -w)
wait_for '[ "$(xrandr --listmonitors 2>/dev/null | head -n1 | grep -o "[0-9]*")" = "$count" ]' ||
  fail "XWayland does not show $count outputs"

if [ "$portal" != none ]; then
  # xdg-desktop-portal-wlr gives up at start without PipeWire.
  pipewire >"$dir/pipewire.log" 2>&1 &
  pids+=("$(process_key $!)")
  wait_for '[ -S "$dir/run/pipewire-0" ]' || fail "pipewire did not start"
  # Whatever the bus still activates sees the desktop.
  dbus-update-activation-environment WAYLAND_DISPLAY DISPLAY XDG_RUNTIME_DIR XDG_CURRENT_DESKTOP \
    PIPEWIRE_RUNTIME_DIR >>"$dir/dbus.log" 2>&1
  /usr/libexec/xdg-desktop-portal-wlr >"$dir/portal-wlr.log" 2>&1 &
  pids+=("$(process_key $!)")
  # The Screenshot portal is offered only when a backend provides Access: the gtk one does.
  /usr/libexec/xdg-desktop-portal-gtk >"$dir/portal-gtk.log" 2>&1 &
  pids+=("$(process_key $!)")
  has_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
  }
  wait_for 'has_name org.freedesktop.impl.portal.desktop.wlr' || fail "xdg-desktop-portal-wlr did not start"
  wait_for 'has_name org.freedesktop.impl.portal.desktop.gtk' || fail "xdg-desktop-portal-gtk did not start"
  /usr/libexec/xdg-desktop-portal >"$dir/portal.log" 2>&1 &
  pids+=("$(process_key $!)")
  wait_for 'has_name org.freedesktop.portal.Desktop' || fail "xdg-desktop-portal did not start"
fi

set +e
"$@"
rc=$?
set -e
if [ $rc -ne 0 ] && [ -n "${QUORVEL_WAYLAND_LOGS:-}" ]; then
  for log in "$dir"/*.log; do echo "--- $log" >&2; tail -40 "$log" >&2; done
fi
exit $rc
