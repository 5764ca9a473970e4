#!/usr/bin/env python3
"""Guest instructions per call of the tuned memory and checksum routines, of
the crypto library and of the trap and emulation paths.

Boots the kernel under -icount shift=0 (one instruction = 1 ns of virtual
time; the 400 MHz time base gains 0.4 per instruction), stops it after
start-up through the gdb stub, calls each routine from gdb and reads the
time base that QEMU's monitor reports before and after; the trap cases do
the same in the test image. Then boots the test image the same way and
prints the "bench:" lines its suites measure (the allocator and scheduler
hot paths), the smallest figure of several boots.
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


# Traps and emulation: a frame at REGS, an instruction word at INSN, data
# at DATA; a user page at 0x10000000 through a directory of the boot task's
# own (built in DIR, its table and page after it).
REGS, INSN, DATA, DIR = 0xc1500000, 0xc1500400, 0xc1500800, 0xc1600000
USER_PAGE = 0x10000000
TRAP_CASES = [
    ("call overhead (empty routine)", "(void)ppc_reloc_offset()"),
    ("exception_table_search, kernel table, an entry",
     "(void)exception_table_search(__start___ex_table, $exn, $exhit)"),
    ("exception_table_search, kernel table, a miss",
     "(void)exception_table_search(__start___ex_table, $exn, $exhit + 2)"),
    ("__copy_tofrom_user, 1 byte, mapped", "(void)__copy_tofrom_user((void*)%#x, (void*)%#x, 1)" % (DATA + 0x100, USER_PAGE)),
    ("__copy_tofrom_user, 1 byte, unmapped user page",
     "(void)__copy_tofrom_user((void*)%#x, (void*)%#x, 1)" % (DATA + 0x100, USER_PAGE + 0x1000)),
    ("fix_alignment, unaligned lwz", "(void)fix_alignment((pt_regs*)%#x)" % REGS),
    ("spe_fp_complete, efsadd with a denormal", "(void)spe_fp_complete((pt_regs*)%#x)" % (REGS + 0x100)),
    ("spe_fp_complete, efdmul", "(void)spe_fp_complete((pt_regs*)%#x)" % (REGS + 0x200)),
    ("spent WARN_ON_ONCE (trap, table search, return)", "(void)'(anonymous namespace)::trap_warn_once'()"),
]


def trap_setup():
    def frame(at, nip, msr, trap, gprs, dar=0):
        lines = ["set {unsigned int[46]}%#x = {0}" % at]
        for n, v in gprs.items():
            lines.append("set *(unsigned int*)%#x = %#x" % (at + 4 * n, v))
        lines += ["set *(unsigned int*)%#x = %#x" % (at + 128, nip), "set *(unsigned int*)%#x = %#x" % (at + 132, msr),
                  "set *(unsigned int*)%#x = %#x" % (at + 160, trap), "set *(unsigned int*)%#x = %#x" % (at + 164, dar)]
        return lines
    table, page = DIR + 0x1000, DIR + 0x2000
    user = ["set *(unsigned int*)%#x = %#x" % (DIR + 4 * (USER_PAGE >> 22), table),
            "set *(unsigned int*)%#x = %#x" % (table, (page - 0xc0000000) | 0x3f),
            "set init_task.thread.page_dir = %#x" % DIR,
            # efsadd r5,r3,r4 and efdmul r5,r3,r4 on the user page.
            "set *(unsigned int*)%#x = 0x10a322c0" % page, "set *(unsigned int*)%#x = 0x10a322e8" % (page + 4),
            "set init_task.thread.spe_high_halves[3] = 0x3ff80000",
            "set init_task.thread.spe_high_halves[4] = 0x400a0000"]
    align = ["set *(unsigned int*)%#x = 0x80a60001" % INSN]  # lwz r5,1(r6)
    align += frame(REGS, INSN, 0x00029000, 0x600, {6: DATA}, DATA + 1)
    spe = frame(REGS + 0x100, USER_PAGE, 0x0200d000, 0x2030, {3: 0x3f800000, 4: 0x00000001})
    spe += frame(REGS + 0x200, USER_PAGE + 4, 0x0200d000, 0x2030, {3: 0x00000000, 4: 0x12345678})
    search = ["set $exn = (unsigned int)(__stop___ex_table - __start___ex_table)",
              "set $exhit = (unsigned long)&__start___ex_table[$exn / 3].insn + __start___ex_table[$exn / 3].insn"]
    return {
        "exception_table_search, kernel table, an entry": search,
        "__copy_tofrom_user, 1 byte, mapped": user,
        "fix_alignment, unaligned lwz": align,
        "spe_fp_complete, efsadd with a denormal": spe,
        # The first call reports; the measured ones find the record spent.
        "spent WARN_ON_ONCE (trap, table search, return)": ["call (void)'(anonymous namespace)::trap_warn_once'()"],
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


def run(elf, cases, setup, bootargs=None):
    """Guest instructions per call of each case, measured in one gdb session."""
    dtb = h.build_dtb("firebox-t10", 128, bootargs)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port, "file " + elf,
              "break machine_restart", "continue",
              # The 10 ms tick would land in the timed calls: mask it.
              "set $msr = $msr & ~0x8000"]
    for i, (name, call) in enumerate(cases):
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
    script += ['printf "@records %d\\n", (int)(__stop___bug_table - __start___bug_table)',
               'printf "@entries %d\\n", (int)(__stop___ex_table - __start___ex_table)', "kill"]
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
                             capture_output=True, text=True, timeout=300)
        out = out.stdout + out.stderr
    finally:
        qemu.kill()
        qemu.wait()
    # The monitor prints the time base as two decimal words.
    tbs = [int(hi) * 2**32 + int(lo) for hi, lo in re.findall(r"^TB (\d+) (\d+)", out, re.M)]
    if len(tbs) != 2 * len(cases):
        print(out[-2000:])
        sys.exit("bench: could not read the time base")
    per = {}
    for i, (name, _) in enumerate(cases):
        per[name] = (tbs[2 * i + 1] - tbs[2 * i]) * 2.5 / CALLS
    records = re.search(r"^@records (\d+)", out, re.M)
    entries = re.search(r"^@entries (\d+)", out, re.M)
    per["$exn"] = int(entries.group(1)) if entries else "?"
    return per, int(records.group(1)) if records else None


def report(cases, per, base_name):
    """One line per case, with the call overhead taken off."""
    base = per[base_name]
    for name, _ in cases:
        extra = "" if name == base_name else "  (%.0f without the call overhead)" % (per[name] - base)
        print("  %-50s %10.1f%s" % (name, per[name], extra))


def main():
    setup = dict(SETUP)
    setup["mpi_powm, 2048-bit modulus, e = 65537"] = rsa_setup()
    per, _ = run(h.image("morvu"), CASES, setup)
    print("guest instructions per call (%d calls each, -icount shift=0):" % CALLS)
    report(CASES, per, CASES[0][0])
    # Traps and emulation run in the test image, whose warning site and
    # user page the cases use; its boot-head probes would stop the count.
    per, records = run(h.image("morvu-test"), TRAP_CASES, trap_setup(), "ktest_skip=boot_head")
    print("traps and emulation (%d calls each):" % CALLS)
    report(TRAP_CASES, per, TRAP_CASES[0][0])
    # The failed copy faults twice: the access, then its byte-by-byte retry.
    fault = (per["__copy_tofrom_user, 1 byte, unmapped user page"] - per["__copy_tofrom_user, 1 byte, mapped"]) / 2
    print("  %-50s %10.1f" % ("one user-copy fault, miss to fix-up", fault))
    if records is not None:
        print("  (%d bug records, searched linearly by a spent WARN_ON_ONCE; %s exception-table entries)"
              % (records, per.get("$exn", "?")))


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
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head",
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
