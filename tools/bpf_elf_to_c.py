#!/usr/bin/env python3
"""Turns a BPF object file (ELF, either byte order) into a C header: one
array of instruction bytes, in the object's order, per function symbol of
the executable sections (bpf_PREFIX_NAME), and the list of relocations
that fall inside it. An object carrying type information also gets its .BTF bytes as they stand
(a loader must still fill in the data sections' sizes and offsets, from the
section and variable tables given beside them), and each function its
function and line records from .BTF.ext, in instructions from its start.

Beside those, what a loader needs to load the object as it is: for each
entry (a function outside .text) the linked program, bpf_linked_NAME (the
entry, then every function it reaches by BPF-to-BPF calls, once each in
first-call order, each call pointing at its callee), its map loads
(instruction, map symbol), one function record per linked function and
its line records in the linked layout; the .BTF with its data sections
sized and its variables placed (bpf_PREFIX_btf_loadable); and the maps
of section .maps with their shape (bpf_PREFIX_maps).

A relocation the loader could not apply (a type other than a 64-bit
immediate or a call, or one against a data section), an extern variable,
a data section without variables or a field-relocation record stops the
build.

Usage: bpf_elf_to_c.py OBJECT OUTPUT.h [PREFIX]   (PREFIX defaults to obj)
"""
import struct
import sys

R_BPF_64_64 = 1
R_BPF_64_32 = 10
BPF_JMP_CALL = 0x85
BPF_PSEUDO_CALL = 1

# Bytes after the 12-byte common record, by kind.
BTF_EXTRA = {1: lambda v: 4, 3: lambda v: 12, 4: lambda v: 12 * v, 5: lambda v: 12 * v, 6: lambda v: 8 * v,
             13: lambda v: 8 * v, 14: lambda v: 4, 15: lambda v: 12 * v, 17: lambda v: 4, 19: lambda v: 12 * v}


def die(src, text):
    sys.exit("%s: %s" % (src, text))


class Btf:
    """The type records of a .BTF section: parsed, resolved, patched."""

    def __init__(self, blob, e):
        self.blob = bytearray(blob)
        self.e = e
        hlen, type_off, type_len, str_off, _ = struct.unpack_from(e + "IIIII", blob, 4)
        self.hlen = hlen
        self.strs = hlen + str_off
        self.types = [None]  # id 0 is void
        p = hlen + type_off
        end = p + type_len
        while p < end:
            name_off, info, size_type = struct.unpack_from(e + "III", blob, p)
            kind, vlen = info >> 24 & 31, info & 0xffff
            self.types.append(dict(at=p, name=self.name(name_off), kind=kind, vlen=vlen, size_type=size_type,
                                   kflag=info >> 31))
            p += 12 + BTF_EXTRA.get(kind, lambda v: 0)(vlen)

    def name(self, off):
        start = self.strs + off
        return self.blob[start:self.blob.index(b"\0", start)].decode()

    def word(self, at):
        return struct.unpack_from(self.e + "I", self.blob, at)[0]

    def put(self, at, value):
        struct.pack_into(self.e + "I", self.blob, at, value)

    def members(self, tid):
        t = self.types[tid]
        return [(self.name(self.word(t["at"] + 12 + 12 * k)), self.word(t["at"] + 16 + 12 * k))
                for k in range(t["vlen"])]

    def skip_mods(self, tid):
        while self.types[tid] and self.types[tid]["kind"] in (8, 9, 10, 11, 18):
            tid = self.types[tid]["size_type"]
        return tid

    def size(self, tid):
        tid = self.skip_mods(tid)
        t = self.types[tid]
        if t["kind"] == 2:
            return 8
        if t["kind"] == 3:
            elem, _, n = struct.unpack_from(self.e + "III", self.blob, t["at"] + 12)
            return self.size(elem) * n
        if t["kind"] in (1, 4, 5, 6, 16, 19):
            return t["size_type"]
        raise ValueError("type %d has no size" % tid)


