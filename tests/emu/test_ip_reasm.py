"""IPv4 reassembly on the machine over a ktnet pair: fragments in reverse
order give the datagram once, an overlap drops it with its counters, and
a datagram that waits past ipfrag_time answers its sender with ICMP 11/1
only when its first fragment came."""
import qemu_harness as h


def test_the_ip_reasm_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("ip_reasm"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ip_reasm")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())
