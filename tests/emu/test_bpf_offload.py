"""Device offload in one boot: binding programs and maps where no device
offloads, and with the fake offloading driver the driver's hooks, the
host-run warning, and bindings moved to a second device and orphaned with
the last."""
import qemu_harness as h


def test_the_offload_suite_passes():
    # The host-run warning is provoked on purpose: a reporting case.
    r = h.boot(bootargs="console=ttyS0,115200 ktest_reports " + h.suites_args("bpf_offload"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_offload.")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
