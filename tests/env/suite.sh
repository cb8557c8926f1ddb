# Shared by the suites written in shell (tests/app, tests/fault, tests/network): the scratch
# folder $work and every process in `started` are removed at exit (stopped by process id), a
# failure ends the suite with the tail of each *.err file in $work, private home and XDG folders,
# waits, and the mock clinic server. Source it after setting work (a fresh folder), node and
# mock_server.
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"
started=()            # "PID:START" of each process the suite started (tests/env/pids.sh)
declare -A start_of=()  # PID -> its start time, for `running` and `wait_end`

# own PID...: processes the suite started, stopped at exit if they still run.
own() {
  local p key
  for p; do
    key=$(process_key "$p")
    started+=("$key")
    start_of[$p]=${key#*:}
  done
}

# running PID: a process the suite owns has not ended.
running() { is_running "$1:${start_of[$1]:-}"; }

cleanup() {
  local key
  for key in "${started[@]}"; do stop_process "$key"; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$work"/*.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }
  done
  exit 1
}
step() { echo "== $*"; }

# private_home: HOME and the XDG folders under $work; the program's data folder in $data.
private_home() {
  export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
  mkdir -p "$HOME"
  data=$XDG_DATA_HOME/dev.vantrel.quorvel
}

# wait_text FILE TEXT [TENTHS]: until FILE holds TEXT (by default up to 60 s: only a hang).
wait_text() {
  local i
  for i in $(seq "${3:-600}"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no \"$2\" in $1"
}

# wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds.
wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for i in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what: not within $seconds s"
}

# wait_end PID: until the process ends (up to 60 s: only a hang); its exit status in $status.
wait_end() {
  local pid=$1 i
  for i in $(seq 600); do
    running "$pid" || break
    sleep 0.1
  done
  running "$pid" && fail "process $pid did not end"
  status=0
  wait "$pid" || status=$?
}

# main_window: the window id of the visible main window, waiting for it.
main_window() {
  local w
  for _ in $(seq 150); do
    w=$(xdotool search --onlyvisible --name '^Quorvel$' 2>/dev/null | head -n 1 || true)
    if [ -n "$w" ]; then echo "$w"; return 0; fi
    sleep 0.1
  done
  return 1
}

# start_lost_display: an X server of the suite's own, there to be killed under a program; its
# display in $lost_display, its process id in $lost_xvfb.
start_lost_display() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/lost-display" \
    2>"$work/lost-xvfb.log" &
  lost_xvfb=$!
  own "$lost_xvfb"
  local i
  for i in $(seq 600); do [ -s "$work/lost-display" ] && break; sleep 0.05; done
  [ -s "$work/lost-display" ] || fail "no second X server"
  lost_display=":$(head -n 1 "$work/lost-display")"
}

# start_mock: the mock on a free port, ended with the suite (or after $mock_lifetime seconds, by
# default two hours); sets server, api and token.
start_mock() {
  coproc MOCK {
    exec "$node" "$mock_server" --port 0 --lifetime "${mock_lifetime:-7200}" --until-stdin-closes 2>"$work/mock.err"
  }
  own "$MOCK_PID"
  local listening
  read -r -t 30 listening <&"${MOCK[0]}" || fail "the mock server did not start"
  server=${listening#listening }
  api=$server/api/v1
  token=$(curl -sf -X POST "$api/auth/login" -H 'Content-Type: application/json' \
    -d '{"username":"doctor","password":"password"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
  [ -n "$token" ] || fail "no login at the mock"
}

# new_encounter: a recording session at the mock; prints its id.
new_encounter() {
  curl -sf -X POST "$api/sessions" -H "Authorization: Bearer $token" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])'
}
