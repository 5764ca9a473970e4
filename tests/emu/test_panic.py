"""Panic: the report, the reboot notice and the reset one second later; the
oops of a fatal assertion; the panic and warning options and parameters."""
import re

import qemu_harness as h

# The suite that acts on each boot word; the others need not run before it.
SUITE = {"ktest_panic": "klog", "ktest_hang_panic": "klog", "ktest_warn_limit": "klog",
         "ktest_bug": "lib_bug", "ktest_reports": "lib_bug", "crash_kexec_post_notifiers": "panic"}


def _boot(bootargs, **kw):
    suite = next(SUITE[w] for w in reversed(bootargs.split()) if w in SUITE)
    return h.boot(bootargs=bootargs + " " + h.suites_args(suite), **kw)


def test_panic_reports_and_restarts():
    r = _boot("ktest_panic", timeout=30)
    h.check(r, expect=["Kernel panic - not syncing: ktest: panic requested\n",
                       "Rebooting in 1 seconds..\n"])
    # One trailing newline of the message is dropped, no blank line follows.
    assert "panic requested\n\n" not in r.console, r.tail()
    assert "---[ end Kernel panic" not in r.console, r.tail()
    assert "ktest: ok klog.panic_defaults_and_requested_panic" not in r.console
    assert r.elapsed >= 1.0, "restarted after %.2fs" % r.elapsed
    lines = [l for l in r.lines if l.startswith("Kernel panic") or l.startswith("Rebooting")]
    assert lines == ["Kernel panic - not syncing: ktest: panic requested",
                     "Rebooting in 1 seconds.."], lines


def test_panic_without_timeout_ends_and_stays():
    r = _boot("ktest_hang_panic", timeout=20, stop_on=r"end Kernel panic[^\n]*\n")
    assert r.reason == "matched", "%s\n%s" % (r.reason, r.tail())
    h.check(r, require_reset=False,
            expect=["Kernel panic - not syncing: ktest: panic requested\n",
                    "---[ end Kernel panic - not syncing: ktest: panic requested ]---\n"])
    assert "Rebooting in" not in r.console, r.tail()


def test_third_warning_panics_at_the_warn_limit():
    r = _boot("ktest_warn_limit", timeout=30)
    h.check(r, allow=["WARNING: CPU: 0 PID: 1 at kernel/ktest.c:42"],
            expect=["WARNING: CPU: 0 PID: 1 at kernel/ktest.c:42", "ktest: warning 1",
                    "---[ end trace ", "ktest: warning 2", "---[ end trace ",
                    "ktest: warning 3",
                    "Kernel panic - not syncing: kernel: system warned too often "
                    "(kernel.warn_limit is 3)\n",
                    "Rebooting in 1 seconds..\n"])
    ids = [int(l.split("end trace ")[1].split(" ")[0], 16)
           for l in r.lines if l.startswith("---[ end trace ")]
    # The third warning panics before its end marker.
    assert len(ids) == 2 and ids[1] == ids[0] + 1, ids


OOPS = ["kernel BUG at tests/kernel/test_lib_bug.cpp:",
        "Oops: Exception in kernel mode, sig: 5 [#1]\n",
        "BE PAGE_SIZE=4K",
        "Modules linked in:\n",
        "CPU: 0 PID: 1 Comm: swapper ",
        "NIP:  ", "REGS: ", "TRAP: 0700", "MSR:  ", "GPR00: ", "GPR24: ",
        "Call Trace:\n", "Instruction dump:\n",
        "---[ end trace "]


def _stamp(r, text):
    """Log time of the first console line holding text."""
    for line in r.console.splitlines():
        if text in line:
            return float(line[1:line.index("]")])
    raise AssertionError("no line with %r\n%s" % (text, r.tail()))


def test_bug_oopses_then_panics_and_restarts():
    # "oops=panic" asks for what the default already does.
    r = _boot("ktest_bug oops=panic", timeout=30)
    h.check(r, expect=OOPS + ["Kernel panic - not syncing: Fatal exception\n",
                              "Rebooting in 1 seconds..\n"])
    # The oops printed the stack; the panic does not again.
    after = r.console[r.console.index("Oops: "):]
    assert after.count("Call Trace:") == 1, r.tail(60)
    # One second after the oops, one after the panic notice.
    assert _stamp(r, "Fatal exception") - _stamp(r, "Oops: ") >= 1.0, r.tail()
    assert r.elapsed >= 2.0, "restarted after %.2fs" % r.elapsed


