#!/usr/bin/env bash
# Boots a machine emulator (TCG, one processor, no network, no disk) with a
# busybox initramfs that runs the driver's conformance probe and, for the
# smoke run, tweakctl over the driver; reads the verdict from the serial
# console. The guest powers itself off; a timeout bounds it all the same.
#
#   run.sh NAME MACHINE MODE BOARD BUILD_DIR [smi|icount] [smoke]
#     MACHINE  q35 | pc          MODE  accept | refuse
#     BOARD    none | this | other (the baseboard's SMBIOS identity)
#     smi      check in the emulator's log that the probe's SMI entered SMM
#     icount   and, with exact instruction counting, with the registers loaded
# Exit 77 (skipped) with the reason when the emulator, busybox or the kernel
# (scripts/setup.sh fetches it) is missing.
set -uo pipefail
name=$1 machine=$2 mode=$3 board=$4 build=$5
shift 5
icount=0 smi=0 smoke=0
for a in "$@"; do
  [ "$a" = icount ] && icount=1 smi=1
  [ "$a" = smi ] && smi=1
  [ "$a" = smoke ] && smoke=1
done
root=$(cd "$(dirname "$0")/../../.." && pwd)
kernel="$root/build/qemu-kernel"
qemu=$(command -v qemu-system-x86_64 || true)
busybox=/bin/busybox
skip() { echo "SKIPPED: $*"; exit 77; }
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)"
[ -f /usr/share/seabios/bios-256k.bin ] || skip "SeaBIOS is not installed (package seabios)"
file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || skip "no static busybox (package busybox-static)"
[ -s "$kernel/vmlinuz" ] && [ -s "$kernel/msr.ko" ] || skip "no kernel in $kernel (scripts/qemu-kernel.sh, run by scripts/setup.sh)"
probe="$build/hostdrv/linux/hostdrv_probe"
[ -x "$probe" ] || { echo "no probe at $probe"; exit 1; }

out="$build/qemu/$name"
rm -rf "$out" && mkdir -p "$out/initramfs"/{bin,proc,sys,dev,tmp,lib}
fs="$out/initramfs"
cp "$busybox" "$fs/bin/busybox"
cp "$probe" "$fs/probe"
cp "$kernel/msr.ko" "$fs/msr.ko"
if [ $smoke -eq 1 ]; then
  hw="$root/dist/linux-x86-hw"
  mkdir -p "$fs/hw"
  cp "$hw"/tweakctl "$hw"/*.so "$fs/hw/"
  # The 32-bit C and C++ libraries tweakctl and the plug-in need.
  for lib in $(ldd "$hw/tweakctl" "$hw/libtweaklink32.so" "$hw/libPIOX.so" "$hw/libkernel32.so" 2>/dev/null |
               awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | sort -u); do
    mkdir -p "$fs$(dirname "$lib")"
    cp -L "$lib" "$fs$lib"
  done
  cp "$build/hostdrv/linux/hostdrv_item_times" "$fs/hw/item_times"
  cp "$(dirname "$0")/smoke.sh" "$fs/smoke.sh"
fi
cat >"$fs/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run/lock
insmod /msr.ko
echo "guest: board '$(cat /sys/class/dmi/id/board_vendor 2>/dev/null)' '$(cat /sys/class/dmi/id/board_name 2>/dev/null)'"
echo "guest: cmdline $(cat /proc/cmdline)"
mode=$(sed -n 's/.*probe=\([a-z]*\).*/\1/p' /proc/cmdline)
/probe "$mode"
echo "guest: probe exit $?"
[ -x /smoke.sh ] && /smoke.sh
echo "guest: done"
poweroff -f
INIT
chmod +x "$fs/init" "$fs/probe"
(cd "$fs" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$out/initramfs.cpio"

args=(-machine "$machine" -accel tcg -cpu EPYC-Milan,family=25,model=97 -smp 1 -m 512M
      -display none -monitor none -serial "file:$out/console.log" -no-reboot -nic none
      -kernel "$kernel/vmlinuz" -initrd "$out/initramfs.cpio"
      -append "console=ttyS0 loglevel=3 iomem=relaxed memmap=2M\$0x10000000 panic=-1 probe=$mode")
case $board in
  this) args+=(-smbios "type=2,manufacturer=VORN,product=TALON Z9 MINI PLAY WIFI") ;;
  other) args+=(-smbios "type=2,manufacturer=Another Maker,product=Another Board") ;;
