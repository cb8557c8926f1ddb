#!/usr/bin/env bash
# The real program killed (SIGKILL) at random moments, on a private X server, sound server and
# D-Bus session, against the mock clinic server:
#   - during recordings of espeak-ng speech: at the next start each cut-off recording is
#     repaired (its sound unchanged, its header set to the whole samples there) and queued; a
#     last start uploads them all, each reaching the mock exactly once, and none lost more than
#     the second of sound the file buffer holds;
#   - during queue saves with many recordings queued (uploads refused with 503, each failure
#     saved; then accepted, each upload saved): the queue file always reads, and no item it held
#     is lost before the mock has it.
# Usage: crash.sh BUILD_SRC_DIR NODE MOCK_SERVER_JS
#   QUORVEL_CRASH_TRIALS   kills during recordings (default 30)
#   QUORVEL_QUEUE_KILLS    kills during queue saves, per phase (default 15)
#   QUORVEL_CRASH_SEED     seed of the random moments (default: new each run, printed)
set -euo pipefail

bin=$(cd "$1" && pwd)
node=$2
mock_server=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-crash.XXXXXX")
source "$here/common.sh"

trials=${QUORVEL_CRASH_TRIALS:-30}
queue_kills=${QUORVEL_QUEUE_KILLS:-15}
seed=${QUORVEL_CRASH_SEED:-$RANDOM$RANDOM}
echo "random moments from seed $seed (QUORVEL_CRASH_SEED=$seed repeats them)"
RANDOM=$seed
# A random delay in seconds between $1 and $2 (hundredths).
between() { awk -v a="$1" -v b="$2" -v r="$RANDOM" 'BEGIN { printf "%.2f", a + (b - a) * r / 32767 }'; }

begin_suite

step "killed during $trials recordings"
declare -A digest=()     # client_id -> "data_bytes sha256" of the repaired recording
declare -A emptied=()    # client_id -> file of a recording killed before any sound reached it
worst_loss=0
for i in $(seq "$trials"); do
  encounter=$(new_encounter)
  page_script "$work/start.json" "$(start_script "$encounter")"
  start_app "trial$i" "$work/start.json"
  wait_text "$work/trial$i.err" 'page script: {"client_id":'
  t0=$(now)
  # Set-up ran before the page: every recording cut off so far is repaired and queued by now.
  queued=$(check_queue "$data/uploads.json")
  for c in "${!digest[@]}"; do
    grep -qx "$c" <<<"$queued" || fail "trial $i: the recording $c cut off before is not queued"
  done
  for c in "${!emptied[@]}"; do
    [ ! -e "${emptied[$c]}" ] || fail "trial $i: the empty recording $c was kept"
  done
  # The first recording surely gets past the file buffer; the others end anywhere.
  if [ "$i" -eq 1 ]; then delay=$(between 2.5 5.0); else delay=$(between 0.2 5.0); fi
  sleep "$delay"
  kill -KILL "$app"
  t1=$(now)
  wait "$app" 2>/dev/null || true
  client=$(started_client "trial$i")
  file=$data/recordings/rec_${encounter}_${client}.wav
  [ -f "$file" ] || fail "trial $i: no recording file $file"
  read -r bytes sha <<<"$(repaired_digest "$file")"
  loss=$(awk -v a="$t0" -v b="$t1" -v n="$bytes" 'BEGIN { printf "%.2f", (b - a) - n / 32000 }')
  echo "trial $i: killed after ${delay}s, $((bytes / 32)) ms in the file, $loss s not in it"
  # The file buffer and the periodic flush hold up to a second; the rest is the time the first
  # sound takes to arrive and the kill to land.
  awk -v l="$loss" 'BEGIN { exit !(l <= 1.5) }' || fail "trial $i: lost $loss s of sound"
  worst_loss=$(awk -v a="$worst_loss" -v b="$loss" 'BEGIN { print (b > a ? b : a) }')
  if [ "$bytes" -gt 0 ]; then digest[$client]="$bytes $sha"; else emptied[$client]=$file; fi
done
echo "at most $worst_loss s lost; ${#digest[@]} recordings with sound, ${#emptied[@]} killed before any"
[ "${#digest[@]}" -gt 0 ] || fail "no trial recorded any sound"

step "the next start uploads every recording exactly once, as repaired"
page_script "$work/retry.json" "$(retry_script)"
start_app final "$work/retry.json"
deadline=$((SECONDS + 90))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ "$(received | wc -l)" -ge "${#digest[@]}" ] && [ -z "$(ls -A "$data/recordings")" ] && break
  sleep 0.1