def btf_records(data, e, secs, src):
    """The function and line records of .BTF.ext by section name, each
    (byte offset in the section, fields...), or None without type info."""
    btf = next((s for s in secs if s["name"] == ".BTF"), None)
    ext = next((s for s in secs if s["name"] == ".BTF.ext"), None)
    if btf is None or ext is None:
        return None
    hlen, _, _, str_off, _ = struct.unpack_from(e + "IIIII", data, btf["off"] + 4)
    strs = btf["off"] + hlen + str_off

    def name(off):
        return data[strs + off:data.index(b"\0", strs + off)].decode()

    base = ext["off"]
    magic, = struct.unpack_from(e + "H", data, base)
    if magic != 0xeb9f:
        die(src, ".BTF.ext: bad magic")
    ehlen, f_off, f_len, l_off, l_len = struct.unpack_from(e + "IIIII", data, base + 4)
    # Field relocations resolve against the kernel's own types, which this
    # system does not have.
    if ehlen >= 32:
        _, core_len = struct.unpack_from(e + "II", data, base + 24)
        if core_len > 4:
            die(src, ".BTF.ext has field-relocation records, which no loader here can resolve")
    out = []
    for off, length, fields in ((f_off, f_len, 2), (l_off, l_len, 4)):
        recs = {}
        p = base + ehlen + off
        end = p + length
        if length:
            rec_size, = struct.unpack_from(e + "I", data, p)
            p += 4
            while p < end:
                sec_name, n = struct.unpack_from(e + "II", data, p)
                p += 8
                for _ in range(n):
                    recs.setdefault(name(sec_name), []).append(struct.unpack_from(e + "I" * fields, data, p))
                    p += rec_size
        out.append(recs)
    return out[0], out[1]


def c_bytes(out, decl, blob, per_line):
    out.append(decl + " = {")
    for k in range(0, len(blob), per_line):
        out.append("    " + ", ".join("0x%02x" % b for b in blob[k:k + per_line]) + ",")
    out.append("};")


