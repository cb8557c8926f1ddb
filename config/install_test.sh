#!/usr/bin/env bash
# `cmake --install` into a temporary prefix: the program, a desktop entry that
# desktop-file-validate accepts and that starts that program, and the icon at each size.
#   config/install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quorvel install.XXXXXX")  # a space, as in many home folders
trap 'rm -rf "$prefix"' EXIT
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
grep -qxF "Exec=\"$prefix/bin/quorvel\"" "$entry" || fail "Exec is not the installed program: $(grep ^Exec "$entry")"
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
echo PASS
