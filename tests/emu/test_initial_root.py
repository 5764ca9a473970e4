"""The initial root on the console: the boot loader's archive unpacked and
its memory given back, a compressed one refused while the boot goes on, and
the RAM-disk options."""
import os
import subprocess
import tempfile
import qemu_harness as h

BASE = "console=ttyS0,115200 "
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _archive(tmp, gzip=False):
    listing = os.path.join(tmp, "list")
    with open(listing, "w") as f:
        f.write("dir etc 0755 0 0\ndir etc/init.d 0700 0 0\n")
    out = os.path.join(tmp, "test.cpio")
    subprocess.run(["python3", os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, listing], check=True)
    if gzip:
        subprocess.run(["gzip", "-n", "-9", out], check=True)
        out += ".gz"
    return out


def _boot(args="", **kw):
    return h.boot(elf=h.image("morvu"), bootargs=BASE + args, timeout=30, **kw)


def test_a_boot_loader_archive_is_unpacked_and_freed():
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot(initrd=_archive(tmp))
    h.check(r, expect=["Unpacking initramfs...\n", "Freeing initrd memory: "])
    assert "Initramfs unpacking failed" not in r.console, r.tail()


def test_retain_initrd_keeps_the_archive_memory():
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot("retain_initrd", initrd=_archive(tmp))
    h.check(r, expect=["Unpacking initramfs...\n"])
    assert "Freeing initrd memory" not in r.console, r.tail()


def test_a_compressed_archive_is_refused_and_the_boot_goes_on():
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot(initrd=_archive(tmp, gzip=True))
    h.check(r, expect=["Unpacking initramfs...\n",
                       "Initramfs unpacking failed: compression method gzip not configured\n",
                       "Freeing initrd memory: "])


def test_an_archive_with_init_skips_the_root_mount():
    # The user tier's init alone: it finds none of its programs and ends
    # with the restart call.
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "list")
        with open(listing, "w") as f:
            f.write("file init %s 0755 0 0\n" % os.path.join(ROOT, "build", "image", "user", "stripped", "user_init"))
        out = os.path.join(tmp, "init.cpio")
        subprocess.run(["python3", os.path.join(ROOT, "tools", "gen_initramfs.py"), "-o", out, listing], check=True)
        r = _boot(initrd=out)
    h.check(r, expect=["Unpacking initramfs...\n", "Run /init as init process\n", "reboot: Restarting system\n"])
    assert "VFS: Mounted root" not in r.console and "available partitions" not in r.console, r.tail()


def test_a_missing_rdinit_mounts_a_ramfs_root_read_only_unless_rw():
    r = _boot("rdinit=/missing root=/dev/ram rootfstype=ramfs")
    h.check(r, expect=["VFS: Mounted root (ramfs filesystem) readonly on device 0:",
                       "Run /sbin/init as init process\n", "Run /bin/sh as init process\n",
                       "Kernel panic - not syncing: No working init found."])
    r = _boot("rdinit=/missing root=/dev/ram rootfstype=ramfs rw rootdelay=1")
    h.check(r, expect=["Waiting 1 sec before mounting root device...\n",
                       "VFS: Mounted root (ramfs filesystem) on device 0:", "Run /sbin/init as init process\n"])


def test_no_archive_and_no_root_lists_the_partitions_and_panics():
    r = _boot()
    # The block file systems cannot open device 0:0.
    h.check(r, expect=['VFS: Cannot open root device "" or unknown-block(0,0): error -6\n',
                       'Please append a correct "root=" boot option; here are the available partitions:\n',
                       "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"])
    assert "Run /sbin/init" not in r.console, r.tail()


def test_a_failing_init_option_is_fatal_on_a_mounted_root():
    r = _boot("rdinit=/missing root=/dev/ram rootfstype=ramfs init=/none")
    h.check(r, expect=["VFS: Mounted root (ramfs filesystem) readonly on device 0:",
                       "Kernel panic - not syncing: Requested init /none failed (error -2)."])


def test_load_ramdisk_is_reported_as_deprecated():
    r = _boot("load_ramdisk=1")
    h.check(r, expect=["ignoring the deprecated load_ramdisk= option\n"])
