"""The cpu and cpuacct controllers from user space: weights, bandwidth caps,
their files on cgroup2 and a v1 hierarchy's CPU accounting."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_cgroup_cpu_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=cgroup_cpu",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/cgroup_cpu" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
