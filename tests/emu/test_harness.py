"""The harness's own guard: an unexpected warning or recursive exit, an
announced report that never comes, or an in-kernel case that fails without
the test claiming it, fails a test; an announced report passes only in its
case."""
import importlib.util
import os

import qemu_harness as h

STRAY_FAILURE = "lib_bug.provokes_what_the_command_line_asks"


def _runner():
    spec = importlib.util.spec_from_file_location("emu_tests", os.path.join(h.ROOT, "tools", "emu-tests.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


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


def test_an_in_kernel_failure_fails_its_test_unless_claimed():
    # The lib_bug suite acts on the word; the boot is shared, so each read
    # of it counts against this test again.
    args = dict(bootargs="ktest_stray_failure " + h.suites_args("lib_bug"), timeout=60)
    r = h.shared_boot(**args)
    assert (STRAY_FAILURE, False) in h.ktest_results(r), r.tail()
    # What the runner does once a test returns: a test that never read the
    # cases fails all the same.
    runner = _runner()
    ok, msg, _ = runner.claim_check(h.test_name(), True, "", [])
    assert not ok and STRAY_FAILURE in msg, msg
    # Reported as one of the test's own cases, it is counted there.
    h.shared_boot(**args)
    assert runner.claim_check(h.test_name(), True, "", [("b/" + STRAY_FAILURE, False)])[0]
    # Claimed by name, it passes; a claim for a case that did not fail is
    # refused.
    h.shared_boot(**args)
    h.ktest_failures_expected(r, STRAY_FAILURE)
    assert runner.claim_check(h.test_name(), True, "", []) == (True, "", [])
    try:
        h.ktest_failures_expected(r, "lib_bug.bug_on_record_is_fatal_kind")
    except AssertionError as e:
        assert "lib_bug.bug_on_record_is_fatal_kind" in str(e), e
    else:
        raise AssertionError("a claim for a case that passed was accepted")


def test_a_summary_counting_unnamed_failures_is_a_failure():
    assert h.ktest_failures(_fake(["ktest: FAIL s.a", "ktest: 3 passed, 1 failed"])) == ["s.a"]
    assert h.ktest_failures(_fake(["ktest: ok s.a", "ktest: 3 passed, 2 failed"])) == [
        "summary 'ktest: 3 passed, 2 failed' (0 failures named)"]
    # A line another message ran into still counts.
    assert h.ktest_failures(_fake(["[x] ktest: FAIL s.b", "ktest: 0 passed, 1 failed"])) == ["s.b"]


def test_the_archive_goes_inside_the_memory_the_kernel_keeps():
    """mem= below 64 MB moves the archive from 48 MB to the first megabyte
    boundary after the image; the last mem= counts, and none or a larger
    one keeps the tree's size."""
    elf = h.image()
    after = (h.image_end(elf) + 0xfffff) & ~0xfffff
    for mem_mb, args, limit, addr in ((128, "console=ttyS0,115200", 128, h.INITRD_ADDR),
                                      (128, "mem=64M", 64, h.INITRD_ADDR),
                                      (128, "mem=1G", 128, h.INITRD_ADDR),
                                      (128, "mem=20M", 20, after),
                                      (128, "mem=64M mem=24M", 24, after),
                                      (256, "mem=20480K", 20, after),
                                      (128, "xmem=20M", 128, h.INITRD_ADDR)):
        assert h.memory_limit_mb(mem_mb, args) == limit, (args, h.memory_limit_mb(mem_mb, args))
        assert h.initrd_address(elf, mem_mb, args) == addr, (args, hex(h.initrd_address(elf, mem_mb, args)))
    try:
        h.check_initrd_place(elf, 128, "mem=20M", (20 << 20) - after + 1, after)
    except h.HarnessError as e:
        assert "does not fit in 20 MB" in str(e), e
    else:
        raise AssertionError("an archive past the end of memory was accepted")


def test_the_fixture_range_is_on_only_outside_the_kernels_memory():
    """The suites' fixture range (60-64 MB) is turned on where the memory
    the kernel keeps ends at or below it, over the archive's range too
    (48-64 MB) where the archive lies after the image, and left off where
    it would take memory away."""
    assert h.reserved_range("ktfixture") == (0x03c00000, 0x00400000)
    whole, top = (0x03000000, 0x01000000), (0x03c00000, 0x00400000)
    for mem_mb, args, reg in ((128, "mem=20M", whole), (128, "mem=48M", whole), (128, "mem=49M", top),
                              (128, "mem=60M", top), (128, "mem=61M", None), (128, None, None),
                              (64, "", None), (256, "mem=32M", whole)):
        text = h.fixture_dts(mem_mb, args)
        if reg is None:
            assert text == "", (mem_mb, args, text)
            continue
        assert '&ktfixture_mem { reg = <0x%x 0x%x>; status = "okay"; };' % reg in text, (args, text)
        assert '&ktfixture { status = "okay"; };' in text, text
        assert h.initrd_address(h.image(), mem_mb, args) != h.INITRD_ADDR or reg == top, args
