"""IPv6 core from user space: sticky extension headers on every send, the
address ioctls with in6_ifreq and the route ioctls of IPv6 sockets, on a
boot of their own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_ipv6_core_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=ipv6_core",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/ipv6_core" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
