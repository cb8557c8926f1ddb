#!/usr/bin/env bash
# The real program (its test build) against the mock clinic server misbehaving, on a private X
# server, sound server and D-Bus session:
#   - uploads: an outage (every connection reset), then one each of 500, 503, 401, a reset in the
#     middle of the request body, 201 without the recording's id, a head whose body never comes,
#     a slow head and a stalled body. While the server has confirmed nothing, every recording stays
#     on disk and in uploads.json; once it is back, each arrives exactly once, byte for byte;
#   - live: an outage shorter than the stream's backlog (the server gets every sample but those in
#     flight when the connection was cut) and one longer (the stream goes on after a gap); the
#     recording's upload still holds all of it.
# The page's own texts for these states are checked in the program window by
# web/tests/window/consultation/network.test.ts.
# Usage: network_faults.sh BUILD_SRC_DIR NODE MOCK_SERVER_JS
set -euo pipefail

bin=$(cd "$1" && pwd)
node=$2
mock_server=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-network.XXXXXX")
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../env/suite.sh"

private_home

step "the mock clinic server"
start_mock
encounter=$(new_encounter)
[ -n "$encounter" ] || fail "no encounter"

mock_post() { curl -sf -X POST "$server/__mock/$1" -H 'Content-Type: application/json' -d "$2" >/dev/null; }
override() { mock_post override "{\"method\":\"POST\",\"pathRegex\":\"/recordings$\",$1}"; }

# page_script SCRIPT: the test build runs SCRIPT in its page.
page_script() {
  python3 -c 'import json,sys; print(json.dumps({"page_script": sys.argv[1]}))' "$1" >"$work/page.json"
}
export QUORVEL_TEST_BUILD_CONFIG=$work/page.json

# check PYTHON: runs PYTHON with the mock's log as `log`, the server's recordings of the encounter
# as `kept`, the seeded files' digests as `seeded` and the recordings' folder listing as `on_disk`;
# it exits non-zero with a message on a fault. The folder is listed before the server is asked: a
# file is deleted only after the server has kept it, so one missing from the listing must be in
# `kept`, while an upload ending between the two would make a later listing miss a file that the
# server's earlier answer did not have yet.
check() {
  ls -A "$data/recordings" >"$work/disk.txt" 2>/dev/null || : >"$work/disk.txt"
  curl -sf "$server/__mock/log" >"$work/log.json"
  curl -sf "$server/__mock/recordings/$encounter" >"$work/kept.json"
  python3 - "$work" <<PY
import json, sys, pathlib
work = pathlib.Path(sys.argv[1])
encounter = "$encounter"
log = json.loads((work / "log.json").read_text())
kept = {r["client_id"]: r for r in json.loads((work / "kept.json").read_text())}
seeded = json.loads((work / "seeded.json").read_text()) if (work / "seeded.json").exists() else {}
on_disk = set((work / "disk.txt").read_text().split())
uploads = [r for r in log["requests"] if r["path"].endswith("/recordings")]
def client_of(r):
    return next((p.get("value") for p in r.get("parts", []) if p["name"] == "client_id"), None)
$1
PY
}
# expect PYTHON: check, failing the test with the check's message.
expect() { check "$1" 2>"$work/check.out" || fail "$(cat "$work/check.out")"; }

step "uploads: eight recordings left on disk, found at start"
mkdir -p "$data/recordings"
chmod 700 "$XDG_DATA_HOME" "$data" "$data/recordings"
clients=()
for i in $(seq 8); do
  client=$(python3 -c 'import uuid; print(uuid.uuid4())')
  clients+=("$client")
  # A few hundred kilobytes each, so that a reset can come in the middle of the body.
  sox -n -r 16000 -c 1 -b 16 -t wav "$data/recordings/rec_${encounter}_${client}.wav" \
    synth "$((4 + i))" sine "$((300 + 50 * i))" vol 0.3 2>/dev/null
  touch -d "-$((60 - i)) seconds" "$data/recordings/rec_${encounter}_${client}.wav"
done
python3 - "$data/recordings" "$encounter" >"$work/seeded.json" <<'PY'
import hashlib, json, pathlib, sys
folder, encounter = pathlib.Path(sys.argv[1]), sys.argv[2]
out = {}
for f in folder.glob(f"rec_{encounter}_*.wav"):
    out[f.stem.split("_", 2)[2]] = hashlib.sha256(f.read_bytes()).hexdigest()
print(json.dumps(out))
PY

# The server is away at first: every connection is reset until the checks below are done, however
# slow the program is to start on a loaded machine.
mock_post outage '{"ms": 300000}'
# The page keeps asking for the queue to be sent while anything is left, as the uploads page does
# (a 401 makes the program forget the login until it is given again).
page_script "const q = window.__QUORVEL__;
for (let i = 0; i < 120; i++) {
  const pending = await q.invoke('uploads_pending');
  if (pending.length === 0) return 'all sent';
  await q.invoke('uploads_retry', { server_url: '$server', token: '$token' });
  await new Promise((r) => setTimeout(r, 1500));
}
return 'still pending';"
"$bin/quorvel-test-build" 2>"$work/uploads.err" &
app=$!
own "$app"

step "while the server is away, nothing is deleted"
wait_for 20 "attempts during the outage" check '
sys.exit(0 if len([r for r in uploads if r.get("outage")]) >= 3 else 1)'
sleep 2
for client in "${clients[@]}"; do
  [ -f "$data/recordings/rec_${encounter}_${client}.wav" ] || fail "$client deleted during the outage"
  grep -q "\"$client\"" "$data/uploads.json" || fail "$client not in uploads.json during the outage"
done
mock_post outage '{"ms": 0}'

