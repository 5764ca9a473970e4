"""IPv4 multicast membership: the in-kernel IGMP suite over the ktnet pair
(reports on the wire, querier rules, socket memberships and source
filters), and the user program's socket options and /proc files on "lo"
on a boot of its own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_igmp_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("igmp"), timeout=180)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("igmp.")]
    h.check(r, cases=cases)
    assert len(cases) == 8 and all(ok for _, ok in cases), (cases, r.tail())


def test_the_mcast_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=mcast",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/mcast" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
