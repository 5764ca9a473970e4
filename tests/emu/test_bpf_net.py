"""Networking programs through bpf(2) test runs: a socket filter reading
its packet's fields over a real packet with the input limits and the cut
copy-back, a classifier writing packet data and its context, a tail call
through a program array and an XDP program moving its data start."""
import os
import qemu_harness as h


def test_the_network_program_runs_pass():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_net,bpf_prog",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_net" in r.lines, r.tail()
    assert "user: PASS /test/bpf_prog" in r.lines, r.tail()
    assert "user: 2 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])


def test_classic_filter_compiler_suite():
    # The compiler's in-kernel cases alone; the debug case prints both
    # passes and the image of a one-instruction program.
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("bpf_jit_classic"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("bpf_jit_classic")]
    assert len(cases) == 6 and all(ok for _, ok in cases), (cases, r.tail())
    h.check(r, expect=["Pass 1: shrink = 0, seen = 0x0\n", "Pass 2: shrink = 0, seen = 0x0\n",
                       "flen=1 proglen=12 pass=3 image=", "JIT code: 00000000: 3c 60 00 00 60 63 ff ff 4e 80 00 20\n"])
