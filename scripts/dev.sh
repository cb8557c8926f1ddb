#!/usr/bin/env bash
# Developer entry point: installs what is missing, builds, runs the program or the tests.
#   scripts/dev.sh run [ARGS...]   install, build, run the application
#   scripts/dev.sh test            install, build, run every test (ends with ctest's summary)
#   scripts/dev.sh bench           install, build, run the benchmarks and print their figures
#   scripts/dev.sh setup | build   the first steps alone
# PRESET=asan or PRESET=tsan selects a sanitizer build; JOBS=N limits the parallel build and test jobs.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${PRESET:-default}
jobs=${JOBS:-$(nproc)}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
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
  export DEBIAN_FRONTEND=noninteractive
  # Package lists may be missing or stale on a fresh machine; refresh once and retry.
  if ! as_root apt-get install -y -q --no-install-recommends $missing; then
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends $missing
  fi
}

install_web() {
  [ -f "$root/web/package-lock.json" ] || return 0
  # Reinstall only when the lock file changed since the last install.
  local stamp="$root/web/node_modules/.quorvel-lock"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$root/web/package-lock.json"; then
    return 0
  fi
  (cd "$root/web" && npm ci --no-audit --no-fund)
  cp "$root/web/package-lock.json" "$stamp"
}

setup() {
  install_packages
  install_web
}

build() {
  cmake --preset "$preset" -S "$root" >/dev/null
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
    setup; build
    exec "$(build_dir)/src/quorvel" "$@"
    ;;
  test)
    setup; build
    cd "$(build_dir)"
    exec ctest --output-on-failure --timeout 900 -j "$jobs" -LE bench "$@"
    ;;
  bench)
    setup; build
    cd "$(build_dir)"
    exec ctest --verbose -L bench "$@"
    ;;
  *)
    sed -n '2,8p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
