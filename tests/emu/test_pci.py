"""The SoC PCI controller and DMA on the emulator: the in-kernel PCI cases
of a plain boot, edu reached through the windows programmed from the tree
with a DMA round trip, forced bouncing, and a buffer that does not fit."""
import qemu_harness as h

CONSOLE = "console=ttyS0,115200"
EDU = ["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12"]


def _manual(suite, bootargs, extra_args=(), expect=(), mem_mb=128):
    dtb = h.build_dtb("firebox-t10", mem_mb, CONSOLE + " " + bootargs + " " + h.suites_args(suite, manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=mem_mb, timeout=90, extra_args=extra_args)
    h.check(r, expect=expect)
    assert "EDU: clamping DMA" not in r.console, r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
    return r


def test_plain_boot_cases():
    r = h.plain_boot()
    h.check(r)
    assert "software IO TLB" not in r.console, r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith("pci.")]
    assert len(cases) == 3 and all(ok for _, ok in cases), cases
    mm = [c for c in h.ktest_results(r) if c[0].startswith("pci_mmap.")]
    assert len(mm) == 2 and all(ok for _, ok in mm), mm


SCAN_LINES = [
    "Found FSL PCI host bridge at 0x00000000e0008000. Firmware bus number: 0->255",
    "PCI host bridge /pci@e0008000 (primary) ranges:",
    " MEM 0x00000000c0000000..0x00000000dfffffff -> 0x00000000c0000000",
    "  IO 0x00000000e1000000..0x00000000e100ffff -> 0x0000000000000000",
    "/pci@e0008000: PCICSRBAR @ 0xfff00000",
    "setup_pci_atmu: end of DRAM 8000000",
    "PCI: Probing PCI hardware",
    "fsl-pci e0008000.pci: PCI host bridge to bus 0000:00",
    "pci_bus 0000:00: root bus resource [io  0x0000-0xffff]",
    "pci_bus 0000:00: root bus resource [mem 0xc0000000-0xdfffffff]",
    "pci_bus 0000:00: root bus resource [bus 00-ff]",
    "pci 0000:00:00.0: [1957:0030] type 00 class 0x0b2000",
    "pci 0000:00:00.0: reg 0x10: [mem 0xfff00000-0xffffffff]",
    "pci 0000:00:11.0: [1234:11e8] type 00 class 0x00ff00",
    "pci 0000:00:11.0: reg 0x10: [mem 0x00000000-0x000fffff]",
    "pci 0000:00:12.0: [1b36:0005] type 00 class 0x00ff00",
    "pci 0000:00:12.0: reg 0x10: [mem 0x00000000-0x00000fff]",
    "pci 0000:00:12.0: reg 0x14: [io  0x0000-0x00ff]",
    "pci 0000:00:11.0: BAR 0: assigned [mem 0xc0000000-0xc00fffff]",
]


def _in_order(console, lines):
    text = [h.LOG_TIME_PREFIX.sub("", l) for l in console.splitlines()]
    pos = 0
    for want in lines:
        while pos < len(text) and text[pos].rstrip() != want.rstrip():
            pos += 1
        assert pos < len(text), "missing or out of order: %r" % want
        pos += 1


def test_boot_scans_the_bus_on_every_board():
    # The host's own BARs are hidden: only edu and testdev get assignments.
    boots = [dict(board=board, dtb=h.build_dtb(board, 128, CONSOLE + " " + h.suites_args("pci_edu", manual=True)),
                  mem_mb=128, timeout=90, extra_args=EDU) for board in h.BOARDS]
    for board, r in zip(h.BOARDS, h.boot_all(boots)):
        h.check(r)
        _in_order(r.console, SCAN_LINES)
        assigned = [l for l in r.console.splitlines() if ": BAR " in l and "assigned" in l]
        assert len(assigned) == 3 and not any("00:00.0" in l for l in assigned), assigned
        assert "DMA window size" not in r.console and "software IO TLB: mapped" not in r.console
        assert "EDU: clamping DMA" not in r.console, r.tail()
        cases = [c for c in h.ktest_results(r) if c[0].startswith("pci_edu.")]
        assert cases and all(ok for _, ok in cases), (board, cases, r.tail())


def test_bridge_is_numbered_and_scanned_below():
    bridge = ["-nic", "none", "-device", "pci-bridge,chassis_nr=1,addr=0x13,id=br1",
              "-device", "pci-testdev,bus=br1,addr=0x1", "-device", "edu,bus=br1,addr=0x2"]
    r = _manual("pci_bridge", "", extra_args=bridge)
    _in_order(r.console, [
        "pci 0000:00:13.0: [1b36:0001] type 01 class 0x060400",
        "pci 0000:01:01.0: [1b36:0005] type 00 class 0x00ff00",
        "pci 0000:01:02.0: [1234:11e8] type 00 class 0x00ff00",
        "pci 0000:00:13.0: PCI bridge to [bus 01-ff]",
        "pci 0000:00:13.0: BAR 8: assigned [mem 0xc0000000-0xc01fffff]",
        "pci 0000:01:02.0: BAR 0: assigned [mem 0xc0000000-0xc00fffff]",
        "pci 0000:01:01.0: BAR 0: assigned [mem 0xc0100000-0xc0100fff]",
        "pci 0000:00:13.0: PCI bridge to [bus 01]",
        "pci 0000:00:13.0:   bridge window [mem 0xc0000000-0xc01fffff]",
    ])
    assert "no space" not in r.console, r.tail()


