"""Routing netlink: the user program's table of requests (dispatcher
checks, the family-0 fallback, link get and dump, statistics, FDB requests,
group binds, "lo" as index 1) as root and as an ordinary user, on a boot of
its own; and the in-kernel loopback and routing-netlink suites."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_rtnetlink_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=rtnetlink",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/rtnetlink" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])


def test_kernel_suites():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("loopback", "rtnetlink"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(("loopback.", "rtnetlink."))]
    h.check(r, cases=cases, expect=["blackhole_netdev_xmit(): Dropping skb.\n"])
    assert len(cases) == 9 and all(ok for _, ok in cases), (cases, r.tail())
