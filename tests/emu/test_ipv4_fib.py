"""The IPv4 forwarding table in the running kernel: the in-kernel suite
routes through an address of a ktnet device and checks the reject and
lookup answers in the target's byte order."""
import qemu_harness as h


def test_the_fib_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("fib"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("fib")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
