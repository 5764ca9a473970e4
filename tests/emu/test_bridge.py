"""The bridge on the machine over two crossed ktnet pairs: the start-up
line, enslaving with its exact undo, learning, flooding and known-unicast
forwarding between the ports, and the host sending through the bridge."""
import qemu_harness as h

BOOT_LINE = ("bridge: filtering via arp/ip/ip6tables is no longer available by default. "
             "Update your scripts to load br_netfilter if you need this.")


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bridge"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bridge")]
    h.check(r, expect=[BOOT_LINE, "ktbr0: port 1(ktnet", ") entered blocking state",
                       ") entered forwarding state"], cases=cases)
    assert r.console.count(BOOT_LINE) == 1, r.tail()
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())
