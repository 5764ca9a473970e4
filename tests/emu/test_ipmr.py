"""IPv4 multicast routing: the in-kernel suite between two ktnet pairs
(control options, forwarding with TTL thresholds, upcalls and the
unresolved queue, asserts, PIM registers)."""
import qemu_harness as h


def test_the_ipmr_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("ipmr"), timeout=240)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ipmr.")]
    h.check(r, cases=cases)
    assert sorted(c for c, _ in cases) == h.suite_cases("ipmr") and all(ok for _, ok in cases), (cases, r.tail())
