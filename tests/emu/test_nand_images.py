"""Images made by the real tools on the simulated raw NAND chip
("morvu,test-nand-sim", software Hamming ECC, 64 blocks over an ivshmem
file, blocks 3 and 9 marked bad at the factory): made at test time from
one tree (mkfs.jffs2 without clean markers and zlib, the same through
sumtool, and a mkfs.ubifs volume through ubinize with 512-byte sub-pages)
and carried with their files' SHA-256 sums in an archive appended to the
test archive. The first boot formats the JFFS2 partitions with busybox's
flash_eraseall -j, writes each image with nandwrite -p, mounts it and sums
every file; writes the UBI image, attaches it with ubiattach, mounts the
volume and sums it too. The host then flips one bit in a data page of each
partition: the second boot on the same file reads every file the same, the
ECC correcting the flips, and UBI scrubs the PEB it found one in."""
import hashlib
import os
import random
import re
import subprocess
import tempfile

import qemu_harness as h

PAGE, OOB, PPB, BLOCKS = 2048, 64, 64, 64
BLOCK = PAGE * PPB
BAD = (3, 9)
FILE_SIZE = 16 << 20
ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
# name, first block, blocks, image
# (A partition named "ubi" would be attached by UBI at boot.)
PARTS = [("jffs2", 0, 16, "jffs2.img"), ("jffs2sum", 16, 16, "sum.img"), ("ubivol", 32, 32, "ubi.img")]
DTS = """&ktnand0 {
    status = "okay";
    morvu,ivshmem;
    morvu,blocks = <%d>;
    /delete-property/ nand-on-flash-bbt;
    partitions {
        compatible = "fixed-partitions";
        #address-cells = <1>;
        #size-cells = <1>;
        %s
    };
};""" % (BLOCKS, " ".join('partition@%x { label = "%s"; reg = <0x%x 0x%x>; };' % (a * BLOCK, n, a * BLOCK, c * BLOCK)
                          for n, a, c, _ in PARTS))
