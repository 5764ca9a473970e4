"""802.2 on the machine: frames written on one end of a ktnet pair reach
the SAP, station hook or GARP application on the other end, or nothing;
a UI frame sent from a SAP is read back on the wire."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("llc"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("llc")]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
