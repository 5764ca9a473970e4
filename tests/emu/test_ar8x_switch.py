"""The AR8327 register model on a software MDIO bus in the guest: the PHY
driver binds through the MDIO core, the switch registers, and VLAN
loading, the address table and the counter text reach the model
(tests/kernel/test_ar8x_switch.cpp); then a program over the "switch"
family against a model switch the boot keeps registered."""
import os
import re

import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_model_switch_registers_and_serves_attributes():
    suite = "ar8x"
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 " + h.suites_args(suite, manual=True))
    r = h.boot(board="firebox-t10", dtb=dtb, timeout=90)
    h.check(r, expect=["Atheros AR8327 rev. 1 switch registered on ar8x-kt\n"])
    assert [l for l in r.lines if re.search(r"switch0: Atheros AR8327 rev\. 1 switch registered on ar8x-kt", l)], \
        r.tail()
    cases = [c for c in h.ktest_results(r) if c[0].startswith(suite + ".")]
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())


def test_switch_family_from_a_program():
    """The test image keeps one model switch registered ("ar8x_model_switch")
    and /test/swconfig lists, sets and reads it over the "switch" family;
    the VLAN load the set-up applies reaches the model's registers."""
    archive = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all ar8x_model_switch user_only=swconfig",
               initrd=archive, timeout=120)
    failed = [line for line in r.lines if line.startswith("  FAIL ")]
    assert not failed, "\n".join(failed)
    h.check(r, expect=["Run /init as init process\n", "user: PASS /test/swconfig\n", "user: 1 passed, 0 failed\n"])
    assert "switch0: Atheros AR8327 rev. 1 switch registered on ar8x-kt" in r.console, r.tail()
    assert "swconfig: VLAN 1 ports 0t 1 2" in r.lines, r.tail()
    # VLAN 1 loaded: its id and the load function, then egress codes of
    # tagged port 0, untagged 1 and 2, and the other ports left out.
    loads = [l for l in r.lines if l.startswith("ar8x-kt: VLAN load ")]
    assert loads == ["ar8x-kt: VLAN load 0x614 80010002 0x610 001bfd60"], (loads, r.tail())
