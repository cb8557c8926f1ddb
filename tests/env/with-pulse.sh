#!/usr/bin/env bash
# Runs CMD with a private PulseAudio sound server and returns CMD's exit code.
#   tests/env/with-pulse.sh CMD [ARGS...]
# The server lives in a fresh folder of its own (runtime dir, socket, state, config), never
# spawns another, and is stopped by its process id afterwards, so any number of these can run at
# once. It works as root too (the daemon only warns then).
#
# What CMD finds:
#   PULSE_SERVER            the private server's socket; libpulse clients and pactl use it
#   sink "speaker"          a null sink: play sound into it (paplay -d speaker FILE)
#   source "mic"            the speaker's monitor remapped as an ordinary capture source: a
#                           microphone that hears in real time what is played into "speaker";
#                           it is the default source. Unload its module to unplug it, load
#                           "module-remap-source $QUORVEL_PULSE_MIC_ARGS" again to replug it.
#   QUORVEL_PULSE_MIC_MODULE  index of the module that provides "mic"
#   QUORVEL_PULSE_MIC_ARGS    the arguments it was loaded with
#   QUORVEL_PULSE_DIR         the server's private folder (scratch space for the test too)
#   QUORVEL_SOUND_SERVER      "pulseaudio" (tests/env/with-pipewire.sh gives "pipewire")
#   QUORVEL_SOUND_SERVER_PID  the process that serves PULSE_SERVER (to stop it with SIGSTOP)
#   QUORVEL_PULSE_PID         the server's process id (to stop or kill it; a test that stops it
#                             continues it before it ends)
set -euo pipefail

if [ $# -eq 0 ]; then
  sed -n '2,21p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-pulse.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"
pid=
server=  # "PID:START" of the server and of the keeper (tests/env/pids.sh)
keeper=
cleanup() {
  [ -z "$keeper" ] || stop_process "$keeper"
  [ -z "$server" ] || stop_process "$server"
  rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/run" "$dir/state" "$dir/home"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run"
export PULSE_RUNTIME_PATH="$dir/run/pulse"
export PULSE_STATE_PATH="$dir/state"
export PULSE_SERVER="unix:$dir/run/native"
export PULSE_CLIENTCONFIG="$dir/client.conf"
export PULSE_COOKIE="$dir/cookie"
export QUORVEL_PULSE_DIR="$dir"
export QUORVEL_PULSE_MIC_ARGS="source_name=mic master=speaker.monitor source_properties=device.description=Test-microphone"
printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"

cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/run/native auth-anonymous=1
load-module module-null-sink sink_name=speaker sink_properties=device.description=Test-speaker
load-module module-remap-source $QUORVEL_PULSE_MIC_ARGS
set-default-sink speaker
set-default-source mic
PA

# HOME only for the daemon, so that it reads and writes nothing of the user's.
HOME="$dir/home" pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --realtime=no --high-priority=no --disallow-exit \
  --log-target=stderr --log-level=error 2>"$dir/pulseaudio.log" &
pid=$!
server=$(process_key "$pid")

# Up to 30 s: the daemon may be slow to start on a loaded machine.
for _ in $(seq 1 300); do
  if pactl info >/dev/null 2>&1; then break; fi
  if ! is_running "$server"; then
    echo "with-pulse.sh: the sound server did not start:" >&2
    cat "$dir/pulseaudio.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "with-pulse.sh: the sound server does not answer" >&2
  exit 1
fi
# An idle null sink renders in blocks of about two seconds; a steady low-latency listener on its
# monitor keeps it rendering in small steps, as a real sound card's source would deliver.
parec -d speaker.monitor --latency-msec=20 --raw >/dev/null 2>&1 &
keeper=$(process_key $!)
# The first listener of a freshly loaded remap source waits over a second for its first sound;
# take that wait here rather than in the test.
timeout 1.5 parec -d mic --latency-msec=20 --raw >/dev/null 2>&1 || true
export QUORVEL_PULSE_PID=$pid
QUORVEL_PULSE_MIC_MODULE=$(pactl list short modules | awk '$2 == "module-remap-source" {print $1; exit}')
export QUORVEL_PULSE_MIC_MODULE
export QUORVEL_SOUND_SERVER=pulseaudio
export QUORVEL_SOUND_SERVER_PID=$pid

set +e
"$@"
rc=$?
set -e
exit $rc
