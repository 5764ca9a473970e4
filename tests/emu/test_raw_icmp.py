"""Raw IPv4 sockets and ICMP on "lo": the in-kernel suite (an echo request
answered, a header-included send), and the user program on a boot of its
own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_icmp_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("icmp"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("icmp.")]
    h.check(r, cases=cases)
    # Every case the image holds for the suite ran, and passed.
    assert sorted(c for c, _ in cases) == h.suite_cases("icmp") and all(ok for _, ok in cases), (cases, r.tail())


def test_the_raw_icmp_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=raw_icmp",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/raw_icmp" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
