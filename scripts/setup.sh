#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Does nothing (quickly) when everything is already there.
set -euo pipefail

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

packages=(
  cmake ninja-build g++ g++-multilib
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 mingw-w64-tools
  acpica-tools libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  clang-14 libclang-rt-14-dev ovmf valgrind
  wine wine64 wine32:i386
  libsodium-dev libsodium-dev:i386
  libboost-dev libjs-chart.js
  prometheus python3-prometheus-client chromium
  help2man bash-completion dpkg-dev strace
  qemu-system-x86 seabios busybox-static
)

for p in "${packages[@]}"; do have_pkg "$p" || need+=("$p"); done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# The Debian kernel the emulator tests boot, unpacked under build/ (quick when
# it is there).
bash "$(dirname "$0")/qemu-kernel.sh"
