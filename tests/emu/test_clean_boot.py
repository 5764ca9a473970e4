"""The plain image boots on every board without a warning, a bug report, a
trap line or a blank line, and with no root to mount ends in the root
panic; with a root but no program to run, in the init panic."""
import qemu_harness as h

# A RAM-file-system root: the initial root's "/root" mounted, with nothing in it.
EMPTY_ROOT = " rdinit=/missing root=/dev/ram rootfstype=ramfs"
# The block file systems cannot open device 0:0.
ROOT_PANIC = [
    'VFS: Cannot open root device "" or unknown-block(0,0): error -6',
    'Please append a correct "root=" boot option; here are the available partitions:',
    "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)",
    "Rebooting in 1 seconds..",
]
INIT_PANIC = [
    "VFS: Mounted root (ramfs filesystem) readonly on device 0:",
    "Run /sbin/init as init process",
    "Run /etc/init as init process",
    "Run /bin/init as init process",
    "Run /bin/sh as init process",
    "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel. "
    "See Morvu Documentation/admin-guide/init.rst for guidance.",
    "Rebooting in 1 seconds..",
]


def test_requested_init_that_fails_is_fatal():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 init=/sbin/none" + EMPTY_ROOT, timeout=30)
    h.check(r, expect=["Run /sbin/none as init process",
                       "Kernel panic - not syncing: Requested init /sbin/none failed (error -2)."])


def test_rodata_off_reports_the_protection_disabled_before_the_programs():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 rodata=off" + EMPTY_ROOT, timeout=30)
    h.check(r, expect=["Kernel memory protection disabled.", "Run /sbin/init as init process"] + INIT_PANIC[-2:])


def test_an_empty_root_is_mounted_and_the_built_in_list_tried():
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200" + EMPTY_ROOT, timeout=30)
    h.check(r, expect=INIT_PANIC)


def test_plain_image_boots_clean_on_every_board():
    plain = h.boot_all([h.plain_args(board, elf=h.image("morvu")) for board in h.BOARDS], shared=True)
    for board, r in zip(h.BOARDS, plain):
        h.check(r, expect=["Kernel command line: "] + ROOT_PANIC)
        assert not h.fatal_lines(r), "%s: %r" % (board, h.fatal_lines(r))
        assert not h.sysfs_complaints(r), "%s: %r" % (board, h.sysfs_complaints(r))
        blank = [n for n, line in enumerate(r.console.splitlines()) if line.strip(" \r") == ""]
        assert not blank, "%s: blank console lines at %r" % (board, blank)
