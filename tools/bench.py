#!/usr/bin/env python3
"""Guest instructions per call of the tuned memory and checksum routines and
of the crypto library.

Boots the kernel under -icount shift=0 (one instruction = 1 ns of virtual
time; the 400 MHz time base gains 0.4 per instruction), stops it after
start-up through the gdb stub, calls each routine from gdb and reads the
time base that QEMU's monitor reports before and after. Then boots the test
image the same way and prints the "bench:" lines its suites measure (the
allocator and scheduler hot paths), the smallest figure of several boots.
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
OUTLEN, WORK, BIG = 0xc1200000, 0xc1300000, 0xc1400000
IMAGE_PAGE = 0xc0010000
CASES = [
    ("call overhead (empty routine)", "(void)ppc_reloc_offset()"),
    ("memcpy 4096 bytes, aligned", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC)),
    ("memcpy 4096 bytes, source +1", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC + 1)),
    ("memset 4096 bytes of 0", "(void)memset((void*)%#x, 0, 4096)" % DST),
    ("memset 4096 bytes of 0xa5", "(void)memset((void*)%#x, 0xa5, 4096)" % DST),
    ("__csum_partial 1500 bytes", "(void)__csum_partial((void*)%#x, 1500, 0)" % SRC),
    ("csum_partial_copy_generic 1500 bytes",
     "(void)csum_partial_copy_generic((void*)%#x, (void*)%#x, 1500)" % (SRC, DST)),
    ("chacha_block_generic, 20 rounds, 64 bytes",
     "(void)chacha_block_generic((unsigned int*)%#x, (unsigned char*)%#x, 20)" % (DST, DST + 0x100)),
    ("blake2s_compress_generic, 4096 bytes (64 blocks)",
     "(void)blake2s_compress_generic((blake2s_state*)%#x, (unsigned char*)%#x, 64, 64)" % (DST, SRC)),
    ("aes_encrypt, AES-128, one block",
     "(void)aes_encrypt((aes_key_context*)%#x, (unsigned char*)%#x, (unsigned char*)%#x)" % (DST, SRC, SRC)),
    ("lzo1x_1_compress, 4096 bytes of image text",
     "(void)lzo1x_1_compress((unsigned char*)%#x, 4096, (unsigned char*)%#x, (unsigned int*)%#x, (void*)%#x)"
     % (IMAGE_PAGE, SRC, OUTLEN, WORK)),
    ("lzo1x_decompress_safe, the image-text stream",
     "(void)lzo1x_decompress_safe((unsigned char*)%#x, $clen, (unsigned char*)%#x, (unsigned int*)%#x)"
     % (SRC, DST, OUTLEN + 16)),
    ("lzorle1x_1_compress, 4096 zero bytes",
     "(void)lzorle1x_1_compress((unsigned char*)%#x, 4096, (unsigned char*)%#x, (unsigned int*)%#x, (void*)%#x)"
     % (BIG, SRC, OUTLEN, WORK)),
    ("lzo1x_decompress_safe, the zero-page stream",
     "(void)lzo1x_decompress_safe((unsigned char*)%#x, $zlen, (unsigned char*)%#x, (unsigned int*)%#x)"
     % (SRC, DST, OUTLEN + 16)),
    ("mpi_powm, 2048-bit modulus, e = 65537", "(void)mpi_powm($r, $s, $e, $n)"),
]
# Set-up before a case's first measured call.
SETUP = {
    "chacha_block_generic, 20 rounds, 64 bytes": ["call (void)memset((void*)%#x, 0x5a, 64)" % DST],
    "blake2s_compress_generic, 4096 bytes (64 blocks)": ["call (void)memset((void*)%#x, 0, 120)" % DST],
    "aes_encrypt, AES-128, one block": [
        "call (void)aes_expandkey((aes_key_context*)%#x, (unsigned char*)%#x, 16)" % (DST, SRC)],
    "lzo1x_1_compress, 4096 bytes of image text": [],
    "lzorle1x_1_compress, 4096 zero bytes": ["call (void)memset((void*)%#x, 0, 4096)" % BIG],
}


def rsa_setup():
    """The RSA-2048 fixture's n and s as raw big-endian bytes in memory."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "kernel", "rsa2048_fixture.inc")
    text = open(path).read()
    values = {}
    for name in ("rsa_n", "rsa_s"):
        body = text.split("static const char %s[] =" % name)[1].split(";")[0]
        values[name] = bytes.fromhex("".join(re.findall(r'"([0-9A-F]+)"', body)))
    lines = []
    for i, name in enumerate(("rsa_n", "rsa_s")):
        addr = BIG + 0x1000 + 0x200 * i
        data = values[name].rjust(256, b"\0")
        lines.append("set {unsigned char[256]}%#x = {%s}" % (addr, ", ".join(str(b) for b in data)))
    lines += ["set $n = mpi_read_raw_data((void*)%#x, 256)" % (BIG + 0x1000),
              "set $s = mpi_read_raw_data((void*)%#x, 256)" % (BIG + 0x1200),
              "set $e = mpi_alloc_word(65537)", "set $r = mpi_alloc(0)"]
    return lines


