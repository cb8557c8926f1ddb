#!/usr/bin/env bash
# The real program on a private X server, sound server and D-Bus session, with something other
# than its own files where it reads and writes them: the upload queue and its save's temporary
# file in the data folder, the window state and its temporary file in the configuration folder.
# Each of a FIFO, a link to /dev/zero and a file larger than any the program writes: the start
# shows its window, a queue that is no queue is set aside, SIGTERM ends the program, and the
# saves put the program's own files in place. A new program left beside the program by a cut-off
# install is removed by the next start.
# Usage: own_files.sh BUILD_SRC_DIR
set -euo pipefail

bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-own-files.XXXXXX")
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../env/suite.sh"

private_home
config=$XDG_CONFIG_HOME/dev.vantrel.quorvel
encounter=e1b2c3d4-0000-4000-8000-00000000000e
client=c1000000-0000-4000-8000-000000000001
recording=$data/recordings/rec_${encounter}_${client}.wav

# put KIND PATH [BOUND]: a FIFO, a link to /dev/zero, or a file one byte over BOUND at PATH.
put() {
  case $1 in
    fifo) mkfifo "$2" ;;
    zero) ln -s /dev/zero "$2" ;;
    big) truncate -s $(($3 + 1)) "$2" ;;
  esac
}

is_regular() { [ -f "$1" ] && [ ! -L "$1" ]; }

for kind in fifo zero big; do
  step "$kind in place of the program's own files: the window, then SIGTERM"
  rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  mkdir -p -m 0700 "$XDG_DATA_HOME" "$data" "$data/recordings" "$XDG_CONFIG_HOME" "$config"
  # A recording no queue names: adopting it saves the queue at start.
  sox -n -r 16000 -c 1 -b 16 "$recording" synth 1 sine 440 vol 0.5 2>/dev/null
  put "$kind" "$data/uploads.json" $((16 * 1024 * 1024))
  put "$kind" "$config/.window-state.json" $((1024 * 1024))
  if [ "$kind" != big ]; then
    put "$kind" "$data/uploads.json.tmp"
    put "$kind" "$config/.window-state.json.tmp"
  fi

  "$bin/quorvel" 2>"$work/$kind.err" &
  pid=$!
  own "$pid"
  main_window >/dev/null || fail "$kind: no window"
  kill -TERM "$pid"
  wait_end "$pid"
  [ "$status" -eq 0 ] || fail "$kind: SIGTERM ended with $status"

  [ -e "$data/uploads.json.broken" ] || [ -L "$data/uploads.json.broken" ] ||
    fail "$kind: the queue was not set aside"
  grep -q "업로드 대기 목록을 읽을 수 없습니다" "$work/$kind.err" || fail "$kind: nothing said of the queue"
  is_regular "$data/uploads.json" || fail "$kind: no queue saved"
  grep -q "\"$client\"" "$data/uploads.json" || fail "$kind: the recording is not queued"
  is_regular "$config/.window-state.json" || fail "$kind: no window state saved"
  grep -q '"main"' "$config/.window-state.json" || fail "$kind: the window's state is not saved"
  for tmp in "$data/uploads.json.tmp" "$config/.window-state.json.tmp"; do
    [ ! -e "$tmp" ] && [ ! -L "$tmp" ] || fail "$kind: $tmp is still there"
  done
done

step "an install cut off: the next start removes its new program, and nothing else"
mkdir -p "$work/opt"
install -m 0755 "$bin/quorvel" "$work/opt/quorvel"
install -m 0755 "$bin/quorvel" "$work/opt/.quorvel.update-Ab3xZ9"
echo kept >"$work/opt/.quorvel.update-kept"
echo kept >"$work/victim"
ln -s "$work/victim" "$work/opt/.quorvel.update-Link00"
"$work/opt/quorvel" 2>"$work/leftover.err" &
pid=$!
own "$pid"
main_window >/dev/null || fail "no window beside a leftover"
kill -TERM "$pid"
wait_end "$pid"
[ "$status" -eq 0 ] || fail "SIGTERM ended with $status"
[ ! -e "$work/opt/.quorvel.update-Ab3xZ9" ] || fail "the leftover is still there"
[ "$(ls -A "$work/opt" | LC_ALL=C sort | tr '\n' ' ')" = ".quorvel.update-Link00 .quorvel.update-kept quorvel " ] ||
  fail "the program's folder holds: $(ls -A "$work/opt")"
[ "$(cat "$work/victim")" = kept ] || fail "a link's target was touched"

echo "PASS"
