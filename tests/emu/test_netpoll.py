"""Netpoll on the machine: clients attached by name to a ktnet device,
UDP frames read back on its peer, the refusals, two clients on one
device and a frame queued behind a stopped queue."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("netpoll"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("netpoll")]
    h.check(r, cases=cases, expect=["netpoll: kt: couldn't parse config at 'fd00::2'!\n",
                                    "netpoll: kt: warning: whitespace is not allowed\n",
                                    "netpoll: kt: couldn't parse config at ' 6666'!\n",
                                    "is a slave device, aborting\n", "doesn't support polling, aborting\n",
                                    "netpoll: kt: nosuch9 doesn't exist, aborting\n",
                                    "netpoll: kt: device ", "not up yet, forcing it\n"])
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())
