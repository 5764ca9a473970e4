"""The slab allocator's start-up line, with the defaults and with the
layout options from the command line."""
import qemu_harness as h

LINE = "SLUB: HWalign=32, Order=%d-%d, MinObjects=%d, CPUs=1, Nodes=1"


def _boot(bootargs):
    # The line comes before the suites: they need not run.
    r = h.boot(board="firebox-t10", mem_mb=128, bootargs=bootargs + " " + h.suites_args(), timeout=60)
    h.check(r, expect=["Memory: ", "SLUB: HWalign="])
    return r


def test_start_up_line_with_defaults():
    r = h.plain_boot()
    h.check(r, expect=["Memory: ", "SLUB: HWalign="])
    assert LINE % (0, 3, 0) in r.lines, r.tail()


def test_layout_options_reach_the_start_up_line():
    cases = []
    for args, want in (("slub_min_order=1 slub_max_order=2 slub_min_objects=16", (1, 2, 16)),
                       ("slub_max_order=20", (0, 10, 0)),
                       ("slub_max_order=x slub_nomerge", (0, 3, 0))):
        r = _boot("console=ttyS0,115200 " + args)
        cases.append((args.split()[0].replace("=", "_"), LINE % want in r.lines))
    return cases
