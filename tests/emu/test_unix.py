"""Local sockets: the in-kernel cases of the buffer cuts, then the user
programs (names and /proc/net/unix, data transfer, descriptor passing with
the collector) on a boot of their own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
PROGRAMS = ["unix_names", "unix_data", "unix_fds"]


def test_the_local_socket_programs_pass():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=" + ",".join(PROGRAMS),
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    for p in PROGRAMS:
        assert "user: PASS /test/" + p in r.lines, r.tail()
    assert "NET: Registered protocol family 1" in r.console, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])


def test_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("unix_socket"), timeout=60)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("unix_socket")]
    h.check(r, cases=cases)
    assert len(cases) == 4 and all(ok for _, ok in cases), (cases, r.tail())
