#!/bin/sh
# Process 1: busybox's mkswap, swapon and swapoff on the test disk ktd0,
# run as a user runs them, with /proc/swaps after each step.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
IFS=: read maj min < /sys/block/ktd0/dev
mknod /dev/ktd0 b "$maj" "$min"
echo "== unformatted"
swapon /dev/ktd0
echo "rc=$?"
echo "== mkswap"
mkswap /dev/ktd0
echo "rc=$?"
echo "== swapon"
swapon -p 5 /dev/ktd0
echo "rc=$?"
cat /proc/swaps
echo "== again"
swapon /dev/ktd0
echo "rc=$?"
echo "== swapoff"
swapoff /dev/ktd0
echo "rc=$?"
cat /proc/swaps
swapoff /dev/ktd0
echo "rc=$?"
echo "== end"
reboot -f
