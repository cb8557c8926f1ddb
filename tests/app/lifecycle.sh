#!/usr/bin/env bash
# The real program on a private X server, sound server and D-Bus session (tests/env/with-xvfb.sh,
# with-pulse.sh, with-keyring.sh), against the mock clinic server:
#   - start-up failures, each with its message: no X11 display (none at all, Wayland only, GTK
#     told to use Wayland), a file where the data folder must be (no window shown before);
#   - a normal start: private data folders, the window shown;
#   - a recording started through the page's bridge; a second copy touches nothing of it, brings
#     the first copy's window back and exits; SIGTERM saves the recording into the upload queue,
#     and the next start uploads it;
#   - window state: a resized window comes back at that size;
#   - self-update: a release served over TLS and signed with minisign installs and the restarted
#     program is the new version; a changed package or another key is refused, the program file
#     unchanged;
#   - the X server killed while recording: the recording is finished into the upload queue.
# Usage: lifecycle.sh BUILD_SRC_DIR NODE MOCK_SERVER_JS
#   BUILD_SRC_DIR: the folder holding quorvel and its test builds
set -euo pipefail

bin=$(cd "$1" && pwd)
node=$2
mock_server=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-lifecycle.XXXXXX")
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../env/suite.sh"

private_home

# A test peer (openssl, the HTTPS server): OpenSSL's own defaults, not the machine's
# configuration nor the one the program is given.
peer() { OPENSSL_CONF=$here/../openssl/peer.cnf "$@"; }

size_of() { xwininfo -id "$1" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
wm_state() { xprop -id "$1" WM_STATE | awk '/window state:/ {print $3}'; }

# expect_fatal NAME TEXT COMMAND...: COMMAND aborts (the fatal stop) with TEXT on standard error.
expect_fatal() {
  local name=$1 text=$2
  shift 2
  status=0
  "$@" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 134 ] || fail "$name: ended with $status, not the fatal stop"
  grep -qF -- "$text" "$work/$name.err" || fail "$name: no \"$text\" in: $(cat "$work/$name.err")"
  grep -F "Quorvel를 시작하지 못했습니다" "$work/$name.err"
}

step "no display: the program needs X11, XWayland on Wayland desktops; no data folder"
expect_fatal nodisplay "X11 화면이 없습니다(DISPLAY가 설정되어 있지 않습니다). Quorvel은 X11 화면이 필요합니다. Wayland 데스크톱에서는 XWayland가 켜져 있어야 합니다." \
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin/quorvel"
expect_fatal wayland-only "X11 화면이 없습니다(DISPLAY가 비어 있고 Wayland 화면 wayland-9만 있습니다)." \
  env -u DISPLAY WAYLAND_DISPLAY=wayland-9 "$bin/quorvel"
# The X display works; GTK was told to use Wayland alone.
expect_fatal gdk-wayland "X11 화면을 쓰지 못하게 되어 있습니다(GDK_BACKEND=wayland)." \
  env GDK_BACKEND=wayland "$bin/quorvel"
grep -q "$DISPLAY" "$work/gdk-wayland.err" && fail "a working display was blamed"
[ ! -e "$data" ] || fail "the data folder was made"

step "a file where the data folder must be: the folder named, no window shown"
mkdir -p "$work/blocked"
touch "$work/blocked/dev.vantrel.quorvel"
expect_fatal blocked "Quorvel를 시작하지 못했습니다: 앱 자료 폴더를 만들 수 없습니다. (Not a directory) 폴더: $work/blocked/dev.vantrel.quorvel. 그 자리에 폴더가 아닌 파일이 있는지" \
  env -u QUORVEL_TEST_BUILD_CONFIG XDG_DATA_HOME="$work/blocked" "$bin/quorvel-test-build"
grep -q "before set-up: no window is shown" "$work/blocked.err" || fail "a window showed before set-up"

step "the mock clinic server"
start_mock
encounter=$(new_encounter)
[ -n "$encounter" ] || fail "no encounter"

# test_build_config SCRIPT: the test builds' settings, with SCRIPT run in the page.
test_build_config() {
  python3 - "$1" >"$work/page.json" <<'PY'
import json, sys
print(json.dumps({"page_script": sys.argv[1]}))
PY
}
export QUORVEL_TEST_BUILD_CONFIG=$work/page.json

step "a normal start: private folders and the window; a recording through the page's bridge"
test_build_config "return await window.__QUORVEL__.invoke('recording_start', {
  encounter_id: '$encounter', device_id: null, server_url: '$server', token: '$token' });"