done
kill -TERM "$app"
wait_end "$app"
got=$(received)
for c in "${!digest[@]}"; do
  n=$(awk -v c="$c" '$1 == c' <<<"$got" | wc -l)
  [ "$n" -eq 1 ] || fail "the mock received $c $n times"
  read -r bytes sha <<<"${digest[$c]}"
  grep -qx "$c $((bytes + 44)) $sha" <<<"$got" ||
    fail "the mock received $c as $(grep "^$c " <<<"$got"), not the repaired $((bytes + 44)) bytes"
done
[ "$(wc -l <<<"$got")" -eq "${#digest[@]}" ] || fail "the mock received recordings nobody made: $got"
[ -z "$(check_queue "$data/uploads.json")" ] || fail "the queue is not empty after the uploads"
[ -z "$(ls -A "$data/recordings")" ] || fail "recordings left behind: $(ls "$data/recordings")"

step "killed during queue saves with many recordings queued"
export XDG_DATA_HOME=$work/queue-data
data=$XDG_DATA_HOME/dev.vantrel.quorvel
mkdir -p "$data/recordings"
chmod -R 700 "$XDG_DATA_HOME"
encounters=$(for _ in 1 2 3 4; do new_encounter; done)
# 200 short recordings, a third of them cut off as a crash leaves them (header of an empty
# recording, a half-written last sample).
python3 - "$data/recordings" $encounters <<'PY'
import os, struct, sys, uuid
folder, encounters = sys.argv[1], sys.argv[2:]
for n in range(200):
    data = os.urandom(3200)
    declared = len(data)
    if n % 3 == 0:
        data += b"\x01"
        declared = 0
    header = (b"RIFF" + struct.pack("<I", declared + 36) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", declared))
    path = os.path.join(folder, "rec_%s_%s.wav" % (encounters[n % len(encounters)], uuid.uuid4()))
    with open(path, "wb") as f:
        f.write(header + data)
    os.chmod(path, 0o600)
PY
total=200
declare -A saved=()  # every client_id some saved queue file held

# One kill: the file reads, and holds every item ever saved that the mock does not have yet.
check_after_kill() {
  local ids got c
  ids=$(check_queue "$data/uploads.json")
  got=$(received | awk '{print $1}')
  for c in "${!saved[@]}"; do
    grep -qx "$c" <<<"$ids" || grep -qx "$c" <<<"$got" || fail "$1: the saved item $c was lost"
  done
  for c in $ids; do saved[$c]=1; done
  queued=$(grep -c . <<<"$ids" || true)
  # The temporary file outlives only a save that the kill cut short.
  if [ -e "$data/uploads.json.tmp" ]; then cut_short=$((cut_short + 1)); fi
}
cut_short=0

mock_config '{"uploadStatus": 503}'
page_script "$work/retry.json" "$(retry_script)"
for i in $(seq "$queue_kills"); do
  start_app "refused$i" "$work/retry.json"
  # Half the kills land in set-up (recovery's save), half among the saves of refused uploads.
  if [ $((i % 2)) -eq 1 ]; then
    sleep "$(between 0.1 2.0)"
  else
    wait_text "$work/refused$i.err" 'page script:'
    sleep "$(between 0.0 0.5)"
  fi
  kill -KILL "$app"
  wait "$app" 2>/dev/null || true
  check_after_kill "refused upload kill $i"
  echo "refused upload kill $i: $queued queued"
done
[ "${#saved[@]}" -eq "$total" ] || fail "only ${#saved[@]} of $total recordings were ever queued"

mock_config '{"uploadStatus": null}'
for i in $(seq "$queue_kills"); do
  start_app "upload$i" "$work/retry.json"
  wait_text "$work/upload$i.err" 'page script:'
  sleep "$(between 0.0 0.4)"
  kill -KILL "$app"
  wait "$app" 2>/dev/null || true
  check_after_kill "upload kill $i"
  echo "upload kill $i: $queued queued, $(received | awk '{print $1}' | sort -u | wc -l) received"
  [ "$queued" -eq 0 ] && break
done
start_app upload-last "$work/retry.json"
deadline=$((SECONDS + 90))
while [ "$SECONDS" -lt "$deadline" ]; do
  [ -z "$(check_queue "$data/uploads.json")" ] && break
  sleep 0.1
done
kill -TERM "$app"
wait_end "$app"
got=$(received | awk '{print $1}')
for c in "${!saved[@]}"; do
  grep -qx "$c" <<<"$got" || fail "the queued recording $c never reached the mock"
done
twice=$(sort <<<"$got" | uniq -d | wc -l)
# A kill between the server's answer and the queue's save sends that recording again; the
# server keeps one per client_id.
echo "all $total recordings received; $twice sent again after a kill between answer and save;"
echo "$cut_short kills cut a save short (they left its temporary file)"
[ -z "$(ls -A "$data/recordings")" ] || fail "recordings left behind after their upload"
echo PASS