def main():
    elf = h.image("morvu")
    dtb = h.build_dtb("firebox-t10", 128)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port, "file " + elf,
              "break machine_restart", "continue",
              # The 10 ms tick would land in the timed calls: mask it.
              "set $msr = $msr & ~0x8000"]
    setup = dict(SETUP)
    setup["mpi_powm, 2048-bit modulus, e = 65537"] = rsa_setup()
    for i, (name, call) in enumerate(CASES):
        if name.startswith("lzo1x_decompress_safe"):
            # The stream the case before wrote, and a fresh capacity.
            var = "$clen" if "$clen" in call else "$zlen"
            script += ["set %s = *(unsigned int*)%#x" % (var, OUTLEN), "set *(unsigned int*)%#x = 4096" % (OUTLEN + 16)]
        elif name.startswith("lzo"):
            script += ["set *(unsigned int*)%#x = 8192" % OUTLEN]
        script += setup.get(name, [])
        script += ['echo @begin %s\\n' % name, "monitor info registers"]
        script += ["call " + call] * CALLS
        script += ['echo @end\\n', "monitor info registers"]
    script += ["kill"]
    gdbfile = os.path.join(os.path.dirname(dtb), "bench.gdb")
    with open(gdbfile, "w") as f:
        f.write("\n".join(script) + "\n")
    qemu = subprocess.Popen(["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-nographic",
                             "-no-reboot", "-icount", "shift=0,sleep=off", "-kernel", elf, "-dtb", dtb,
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
        print("  %-50s %10.1f%s" % (name, per[name], extra))


# Figures the in-kernel suites print: "bench: NAME N instructions" (one or
# more "LABEL N" pairs on a line).
BENCH_BOOTS = 3
BENCH_NUMBER = re.compile(r"(\d+)( instructions)?")


def suite_figures():
    best = {}
    order = []
    for _ in range(BENCH_BOOTS):
        # The boot head's debug-event probes stop QEMU while it counts
        # instructions; the other suites run.
        r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head ktest_manual=time_long",
                   extra_args=["-icount", "shift=0"])
        for line in r.lines:
            if not line.startswith("bench: "):
                continue
            key = BENCH_NUMBER.sub("#", line)
            nums = [int(n) for n, _ in BENCH_NUMBER.findall(line)]
            if key not in best:
                best[key] = (nums, line)
                order.append(key)
            elif sum(nums) < sum(best[key][0]):
                best[key] = (nums, line)
    if not order:
        sys.exit("bench: the test image printed no figures")
    print("in-kernel figures (smallest of %d boots, -icount shift=0):" % BENCH_BOOTS)
    for key in order:
        print("  " + best[key][1])


if __name__ == "__main__":
    main()
    suite_figures()
