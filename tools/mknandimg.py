#!/usr/bin/env python3
"""Raw NAND chip images for the simulated chip: a plain image laid into
pages, each followed by an erased (0xFF) spare area, with optional factory
bad blocks (marker byte cleared in the first page's spare area). ECC is
never computed here: the guest writes it through the MTD write path.

  mknandimg.py image --in PLAIN --out IMG [--page 2048 --oob 64 --ppb 64
               --blocks N --bad B ...]
  mknandimg.py onfi --out PAGES --page 2048 --oob 64 --ppb 64 --blocks N
               [--timing-modes 0x3f --ecc-bits 1]    three ONFI copies
  mknandimg.py crc TEXT                              parameter-page CRC
"""
import argparse
import struct
import sys


def param_crc16(data, crc=0x4F4E):
    """CRC-16, polynomial 0x8005, most significant bit first, no reflection
    or final XOR, seeded with 0x4F4E."""
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def layout(plain, page, oob, ppb, blocks, bad):
    stride = page + oob
    out = bytearray(b"\xff" * (stride * ppb * blocks))
    if len(plain) > page * ppb * blocks:
        sys.exit("mknandimg: the image does not fit the chip")
    for i in range(0, len(plain), page):
        chunk = plain[i:i + page]
        at = (i // page) * stride
        out[at:at + len(chunk)] = chunk
    marker = 0 if page > 512 else 5
    for b in bad:
        out[b * ppb * stride + page + marker] = 0
    return out


def onfi_page(page, oob, ppb, blocks, timing_modes, ecc_bits):
    p = bytearray(256)
    p[0:4] = b"ONFI"
    struct.pack_into("<H", p, 4, 1 << 5)
    p[14] = 3
    p[32:44] = b"MICRON".ljust(12)
    p[44:64] = b"MORVU NAND SIM".ljust(20)
    struct.pack_into("<IH", p, 80, page, oob)
    struct.pack_into("<II", p, 92, ppb, blocks)
    p[100] = 1
    p[102] = 1
    p[112] = ecc_bits
    struct.pack_into("<H", p, 129, timing_modes)
    struct.pack_into("<HHHH", p, 133, 600, 3000, 25, 500)
    struct.pack_into("<H", p, 254, param_crc16(p[:254]))
    return bytes(p) * 3


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("image", "onfi"):
        s = sub.add_parser(name)
        s.add_argument("--out", required=True)
        s.add_argument("--page", type=int, default=2048)
        s.add_argument("--oob", type=int, default=64)
        s.add_argument("--ppb", type=int, default=64)
        s.add_argument("--blocks", type=int, default=64)
        if name == "image":
            s.add_argument("--in", dest="inp", required=True)
            s.add_argument("--bad", type=int, action="append", default=[])
        else:
            s.add_argument("--timing-modes", type=lambda v: int(v, 0), default=1)
            s.add_argument("--ecc-bits", type=int, default=1)
    c = sub.add_parser("crc")
    c.add_argument("text")
    a = ap.parse_args()
    if a.cmd == "crc":
        print("%04x" % param_crc16(a.text.encode()))
        return
    if a.cmd == "onfi":
        data = onfi_page(a.page, a.oob, a.ppb, a.blocks, a.timing_modes, a.ecc_bits)
    else:
        with open(a.inp, "rb") as f:
            data = layout(f.read(), a.page, a.oob, a.ppb, a.blocks, a.bad)
    with open(a.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
