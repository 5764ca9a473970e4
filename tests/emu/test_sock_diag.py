"""Socket diagnostics core on the machine: registration limits, dispatch by
family, the wildcard cookie and the classic filter attribute."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("sock_diag"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("sock_diag")]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
