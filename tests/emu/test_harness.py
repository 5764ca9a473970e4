"""The harness's own guard: an unexpected warning or recursive exit, or an
announced report that never comes, fails a test; an announced one passes
only in its case."""
import qemu_harness as h


def _fails(result, *texts):
    try:
        h.check(result)
    except AssertionError as e:
        for t in texts:
            assert t in str(e), "check failed without %r:\n%s" % (t, e)
        return
    raise AssertionError("the harness accepted:\n" + result.tail())


def test_an_unexpected_warning_in_a_boot_fails_the_check():
    # The lib_bug suite acts on the word.
    r = h.boot(bootargs="ktest_stray_warning " + h.suites_args("lib_bug"), timeout=60)
    _fails(r, "unexpected line: 'WARNING: CPU: 0 PID: 1 at tests/kernel/test_lib_bug.cpp:")


def test_an_announced_report_that_never_comes_fails_the_check():
    r = h.boot(bootargs="ktest_missing_report " + h.suites_args("lib_bug"), timeout=60)
    _fails(r, "announced report did not appear before "
              "'ktest: ok lib_bug.provokes_what_the_command_line_asks'")


def _fake(lines):
    text = "\n".join(lines) + "\n"
    return h.BootResult(text, "reset", 0, 1.0, lines)


def test_announcements_count_once_and_only_inside_their_case():
    warning = "WARNING: CPU: 0 PID: 0 at mm/a.cpp:1 0xc0000000"
    announce = "ktest: expect WARNING: CPU: 0 PID: 0 at mm/a.cpp:"
    h.check(_fake([announce, warning, "ktest: ok s.a"]))
    # Twice needs two announcements.
    _fails(_fake([announce, warning, warning, "ktest: ok s.a"]), "unexpected line")
    # An announcement does not carry over into the next case.
    _fails(_fake([announce, "ktest: ok s.a", warning, "ktest: ok s.b"]),
           "announced report did not appear", "unexpected line")
    # An expected line is accepted for itself only, not as a pattern.
    try:
        h.check(_fake(["Kernel panic - not syncing: x", warning]),
                expect=["Kernel panic - not syncing: x\n"])
    except AssertionError as e:
        assert "unexpected line: %r" % warning in str(e), e
    else:
        raise AssertionError("a warning passed under an expected panic line")


def test_a_task_exiting_twice_fails_the_check():
    line = "Fixing recursive fault but reboot is needed!"
    _fails(_fake(["ktest: ok s.a", line, "ktest: ok s.b"]), "unexpected line: %r" % line)
    assert h.fatal_lines(_fake([line])) == [line]
