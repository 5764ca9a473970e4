"""The firmware sysfs fallback from user space: /test/firmware feeds a
module's firmware request through /sys/class/firmware/NAME/{loading,data}
and aborts a second one, on its own boot."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_firmware_fallback_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 user_only=firmware", initrd=ARCHIVE,
               timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/firmware" in r.lines, r.tail()
    h.check(r, expect=["Direct firmware load for fb_test.bin failed with error -2",
                       "Falling back to sysfs fallback for: fb_test.bin",
                       "mod_fw: fb_test.bin 5000 bytes",
                       "mod_fw: fb_abort.bin failed -2",
                       "user: 1 passed, 0 failed"])
