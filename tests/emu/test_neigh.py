"""Neighbour resolution on the machine over the ktnet pair with the
test-only table: a solicit answered by the far end confirms the entry and
releases its queue; an unanswered one probes three times a second apart
and fails, reporting its queued packet."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("neigh"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("neigh")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
