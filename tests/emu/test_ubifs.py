"""UBIFS mounted the way a user mounts it: the NAND-like test flash with no
sub-pages (2048-byte writes, 128 KiB blocks, so LEBs of 126976 bytes) over
an 8 MiB ivshmem file, holding a ubinize image with a volume "rootfs" made
by mkfs.ubifs and an empty volume "empty". tests/user/ubifs_calls.cpp runs
as process 1: it sums the fixture's files, writes, unmounts, mounts again
and reads back, and tries the names, options and remounts."""
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import zlib

import qemu_harness as h

ARCHIVE = os.path.join(h.ROOT, "build", "image", "user", "initramfs.cpio")
FLASH = 8 << 20
PARTITIONS = """
    compatible = "fixed-partitions";
    #address-cells = <1>;
    #size-cells = <1>;
    partition@0 { label = "ubi"; reg = <0x0 0x800000>; };
"""
INI = """[rootfs]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=3MiB

[empty]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=empty
vol_size=2560KiB
"""
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def _tree(root):
    r = random.Random(72)
    os.makedirs(os.path.join(root, "dir", "sub"))
    files = {
        "text": b"ubifs fixture line of text\n" * 1200,
        "random": bytes(r.getrandbits(8) for _ in range(40000)),
        "dir/small": b"small file\n",
        "dir/sub/page": bytes(i % 251 for i in range(4096)),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.write(b"head")
        f.seek(300000)
        f.write(b"tail")
    files["sparse"] = b"head" + bytes(300000 - 4) + b"tail"
    os.symlink("dir/small", os.path.join(root, "link"))
    return files


# The two geometries of the NAND-like node: without sub-pages the volume
# header takes a whole page (LEBs of 126976 bytes); with its own 512-byte
# sub-pages both headers share the first page (LEBs of 129024 bytes).
WHOLE_PAGES = dict(leb=126976, ubinize=["-O", "2048"],
                   props="morvu,subpage-shift = <0>; /delete-property/ morvu,bad-blocks;")
SUB_PAGES = dict(leb=129024, ubinize=["-s", "512"], props="/delete-property/ morvu,bad-blocks;")


def _ubinize(tmp, vol, geometry=WHOLE_PAGES):
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write(INI % vol)
    img = os.path.join(tmp, "ubi.img")
    subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048"] + geometry["ubinize"] + [ini],
                   check=True, capture_output=True, env=ENV)
    flash = os.path.join(tmp, "flash.bin")
    with open(img, "rb") as f:
        data = f.read()
    with open(flash, "wb") as f:
        f.write(data + b"\xff" * (FLASH - len(data)))
    return flash


def _fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def _flash(tmp, compr="lzo", geometry=WHOLE_PAGES, extra=()):
    tree = os.path.join(tmp, "tree")
    files = _tree(tree)
    vol = os.path.join(tmp, "rootfs.img")
    subprocess.run(["mkfs.ubifs", "-q", "-r", tree, "-m", "2048", "-e", str(geometry["leb"]), "-c", "40",
                    "-x", compr] + list(extra) + ["-o", vol], check=True, capture_output=True, env=ENV)
    return _ubinize(tmp, vol, geometry), files


def _boot_args(flash, phase="", initrd=ARCHIVE, geometry=WHOLE_PAGES):
    return dict(elf=h.image(), timeout=240, initrd=initrd,
                bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi rdinit=/bin/ubifs_calls " + phase,
                flash=[h.Flash(node="ktflash1", ivshmem=flash, partitions=PARTITIONS, props=geometry["props"])])


def _boot(flash, phase="", initrd=ARCHIVE, geometry=WHOLE_PAGES):
    return h.boot(**_boot_args(flash, phase, initrd, geometry))


