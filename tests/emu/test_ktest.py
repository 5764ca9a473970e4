"""The in-kernel suites, run by the test image on each board's tree: a plain
boot, in parts, which must print no warning or bug report at all, and a
boot with "ktest_reports", whose cases provoke reports on purpose and
announce them."""
import qemu_harness as h

# What a deliberate WARN_ON prints, in order.
WARNING_REPORT = ["WARNING: ", "Modules linked in:\n", "CPU: 0 PID: 1 Comm: swapper ",
                  "NIP:  ", "REGS: ", "TRAP: 0700", "MSR:  00029000 <CE,EE,ME>  CR: ",
                  "GPR00: ", "GPR08: ", "GPR16: ", "GPR24: ", "Call Trace:\n",
                  "Instruction dump:\n", "---[ end trace "]


def _plain(board, part=None):
    # The board's plain boot, which other tests read too.
    r = h.plain_boot(board, part=part)
    cases = h.ktest_results(r)
    h.check(r, cases=cases)
    if h.fatal_lines(r) or h.sysfs_complaints(r):
        raise h.CasesError("a plain boot reported: %r" % (h.fatal_lines(r) + h.sysfs_complaints(r)), cases)
    return cases


def _reports(board):
    # "ktest_reports" changes only which cases run: the suites holding a
    # case that reports on purpose run whole, every other case is the
    # plain boot's. The log's own suite reads what the reports leave.
    suites = h.ktest_suites(flag="KTEST_CASE_REPORTS") + ["klog"]
    r = h.boot(board=board, mem_mb=128,
               bootargs="console=ttyS0,115200 ktest_reports " + h.suites_args(*suites, smoke=True),
               timeout=h.ALL_SUITES_LIMIT)
    cases = h.ktest_results(r)
    h.check(r, cases=cases)
    at = r.console.index("WARNING: CPU: 0 PID: 1 at tests/kernel/test_lib_bug.cpp:")
    h.check(h.BootResult(r.console[at:], r.reason, r.returncode, r.elapsed, []),
            expect=WARNING_REPORT, cases=cases)
    return cases


def test_plain_parts_run_every_suite_once():
    # No boot: the parts' lists against the image's own.
    main = h.plain_args()["bootargs"]
    skipped = main.split("ktest_skip=")[1].split()[0].split(",")
    parted = [s for part in h.PLAIN_PARTS for s in h.plain_args(part=part)["bootargs"]
              .split("ktest_only=")[1].split()[0].split(",")]
    assert sorted(skipped) == sorted(parted) and len(set(parted)) == len(parted), (skipped, parted)
    assert set(parted) <= set(h.ktest_suites()), set(parted) - set(h.ktest_suites())


def test_suite_lists_name_only_suites_the_image_has():
    try:
        h.suites_args("page_alloc", "no_such_suite")
    except h.HarnessError as e:
        assert "no_such_suite" in str(e) and "page_alloc" not in str(e), e
    else:
        raise AssertionError("a list naming a missing suite was accepted")
    h.suites_args(*h.MEMORY_SUITES, smoke=True)


def _board_tests(board):
    key = board.replace("-", "_")
    globals()["test_suites_" + key] = lambda: _plain(board)
    for part in h.PLAIN_PARTS:
        globals()["test_%s_suites_%s" % (part, key)] = lambda part=part: _plain(board, part)
    globals()["test_reporting_suites_" + key] = lambda: _reports(board)


# One test per boot, so that the runner spreads them over its workers.
for _board in h.BOARDS:
    _board_tests(_board)