def test_pause_on_oops_waits_before_the_end_marker():
    r = _boot("ktest_bug pause_on_oops=2", timeout=30)
    h.check(r, expect=OOPS + ["Kernel panic - not syncing: Fatal exception\n"])
    assert _stamp(r, "---[ end trace ") - _stamp(r, "Oops: ") >= 2.0, r.tail(60)


def test_panic_parameter_sets_the_reboot_delay():
    r = _boot("panic=3 ktest_panic", timeout=30)
    h.check(r, expect=["Kernel panic - not syncing: ktest: panic requested\n",
                       "Rebooting in 3 seconds..\n"])
    assert _stamp(r, "Rebooting in") - _stamp(r, "Kernel panic") < 1.0, r.tail()
    assert r.elapsed >= 3.0, "restarted after %.2fs" % r.elapsed


def test_panic_print_replays_the_log_lists_tasks_and_shows_memory():
    plain = _boot("ktest_panic", timeout=30)
    r = _boot("panic_print=0x23 ktest_panic", timeout=30)
    h.check(r, expect=["Kernel panic - not syncing: ktest: panic requested\n",
                       "Kernel command line: ", "task:kthreadd ", "Mem-Info:\n", "Rebooting in 1 seconds..\n"])
    assert plain.console.count("Kernel command line: ") == 1, plain.tail()
    assert "Mem-Info:" not in plain.console, plain.tail()
    assert "task:kthreadd " not in plain.console, plain.tail()
    assert r.console.count("Kernel command line: ") == 2, r.tail()
    # The report's counters are the kernel's own: start-up has left slab
    # and free memory (no file pages yet, this early).
    counts = {k: int(v) for k, v in re.findall(r"\b(\w+):(\d+)\b", r.console[r.console.find("Mem-Info:"):])}
    assert counts.get("slab_unreclaimable", 0) > 0 and counts.get("free", 0) > 0, r.tail(40)


# Options that make the first warning panic: the words, a line the option
# prints at boot, and the panic message.
FIRST_WARNING_PANICS = [
    ("panic_on_warn=1", None, "kernel: panic_on_warn set ...\n"),
    ("panic_on_taint=0x200", "panic_on_taint: bitmask=0x200 nousertaint_mode=disabled\n",
     "panic_on_taint set ...\n"),
]


def test_options_turn_the_first_warning_into_a_panic():
    for words, boot_line, message in FIRST_WARNING_PANICS:
        r = _boot("ktest_reports " + words, timeout=30)
        h.check(r, expect=[boot_line] * bool(boot_line) +
                # Whichever reporting case warns first.
                ["WARNING: CPU: 0 PID: 1 at ",
                 "Kernel panic - not syncing: " + message, "Rebooting in 1 seconds..\n"])
        warnings = sum(l.startswith("WARNING: ") for l in r.lines)
        assert warnings == 1, "%s: %d warnings\n%s" % (words, warnings, r.tail())


def test_malformed_panic_options_are_refused_and_the_boot_goes_on():
    r = _boot("oops panic_on_taint=0 panic=abc pause_on_oops=x ktest_panic", timeout=30)
    h.check(r, expect=["Malformed early option 'oops'",
                       "Malformed early option 'panic_on_taint'",
                       "Booting kernel: `abc' invalid for parameter `panic'",
                       "Booting kernel: `x' invalid for parameter `pause_on_oops'",
                       # The defaults hold: one second to the restart.
                       "Kernel panic - not syncing: ktest: panic requested\n",
                       "Rebooting in 1 seconds..\n"])
    assert "panic_on_taint: bitmask" not in r.console, r.tail()


def test_post_notifiers_parameter_reaches_the_kernel():
    r = _boot("crash_kexec_post_notifiers", timeout=60)
    h.check(r)
    cases = dict(h.ktest_results(r))
    assert cases.get("panic.post_notifiers_parameter_follows_the_command_line") is True, r.tail()