def test_ubifs_mounts_reads_writes_and_reads_back_a_mkfs_volume():
    with tempfile.TemporaryDirectory() as tmp:
        flash, files = _flash(tmp)
        r = _boot(flash)
    c = r.console
    assert "ubifs_calls: PASS" in c, c[-6000:]
    failed = [line for line in c.splitlines() if "FAIL" in line]
    assert not failed, failed
    sums = re.findall(r"(?m)^sum (\S+) (-?\d+) ([0-9a-f]{8})\r?$", c)
    # Each fixture file is summed twice: before and after the remount.
    assert len(sums) == 2 * len(files), sums
    for name, size, fnv in sums:
        assert int(size) == len(files[name]), (name, size)
        assert int(fnv, 16) == _fnv(files[name]), name
    h.check(r, expect=[
        "UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\"",
        "UBIFS (ubi0:0): LEB size: 126976 bytes (124 KiB), min./max. I/O unit sizes: 2048 bytes/2048 bytes",
        "UBIFS (ubi0:0): FS size: ",
        "UBIFS (ubi0:0): reserved for root: ",
        "UBIFS (ubi0:0): media format: w4/r0 (latest is w5/r0), UUID ",
        "UBIFS (ubi0:0): un-mount UBI device 0",
        "UBIFS (ubi0:1): default file-system created",
        "UBIFS (ubi0:1): Mounting in unauthenticated mode",
        "UBIFS (ubi0:1): background thread \"ubifs_bgt0_1\" started, PID ",
        "UBIFS (ubi0:1): media format: w5/r0 (latest is w5/r0), UUID ",
    ])
    assert re.search(r"UBIFS \(ubi0:0\): media format: .*, small LPT model", c), c[-3000:]
    assert "unknown compressor \"lzma\"" in c
    assert "out of space for mmapped file (inode number " in c
    # Once for ubi1, once for ubi0:empty.
    assert c.count("can't format empty UBI volume: read-only mount") == 2, c[-3000:]
    assert "unrecognized mount option \"frobnicate\" or missing value" in c
    assert "UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\", R/O mode" in c
    mounts = [line for line in c.splitlines() if " /mnt ubifs " in line]
    assert mounts and ",assert=read-only,ubi=0,vol=0" in mounts[0], mounts


