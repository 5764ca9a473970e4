"""Real-time clocks and the watchdog on the test image: the soft clock of the
test trees registers as rtc0 and sets the system clock; the /dev/rtc0 and
/dev/watchdog programs and the in-kernel suites pass; with the watchdog's
no-way-out option a close after the magic character is refused; "watchdogd"
feeds a short-heartbeat watchdog on time."""
import os
import re

import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_the_clock_and_watchdog_programs_pass():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=rtc,watchdog", initrd=ARCHIVE, timeout=240)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/rtc" in r.lines and "user: PASS /test/watchdog" in r.lines, r.tail()
    assert "user: rtc: no real-time clock here" not in r.lines, r.tail()
    assert "ktest-rtc kt-rtc: registered as rtc0" in r.console, r.tail()
    # The soft clock starts at 2026-01-01T00:00:00 and counts from the boot, so
    # a slow start-up registers it a few seconds later; the text and the
    # number must name the same second.
    m = re.search(r"ktest-rtc kt-rtc: setting system clock to 2026-01-01T00:00:(\d\d) UTC \((\d+)\)", r.console)
    assert m and int(m.group(2)) == 1767225600 + int(m.group(1)), r.tail()
    assert "booke_wdt: powerpc book-e watchdog driver loaded" in r.console


def test_kernel_suites():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("rtc", "watchdog"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith(("rtc.", "watchdog."))]
    h.check(r, cases=cases)
    assert len(cases) == 5 and all(ok for _, ok in cases), (cases, r.tail())


def test_nowayout_keeps_the_watchdog_running_after_the_magic_close():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all booke_wdt.nowayout=1 user_only=watchdog",
               initrd=ARCHIVE, timeout=240)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/watchdog" in r.lines, r.tail()
    assert "  ok the stop is refused, then the watchdog is kept running" in r.lines, r.tail()


def test_watchdogd_feeds_a_short_heartbeat_on_time():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("watchdog_worker", manual=True), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("watchdog_worker.")]
    h.check(r, cases=cases)
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
