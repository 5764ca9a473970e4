"""Swap files on the test file systems: /test/swapfile finds ktfs-blk's
file with a hole refused and turns ktfs-ext's 6 MiB file into an area that
/proc/swaps lists as a file, until swapoff."""
import os
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ARGS = "console=ttyS0,115200 ktest_skip=all user_only=swapfile"


def test_swap_file_on_a_test_file_system():
    with tempfile.TemporaryDirectory() as tmp:
        disks = []
        for name in ("ext.img", "blk.img"):
            path = os.path.join(tmp, name)
            with open(path, "wb") as f:
                f.truncate(8 << 20)
            disks.append(path)
        r = h.boot(bootargs=ARGS, initrd=ARCHIVE, disks=disks, mem_mb=64, timeout=300)
    h.check(r, expect=["swapon: swapfile has holes\n",
                       "Adding 6140k swap on /ke/f.  Priority:3 extents:1 across:6140k \n",
                       "user: PASS /test/swapfile\n", "user: 1 passed, 0 failed\n"])
