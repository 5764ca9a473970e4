#!/usr/bin/env python3
"""Fail a build when one name is defined by more than one object.

A stand-in left beside the code that replaces it links silently when the
two differ in signature (each caller binds to the declaration it saw), when
the real one is an inline function in a header, or when both are members of
a static library (the linker pulls in whichever member it meets first).

Usage: check-one-definition.py [--nm NM] [--readelf READELF] [--stamp FILE] OBJECT...

Give the objects themselves, not an archive: two members of one archive may
share a file name. A name is the demangled symbol without its parameter
list, so overloads share it. It is reported when
  - strong definitions of it come from two or more objects, or
  - a strong definition in one object has the symbol of a function that
    another object has inline: an emitted copy (a weak definition in a
    COMDAT group) or, where every use was inlined, the function's entry in
    the debug information.
Allowed: overloads within one object, file-local names, and an explicit
weak definition that a strong one replaces (a generic routine with a tuned
one, a hook that a test overrides). Writes the stamp only when clean.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

STRONG = set("TDBRGS")
WEAK = set("WVu")
DIE = re.compile(r"^ <(\d+)><([0-9a-f]+)>: Abbrev Number: \d+ \((DW_TAG_\w+)\)")
ATTR = re.compile(r"^ +<[0-9a-f]+> +(DW_AT_\w+) *: (.*)$")
GROUP_MEMBER = re.compile(r"^ +\[ *\d+\] +(\S+)$")
STRING = re.compile(r"^\((?:indirect|indexed) (?:line )?string[^)]*\): (.*)$")


def run(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit("check-one-definition: %s failed: %s" % (cmd[0], out.stderr.strip()))
    return out.stdout


def nm_rows(nm, paths, demangle):
    cmd = [nm, "-A", "-p", "--defined-only", "-f", "sysv"] + (["-C"] if demangle else [])
    # Rows read "FILE:NAME|value|class|type|size|line|section"; the rest
    # are headers and blank lines. Split from the right: a demangled name
    # may hold a bar.
    rows = []
    for line in run(cmd + list(paths)).splitlines():
        if line.count("|") >= 6:
            f = line.rsplit("|", 6)
            rows.append((f[0].rstrip(), f[2].strip(), f[6].strip()))
    return rows


def strip_params(name):
    """'ns::f(int) const' -> 'ns::f'; data names come back unchanged."""
    s = name
    for suffix in (" const", " volatile", " &&", " &", " noexcept"):
        while s.endswith(suffix):
            s = s[: -len(suffix)]
    if not s.endswith(")"):
        return name
    depth = 0
    for i in range(len(s) - 1, -1, -1):
        if s[i] == ")":
            depth += 1
        elif s[i] == "(":
            depth -= 1
            if depth == 0:
                return s[:i]
    return name


def per_file(readelf, args, paths, keep=None):
    """readelf's listing as (object, line) pairs, read as it comes: the
    debug listing of a whole kernel runs to gigabytes. With `keep`, grep
    passes on only the lines that match it (and the file headers)."""
    obj = paths[0] if len(paths) == 1 else None
    cmd = [readelf] + args + list(paths)
    # Its warnings go to a file: a pipe left unread while the listing is
    # read would stop readelf once full (clang's optimised objects make it
    # warn of every location list of the objects after the first).
    errors = tempfile.TemporaryFile()
    src = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors)
    procs = [src]
    out = src.stdout
    if keep:
        filt = subprocess.Popen(["grep", "-E", "^File: |" + keep], stdin=src.stdout, stdout=subprocess.PIPE)
        src.stdout.close()
        procs.append(filt)
        out = filt.stdout
    for raw in out:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if line.startswith("File: "):
            obj = line[6:].strip()
        else:
            yield obj, line
    out.close()
    status = src.wait()
    errors.seek(0)
    err = errors.read().decode("utf-8", "replace")
    errors.close()
    if status != 0:
        sys.exit("check-one-definition: %s failed: %s" % (readelf, err.strip()))
    if keep and procs[1].wait() > 1:
        sys.exit("check-one-definition: grep failed")


def comdat_sections(readelf, paths):
    """(object, section name) of each section in a COMDAT group: where the
    compiler puts an inline function or template instance it emits. Other
    groups (a sanitizer's per-function sections) do not count."""
    found = set()
    in_comdat = False
    for obj, line in per_file(readelf, ["-g", "-W"], paths):
        if "group section [" in line:
            in_comdat = line.startswith("COMDAT group section")
            continue
        m = GROUP_MEMBER.match(line)
        if m and in_comdat:
            found.add((obj, m.group(1)))
    return found


def symbols(nm, readelf, paths):
    """(object, mangled, demangled, kind) for each global definition."""
    comdat = comdat_sections(readelf, paths)
    raw = nm_rows(nm, paths, False)
    pretty = nm_rows(nm, paths, True)
    if len(raw) != len(pretty):
        sys.exit("check-one-definition: nm listings differ in length")
    out = []
    for (head, cls, section), (phead, _, _) in zip(raw, pretty):
        obj, mangled = head.rsplit(":", 1)
        shown = phead[len(obj) + 1:]
        if cls in STRONG:
            kind = "strong"
        elif cls in WEAK:
            kind = "inline" if cls == "u" or (obj, section) in comdat else "weak"
        else:
            continue
        out.append((obj, mangled, shown, kind))
    return out


def inline_declared(readelf, paths):
    """(object, linkage name) of each external function an object's debug
    information shows declared inline, whether or not a copy was emitted."""
    found = set()
    dies = {}

    def flush(obj):
        for d in dies.values():
            if d["tag"] != "DW_TAG_subprogram" or not d.get("DW_AT_inline", "").startswith(("2", "3")):
                continue
            ref = d.get("DW_AT_specification")
            decl = dies.get(int(ref.strip("<>"), 16), {}) if ref else {}
            external = "DW_AT_external" in d or "DW_AT_external" in decl
            name = d.get("DW_AT_linkage_name") or decl.get("DW_AT_linkage_name")
            if not name and d["depth"] == "1":
                name = d.get("DW_AT_name")
            if external and name:
                found.add((obj, name))
        dies.clear()

    cur = None
    last = None
    # Only entries' heads and the attributes read below matter.
    keep = r"Abbrev Number: [1-9]|DW_AT_(inline|speci\w+|external|linkage_name|name) *:"
    for obj, line in per_file(readelf, ["--debug-dump=info"], paths, keep):
        if obj != last:
            flush(last)
            last = obj
        m = DIE.match(line)
        if m:
            cur = {"depth": m.group(1), "tag": m.group(3)}
            dies[int(m.group(2), 16)] = cur
            continue
        m = ATTR.match(line)
        if m and cur is not None:
            value = m.group(2).strip()
            s = STRING.match(value)
            cur[m.group(1)] = s.group(1) if s else value
    flush(last)
    return found


def clashes(syms, inlines):
    found = []
    by_name = collections.defaultdict(list)
    for obj, mangled, shown, kind in syms:
        if kind == "strong":
            by_name[strip_params(shown)].append((obj, shown))
    for name, entries in sorted(by_name.items()):
        if len({o for o, _ in entries}) > 1:
            found.append((name, sorted(set(entries))))
    # An out-of-line body beside an inline one of the same symbol.
    inline_at = collections.defaultdict(set)
    for obj, mangled, _, kind in syms:
        if kind == "inline":
            inline_at[mangled].add(obj)
    for obj, name in inlines:
        inline_at[name].add(obj)
    for obj, mangled, shown, kind in syms:
        if kind != "strong":
            continue
        others = sorted(inline_at.get(mangled, set()) - {obj})
        if others:
            found.append((strip_params(shown), [(obj, shown)] + [(o, shown + ", inline") for o in others]))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--stamp")
    ap.add_argument("inputs", nargs="+")
    args = ap.parse_args()
    found = clashes(symbols(args.nm, args.readelf, args.inputs),
                    inline_declared(args.readelf, args.inputs))
    for name, where in found:
        print("one definition per name: '%s' is defined by more than one object:" % name)
        for obj, shown in where:
            print("    %s: %s" % (os.path.relpath(obj), shown))
    if found:
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("%d objects checked\n" % len(args.inputs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