def main(src, dst, prefix):
    data = open(src, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        die(src, "not a 64-bit ELF object")
    e = ">" if data[5] == 2 else "<"
    shoff, = struct.unpack_from(e + "Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from(e + "HHH", data, 0x3a)
    secs = []
    for i in range(shnum):
        name, typ, flags, _, off, size, link, info, _, entsize = struct.unpack_from(
            e + "IIQQQQIIQQ", data, shoff + i * shentsize)
        secs.append(dict(name=name, type=typ, flags=flags, off=off, size=size, link=link, info=info,
                         entsize=entsize))

    def cstr(tab, off):
        start = secs[tab]["off"] + off
        return data[start:data.index(b"\0", start)].decode()

    for s in secs:
        s["name"] = cstr(shstrndx, s["name"])

    def is_code(shndx):
        return shndx < len(secs) and bool(secs[shndx]["flags"] & 4)  # SHF_EXECINSTR

    def is_data(shndx):
        # Allocated and not code: .data, .rodata, .bss, and .maps itself.
        return 0 < shndx < len(secs) and bool(secs[shndx]["flags"] & 2) and not secs[shndx]["flags"] & 4

    symtab = next(i for i, s in enumerate(secs) if s["type"] == 2)
    syms = []
    st = secs[symtab]
    for k in range(st["size"] // 24):
        name, info, _, shndx, value, size = struct.unpack_from(e + "IBBHQQ", data, st["off"] + k * 24)
        syms.append(dict(name=cstr(st["link"], name), type=info & 15, shndx=shndx, value=value, size=size))
    maps_sec = next((i for i, s in enumerate(secs) if s["name"] == ".maps"), None)
    # Relocations by section: byte offset -> (type, symbol).
    relocs = {}
    for s in secs:
        if s["type"] == 9:  # SHT_REL
            for k in range(s["size"] // 16):
                off, info = struct.unpack_from(e + "QQ", data, s["off"] + k * 16)
                relocs.setdefault(s["info"], {})[off] = (info & 0xffffffff, syms[info >> 32])
    for shndx, rel in relocs.items():
        if not is_code(shndx):
            continue
        for off, (typ, sym) in sorted(rel.items()):
            if typ not in (R_BPF_64_64, R_BPF_64_32):
                die(src, "relocation type %d against %s in %s" % (typ, sym["name"] or "?", secs[shndx]["name"]))
            if typ == R_BPF_64_64 and is_data(sym["shndx"]) and sym["shndx"] != maps_sec:
                die(src, "%s is in data section %s, which no loader here places"
                    % (sym["name"] or secs[sym["shndx"]]["name"], secs[sym["shndx"]]["name"]))
    funcs = [s for s in syms if s["type"] == 2 and is_code(s["shndx"])]  # STT_FUNC
    btf_ext = btf_records(data, e, secs, src)
    out = ["/* Generated by tools/bpf_elf_to_c.py from %s. */" % src.split("/")[-1], "#pragma once", ""]
    # One definition when a program includes several of these headers.
    out.append("#ifndef BPF_OBJ_RELOC_DEFINED")
    out.append("#define BPF_OBJ_RELOC_DEFINED")
    out.append("struct bpf_obj_reloc { unsigned int insn; const char *symbol; };")
    out.append("struct bpf_obj_named { const char *name; unsigned int value; };")
    out.append("struct bpf_obj_map { const char *name; unsigned int type, key_size, value_size, max_entries, flags,"
               " key_type_id, value_type_id; };")
    out.append("#endif")
    out.append("")
    for sym in funcs:
        sec = secs[sym["shndx"]]
        code = data[sec["off"] + sym["value"]:sec["off"] + sym["value"] + sym["size"]]
        name = sym["name"]
        c_bytes(out, "static const unsigned char bpf_%s_%s[]" % (prefix, name), code, 8)
        mine = sorted((o, r) for o, r in relocs.get(sym["shndx"], {}).items()
                      if sym["value"] <= o < sym["value"] + sym["size"])
        out.append("static const struct bpf_obj_reloc bpf_%s_%s_relocs[] = {" % (prefix, name))
        for o, (_, rsym) in mine:
            out.append('    {%d, "%s"},' % ((o - sym["value"]) // 8, rsym["name"]))
        out.append("    {0, 0},")
        out.append("};")
        if btf_ext is not None:
            frecs, lrecs = btf_ext
            for kind, recs, width in (("func_info", frecs, 2), ("line_info", lrecs, 4)):
                mine = [r for r in recs.get(sec["name"], []) if sym["value"] <= r[0] < sym["value"] + sym["size"]]
                out.append("static const unsigned int bpf_%s_%s_%s[] = {" % (prefix, name, kind))
                for r in mine:
                    out.append("    " + ", ".join("%du" % v for v in ((r[0] - sym["value"]) // 8,) + r[1:width]) + ",")
                out.append("};")
        out.append("")

    def func_at(shndx, byte):
        f = next((f for f in funcs if f["shndx"] == shndx and f["value"] == byte), None)
        if f is None:
            die(src, "a call to byte %d of %s, where no function starts" % (byte, secs[shndx]["name"]))
        return f

    for entry in funcs:
        if secs[entry["shndx"]]["name"] == ".text":
            continue
        link_entry(out, data, e, src, secs, relocs, entry, func_at, btf_ext, maps_sec)

    btf = next((s for s in secs if s["name"] == ".BTF"), None)
    if btf is not None:
        blob = data[btf["off"]:btf["off"] + btf["size"]]
        if prefix == "obj":
            out.append("#define BPF_OBJ_HAS_BTF 1")
        c_bytes(out, "alignas(4) static const unsigned char bpf_%s_btf[]" % prefix, blob, 12)
        # Sizes of the data sections and offsets of their variables, which
        # the compiler leaves as zero in the type records.
        out.append("static const struct bpf_obj_named bpf_%s_sections[] = {" % prefix)
        for s in secs:
            if s["flags"] & 2 and not s["flags"] & 4:  # SHF_ALLOC, not code
                out.append('    {"%s", %du},' % (s["name"], s["size"]))
        out.append("    {0, 0},")
        out.append("};")
        out.append("static const struct bpf_obj_named bpf_%s_variables[] = {" % prefix)
        for sym in syms:
            if sym["type"] == 1 and sym["shndx"] < len(secs):  # STT_OBJECT
                out.append('    {"%s", %du},' % (sym["name"], sym["value"]))
        out.append("    {0, 0},")
        out.append("};")
        types = Btf(blob, e)
        loadable(types, secs, syms, src)
        c_bytes(out, "alignas(4) static const unsigned char bpf_%s_btf_loadable[]" % prefix, types.blob, 12)
        out.append("static const struct bpf_obj_map bpf_%s_maps[] = {" % prefix)
        for m in map_table(types, syms, maps_sec, src):
            out.append('    {"%s", %s},' % (m[0], ", ".join("%du" % v for v in m[1:])))
        out.append("    {0, 0, 0, 0, 0, 0, 0, 0},")
        out.append("};")
        out.append("")
    open(dst, "w").write("\n".join(out) + "\n")


def link_entry(out, data, e, src, secs, relocs, entry, func_at, btf_ext, maps_sec):
    """The entry and every function it reaches, each call pointing at its
    callee in the linked layout."""
    order = [entry]
    start = {id(entry): 0}
    code = bytearray()
    map_loads = []
    k = 0
    while k < len(order):
        f = order[k]
        k += 1
        sec = secs[f["shndx"]]
        base = len(code) // 8
        body = bytearray(data[sec["off"] + f["value"]:sec["off"] + f["value"] + f["size"]])
        rel = relocs.get(f["shndx"], {})
        for i in range(len(body) // 8):
            at = f["value"] + 8 * i
            r = rel.get(at)
            if r is not None and r[0] == R_BPF_64_64:
                map_loads.append((base + i, r[1]["name"]))
            if body[8 * i] != BPF_JMP_CALL or body[8 * i + 1] & 15 != BPF_PSEUDO_CALL:
                continue
            imm, = struct.unpack_from(e + "i", body, 8 * i + 4)
            if r is None:
                callee = func_at(f["shndx"], at + 8 * (imm + 1))
            elif r[1]["type"] == 3:  # against a section: byte (imm + 1) * 8 of it
                callee = func_at(r[1]["shndx"], 8 * (imm + 1))
            else:
                callee = func_at(r[1]["shndx"], r[1]["value"])
            if id(callee) not in start:
                start[id(callee)] = sum(g["size"] for g in order) // 8
                order.append(callee)
            # The callee's place is known once it is in the order.
            struct.pack_into(e + "i", body, 8 * i + 4, start[id(callee)] - (base + i + 1))
        code += body
    name = entry["name"]
    c_bytes(out, "static const unsigned char bpf_linked_%s[]" % name, code, 8)
    out.append("static const struct bpf_obj_reloc bpf_linked_%s_maps[] = {" % name)
    for insn, sym in map_loads:
        out.append('    {%d, "%s"},' % (insn, sym))
    out.append("    {0, 0},")
    out.append("};")
    if btf_ext is not None:
        frecs, lrecs = btf_ext
        fout, lout = [], []
        for f in order:
            sec = secs[f["shndx"]]["name"]
            rec = next((r for r in frecs.get(sec, []) if r[0] == f["value"]), None)
            if rec is None:
                die(src, "%s has no function record" % f["name"])
            fout.append((start[id(f)], rec[1]))
            for r in lrecs.get(sec, []):
                if f["value"] <= r[0] < f["value"] + f["size"]:
                    lout.append((start[id(f)] + (r[0] - f["value"]) // 8,) + tuple(r[1:4]))
        lout.sort()
        for kind, recs in (("func_info", fout), ("line_info", lout)):
            out.append("static const unsigned int bpf_linked_%s_%s[] = {" % (name, kind))
            for r in recs:
                out.append("    " + ", ".join("%du" % v for v in r) + ",")
            out.append("};")
    out.append("")


def loadable(types, secs, syms, src):
    """Fills in the data sections' sizes and their variables' offsets."""
    by_name = {s["name"]: s for s in secs}
    for tid, t in enumerate(types.types):
        if t is None:
            continue
        if t["kind"] == 14 and types.word(t["at"] + 12) == 2:
            die(src, "extern variable %s: its linkage is not one a loader can give" % t["name"])
        if t["kind"] != 15:
            continue
        if not t["vlen"]:
            die(src, "data section %s has no variables" % t["name"])
        sec = by_name.get(t["name"])
        if sec is None:
            die(src, "data section %s is not in the object" % t["name"])
        types.put(t["at"] + 8, sec["size"])
        shndx = secs.index(sec)
        for v in range(t["vlen"]):
            ent = t["at"] + 12 + 12 * v
            var = types.types[types.word(ent)]
            sym = next((s for s in syms if s["name"] == var["name"] and s["shndx"] == shndx), None)
            if sym is None:
                die(src, "variable %s of %s has no symbol" % (var["name"], t["name"]))
            types.put(ent + 4, sym["value"])


def map_table(types, syms, maps_sec, src):
    """Each map of .maps: name, type, key and value sizes, max entries,
    flags, key and value type ids."""
    if maps_sec is None:
        return []
    vars_by_name = {t["name"]: tid for tid, t in enumerate(types.types) if t and t["kind"] == 14}
    table = []
    for sym in sorted((s for s in syms if s["shndx"] == maps_sec and s["type"] == 1), key=lambda s: s["value"]):
        if sym["name"] not in vars_by_name:
            die(src, "map %s has no type record" % sym["name"])
        shape = types.skip_mods(types.types[vars_by_name[sym["name"]]]["size_type"])
        if types.types[shape]["kind"] != 4:
            die(src, "map %s is not a structure" % sym["name"])
        fields = dict(type=0, max_entries=0, map_flags=0)
        key = value = 0
        for mname, mtype in types.members(shape):
            target = types.types[types.skip_mods(mtype)]
            if target["kind"] != 2:
                die(src, "map %s: member %s is not a pointer" % (sym["name"], mname))
            pointee = target["size_type"]
            if mname in fields:
                arr = types.types[types.skip_mods(pointee)]
                if arr["kind"] != 3:
                    die(src, "map %s: member %s does not point to an array" % (sym["name"], mname))
                fields[mname] = types.word(arr["at"] + 20)
            elif mname == "key":
                key = pointee
            elif mname == "value":
                value = pointee
            else:
                die(src, "map %s: unknown member %s" % (sym["name"], mname))
        table.append((sym["name"], fields["type"], types.size(key) if key else 0, types.size(value) if value else 0,
                      fields["max_entries"], fields["map_flags"], key, value))
    return table


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else "obj")
