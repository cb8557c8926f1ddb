#!/usr/bin/env bash
# The real program losing what the desktop session gives it while it records espeak-ng speech
# (tests/env/with-pulse.sh and with-xvfb.sh; the lost X server and session bus are private to
# this script), against the mock clinic server:
#   - the X server killed: the recording is finished into the queue and the program ends (1);
#   - the session bus gone: the recording is kept and queued;
#   - the sound server stopped (SIGSTOP) past the silence limit, then continued: the recording
#     resumes in the same file; stopped while the program is told to end: it still ends;
#   - the sound server killed, then started again: the recording waits and resumes;
# In every case the queued file's header declares all the samples in it, none of the sound that
# reached the file before the loss is gone, and the next start uploads each recording once.
# Usage: session_loss.sh BUILD_SRC_DIR NODE MOCK_SERVER_JS
set -euo pipefail

bin=$(cd "$1" && pwd)
node=$2
mock_server=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-session-loss.XXXXXX")
source "$here/common.sh"
# A stopped sound server could not end with the suite.
pulse_key=$(process_key "$QUORVEL_PULSE_PID")
trap 'send_signal "$pulse_key" CONT; cleanup' EXIT

begin_suite
declare -A expected=()  # client_id -> samples queued

# begin NAME: a recording started through the page; sets client, recording and t0.
begin() {
  local encounter
  encounter=$(new_encounter)
  page_script "$work/$1.json" "$(start_script "$encounter")"
  start_app "$1" "$work/$1.json"
  wait_text "$work/$1.err" 'page script: {"client_id":'
  t0=$(now)
  client=$(started_client "$1")
  recording=$data/recordings/rec_${encounter}_${client}.wav
  [ -f "$recording" ] || fail "$1: no recording file $recording"
}

size_of() { stat -c %s "$1"; }

# grows NAME FILE: the file grows by a second of sound within 20 s.
grows() {
  local from
  from=$(size_of "$2")
  for _ in $(seq 200); do
    [ "$(size_of "$2")" -ge $((from + 32000)) ] && return 0
    sleep 0.1
  done
  fail "$1: the recording did not go on ($(size_of "$2") bytes)"
}

