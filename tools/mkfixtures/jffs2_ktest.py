#!/usr/bin/env python3
"""The test image's JFFS2 fixtures: one tree made by mkfs.jffs2 into a
big-endian image with rtime and uncompressed nodes, the same with summaries
by sumtool, a zlib image and a little-endian one, written as a header with
the images' used bytes (the guest fills the rest of its 16-block flash with
0xFF) and, for each regular file of the tree, its path, size and CRC32."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib


def tree(root):
    r = random.Random(69)
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "www", "cgi"))
    files = {
        "etc/hostname": b"router\n",
        "empty": b"",
        "www/index.html": b"<p>jffs2 in the guest</p>\n" * 900,
        "www/cgi/noise": bytes(r.getrandbits(8) for _ in range(70000)),
        "www/cgi/page": bytes(i % 251 for i in range(4096)),
        "runs": b"".join(bytes([r.getrandbits(8)]) * r.randint(1, 40) for _ in range(900)),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("../etc/hostname", os.path.join(root, "www", "name"))
    return files


def carray(name, data):
    out = ["static const unsigned char %s[] __attribute__((aligned(8))) = {" % name]
    for i in range(0, len(data), 16):
        out.append("    " + "".join("0x%02x," % b for b in data[i:i + 16]))
    out.append("};")
    return "\n".join(out)


def trim(data):
    """The image without its trailing erased bytes."""
    return data.rstrip(b"\xff")


def main():
    out = sys.argv[1]
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        files = tree(root)
        images = {}

        def mkfs(name, *args):
            img = os.path.join(work, name)
            subprocess.run(["mkfs.jffs2", "-e", "0x10000", "-q", "-r", root, "-o", img] + list(args), check=True, env=env)
            return img

        rtime = mkfs("rtime.img", "-b", "-x", "zlib")
        summed = os.path.join(work, "sum.img")
        subprocess.run(["sumtool", "-b", "-e", "0x10000", "-p", "-i", rtime, "-o", summed], check=True, env=env)
        for name, path in (("rtime", rtime), ("sum", summed), ("zlib", mkfs("zlib.img", "-b")),
                           ("le", mkfs("le.img", "-l", "-x", "zlib"))):
            with open(path, "rb") as f:
                images[name] = trim(f.read())
    finally:
        shutil.rmtree(work)
    text = ["// Made by tools/mkfixtures/jffs2_ktest.py.", "#pragma once"]
    for name in ("rtime", "sum", "zlib", "le"):
        text.append(carray("jffs2_ktest_" + name, images[name]))
    text += ["struct jffs2_ktest_file { const char *path; unsigned size; unsigned crc; };",
             "static const jffs2_ktest_file jffs2_ktest_files[] = {"]
    for name in sorted(files):
        text.append('    {"%s", %d, 0x%08xu},' % (name, len(files[name]), zlib.crc32(files[name])))
    text.append("};")
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(text) + "\n")
    os.replace(out + ".tmp", out)


main()
