"""The EDAC framework on the emulated board: its start-up line, the
memory-controller directory, the PCI controller of the SoC's host bridge
with zero counts, the switches' refusal of damaged text, the poll period's
lower bound, the RAS debugfs file and the "nvmem" bus, read from a shell."""
import os
import re
import tempfile

import qemu_harness as h

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "busybox")


def test_edac_tree_from_a_shell():
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rdinit=/bbtest/edac.sh",
                   initrd=h.userland_with(tmp, {"bbtest/edac.sh": os.path.join(SCRIPTS, "edac.sh")}), timeout=120)
    h.check(r, expect=["EDAC MC: Ver: 3.0.0\n", "Freescale(R) MPC85xx EDAC driver",
                       "EDAC PCI0: Giving out device to module MPC85xx_edac controller mpc85xx_pci_err: DEV ",
                       "MPC85xx_edac PCI err registered\n", "== tree\n", "== end\n"])
    # No error of a block or a scan: the board reports none.
    bad = [line for line in r.console.splitlines()
           if re.search(r"error\(s\) detected|ERR_DR|INTERNAL ERROR|Unable to|Error while|fail to register|"
                     r"failed to create|already assigned| CE | UE |Parity Error|System Error", line)]
    assert not bad, bad
    s = h.sections(r.console)
    assert re.search(r"(?m)^mc\r?$", s["tree"]) and re.search(r"(?m)^pci\r?$", s["tree"]), s["tree"]
    p = s["pci"]
    assert "pci0" in p and re.search(r"(?m)^pe=0 npe=0\r?$", p), p
    assert re.search(r"(?m)^check=0 parity=0 nonparity=0\r?$", p), p
    assert re.search(r"(?m)^rc=1\r?$", p) and "Invalid argument" in p, p
    assert re.findall(r"(?m)^check=(\d)\r?$", p) == ["0", "1"], p
    ras = s["ras"]
    assert re.search(r"(?m)^daemon=\[\]\r?$", ras) and "daemon_active" in ras, ras
    params = s["params"]
    assert re.findall(r"(?m)^(\d+)\r?$", params)[:2] == ["1000", "2000"], params
    assert re.findall(r"(?m)^rc=(\d)\r?$", params) == ["1", "0"], params
    assert re.findall(r"(?m)^(-?\d+)\r?$", params)[-1] == "2", params
    # The non-volatile memory bus is there before any provider.
    assert re.search(r"(?m)^devices\r?$", s["nvmem"]) and re.search(r"(?m)^drivers\r?$", s["nvmem"]), s["nvmem"]


def test_kernel_suites():
    """A fake polled controller, the RAM non-volatile memory with the test
    tree's cells, and a test connector and transceiver, in the test image."""
    r = h.boot(bootargs="console=ttyS0,115200 " + h.suites_args("edac", "nvmem", "extcon"), timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].split(".")[0] in ("edac", "nvmem", "extcon")]
    h.check(r, cases=cases)
    assert len(cases) == 12 and all(ok for _, ok in cases), (cases, r.tail())
