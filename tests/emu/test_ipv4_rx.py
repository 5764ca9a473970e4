"""IPv4 receive and forwarding on the machine over two ktnet pairs: a
datagram for the machine reaches its protocol, an unserved protocol is
counted, TCP refused with protocol unreachable unless an inbound policy
blocks it, a source behind the other link fails the reverse-path check, and
forwarding follows the receiving interface's setting, leaving with TTL - 1
and a right checksum (with no "dst_release underflow" on the way)."""
import qemu_harness as h


def test_the_ipv4_rx_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("ipv4_rx"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ipv4_rx")]
    h.check(r, cases=cases)
    assert sorted(c for c, _ in cases) == h.suite_cases("ipv4_rx") and all(ok for _, ok in cases), (cases, r.tail())
    assert "dst_release underflow" not in r.console, r.tail()
    assert "bench: ipv4_rx ip_rcv_packet validation" in r.console, r.tail()
    assert "bench: ipv4_rx TCP SYN refused" in r.console, r.tail()
