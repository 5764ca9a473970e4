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


def test_load_ramdisk_is_reported_as_deprecated():
    r = _boot("load_ramdisk=1")
    h.check(r, expect=["ignoring the deprecated load_ramdisk= option\n"])
