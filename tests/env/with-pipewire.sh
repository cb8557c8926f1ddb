#!/usr/bin/env bash
# Runs CMD with a private PipeWire sound server (pipewire, wireplumber and pipewire-pulse, the
# PulseAudio service most Debian desktops run) and returns CMD's exit code.
#   tests/env/with-pipewire.sh CMD [ARGS...]
# It offers what tests/env/with-pulse.sh offers, so the same tests run on either: a null sink
# "speaker", the remapped microphone "mic" (the default source), PULSE_SERVER,
# QUORVEL_PULSE_MIC_MODULE, QUORVEL_PULSE_MIC_ARGS and QUORVEL_PULSE_DIR; QUORVEL_SOUND_SERVER is
# "pipewire" and QUORVEL_SOUND_SERVER_PID the pipewire-pulse process. The three servers and
# their session bus live in a fresh folder and are stopped by their process ids afterwards.
#
# Where PipeWire differs from the PulseAudio daemon: the microphone runs at 48,000 Hz in float,
# sound passes the 48 kHz graph (so it is resampled), and a pipe source with no writer keeps
# delivering zeros.
set -euo pipefail

if [ $# -eq 0 ]; then
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pipewire.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"
pids=()  # "PID:START" (tests/env/pids.sh)
cleanup() {
  local i
  # The reverse order of starting: clients of a server go before it.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_process "${pids[i]}"; done
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "with-pipewire.sh: $1" >&2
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

mkdir -p "$dir/run" "$dir/home" "$dir/config" "$dir/state"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state"
export PULSE_SERVER="unix:$dir/run/pulse/native"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_COOKIE="$dir/cookie"
export QUORVEL_PULSE_DIR="$dir"
export QUORVEL_PULSE_MIC_ARGS="source_name=mic master=speaker.monitor source_properties=device.description=Test-microphone"
# Nothing of the user's desktop is reached, and no real device is opened: the session manager
# watches no sound cards, cameras or Bluetooth devices.
export PIPEWIRE_RUNTIME_DIR="$dir/run"
unset PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
mkdir -p "$XDG_CONFIG_HOME/wireplumber/main.lua.d" "$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d"
printf 'alsa_monitor.enabled = false\n' >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-no-devices.lua"
printf 'v4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n' \
  >>"$XDG_CONFIG_HOME/wireplumber/main.lua.d/51-no-devices.lua"
printf 'bluez_monitor.enabled = false\n' >"$XDG_CONFIG_HOME/wireplumber/bluetooth.lua.d/51-no-devices.lua"

dbus-daemon --session --fork --address="unix:path=$dir/run/bus" --print-pid=1 \
  >"$dir/dbus.pid" 2>"$dir/dbus.log" || fail "the session bus did not start"
pids+=("$(process_key "$(cat "$dir/dbus.pid")")")
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"

pipewire >"$dir/pipewire.log" 2>&1 &
pids+=("$(process_key $!)")
wait_for '[ -S "$dir/run/pipewire-0" ]' || fail "pipewire did not start"
wireplumber >"$dir/wireplumber.log" 2>&1 &
pids+=("$(process_key $!)")
pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
pulse_pid=$!
pids+=("$(process_key "$pulse_pid")")

wait_for 'pactl info >/dev/null 2>&1' || fail "pipewire-pulse does not answer"
# Wireplumber makes its dummy sink once it runs; defaults set before that would be replaced.
wait_for 'pactl list short sinks 2>/dev/null | grep -q auto_null' || fail "wireplumber did not come up"

pactl load-module module-null-sink sink_name=speaker \
  sink_properties=device.description=Test-speaker >/dev/null || fail "no null sink"
QUORVEL_PULSE_MIC_MODULE=$(pactl load-module module-remap-source $QUORVEL_PULSE_MIC_ARGS) ||
  fail "no remapped microphone"
export QUORVEL_PULSE_MIC_MODULE
# The server makes the nodes of a loaded module a moment later: wait for them, and set the
# defaults until they hold.
wait_for 'pactl list short sources | grep -qP "^\d+\tmic\t"' || fail "the microphone did not appear"
wait_for 'pactl set-default-sink speaker 2>/dev/null && [ "$(pactl get-default-sink)" = speaker ]' ||
  fail "the speaker is not the default"
wait_for 'pactl set-default-source mic 2>/dev/null && [ "$(pactl get-default-source)" = mic ]' ||
  fail "the microphone is not the default"

export QUORVEL_SOUND_SERVER=pipewire
export QUORVEL_SOUND_SERVER_PID=$pulse_pid

set +e
"$@"
rc=$?
set -e
exit $rc
