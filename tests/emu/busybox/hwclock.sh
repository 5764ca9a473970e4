#!/bin/sh
# Process 1: busybox's hwclock reading the soft clock of the test trees
# through /dev/rtc0, beside the clock's own count of seconds.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
IFS=: read -r major minor < /sys/class/rtc/rtc0/dev
mknod /dev/rtc0 c "$major" "$minor"
echo "== hwclock"
echo "before=$(cat /sys/class/rtc/rtc0/since_epoch)"
hwclock -r -u -f /dev/rtc0
echo "rc=$?"
echo "after=$(cat /sys/class/rtc/rtc0/since_epoch)"
echo "== end"
reboot -f
