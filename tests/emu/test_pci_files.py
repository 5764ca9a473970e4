"""PCI files and calls from a program: with edu and the PCI test device on the
bus, process 1 reads and writes configuration registers through calls 198
and 199, the test device's BARs through its "resource0" and "resource1"
files and its ports through the bus's "legacy_io" file, and checks what
each refuses, as root and as another user; the test device's expansion ROM
is read through its "rom" file. In-kernel cases check the handlers' rules
that the file layer keeps a program from reaching."""
import os
import struct
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def _rom():
    """4 KB: one 1 KB image not marked last, then no image signature."""
    rom = bytearray(b"\x11" * 4096)
    rom[0:3] = b"\x55\xaa\x02"
    rom[0x18:0x1a] = struct.pack("<H", 0x40)
    rom[0x40:0x60] = bytes(32)
    # Signature, the device's own ids (so the emulator leaves the image
    # alone), structure length, image length in 512-byte units, not last.
    rom[0x40:0x48] = b"PCIR" + struct.pack("<HH", 0x1b36, 0x0005)
    rom[0x4a:0x4c] = struct.pack("<H", 0x18)
    rom[0x50:0x52] = struct.pack("<H", 2)
    rom[0x55] = 0
    for i in range(0x60, 1024):
        rom[i] = (i & 0xff) ^ 0x5a
    rom[1024:1026] = b"\x00\x00"
    return bytes(rom)


def test_configuration_calls_bar_files_rom_and_legacy_ports():
    with tempfile.TemporaryDirectory() as tmp:
        romfile = os.path.join(tmp, "testdev.rom")
        with open(romfile, "wb") as f:
            f.write(_rom())
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/pci_files", initrd=ARCHIVE,
                   timeout=90, extra_args=["-nic", "none", "-device", "edu,addr=0x11",
                                           "-device", "pci-testdev,addr=0x12,romfile=" + romfile])
    h.check(r, expect=["Run /bin/pci_files as init process\n", "pci_files: PASS\n", "reboot: Restarting system\n"])
    assert "  FAIL " not in r.console, r.tail()
    assert 'pci_files: test 1 "portio-wildcard-eventfd", test 0 "portio-no-eventfd"' in r.console, r.tail()
    assert "pci 0000:00:12.0: No more image in the PCI ROM\n" in r.console, r.tail()
    assert 'pci_files: mapped test 1 "mmio-wildcard-eventfd", test 0 "mmio-no-eventfd"' in r.console, r.tail()


def test_in_kernel_file_rules():
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args("pci_files", manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=128, timeout=90,
               extra_args=["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12"])
    h.check(r)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("pci_files.")]
    assert len(cases) == 3 and all(ok for _, ok in cases), (cases, r.tail())


BRIDGE_BUS = ["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12",
              "-device", "pci-bridge,chassis_nr=1,addr=0x14", "-device", "edu,bus=pci.1,addr=2"]


def test_device_controls_as_root_and_as_a_user_with_realloc():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 pci=realloc rdinit=/bin/pci_controls",
               initrd=ARCHIVE, timeout=90, extra_args=BRIDGE_BUS)
    h.check(r, expect=["Run /bin/pci_controls as init process\n", "pci_controls: PASS\n", "reboot: Restarting system\n"])
    assert "  FAIL " not in r.console, r.tail()
    # One bridge level and reallocation asked for: two tries at most.
    assert r.console.count("max bus depth: 1 pci_try_num: 2") == 1, r.tail()
    assert "pci_bus 0000:01: MSI/MSI-X" not in r.console, r.tail()
    assert "pci 0000:00:11.0: MSI/MSI-X disallowed for future drivers" in r.console, r.tail()
