"""The SoC PCI controller and DMA on the emulator: the in-kernel PCI cases
of a plain boot, edu reached through the windows programmed from the tree
with a DMA round trip, forced bouncing, and a buffer that does not fit."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"
EDU = ["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12"]


def _manual(suite, bootargs, extra_args=(), expect=(), mem_mb=128):
    dtb = h.build_dtb("firebox-t10", mem_mb, CONSOLE + " " + bootargs)
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=mem_mb, timeout=90, extra_args=extra_args)
    h.check(r, expect=expect)
    assert "EDU: clamping DMA" not in r.console, r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
    return r


def test_plain_boot_cases():
    r = h.boot(timeout=60)
    h.check(r)
    assert "software IO TLB" not in r.console, r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith("pci.")]
    assert len(cases) == 3 and all(ok for _, ok in cases), cases


def test_edu_through_the_windows():
    _manual("pci_edu", "ktest_manual=pci_edu", extra_args=EDU, expect=[
        "PCI host bridge /pci@e0008000 (primary) ranges:",
        " MEM 0x00000000c0000000..0x00000000dfffffff -> 0x00000000c0000000",
        "  IO 0x00000000e1000000..0x00000000e100ffff -> 0x0000000000000000",
        "/pci@e0008000: PCICSRBAR @ 0xfff00000",
        "setup_pci_atmu: end of DRAM 8000000",
    ])


def test_forced_bouncing_keeps_the_buffer():
    _manual("dma_force", "swiotlb=force ktest_manual=dma_force",
            expect=["software IO TLB: mapped [mem 0x", "] (64MB)"])


def test_buffer_that_does_not_fit_is_reported():
    r = h.boot(board="firebox-t10", mem_mb=128, bootargs=CONSOLE + " mem=64M", timeout=60)
    h.check(r, expect=["software IO TLB: Cannot allocate buffer"])
    h.ktest_results(r)
