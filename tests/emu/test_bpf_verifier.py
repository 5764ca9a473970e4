"""The verifier's in-kernel suite: register-only programs accepted or
refused with their log lines, and the log record's errors."""
import qemu_harness as h


def test_the_bpf_verifier_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_verifier"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_verifier")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
