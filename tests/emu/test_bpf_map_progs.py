"""Programs built for the BPF target using hash, queue and ring-buffer maps
through their helpers, loaded with their map descriptors and run through
bpf(2) test runs; their effects read back through the map commands."""
import os
import qemu_harness as h


def test_the_map_programs_pass():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_map_progs",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_map_progs" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
