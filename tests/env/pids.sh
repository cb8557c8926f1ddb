# Process ids come back: a full test run goes round the usual 32768 ids several times, so an id
# whose process has ended may name an unrelated process soon after. A process is therefore known
# by its id together with its start time, and a signal goes only to the process it was meant for.
# Sourced by the test environments (tests/env/with-*.sh) and tests/env/suite.sh.

# start_time PID: the process's start time (clock ticks since boot); nothing when there is none.
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The name in parentheses may hold blanks; the fields after it are plain numbers and letters.
  read -ra fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# process_key PID: "PID:START", the handle `is_running` and `stop_process` take.
process_key() { echo "$1:$(start_time "$1")"; }

# is_running KEY: the process of KEY has not ended (a process that has ended but is not yet
# waited for counts as running: its id is not given out again before that).
is_running() {
  local pid=${1%%:*} start=${1#*:}
  [ -n "$start" ] && [ "$(start_time "$pid")" = "$start" ]
}

# send_signal KEY SIGNAL...: sends each SIGNAL to the process of KEY while it is still that process.
send_signal() {
  local key=$1 sig
  shift
  for sig; do
    is_running "$key" || return 0
    kill "-$sig" "${key%%:*}" 2>/dev/null || true
  done
}

# stop_process KEY: continues the process of KEY (a test may have left it stopped), ends it with
# SIGTERM, and waits for it when it is a child of this shell.
stop_process() {
  is_running "$1" || return 0
  send_signal "$1" CONT TERM
  wait "${1%%:*}" 2>/dev/null || true
}
