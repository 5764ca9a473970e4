#!/bin/sh
# Process 1: the musl-linked IPC programs, then busybox's ipcs and ipcrm
# over a queue, a set and a segment with known keys. Each section starts
# with "== NAME"; the test image restarts at the end.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm
echo "== musl"
/usr/bin/ipc-musl
echo "== make"
/usr/bin/ipc_make
echo "== ipcs"
ipcs
echo "== ipcrm"
q=$(ipcs -q | while read -r key id rest; do [ "$key" = 0x00001234 ] && echo "$id"; done)
ipcrm -q "$q"
echo "rc=$?"
ipcs -q
echo "== end"
reboot -f
