#!/bin/sh
# Process 1 of the larger-than-memory boot: swap on ktd0, an area the
# host's mkswap made, then /test/tmpfs_big's file larger than memory.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
IFS=: read maj min < /sys/block/ktd0/dev
mknod /dev/ktd0 b "$maj" "$min"
echo "== swapon"
swapon /dev/ktd0
echo "rc=$?"
cat /proc/swaps
echo "== tmpfs_big"
/test/tmpfs_big
echo "rc=$?"
echo "== end"
reboot -f
