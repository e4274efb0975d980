#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing.
# Runs apt-get only when something is missing; as root directly, otherwise through sudo.
set -euo pipefail

packages=(
  build-essential cmake make clang-format
  clang libclang-rt-14-dev
  gcc-multilib g++-multilib
  mingw-w64 binutils-mingw-w64
  googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev libsodium-dev
  libsodium-dev:i386
  dpkg-dev python3
  wine wine64 wine32:i386
  curl prometheus chromium chromium-driver libjs-chart.js
)

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  need_update=1
fi

# The Windows stand-ins build libsodium, and every configuration takes cpp-httplib's header, from
# Debian's source packages (apt-get source).
src_list=/etc/apt/sources.list.d/board-deps-src.sources
if [ ! -f "$src_list" ] && ! grep -rqs '^deb-src\|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  $sudo tee "$src_list" >/dev/null <<EOT
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOT
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi

# cpp-httplib as one header, for every configuration and the Windows hosts alike: Debian's binary
# package splits it into a Linux-only shared library, so the header comes from Debian's source
# package, with Debian's patches applied.
httplib_dir=/usr/local/share/board-deps/cpp-httplib
if [ ! -f "$httplib_dir/httplib.h" ]; then
  echo "fetching: the cpp-httplib source package"
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq cpp-httplib >/dev/null 2>&1) || {
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    (cd "$work" && apt-get source -qq cpp-httplib >/dev/null 2>&1)
  } || true
  unpacked=$(find "$work" -maxdepth 2 -name httplib.h -printf '%h\n' | head -n 1)
  if [ -z "$unpacked" ]; then
    echo "install-deps: the cpp-httplib source package could not be fetched" >&2
    exit 1
  fi
  $sudo mkdir -p "$httplib_dir"
  $sudo cp "$unpacked/httplib.h" "$unpacked/LICENSE" "$httplib_dir/"
  rm -rf "$work"
fi
