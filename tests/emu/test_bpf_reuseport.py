"""A reuse-port selection program choosing between two UDP sockets by a
socket array, falling back to the hash, refusing a datagram, refused on a
raw socket and detached."""
import os
import qemu_harness as h


def test_the_reuseport_program_picks_by_map():
    archive = os.path.join(h.BUILD, "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=bpf_reuseport",
               initrd=archive, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/bpf_reuseport" in r.lines, r.tail()
    assert "user: 1 passed, 0 failed" in r.lines, r.tail()
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n"])
