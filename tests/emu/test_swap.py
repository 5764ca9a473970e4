"""Swap on the test disk: /test/swap over areas the host's mkswap made
(tests/fixtures/swap), loaded as ktd0. The plain area goes into use with
priority 5, takes anonymous memory beyond the free RAM and gives it back,
and swapoff brings its pages home; an area with three bad pages is that much
smaller; the old "SWAP-SPACE" form is refused with its message. The disk
zeroes each slot it is told is free, and with writes failing over the area
every paged-out page reports its write error and stays in memory."""
import re
import os
import subprocess
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
FIXTURES = os.path.join(h.BUILD, "fixtures", "swap")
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
