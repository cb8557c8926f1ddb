#!/bin/sh
# Signs a release package and writes the manifest the update endpoints serve.
#
#   scripts/sign-release.sh SECRET_KEY PACKAGE URL [VERSION]
#
# SECRET_KEY is the release key's minisign secret-key file, PACKAGE the new executable, URL the
# https address it will be served from, VERSION the release's version (the project's version in
# CMakeLists.txt when left out). Writes PACKAGE.minisig and, beside PACKAGE, latest.json for
# /app/latest.json. The signature's trusted comment is "quorvel VERSION": the program installs a
# package only when that comment names the version the manifest offers, so an older signed
# package cannot be served as a newer one. minisign asks for the key's password.
# QUORVEL_RELEASE_PUBKEY=FILE checks the new signature against that public-key file as well.
set -eu

usage() {
  echo "usage: $0 SECRET_KEY PACKAGE URL [VERSION]" >&2
  exit 2
}
[ $# -ge 3 ] && [ $# -le 4 ] || usage
key=$1
package=$2
url=$3
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 4 ]; then
  version=$4
else
  version=$(sed -n 's/^project(quorvel VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
fi

command -v minisign >/dev/null || { echo "$0: minisign is not installed (apt-get install minisign)" >&2; exit 1; }
[ -f "$key" ] || { echo "$0: no secret key file $key" >&2; exit 1; }
[ -f "$package" ] || { echo "$0: no package file $package" >&2; exit 1; }
case $url in
  https://?*) ;;
  *) echo "$0: the package address must be https: $url" >&2; exit 1 ;;
esac
# The form the program reads: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], no leading zeros.
num='(0|[1-9][0-9]*)'
ident='[0-9A-Za-z-]+'
if ! printf '%s\n' "$version" |
  grep -Eqx "$num\\.$num\\.$num(-$ident(\\.$ident)*)?(\\+$ident(\\.$ident)*)?"; then
  echo "$0: not a release version: $version" >&2
  exit 1
fi

signature="$package.minisig"
minisign -S -s "$key" -t "quorvel $version" -x "$signature" -m "$package"
if [ -n "${QUORVEL_RELEASE_PUBKEY:-}" ]; then
  minisign -V -q -p "$QUORVEL_RELEASE_PUBKEY" -x "$signature" -m "$package"
fi

manifest="$(dirname "$package")/latest.json"
python3 - "$version" "$url" "$signature" "$manifest" <<'EOF'
import json, sys
version, url, signature, manifest = sys.argv[1:]
with open(signature, encoding="utf-8") as f:
    text = f.read()
with open(manifest, "w", encoding="utf-8") as f:
    json.dump({"version": version, "url": url, "signature": text}, f)
    f.write("\n")
EOF
echo "signed $package as quorvel $version; manifest $manifest"
