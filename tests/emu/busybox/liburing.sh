#!/bin/sh
# Process 1: the ring library's own test programs under /liburing/run's
# time limit: those of /liburing in a directory on tmpfs, those of
# /liburing/ramfs in one on ramfs (their file-backed mappings must not be
# shared memory), those of /liburing/disk on the test disk ktd0 (direct
# I/O), then /liburing/again on ktd1. The test image restarts at the end.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
# The character devices some programs read.
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/urandom c 1 9
limit=${uring_limit:-60}
cd /tmp || exit 1
/liburing/run -t "$limit" /liburing/*.t
mkdir -p /mnt/ram && mount -t ramfs ramfs /mnt/ram && cd /mnt/ram &&
    /liburing/run -t "$limit" /liburing/ramfs/*.t
if [ -r /sys/block/ktd0/dev ]; then
    IFS=: read -r maj min < /sys/block/ktd0/dev
    mknod /dev/ktd0 b "$maj" "$min"
    cd /tmp && /liburing/run -t "$limit" -a /dev/ktd0 /liburing/disk/*.t
fi
# ktd1 answers "try again" at some sectors: the polled re-issue.
if [ -r /sys/block/ktd1/dev ] && [ -x /liburing/again ]; then
    IFS=: read -r maj min < /sys/block/ktd1/dev
    mknod /dev/ktd1 b "$maj" "$min"
    /liburing/again /dev/ktd1
fi
echo "== end"
reboot -f
