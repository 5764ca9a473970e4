"""Cgroup programs through their hooks in one boot: a device program
denying one node, egress verdicts with the congestion bit, sysctl programs
rewriting writes and reading the file position, the sysctl helpers' name
and copy rules, socket-option programs' length and return value, and
address programs at bind and connect."""
import qemu_harness as h


def test_the_cgroup_bpf_suite_passes():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_cgroup"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_cgroup.")]
    h.check(r, cases=cases)
    assert len(cases) == 9 and all(ok for _, ok in cases), (cases, r.tail())


def test_the_user_program_attaches_to_a_cgroup2_directory():
    import os
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_cgroup,bpf_prog",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_cgroup" in r.lines, r.tail()
    assert "user: 2 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
