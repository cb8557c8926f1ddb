#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, runs the program or the tests.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/dev.sh COMMAND
  run [--server URL]    install what is missing, build, run the application: against the bundled
                        mock clinic server, or with --server against the clinic server at URL
  test [CTEST-ARGS...]  install, build, run every test but the benchmarks (ends with ctest's summary
                        and the reason each skipped test gave)
  bench [CTEST-ARGS...] install, build, run the benchmarks: one line per figure, "ok" or "missed"
  setup | build         the first steps alone
PRESET=asan or PRESET=tsan selects a sanitizer build in its own folder (build-asan, build-tsan);
JOBS=N limits the parallel build and test jobs.
EOF
}

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${PRESET:-default}
jobs=${JOBS:-$(nproc)}
node_dir=$root/deps/node
node_bin=$node_dir/node_modules/.bin

say() { echo "scripts/dev.sh: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_install() {
  export DEBIAN_FRONTEND=noninteractive
  # Package lists may be missing or stale on a fresh machine; refresh once and retry.
  if ! as_root apt-get install -y -q --no-install-recommends "$@"; then
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "$@"
  fi
}

missing_packages() {
  local wanted
  wanted=$(grep -hv '^\s*\(#\|$\)' "$root"/deps/apt/*.txt | LC_ALL=C sort -u)
  # One query for all: the list is long, and this runs before every command.
  # shellcheck disable=SC2086
  LC_ALL=C comm -23 <(echo "$wanted") <(dpkg-query -W -f='${Status} ${Package}\n' $wanted 2>/dev/null |
    sed -n 's/^install ok installed //p' | LC_ALL=C sort -u)
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "Installing Debian packages:" $missing
  # shellcheck disable=SC2086
  apt_install $missing
}

node_installed() {
  local stamp=$node_dir/node_modules/.quorvel-lock
  [ -x "$node_bin/node" ] && [ -f "$stamp" ] && cmp -s "$stamp" "$node_dir/package-lock.json"
}

# Installing needs root, through sudo for anyone else: when something is missing, that is settled
# (sudo asks for the password now) before anything starts.
check_install_rights() {
  [ "$(id -u)" -eq 0 ] && return 0
  if [ -z "$(missing_packages)" ] && { node_installed || command -v npm >/dev/null; }; then
    return 0
  fi
  if ! command -v sudo >/dev/null; then
    say "Debian packages must be installed (deps/apt/*.txt), which needs root: run this as root, or install sudo (as root: apt-get install sudo; adduser $(id -un) sudo; then log in again)"
    exit 1
  fi
  if ! sudo -v; then
    say "Debian packages must be installed (deps/apt/*.txt), and $(id -un) may not use sudo: run this as root, or let this user use sudo (as root: adduser $(id -un) sudo; then log in again)"
    exit 1
  fi
}

# npm with the system's certificate authorities (a site's own among them), as Debian's nodejs has.
# Its advice to update itself is off in deps/node/.npmrc and web/.npmrc.
npm_ci() {
  local ca=/etc/ssl/certs/ca-certificates.crt
  if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$ca" ]; then
    NODE_EXTRA_CA_CERTS=$ca "$@" ci --no-audit --no-fund
  else
    "$@" ci --no-audit --no-fund
  fi
}

# The Node.js and npm that build and test the web interface are the ones pinned in
# deps/node/package-lock.json, from the npm registry; Debian's nodejs is too old for the web
# toolchain. Fetching them needs some npm first: the machine's, else Debian's, installed for that.
install_node() {
  node_installed && return 0
  local stamp=$node_dir/node_modules/.quorvel-lock
  local npm
  if ! npm=$(command -v npm); then
    echo "Installing Debian's nodejs and npm, to fetch the pinned Node.js"
    apt_install nodejs npm
    npm=$(command -v npm)
  fi
  (cd "$node_dir" && npm_ci "$npm")
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) arch=$(uname -m) ;;
  esac
  if ! "$node_dir/node_modules/node-linux-$arch/bin/node" --version >/dev/null; then
    echo "deps/node has no Node.js build for this machine ($(uname -m))" >&2
    exit 1
  fi
  # Debian's npm 9 leaves out the link of a program named node; make it as newer ones do.
  ln -sfn "../node-linux-$arch/bin/node" "$node_bin/node"
  cp "$node_dir/package-lock.json" "$stamp"
}

install_web() {
  [ -f "$root/web/package-lock.json" ] || return 0
  # Reinstall only when the lock file or the Node.js changed since the last install.
  local stamp="$root/web/node_modules/.quorvel-lock"
  if [ -f "$stamp" ] && cat "$root/web/package-lock.json" "$node_dir/package-lock.json" | cmp -s - "$stamp"; then
    return 0
  fi
  (cd "$root/web" && npm_ci "$node_bin/npm")
  cat "$root/web/package-lock.json" "$node_dir/package-lock.json" >"$stamp"
}

setup() {
  install_packages
  install_node
  # The pinned node comes first for npm and everything the build and the tests start.
  export PATH="$node_bin:$PATH"
  install_web
}

build() {
  # Warnings are errors in every build made here; plain cmake builds leave them warnings.
  cmake --preset "$preset" -S "$root" -D QUORVEL_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

build_dir() {
  case "$preset" in
    default) echo "$root/build" ;;
    *) echo "$root/build-$preset" ;;
  esac
}

# An X display this user may open, or why there is none, in one line. Checked before anything is
# installed or built: the program needs X11 (on a Wayland desktop, XWayland).
display_problem() {
  if [ -n "${GDK_BACKEND:-}" ] && ! [[ ",$GDK_BACKEND," =~ ,(x11|\*), ]]; then
    echo "GDK_BACKEND=$GDK_BACKEND leaves out x11, which the program needs: unset GDK_BACKEND or add x11 to it"
    return
  fi
  if [ -z "${DISPLAY:-}" ]; then
    if [ -n "${WAYLAND_DISPLAY:-}" ]; then
      echo "this Wayland session has no XWayland (DISPLAY is not set): turn XWayland on, or log in to an X11 session"
    else
      echo "no desktop session here (DISPLAY is not set): run this in a terminal of the desktop (X11, or Wayland with XWayland), or over ssh -X; scripts/dev.sh test needs none"
    fi
    return
  fi
  if command -v xdpyinfo >/dev/null; then
    timeout 10 xdpyinfo >/dev/null 2>&1 && return
  else
    # Before x11-utils is installed: the server's socket or port answers.
    local host=${DISPLAY%%:*} number=${DISPLAY#*:}
    number=${number%%.*}
    if [[ -z "$host" || "$host" = unix ]] && [ -S "/tmp/.X11-unix/X$number" ]; then return; fi
    if [[ -n "$host" && "$host" != unix && "$number" =~ ^[0-9]+$ ]] &&
      timeout 5 bash -c "exec 3<>/dev/tcp/$host/$((6000 + number))" 2>/dev/null; then
      return
    fi
  fi
  echo "the X display $DISPLAY does not answer, or refuses this user: run this in a terminal of the desktop session"
}

# The program's XDG folders for development runs, one profile per server (the mock's apart from
# each real server's), so that a dev run never reads or changes an installed program's data and
# recordings made against one server are never sent to another.
profile_dir() {
  local name=mock
  [ -n "$1" ] && name=server-$(printf '%s' "$1" | tr -cs 'A-Za-z0-9.' '-')
  echo "$(build_dir)/dev-profile/$name"
}

mock_pid=
stop_mock() {
  if [ -n "$mock_pid" ]; then
    kill "$mock_pid" 2>/dev/null || true
    wait "$mock_pid" 2>/dev/null || true
    mock_pid=
  fi
}

# Starts the mock clinic server on loopback and sets mock_url. It keeps its accounts, logins and
# encounters in the profile and listens on the port of the profile's last run when that is free
# (else on a free one), so the profile's address, login and waiting recordings stay good from one
# run to the next. It is stopped when this script ends, and ends by itself once this script and the
# program are both gone: its standard input is a pipe that only they hold.
start_mock() {
  local log=$1/mock.log port_file=$1/mock.port port=0
  [ -f "$port_file" ] && port=$(<"$port_file")
  [[ "$port" =~ ^[0-9]+$ ]] || port=0
  launch_mock "$1" "$port" && return 0
  [ "$port" != 0 ] && launch_mock "$1" 0 && return 0
  say "the mock clinic server did not start: see $log"
  exit 1
}

# One try of start_mock on the given port (0: any free one); fails when the mock ends first.
launch_mock() {
  local log=$1/mock.log fifo i
  fifo=$(mktemp -u "$1/.mock-stdin.XXXXXX")
  mkfifo -m 600 "$fifo"
  "$node_bin/node" "$root/web/mock/main.js" --port "$2" --lifetime 86400 --state "$1/mock-state.json" \
    --until-stdin-closes <"$fifo" >"$log" 2>&1 &
  mock_pid=$!
  exec {mock_stdin}>"$fifo"
  rm -f "$fifo"
  for ((i = 0; i < 100; i++)); do
    mock_url=$(sed -n 's/^listening \(http:[^ ]*\)$/\1/p' "$log")
    if [ -n "$mock_url" ]; then
      printf '%s\n' "${mock_url##*:}" >"$1/mock.port"
      return 0
    fi
    kill -0 "$mock_pid" 2>/dev/null || break
    sleep 0.1
  done
  exec {mock_stdin}>&-
  stop_mock
  return 1
}

run_app() {
  local server=$1 profile program
  program=$(build_dir)/src/quorvel
  profile=$(profile_dir "$server")
  mkdir -p -m 700 "$profile" "$profile/config" "$profile/data" "$profile/cache"
  export XDG_CONFIG_HOME=$profile/config XDG_DATA_HOME=$profile/data XDG_CACHE_HOME=$profile/cache
  local data=$XDG_DATA_HOME/dev.vantrel.quorvel
  # A copy already running on this profile holds its storage: the new one only brings it forward.
  if [ -f "$data/.lock" ] && ! flock -n "$data/.lock" true; then
    say "Quorvel already runs on this profile ($profile); its window comes to the front"
    exec "$program"
  fi
  if [ -z "$server" ]; then
    trap stop_mock EXIT
    trap 'exit 130' INT TERM
    start_mock "$profile"
    server=$mock_url
    echo "Mock clinic server at $server: log in as \"doctor\", password \"password\" (its log: $profile/mock.log)"
  else
    echo "Clinic server: $server (profile: $profile)"
  fi
  python3 "$root/scripts/preset-server.py" "$XDG_CONFIG_HOME/dev.vantrel.quorvel" "$server"
  local status=0
  "$program" || status=$?
  exit "$status"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
if [ "$cmd" = run ]; then
  server=
  if [ $# -eq 2 ] && [ "$1" = --server ] && [[ "$2" =~ ^https?://[^/]+ ]]; then
    server=${2%/}
  elif [ $# -gt 0 ]; then
    say "usage: scripts/dev.sh run [--server http(s)://HOST[:PORT]]"
    exit 2
  fi
  problem=$(display_problem)
  if [ -n "$problem" ]; then
    say "$problem"
    exit 1
  fi
fi
case "$cmd" in
  setup | build | run | test | bench) check_install_rights ;;
esac
case "$cmd" in
  setup) setup ;;
  build) setup; build ;;
  run)
    setup; build
    run_app "$server"
    ;;
  test)
    setup; build
    skip=()
    # desktop_x11 (both its cases: one binary) hands its work to the GTK loop through GLib alone,
    # whose locking ThreadSanitizer cannot see; the shell's tests cover the program's own
    # hand-over to the main thread.
    # web_window_consultation records for minutes in the window, long enough for JavaScriptCore's
    # collector in the program: under ThreadSanitizer its main thread then waits for heap access
    # for ever (seen in gdb in JSC::Heap::acquireAccessSlow).
    # The Wayland capture cases hold the overlays to the program's own 15-second limit; under
    # ThreadSanitizer on a loaded machine their pages can take longer than that to load inside the
    # software-rendered compositor. The other builds run them; the X11 capture cases run here too.
    [ "$preset" = tsan ] &&
      skip=(-E '^(desktop_x11(_without_above_state)?|web_window_consultation|CaptureWaylandTest\..*)$')
    # ctest lists a skipped test without the reason it gave; its log keeps it, printed after.
    started=$(date +%s)
    status=0
    ctest --test-dir "$(build_dir)" --output-on-failure --timeout 900 -j "$jobs" -LE bench \
      "${skip[@]}" "$@" || status=$?
    python3 "$root/scripts/skip-reasons.py" "$(build_dir)/Testing/Temporary/LastTest.log" "$started"
    exit "$status"
    ;;
  bench)
    setup; build
    exec ctest --test-dir "$(build_dir)" --verbose -L bench "$@"
    ;;
  *)
    usage
    exit 2
    ;;
esac
