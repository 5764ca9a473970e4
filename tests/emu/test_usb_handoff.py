"""The USB hand-off fixup on the four emulated PCI USB host controllers:
the boot passes every one of them through it without a hand-off warning
and runs to its end as the plain boot does."""
import re

import qemu_harness as h

USB = ["-device", "piix3-usb-uhci", "-device", "pci-ohci", "-device", "usb-ehci", "-device", "qemu-xhci"]


def test_usb_controllers_are_taken_over_quietly():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/missing root=/dev/ram rootfstype=ramfs",
               timeout=60, extra_args=USB)
    h.check(r, expect=["Run /sbin/init as init process"])
    # The four controllers were enumerated.
    classes = re.findall(r"pci 0000:00:[0-9a-f.]+: \[([0-9a-f]{4}):([0-9a-f]{4})\] type 00 class 0x(0c03[0-3]0)",
                         r.console)
    assert sorted(c[2] for c in classes) == ["0c0300", "0c0310", "0c0320", "0c0330"], (classes, r.tail())
    bad = [line for line in r.console.splitlines()
           if re.search(r"BIOS handoff|failing to respond|HCRESET|did not halt|not ready after|Can't enable", line)]
    assert not bad, bad


def test_controllers_read_back_halted_from_the_kernel():
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("usb_handoff", manual=True), timeout=90,
               extra_args=USB)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("usb_handoff.")]
    h.check(r, cases=cases)
    assert len(cases) == 2 and all(ok for _, ok in cases), (cases, r.tail())
