#!/usr/bin/env bash
# Runs the README's test command on a fresh, minimal Debian 12, as a new user would: makes the
# system with debootstrap, copies a clean clone of this repository's HEAD into the home folder of
# the user and runs `scripts/dev.sh test` there, which must install everything itself, Node.js
# included. The user is root, as in CI; FRESH_USER=NAME makes a new user NAME who may use sudo,
# as the first user of a Debian machine may. The run has a mount namespace of its own with the
# new system as its root.
#
#   sudo scripts/fresh-debian-test.sh [DIR]
#
# DIR (default: a new folder under /var/tmp) receives the system and is kept for a look after the
# run; everything mounted into it is unmounted at the end, whatever happens. Needs root and
# Debian's mirror (DEBIAN_MIRROR, default http://deb.debian.org/debian). The certificate
# authorities this machine adds in /usr/local/share/ca-certificates are copied in, as a machine
# of the same site would have them. JOBS, when set, is passed on. Not part of the test command:
# it takes most of an hour.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
user=${FRESH_USER:-root}

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-debian-test.sh: needs root (debootstrap, mount, chroot)" >&2
  exit 2
fi
target=${1:-$(mktemp -d /var/tmp/quorvel-fresh-debian.XXXXXX)}
mkdir -p "$target"
target=$(cd "$target" && pwd)
echo "== Fresh Debian 12 in $target"

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  mounted=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

mount_in() {  # mount_in POINT MOUNT-ARGS...: mounts below the target and remembers it
  local point=$target/$1
  shift
  mkdir -p "$point"
  mount "$@" "$point"
  mounted+=("$point")
}

if ! command -v debootstrap >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap ||
    { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap; }
fi

if [ ! -x "$target/usr/bin/apt-get" ]; then
  debootstrap --variant=minbase --include=sudo bookworm "$target" "$mirror"
fi
cat >"$target/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$target/etc/resolv.conf"
# What the installer writes and debootstrap does not.
if [ ! -f "$target/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(cat "$target/etc/hostname")" >"$target/etc/hosts"
fi
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$target/usr/local/share/ca-certificates/"
fi

mount_in proc -t proc proc
mount_in sys -t sysfs sysfs
mount_in dev --bind /dev
mount_in dev/pts --bind /dev/pts
mount_in dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs

if ! chroot "$target" id "$user" >/dev/null 2>&1; then
  chroot "$target" useradd --create-home --shell /bin/bash "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$target/etc/sudoers.d/$user"
  chmod 0440 "$target/etc/sudoers.d/$user"
fi
home_in=$(chroot "$target" getent passwd "$user" | cut -d: -f6)
home=$target$home_in
rm -rf "$home/quorvel"
git clone -q --no-hardlinks --no-checkout "$repo" "$home/quorvel"
git -C "$home/quorvel" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"
chroot "$target" chown -R "$user:" "$home_in/quorvel"
echo "== $(git -C "$repo" log -1 --format='%h %s')"

# A login shell of the new user: nothing of this machine's environment comes along. It runs in a
# mount namespace of its own whose root is the new system (pivot_root, not a bare chroot): the
# kernel refuses user namespaces, which some tests make, to a chrooted process.
set +e
unshare --mount --propagation private -- /bin/sh -c '
  set -e
  mount --rbind "$1" "$1"
  cd "$1"
  mkdir -p .host-root
  pivot_root . .host-root
  umount -l /.host-root
  rmdir /.host-root
  exec chroot --userspec="$2:$(id -g "$2")" . /usr/bin/env -i \
    HOME="$4" USER="$2" LOGNAME="$2" SHELL=/bin/bash LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin ${3:+JOBS=$3} \
    /bin/bash -lc "cd ~/quorvel && scripts/dev.sh test"
' sh "$target" "$user" "${JOBS:-}" "$home_in"
status=$?
set -e
echo "== scripts/dev.sh test on a fresh Debian 12 ended with status $status"
exit "$status"
