"""UDP and UDP-Lite over IPv6 on "lo": the user program on a boot of its
own, and the start-up of both protocols without a warning."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_udp6_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=udp6",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/udp6" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])


def test_udp6_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("udp6"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("udp6.")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
