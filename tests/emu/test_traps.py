"""Traps and kernel faults as the console shows them: warnings that report
and go on, fatal assertions and bad kernel accesses that oops and panic,
stack overflow, critical inputs that oops and go on, and the watchdog.
The test image provokes each through the boot word ktest_trap=NAME."""
import re
import qemu_harness as h

SRC = "tests/kernel/test_traps.cpp"
REGS = ["Modules linked in:\n", "CPU: 0 PID: 1 Comm: swapper ", "NIP:  ", "MSR:  ",
        "GPR00: ", "Call Trace:\n"]
OOPS_END = ["Instruction dump:\n", "---[ end trace "]


def _args(word, timeout=40):
    # The traps suite acts on the word; no other suite need run first.
    return dict(bootargs="ktest_trap=%s %s" % (word, h.suites_args("traps")), timeout=timeout)


def _boot(word, **kw):
    return h.boot(**_args(word, **kw))


def _stamp(r, text):
    for line in r.console.splitlines():
        if text in line:
            return float(line[1:line.index("]")])
    raise AssertionError("no line with %r\n%s" % (text, r.tail()))


def _no_stack_overrun(r):
    assert "Thread overran stack" not in r.console, r.tail(60)


def test_warnings_report_and_the_next_statement_runs():
    r = _boot("warn")
    warn = "WARNING: CPU: 0 PID: 1 at %s:" % SRC
    h.check(r, allow=[warn], expect=[
        "------------[ cut here ]------------\n", warn, " 0x", *REGS, *OOPS_END,
        "ktest: after the warning at line ",
        warn, "ktest: after the once-only warnings at line "])
    line = r.console.split("ktest: after the warning at line ")[1].split("\n")[0]
    once = r.console.split("ktest: after the once-only warnings at line ")[1].split("\n")[0]
    assert r.console.count("%s%s 0x" % (warn, line)) == 1, r.tail(80)
    # Three hits report once; after the marks are cleared, once more.
    assert r.console.count("%s%s 0x" % (warn, once)) == 2, r.tail(80)
    assert "Oops" not in r.console, r.tail()


def test_fatal_assertion_oopses_and_panics():
    r = _boot("bug")
    h.check(r, expect=["kernel BUG at %s:" % SRC,
                       "Oops: Exception in kernel mode, sig: 5 [#1]\n",
                       "BE PAGE_SIZE=4K P1010 RDB\n", *REGS, *OOPS_END,
                       "Kernel panic - not syncing: Fatal exception\n", "Rebooting in 1 seconds..\n"])
    _no_stack_overrun(r)


# Boot word, the report's first lines, the oops signal.
BAD_ACCESSES = [
    ("null_read", ["BUG: Kernel NULL pointer dereference on read at 0x00000000\n"], 11),
    ("null_write", ["BUG: Kernel NULL pointer dereference on write at 0x00000000\n"], 11),
    ("vmalloc_guard", ["BUG: Unable to handle kernel data access on read at 0xc"], 11),
    ("null_call", ["kernel tried to execute user page (0) - exploit attempt? (uid: 0)\n",
                   "BUG: Unable to handle kernel instruction fetch (NULL pointer?)\n"], 11),
    ("lwarx", ["BUG: Unable to handle kernel unaligned access at 0x"], 7),
]


def test_bad_kernel_accesses_report_oops_and_panic():
    results = h.boot_all([_args(word) for word, _, _ in BAD_ACCESSES])
    for (word, first, sig), r in zip(BAD_ACCESSES, results):
        h.check(r, expect=first + [
            "Faulting instruction address: 0x",
            "Oops: Kernel access of bad area, sig: %d [#1]\n" % sig, *REGS, *OOPS_END,
            "Kernel panic - not syncing: Fatal exception\n"])
        _no_stack_overrun(r)
        if word == "vmalloc_guard":
            # The guard page past a one-page area: page-aligned, in the
            # vmalloc space above the 128M of lowmem and its 8M gap.
            at = int(re.search(r"on read at (0x[0-9a-f]+)", r.console).group(1), 16)
            assert at % 4096 == 0 and 0xc8800000 <= at < 0xf0000000, hex(at)
        # One oops: the report itself reads nothing it cannot.
        assert "[#2]" not in r.console, "%s\n%s" % (word, r.tail(60))


def test_oops_without_panic_waits_then_cannot_end_process_1():
    r = _boot("null_read_no_panic")
    h.check(r, expect=["BUG: Kernel NULL pointer dereference on read at 0x00000000\n",
                       "Oops: Kernel access of bad area, sig: 11 [#1]\n", "---[ end trace ",
                       "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b\n"])
    assert "Fatal exception" not in r.console, r.tail()
    assert _stamp(r, "Attempted to kill") - _stamp(r, "---[ end trace ") >= 1.0, r.tail()


def test_trap_at_the_stack_limit_reports_the_overflow():
    r = _boot("stack_overflow")
    h.check(r, expect=["Kernel stack overflow in process swapper[1], r1=", "NIP:  ",
                       "Kernel panic - not syncing: kernel stack overflow\n"])


def test_local_array_overrun_is_caught_by_the_stack_protector():
    r = _boot("canary")
    h.check(r, expect=["Kernel panic - not syncing: stack-protector: Kernel stack is corrupted in: 0x",
                       "Rebooting in 1 seconds..\n"])


def test_critical_inputs_oops_and_the_run_goes_on():
    r = _boot("critical", timeout=60)
    h.check(r, allow=["Oops: Exception in kernel mode, sig: 5 [#"], expect=[
        "Bad trap at PC: ", "vector=102\n", "Oops: Exception in kernel mode, sig: 5 [#1]\n",
        "Bad trap at PC: ", "vector=102\n", "Oops: Exception in kernel mode, sig: 5 [#2]\n",
        "ktest: the run goes on after the critical inputs\n", "ktest: ", " passed, "])
    assert "Kernel panic" not in r.console, r.tail()


def test_watchdog_reports_once_and_turns_its_interrupt_off():
    r = _boot("watchdog", timeout=60)
    h.check(r, expect=["PowerPC Book-E Watchdog Exception\n",
                       "ktest: the run goes on after the watchdog, TCR[WIE] 0\n",
                       "ktest: ", " passed, "])
    assert r.console.count("Watchdog Exception") == 1, r.tail()


def test_no_boot_sorts_the_exception_table():
    images = ("morvu", "morvu-test")
    for image, r in zip(images, h.boot_all([h.plain_args(elf=h.image(i)) for i in images], shared=True)):
        assert "Sorting __ex_table" not in r.console, r.tail()
        assert r.console.strip(), image
