"""System V IPC and POSIX message queues from user space, on their own
boot: the registry, message queues, semaphores, shared memory and the
queue file system."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
PROGRAMS = ["sysv_ipc", "sysv_shm", "mqueue"]


def test_the_ipc_programs_pass():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=" + ",".join(PROGRAMS),
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    for p in PROGRAMS:
        assert "user: PASS /test/" + p in r.lines, r.tail()
    assert "user: %d passed, 0 failed" % len(PROGRAMS) in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])


def test_the_c_library_and_busybox_drive_the_same_objects():
    # The musl programs of tests/user/ipc-musl and busybox's ipcs and ipcrm,
    # on the user space built by tools/userland/.
    import sys
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import test_busybox as bb
    with tempfile.TemporaryDirectory() as tmp:
        r = bb.boot_script("ipc.sh", initrd=bb.archive(tmp, ["ipc.sh"]))
    h.check(r, expect=["== musl\n", "ipc-musl: 5 passed, 0 failed\n", "== end\n"])
    s = h.sections(r.console)
    assert "  FAIL " not in s["musl"], s["musl"]
    table = s["ipcs"]
    # Key, owner and mode of each kind, as ipcs prints them.
    rows = {line.split()[0]: line.split() for line in table.splitlines() if line.startswith("0x")}
    assert rows["0x00001234"][3] == "640", table
    assert rows["0x00002345"][3] == "600" and rows["0x00002345"][4] == "3", table
    assert rows["0x00003456"][3] == "644" and rows["0x00003456"][4] == "4096", table
    assert "rc=0" in s["ipcrm"] and "0x00001234" not in s["ipcrm"], s["ipcrm"]
