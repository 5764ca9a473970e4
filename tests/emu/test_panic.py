"""Panic: the report, the reboot notice and the reset one second later."""
import qemu_harness as h


def test_panic_reports_and_restarts():
    r = h.boot(bootargs="ktest_panic", timeout=30)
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
    r = h.boot(bootargs="ktest_hang_panic", timeout=20, stop_on=r"end Kernel panic[^\n]*\n")
    assert r.reason == "matched", "%s\n%s" % (r.reason, r.tail())
    h.check(r, require_reset=False,
            expect=["Kernel panic - not syncing: ktest: panic requested\n",
                    "---[ end Kernel panic - not syncing: ktest: panic requested ]---\n"])
    assert "Rebooting in" not in r.console, r.tail()


def test_third_warning_panics_at_the_warn_limit():
    r = h.boot(bootargs="ktest_warn_limit", timeout=30)
    h.check(r, allow=["WARNING: CPU: 0 PID: 0 at kernel/ktest.c:42"],
            expect=["WARNING: CPU: 0 PID: 0 at kernel/ktest.c:42", "ktest: warning 1",
                    "---[ end trace ", "ktest: warning 2", "---[ end trace ",
                    "ktest: warning 3",
                    "Kernel panic - not syncing: kernel: system warned too often "
                    "(kernel.warn_limit is 3)\n",
                    "Rebooting in 1 seconds..\n"])
    ids = [int(l.split("end trace ")[1].split(" ")[0], 16)
           for l in r.lines if l.startswith("---[ end trace ")]
    # The third warning panics before its end marker.
    assert len(ids) == 2 and ids[1] == ids[0] + 1, ids
