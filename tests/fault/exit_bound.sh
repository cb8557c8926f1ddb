#!/usr/bin/env bash
# The real program told to end while the saving of its exit never ends (the test build's
# "exit_hangs", standing for a saving blocked on its disk or its queue file), on a private X
# server, sound server and D-Bus session: SIGTERM, SIGINT and SIGHUP each end it by the
# program's own exit bound, with the bound's line and the exit code of the exit it cut short.
# Usage: exit_bound.sh BUILD_SRC_DIR
set -euo pipefail

bin=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-exit-bound.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/../env/suite.sh"
private_home

python3 -c 'import json; print(json.dumps({"page_script": "return \"ready\";", "exit_hangs": True}))' \
  >"$work/config.json"
for sig in TERM INT HUP; do
  step "SIG$sig while the exit's saving never ends"
  QUORVEL_TEST_BUILD_CONFIG=$work/config.json "$bin/quorvel-test-build" 2>"$work/$sig.err" &
  app=$!
  own "$app"
  wait_text "$work/$sig.err" 'page script: "ready"'
  kill "-$sig" "$app"
  wait_text "$work/$sig.err" 'exit: hangs'
  # The bound is the program's own; it is waited for up to three minutes, only against a hang.
  for _ in $(seq 1800); do
    running "$app" || break
    sleep 0.1
  done
  if running "$app"; then
    # Nothing else would end it now: its main thread no longer answers an exit signal.
    send_signal "$app:${start_of[$app]}" KILL
    fail "SIG$sig: the program did not end"
  fi
  status=0
  wait "$app" || status=$?
  [ "$status" -eq 0 ] || fail "SIG$sig: the program ended with $status"
  grep -qxF '저장이 30초 안에 끝나지 않아 그대로 끝냅니다.' "$work/$sig.err" ||
    fail "SIG$sig: the program did not end by its exit bound"
  echo "SIG$sig: ended by the exit bound"
done
echo PASS