"$bin/quorvel-test-build" 2>"$work/first.err" &
first=$!
own "$first"
w=$(main_window) || fail "no window"
# The window carries the application's icon, at the sizes the window manager may show.
icons=$(xprop -id "$w" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ')
for size in 16 24 32 48 64; do
  grep -q "Icon ($size x $size)" <<<"$icons" || fail "no ${size}x${size} window icon: $icons"
done
for d in "$data" "$data/recordings" "$data/clips" "$data/captures"; do
  [ "$(stat -c %a "$d")" = 700 ] || fail "$d is not private"
done
wait_text "$work/first.err" 'page script: {"client_id":'
client=$(sed -n 's/.*page script: {"client_id":"\([^"]*\)".*/\1/p' "$work/first.err")
recording=$data/recordings/rec_${encounter}_${client}.wav
[ -f "$recording" ] || fail "no recording file $recording"
sox -n -r 16000 -c 1 -t wav - synth 20 sine 440 vol 0.5 2>/dev/null | paplay -d speaker &
own "$!"
sleep 2

step "a second copy: refused, the recording untouched, the first window brought back"
inode=$(stat -c %i "$recording")
xdotool windowminimize "$w"
for _ in $(seq 50); do [ "$(wm_state "$w")" = Iconic ] && break; sleep 0.1; done
[ "$(wm_state "$w")" = Iconic ] || fail "could not minimize the window"
"$bin/quorvel" 2>"$work/second.err" &
second=$!
own "$second"
wait_end "$second"
[ "$status" -eq 0 ] || fail "second copy ended with $status"
grep -q "이미 실행 중" "$work/second.err" || fail "second copy said nothing"
for _ in $(seq 50); do [ "$(wm_state "$w")" = Normal ] && break; sleep 0.1; done
[ "$(wm_state "$w")" = Normal ] || fail "the first window was not brought back"
[ "$(stat -c %i "$recording")" = "$inode" ] || fail "the recording was replaced"
if [ -f "$data/uploads.json" ] && grep -q "$client" "$data/uploads.json"; then
  fail "the second copy queued the running recording"
fi
size_before=$(stat -c %s "$recording")
sleep 1
[ "$(stat -c %s "$recording")" -gt "$size_before" ] || fail "the recording stopped growing"

step "SIGTERM: the recording is saved into the upload queue"
kill -TERM "$first"
wait_end "$first"
[ "$status" -eq 0 ] || fail "SIGTERM ended with $status"
grep -q "\"$client\"" "$data/uploads.json" || fail "uploads.json does not hold the recording"
[ "$(soxi -r "$recording")" = 16000 ] || fail "not a 16 kHz WAV"
[ "$(soxi -c "$recording")" = 1 ] || fail "not mono"
[ "$(soxi -s "$recording")" -gt 16000 ] || fail "less than a second recorded"
# WebKit's caches go to the cache folder; the configuration folder keeps only what must stay.
[ -d "$XDG_CACHE_HOME/dev.vantrel.quorvel/WebKitCache" ] || fail "no WebKit cache in the cache folder"
[ ! -e "$XDG_CONFIG_HOME/dev.vantrel.quorvel/webview/cache" ] || fail "a cache in the configuration folder"

step "the next start uploads it; window state: resized, closed, started again at that size"
test_build_config "return await window.__QUORVEL__.invoke('uploads_retry', {
  server_url: '$server', token: '$token' });"
"$bin/quorvel-test-build" 2>"$work/next.err" &
next=$!
own "$next"
w=$(main_window) || fail "no window at the next start"
for _ in $(seq 300); do [ ! -e "$recording" ] && break; sleep 0.1; done
[ ! -e "$recording" ] || fail "the recording was not uploaded"
curl -sf "$server/__mock/log" | grep -q "/encounters/$encounter/recordings" ||
  fail "the server saw no upload"
xdotool windowsize "$w" 610 700
for _ in $(seq 50); do [ "$(size_of "$w")" = 610x700 ] && break; sleep 0.1; done
[ "$(size_of "$w")" = 610x700 ] || fail "could not resize the window"
sleep 0.3
# Closed as a user closes it, through the window manager: `windowclose` would destroy the
# window under GTK from outside.
xdotool windowactivate --sync "$w" key alt+F4
wait_end "$next"
[ "$status" -eq 0 ] || fail "closing ended with $status"
grep -q '"width": 610' "$XDG_CONFIG_HOME/dev.vantrel.quorvel/.window-state.json" ||
  fail "size not saved"
"$bin/quorvel" 2>"$work/again.err" &
again=$!
own "$again"
w=$(main_window) || fail "no window at the second start"
for _ in $(seq 50); do [ "$(size_of "$w")" = 610x700 ] && break; sleep 0.1; done
[ "$(size_of "$w")" = 610x700 ] || fail "came back at $(size_of "$w")"
kill -TERM "$again"
wait_end "$again"
[ "$status" -eq 0 ] || fail "SIGTERM ended with $status"

step "self-update over TLS"
pki=$work/pki
mkdir -p "$pki"
peer openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -subj /CN=quorvel-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
peer openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$pki/server.key" \
  -out "$pki/server.csr" -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n' \
  >"$pki/server.ext"
peer openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -days 2 -out "$pki/server.pem" -extfile "$pki/server.ext" 2>/dev/null
minisign -G -W -p "$pki/release.pub" -s "$pki/release.key" >/dev/null
minisign -G -W -p "$pki/other.pub" -s "$pki/other.key" >/dev/null

