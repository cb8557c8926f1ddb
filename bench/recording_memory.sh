#!/usr/bin/env bash
# A long recording in the real program (its test build) from the private sound server's virtual
# microphone, streamed live to the mock clinic server; run under tests/env/with-keyring.sh,
# with-pulse.sh and with-xvfb.sh. QUORVEL_BENCH_RECORDING_SEC sets its length (default 1800, the
# half hour of a long consultation; 60 or so for trying it). Figures:
#   - growth of the program's anonymous memory, its UI, web and network processes summed, from
#     a minute into the recording to its end, target under 5 MB (sampled every 10 s, printed
#     every minute);
#   - input buffers dropped: overruns the sound server reported, target 0;
#   - audio missing: the seconds between start and stop that the recording does not hold.
# Usage: recording_memory.sh BUILD_SRC_DIR NODE MOCK_SERVER_JS
set -euo pipefail

bin=$(cd "$1" && pwd)
node=$2
mock_server=$3
seconds=${QUORVEL_BENCH_RECORDING_SEC:-1800}
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-recording-bench.XXXXXX")
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../tests/env/suite.sh"
private_home

# The mock outlives any length of recording.
mock_lifetime=$((seconds + 600))
start_mock
encounter=$(new_encounter)

# The page starts the recording, says so, and stops it after the length asked for.
python3 -c 'import json,sys; print(json.dumps({"page_script": sys.argv[1]}))' \
  "const q = window.__QUORVEL__;
const started = await q.invoke('recording_start', {
  encounter_id: '$encounter', device_id: null, server_url: '$server', token: '$token' });
console.log('recording started');
await new Promise((r) => setTimeout(r, $seconds * 1000));
const stopped = await q.invoke('recording_stop');
return { started, stopped };" >"$work/page.json"
export QUORVEL_TEST_BUILD_CONFIG=$work/page.json

# Speech-like sound for the whole recording: a tone whose pitch wanders, under noise.
sox -n -r 48000 -c 2 -t wav - synth $((seconds + 60)) sine 200-800 synth pinknoise mix vol 0.3 2>/dev/null |
  paplay -d speaker &
own "$!"

"$bin/quorvel-test-build" 2>"$work/app.err" &
app=$!
own "$app"
for _ in $(seq 300); do ls "$data"/recordings/rec_*.wav >/dev/null 2>&1 && break; sleep 0.1; done
recording=$(ls "$data"/recordings/rec_*.wav 2>/dev/null | head -n 1)
[ -n "$recording" ] || fail "no recording started"
t0=$(date +%s.%N)
# The process and every process below it (WebKit's web and network processes).
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}
# Anonymous memory (kB) of the whole tree: the page's memory is in the web process.
anon() {
  local total=0 pid kb
  for pid in $(tree "$app"); do
    kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
# The first minute is start-up: the page, its fonts and the engine's caches settling.
warmup=$((seconds > 120 ? 60 : 10))
sleep "$warmup"
first=$(anon)
last=$first
elapsed=$warmup
while [ "$elapsed" -lt $((seconds - 5)) ]; do
  sleep 10
  elapsed=$((elapsed + 10))
  last=$(anon)
  [ $((elapsed % 60)) -eq 0 ] && echo "at $elapsed s: anonymous $((last / 1024)) MB"
done
for _ in $(seq $((600 + 10 * 60))); do grep -q 'page script: {' "$work/app.err" && break; sleep 0.1; done
grep -q 'page script: {' "$work/app.err" || fail "the recording did not stop: $(grep 'page script' "$work/app.err")"
t1=$(date +%s.%N)
samples=$(( ($(stat -c %s "$recording" 2>/dev/null || echo 44) - 44) / 2 ))
# The recording may already be uploaded: the server's copy then counts.
if [ ! -e "$recording" ]; then
  samples=$(curl -sf "$server/__mock/recordings/$encounter" |
    python3 -c 'import json,sys; print(max((r["size"] - 44) // 2 for r in json.load(sys.stdin)))')
fi
overruns=$(grep -c "overrun occurred" "$work/app.err" || true)
kill -TERM "$app"
wait "$app" || true

python3 - "$first" "$last" "$overruns" "$samples" "$t0" "$t1" "$seconds" <<'PY'
import sys
first, last, overruns, samples = (int(v) for v in sys.argv[1:5])
t0, t1, seconds = float(sys.argv[5]), float(sys.argv[6]), int(sys.argv[7])
growth = (last - first) / 1024
recorded = samples / 16000
# The page's own timer stops the recording after `seconds`; the file started before t0.
missing = max(0.0, seconds - recorded)
print(f"recording of {seconds} s: {recorded:.1f} s recorded, anonymous memory {first/1024:.1f} MB -> {last/1024:.1f} MB")
missed = False
def figure(name, value, unit, op, target, ok):
    global missed
    missed |= not ok
    print(f"{name}: {value}{unit} (target {op} {target}{unit}) {'ok' if ok else 'missed'}")
figure("recording anonymous memory growth, all processes", f"{growth:.2f}", " MB", "<", 5, growth < 5)
figure("recording input buffers dropped", overruns, "", "=", 0, overruns == 0)
figure("recording audio missing", f"{missing:.2f}", " s", "<=", 0.5, missing <= 0.5)
sys.exit(1 if missed else 0)
PY
