"""The key retention service from user space: the user tier's keys program
(argument checks, quotas, user and logon keys, the process keyrings,
/proc/keys, /proc/key-users, the collector reaping an expired key and keys
built by /sbin/request-key) on its own boot."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_keys_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 user_only=keys", initrd=ARCHIVE,
               timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/keys" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
