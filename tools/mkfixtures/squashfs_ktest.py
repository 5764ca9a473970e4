#!/usr/bin/env python3
"""The test image's squashfs fixtures: a small tree made into an xz image and
a gzip one by mksquashfs, written as a header with both images' bytes and,
for each regular file of the tree, its path, size and CRC32 (the guest's
crc32_le over the bytes it reads must give the same)."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zlib


def powerpc_code(n):
    """n bytes of PowerPC machine code, which xz packs as it packs busybox
    (to about 37%): the text of the cross C library, there wherever the
    cross compiler is."""
    libc = subprocess.run(["powerpc-linux-gnu-gcc-12", "-print-file-name=libc.so.6"], check=True,
                          capture_output=True, text=True).stdout.strip()
    with tempfile.TemporaryDirectory() as tmp:
        text = os.path.join(tmp, "text")
        subprocess.run(["powerpc-linux-gnu-objcopy", "-O", "binary", "--only-section=.text", libc, text], check=True)
        with open(text, "rb") as f:
            data = f.read(n)
    assert len(data) == n, libc
    return data


def tree(root):
    r = random.Random(57)
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "bin", "deep", "er"))
    files = {
        "etc/hostname": b"morvu\n",
        "empty": b"",
        "bin/tool": powerpc_code(200000),
        "bin/deep/er/page": bytes(r.getrandbits(8) for _ in range(4096)),
        "bin/deep/text": b"squashfs in the guest\n" * 3000,
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("../etc/hostname", os.path.join(root, "bin", "name"))
    # A directory of several runs with an index, for the lookup figure.
    os.makedirs(os.path.join(root, "big"))
    for i in range(600):
        open(os.path.join(root, "big", "name-%04d-%s" % (i, "x" * (i % 40))), "w").close()
    return files


def carray(name, data):
    out = ["static const unsigned char %s[] __attribute__((aligned(8))) = {" % name]
    for i in range(0, len(data), 16):
        out.append("    " + "".join("0x%02x," % b for b in data[i:i + 16]))
    out.append("};")
    return "\n".join(out)


def main():
    out = sys.argv[1]
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    work = tempfile.mkdtemp()
    try:
        root = os.path.join(work, "root")
        files = tree(root)
        images = {}
        small = os.path.join(work, "small")
        os.makedirs(small)
        with open(os.path.join(small, "f"), "w") as f:
            f.write("gzip\n")
        for comp in ("xz", "gzip"):
            img = os.path.join(work, comp + ".sqfs")
            subprocess.run(["mksquashfs", root if comp == "xz" else small, img, "-comp", comp, "-b", "131072", "-all-root", "-noappend",
                            "-quiet", "-no-progress"], check=True, env=env, stdout=subprocess.DEVNULL)
            with open(img, "rb") as f:
                images[comp] = f.read()
    finally:
        shutil.rmtree(work)
    text = ["// Made by tools/mkfixtures/squashfs_ktest.py.", "#pragma once",
            carray("squashfs_ktest_xz", images["xz"]), carray("squashfs_ktest_gzip", images["gzip"]),
            "struct squashfs_ktest_file { const char *path; unsigned size; unsigned crc; };",
            "static const squashfs_ktest_file squashfs_ktest_files[] = {"]
    for name in sorted(files):
        text.append('    {"%s", %d, 0x%08xu},' % (name, len(files[name]), zlib.crc32(files[name])))
    text.append("};")
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(text) + "\n")
    os.replace(out + ".tmp", out)


main()
