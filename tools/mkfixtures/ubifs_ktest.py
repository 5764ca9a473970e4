#!/usr/bin/env python3
"""The test image's UBIFS fixture: a small tree made by mkfs.ubifs (NAND
geometry, LZO, 64 LEBs at most) into a volume "rootfs" of 64 LEBs that
ubinize puts on 128 KiB erase
blocks with 2048-byte pages, written as a header with each erase block's
written bytes (the guest fills the rest of its flash with 0xFF) and, for
each non-zero 4096-byte block of each regular file of the tree, its length
and CRC32 (the guest's checksum of every data node it decompresses must be
one of them), and each file's path, size and CRC32."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

PEB = 128 << 10
LEB = 126976
# Enough main LEBs for the commit bench's 10 dirty pnodes (4 LEBs each).
VOLUME_LEBS = 64
ENV = dict(os.environ, SOURCE_DATE_EPOCH="1700000000", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
INI = """[rootfs]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_size=%d
"""


def tree(root):
    r = random.Random(70)
    os.makedirs(os.path.join(root, "dir", "sub"))
    files = {
        "text": b"ubifs fixture line of text\n" * 1200,
        "random": bytes(r.getrandbits(8) for _ in range(40000)),
        "dir/small": b"small file\n",
        "dir/sub/page": bytes(i % 251 for i in range(4096)),
        "dir/" + "n" * 255: b"long name\n",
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


def carray(name, data):
    out = ["static const unsigned char %s[] __attribute__((aligned(8))) = {" % name]
    for i in range(0, len(data), 16):
        out.append("    " + "".join("0x%02x," % b for b in data[i:i + 16]))
    out.append("};")
    return "\n".join(out)


def main():
    out = sys.argv[1]
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        files = tree(root)
        vol = os.path.join(work, "rootfs.img")
        subprocess.run(["mkfs.ubifs", "-q", "-r", root, "-m", "2048", "-e", str(LEB), "-c", str(VOLUME_LEBS),
                        "-x", "lzo", "-o", vol], check=True, env=ENV, capture_output=True)
        with open(vol, "rb") as f:
            mkfs_leb_cnt = struct.unpack_from("<I", f.read(48), 40)[0]
        ini = os.path.join(work, "ubi.ini")
        with open(ini, "w") as f:
            f.write(INI % (vol, VOLUME_LEBS * LEB))
        img = os.path.join(work, "ubi.img")
        subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-O", "2048", ini], check=True,
                       env=ENV, capture_output=True)
        with open(img, "rb") as f:
            ubi = f.read()
    finally:
        shutil.rmtree(work)
    pebs, data = [], bytearray()
    for pnum in range(len(ubi) // PEB):
        blk = ubi[pnum * PEB:(pnum + 1) * PEB].rstrip(b"\xff")
        # Whole pages, as the chip programs them.
        blk += b"\xff" * (-len(blk) % 2048)
        if blk:
            pebs.append((pnum, len(data), len(blk)))
            data += blk
    blocks = []
    for name in sorted(files):
        content = files[name]
        for at in range(0, len(content), 4096):
            b = content[at:at + 4096]
            if b != bytes(len(b)):
                blocks.append((len(b), zlib.crc32(b)))
    text = ["// Made by tools/mkfixtures/ubifs_ktest.py.", "#pragma once", "namespace ubifs_ktest {",
            "constexpr unsigned peb_size = %d;" % PEB,
            "constexpr unsigned image_pebs = %d;" % (len(ubi) // PEB),
            "constexpr int mkfs_leb_cnt = %d;" % mkfs_leb_cnt,
            "constexpr int volume_lebs = %d;" % VOLUME_LEBS,
            "struct peb { unsigned pnum, offs, len; };",
            "static const peb pebs[] = {"]
    text += ["    {%d, %d, %d}," % p for p in pebs]
    text += ["};", carray("bytes", data), "// Length and CRC32 of every non-zero block of the tree's files.",
             "struct block { unsigned len, crc; };", "static const block blocks[] = {"]
    text += ["    {%d, 0x%08x}," % b for b in blocks]
    text += ["};", "// Every regular file of the tree: path, size and CRC32.",
             "struct file { const char *path; unsigned size, crc; };", "static const file files[] = {"]
    text += ['    {"%s", %d, 0x%08x},' % (name, len(files[name]), zlib.crc32(files[name])) for name in sorted(files)]
    text += ["};", "} // namespace ubifs_ktest", ""]
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(text))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
