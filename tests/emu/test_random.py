"""The generator on the booted image: with a trusted boot-loader seed it is
ready before the suites start, on every board; without, the suites find it
not ready, an early urandom read says so, and timing entropy readies it."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200 "
READY = "random: crng init done"
EARLY_URANDOM = "uninitialized urandom read (16 bytes read)"


def _first_ktest_line(r):
    return next(n for n, l in enumerate(r.lines) if l.startswith("ktest: "))


# Whether the generator is ready before the suites changes the cases that
# read it: the generator's own, the pointer key that waits for it, and the
# memory device that refuses to block before it.
READY_SUITES = ("random", "options", "ramfs")


def _suites(args, suites=READY_SUITES, smoke=True):
    r = h.boot(bootargs=CONSOLE + args + " " + h.suites_args(*suites, smoke=smoke), timeout=90)
    h.check(r)
    bad = [n for n, ok in h.ktest_results(r) if not ok]
    assert not bad, bad
    return r


def test_trusted_seed_readies_the_generator_before_the_suites():
    r = _suites("random.trust_bootloader=on")
    ready = [n for n, l in enumerate(r.lines) if READY in l]
    assert len(ready) == 1, ready
    assert ready[0] < _first_ktest_line(r)
    assert not any(EARLY_URANDOM in l for l in r.lines)
    assert any(l == "ktest: ok random.getrandom_fills_exactly_the_user_range" for l in r.lines)


def test_untrusted_seed_leaves_it_to_timing_entropy():
    # A boot of its own, not the plain one: there the random suite runs
    # after the block and network suites, whose interrupts and disk timings
    # credit the pool by how the host's load spaces them, and on a loaded
    # host it was ready before the early read. Here the random suite runs
    # alone, so first in either suite order; before it only the start-up's
    # few interrupts credit the pool.
    r = _suites("random.trust_bootloader=off", ("random",), smoke=False)
    ready = [n for n, l in enumerate(r.lines) if READY in l]
    assert len(ready) == 1, ready
    assert ready[0] > _first_ktest_line(r)
    warned = [n for n, l in enumerate(r.lines) if EARLY_URANDOM in l]
    assert warned and warned[0] < ready[0], warned
    # The other suites that read the generator, the first of them finding
    # it not ready (the pointer key's case waits for it).
    r = _suites("random.trust_bootloader=off", READY_SUITES[1:])
    ready = [n for n, l in enumerate(r.lines) if READY in l]
    assert len(ready) == 1, ready
    assert ready[0] > _first_ktest_line(r)


def test_every_board_prints_the_ready_line_once_with_a_trusted_seed():
    for board in h.BOARDS:
        r = h.boot(elf=h.image("morvu"), board=board, bootargs=CONSOLE + "random.trust_bootloader=on",
                   timeout=30)
        assert sum(READY in l for l in r.lines) == 1, board
        assert not h.fatal_lines(r), (board, h.fatal_lines(r))
