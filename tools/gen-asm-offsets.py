#!/usr/bin/env python3
"""Turn the '->NAME value' markers of the compiled asm-offsets source into a header."""
import re
import sys

src, dst = sys.argv[1], sys.argv[2]
lines = ["// Generated from arch/powerpc/kernel/asm-offsets.cpp; do not edit.", "#pragma once"]
pat = re.compile(r'->(\w+)\s+\$?#?(-?\d+)')
with open(src) as f:
    for line in f:
        m = pat.search(line)
        if m:
            lines.append(f"#define {m.group(1)} {m.group(2)}")
out = "\n".join(lines) + "\n"
try:
    with open(dst) as f:
        if f.read() == out:
            sys.exit(0)
except FileNotFoundError:
    pass
with open(dst, "w") as f:
    f.write(out)
