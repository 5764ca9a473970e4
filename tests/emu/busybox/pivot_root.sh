#!/bin/sh
# Process 1 after switch_root, on the squashfs root: pivot_root's refusals,
# then a pivot onto a tmpfs whose old root is unmounted lazily. /bin stays
# reachable through a bind of the old root's /bin (busybox, with its
# applet links; /sbin's are not).
echo "== after switch"
echo "pid=$$ arg=$1"
cat /proc/mounts
echo "old root:" $(ls -a /proc/self/fd/9/)
echo "old bin:" $(ls -a /proc/self/fd/9/bin)
exec 9<&-

echo "== refusals"
mount -t tmpfs newer /mnt
mkdir /mnt/old /mnt/sub /mnt/sub/old /mnt/bin /mnt/proc
pivot_root /mnt/sub /mnt/sub/old
echo "not a mount rc=$?"
pivot_root / /mnt/old
echo "same root rc=$?"
mount --make-shared /
pivot_root /mnt /mnt/old
echo "shared parent rc=$?"
mount --make-private /

echo "== pivot"
cd /mnt
pivot_root . old
echo "rc=$?"
/old/bin/mount --bind /old/bin /bin
mount -t proc proc /proc
cat /proc/self/mountinfo
umount -l /old
echo "rc=$?"
cat /proc/self/mountinfo
echo "top:" *
echo "== end"
busybox reboot -f
