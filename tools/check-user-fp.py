#!/usr/bin/env python3
"""Fails when a user program holds a classic floating-point instruction:
the processor has none, so the first one would trap in the program."""
import re
import subprocess
import sys

# Loads, stores, arithmetic and status-register moves of the classic unit;
# the SPE's own floating point (efs*, evfs*) is allowed.
CLASSIC = re.compile(r"^(f[a-z]+\.?|lf[sd]u?x?|stf[sd]u?x?|stfiwx|mffs\.?|mtfs[a-z0-9]*\.?|mcrfs)$")


def main():
    bad = []
    for path in sys.argv[1:]:
        out = subprocess.run(["powerpc-linux-gnu-objdump", "-d", "--no-show-raw-insn", path],
                             check=True, capture_output=True, text=True).stdout
        # "bl 1f; .long X; 1:" puts a data word in the code (C library start
        # code): a bl to the address two words on marks the word between.
        data_at = None
        for line in out.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(\S*)", line)
            if not m:
                continue
            addr = int(m.group(1), 16)
            if addr == data_at:
                continue
            if m.group(2) == "bl" and re.match(r"^[0-9a-f]+$", m.group(3)) and int(m.group(3), 16) == addr + 8:
                data_at = addr + 4
            if CLASSIC.match(m.group(2)):
                bad.append("%s: %s" % (path, line.strip()))
    for b in bad:
        print("floating-point instruction in a user program: " + b, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
