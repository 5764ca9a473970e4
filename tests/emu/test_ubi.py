"""UBI at boot on the NAND-like test flash (2048-byte pages, 512-byte
sub-pages, 128 KiB blocks, block 3 bad) holding a ubinize image of two
volumes: a static "rootfs" and a dynamic "data" that grows to the device.
"ubi.mtd=ubi" attaches the partition named "ubi"; without the parameter
the partition is attached when its first good block starts with the UBI
magic, and left alone otherwise."""
import os
import re
import subprocess
import tempfile
import qemu_harness as h

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCHIVE = os.path.join(ROOT, "build", "image", "user", "initramfs.cpio")

CHIP = 4 << 20
SEQ = 305419896
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "ubi"; reg = <0x0 0x400000>; };
"""
INI = """[rootfs]
mode=ubi
image=%s
vol_id=0
vol_type=static
vol_name=rootfs

[data]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=data
vol_size=512KiB
%s
"""


def _image(tmp, autoresize=True):
    blob = os.path.join(tmp, "blob.bin")
    with open(blob, "wb") as f:
        f.write(bytes((i * 13) & 0xff for i in range(5000)))
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write(INI % (blob, "vol_flags=autoresize" if autoresize else ""))
    out = os.path.join(tmp, "ubi.img")
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    subprocess.run(["ubinize", "-o", out, "-p", "128KiB", "-m", "2048", "-s", "512", "-Q", str(SEQ), ini],
                   check=True, capture_output=True, env=env)
    return out


def _boot(img, bootargs="", erased=False, initrd=None):
    return h.boot(elf=h.image(), timeout=120, bootargs="console=ttyS0,115200 ktest_skip=all " + bootargs,
                  initrd=initrd, flash=[h.Flash(node="ktflash1", image=img, erased=erased, partitions=PARTITIONS)])


def _mtd_of_ubi(console):
    m = re.search(r"ubi0: attaching mtd(\d+)", console)
    assert m, console[-3000:]
    return int(m.group(1))


def test_the_mtd_parameter_attaches_the_named_partition():
    """With it, "ubi.block" values: a volume by number, one by name (a
    second disk for it is refused), and a value too long."""
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot(_image(tmp), "ubi.mtd=ubi ubi.block=0,1 ubi.block=0,data ubi.block=" + "x" * 63)
    n = _mtd_of_ubi(r.console)
    h.check(r, expect=[
        "ubi0: attaching mtd%d" % n,
        "scanning is finished",
        "ubi0: volume 1 (\"data\") re-sized from 5 to ",
        "ubi0: attached mtd%d (name \"ubi\", size 4 MiB)" % n,
        "ubi0: PEB size: 131072 bytes (128 KiB), LEB size: 129024 bytes",
        "ubi0: min./max. I/O unit sizes: 2048/2048, sub-page size 512",
        "ubi0: VID header offset: 512 (aligned 512), data offset: 2048",
        "ubi0: good PEBs: 31, bad PEBs: 1, corrupted PEBs: 0",
        "ubi0: user volume: 2, internal volumes: 1, max. volumes count: 128",
        "WL threshold: 4096, image sequence number: %d" % SEQ,
        "ubi0: available PEBs: 0, total reserved PEBs: ",
        "block ubiblock0_1: created from ubi0:1(data)",
        "UBI: block: can't add 'data' volume on ubi0_1, err=-17",
        "block ubiblock0_0: created from ubi0:0(rootfs)",
        "ubiblock: device ubiblock0_0 (rootfs) set to be root filesystem",
    ])
    # The thread announces itself when it first runs, which may come
    # after the disks.
    h.check(r, expect=["ubi0: available PEBs: 0, total reserved PEBs: ",
                       "background thread \"ubi_bgt0d\" started"])
    assert "UBI: auto-attach" not in r.console
    assert 'UBI: block: parameter "%s" is too long, max. is 63' % ("x" * 63) in r.console


def test_without_the_parameter_a_ubi_partition_is_attached_by_its_magic():
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot(_image(tmp))
        n = _mtd_of_ubi(r.console)
        h.check(r, expect=["UBI: auto-attach mtd%d" % n, "ubi0: attaching mtd%d" % n,
                           "ubi0: user volume: 2, internal volumes: 1"])

        blank = os.path.join(tmp, "blank.img")
        with open(blank, "wb") as f:
            f.write(b"\x00" * 4096)
        r = _boot(blank)
    m = re.search(r"UBI error: no valid UBI magic found inside mtd(\d+)", r.console)
    assert m, r.console[-3000:]
    h.check(r, expect=[m.group(0)])
    assert "attaching mtd" not in r.console


def test_user_programs_manage_volumes_through_the_ioctl_records():
    """tests/user/ubi_calls.cpp as process 1 over ubi0 without auto-resize."""
    with tempfile.TemporaryDirectory() as tmp:
        r = _boot(_image(tmp, autoresize=False), "ubi.mtd=ubi rdinit=/bin/ubi_calls", initrd=ARCHIVE)
    n = _mtd_of_ubi(r.console)
    h.check(r, expect=[
        "ubi: mtd%d is already attached to ubi0" % n,
        "ubi0 error: ",
        "Volume creation request dump:",
        "update of volume 3 not finished, volume is damaged",
        "block ubiblock0_5: created from ubi0:5(blk)",
        "block ubiblock0_5: released",
        "UBI: block: volume size is not a multiple of 512, last 488 bytes are ignored!",
        "ubi0: detaching mtd%d" % n,
        "ubi0: mtd%d is detached" % n,
        "ubi0: attaching mtd%d" % n,
        "ubi_calls: PASS",
    ])
    assert "ubi_calls: FAIL" not in r.console


ROOT_INI = """[rootfs]
mode=ubi
image=%s
vol_id=0
vol_type=static
vol_name=rootfs

