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
