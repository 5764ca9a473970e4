"""UDP and UDP-Lite over IPv4 on "lo": the in-kernel suite (a datagram
read back, the lookup among 1,000 sockets, a reuse-port group, refused
input that leaves the charges alone, software segmentation, the "udp"
iterator over bound sockets, a local error for an over-long send, a
broadcast to a closed port, multicast early demultiplexing), the
start-up lines of both tables and the user program on a boot of its own."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_udp_kernel_suite():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("udp"), timeout=120)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("udp.")]
    h.check(r, cases=cases)
    # Every case the image holds for the suite ran, and passed.
    assert sorted(c for c, _ in cases) == h.suite_cases("udp") and all(ok for _, ok in cases), (cases, r.tail())


def test_the_udp_program_passes():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 ktest_skip=all user_only=udp",
               initrd=ARCHIVE, timeout=240, serial2="null")
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    assert "user: PASS /test/udp" in r.lines, r.tail()
    h.check(r, expect=["Run /init as init process\n"])
    for name in ("UDP", "UDP-Lite"):
        assert any(line.startswith(name + " hash table entries: 256 (order: 0, 4096 bytes")
                   for line in r.lines), r.tail()


def test_uhash_entries_sizes_both_tables():
    for value, want in (("100", 256), ("4096", 4096)):
        r = h.boot(elf=h.image("morvu"),
                   bootargs="console=ttyS0,115200 ktest_skip=all user_only=none uhash_entries=" + value,
                   initrd=ARCHIVE, timeout=120, serial2="null")
        for name in ("UDP", "UDP-Lite"):
            assert any(line.startswith("%s hash table entries: %d " % (name, want)) for line in r.lines), r.tail()
