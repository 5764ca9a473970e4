"""The simulated raw NAND chip of the test image ("morvu,test-nand-sim"),
turned on in the tree with software Hamming ECC and the bad-block table on
flash: the chip is identified from its ONFI page, registered, and the main
table and its mirror are written on this first boot (the model's array is
fresh), and a second instance on the legacy hooks with a 16-bit bus and
two targets; the in-kernel nand_sim suite then runs over both and over
chips of its own. Over a host file the chip outlives the emulator: a
block marked bad from user space and one given the factory marker are
found again after a restart."""
import os
import tempfile
import qemu_harness as h

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
ON = '&ktnand0 { status = "okay"; }; &ktnand1 { status = "okay"; };'


def test_simulated_nand_chip_boots_with_its_tables():
    bootargs = "console=ttyS0,115200 " + h.suites_args("nand_sim")
    dtb = h.build_dtb(bootargs=bootargs, extra=ON)
    r = h.boot(bootargs=bootargs, dtb=dtb, timeout=240)
    h.check(r, expect=["nand: device found, Manufacturer ID: 0x2c, Chip ID: 0x00\n",
                       "nand: 2 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64\n",
                       "nand: Bad block table written to 0x0000001e0000, version 0x01\n",
                       "nand: Bad block table written to 0x0000001c0000, version 0x01\n",
                       "nand: 2 chips detected\n",
                       "nand_sim: ktnand0 checked, subpage size 512\n",
                       "nand_sim: ktnand1 checked, subpage size 512\n",
                       "ktest: ok nand_sim.probed_chips_are_registered_and_work\n"])
    assert "ktest: 7 passed, 0 failed" in r.console, r.console[-2000:]


def _restart_pair(props):
    """Two boots over one host file with /bin/nand_bad as process 1."""
    with tempfile.TemporaryDirectory() as tmp:
        shared = os.path.join(tmp, "nand.bin")
        with open(shared, "wb") as f:
            f.write(b"\xff" * (4 << 20))  # erased, a power of two for the device
        bootargs = "console=ttyS0,115200 ktest_skip=all rdinit=/bin/nand_bad"
        dtb = h.build_dtb(bootargs=bootargs, initrd_size=os.path.getsize(ARCHIVE),
                          extra='&ktnand0 { status = "okay"; morvu,ivshmem; %s };' % props)
        args = ["-object", "memory-backend-file,id=ktnand,mem-path=%s,share=on,size=%d" % (shared, 4 << 20),
                "-device", "ivshmem-plain,memdev=ktnand"]
        runs = [h.boot(bootargs=bootargs, dtb=dtb, initrd=ARCHIVE, extra_args=args, timeout=120) for _ in range(2)]
    for r in runs:
        h.check(r, expect=["nand_bad: PASS\n", "reboot: Restarting system\n"])
    return runs


def test_table_on_flash_keeps_a_user_marked_block_across_a_restart():
    first, second = _restart_pair("")
    # The table's blocks read as bad; block 5 joins the bad count and both
    # tables are rewritten. The factory marker of block 7 is not read
    # again: the table on flash is what the next boot believes.
    h.check(first, expect=["nand: Bad block table written to 0x0000001e0000, version 0x01\n",
                           "nand: Bad block table written to 0x0000001c0000, version 0x01\n",
                           "nand_bad: before 5=0 7=0 15=1 bad=0 bbt=0\n",
                           "nand: Bad block table written to 0x0000001e0000, version 0x02\n",
                           "nand: Bad block table written to 0x0000001c0000, version 0x02\n",
                           "nand_bad: after 5=1 7=0 bad=1 bbt=0\n"])
    h.check(second, expect=["nand: Bad block table found at page 960, version 0x02\n",
                            "nand: Bad block table found at page 896, version 0x02\n",
                            "nand_bad: before 5=1 7=0 15=1 bad=1 bbt=0\n"])
    assert "Scanning device for bad blocks" not in second.console, second.tail()


def test_markers_alone_are_read_again_at_the_next_scan():
    first, second = _restart_pair("/delete-property/ nand-on-flash-bbt;")
    h.check(first, expect=["nand_bad: before 5=0 7=0 15=0 bad=0 bbt=0\n", "nand_bad: after 5=1 7=0 bad=1 bbt=0\n"])
    h.check(second, expect=["nand_bad: before 5=1 7=1 15=0 bad=2 bbt=0\n"])
