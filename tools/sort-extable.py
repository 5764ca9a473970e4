#!/usr/bin/env python3
"""Sort a linked image's __ex_table in place and clear its unsorted word.

Entries are two 32-bit offsets, each relative to its own field: an entry
that moves by d bytes has both offsets corrected by -d, as the run-time
swap does. Usage: sort-extable.py IMAGE.elf
"""
import struct
import sys

TABLE = "__ex_table"
MARK = "__ex_table_unsorted"


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1:
            raise ValueError("not a 32-bit ELF file")
        self.e = ">" if data[5] == 2 else "<"
        self.data = data
        shoff, = self.unpack("I", 32)
        shentsize, shnum, shstrndx = self.unpack("HHH", 46)
        self.sections = []
        for i in range(shnum):
            f = self.unpack("IIIIIIIIII", shoff + i * shentsize)
            self.sections.append({"name_off": f[0], "type": f[1], "addr": f[3], "offset": f[4],
                                  "size": f[5], "link": f[6], "entsize": f[9]})
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self.cstr(strtab["offset"] + s["name_off"])

    def unpack(self, fmt, off):
        return struct.unpack_from(self.e + fmt, self.data, off)

    def cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def symbol(self, name):
        for s in self.sections:
            if s["type"] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 16):
                st_name, value = self.unpack("II", s["offset"] + 16 * i)
                if self.cstr(strtab["offset"] + st_name) == name:
                    return value
        return None

    def file_offset(self, addr, size):
        for s in self.sections:
            if s["type"] != 8 and s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
                return s["offset"] + addr - s["addr"]
        return None


def sort_table(elf):
    """Sorts the table in elf.data; returns the number of entries."""
    sec = elf.section(TABLE)
    if sec is None or sec["size"] == 0:
        return 0
    if sec["size"] % 8:
        raise ValueError("%s is not a whole number of entries" % TABLE)
    base, off = sec["addr"], sec["offset"]
    n = sec["size"] // 8
    entries = []
    for i in range(n):
        insn, fixup = elf.unpack("ii", off + 8 * i)
        at = base + 8 * i
        entries.append(((at + insn) & 0xffffffff, (at + 4 + fixup) & 0xffffffff))
    # A stable sort keeps the order of entries for one instruction.
    entries.sort(key=lambda e: e[0])
    for i, (insn, fixup) in enumerate(entries):
        at = base + 8 * i
        rel_insn = (insn - at + 2**31) % 2**32 - 2**31
        rel_fixup = (fixup - at - 4 + 2**31) % 2**32 - 2**31
        struct.pack_into(elf.e + "ii", elf.data, off + 8 * i, rel_insn, rel_fixup)
    return n


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: sort-extable.py IMAGE.elf")
    with open(argv[1], "rb") as f:
        elf = Elf(bytearray(f.read()))
    n = sort_table(elf)
    mark = elf.symbol(MARK)
    if mark is None:
        sys.exit("sort-extable: %s has no %s" % (argv[1], MARK))
    at = elf.file_offset(mark, 4)
    if at is None:
        sys.exit("sort-extable: %s lies in no loaded section" % MARK)
    struct.pack_into(elf.e + "I", elf.data, at, 0)
    with open(argv[1], "r+b") as f:
        f.write(elf.data)
    return n


if __name__ == "__main__":
    main(sys.argv)
