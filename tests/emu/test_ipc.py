"""System V IPC and POSIX message queues from user space, on their own
boot: the registry, message queues, semaphores, shared memory and the
queue file system."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
PROGRAMS = ["sysv_ipc", "sysv_shm", "mqueue"]


def test_the_ipc_programs_pass():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=" + ",".join(PROGRAMS),
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    for p in PROGRAMS:
        assert "user: PASS /test/" + p in r.lines, r.tail()
    assert "user: %d passed, 0 failed" % len(PROGRAMS) in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
