#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program, a desktop entry that
# desktop-file-validate accepts and that starts that program, and the icon at each size.
#   config/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
# A space, as in many home folders, and the characters a desktop entry's Exec must escape.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel install \$HOME \`id\` \"q\" 'a'.XXXXXX")
# A percent sign apart: GLib reads the program's path before it turns %% into %, so gio cannot
# start an entry whose path holds one, however it is written.
percent_prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel 100%c.XXXXXX")
trap 'rm -rf "$prefix" "$percent_prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

grep -q '^CMAKE_INSTALL_PREFIX:PATH=.*/\.local$' "$build/CMakeCache.txt" ||
  fail "the default prefix is not the user's own: $(grep '^CMAKE_INSTALL_PREFIX' "$build/CMakeCache.txt")"

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/quorvel" ] || fail "no program"
[ "$(od -An -c -N4 "$prefix/bin/quorvel" | tr -d ' ')" = '177ELF' ] || fail "the program is no ELF file"
sections=$(readelf -S -W "$prefix/bin/quorvel")
! grep -q -e ' \.debug_' -e ' \.symtab ' <<<"$sections" || fail "the program is not stripped"
entry=$prefix/share/applications/dev.vantrel.quorvel.desktop
[ -f "$entry" ] || fail "no desktop entry"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qx "Icon=dev.vantrel.quorvel" "$entry" || fail "no icon named"
for size in 16 24 32 48 64 256; do
  icon=$prefix/share/icons/hicolor/${size}x${size}/apps/dev.vantrel.quorvel.png
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  # PNG header: width and height at bytes 16 and 20.
  dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $dims"
done
extra=$(cd "$prefix" && find . -type f | sort | grep -v -e '^./bin/quorvel$' \
  -e '^./share/applications/dev.vantrel.quorvel.desktop$' \
  -e '^./share/icons/hicolor/[0-9]*x[0-9]*/apps/dev.vantrel.quorvel.png$' || true)
[ -z "$extra" ] || fail "unexpected files installed: $extra"

# The entry starts the program at its installed path: gio launches it, the program replaced by a
# stand-in that writes down the path it was started as (gio passes its environment on).
launched=$prefix/launched
printf '#!/bin/sh\nprintf %%s "$0" >"$QUORVEL_LAUNCHED.part" && mv "$QUORVEL_LAUNCHED.part" "$QUORVEL_LAUNCHED"\n' \
  >"$prefix/bin/quorvel"
QUORVEL_LAUNCHED=$launched gio launch "$entry" || fail "gio cannot launch the entry: $(grep ^Exec "$entry")"
for ((i = 0; i < 600; i++)); do  # only against a hang
  [ -f "$launched" ] && break
  sleep 0.1
done
[ -f "$launched" ] || fail "the entry started nothing: $(grep ^Exec "$entry")"
[ "$(cat "$launched")" = "$prefix/bin/quorvel" ] ||
  fail "the entry started $(cat "$launched"), not $prefix/bin/quorvel: $(grep ^Exec "$entry")"

# A percent sign is %% in Exec, else "%c" would stand for the entry's name.
cmake --install "$build" --prefix "$percent_prefix" >/dev/null
entry=$percent_prefix/share/applications/dev.vantrel.quorvel.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
grep -qxF "Exec=\"${percent_prefix//%/%%}/bin/quorvel\"" "$entry" ||
  fail "Exec does not name $percent_prefix/bin/quorvel: $(grep ^Exec "$entry")"
echo PASS
