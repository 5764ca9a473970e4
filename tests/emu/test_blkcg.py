"""Block cgroups on the test image: the io controller's files, a read-rate
limit slowing a process moved into its group, the reads in io.stat, and a
shared I/O context refused a move (/test/blkcg over a blank test disk)."""
import os
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_blkcg_program_passes():
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "blank.img")
        with open(image, "wb") as f:
            f.write(bytes(2 << 20))
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=blkcg", initrd=ARCHIVE,
                   disks=[image], timeout=120)
    h.check(r, expect=["user: PASS /test/blkcg\n", "user: 1 passed, 0 failed\n"])
    assert not any("skipped" in line for line in r.lines if line.startswith("blkcg")), r.console[-2000:]
