#!/usr/bin/env bash
# with-keyring.sh CMD [ARGS...]
# Runs CMD with a private D-Bus session bus and a private gnome-keyring whose login collection is
# unlocked with a known test password (the Secret Service that libsecret and secret-tool talk to).
# Home, data and runtime folders are private too, so the user's own keyrings are never touched.
# Both services, and what the bus started meanwhile, are stopped by their process ids afterwards;
# the exit code is CMD's.
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

readonly test_password="quorvel-test-keyring"
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-keyring.XXXXXX")
source "$(dirname "${BASH_SOURCE[0]}")/pids.sh"
dbus_pid=""     # "PID:START" of each (tests/env/pids.sh)
keyring_pid=""

# The processes on the private bus: the keyring, and what the bus started for the programs (the
# accessibility bus, the document portal), which would outlive it.
bus_peers() {
  local name
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames 2>/dev/null | awk -F'"' '/string ":/ {print $2}' |
    while read -r name; do
      dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" 2>/dev/null | awk '/uint32/ {print $2}'
    done | sort -u
}

cleanup() {
  local peer
  if [ -n "$dbus_pid" ] && is_running "$dbus_pid"; then
    for peer in $(bus_peers); do stop_process "$(process_key "$peer")"; done
  fi
  [ -z "$keyring_pid" ] || stop_process "$keyring_pid"
  [ -z "$dbus_pid" ] || stop_process "$dbus_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/run"
chmod 700 "$work/run"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

dbus-daemon --session --fork --nosyslog --print-address=3 --print-pid=4 \
  3>"$work/dbus.address" 4>"$work/dbus.pid" || { echo "with-keyring: dbus-daemon failed" >&2; exit 1; }
dbus_pid=$(process_key "$(cat "$work/dbus.pid")")
DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/dbus.address")
export DBUS_SESSION_BUS_ADDRESS

# --unlock reads the password from standard input and creates the login collection with it.
printf '%s' "$test_password" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.env" 2>"$work/keyring.log" &
keyring_pid=$(process_key $!)

secrets_on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 1 200); do
  secrets_on_bus && break
  is_running "$keyring_pid" || break
  sleep 0.05
done
if ! secrets_on_bus; then
  echo "with-keyring: gnome-keyring did not come up" >&2
  cat "$work/keyring.log" >&2
  exit 1
fi

"$@"
status=$?
exit $status