[data]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=data
vol_size=256KiB
"""


def test_a_squashfs_rootfs_volume_becomes_the_root_disk():
    """The busybox tree's squashfs image in the static volume "rootfs"
    (on a chip without bad blocks: the image's PEBs are in order):
    ubiblock0_0 is made for it and becomes the root, and the shell runs
    from it."""
    with tempfile.TemporaryDirectory() as tmp:
        ini = os.path.join(tmp, "root.ini")
        with open(ini, "w") as f:
            f.write(ROOT_INI % h.userland("root.sqfs"))
        img = os.path.join(tmp, "root.img")
        env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-s", "512", ini],
                       check=True, capture_output=True, env=env)
        r = h.boot(elf=h.image(), timeout=120, bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi",
                   flash=[h.Flash(node="ktflash1", image=img, partitions=PARTITIONS,
                                  props="/delete-property/ morvu,bad-blocks;")],
                   send=[(r"built-in shell \(ash\)", (b"cat /proc/mounts\n", b"echo done-$((1+1))\n"))],
                   stop_on=r"(?m)^done-2\r?$")
    h.check(r, require_reset=False, expect=[
        "ubiblock0_0: created from ubi0:0(rootfs)",
        "ubiblock: device ubiblock0_0 (rootfs) set to be root filesystem",
        "VFS: Mounted root (squashfs filesystem) readonly",
        "done-2",
    ])
    assert re.search(r"^\S+ / squashfs ro", r.console.replace("\r", ""), re.M), r.console[-2000:]


def _cut_boots(tmp, what):
    """Two boots of tests/user/ubi_cut.cpp over one flash file holding the
    image; returns both runs and the file's bytes after the second."""
    img = _image(tmp, autoresize=False)
    shared = os.path.join(tmp, "flash.bin")
    with open(img, "rb") as f:
        body = f.read()
    with open(shared, "wb") as f:
        f.write(body + b"\xff" * (CHIP - len(body)))
    runs = []
    for _ in range(2):
        runs.append(h.boot(elf=h.image(), timeout=120, initrd=ARCHIVE,
                           bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi rdinit=/bin/ubi_cut ubi_cut=" + what,
                           flash=[h.Flash(node="ktflash1", ivshmem=shared, partitions=PARTITIONS)]))
    with open(shared, "rb") as f:
        return runs[0], runs[1], f.read()


def _check_cut(first, second):
    h.check(first, expect=["kt_ram_flash: ktflash1: power cut during a program", "ubi_cut: first boot done"])
    h.check(second, expect=["ubi0: attached mtd", "ubi_cut: second boot PASS"])
    m = re.search(r"ubi_cut: second boot PASS (old|new)", second.console)
    return m.group(1) if m else None


LAYOUT_VOL_ID = 0x7FFFEFFF
PEB = 128 << 10


def _table_copies(flash):
    """The newest copy of each of the two volume table LEBs on the flash,
    found by their VID headers, as the table's bytes."""
    newest = {}
    for pnum in range(CHIP // PEB):
        peb = flash[pnum * PEB:(pnum + 1) * PEB]
        if peb[:4] != b"UBI#":
            continue
        vid_off, data_off = int.from_bytes(peb[16:20], "big"), int.from_bytes(peb[20:24], "big")
        vid = peb[vid_off:vid_off + 64]
        if vid[:4] != b"UBI!" or int.from_bytes(vid[8:12], "big") != LAYOUT_VOL_ID:
            continue
        lnum, sqnum = int.from_bytes(vid[12:16], "big"), int.from_bytes(vid[40:48], "big")
        if lnum not in newest or sqnum > newest[lnum][0]:
            newest[lnum] = (sqnum, peb[data_off:data_off + 128 * 172])
    assert sorted(newest) == [0, 1], newest.keys()
    return newest[0][1], newest[1][1]


def test_a_volume_update_cut_by_a_power_loss_leaves_the_volume_damaged():
    """The first boot cuts the power during an update of "data", the second
    attaches the same file and finds the update marker set."""
    with tempfile.TemporaryDirectory() as tmp:
        first, second, _ = _cut_boots(tmp, "update")
    _check_cut(first, second)


def test_an_atomic_leb_change_cut_at_each_program_reads_wholly_old():
    """An atomic change of a LEB programs its VID header, then its data: a
    cut tearing either leaves the old contents whole after the next
    attach."""
    for cut in (1, 2):
        with tempfile.TemporaryDirectory() as tmp:
            first, second, _ = _cut_boots(tmp, "change%d" % cut)
        assert _check_cut(first, second) == "old", (cut, second.console[-2000:])


def test_a_volume_creation_cut_between_the_table_copies_attaches_with_equal_copies():
    """The creation writes the table's first copy, then its second: a cut
    in the first copy's data keeps the old table, one in the second copy
    keeps the new; either way the attach leaves both copies equal."""
    for cut, want in ((2, "old"), (3, "new")):
        with tempfile.TemporaryDirectory() as tmp:
            first, second, flash = _cut_boots(tmp, "mkvol%d" % cut)
        assert _check_cut(first, second) == want, (cut, second.console[-2000:])
        copy0, copy1 = _table_copies(flash)
        assert copy0 == copy1, cut
        assert (b"made" in copy0) == (want == "new"), cut
