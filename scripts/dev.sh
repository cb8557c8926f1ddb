#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, runs the program or the tests.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/dev.sh COMMAND
  run                   install what is missing, build, run the application
  test [CTEST-ARGS...]  install, build, run every test but the benchmarks (ends with ctest's summary)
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
  local pkg
  grep -hv '^\s*\(#\|$\)' "$root"/deps/apt/*.txt | sort -u | while read -r pkg; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || echo "$pkg"
  done
}

install_packages() {
  local missing
  missing=$(missing_packages)
  [ -z "$missing" ] && return 0
  echo "Installing Debian packages:" $missing
  # shellcheck disable=SC2086
  apt_install $missing
}

# npm with the system's certificate authorities (a site's own among them), as Debian's nodejs has.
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
  local stamp=$node_dir/node_modules/.quorvel-lock
  if [ -x "$node_bin/node" ] && [ -f "$stamp" ] && cmp -s "$stamp" "$node_dir/package-lock.json"; then
    return 0
  fi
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

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
  setup) setup ;;
  build) setup; build ;;
  run)
    if [ $# -gt 0 ]; then
      echo "scripts/dev.sh run takes no arguments: the application reads none" >&2
      exit 2
    fi
    setup; build
    exec "$(build_dir)/src/quorvel"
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
    [ "$preset" = tsan ] && skip=(-E '^(desktop_x11(_without_above_state)?|web_window_consultation)$')
    exec ctest --test-dir "$(build_dir)" --output-on-failure --timeout 900 -j "$jobs" -LE bench \
      "${skip[@]}" "$@"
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
