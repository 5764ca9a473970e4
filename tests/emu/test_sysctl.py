"""The "sysctl." boot arguments: a known entry is set, an unknown one and one
without a value are reported, and the boot carries on."""
import os
import qemu_harness as h

# The arguments apply once a root is mounted: an empty RAM-file-system one.
ARGS = ("console=ttyS0,115200 sysctl.kernel.panic=7 sysctl.kernel.nonexistent=1 "
        "sysctl.kernel.panic_on_warn sysctl/vm/swappiness=abc rdinit=/missing root=/dev/ram rootfstype=ramfs")


def test_sysctl_boot_arguments():
    # The init panic waits the 7 s the arguments set before the restart.
    r = h.boot(elf=h.image("morvu"), bootargs=ARGS, timeout=60)
    h.check(r)
    assert ("Failed to set sysctl parameter 'kernel.nonexistent=1': parameter not found"
            in r.console), r.console
    assert ("Setting sysctl args: `' invalid for parameter `sysctl.kernel.panic_on_warn'"
            in r.console), r.console
    assert ("Failed to set sysctl parameter 'vm/swappiness=abc': invalid value"
            in r.console), r.console
    assert "sysctl table check failed" not in r.console
    assert "sysctl duplicate entry" not in r.console
    assert "failed when register_sysctl" not in r.console


def test_a_program_reads_the_boot_argument_back():
    # The user tier's sysctl program as process 1, on the acceptance command line.
    archive = os.path.join(h.ROOT, "build", "image", "user", "initramfs.cpio")
    args = ("console=ttyS0,115200 sysctl.kernel.panic=7 sysctl.kernel.nonexistent=1 "
            "sysctl.kernel.panic_on_warn rdinit=/test/sysctl")
    r = h.boot(elf=h.image("morvu"), bootargs=args, initrd=archive, timeout=60)
    h.check(r, expect=["Failed to set sysctl parameter 'kernel.nonexistent=1': parameter not found",
                       "  ok kernel/panic is the boot argument's value\n", "sysctl: PASS\n"])
