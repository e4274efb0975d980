#!/usr/bin/env bash
# Unpacks Debian's libsodium source package, with Debian's patches applied, into DEST, for the
# Windows builds of the simulator (Debian has no MinGW build of libsodium). It comes through
# apt-get source from the deb-src entries scripts/install-deps.sh adds.
#   libsodium-source.sh DEST
set -euo pipefail
dest=$1
[ -f "$dest/src/libsodium/include/sodium.h" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq libsodium >/dev/null 2>&1) || {
  echo "libsodium-source.sh: apt-get source libsodium failed (run scripts/install-deps.sh)" >&2
  exit 1
}
rm -rf "$dest"
mkdir -p "$(dirname "$dest")"
dpkg-source --no-check -x "$work"/libsodium_*.dsc "$dest" >/dev/null
