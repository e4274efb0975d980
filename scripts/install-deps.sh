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
  wine wine64 wine32:i386
)

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
    $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
fi
