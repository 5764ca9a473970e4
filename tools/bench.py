#!/usr/bin/env python3
"""Guest instructions per call of the tuned memory and checksum routines.

Boots the kernel under -icount shift=0 (one instruction = 1 ns of virtual
time; the 400 MHz time base gains 0.4 per instruction), stops it after
start-up through the gdb stub, calls each routine from gdb and reads the
time base that QEMU's monitor reports before and after.
"""
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h  # noqa: E402

CALLS = 8
DST, SRC = 0xc1000000, 0xc1100000
CASES = [
    ("call overhead (empty routine)", "(void)ppc_reloc_offset()"),
    ("memcpy 4096 bytes, aligned", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC)),
    ("memcpy 4096 bytes, source +1", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC + 1)),
    ("memset 4096 bytes of 0", "(void)memset((void*)%#x, 0, 4096)" % DST),
    ("memset 4096 bytes of 0xa5", "(void)memset((void*)%#x, 0xa5, 4096)" % DST),
    ("__csum_partial 1500 bytes", "(void)__csum_partial((void*)%#x, 1500, 0)" % SRC),
    ("csum_partial_copy_generic 1500 bytes",
     "(void)csum_partial_copy_generic((void*)%#x, (void*)%#x, 1500)" % (SRC, DST)),
]


def irq_bench():
    """The interrupt round trips, measured in the test image by its opt-in
    bench case (the boot-head probes would stop a counted run)."""
    dtb = h.build_dtb("firebox-t10", 128, "console=ttyS0,115200 ktest_manual=irq_bench ktest_skip=boot_head")
    r = h.boot(dtb=dtb, timeout=120, extra_args=["-icount", "shift=0"])
    lines = [l[len("bench: "):] for l in r.lines if l.startswith("bench: irq ")]
    if not lines:
        print(r.tail())
        sys.exit("bench: the interrupt bench printed nothing")
    print("interrupts (guest instructions, -icount shift=0):")
    for l in lines:
        print("  " + l)


def main():
    elf = h.image("morvu")
    dtb = h.build_dtb("firebox-t10", 128)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port, "file " + elf,
              "break machine_restart", "continue"]
    for name, call in CASES:
        script += ['echo @begin %s\\n' % name, "monitor info registers"]
        script += ["call " + call] * CALLS
        script += ['echo @end\\n', "monitor info registers"]
    script += ["kill"]
    gdbfile = os.path.join(os.path.dirname(dtb), "bench.gdb")
    with open(gdbfile, "w") as f:
        f.write("\n".join(script) + "\n")
    qemu = subprocess.Popen(["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-nographic",
                             "-no-reboot", "-icount", "shift=0", "-kernel", elf, "-dtb", dtb,
                             "-gdb", "tcp:127.0.0.1:%d" % port, "-S", "-monitor", "none",
                             "-serial", "null"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = subprocess.run(["gdb-multiarch", "-q", "-batch", "-x", gdbfile],
                             capture_output=True, text=True, timeout=120)
        out = out.stdout + out.stderr
    finally:
        qemu.kill()
        qemu.wait()
    # The monitor prints the time base as two decimal words.
    tbs = [int(hi) * 2**32 + int(lo) for hi, lo in re.findall(r"^TB (\d+) (\d+)", out, re.M)]
    if len(tbs) != 2 * len(CASES):
        print(out[-2000:])
        sys.exit("bench: could not read the time base")
    per = {}
    for i, (name, _) in enumerate(CASES):
        per[name] = (tbs[2 * i + 1] - tbs[2 * i]) * 2.5 / CALLS
    base = per[CASES[0][0]]
    print("guest instructions per call (%d calls each, -icount shift=0):" % CALLS)
    for name, _ in CASES:
        extra = "" if name == CASES[0][0] else "  (%.0f without the call overhead)" % (per[name] - base)
        print("  %-40s %8.1f%s" % (name, per[name], extra))
    irq_bench()


if __name__ == "__main__":
    main()
