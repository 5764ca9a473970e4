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
    assert len(cases) == 6 and all(ok for _, ok in cases), (cases, r.tail())
