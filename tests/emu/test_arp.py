"""ARP on the machine over the ktnet pair: who-has on the first packet to a
neighbour and the packet sent once answered, a duplicate-address probe
answered to the prober without an entry, arp_ignore 1 and arp_accept."""
import qemu_harness as h


def test_the_arp_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("arp"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("arp")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())
