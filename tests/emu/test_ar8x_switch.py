"""The AR8327 register model on a software MDIO bus in the guest: the PHY
driver binds through the MDIO core, the switch registers, and VLAN
loading, the address table and the counter text reach the model
(tests/kernel/test_ar8x_switch.cpp)."""
import re

import qemu_harness as h


def test_model_switch_registers_and_serves_attributes():
    suite = "ar8x"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=90)
    h.check(r, expect=["Atheros AR8327 rev. 1 switch registered on ar8x-kt\n"])
    assert [l for l in r.lines if re.search(r"switch0: Atheros AR8327 rev\. 1 switch registered on ar8x-kt", l)], \
        r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