UBI_INI = """[data]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=data
vol_flags=autoresize
"""
# Process 1 of both boots. Device nodes come from sysfs; each partition's
# MTD number from /proc/mtd by its name.
SCRIPT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev /mnt/jffs2 /mnt/jffs2sum /mnt/ubi
for d in /sys/class/mtd/mtd* /sys/class/misc/ubi_ctrl; do
    [ -f "$d/dev" ] || continue
    read -r dev < "$d/dev"
    n=${d##*/}
    [ -e /dev/$n ] || mknod /dev/$n c ${dev%:*} ${dev#*:}
done
mtdnum() { m=$(grep "\"$1\"$" /proc/mtd | cut -d: -f1); echo ${m#mtd}; }
# Each listed file's sum as this boot reads it.
sums() { (cd "$1" && while read -r s f; do sha256sum "$f"; done < /images/sums); }
for w in $(cat /proc/cmdline); do
    case $w in nandphase=*) phase=${w#nandphase=} ;; esac
done
cat /proc/mtd
for pi in jffs2:jffs2.img jffs2sum:sum.img; do
    p=${pi%:*}
    n=$(mtdnum $p)
    if [ "$phase" = write ]; then
        flash_eraseall -j -q /dev/mtd$n || echo "nand: erase $p failed"
        nandwrite -p /dev/mtd$n /images/${pi#*:} || echo "nand: write $p failed"
    fi
    mount -t jffs2 mtd:$p /mnt/$p || echo "nand: mount $p failed"
    echo "== $p"
    sums /mnt/$p
    echo "== end"
    umount /mnt/$p
done
n=$(mtdnum ubivol)
if [ "$phase" = write ]; then
    flash_eraseall -q /dev/mtd$n || echo "nand: erase ubi failed"
    nandwrite -p /dev/mtd$n /images/ubi.img || echo "nand: write ubi failed"
fi
ubiattach -m $n /dev/ubi_ctrl || echo "nand: ubiattach failed"
mount -t ubifs ubi0:data /mnt/ubi || echo "nand: mount ubi failed"
echo "== ubi"
sums /mnt/ubi
echo "== end"
umount /mnt/ubi
echo "nand: $phase done"
reboot -f
"""


def _tree(top):
    """A few files: text, noise, runs, an empty one, one in a directory.
    The noise does not compress: the JFFS2 image runs past both bad
    blocks."""
    r = random.Random(144)
    files = {"text": b"".join(b"line %d of a router's settings\n" % i for i in range(900)),
             "noise": r.getrandbits(8 * 1150000).to_bytes(1150000, "little"),
             "etc/runs": b"".join(bytes([r.getrandbits(8)]) * r.randint(1, 60) for _ in range(3000)),
             "etc/empty": b""}
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(top, name)) or top, exist_ok=True)
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)
    return {"./" + n: hashlib.sha256(d).hexdigest() for n, d in files.items()}


def _images(tmp):
    tree = os.path.join(tmp, "tree")
    sums = _tree(tree)
    img = {n: os.path.join(tmp, n) for n in ("jffs2.img", "sum.img", "ubifs.img", "ubi.img")}
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True, env=ENV)
    run("mkfs.jffs2", "-n", "-b", "-e", "0x20000", "-x", "zlib", "-r", tree, "-o", img["jffs2.img"])
    run("sumtool", "-n", "-b", "-e", "0x20000", "-i", img["jffs2.img"], "-o", img["sum.img"])
    # Sub-pages of 512 bytes: the VID header shares the first page, data
    # starts on the second.
    run("mkfs.ubifs", "-q", "-r", tree, "-m", "2048", "-e", str(BLOCK - PAGE), "-c", "40", "-x", "zlib",
        "-o", img["ubifs.img"])
    ini = os.path.join(tmp, "ubi.ini")
    with open(ini, "w") as f:
        f.write(UBI_INI % img["ubifs.img"])
    run("ubinize", "-o", img["ubi.img"], "-p", "128KiB", "-m", "2048", "-s", "512", ini)
    with open(os.path.join(tmp, "sums"), "w") as f:
        f.write("".join("%s  %s\n" % (s, n) for n, s in sorted(sums.items())))
    return img, sums


def _archive(tmp, img):
    """The busybox tree's archive with the images, their sums and the
    script in another archive after it."""
    script = os.path.join(tmp, "nandtest")
    with open(script, "w") as f:
        f.write(SCRIPT)
    listing = ["dir images 755 0 0", "file nandtest %s 755 0 0" % script,
               "file images/sums %s 644 0 0" % os.path.join(tmp, "sums")]
    listing += ["file images/%s %s 644 0 0" % (i, img[i]) for _, _, _, i in PARTS]
    lst = os.path.join(tmp, "images.list")
    with open(lst, "w") as f:
        f.write("\n".join(listing) + "\n")
    extra = os.path.join(tmp, "images.cpio")
    subprocess.run(["python3", os.path.join(h.ROOT, "tools", "gen_initramfs.py"), "-o", extra, lst], check=True)
    out = os.path.join(tmp, "initrd.cpio")
    with open(out, "wb") as f:
        for part in (h.userland("initramfs.cpio"), extra):
            with open(part, "rb") as g:
                f.write(g.read())
    return out


def _chip(path):
    """An erased chip with the factory markers of the bad blocks."""
    stride = PAGE + OOB
    chip = bytearray(b"\xff" * FILE_SIZE)
    for b in BAD:
        chip[b * PPB * stride + PAGE] = 0
    with open(path, "wb") as f:
        f.write(chip)


def _flip(path):
    """One bit in the middle of a written data page of each partition: the
    third page of its first good block holding data (for UBI after the two
    blocks of its volume table: the data volume's superblock, read at every
    mount). The partitions and blocks."""
    stride = PAGE + OOB
    with open(path, "rb") as f:
        chip = bytearray(f.read())
    flipped = []
    for name, first, count, _ in PARTS:
        for b in range(first + (2 if name == "ubivol" else 0), first + count):
            at = (b * PPB + 2) * stride
            if b not in BAD and chip[at:at + PAGE] != b"\xff" * PAGE:
                chip[at + PAGE // 2 + 3] ^= 0x10
                flipped.append((name, b))
                break
        else:
            raise AssertionError("no data page in %s" % name)
    with open(path, "wb") as f:
        f.write(chip)
    return flipped


def _boot(flash, initrd, phase):
    bootargs = "console=ttyS0,115200 ktest_skip=all rdinit=/nandtest nandphase=%s" % phase
    dtb = h.build_dtb(bootargs=bootargs, initrd_size=os.path.getsize(initrd), extra=DTS)
    args = ["-object", "memory-backend-file,id=ktnand,mem-path=%s,share=on,size=%d" % (flash, FILE_SIZE),
            "-device", "ivshmem-plain,memdev=ktnand"]
    return dict(bootargs=bootargs, dtb=dtb, initrd=initrd, extra_args=args, timeout=120)


def _sums(console, name):
    text = h.sections(console)[name].split("== end")[0]
    return {m[1]: m[0] for m in re.findall(r"(?m)^([0-9a-f]{64})  (\S+)\r?$", text)}


def test_real_images_on_raw_nand_read_back_and_survive_bit_flips():
    with tempfile.TemporaryDirectory() as tmp:
        img, sums = _images(tmp)
        initrd = _archive(tmp, img)
        flash = os.path.join(tmp, "nand.bin")
        _chip(flash)
        first, = h.boot_all([_boot(flash, initrd, "write")])
        flipped = _flip(flash)
        second, = h.boot_all([_boot(flash, initrd, "read")])
    for r, phase in ((first, "write"), (second, "read")):
        h.check(r, expect=["nand: %s done\n" % phase, "reboot: Restarting system\n"])
        assert "nand: " + phase not in r.console.replace("nand: %s done" % phase, ""), r.tail()
        assert not re.search(r"(?m)^nand: .* failed", r.console), r.tail()
        for name in ("jffs2", "jffs2sum", "ubi"):
            assert _sums(r.console, name) == sums, (phase, name, r.tail(60))
    # The factory markers were found, and the eraser and the writer went
    # round both blocks: the JFFS2 image reaches past block 9.
    h.check(first, expect=["nand: Bad eraseblock 3 at 0x000000060000\n", "nand: Bad eraseblock 9 at 0x000000120000\n",
                           "Skipping bad block at 0x00060000\n", "Skipping bad block at 0x00120000\n"])
    written = first.console.split("== jffs2\n", 1)[0]
    assert "Writing at 0x00140000" in written and "Writing at 0x00120000" not in written, written[-2000:]
    # UBI met the flip in its PEB and moved the data away.
    ubi_peb = [b for n, b in flipped if n == "ubivol"][0] - PARTS[2][1]
    assert "fixable bit-flip detected at PEB %d" % ubi_peb in second.console, (flipped, second.tail(60))
    assert re.search(r"scrubbed PEB %d" % ubi_peb, second.console), second.tail(60)