def _compressor_fixtures(geometry):
    """One mkfs.ubifs fixture per compressor choice, each mounted read-only
    in a boot of its own: every file's size and checksum as the tree that
    made it says."""
    choices = ["none", "lzo", "zlib", "zstd", "favor_lzo"]
    with tempfile.TemporaryDirectory() as tmp:
        boots, manifests = [], []
        for compr in choices:
            d = os.path.join(tmp, compr)
            os.makedirs(d)
            flash, files = _flash(d, compr, geometry)
            boots.append(dict(flash=flash, phase="manifest", geometry=geometry))
            manifests.append({name: (len(data), _fnv(data)) for name, data in files.items()})
        results = h.boot_all([_boot_args(**b) for b in boots])
    leb = "UBIFS (ubi0:0): LEB size: %d bytes (%d KiB)" % (geometry["leb"], geometry["leb"] // 1024)
    for compr, r, manifest in zip(choices, results, manifests):
        c = r.console
        assert "ubifs_calls manifest: PASS" in c, (compr, c[-4000:])
        h.check(r)
        sums = re.findall(r"(?m)^sum (\S+) (-?\d+) ([0-9a-f]{8})\r?$", c)
        got = {name: (int(size), int(fnv, 16)) for name, size, fnv in sums}
        assert got == manifest, (compr, got, manifest)
        assert "UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\", R/O mode" in c, compr
        assert leb in c, (compr, c[-4000:])
        assert "cannot decompress" not in c and "not compiled in" not in c, compr


def test_ubifs_compressor_fixtures_read_as_their_manifest():
    _compressor_fixtures(WHOLE_PAGES)


def test_ubifs_compressor_fixtures_on_sub_pages_read_as_their_manifest():
    """The same fixtures made for LEBs of 129024 bytes, on the node with
    its 512-byte sub-pages."""
    _compressor_fixtures(SUB_PAGES)


SPACE_FIXUP = 4


def _sb_flags(flash):
    """The superblock's flags in the newest copy of LEB 0:0 (a rewrite
    lands in another block)."""
    copies = []
    for p in range(0, len(flash), PEB):
        vid = flash[p + 2048:p + 2048 + 48]
        if vid[:4] == b"UBI!" and struct.unpack(">II", vid[8:16]) == (0, 0):
            copies.append((struct.unpack(">Q", vid[40:48])[0], p + 4096))
    assert copies
    sb = max(copies)[1]
    return struct.unpack("<I", flash[sb + 28:sb + 32])[0]


def test_ubifs_free_space_fixup_image_is_fixed_at_its_first_mount():
    """A mkfs.ubifs -F image: the first read-write mount rewrites the free
    space of every LEB and clears the flag, so the later mounts of the
    whole run of calls fix nothing; every file reads as before, both
    before and after the remounts."""
    with tempfile.TemporaryDirectory() as tmp:
        flash, files = _flash(tmp, extra=["-F"])
        with open(flash, "rb") as f:
            assert _sb_flags(f.read()) & SPACE_FIXUP
        r = _boot(flash)
        with open(flash, "rb") as f:
            assert not _sb_flags(f.read()) & SPACE_FIXUP
    c = r.console
    assert "ubifs_calls: PASS" in c, c[-6000:]
    h.check(r, expect=["UBIFS (ubi0:0): start fixing up free space",
                       "UBIFS (ubi0:0): free space fixup complete"])
    assert c.count("start fixing up free space") == 1, c[-6000:]
    assert c.index("free space fixup complete") < c.index("UBIFS: mounted UBI device 0, volume 0"), c[-6000:]
    sums = re.findall(r"(?m)^sum (\S+) (-?\d+) ([0-9a-f]{8})\r?$", c)
    assert len(sums) == 2 * len(files), sums
    for name, size, fnv in sums:
        assert (int(size), int(fnv, 16)) == (len(files[name]), _fnv(files[name])), name


PEB = 128 << 10


def _leb(flash, vol_id, lnum):
    """Where LEB lnum of volume vol_id starts in the flash bytes: the PEB
    whose volume header names it, data after the two 2048-byte headers."""
    for p in range(0, len(flash), PEB):
        vid = flash[p + 2048:p + 2048 + 16]
        if vid[:4] == b"UBI!" and struct.unpack(">II", vid[8:16]) == (vol_id, lnum):
            return p + 4096
    raise AssertionError("no LEB %d:%d" % (vol_id, lnum))


def _volume(flash, vol_id):
    """The data of every mapped LEB of a volume, by LEB number. UBI itself
    may write elsewhere (headers of the free blocks at attach)."""
    lebs = {}
    for p in range(0, len(flash), PEB):
        vid = flash[p + 2048:p + 2048 + 16]
        if vid[:4] == b"UBI!" and struct.unpack(">I", vid[8:12])[0] == vol_id:
            lebs[struct.unpack(">I", vid[12:16])[0]] = flash[p + 4096:p + PEB]
    return lebs


def _node_crc(node):
    # The node CRC: CRC-32 from byte 8 on, seeded with all ones, not inverted.
    return zlib.crc32(bytes(node[8:])) ^ 0xFFFFFFFF


def _sb_field(b, at, value):
    sb = _leb(b, 0, 0)
    b[sb + at] = value
    b[sb + 4:sb + 8] = struct.pack("<I", _node_crc(b[sb:sb + 4096]))


def _swap_sb_and_master(b):
    sb, mst = _leb(b, 0, 0), _leb(b, 0, 1)
    size = PEB - 4096
    b[sb:sb + size], b[mst:mst + size] = b[mst:mst + size], b[sb:sb + size]


# Each damage, the mount's error and what it prints.
DAMAGES = [
    ("a flipped CRC byte", lambda b: b.__setitem__(_leb(b, 0, 0) + 4, b[_leb(b, 0, 0) + 4] ^ 0x40),
     -117, ["bad CRC: calculated ", "bad node at LEB 0:0"]),
    ("a truncated superblock node", lambda b: b.__setitem__(slice(_leb(b, 0, 0) + 16, _leb(b, 0, 0) + 20),
                                                            struct.pack("<I", 100)),
     -22, ["bad node length 100", "bad node at LEB 0:0"]),
    ("swapped superblock and master LEBs", _swap_sb_and_master,
     -22, ["bad node type (7 but expected 6)", "bad node at LEB 0:0, LEB mapping status 1"]),
    ("an unknown key hash, CRC fixed", lambda b: _sb_field(b, 26, 5), -22, ["bad superblock, error 2"]),
]


def test_ubifs_damaged_volumes_are_refused_and_left_as_they_were():
    """The fixture volume damaged one way per boot: both mounts fail with
    the damage's error and message, and not a byte of the volume changes."""
    with tempfile.TemporaryDirectory() as tmp:
        boots, images = [], []
        for i, (_, damage, _, _) in enumerate(DAMAGES):
            d = os.path.join(tmp, str(i))
            os.makedirs(d)
            flash, _ = _flash(d)
            with open(flash, "rb") as f:
                b = bytearray(f.read())
            damage(b)
            with open(flash, "wb") as f:
                f.write(b)
            images.append((flash, _volume(bytes(b), 0)))
            boots.append(_boot_args(flash, "damaged"))
        results = h.boot_all(boots)
        for (what, _, err, messages), r, (flash, before) in zip(DAMAGES, results, images):
            c = r.console
            assert "ubifs_calls damaged: PASS" in c, (what, c[-4000:])
            h.check(r)
            assert re.findall(r"damaged (?:read-only )?mount: (-?\d+)", c) == [str(err)] * 2, (what, c[-4000:])
            for m in messages:
                assert m in c, (what, m, c[-4000:])
            assert "UBIFS: mounted UBI device" not in c, what
            with open(flash, "rb") as f:
                after = _volume(f.read(), 0)
            assert len(after) > 10 and after == before, what


def test_ubifs_a_16_leb_volume_is_too_small():
    """A volume "rootfs" of 16 LEBs, one short of the least UBIFS takes:
    the mount refuses it before looking at its contents."""
    with tempfile.TemporaryDirectory() as tmp:
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            # The program makes both volumes' nodes: the second is there for it.
            f.write("[rootfs]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_size=%d\n\n"
                    "[empty]\nmode=ubi\nvol_id=1\nvol_type=dynamic\nvol_name=empty\nvol_size=2560KiB\n"
                    % (16 * 126976))
        img = os.path.join(tmp, "ubi.img")
        subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-O", "2048", ini], check=True,
                       capture_output=True, env=ENV)
        flash = os.path.join(tmp, "flash.bin")
        with open(img, "rb") as f:
            data = f.read()
        with open(flash, "wb") as f:
            f.write(data + b"\xff" * (FLASH - len(data)))
        r = _boot(flash, "damaged")
    c = r.console
    assert "ubifs_calls damaged: PASS" in c, c[-4000:]
    h.check(r)
    assert re.findall(r"damaged (?:read-only )?mount: (-?\d+)", c) == ["-22", "-22"], c[-4000:]
    assert c.count("too few LEBs (16), min. is 17") == 2, c[-4000:]
    assert "default file-system created" not in c, c[-4000:]


