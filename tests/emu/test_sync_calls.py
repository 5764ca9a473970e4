"""The sync calls on the test image: the flusher, sync, syncfs, fsync and
sync_file_range2 on the test disk, fsync, fdatasync and syncfs on the test
file system ktfs-blk (ktd1, ktd2), bdflush's messages, and the emergency
sync of SysRq 's'."""
import os
import sys
import qemu_harness as h

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_block import ARCHIVE, disks  # noqa: E402

BDFLUSH = "warning: process `sync_calls' used the obsolete bdflush system call\n"


def test_sync_calls_program():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=sync_calls", initrd=ARCHIVE,
               disks=disks(), timeout=150)
    h.check(r, expect=["Emergency Sync complete\n", "user: PASS /test/sync_calls\n", "user: 1 passed, 0 failed\n"])
    lines = r.console.splitlines(keepends=True)
    # Five messages, each with its hint, all before the sixth call.
    assert sum(1 for l in lines if l.endswith(BDFLUSH)) == 5, r.console[-3000:]
    assert sum(1 for l in lines if l.endswith("Fix your initscripts?\n")) == 5, r.console[-3000:]
    last = max(i for i, l in enumerate(lines) if l.endswith(BDFLUSH))
    made = next(i for i, l in enumerate(lines) if "sync_calls: five bdflush calls made" in l)
    assert last < made
