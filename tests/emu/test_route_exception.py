"""Next-hop exceptions on the machine over a ktnet pair: a fragmentation-
needed error from the wire lowers one destination's route MTU to the
locked minimum (a larger one changes nothing, one above the minimum is
taken unlocked), a packet forwarded back out its link earns its sender
one redirect per back-off window, and the lookup and apply costs."""
import re

import qemu_harness as h


def test_the_route_exception_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("route_exception"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("route_exception")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
    m = re.search(r"bench: route_exception fnhe_lookup in a (\d+)-deep chain (\d+) instructions, "
                  r"ip_pmtu_apply from a received 3/4 to the exception written (\d+)", r.console)
    assert m, r.tail()
