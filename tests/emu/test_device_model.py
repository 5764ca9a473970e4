"""Kernel objects and reference counts on each board: a boot of the test
image prints none of their misuse reports, and its final restart runs the
system-core callbacks after the suites, naming them under "initcall_debug"."""
import qemu_harness as h

BOARDS = ["firebox-t10", "red-15w", "de-voz4900"]
MISUSE = ["refcount_t:", "kobject_add_internal failed", "does not have a release() function",
          "Unmatched sync_state"]


def test_no_misuse_reports_on_any_board():
    for board in BOARDS:
        r = h.boot(board=board, mem_mb=128, timeout=60)
        h.check(r)
        bad = [l for l in r.lines if any(m in l for m in MISUSE)]
        assert not bad, "%s: %r" % (board, bad)


def test_final_restart_calls_system_core_shutdown_last():
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=60, bootargs="console=ttyS0,115200 initcall_debug")
    h.check(r, expect=["ktest: ", "PM: Calling ", "ktest: syscore shutdown ran", "reboot: Restarting system"])
    summary = max(i for i, l in enumerate(r.lines) if " passed, " in l and "ktest:" in l)
    calling = [i for i, l in enumerate(r.lines) if "PM: Calling " in l]
    assert calling and min(calling) > summary, r.tail()
