#!/bin/sh
# Process 1: busybox's mount and umount over tmpfs mounts under /mnt. Each
# section starts with "== NAME" and prints what the test reads; the test
# image restarts at the end.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir /mnt
mount -t tmpfs mnt /mnt
mkdir /mnt/a /mnt/b /mnt/c /mnt/t /mnt/u /mnt/v

echo "== shared"
mount -t tmpfs a /mnt/a
mount --make-shared /mnt/a
mount --bind /mnt/a /mnt/b
mkdir /mnt/a/x
mount -t tmpfs x /mnt/a/x
echo seen-through-b > /mnt/a/x/f
cat /mnt/b/x/f
cat /proc/self/mountinfo

echo "== umount peer"
umount /mnt/b/x
echo "rc=$?"
cat /proc/mounts

echo "== slave"
mount --make-slave /mnt/b
mkdir /mnt/a/y /mnt/a/z
mount -t tmpfs y /mnt/b/y
mount -t tmpfs z /mnt/a/z
cat /proc/self/mountinfo

echo "== unbindable"
umount /mnt/b/y /mnt/b/z /mnt/a/z
mount --make-unbindable /mnt/a
mount --bind /mnt/a /mnt/c
echo "rc=$?"
cat /proc/self/mountinfo

echo "== rshared"
mount --make-private /mnt/a
mount -t tmpfs r /mnt/c
mkdir /mnt/c/1
mount -t tmpfs r1 /mnt/c/1
mount --make-rshared /mnt/c
cat /proc/self/mountinfo
mount --make-rprivate /mnt/c
cat /proc/self/mountinfo

echo "== busy"
mount -t tmpfs t /mnt/t
cd /mnt/t
umount /mnt/t
echo "rc=$?"
umount -l /mnt/t
echo "rc=$?"
echo still-here > kept
cat kept
cd /
cat /proc/mounts

echo "== not a mount"
umount /mnt/a/y
echo "rc=$?"

echo "== remount ro"
mount -t tmpfs u /mnt/u
mount -o remount,ro /mnt/u
touch /mnt/u/f
echo "rc=$?"
mount -o remount,rw /mnt/u
touch /mnt/u/f
echo "rc=$?"
cat /proc/mounts

echo "== move"
mount --move /mnt/u /mnt/v
echo "rc=$?"
ls /mnt/v
cat /proc/mounts

echo "== end"
reboot -f
