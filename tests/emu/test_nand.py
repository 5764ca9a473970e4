"""The simulated raw NAND chip of the test image ("morvu,test-nand-sim"),
turned on in the tree with software Hamming ECC and the bad-block table on
flash: the chip is identified from its ONFI page, registered, and the main
table and its mirror are written on this first boot (the model's array is
fresh); the in-kernel nand_sim suite then runs over it and over chips of
its own."""
import qemu_harness as h

ON = '&ktnand0 { status = "okay"; };'


def test_simulated_nand_chip_boots_with_its_tables():
    bootargs = "console=ttyS0,115200 " + h.suites_args("nand_sim")
    dtb = h.build_dtb(bootargs=bootargs, extra=ON)
    r = h.boot(bootargs=bootargs, dtb=dtb, timeout=240)
    h.check(r, expect=["nand: device found, Manufacturer ID: 0x2c, Chip ID: 0x00\n",
                       "nand: 2 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64\n",
                       "nand: Bad block table written to 0x0000001e0000, version 0x01\n",
                       "nand: Bad block table written to 0x0000001c0000, version 0x01\n",
                       "nand_sim: ktnand0 checked, subpage size 512\n",
                       "ktest: ok nand_sim.probed_chips_are_registered_and_work\n"])
    assert "ktest: 7 passed, 0 failed" in r.console, r.console[-2000:]
