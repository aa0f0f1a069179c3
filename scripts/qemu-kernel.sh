#!/usr/bin/env bash
# The Debian kernel the emulator tests boot: the current linux-image-6.1.0-*-amd64,
# fetched with apt-get download and unpacked into build/qemu-kernel/ (never
# installed, /boot is left alone): its vmlinuz and the msr module. Does
# nothing when they are there; says why and goes on when they cannot be had.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/build/qemu-kernel"
[ -s "$cache/vmlinuz" ] && [ -s "$cache/msr.ko" ] && exit 0
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-6\.1\.0-[0-9]+-amd64$/ {print $2; exit}')
if [ -z "$package" ]; then
  echo "qemu-kernel: no linux-image-6.1.0-*-amd64 in the package lists; the emulator tests will be skipped" >&2
  exit 0
fi
# A fresh clone has no build/ yet: setup runs before the first configure.
mkdir -p "$root/build"
if ! work=$(mktemp -d "$root/build/qemu-kernel.XXXXXX"); then
  echo "qemu-kernel: no scratch folder under $root/build; the emulator tests will be skipped" >&2
  exit 0
fi
trap 'rm -rf "$work"' EXIT
if ! (cd "$work" && apt-get download -qq "$package" >/dev/null 2>&1); then
  echo "qemu-kernel: apt-get download $package failed; the emulator tests will be skipped" >&2
  exit 0
fi
dpkg-deb -x "$work"/*.deb "$work/root" || exit 0
mkdir -p "$cache"
cp "$work"/root/boot/vmlinuz-* "$cache/vmlinuz"
find "$work/root/lib/modules" -name msr.ko -exec cp {} "$cache/msr.ko" \;
echo "$package" >"$cache/VERSION"