BUDGET = re.compile(r"Budgeting info: (.*)\r?\n.*\tbudg_data_growth (.*)\r?\n.*\tmin_idx_lebs (.*)\r?\n"
                    r".*\tpage_budget .*\r?\n.*\tnospace (.*)\r?\n")


def test_ubifs_refused_calls_change_nothing():
    """Calls UBIFS refuses return their errors and leave names, sizes,
    links, attributes and the budget totals (two dumps around them) as
    they were."""
    with tempfile.TemporaryDirectory() as tmp:
        flash, _ = _flash(tmp)
        r = _boot(flash, "refused")
    c = r.console
    assert "ubifs_calls refused: PASS" in c, c[-6000:]
    h.check(r)
    dumps = BUDGET.findall(c)
    assert len(dumps) == 2, c[-6000:]
    assert dumps[0] == dumps[1], dumps


def test_ubifs_recovers_after_a_stop_without_unmount():
    """A restart with the volume mounted: a read-only mount defers the
    recovery to the read-write remount; a read-write mount recovers at
    once. Files synced before each stop read back."""
    with tempfile.TemporaryDirectory() as tmp:
        flash, _ = _flash(tmp)
        r = _boot(flash, "cut")
        assert "ubifs_calls cut: PASS" in r.console, r.console[-4000:]
        r = _boot(flash, "recover_ro")
        c = r.console
        assert "ubifs_calls cut: PASS" in c, c[-6000:]
        h.check(r, expect=["UBIFS (ubi0:0): recovery needed", "UBIFS (ubi0:0): recovery deferred",
                           "UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\", R/O mode",
                           "UBIFS (ubi0:0): completing deferred recovery",
                           "UBIFS (ubi0:0): deferred recovery completed",
                           "UBIFS (ubi0:0): un-mount UBI device 0"])
        # The mount after the clean unmount needs no recovery.
        assert c.count("recovery needed") == 1, c[-6000:]
        r = _boot(flash, "recover_rw")
    c = r.console
    assert "ubifs_calls recover_rw: PASS" in c, c[-6000:]
    h.check(r, expect=["UBIFS (ubi0:0): recovery needed", "UBIFS (ubi0:0): recovery completed",
                       "UBIFS (ubi0:0): un-mount UBI device 0"])
    assert c.count("recovery needed") == 1, c[-6000:]


