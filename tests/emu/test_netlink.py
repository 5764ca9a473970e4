"""Netlink sockets: the user program (ports, groups, options, truncation,
user-to-user delivery, acknowledgements and the generic controller's
get-family, family dump and policy dump) on a boot of its own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_netlink_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=netlink",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/netlink" in r.lines, r.tail()
    assert "NET: Registered protocol family 16" in r.console, r.tail()
    # The empty send warns once, on purpose.
    h.check(r, expect=["Run /init as init process\n", "Zero length message leads to an empty skb\n"])


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("netlink", "genetlink"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(("netlink", "genetlink"))]
    # The taps case removes a tap twice: the second time it is not found.
    h.check(r, cases=cases, expect=["__netlink_remove_tap: ", " not found\n"])
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())