esac
# Under -icount the SMI is taken right after the port write, so the log of
# the SMM entry shows the registers exactly as the driver loaded them.
[ $smi -eq 1 ] && args+=(-d int -D "$out/cpu.log")
[ $icount -eq 1 ] && args+=(-icount shift=auto)
limit=90
[ $smoke -eq 1 ] && limit=${SMOKE_TIMEOUT:-1500}
start=$(date +%s.%N)
timeout -k 5 "$limit" "$qemu" "${args[@]}" 2>"$out/qemu.err"
rc=$?
elapsed=$(echo "$(date +%s.%N) - $start" | bc)
echo "== $name: $machine, probe $mode, board $board: the emulator ran ${elapsed} s (exit $rc)"
tr -d '\r' <"$out/console.log" >"$out/console.txt"
sed '/^smoke: begin/,/^smoke: end/d' "$out/console.txt" | grep -E '^(ok|FAIL|note|smi|guest|probe|smoke|tweaklink|tweakctl)'
fail=0
[ $rc -eq 124 ] && { echo "FAIL: the emulator did not stop within $limit s"; fail=1; }
grep -q '^guest: done' "$out/console.txt" || { echo "FAIL: the guest did not finish"; fail=1; }
grep -qE '^probe: [0-9]+ checks, 0 failed' "$out/console.txt" || { echo "FAIL: the probe did not pass"; fail=1; }
if [ "$mode" = refuse ]; then
  grep -q 'refuses every access elsewhere: no port, memory or MSR was touched' "$out/console.txt" ||
    { echo "FAIL: no refusal message"; fail=1; }
fi
if [ $smi -eq 1 ]; then
  # The registers the probe loaded, as the SMM entry's dump shows them.
  want=$(sed -n 's/^smi: port 0x[0-9A-F]* //p' "$out/console.txt" | head -1)
  if [ -z "$want" ]; then
    echo "FAIL: the probe raised no SMI"; fail=1
  else
    python3 - "$out/cpu.log" "$want" $icount <<'PY' || fail=1
import re, sys
log = open(sys.argv[1], errors="replace").read()
want = dict(kv.split("=") for kv in sys.argv[2].split())
entries = [m.start() for m in re.finditer(r"SMM: enter", log)]
def regs(at):
    # The two register lines right after the marker.
    text = "\n".join(log[at:].split("\n")[1:3])
    got = {}
    for k, v in re.findall(r"\b[ER](AX|BX|CX|DX|SI|DI|BP)=([0-9a-fA-F]+)", text):
        got.setdefault("E" + k, v.upper()[-8:])
    return got
exact = sys.argv[3] == "1"
if not exact:
    # Without exact counting the SMI is taken at the end of a block of
    # instructions: only that it came from the probe (user mode) is certain.
    ours = [at for at in entries if "CPL=3" in "\n".join(log[at:].split("\n")[1:4])]
    print(("ok" if ours else "FAIL") + f" smi.delivered: {len(ours)} of {len(entries)} SMM entries came from user mode")
    sys.exit(0 if ours else 1)
for at in entries:
    got = regs(at)
    back = log.find("SMM: after RSM", at)
    after = regs(back) if back >= 0 else {}
    if all(got.get(k) == v for k, v in want.items()):
        print("ok smi.registers: the SMM entry saw " + " ".join(f"{k}={got[k]}" for k in want))
        same = after == got
        print(("ok" if same else "FAIL") + " smi.return: the return from SMM " +
              ("kept them" if same else "changed them: " + str(after)))
        sys.exit(0 if same else 1)
print(f"FAIL smi.registers: {len(entries)} SMM entries, none with " + sys.argv[2])
for at in entries[-3:]:
    print("   seen: " + " ".join(f"{k}={v}" for k, v in regs(at).items()))
sys.exit(1)
PY
  fi
fi
if [ $smoke -eq 1 ]; then
  python3 "$(dirname "$0")/smoke_check.py" "$out/console.txt" "$root" || fail=1
fi
[ $fail -eq 0 ] && echo "PASS $name" || { echo "(console: $out/console.txt, emulator: $out/qemu.err)"; }
exit $fail
