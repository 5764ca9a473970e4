"""I/O priorities from user space: calls 273 and 274 on processes, a
process group, a user, a uid-1000 child and a thread sharing its I/O
context."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_ioprio_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=ioprio",
               initrd=ARCHIVE, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/ioprio" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n", "user: 1 passed, 0 failed\n"])
