"""Swap files on the test file systems: /test/swapfile finds ktfs-blk's
file with a hole refused, turns ktfs-ext's 12 MiB file on a non-rotational
disk that takes discards into an area that /proc/swaps lists as a file
(slots in clusters, the area discarded at swapon and each emptied cluster
after), and pushes anonymous memory and a tmpfs file larger than the free
RAM out to it and back; a hole punched in the tmpfs file gives its slots
back and swapoff brings the rest home. The boot has the default memory:
the test disks lie above 64 MB."""
import os
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ARGS = "console=ttyS0,115200 ktest_skip=all user_only=swapfile"


def test_swap_file_on_a_test_file_system():
    with tempfile.TemporaryDirectory() as tmp:
        disks = []
        for name, mb, props in (("ext.img", 16, {"discard": True, "nonrotational": True}), ("blk.img", 8, {})):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.truncate(mb << 20)
            disks.append((path, props))
        r = h.boot(bootargs=ARGS, initrd=ARCHIVE, disks=disks, timeout=300)
    h.check(r, expect=["swapon: swapfile has holes\n",
                       "Adding 12284k swap on /ke/f.  Priority:3 extents:1 across:12284k SSDsc\n",
                       "user: PASS /test/swapfile\n", "user: 1 passed, 0 failed\n"])
