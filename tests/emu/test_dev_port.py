"""/dev/port from a program: with the PCI test device on the bus, process 1
finds the device's I/O BAR in /proc/bus/pci/devices, selects a test by
writing its number at the BAR through /dev/port and reads the test's name
at BAR + 16 the same way: the name the in-kernel PCI case reads through the
I/O window's mapping."""
import os
import re
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ASSIGNED = re.compile(r"pci 0000:00:12\.0: BAR 1: assigned \[io\s+0x([0-9a-f]+)-0x([0-9a-f]+)\]")
FIELD = re.compile(r"^dev_port: BAR 1 field 0x([0-9a-f]+)$")


def test_the_test_devices_name_reads_through_dev_port():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bin/dev_port", initrd=ARCHIVE,
               timeout=90, extra_args=["-nic", "none", "-device", "pci-testdev,addr=0x12"])
    h.check(r, expect=["Run /bin/dev_port as init process\n", "dev_port: PASS\n", "reboot: Restarting system\n"])
    assert "  FAIL " not in r.console, r.tail()
    # The port the program found is the one the kernel's scan assigned.
    m = ASSIGNED.search(r.console)
    assert m, r.tail()
    fields = [FIELD.match(line.rstrip()) for line in r.lines]
    fields = [int(f.group(1), 16) for f in fields if f]
    assert fields == [int(m.group(1), 16) | 1], (fields, m.group(0))
    assert 'dev_port: test 1 "portio-wildcard-eventfd", test 0 "portio-no-eventfd"' in r.console, r.tail()
