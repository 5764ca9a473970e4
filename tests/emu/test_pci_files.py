"""PCI files and calls from a program: with edu and the PCI test device on the
bus, process 1 reads and writes configuration registers through calls 198
and 199, the test device's BARs through its "resource0" and "resource1"
files and its ports through the bus's "legacy_io" file, and checks what
each refuses, as root and as another user."""
import os
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")


def test_configuration_calls_bar_files_and_legacy_ports():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/pci_files", initrd=ARCHIVE,
               timeout=90, extra_args=["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12"])
    h.check(r, expect=["Run /bin/pci_files as init process\n", "pci_files: PASS\n", "reboot: Restarting system\n"])
    assert "  FAIL " not in r.console, r.tail()
    assert 'pci_files: test 1 "portio-wildcard-eventfd", test 0 "portio-no-eventfd"' in r.console, r.tail()
    assert 'pci_files: mapped test 1 "mmio-wildcard-eventfd", test 0 "mmio-no-eventfd"' in r.console, r.tail()
