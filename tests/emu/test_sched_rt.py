"""The real-time, deadline and group budgets over whole periods: the
opt-in cases of the in-kernel "sched_rt" suite, run under -icount so that
virtual time does not depend on the host's load. The suite runs alone
(the boot head's probes, which stop the emulator when it counts
instructions, are left out with the rest)."""
import qemu_harness as h

THROTTLE_TEXT = "sched: RT throttling activated"


def test_budgets_over_whole_periods():
    r = h.boot(board="firebox-t10", mem_mb=128,
               bootargs="console=ttyS0,115200 " + h.suites_args("sched_rt", manual=True),
               timeout=240, extra_args=["-icount", "shift=0"], stop_on=r"ktest: \d+ passed, \d+ failed")
    h.check(r, require_reset=False)
    assert not h.fatal_lines(r), "reported: %r" % h.fatal_lines(r)
    # Once per boot, from the FIFO hog's first throttle.
    assert sum(THROTTLE_TEXT in l for l in r.lines) == 1, r.tail()
    cases = [(name, ok) for name, ok in h.ktest_results(r) if name.startswith("sched_rt.")]
    manual = [name for name, _ in cases if "period" in name or "shares" in name or "quota" in name]
    assert len(manual) >= 4, "the opt-in cases did not run: %r" % cases
    return cases