step "faults, one each, then the server answers"
# Each is taken by the next upload request; the page's retries bring every recording back.
override '"status": 500, "body": {"error": {"code": "internal", "message": "서버 오류"}}'
override '"status": 503, "body": "Service Unavailable", "contentType": "text/plain"'
override '"status": 401, "body": {"error": {"code": "unauthorized", "message": "로그인이 필요합니다."}}'
override '"drop": "mid-body", "afterBytes": 100000'
override '"status": 201, "body": {}'
override '"status": 201, "drop": "after-head"'
override '"serve": true, "delayHeadMs": 3000'
override '"serve": true, "delayBodyMs": 3000'
# Until the faults above are used up, a recording the server did not confirm stays on disk.
wait_for 90 "the faults used up" check '
faults = [r for r in uploads if r.get("override")]
sys.exit(0 if len(faults) >= 8 else 1)'
expect '
for c in seeded:
    if f"rec_{encounter}_{c}.wav" not in on_disk and c not in kept:
        sys.exit(f"{c} deleted before the server kept it")
'

step "every recording arrives, once, whole"
wait_for 120 "every recording sent" grep -q 'page script: "all sent"' "$work/uploads.err"
expect '
statuses = sorted({r.get("status") for r in uploads if r.get("override")}, key=str)
if len(kept) != len(seeded):
    sys.exit(f"the server kept {len(kept)} of {len(seeded)}: statuses {statuses}")
for c, digest in seeded.items():
    r = kept.get(c)
    if r is None: sys.exit(f"{c} never arrived")
    count = r["count"]
    if count != 1: sys.exit(f"{c} arrived {count} times")
    if r["sha256"] != digest: sys.exit(f"{c} arrived changed")
faulted = [r for r in uploads if r.get("override") or r.get("outage")]
print(f"{len(uploads)} upload requests, {len(faulted)} of them faulted")
'
for client in "${clients[@]}"; do
  [ ! -e "$data/recordings/rec_${encounter}_${client}.wav" ] || fail "$client kept after its upload"
done
grep -q "$encounter" "$data/uploads.json" && fail "uploads.json still lists recordings"
kill -TERM "$app"
wait_end "$app"
[ "$status" -eq 0 ] || fail "SIGTERM ended with $status"

step "live: outages shorter and longer than the backlog during a recording"
page_script "const q = window.__QUORVEL__;
const started = await q.invoke('recording_start', {
  encounter_id: '$encounter', device_id: null, server_url: '$server', token: '$token' });
await new Promise((r) => setTimeout(r, 32000));
await q.invoke('recording_stop');
for (let i = 0; i < 60; i++) {
  if ((await q.invoke('uploads_pending')).length === 0) return started;
  await new Promise((r) => setTimeout(r, 500));
}
return 'still pending';"
sox -n -r 16000 -c 1 -t wav - synth 60 sine 440 vol 0.5 2>/dev/null | paplay -d speaker &
own "$!"
"$bin/quorvel-test-build" 2>"$work/live.err" &
app=$!
own "$app"
# The stream reaches the server, then loses it for 1 s: the backlog (5 s) covers it.
wait_for 30 "the live stream" check 'sys.exit(0 if any(s["chunks"] > 15 for s in log["sockets"]) else 1)'
helpers=$(ps -o pid=,comm= --ppid "$app" | tr -s ' \n' ' ')
mock_post outage '{"ms": 1000}'
wait_for 15 "reconnection after the short outage" check '
sys.exit(0 if sum(1 for s in log["sockets"] if s["accepted"] and s["chunks"] > 5) >= 2 else 1)'
sleep 2
# Then for 10 s: longer than the backlog.
mock_post outage '{"ms": 10000}'
wait_for 40 "reconnection after the long outage" check '
sys.exit(0 if sum(1 for s in log["sockets"] if s["accepted"] and s["chunks"] > 5) >= 3 else 1)'
# The page's script stops the recording; a page that was loaded again (its web process replaced)
# has lost it.
wait_for 60 "the recording sent" grep -q 'page script' "$work/live.err"
grep -q 'page script: {"client_id":' "$work/live.err" ||
  fail "the page script ended early: $(grep 'page script' "$work/live.err"); the window's helper" \
    "processes were: $helpers; now: $(ps -o pid=,comm= --ppid "$app" | tr -s ' \n' ' ')"
client=$(sed -n 's/.*page script: {"client_id":"\([^"]*\)".*/\1/p' "$work/live.err")
expect "
live = [s for s in log['sockets'] if s['accepted']]
first, short, long_ = live[0], live[1], live[2]
# Chunks already written into the connection when it was cut are lost with it (at most two);
# everything after them waited in the backlog.
short_gap = sum(g['to'] - g['from'] for g in short['gaps'])
if first['gaps'] or short_gap > 2 * 1920:
    sys.exit('a gap after the short outage: %s' % short['gaps'])
if not long_['gaps']:
    sys.exit('no gap after the long outage: more than the backlog was kept?')
lost = (long_['gaps'][0]['to'] - long_['gaps'][0]['from']) / 16000
r = kept.get('$client')
if r is None or r['count'] != 1:
    sys.exit('the recording arrived %d times' % (0 if r is None else r['count']))
seconds = (r['size'] - 44) / 32000
if seconds < 30:
    sys.exit(f'the upload holds {seconds:.1f} s of a 32 s recording')
print(f'live: {len(live)} connections, {lost:.1f} s not streamed after the long outage; upload {seconds:.1f} s')
"
[ ! -e "$data/recordings/rec_${encounter}_${client}.wav" ] || fail "the recording kept after its upload"
kill -TERM "$app"
wait_end "$app"

echo "PASS"
