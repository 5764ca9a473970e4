#!/usr/bin/env python3
"""Write a router firmware image: the vendor's 512-byte header, the kernel
blob and the root image behind it.

Only the fields the firmware splitter reads are filled: the version word
(little-endian) and, big-endian, the kernel data offset, the kernel data
length and the root offset (at 128/132/136 for version 1, at 116/120/124
for versions 2 and 3). The kernel is padded so the root starts on an
--align boundary; --root-offset, --kernel-offset, --kernel-length and
--version write other values for the damaged-header cases.
"""
import argparse
import struct
import sys

HEADER = 512
FIELDS = {1: 128, 2: 116, 3: 116}


def build(kernel, rootfs, version=1, align=0x10000, root_offset=None, kernel_offset=HEADER,
          kernel_length=None):
    start = HEADER + len(kernel)
    aligned = (start + align - 1) // align * align if align else start
    data_len = aligned - HEADER
    hdr = bytearray(HEADER)
    struct.pack_into("<I", hdr, 0, version)
    base = FIELDS.get(version, 128)
    root = aligned if root_offset is None else root_offset
    struct.pack_into(">III", hdr, base, kernel_offset,
                     data_len if kernel_length is None else kernel_length, root)
    body = bytes(hdr) + kernel + bytes(aligned - start)
    if root_offset is not None and root_offset > len(body):
        body += b"\xff" * (root_offset - len(body))
    return body + rootfs


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--kernel", required=True)
    p.add_argument("--rootfs", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--version", type=int, default=1)
    p.add_argument("--align", type=lambda s: int(s, 0), default=0x10000)
    p.add_argument("--root-offset", type=lambda s: int(s, 0))
    p.add_argument("--kernel-offset", type=lambda s: int(s, 0), default=HEADER)
    p.add_argument("--kernel-length", type=lambda s: int(s, 0))
    a = p.parse_args(argv)
    with open(a.kernel, "rb") as f:
        kernel = f.read()
    with open(a.rootfs, "rb") as f:
        rootfs = f.read()
    img = build(kernel, rootfs, a.version, a.align, a.root_offset, a.kernel_offset, a.kernel_length)
    with open(a.out, "wb") as f:
        f.write(img)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
