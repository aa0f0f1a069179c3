#!/bin/sh
# In the guest: every item's get timed (item_times), tweakctl list over the
# driver with the driver's access log and the plug-in's trace, and a set
# without a terminal (refused, exit 4) beside a get of the same item.
# The host reads the parts from the console between the markers.
cd /hw || exit 1
./item_times >/tmp/times.txt 2>&1
t0=$(cut -d' ' -f1 /proc/uptime)
TWEAKLINK_HW_ACCESS_LOG=/tmp/access.txt TWEAKLINK_DEBUG_OUTPUT=1 ./tweakctl --json list >/tmp/list.json 2>/tmp/list.err
rc=$?
t1=$(cut -d' ' -f1 /proc/uptime)
echo "smoke: tweakctl list exit $rc, from $t0 s to $t1 s of uptime"
TWEAKLINK_HW_ACCESS_LOG=/tmp/get.txt ./tweakctl get "BCLK Frequency" >/dev/null 2>&1
TWEAKLINK_HW_ACCESS_LOG=/tmp/set.txt ./tweakctl set "BCLK Frequency" 100MHz --apply </dev/null >/tmp/set.out 2>&1
echo "smoke: set exit $?"
grep -i acpi /proc/iomem >/tmp/iomem.txt
for part in times.txt list.err list.json access.txt get.txt set.txt set.out iomem.txt; do
  echo "smoke: begin $part"
  cat "/tmp/$part"
  echo "smoke: end $part"
done
