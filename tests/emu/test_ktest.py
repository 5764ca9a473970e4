"""The in-kernel suites, run by the test image on each board's tree: a plain
boot, which must print no warning or bug report at all, and a boot with
"ktest_reports", whose cases provoke reports on purpose and announce them."""
import qemu_harness as h

# What a deliberate WARN_ON prints, in order.
WARNING_REPORT = ["WARNING: ", "Modules linked in:\n", "CPU: 0 PID: 1 Comm: swapper ",
                  "NIP:  ", "REGS: ", "TRAP: 0700", "MSR:  00029000 <CE,EE,ME>  CR: ",
                  "GPR00: ", "GPR08: ", "GPR16: ", "GPR24: ", "Call Trace:\n",
                  "Instruction dump:\n", "---[ end trace "]


def _plain(board):
    # The board's plain boot, which other tests read too.
    r = h.plain_boot(board)
    cases = h.ktest_results(r)
    h.check(r, cases=cases)
    if h.fatal_lines(r) or h.sysfs_complaints(r):
        raise h.CasesError("a plain boot reported: %r" % (h.fatal_lines(r) + h.sysfs_complaints(r)), cases)
    return cases


def _reports(board):
    r = h.boot(board=board, mem_mb=128, bootargs="console=ttyS0,115200 ktest_reports",
               timeout=h.ALL_SUITES_LIMIT)
    cases = h.ktest_results(r)
    h.check(r, cases=cases)
    at = r.console.index("WARNING: CPU: 0 PID: 1 at tests/kernel/test_lib_bug.cpp:")
    h.check(h.BootResult(r.console[at:], r.reason, r.returncode, r.elapsed, []),
            expect=WARNING_REPORT, cases=cases)
    return cases


def test_suites_firebox_t10():
    return _plain("firebox-t10")


def test_suites_red_15w():
    return _plain("red-15w")


def test_suites_de_voz4900():
    return _plain("de-voz4900")


def test_reporting_suites_firebox_t10():
    return _reports("firebox-t10")


def test_reporting_suites_red_15w():
    return _reports("red-15w")


def test_reporting_suites_de_voz4900():
    return _reports("de-voz4900")
