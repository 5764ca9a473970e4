"""Devlink: the kernel suite's test driver (an instance with two ports and
two parameters, then a health reporter, a region and resources) answers
requests of the "devlink" family."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("devlink"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("devlink")]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())
