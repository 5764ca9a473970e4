"""Object ids, information records and the "bpf" file system from user
space: a program and a map walked and opened by id, their records with
short and over-long lengths, pins under /sys/fs/bpf and on a directory of
the root with and without the mode option, and an ordinary user's
refusals, with the compiled programs of /test/bpf_progs in the same boot; then the system call's entry rules in a boot of their own (that
program leaves the unprivileged gate at 1); and the in-kernel suite: a
pinned map's text dump, a pinned link's open modes and a pinned program
opened by path with its type."""
import os
import qemu_harness as h


def _user_boot(*names):
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=" + ",".join(names),
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    for name in names:
        assert "user: PASS /test/" + name in r.lines, r.tail()
    assert "user: %d passed, 0 failed" % len(names) in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
    return r


def test_ids_information_and_the_bpf_file_system():
    # /test/bpf_ids leaves the unprivileged gate at 2, so the compiled
    # programs' ordinary-user rows run here (the full tier skips them).
    r = _user_boot("bpf_ids", "bpf_progs")
    assert not any("SKIP an ordinary user's loads" in line for line in r.lines), r.tail()


def test_the_system_call_entry_rules():
    _user_boot("bpf")


def test_the_in_kernel_file_system_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_inode"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_inode.")]
    h.check(r, cases=cases)
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())
