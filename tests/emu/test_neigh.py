"""Neighbour resolution on the machine over the ktnet pair with the
test-only table: a solicit answered by the far end confirms the entry and
releases its queue; an unanswered one probes three times a second apart
and fails, reporting its queued packet. Then /test/neigh on the test image:
"ip neigh"-shaped requests on the ARP table of the ktnet pair, the
neighbour parameter files, other name spaces and an unprivileged sender."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("neigh"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("neigh")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())


def test_neighbour_requests_from_a_program():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=neigh", initrd=ARCHIVE, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    h.check(r, expect=["Run /init as init process\n", "neigh: the ktnet pair answered\n",
                       "user: PASS /test/neigh\n", "user: 1 passed, 0 failed\n"])
    assert not failed, failed
