"""The socket calls on the emulator: the test image registers a datagram
family (44), its in-kernel cases run, and the socket-calls program runs on
it under the test init with every other suite left out."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
CONSOLE = "console=ttyS0,115200"


def test_family_suite():
    r = h.boot(bootargs=CONSOLE + " " + h.suites_args("sockfam"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("sockfam")]
    h.check(r, cases=cases, expect=["NET: Registered protocol family 44"])
    assert len(cases) == 6 and all(ok for _, ok in cases), (cases, r.tail())
    return cases


def test_program_on_the_test_family():
    r = h.boot(elf=h.image("morvu-test"), bootargs=CONSOLE + " ktest_skip=all user_only=socket_calls",
               initrd=ARCHIVE, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert "user: PASS /test/socket_calls" in r.console, "\n".join(failed) or r.tail()
    # The negative receive timeout is reported and taken as zero.
    assert "tries to set negative timeout" in r.console, r.tail()
    assert "no test family" not in r.console, r.tail()
    h.check(r, require_reset=False)
