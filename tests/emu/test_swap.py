"""Swap on the test disk: /test/swap over areas the host's mkswap made
(tests/fixtures/swap), loaded as ktd0. The plain area goes into use with
priority 5, takes anonymous memory beyond the free RAM and gives it back,
and swapoff brings its pages home; an area with three bad pages is that much
smaller; the old "SWAP-SPACE" form is refused with its message. The disk
zeroes each slot it is told is free, and with writes failing over the area
every paged-out page reports its write error and stays in memory. In 56 MB
with a 40 MB area, a tmpfs file larger than memory goes out to swap, reads
back whole, and deleting it gives the slots back."""
import re
import os
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
FIXTURES = os.path.join(h.BUILD, "fixtures", "swap")
SCRIPTS = os.path.join(ROOT, "tests", "emu", "busybox")
TMPFS_BIG = os.path.join(ROOT, "build", "image", "user", "stripped", "user_tmpfs_big")
ARGS = "console=ttyS0,115200 ktest_skip=all user_only=swap"


def fixture(name):
    with h.build_lock("fixtures"):
        if not os.path.exists(os.path.join(FIXTURES, "old.img")):
            subprocess.run([os.path.join(ROOT, "tests", "fixtures", "swap", "make-fixtures.sh"), FIXTURES],
                           check=True, capture_output=True)
    return os.path.join(FIXTURES, name + ".img")


def test_swap_areas_on_the_test_disk():
    plain, bad, old = h.boot_all([dict(bootargs=ARGS, initrd=ARCHIVE, disks=[fixture(n)], timeout=300)
                                  for n in ("swap", "badpages", "old")])
    h.check(plain, expect=["swap: area of 2047 pages\n",
                           "Adding 8188k swap on /dev/ktd0.  Priority:5 extents:1 across:8188k \n",
                           "user: PASS /test/swap\n", "user: 1 passed, 0 failed\n"])
    h.check(bad, expect=["swap: area of 2044 pages\n",
                         "Adding 8176k swap on /dev/ktd0.  Priority:5 extents:1 across:8176k \n",
                         "user: PASS /test/swap\n", "user: 1 passed, 0 failed\n"])
    h.check(old, expect=["Unable to find swap-space signature\n", "user: PASS /test/swap\n",
                         "user: 1 passed, 0 failed\n"])
    # One report per page of the child's 32 whose write failed, with the
    # disk's numbers and the slot's sector past the header.
    for r in (plain, bad):
        errors = re.findall(r"Write-error on swap-device \((\d+):(\d+):(\d+)\)", r.console)
        assert len(errors) >= 32, r.tail()
        assert all(int(sector) >= 8 for _, _, sector in errors), errors[:4]
        assert len({(major, minor) for major, minor, _ in errors}) == 1, errors[:4]


def test_a_tmpfs_file_larger_than_memory_goes_out_and_comes_back():
    """56 MB of memory, a 40 MB area the host's mkswap made as ktd0, and
    busybox's swapon (lowmem.sh): /test/tmpfs_big writes 60 MB to a tmpfs
    of 64 MB, reads every page back and deletes the file. The root stays on
    ramfs, so only the file and the two processes' anonymous pages can
    take slots."""
    with tempfile.TemporaryDirectory() as tmp:
        area = os.path.join(tmp, "swap40.img")
        with open(area, "wb") as f:
            f.truncate(40 << 20)
        subprocess.run(["mkswap", "-q", "-p", "4096", "-U", "7a4c2e10-5b3d-4f68-9e21-c0d8b6a4f352", area],
                       check=True, capture_output=True, env=dict(os.environ, PATH=os.environ["PATH"] + ":/usr/sbin:/sbin"))
        initrd = h.userland_with(tmp, {"bbtest/lowmem.sh": os.path.join(SCRIPTS, "lowmem.sh"),
                                       "test/tmpfs_big": TMPFS_BIG})
        r = h.boot(elf=h.image(), mem_mb=128, initrd=initrd, disks=[area], timeout=600,
                   bootargs="console=ttyS0,115200 mem=56M ktest_skip=all rootfstype=ramfs rdinit=/bbtest/lowmem.sh")
    h.check(r, expect=["== swapon\n", "== tmpfs_big\n", "tmpfs_big: PASSED\n", "== end\n"])
    s = h.sections(r.console)
    assert re.search(r"(?m)^rc=0\r?$", s["swapon"]), s["swapon"]
    assert "/dev/ktd0" in s["swapon"], s["swapon"]
    big = s["tmpfs_big"]
    assert "FAIL" not in big and re.search(r"(?m)^rc=0\r?$", big), big
    v = {k: int(n) for k, n in re.findall(r"(?m)^([a-z_]+) (-?\d+)\r?$", big)}
    # The area less its header page; the file is larger than memory.
    assert v["swap_total_kb"] == 40 * 1024 - 4, v
    assert v["mem_total_kb"] < 56 * 1024, v
    # At least what memory could not hold went out and came back.
    short = 60 * 1024 - v["mem_total_kb"]
    assert v["pswpout_written"] * 4 >= short and v["pswpin_read"] * 4 >= short, v
    assert v["left_kb"] <= 2 * 64 * 4, v
