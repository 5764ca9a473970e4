"""Time on the emulator: the clock source and decrementer lines of every
board, and the MPIC global timers' refusals of broken trees."""
import qemu_harness as h

CLOCK_LINES = [
    "clocksource: timebase: mask: 0xffffffffffffffff max_cycles: 0x5c4093a7d1, max_idle_ns: 440795210635 ns",
    "clocksource: timebase mult[2800000] shift[24] registered",
    "clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 19112604462750000 ns",
    "clocksource: Switched to clocksource timebase",
]
DEBUG_LINES = [
    "time_init: decrementer frequency = 400.000000 MHz",
    "time_init: processor frequency   = 1000.000000 MHz",
    "clockevent: decrementer mult[66666666] shift[32] cpu[0]",
]


def _clock_lines(board):
    r = h.boot(elf=h.image("morvu"), board=board, mem_mb=128,
               bootargs="console=ttyS0,115200 ignore_loglevel", timeout=30)
    h.check(r, expect=DEBUG_LINES[:2] + CLOCK_LINES[:2] + [DEBUG_LINES[2]] + CLOCK_LINES[2:])


def test_clock_lines_firebox_t10():
    _clock_lines("firebox-t10")


def test_clock_lines_red_15w():
    _clock_lines("red-15w")


def test_clock_lines_de_voz4900():
    _clock_lines("de-voz4900")


def test_debug_lines_need_ignore_loglevel():
    r = h.boot(elf=h.image("morvu"), board="firebox-t10", mem_mb=128, bootargs="console=ttyS0,115200",
               timeout=30)
    h.check(r, expect=CLOCK_LINES)
    for line in DEBUG_LINES:
        assert line not in r.lines, line


def test_tree_frequency_is_printed_to_the_microhertz():
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 ignore_loglevel",
                      extra="&{/cpus/cpu@0} { timebase-frequency = <41666666>; };")
    r = h.boot(elf=h.image("morvu"), dtb=dtb, timeout=30, stop_on=r"clocksource: Switched to clocksource")
    assert "time_init: decrementer frequency = 41.666666 MHz" in r.lines, r.tail()


def _tree_variant(extra, *want):
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200", extra=extra)
    r = h.boot(elf=h.image("morvu"), dtb=dtb, timeout=30)
    h.check(r, expect=list(want))


def test_malformed_available_ranges():
    _tree_variant("&gtimer { fsl,available-ranges = <0 2 3>; };",
                  "/soc@e0000000/timer@41100: malformed available-ranges property.",
                  "/soc@e0000000/timer@41100: cannot get timer irqs.")


def test_missing_mpic_clock_frequency():
    _tree_variant("&mpic { /delete-property/ clock-frequency; };",
                  "/soc@e0000000/timer@41100: cannot get timer frequency.")


def test_long_cases_wheel_and_global_timers():
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args("time_long", manual=True))
    r = h.boot(dtb=dtb, timeout=120)
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("time_long.")]
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