def test_no_map_pool_is_created_at_boot():
    # Fragment (b): a "no-map" pool and a node naming it.
    pool = ('/ { reserved-memory { ktnomap: kt-nomap@7e00000 { compatible = "shared-dma-pool"; '
            'reg = <0x7e00000 0x100000>; no-map; }; }; kt-nomap-user { memory-region = <&ktnomap>; }; };')
    # The pool is made at boot, before any suite.
    dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args(), extra=pool)
    r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=128, timeout=90)
    h.check(r)
    line = [l for l in r.console.splitlines()
            if "Reserved memory: created DMA memory pool at" in l and "7e00000" in l]
    assert len(line) == 1 and line[0].endswith("7e00000, size 1 MiB"), (line, r.tail())


def test_forced_bouncing_keeps_the_buffer():
    _manual("dma_force", "swiotlb=force",
            expect=["software IO TLB: mapped [mem 0x", "] (64MB)"])


def test_buffer_that_does_not_fit_is_reported():
    # A memory limit, and no bounce buffer: DMA is among what a memory
    # size can change.
    r = h.boot(board="firebox-t10", mem_mb=128,
               bootargs=CONSOLE + " mem=64M " + h.suites_args(*h.MEMORY_SUITES, smoke=True), timeout=180)
    h.check(r, expect=["software IO TLB: Cannot allocate buffer"])
    h.ktest_results(r)


def _lbc_node(interrupts):
    irq = "interrupts = <19 2 0 0>;" if interrupts else ""
    return ('&soc { localbus@5000 { compatible = "fsl,elbc", "simple-bus"; reg = <0x5000 0x1000>; '
            '#address-cells = <2>; #size-cells = <1>; %s }; };' % irq)


def test_local_bus_controller_binds_only_with_an_interrupt():
    for interrupts, suite in ((True, "lbc_irq"), (False, "lbc_noirq")):
        dtb = h.build_dtb("firebox-t10", 128, CONSOLE + " " + h.suites_args(suite, manual=True),
                          extra=_lbc_node(interrupts))
        r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=128, timeout=90)
        h.check(r)
        missing = "fsl-lbc e0005000.localbus: failed to get irq resource" in r.console
        assert missing != interrupts, r.tail()
        cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
        assert cases and all(ok for _, ok in cases), (suite, cases, r.tail())


# The memory window moved to PCI 0x10000000 leaves only 256 MB below it for
# the inbound window: at -m 512 the controller asks for bouncing.
LOW_WINDOW = ("&pci0 { ranges = <0x2000000 0x0 0x10000000 0xc0000000 0x0 0x20000000 "
              "0x1000000 0x0 0x0 0xe1000000 0x0 0x10000>; };")
GAPS = ("/pci@e0008000: WARNING: Outbound window cfg leaves gaps in memory map. Adjusting the memory map "
        "could reduce unnecessary bounce buffering.")


def test_low_memory_window_bounces_dma_above_it():
    for suite, opt in (("pci_bounce", ""), ("pci_noforce", " swiotlb=noforce")):
        dtb = h.build_dtb("firebox-t10", 512, CONSOLE + " " + h.suites_args(suite, manual=True) + opt,
                          extra=LOW_WINDOW)
        r = h.boot(board="firebox-t10", dtb=dtb, mem_mb=512, timeout=120, extra_args=EDU)
        expect = [GAPS, "/pci@e0008000: DMA window size is 0x10000000"]
        if suite == "pci_bounce":
            expect += ["software IO TLB: mapped [mem 0x", "] (64MB)"]
        else:
            expect.append("overflow (mask ffffffff, bus limit fffffff).")
        h.check(r, expect=expect)
        assert "EDU: clamping DMA" not in r.console, r.tail()
        if suite == "pci_noforce":
            assert r.console.count("overflow (mask ffffffff, bus limit fffffff).") == 1, r.tail()
        cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
        assert cases and all(ok for _, ok in cases), (suite, cases, r.tail())


BUS = ["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12",
       "-device", "e1000,addr=0x13", "-device", "pci-bridge,chassis_nr=1,addr=0x14",
       "-device", "edu,bus=pci.1,addr=2"]


def test_driver_binds_by_table_dynamic_id_and_override():
    r = _manual("pci_bind", "", extra_args=BUS)
    _in_order(r.console, [
        "pci 0000:00:13.0: [8086:100e] type 00 class 0x020000",
        "pci 0000:00:14.0: [1b36:0001] type 01 class 0x060400",
        "pci 0000:01:02.0: [1234:11e8] type 00 class 0x00ff00",
    ])
    assert "no space" not in r.console, r.tail()


def test_software_host_bridge_in_domain_1():
    """A root port with an endpoint behind it, 64-bit BARs and an Enhanced
    Allocation function, scanned, assigned and removed in domain 1."""
    r = _manual("pci_swhost", "")
    pos = 0
    for want in ("PCI host bridge to bus 0001:00",
                 "pci 0001:00:00.0: [1af4:7a10] type 01 class 0x060400",
                 "pci 0001:00:01.0: BAR 0: [mem 0xb0f00000-0xb0f00fff] (from Enhanced Allocation",
                 "pci 0001:01:00.0: [1af4:7a11] type 00 class 0x010802"):
        pos = r.console.find(want, pos)
        assert pos >= 0, (want, r.tail())
    assert "0001:01:01.0" not in r.console, r.tail()
