"""Netfilter in the running kernel: the in-kernel suite (a hook record set
on the IPv4 path of "lo" counting per point and dropping one datagram at
local delivery, queueing with reinjection and rerouting, the nf_log file
and sysctls with the test loggers, another name space's table, a
socket-option range), then the logger's cut line on the console and one
"netfilter please increase S_SIZE" for the whole boot."""
import qemu_harness as h


def test_netfilter_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("netfilter"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("netfilter.")]
    h.check(r, cases=cases)
    assert len(cases) == 7 and all(ok for _, ok in cases), (cases, r.tail())

    logged = [l.rstrip("\n") for l in r.lines if "ktlog: IN=lo pf 2 hook 1 " in l]
    assert len(logged) == 1, r.tail()
    # The suite checks the cut itself (1019 characters); the console line
    # may be shorter still, never longer.
    line = logged[0][logged[0].index("ktlog:"):]
    assert 900 <= len(line) <= 1019, len(line)
    warned = [l for l in r.lines if "netfilter please increase S_SIZE" in l]
    assert len(warned) == 1, warned
