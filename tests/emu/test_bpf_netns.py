"""Name-space attach points in one boot: flow-dissector programs attached
directly and through links, socket-lookup links up to the limit, queries,
link detach and update, the links a closed name space leaves, and a
socket-lookup program refusing one port at the UDP lookup."""
import qemu_harness as h


def test_the_netns_bpf_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_netns"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_netns.")]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())
