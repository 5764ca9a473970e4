#!/usr/bin/env python3
"""A UBI volume out of a raw flash image: the volume table names it, each
block's volume header places its data as one LEB, and the LEB image is
what the host UBIFS tests read (an unmapped LEB is all 0xFF).

    ubi_extract.py FLASH VOLUME OUT   (VOLUME is a name or a number)
"""
import struct
import sys
import zlib

UBI_MAGIC_EC = b"UBI#"
UBI_MAGIC_VID = b"UBI!"
LAYOUT_VOL = 0x7FFFEFFF
VTBL_RECORD = 172


def _crc(data):
    # CRC-32 seeded with all ones and not inverted at the end.
    return zlib.crc32(data) ^ 0xFFFFFFFF


def _blocks(flash, peb):
    """(vol_id, lnum, sqnum, data) of every block with sound headers."""
    for p in range(0, len(flash) - peb + 1, peb):
        ec = flash[p:p + 64]
        if ec[:4] != UBI_MAGIC_EC or struct.unpack(">I", ec[60:64])[0] != _crc(ec[:60]):
            continue
        vid_off, data_off = struct.unpack(">II", ec[16:24])
        vid = flash[p + vid_off:p + vid_off + 64]
        if vid[:4] != UBI_MAGIC_VID or struct.unpack(">I", vid[60:64])[0] != _crc(vid[:60]):
            continue
        vol_id, lnum = struct.unpack(">II", vid[8:16])
        sqnum = struct.unpack(">Q", vid[40:48])[0]
        yield vol_id, lnum, sqnum, flash[p + data_off:p + peb]


def _newest(flash, peb):
    """Each (vol_id, lnum)'s data from its block of the highest sequence number."""
    best = {}
    for vol_id, lnum, sqnum, data in _blocks(flash, peb):
        if (vol_id, lnum) not in best or best[(vol_id, lnum)][0] < sqnum:
            best[(vol_id, lnum)] = (sqnum, data)
    return {k: v[1] for k, v in best.items()}


def volumes(flash, peb=128 << 10):
    """{name: (vol_id, reserved LEBs)} from the volume table."""
    lebs = _newest(flash, peb)
    table = lebs.get((LAYOUT_VOL, 0))
    if table is None:
        raise ValueError("no volume table")
    out = {}
    for i in range(len(table) // VTBL_RECORD):
        rec = table[i * VTBL_RECORD:(i + 1) * VTBL_RECORD]
        reserved = struct.unpack(">I", rec[0:4])[0]
        name_len = struct.unpack(">H", rec[14:16])[0]
        if reserved == 0 or struct.unpack(">I", rec[168:172])[0] != _crc(rec[:168]) or name_len > 127:
            continue
        out[rec[16:16 + name_len].decode()] = (i, reserved)
    return out


def extract(flash, volume, peb=128 << 10):
    """The LEB image of a volume given by name or number."""
    vols = volumes(flash, peb)
    by_id = {v[0]: v for v in vols.values()}
    vol_id, reserved = vols[volume] if volume in vols else by_id[int(volume)]
    lebs = _newest(flash, peb)
    size = None
    out = []
    for lnum in range(reserved):
        data = lebs.get((vol_id, lnum))
        if data is not None:
            size = len(data)
        out.append(data)
    if size is None:
        raise ValueError("volume %s maps no LEB" % volume)
    return b"".join(d if d is not None else b"\xff" * size for d in out)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        image = extract(f.read(), argv[2])
    with open(argv[3], "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
