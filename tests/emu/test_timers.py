"""The user programs with fatal-signal reports on: a NULL store's fatal
SIGSEGV is reported with the registers, and the CPU-time limit's program
reports its soft limit, then its hard one, by name and pid."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
WATCHDOG = re.compile(r"CPU Watchdog Timeout \((soft|hard)\): timers\[(\d+)\]")


def test_fatal_signals_and_the_cpu_limit_are_reported():
    # The faults program's null store and the timers program: the two whose
    # reports are read.
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 print-fatal-signals=1 user_only=faults,timers",
               initrd=ARCHIVE, timeout=120)
    h.check(r, allow=["User access of kernel address (c0000000) - exploit attempt?", "segfault (11)"])
    fatal = r.console.find("potentially unexpected fatal signal 11.\n")
    assert fatal >= 0, r.tail()
    assert "NIP:  " in r.console[fatal:fatal + 400], r.console[fatal:fatal + 400]
    reports = [(m.group(1), m.group(2)) for m in map(WATCHDOG.search, r.lines) if m]
    kinds = [k for k, _ in reports]
    assert kinds[:1] == ["soft"] and "hard" in kinds, "watchdog lines: %r" % reports
    assert kinds.index("hard") > kinds.index("soft")
    assert len({pid for _, pid in reports}) == 1, "one process: %r" % reports
