"""Cgroup programs through their hooks in one boot: a device program
denying one node, egress verdicts with the congestion bit, sysctl programs
rewriting writes and reading the file position, the sysctl helpers' name
and copy rules, and socket-option programs' length and return value."""
import qemu_harness as h


def test_the_cgroup_bpf_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_cgroup"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_cgroup.")]
    h.check(r, cases=cases)
    assert len(cases) == 7 and all(ok for _, ok in cases), (cases, r.tail())