# finished NAME AT_LEAST: the recording is queued, its header declares every sample in the
# file, and it holds at least AT_LEAST samples.
finished() {
  local samples declared
  check_queue "$data/uploads.json" | grep -qx "$client" || fail "$1: the recording is not queued"
  samples=$(( ($(size_of "$recording") - 44) / 2 ))
  declared=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(44); print(struct.unpack("<I", d[40:44])[0] // 2)' "$recording")
  [ "$declared" = "$samples" ] || fail "$1: the header says $declared samples, the file holds $samples"
  [ "$samples" -ge "$2" ] || fail "$1: $samples samples kept, $2 had been recorded"
  echo "$1: $samples samples queued ($2 at least)"
  # What the program said about its microphone and display meanwhile.
  grep -E '입력|소리|마이크|화면|연결' "$work/$1.err" | head -n 6 | sed "s/^/  $1: /" || true
  expected[$client]=$samples
}

# Samples a recording of $1 seconds holds at least, allowing for the first sound's arrival.
samples_after() { awk -v s="$1" 'BEGIN { n = int((s - 0.6) * 16000); print (n > 0 ? n : 0) }'; }

step "the X server killed while recording"
start_lost_display
DISPLAY=$lost_display begin display
sleep 3
kill -KILL "$lost_xvfb"
elapsed=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
wait_end "$app"
[ "$status" -eq 1 ] || fail "display: the display's loss ended the program with $status"
# The exit path writes the buffer out: everything recorded until the loss is there.
finished display "$(samples_after "$elapsed")"

step "the session bus gone while recording"
dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 \
  3>"$work/bus.address" 4>"$work/bus.pid" || fail "no session bus"
bus=$(cat "$work/bus.pid")
own "$bus"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus.address") begin bus
sleep 2
kill -KILL "$bus"
sleep 2
if running "$app"; then
  grows bus "$recording"
  elapsed=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  kill -TERM "$app"
  wait_end "$app"
  [ "$status" -eq 0 ] || fail "bus: SIGTERM after the bus's loss ended the program with $status"
  echo "bus: the program went on recording without its session bus"
else
  elapsed=2
  wait_end "$app"
  echo "bus: the program ended with $status when its session bus went away"
fi
finished bus "$(samples_after "$elapsed")"

step "the sound server stopped past the silence limit, then continued"
begin pulse-stop
sleep 2
kill -STOP "$QUORVEL_PULSE_PID"
before=$(( ($(size_of "$recording") - 44) / 2 ))
sleep 6
kill -CONT "$QUORVEL_PULSE_PID"
grows pulse-stop "$recording"
kill -TERM "$app"
wait_end "$app"
[ "$status" -eq 0 ] || fail "pulse-stop: SIGTERM ended the program with $status"
finished pulse-stop $((before + 16000))

# stopped_exit NAME SECONDS: the sound server stopped for SECONDS, then the program told to end;
# it must end within 15 s while the server is still stopped.
stopped_exit() {
  begin "$1"
  sleep 2
  kill -STOP "$QUORVEL_PULSE_PID"
  sleep "$2"
  kill -TERM "$app"
  for _ in $(seq 150); do running "$app" || break; sleep 0.1; done
  hung=
  running "$app" && hung=1
  kill -CONT "$QUORVEL_PULSE_PID"
  [ -z "$hung" ] || fail "$1: the program did not end in 15 s while the sound server was stopped"
  wait_end "$app"
  [ "$status" -eq 0 ] || fail "$1: SIGTERM ended the program with $status"
  finished "$1" "$(samples_after 2)"
}

step "the sound server stopped while the program ends"
stopped_exit pulse-stop-exit 1
# Past the silence limit the capture thread reopens the microphone on the stopped server; that
# reopen gives up after its wait limit, so the exit still ends.
step "the sound server stopped past the silence limit while the program ends"
stopped_exit pulse-stop-reopen-exit 5

step "the sound server killed while recording, then started again"
begin pulse-kill
sleep 2
flushed=$(( ($(size_of "$recording") - 44) / 2 ))
kill -KILL "$QUORVEL_PULSE_PID"
sleep 4
running "$app" || fail "pulse-kill: the program ended with its sound server"
[ $(( ($(size_of "$recording") - 44) / 2 )) -ge "$flushed" ] || fail "pulse-kill: sound was lost"
HOME="$QUORVEL_PULSE_DIR/home" pulseaudio -n -F "$QUORVEL_PULSE_DIR/server.pa" --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no --disallow-exit \
  --log-target=stderr --log-level=error 2>"$work/pulseaudio-again.log" &
pulse_again=$!
own "$pulse_again"
for _ in $(seq 300); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || fail "the sound server did not start again"
parec -d speaker.monitor --latency-msec=20 --raw >/dev/null 2>&1 &
own "$!"
grows pulse-kill "$recording"
kill -TERM "$app"
wait_end "$app"
[ "$status" -eq 0 ] || fail "pulse-kill: SIGTERM ended the program with $status"
finished pulse-kill $((flushed + 16000))

step "the next start uploads every recording"
page_script "$work/retry.json" "$(retry_script)"
start_app upload "$work/retry.json"
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ -z "$(ls -A "$data/recordings")" ] && break
  sleep 0.1
done
kill -TERM "$app"
wait_end "$app"
got=$(received)
for c in "${!expected[@]}"; do
  # An upload cut by an exit in an earlier step may already have reached the server and is sent
  # again; the server keeps one per client_id, so every copy must be the same file.
  [ "$(awk -v c="$c" '$1 == c' <<<"$got" | wc -l)" -ge 1 ] || fail "$c was not received: $got"
  [ "$(awk -v c="$c" '$1 == c {print $2, $3}' <<<"$got" | sort -u | wc -l)" -eq 1 ] ||
    fail "$c arrived in different forms: $got"
  grep -q "^$c $(( expected[$c] * 2 + 44 )) " <<<"$got" || fail "$c arrived changed: $got"
done
echo PASS
