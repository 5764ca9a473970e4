"""Disks and block devices on the test image: RAM disks filled with the
partition-table fixtures the real tools made, their partitions on the
console and in /proc and /sys, the block-device file and ioctl programs,
and root= finding disks by name and partitions by PARTUUID."""
import os
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")
FIXTURES = os.path.join(h.BUILD, "fixtures", "block")


def fixture(name):
    with h.build_lock("fixtures"):
        if not os.path.exists(os.path.join(FIXTURES, "msdos.img")):
            subprocess.run([os.path.join(ROOT, "tests", "fixtures", "block", "make-fixtures.sh"), FIXTURES],
                           check=True, capture_output=True)
    return os.path.join(FIXTURES, name + ".img")


def disks():
    """ktd0 to ktd3 as the Parts' cases name them; ktd4 has 4096-byte sectors."""
    return [fixture("msdos"), fixture("gpt"), fixture("msdos-chain-cut"), fixture("msdos-p2-cut"),
            (fixture("msdos-4k"), {"logical-block-size": 4096})]


SCAN_LINES = [" ktd0: p1 p2 < p5 p6 >\n", " ktd1: p1 p2\n", " ktd2: p1 p2 < p5 >\n",
              "ktd2: partition table partially beyond EOD, truncated\n", " ktd3: p1 p2\n",
              "ktd3: p2 size 6144 extends beyond EOD, truncated\n", " ktd4: p1 p2 < p5 >\n"]


def _shown(r, path):
    """The lines blockfile printed of a file."""
    out, inside = [], False
    for line in r.lines:
        if not line.startswith("blockfile| "):
            continue
        text = line[len("blockfile| "):]
        if text.startswith("/"):
            inside = text == path
        elif inside:
            out.append(text)
    return out


def test_programs_on_the_fixture_disks():
    r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=blockfile,blkioctl", initrd=ARCHIVE,
               disks=disks(), timeout=120)
    h.check(r, expect=SCAN_LINES + ["Run /init as init process\n", "user: PASS /test/blkioctl\n",
                                    "user: PASS /test/blockfile\n", "user: 2 passed, 0 failed\n"])
    parts = _shown(r, "/proc/partitions")
    assert parts[:2] == ["major minor  #blocks  name", ""], parts
    major = parts[2].split()[0]
    want = [(0, 4096, "ktd0"), (1, 1024, "ktd0p1"), (2, 1, "ktd0p2"), (5, 512, "ktd0p5"), (6, 512, "ktd0p6"),
            (16, 4096, "ktd1"), (17, 1024, "ktd1p1"), (18, 1024, "ktd1p2")]
    assert parts[2:2 + len(want)] == ["%4s  %7d %10d %s" % (major, m, b, n) for m, b, n in want], parts
    devices = _shown(r, "/proc/devices")
    block = devices[devices.index("Block devices:"):]
    assert "259 blkext" in block and "%3s ktd" % major in block, devices
    assert _shown(r, "/sys/block/ktd0/ktd0p1/start") == ["2048"]
    p1 = _shown(r, "/sys/block/ktd1/ktd1p1/uevent")
    assert "PARTN=1" in p1 and "PARTNAME=rootfs" in p1, p1
    p1 = _shown(r, "/sys/block/ktd0/ktd0p1/uevent")
    assert "PARTN=1" in p1 and not any(l.startswith("PARTNAME=") for l in p1), p1


def test_root_lookups_by_name_and_partuuid():
    base = "console=ttyS0,115200 ktest_skip=all "
    boots = [dict(bootargs=base + "root=/dev/ktd9", disks=disks()[:2], timeout=60),
             dict(bootargs=base + "root=PARTUUID=01234567-89ab-cdef-0123-456789abcdef", disks=disks()[:2],
                  timeout=60),
             # The scheduler option is gone: its warning, and the boot goes on as without it.
             dict(bootargs=base + "elevator=x root=/dev/ktd0p5", disks=disks()[:2], timeout=60)]
    missing, by_uuid, by_name = h.boot_all(boots)
    # No such disk: the partition list, then the root panic.
    h.check(missing, expect=["fe00            4096 ktd0  driver: ktest-ramdisk\n",
                             "  fe01            1024 ktd0p1 12345678-01\n",
                             "  fe06             512 ktd0p6 12345678-06\n",
                             "fe10            4096 ktd1  driver: ktest-ramdisk\n",
                             "  fe11            1024 ktd1p1 01234567-89ab-cdef-0123-456789abcdef\n",
                             h.ROOT_PANIC], require_reset=False)
    # Found, but holding no file system: the panic names the number.
    h.check(by_uuid, expect=[h.ROOT_PANIC + "254,17)"], require_reset=False)
    h.check(by_name, expect=["Kernel parameter elevator= does not have any effect anymore.\n",
                             "Please use sysfs to set IO scheduler for individual devices.\n",
                             h.ROOT_PANIC + "254,5)"], require_reset=False)
    assert not any("elevator=" in line for line in by_uuid.lines)


def test_scsi_pass_through_on_the_scsi_test_disk():
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "scsi.img")
        with open(image, "wb") as f:
            f.write(bytes(1 << 20))
        r = h.boot(bootargs="console=ttyS0,115200 ktest_skip=all user_only=sg_io", initrd=ARCHIVE,
                   disks=[(image, {"scsi": True})], timeout=120)
    h.check(r, expect=["Block layer SCSI generic (bsg) driver version 0.4 loaded (major ",
                       "program sg_io is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
                       "BIDI support in bsg has been removed.\n",
                       "sg_io: calling unsupported SCSI_IOCTL_SEND_COMMAND\n",
                       "user: PASS /test/sg_io\n", "user: 1 passed, 0 failed\n"])
    assert sum("BIDI support in bsg has been removed." in line for line in r.lines) == 1, r.console[-2000:]
    assert not any("skipped" in line for line in r.lines if line.startswith("sg_io")), r.console[-2000:]
