#!/usr/bin/env python3
"""The router's factory flash: an erased chip (all 0xff) with the squashfs
root image at the start of the "rootfs" partition. The space behind the
image stays erased: the kernel cuts it off as "rootfs_data", and the first
JFFS2 mount there formats it."""
import argparse
import os
import struct
import sys

BLOCK = 0x10000


def build(root, offset, size):
    with open(root, "rb") as f:
        image = f.read()
    if image[:4] != b"hsqs":
        raise ValueError("%s is not a squashfs image" % root)
    used = struct.unpack_from("<Q", image, 40)[0]
    if offset % BLOCK:
        raise ValueError("the root partition must start on an erase block")
    # The data partition needs at least one block behind the image.
    if offset + used + BLOCK > size:
        raise ValueError("the image leaves no data partition")
    chip = bytearray(b"\xff" * size)
    chip[offset:offset + used] = image[:used]
    return bytes(chip)


def data_start(root, offset):
    """Where the kernel's split puts "rootfs_data": the first erase block
    after the image's bytes_used."""
    with open(root, "rb") as f:
        used = struct.unpack_from("<Q", f.read(48), 40)[0]
    return (offset + used + BLOCK - 1) // BLOCK * BLOCK


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="the squashfs image")
    ap.add_argument("--offset", type=lambda s: int(s, 0), default=0x40000, help="start of the rootfs partition")
    ap.add_argument("--size", type=lambda s: int(s, 0), default=16 << 20, help="chip size")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    try:
        chip = build(a.root, a.offset, a.size)
    except (OSError, ValueError) as e:
        print("mkflash: %s" % e, file=sys.stderr)
        return 1
    tmp = a.out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(chip)
    os.replace(tmp, a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
