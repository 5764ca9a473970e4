"""XDP redirect on the machine: the in-kernel suite sends frames through a
device map over the crossed ktnet pair with an XDP transmit slot, in bulks
and at the flush, with whole pages and with a page pool, and through a CPU
map whose thread hands them to the receive core."""
import qemu_harness as h


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("xdp"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("xdp")]
    h.check(r, cases=cases)
    assert len(cases) == 8 and all(ok for _, ok in cases), (cases, r.tail())
