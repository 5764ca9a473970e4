#!/bin/sh
# Process 1 of the initramfs: the squashfs root on the test disk ktd0
# becomes the root through busybox's switch_root, which runs
# /bbtest/pivot_root.sh from it. Descriptor 9 keeps the initramfs's top
# directory, so that the new init can show switch_root emptied it.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
IFS=: read maj min < /sys/block/ktd0/dev
mknod /dev/ktd0 b "$maj" "$min"
mkdir /newroot
mount -t squashfs -o ro /dev/ktd0 /newroot
echo "rc=$?"
echo "== before switch"
ls /
mount --move /sys /newroot/sys
mount --move /proc /newroot/proc
echo "rc=$?"
exec 9< /
exec switch_root /newroot /bbtest/pivot_root.sh from-switch_root