def test_ubifs_default_version_4_formats_an_old_format_volume():
    """"ubifs.default_version=4" on the command line: the empty volume, at
    a first mount with "sync", is formatted in format 4, is synchronous and
    holds a file across a remount."""
    with tempfile.TemporaryDirectory() as tmp:
        flash, _ = _flash(tmp)
        r = _boot(flash, "ubifs.default_version=4 v4")
    c = r.console
    assert "ubifs_calls v4: PASS" in c, c[-6000:]
    h.check(r, expect=["UBIFS (ubi0:1): default file-system created",
                       "UBIFS (ubi0:1): media format: w4/r0 (latest is w5/r0), UUID "])
    assert "media format: w5/r0" not in c, c[-3000:]
    assert "UBIFS: parse sync" in c, c[-3000:]


def test_ubifs_volume_rootfs_becomes_the_root():
    """Without an initial RAM disk the kernel mounts "ubi0:rootfs" as the
    root and runs its /sbin/init (tests/user/ubifs_calls.cpp), which writes to it."""
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "root")
        for d in ("dev", "proc", "sys", "sbin"):
            os.makedirs(os.path.join(tree, d))
        shutil.copy(os.path.join(h.ROOT, "build", "image", "user", "stripped", "user_ubifs_calls"),
                    os.path.join(tree, "sbin", "init"))
        os.chmod(os.path.join(tree, "sbin", "init"), 0o755)
        with open(os.path.join(tree, "hello"), "w") as f:
            f.write("hello from ubifs\n")
        table = os.path.join(tmp, "devtable")
        with open(table, "w") as f:
            f.write("/dev/console c 600 0 0 5 1 0 0 -\n")
        vol = os.path.join(tmp, "rootfs.img")
        subprocess.run(["mkfs.ubifs", "-q", "-r", tree, "-D", table, "-m", "2048", "-e", "126976", "-c", "40",
                        "-x", "zlib", "-o", vol], check=True, capture_output=True, env=ENV)
        r = _boot(_ubinize(tmp, vol), initrd=None)
    c = r.console
    assert "ubifs_calls root: PASS" in c, c[-6000:]
    h.check(r, expect=["UBIFS (ubi0:0): UBIFS: mounted UBI device 0, volume 0, name \"rootfs\"",
                       "VFS: Mounted root (ubifs filesystem) on device 0:",
                       "Run /sbin/init as init process"])


def test_ubifs_kernel_suite_reads_a_mkfs_volume_through_ubi():
    """The in-kernel suites alone (tests/kernel/test_ubifs.cpp): a ubinize
    image of a mkfs.ubifs volume on its own NAND-like chip, attached by UBI
    and read, validated and scanned with the mount's code; and the bench
    suite, whose figures mean nothing here but whose checks of what each
    row measured run."""
    r = h.boot(bootargs="console=ttyS0,115200 ktest_only=ubifs,ubifs_bench ktest_manual=ubifs_bench", timeout=180)
    cases = h.ktest_results(r)
    h.check(r, cases=cases)
    names = {name for name, _ in cases}
    assert {"ubifs.mkfs_volume_reads_validates_and_scans_through_ubi",
            "ubifs_bench.node_check_append_scan_and_lpt"} <= names, cases
    assert cases and all(ok for _, ok in cases), (cases, r.tail())
    return cases
