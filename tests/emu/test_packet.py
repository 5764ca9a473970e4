"""Packet sockets: the in-kernel suite over the crossed ktnet pair, and the
user program on "lo" (raw and cooked reads of its own frames, truncation,
the auxiliary record under a filter, options, /proc/net/packet, the
capability check, the mapped receive and transmit rings, and a classic
filter with the compiler on and off) on a boot of its own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_packet_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("packet"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("packet.")]
    h.check(r, cases=cases)
    assert len(cases) == 13 and all(ok for _, ok in cases), (cases, r.tail())


def test_the_packet_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=packet",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/packet" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
