# Shared by the fault suites (over tests/env/suite.sh): the test build's page script, the
# program's start, speech into the private microphone, and the checks of the queue file and of
# what the mock received. Source it after setting bin, node, mock_server and work.
source "$(dirname "${BASH_SOURCE[0]}")/../env/suite.sh"
now() { date +%s.%N; }

# begin_suite: private home and XDG folders (data in $data), the mock, speech into the microphone.
begin_suite() {
  private_home
  start_mock
  speak
}

mock_config() {
  curl -sf -X POST "$server/__mock/config" -H 'Content-Type: application/json' -d "$1" >/dev/null ||
    fail "mock config $1 refused"
}

# page_script FILE SCRIPT: a test build configuration that runs SCRIPT in the page.
page_script() {
  python3 -c 'import json,sys; print(json.dumps({"page_script": sys.argv[1]}))' "$2" >"$1"
}
start_script() {
  echo "return await window.__QUORVEL__.invoke('recording_start', {
    encounter_id: '$1', device_id: null, server_url: '$server', token: '$token' });"
}
retry_script() {
  echo "return await window.__QUORVEL__.invoke('uploads_retry', { server_url: '$server', token: '$token' });"
}

# start_app NAME CONFIG: the test build in the background, standard error in $work/NAME.err;
# its pid in $app.
start_app() {
  QUORVEL_TEST_BUILD_CONFIG=$2 "$bin/quorvel-test-build" 2>"$work/$1.err" &
  app=$!
  own "$app"
}

# The client_id a recording_start page script answered, from NAME.err.
started_client() {
  sed -n 's/.*page script: {"client_id":"\([^"]*\)".*/\1/p' "$work/$1.err" | head -n 1
}

# speak: Korean speech played into the private microphone, over and over, until the suite ends.
speak() {
  espeak-ng -v ko -s 150 -w "$work/speech.wav" \
    "안녕하세요. 어디가 불편해서 오셨어요? 사흘 전부터 기침이 나고 열이 조금 있어요. 목도 아프고 밤에 잠을 잘 못 잤어요." ||
    fail "espeak-ng made no speech"
  ( while :; do paplay -d speaker "$work/speech.wav" || sleep 0.2; done ) >/dev/null 2>&1 &
  own "$!"
}

# check_queue FILE: reads the queue file strictly as the program writes it; prints its client_ids,
# one a line. Fails the suite when the file does not read.
check_queue() {
  python3 - "$1" <<'PY' || fail "$1 does not read as a queue: $(head -c 300 "$1")"
import json, re, sys
path = sys.argv[1]
try:
    text = open(path, encoding="utf-8").read()
except FileNotFoundError:
    sys.exit(0)
doc = json.loads(text)
assert doc["version"] == 1 and isinstance(doc["items"], list), "not a version 1 queue"
ids = []
for item in doc["items"]:
    assert re.fullmatch(r"[0-9a-f-]{36}", item["client_id"]), item
    assert re.fullmatch(r"[0-9a-f-]{36}", item["encounter_id"]), item
    assert isinstance(item["duration_sec"], (int, float)) and item["duration_sec"] >= 0, item
    ids.append(item["client_id"])
assert len(ids) == len(set(ids)), "a client_id queued twice"
print("\n".join(ids))
PY
}

# received: every recording upload the mock answered 201, as "client_id size sha256" lines.
received() {
  curl -sf "$server/__mock/log" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["requests"]:
    if r["method"] != "POST" or not r["path"].endswith("/recordings") or r.get("status") != 201:
        continue
    parts = {p["name"]: p for p in r.get("parts", [])}
    print(parts["client_id"]["value"], parts["file"]["size"], parts["file"]["sha256"])
'
}

# The sha256 of the recording a repair makes of FILE: its header set to the data really there
# (whole samples), the sound unchanged. Prints "data_bytes sha256".
repaired_digest() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
raw = open(sys.argv[1], "rb").read()
data = raw[44:]
data = data[: len(data) - len(data) % 2]
header = (b"RIFF" + struct.pack("<I", len(data) + 36) + b"WAVEfmt " +
          struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16) + b"data" + struct.pack("<I", len(data)))
print(len(data), hashlib.sha256(header + data).hexdigest())
PY
}