www=$work/www
mkdir -p "$www/app"
cp "$bin/quorvel-test-build-next" "$www/quorvel-next"
minisign -S -s "$pki/release.key" -m "$www/quorvel-next" -t "quorvel 0.1.11" >/dev/null
cp "$www/quorvel-next" "$www/quorvel-changed"
printf '\x01' | dd of="$www/quorvel-changed" bs=1 seek=4096 conv=notrunc status=none
cp "$www/quorvel-next.minisig" "$www/quorvel-changed.minisig"
cp "$www/quorvel-next" "$www/quorvel-other"
minisign -S -s "$pki/other.key" -m "$www/quorvel-other" >/dev/null

# exec: the id the suite stops is the server's own, not that of a shell that would leave it running.
peer exec python3 "$here/https_dir_server.py" "$www" "$pki/server.pem" "$pki/server.key" \
  >"$work/port" 2>"$work/https.log" &
own "$!"
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/port")
[ -n "$port" ] || fail "no HTTPS server"

# manifest PACKAGE: the release manifest offering 0.1.11 as that package.
manifest() {
  python3 - "$www/$1" "https://127.0.0.1:$port/$1" >"$www/app/latest.json" <<'PY'
import json, sys
print(json.dumps({"version": "0.1.11", "url": sys.argv[2],
                  "signature": open(sys.argv[1] + ".minisig").read()}))
PY
}

script="const q = window.__QUORVEL__;
const update = await q.invoke('updater.check');
if (!update) return 'no update';
await q.invoke('updater.download_and_install');
await q.invoke('process.restart');
return 'restarting to ' + update.version;"
python3 - "$port" "$(base64 -w0 "$pki/release.pub")" "$pki/ca.pem" "$script" \
  >"$work/update.json" <<'PY'
import json, sys
port, pubkey, ca, script = sys.argv[1:5]
print(json.dumps({
    # The primary endpoint is down: the fallback answers.
    "endpoints": ["https://127.0.0.1:1/app/latest.json",
                  "https://127.0.0.1:%s/app/latest.json" % port],
    "pubkey": pubkey, "ca_file": ca, "page_script": script}))
PY
export QUORVEL_TEST_BUILD_CONFIG=$work/update.json
mkdir -p "$work/opt"
install -m 0755 "$bin/quorvel-test-build" "$work/opt/quorvel"

for refused in quorvel-changed quorvel-other; do
  manifest "$refused"
  "$work/opt/quorvel" 2>"$work/$refused.err" &
  pid=$!
  own "$pid"
  wait_text "$work/$refused.err" "page script error:"
  grep "page script error:" "$work/$refused.err"
  cmp -s "$work/opt/quorvel" "$bin/quorvel-test-build" || fail "$refused replaced the program"
  [ -z "$(ls -A "$work/opt" | grep -v '^quorvel$')" ] || fail "$refused left files behind"
  kill -TERM "$pid"
  wait_end "$pid"
done

manifest quorvel-next
"$work/opt/quorvel" 2>"$work/update.err" &
pid=$!
own "$pid"
wait_text "$work/update.err" "quorvel test build 0.1.11"
cmp -s "$work/opt/quorvel" "$bin/quorvel-test-build-next" || fail "the new program is not in place"
wait_text "$work/update.err" 'page script: "no update"'
main_window >/dev/null || fail "no window after the restart"
kill -TERM "$pid"
wait_end "$pid"
grep -q "GET /app/latest.json" "$work/https.log" || fail "the fallback endpoint was not asked"

step "the display lost while recording: the recording is saved into the upload queue"
start_lost_display
test_build_config "return await window.__QUORVEL__.invoke('recording_start', {
  encounter_id: '$encounter', device_id: null, server_url: '$server', token: '$token' });"
export QUORVEL_TEST_BUILD_CONFIG=$work/page.json
DISPLAY=$lost_display "$bin/quorvel-test-build" 2>"$work/lost.err" &
pid=$!
own "$pid"
wait_text "$work/lost.err" 'page script: {"client_id":'
client=$(sed -n 's/.*page script: {"client_id":"\([^"]*\)".*/\1/p' "$work/lost.err")
recording=$data/recordings/rec_${encounter}_${client}.wav
sox -n -r 16000 -c 1 -t wav - synth 10 sine 440 vol 0.5 2>/dev/null | paplay -d speaker &
own "$!"
# Until a second and a half of sound is on disk (the file is flushed every second), not a fixed
# pause: a loaded machine may have recorded less in any given time.
sound_on_disk() { [ -f "$recording" ] && [ "$(stat -c %s "$recording")" -gt $((44 + 2 * 24000)) ]; }
wait_for 60 "a second and a half of sound in $recording" sound_on_disk
kill -KILL "$lost_xvfb"
wait_end "$pid"
grep -q "\"$client\"" "$data/uploads.json" || fail "uploads.json does not hold the recording"
samples=$(( ($(stat -c %s "$recording") - 44) / 2 ))
[ "$(soxi -s "$recording")" = "$samples" ] ||
  fail "the header says $(soxi -s "$recording") samples, the file holds $samples"
[ "$samples" -gt 16000 ] || fail "less than a second recorded"
[ "$status" -eq 1 ] || fail "the display's loss ended the program with $status"
grep -q "연결이 끊겼습니다" "$work/lost.err" || fail "the display's loss was not logged"


echo "PASS"
