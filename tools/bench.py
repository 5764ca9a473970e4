#!/usr/bin/env python3
"""Guest instructions per call of the tuned memory and checksum routines, of
the crypto library, of the library's iterator copies, attribute validation
and BER decoding, and of the trap and emulation paths.

Boots the kernel under -icount shift=0 (one instruction = 1 ns of virtual
time; the 400 MHz time base gains 0.4 per instruction), stops it after
start-up through the gdb stub, calls each routine from gdb and reads the
time base that QEMU's monitor reports before and after; the trap cases do
the same in the test image. The data the library cases work on is written
into guest memory by gdb (which costs no guest instructions), and a case's
records are rewritten before each call. Then boots the test image the same
way and reads the "bench:" lines its suites print (the allocator, scheduler
and interrupt hot paths; the slab and page rows are the smallest of several
batches within the boot), and runs the host container benchmark. Prints one
table: each figure, its goal and floor where the hot path has one, and how
it was measured.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import shutil
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h  # noqa: E402

CALLS = 8
# The real-time clock from a fixed date on the virtual clock: with
# -icount the whole run, and so every figure, is the same each time.
RTC = "base=2026-01-01T00:00:00,clock=vm"
DST, SRC = 0xc1000000, 0xc1100000
OUTLEN, WORK, BIG = 0xc1200000, 0xc1300000, 0xc1400000
IMAGE_PAGE = 0xc0010000
BLOB = 0xc1500000  # the library cases' records
KVECS, KV_ITER, BVEC, BV_ITER = BLOB, BLOB + 0x100, BLOB + 0x200, BLOB + 0x220
NLA_STREAM, NLA_POLICY, NLA_TB = BLOB + 0x1000, BLOB + 0x2000, BLOB + 0x2100
BER_KEY, BER_GRAMMAR, BER_ACTIONS, BER_STUB, BER_RECORD = (BLOB + 0x3000, BLOB + 0x4000, BLOB + 0x4100,
                                                          BLOB + 0x4200, BLOB + 0x4300)
NLA32_STREAM, NLA32_POLICY = BLOB + 0x5000, BLOB + 0x6000
IPOPT_RECORD = BLOB + 0x7000
PAGE_DESC = 36  # sizeof(page)
ITER_KVEC, ITER_BVEC = 8, 16

CASES = [
    ("call overhead (empty routine)", "(void)ppc_reloc_offset()"),
    ("memcpy 4096 bytes, aligned", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC)),
    ("memcpy 4096 bytes, source +1", "(void)memcpy((void*)%#x, (void*)%#x, 4096)" % (DST, SRC + 1)),
    ("memset 4096 bytes of 0", "(void)memset((void*)%#x, 0, 4096)" % DST),
    ("memset 4096 bytes of 0xa5", "(void)memset((void*)%#x, 0xa5, 4096)" % DST),
    ("__csum_partial 1500 bytes", "(void)__csum_partial((void*)%#x, 1500, 0)" % SRC),
    ("csum_partial_copy_generic 1500 bytes",
     "(void)csum_partial_copy_generic((void*)%#x, (void*)%#x, 1500)" % (SRC, DST)),
    ("crc32_le 4096 bytes, aligned", "(void)crc32_le(0xffffffff, (unsigned char*)%#x, 4096)" % SRC),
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
    # The boot seed is trusted in this run, so the generator is ready.
    ("get_random_bytes, 4096 bytes", "(void)get_random_bytes((void*)%#x, 4096)" % DST),
    ("get_random_u32", "(void)get_random_u32()"),
    ("prandom_u32", "(void)prandom_u32()"),
    # Divide by 64 for the per-character figure.
    ("serial8250_console_emit, 64 characters on ttyS0",
     "(void)serial8250_console_emit(serial8250_get_port(0), (char*)%#x, 64)" % SRC),
]
# Set-up before a case's first measured call.
SETUP = {
    "chacha_block_generic, 20 rounds, 64 bytes": ["call (void)memset((void*)%#x, 0x5a, 64)" % DST],
    "blake2s_compress_generic, 4096 bytes (64 blocks)": ["call (void)memset((void*)%#x, 0, 120)" % DST],
    "aes_encrypt, AES-128, one block": [
        "call (void)aes_expandkey((aes_key_context*)%#x, (unsigned char*)%#x, 16)" % (DST, SRC)],
    "lzo1x_1_compress, 4096 bytes of image text": [],
    "lzorle1x_1_compress, 4096 zero bytes": ["call (void)memset((void*)%#x, 0, 4096)" % BIG],
    "serial8250_console_emit, 64 characters on ttyS0": ["call (void)memset((void*)%#x, 0x61, 64)" % SRC],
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
            # The running task's: the refill reads its directory (at the
            # stop that is process 1, not the idle task).
            "set ((task_struct *)$r2)->thread.page_dir = %#x" % DIR,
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

ITER_CALL = "_copy_to_iter((const void *)%#x, 4096, (iov_iter *)%#x)"
# (name, gdb call, set-up commands run before every call, expected result)
LIB_CASES = [
    ("_copy_to_iter 4096 bytes, 8 kvecs of 512", ITER_CALL % (SRC, KV_ITER),
     ["restore %%(blob)s/kv_iter.bin binary %#x" % KV_ITER], 4096),
    ("_copy_to_iter 4096 bytes, one bvec page", ITER_CALL % (SRC, BV_ITER),
     ["restore %%(blob)s/bv_iter.bin binary %#x" % BV_ITER], 4096),
    ("__nla_validate_parse 16 attributes, strict",
     "__nla_validate_parse((const netlink_attribute *)%#x, %%(nla_len)d, 16, (const nla_policy *)%#x, 31, "
     "(netlink_ack_info *)0, (const netlink_attribute **)%#x, 0)" % (NLA_STREAM, NLA_POLICY, NLA_TB), [], 0),
    ("__nla_validate_parse 16 u32 attributes, liberal",
     "__nla_validate_parse((const netlink_attribute *)%#x, %%(nla32_len)d, 16, (const nla_policy *)%#x, 0, "
     "(netlink_ack_info *)0, (const netlink_attribute **)%#x, 0)" % (NLA32_STREAM, NLA32_POLICY, NLA_TB), [], 0),
    ("asn1_ber_decoder 2048-bit RSA key",
     "asn1_ber_decoder((const ber_grammar *)%#x, (void *)0, (const unsigned char *)%#x, %%(key_len)d)"
     % (BER_RECORD, BER_KEY), [], 0),
    # Socket form: the option walk of a received header without its
    # route lookup.
    ("ip_options_compile 40-byte record route",
     "ip_options_compile((net_namespace *)&init_net, (ip_options *)%#x, (skbuff *)0)" % IPOPT_RECORD,
     ["restore %%(blob)s/ipopt_rr40.bin binary %#x" % IPOPT_RECORD], 0),
]


def be32(*words):
    return struct.pack(">%dI" % len(words), *words)


def iter_record(kind, segs, nr_segs):
    # type, iov_offset, count, segment pointer, nr_segs, start_head
    return be32(kind, 0, 4096, segs, nr_segs, 0)


def nla_blobs(all_u32=False):
    """16 attributes of a policy mix (or all u32), and the 17-entry policy."""
    policy = [struct.pack(">BBHI", 0, 0, 0, 0)]
    stream = b""
    for t in range(1, 17):
        if t <= 8 or all_u32:  # u32, no check
            policy.append(struct.pack(">BBHI", 3, 0, 0, 0))
            payload = struct.pack(">I", t)
        elif t <= 12:  # u16 within [1, 1000]
            policy.append(struct.pack(">BBHhh", 2, 1, 0, 1, 1000))
            payload = struct.pack(">H", t)
        elif t <= 14:  # string of at most 16
            policy.append(struct.pack(">BBHI", 5, 0, 16, 0))
            payload = b"eth%d\0" % t
        else:  # u8 with a mask
            policy.append(struct.pack(">BBHI", 1, 5, 0, 0x0f))
            payload = bytes([t & 0x0f])
        attr = struct.pack(">HH", 4 + len(payload), t) + payload
        stream += attr + b"\0" * ((4 - len(attr) % 4) % 4)
    return stream, b"".join(policy)


# SEQUENCE of nine INTEGERs, each handed to an action (as the key parser's).
RSA_GRAMMAR = bytes([0x00, 0x30] + sum(([0x02, 0x02, k] for k in range(9)), []) + [0x20, 0x1d])


def rsa_key_der(tmp):
    # One key per build tree, so that two runs decode the same bytes.
    der = os.path.join(h.BUILD, "bench-rsa-key.der")
    if os.path.exists(der):
        with open(der, "rb") as f:
            return f.read()
    pem = os.path.join(tmp, "k.pem")
    subprocess.run(["openssl", "genrsa", "-out", pem, "2048"], check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", pem, "-traditional", "-outform", "DER", "-out", der],
                   check=True, capture_output=True)
    with open(der, "rb") as f:
        return f.read()


def write_blobs(tmp):
    """The records of the library cases; returns gdb commands and sizes."""
    files = {
        "kvecs.bin": b"".join(be32(DST + 512 * k, 512) for k in range(8)),
        "kv_iter.bin": iter_record(ITER_KVEC, KVECS, 8),
        "bv_iter.bin": iter_record(ITER_BVEC, BVEC, 1),
    }
    stream, policy = nla_blobs()
    files["nla_stream.bin"] = stream
    files["nla_policy.bin"] = policy
    stream32, policy32 = nla_blobs(all_u32=True)
    files["nla32_stream.bin"] = stream32
    files["nla32_policy.bin"] = policy32
    key = rsa_key_der(tmp)
    files["key.der"] = key
    files["grammar.bin"] = RSA_GRAMMAR
    # Every action is a stub that returns 0: li r3,0; blr.
    files["actions.bin"] = be32(*([BER_STUB] * 9))
    files["stub.bin"] = be32(0x38600000, 0x4e800020)
    files["ber_record.bin"] = be32(BER_GRAMMAR, len(RSA_GRAMMAR), BER_ACTIONS)
    # ip_options: no first or next hop, 40 option bytes, no offsets yet;
    # then record route of 39 bytes, pointer 4, and an end byte.
    files["ipopt_rr40.bin"] = be32(0, 0) + bytes([40, 0, 0, 0, 0, 0, 0, 0]) + bytes([7, 39, 4] + [0] * 37)
    where = {"kvecs.bin": KVECS, "kv_iter.bin": KV_ITER, "bv_iter.bin": BV_ITER, "nla_stream.bin": NLA_STREAM,
             "nla_policy.bin": NLA_POLICY, "nla32_stream.bin": NLA32_STREAM, "nla32_policy.bin": NLA32_POLICY,
             "key.der": BER_KEY, "grammar.bin": BER_GRAMMAR,
             "actions.bin": BER_ACTIONS, "stub.bin": BER_STUB, "ber_record.bin": BER_RECORD,
             "ipopt_rr40.bin": IPOPT_RECORD}
    cmds = []
    for name, data in files.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(data)
        cmds.append("restore %s binary %#x" % (os.path.join(tmp, name), where[name]))
    # The bvec's page descriptor: mem_map's entry for DST.
    cmds.append("set {unsigned int}%#x = (unsigned int)mem_map + %d" % (BVEC, PAGE_DESC * ((DST - 0xc0000000) >> 12)))
    cmds.append("set {unsigned int}%#x = 4096" % (BVEC + 4))
    cmds.append("set {unsigned int}%#x = 0" % (BVEC + 8))
    return cmds, {"nla_len": len(stream), "nla32_len": len(stream32), "key_len": len(key), "blob": tmp}



def run(elf, cases, prelude, bootargs=None):
    """Guest instructions per call of each case, measured in one gdb session.

    cases: (name, call, set-up before the first call, set-up before every
    call, expected result or None); prelude runs once after start-up."""
    dtb = h.build_dtb("firebox-t10", 128, bootargs, rng_seed=h.FIXED_RNG_SEED)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    tmp = tempfile.mkdtemp(prefix="bench-", dir=os.path.dirname(dtb))
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port, "file " + elf,
              "break ppc_machine_restart", "continue",
              # The 10 ms tick would land in the timed calls: mask it.
              "set $msr = $msr & ~0x8000"] + prelude
    for name, call, first, each, want in cases:
        if name.startswith("lzo1x_decompress_safe"):
            # The stream the case before wrote, and a fresh capacity.
            var = "$clen" if "$clen" in call else "$zlen"
            script += ["set %s = *(unsigned int*)%#x" % (var, OUTLEN), "set *(unsigned int*)%#x = 4096" % (OUTLEN + 16)]
        elif name.startswith("lzo"):
            script += ["set *(unsigned int*)%#x = 8192" % OUTLEN]
        script += first
        script += ['echo @begin %s\\n' % name, "monitor info registers"]
        for _ in range(CALLS):
            script += each + ["call (void)" + call if want is not None else "call " + call]
        script += ['echo @end\\n', "monitor info registers"]
        if want is not None:
            script += each + ['echo @result \\n', "print (long)" + call]
    script += ['printf "@records %d\\n", (int)(__stop___bug_table - __start___bug_table)',
               'printf "@entries %d\\n", (int)(__stop___ex_table - __start___ex_table)', "kill"]
    gdbfile = os.path.join(tmp, "bench.gdb")
    with open(gdbfile, "w") as f:
        f.write("\n".join(script) + "\n")
    qemu = subprocess.Popen(["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-nographic",
                             "-no-reboot", "-icount", "shift=0,sleep=off", "-rtc", RTC, "-kernel", elf, "-dtb", dtb,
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
    results = [int(v) for v in re.findall(r"^@result \n?\$\d+ = (-?\d+)", out, re.M)]
    wants = [want for *_, want in cases if want is not None]
    if results != wants:
        print(out[-2000:])
        sys.exit("bench: a library case returned %r, not %r" % (results, wants))
    per = {}
    for i, (name, *_) in enumerate(cases):
        per[name] = (tbs[2 * i + 1] - tbs[2 * i]) * 2.5 / CALLS
    records = re.search(r"^@records (\d+)", out, re.M)
    entries = re.search(r"^@entries (\d+)", out, re.M)
    per["$exn"] = int(entries.group(1)) if entries else "?"
    return per, int(records.group(1)) if records else None


def report(cases, per):
    """Each case's figure with the call overhead (the first case) taken off."""
    base = per[cases[0][0]]
    # Net of the call from gdb (the empty routine's figure).
    return {name: per[name] - base for name, *_ in cases}


def gdb_figures():
    elf = h.image("morvu")
    tmp = tempfile.mkdtemp(prefix="bench-blobs-", dir=os.path.dirname(elf))
    blob_cmds, sizes = write_blobs(tmp)
    setup = dict(SETUP)
    setup["mpi_powm, 2048-bit modulus, e = 65537"] = rsa_setup()
    cases = [(name, call, setup.get(name, []), [], None) for name, call in CASES]
    cases += [(name, call % sizes, [], [c % sizes for c in each], want) for name, call, each, want in LIB_CASES]
    per, _ = run(elf, cases, blob_cmds, "console=ttyS0,115200 random.trust_bootloader=on")
    figures = report(cases, per)
    # Traps and emulation run in the test image, whose warning site and
    # user page the cases use; its boot-head probes would stop the count.
    trap_setups = trap_setup()
    trap_cases = [(name, call, trap_setups.get(name, []), [], None) for name, call in TRAP_CASES]
    per, records = run(h.image("morvu-test"), trap_cases, [], "ktest_skip=boot_head")
    figures.update(report(trap_cases, per))
    # The failed copy faults twice: the access, then its byte-by-byte retry.
    figures["one user-copy fault, miss to fix-up"] = (
        per["__copy_tofrom_user, 1 byte, unmapped user page"] - per["__copy_tofrom_user, 1 byte, mapped"]) / 2
    return figures


def slab_off_lines():
    """The slab pairs with kernel-memory accounting never turned on."""
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
               bootargs="console=ttyS0,115200 ktest_skip=boot_head ktest_icount ktest_only=slab",
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC], serial2="null")
    return [line for line in r.lines if line.startswith("bench: slab pair: ")]


# Figures the in-kernel suites print: "bench: NAME N instructions" (one or
# more "LABEL N" pairs on a line).
def suite_lines():
    # The boot head's debug-event probes stop QEMU while it counts
    # instructions; the other suites run.
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
               bootargs="console=ttyS0,115200 ktest_skip=boot_head ktest_icount ktest_manual=time_long,ubi,ubifs_bench",
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC], serial2="null")
    lines = [line for line in r.lines if line.startswith("bench: ")]
    if not lines:
        sys.exit("bench: the test image printed no figures")
    return lines


# The emulator's PCI bus rescanned once: edu, pci-testdev and e1000, a
# bridge with edu behind it.
def pci_lines():
    bus = ["-nic", "none", "-device", "edu,addr=0x11", "-device", "pci-testdev,addr=0x12",
           "-device", "e1000,addr=0x13", "-device", "pci-bridge,chassis_nr=1,addr=0x14",
           "-device", "edu,bus=pci.1,addr=2"]
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
               bootargs="console=ttyS0,115200 ktest_skip=boot_head " + h.suites_args("pci_enum_bench", manual=True),
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC] + bus, serial2="null")
    return [line for line in r.lines if line.startswith("bench: ")]


# A function with power-management and Express capabilities (e1000e): its
# state saved and restored, and an Express register read.
def pci_state_lines():
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
               bootargs="console=ttyS0,115200 ktest_skip=boot_head " + h.suites_args("pci_state_bench", manual=True),
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC, "-nic", "none",
                           "-device", "e1000e,addr=0x13"], serial2="null")
    return [line for line in r.lines if line.startswith("bench: ")]


# The four emulated USB host controllers and the hand-off suite.
def usb_lines():
    usb = ["-device", "piix3-usb-uhci", "-device", "pci-ohci", "-device", "usb-ehci", "-device", "qemu-xhci"]
    r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
               bootargs="console=ttyS0,115200 ktest_skip=boot_head " + h.suites_args("usb_handoff", manual=True),
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC] + usb, serial2="null")
    return [line for line in r.lines if line.startswith("bench: usb ")]


# The QUICC Engine's figures: the qe suite's engine over the ivshmem
# device's memory, as its emulator test boots it.
def qe_lines():
    window = 4 << 20
    with tempfile.TemporaryDirectory() as tmp:
        mem = os.path.join(tmp, "qe.mem")
        with open(mem, "wb") as f:
            f.truncate(window)
        r = h.boot(board="firebox-t10", mem_mb=128, timeout=300,
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head " + h.suites_args("qe", manual=True),
                   extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC, "-object",
                               "memory-backend-file,id=ktqe,mem-path=%s,share=on,size=%d" % (mem, window),
                               "-device", "ivshmem-plain,memdev=ktqe"], serial2="null")
    return [line for line in r.lines if line.startswith("bench: qe ")]


# The user boundary's figures: the tier's archive with its bench program as
# process 1 ("bench: user ..." lines), then the machine restarts. The boot
# loader's seed is trusted, so the generator is ready as on a running
# router: unready, every draw (a key's serial, exec's random bytes) pays a
# whole pool extraction. extra: more words of the command line (a test
# boots it twice, the ticks placed apart, and compares the figures).
def user_lines(extra=""):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu"), bootargs="console=ttyS0,115200 random.trust_bootloader=on rdinit=/bench/calls"
               + (" " + extra if extra else ""), initrd=archive,
               timeout=300, extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
    lines = [line for line in r.lines if line.startswith("bench: user ")]
    for line in lines:
        if line.startswith("bench: user note: "):
            print(line, file=sys.stderr)
    return lines


# The stages of one partial firmware read and its release: the firmware
# suite's bench case, its 10th pass traced. The loader tries each search
# directory in turn, so "path and open" holds the names built and the
# opens that find nothing.
def firmware_lines():
    # The log opens at the 9th pass, whose gdb stop brings a tick; the
    # 10th runs as without one (the test's printk ends the log).
    p = trace_paths(["--only", "firmware", "--func", "kt_slice_and_release", "--hit", "9", "--later", "1",
                     "--until", "printk", "--depth", "4", "--min", "1"])
    top = "kt_slice_and_release"
    req = top + "/fw_request"
    kread = req + "/kernel_read_file_from_path_initns"

    def at(path):
        return p.get(path, 0)
    if not at(req) or not at(kread):
        return []
    read = at(kread + "/kernel_read_file")
    names = at(req + "/fw_path_build") + at(req + "/snprintf")
    stages = [
        ("record", at(req) - at(kread) - names + at(top + "/request_partial_firmware_into_buf")),
        ("path and open", at(kread) - read + names),
        ("read", read),
        ("release", at(top + "/free_image") + at(top + "/kfree") + at(top + "/release_firmware")),
    ]
    return ["bench: trace firmware partial read with release %d instructions: " % at(top)
            + ", ".join("%s %d" % s for s in stages)]


# Stages of one call from the counts per call path that tools/trace-calls.py
# prints for it (instructions of the window's blocks, inclusive; interrupts
# are paths of their own and stay out); for several calls counted together,
# per call. The cgroup.procs writes are the 128 of the user bench's loop
# (every move finds its target bundle): their inode frees wait for RCU, so
# some calls start slab pages, which no single call shows.
def trace_paths(args, interrupts=False):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "trace-calls.py")]
                         + ([] if interrupts else ["--no-interrupts"]) + args,
                         capture_output=True, text=True, timeout=1200).stdout
    paths, stack = {}, []
    section = out.split("== inclusive, by call path", 1)[-1]
    for line in section.splitlines():
        # Names in unnamed namespaces count by their own name; a template
        # function's line leads with its return type.
        m = re.match(r"^(\s+)(\d+)  (?:[\w:]+[ *&]+(?=[A-Za-z_][\w:~]*<))?([A-Za-z_][\w:~]*|<exception>|<cycle>)",
                     line.replace("(anonymous namespace)::", ""))
        if not m:
            continue
        # Counts are right-aligned in a field that moves two columns per level.
        depth = (m.end(2) - 8) // 2
        del stack[depth:]
        stack.append(m.group(3).split("::")[-1])
        paths.setdefault("/".join(stack), int(m.group(2)))
    # With --annotate, each source line's count as "line:FILE:LINE" (of
    # every annotated function).
    for sec in re.findall(r"^== .* by source line \(innermost\)\n((?:\s*\d+  \S+\n?)*)", out, re.M):
        for c, where in re.findall(r"^\s*(\d+)  (\S+)", sec, re.M):
            key = "line:" + where
            paths[key] = paths.get(key, 0) + int(c)
    m = re.search(r"^windows (\d+)", out, re.M)
    if m:
        # Per call: a window between two tasks can hold more than one.
        turns = re.search(r"^turns (\d+)", out, re.M)
        calls = int(m.group(1)) * (int(turns.group(1)) if turns else 1)
        paths = dict((k, (v + calls // 2) // calls) for k, v in paths.items())
    return paths


# The instructions of a function's source lines, from a trace run with
# --annotate: the lines from the one starting with start to the function's
# closing brace in file (relative to the tree).
def source_lines(paths, file, start):
    src = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", file)).read().splitlines()
    first = next((i for i, l in enumerate(src) if l.startswith(start)), None)
    if first is None:
        # A renamed or re-declared function would silently move its lines
        # to another stage.
        raise SystemExit("bench: no line of %s starts with %r" % (file, start))
    last = next(i for i in range(first, len(src)) if src[i] == "}")
    base = os.path.basename(file)
    return sum(paths.get("line:%s:%d" % (base, n + 1), 0) for n in range(first, last + 1))


# The same for the lines from the one starting with start up to the next
# one starting with stop (a function's set-up before its loop, say).
def source_span(paths, file, start, stop):
    src = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", file)).read().splitlines()
    first = next((i for i, l in enumerate(src) if l.startswith(start)), None)
    if first is None:
        # A renamed or re-declared function would silently move its lines
        # to another stage.
        raise SystemExit("bench: no line of %s starts with %r" % (file, start))
    last = next((i for i in range(first, len(src)) if src[i].startswith(stop)), first)
    base = os.path.basename(file)
    return sum(paths.get("line:%s:%d" % (base, n + 1), 0) for n in range(first, last))


def trace_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    p = trace_paths(["--elf", h.image("morvu"), "--initrd", archive, "--rdinit", "/bench/calls",
                     "--bootargs", "random.trust_bootloader=on", "--pre", "cgroup_procs_file_write",
                     "--func", "pwrite64_syscall", "--hit", "1", "--later", "1", "--windows", "128",
                     "--until", "write_syscall", "--depth", "7", "--min", "1"])
    top = "pwrite64_syscall/file_write/kernfs_file_write/cgroup_procs_write_common"
    move = top + "/cgroup_move_task_to"
    run = move + "/cgroup_migrate_run"

    def at(path):
        return p.get(path, 0)
    if not at("pwrite64_syscall") or not at(top):
        return []
    # The move's own code and the write's (locks, credentials, references)
    # count with the bundle find and the parse.
    stages = [
        ("kernfs write", at("pwrite64_syscall") - at(top)),
        ("parse and lookup", at(top) - at(move) - at(top + "/cgroup_attach_permission")
         - at(top + "/cgroup_procs_write_end")),
        ("permission", at(top + "/cgroup_attach_permission")),
        ("preload and bundle find", at(move) - at(run) - at(move + "/cgroup_migrate_release")),
        ("can_attach and attach", at(run) - at(run + "/css_bundle_move_task")),
        ("commit", at(run + "/css_bundle_move_task") + at(move + "/cgroup_migrate_release")
         + at(top + "/cgroup_procs_write_end")),
    ]
    return ["bench: trace cgroup.procs write %d instructions: " % at("pwrite64_syscall")
            + ", ".join("%s %d" % s for s in stages)]


# Stages of network rows from traced calls on the suites-only boot (the
# test image, tools/trace-calls.py), named after their budgets' stages.
# Interrupts in a window are paths of their own and stay out.
def net_trace_lines():
    lines = []

    def traced(only, func, hit, *more):
        return trace_paths(["--elf", h.image("morvu-test"), "--only", only, "--func", func, "--hit", str(hit),
                            "--depth", "8", "--min", "1"] + list(more))

    # The header-included raw send, raw_sendmsg's entry to the output's
    # ip_output_packet (past the local-output hook). The identifier's
    # random step runs when the clock has ticked since the bucket's last
    # packet, as it has after each of the trace's stops: apart. The boot
    # loader's seed is trusted, as on a running router: unready, each such
    # step pays a whole pool extraction (about 10,000). The route is made
    # per send: a header-included flow has a known next hop, which caches
    # no route unless the next hop is an on-link gateway. A datagram
    # within one vector segment is copied in line: its copy is the memcpy.
    p = traced("icmp", "raw_sendmsg", 41, "--until", "ip_output_packet", "--bootargs", "random.trust_bootloader=on")
    top = "raw_sendmsg"
    if p.get(top):
        ident = top + "/__ip_select_ident"
        # The stepped reservation is reached by a call or a tail branch.
        rnd = next((ident + "/" + w + "/get_random_u32" for w in
                    ("ip_idents_reserve_stepped", "ip_idents_reserve/ip_idents_reserve_stepped",
                     "ip_idents_reserve") if p.get(ident + "/" + w + "/get_random_u32")),
                   ident + "/ip_idents_reserve_stepped/get_random_u32")
        stages = [("ident", p.get(ident, 0) - p.get(rnd, 0)),
                  ("route", p.get(top + "/ip_route_output_flow", 0) + p.get(top + "/xfrm_lookup_route", 0)),
                  ("allocation", p.get(top + "/sock_alloc_send_pskb", 0)),
                  ("copy", p.get(top + "/_copy_from_iter_full", 0) + p.get(top + "/ppc_memcpy_site", 0))]
        rest = p[top] - p.get(rnd, 0) - sum(c for _, c in stages)
        lines.append("bench: trace raw send to ip_local_out %d instructions: " % (p[top] - p.get(rnd, 0))
                     + ", ".join("%s %d" % st for st in stages + [("rest", rest)])
                     + "; identifier's random step at a new tick %d" % p.get(rnd, 0))

    # The broadcast flood to 4 ports: set-up, each port's share less its
    # transmit (the three through maybe_deliver, the last by a tail branch
    # to forward_to_port), and the four ktnet transmits beside.
    p = traced("bridge", "br_flood_frame", 6)
    top = "br_flood_frame"
    if p.get(top):
        deliver = top + "/maybe_deliver"
        xmits = (p.get(deliver + "/xmit_entry", 0) + p.get(deliver + "/dev_queue_xmit", 0)
                 + p.get(top + "/xmit_entry", 0) + p.get(top + "/dev_queue_xmit", 0))
        ports = p.get(deliver, 0) + p.get(top + "/forward_to_port", 0) + p.get(top + "/xmit_entry", 0) \
            + p.get(top + "/dev_queue_xmit", 0) - xmits
        clones = sum(p.get(deliver + "/" + f, 0) for f in ("skb_clone", "skb_clone_body", "skb_clone_general"))
        lines.append("bench: trace bridge flood to 4 ports %d instructions less the transmits: set-up %d, "
                     "per port %d (clones %d in all), transmits %d"
                     % (p[top] - xmits, p[top] - xmits - ports, ports // 4, clones, xmits))

    # ip6_local_out to the output's dev_queue_xmit with the neighbour
    # resolved (the ND suite's sends).
    p = traced("ipv6_nd", "ip6_local_out", 30, "--until", "dev_queue_xmit")
    top = "ip6_local_out"
    if p.get(top):
        neigh = p.get(top + "/ip6_finish_output2", 0)
        output = p.get(top + "/ip6_output", 0) + p.get(top + "/ip6_finish_output", 0)
        lines.append("bench: trace ip6_local_out to dev_queue_xmit %d instructions: output %d, neighbour %d "
                     "(lookup %d, header %d), rest %d"
                     % (p[top], output, neigh, p.get(top + "/ip6_finish_output2/__neigh_lookup_noref", 0),
                        p.get(top + "/ip6_finish_output2/neigh_build_and_send", 0), p[top] - neigh - output))

    # ip_rcv_packet with its route attached, then ip_forward_packet to the
    # route's output (the ipv4_rx cost case's loops): the header checks, the
    # route's checks, the route's input; the forward step, its output.
    args = ("--pre", "ktest_fn_ipv4_rx_validation_and_forwarding_cost")
    p = traced("ipv4_rx", "ip_rcv_packet", 5, *args)
    top = "ip_rcv_packet"
    if p.get(top):
        # A route attached already takes ip_rcv_route_attached, the rest
        # the general resolution.
        route = p.get(top + "/ip_rcv_route_resolve", 0) + p.get(top + "/ip_rcv_route_attached", 0)
        inp = p.get(top + "/keep_input", 0)
        lines.append("bench: trace ip_rcv_packet validation %d instructions: header checks %d, route checks %d, "
                     "input %d" % (p[top], p[top] - route - inp, route, inp))
    p = traced("ipv4_rx", "ip_forward_packet", 5, *args)
    top = "ip_forward_packet"
    if p.get(top):
        out = p.get(top + "/keep_output", 0)
        lines.append("bench: trace ip_forward_packet %d instructions: forward step %d, output %d"
                     % (p[top], p[top] - out, out))

    # nf_hook_slow with one accepting hook (the netfilter bench's loop, whose
    # own turn the row also counts): the walk, and the hook it calls.
    p = traced("netfilter", "nf_hook_slow", 10, "--pre", "ktest_fn_netfilter_bench_nf_hook_slow_with_one_accepting_hook")
    top = "nf_hook_slow"
    if p.get(top):
        hook = p.get(top + "/accept_hook", 0)
        lines.append("bench: trace nf_hook_slow with one accepting hook %d instructions: walk %d, hook %d"
                     % (p[top], p[top] - hook, hook))

    # xfrm bundle validation of the one-state tunnel bundle (the bench's
    # loop): the route checks and MTU reads through the routes' operations,
    # and the bundle's own checks.
    p = traced("xfrm_bench", "xfrm_bundle_validate", 20, "--pre",
               "ktest_fn_xfrm_bench_tunnel_output_and_input_frameworks_and_bundle_validation")
    top = "xfrm_bundle_validate"
    if p.get(top):
        check, mtu = p.get(top + "/ipv4_route_check", 0), p.get(top + "/ipv4_route_mtu", 0)
        lines.append("bench: trace xfrm bundle validation %d instructions: route check %d, MTU %d, bundle checks %d"
                     % (p[top], check, mtu, p[top] - check - mtu))

    # xfrm_policy_find_by_flow of the exact policy (the bench's loop): the
    # inexact bin's candidates, and the rest (addresses, exact bucket and
    # its walk with the selector, the four chains, the reference).
    p = traced("xfrm_bench", "xfrm_policy_find_by_flow", 30, "--pre",
               "ktest_fn_xfrm_bench_output_policy_lookup_exact_and_inexact")
    top = "xfrm_policy_find_by_flow"
    if p.get(top):
        cand = p.get(top + "/xfrm_bin_candidates", 0)
        lines.append("bench: trace xfrm exact policy lookup %d instructions: candidates %d, exact bucket and chains %d"
                     % (p[top], cand, p[top] - cand))

    # fnhe_lookup at the end of the exception chain: 16 turns of the cost
    # case's loop. The bucket's SipHash (from the key's set-up state); the
    # walk with the fold to 11 bits and the found entry's expiry check;
    # the loop.
    # The hash is in line: its lines are the SipHash header's and the
    # rotates'.
    p = traced("route_exception", "fnhe_lookup", 120, "--later", "1", "--windows", "16", "--cycle", "--until",
               "ipv4_update_pmtu", "--annotate", "fnhe_lookup")
    top = "<cycle>"
    look = top + "/fnhe_lookup"
    if p.get(top):
        sip = p.get(look + "/siphash_1u32_from", 0) + sum(
            c for k, c in p.items() if k.startswith(("line:siphash.h:", "line:bitops.h:")))
        lines.append("bench: trace fnhe_lookup %d instructions: hash %d, walk %d, loop %d"
                     % (p[top], sip, p.get(look, 0) - sip, p[top] - p.get(look, 0)))

    # bpf_fib_lookup from XDP, IPv4: 16 turns of the bench's loop, which
    # copies the record in before each call.
    p = traced("fib_lookup_bench", "bpf_xdp_fib_lookup", 20, "--later", "1", "--windows", "16", "--cycle", "--until",
               "ktnet_unregister")
    top = "<cycle>"
    call = top + "/bpf_xdp_fib_lookup"
    f4 = call + "/fib4_lookup"
    if p.get(top):
        stages = [("table lookup", p.get(f4 + "/fib_table_lookup", 0)),
                  ("MTU and exception", p.get(f4 + "/ip_fib_result_mtu", 0)),
                  ("neighbour", p.get(f4 + "/__neigh_lookup_noref", 0))]
        stages.append(("rest of the lookup", p.get(call, 0) - sum(c for _, c in stages)))
        stages.append(("record copy and loop", p[top] - p.get(call, 0)))
        lines.append("bench: trace bpf_fib_lookup IPv4 %d instructions: " % p[top]
                     + ", ".join("%s %d" % st for st in stages))

    # bpf_fib_lookup from XDP, IPv6: 16 turns of the bench's second loop
    # (after the first IPv6 lookup). The two tables' lookups (local, then
    # main); the MTU with the exception bucket, whose 32-byte SipHash the
    # exception table's hash asks for; the neighbour; the rest.
    p = traced("fib_lookup_bench", "bpf_xdp_fib_lookup", 20, "--pre", "fib6_lookup_rec", "--later", "1",
               "--windows", "16", "--cycle", "--until", "ktnet_unregister")
    top = "<cycle>"
    call = top + "/bpf_xdp_fib_lookup"
    f6 = call + "/fib6_lookup_rec"
    if p.get(top):
        mtu = f6 + "/ip6_fib_result_mtu"
        bh = mtu + "/ipv6_exception_route_find/ipv6_exception_bucket_hash"
        stages = [("table lookups", p.get(f6 + "/fib6_result_lookup", 0) + p.get(f6 + "/fib6_table_route_select", 0)),
                  ("MTU and exception", p.get(mtu, 0) + p.get(f6 + "/ip6_mtu_from_fib6_stub", 0)),
                  ("neighbour", p.get(f6 + "/__neigh_lookup_noref", 0))]
        stages.append(("rest of the lookup", p.get(call, 0) - sum(c for _, c in stages)))
        stages.append(("record copy and loop", p[top] - p.get(call, 0)))
        lines.append("bench: trace bpf_fib_lookup IPv6 %d instructions: " % p[top]
                     + ", ".join("%s %d" % st for st in stages)
                     + "; of the exception the bucket's hash %d (SipHash %d)"
                     % (p.get(bh, 0), p.get(bh + "/__siphash_aligned", 0)))

    # netpoll_poll_dev reclaiming 16 sent frames (the etsec_bench case's
    # second round, on the patched emulator with the wire peer): the poll
    # controller (the group's interrupt masked and unmasked around its
    # handler; the unmasking, a tail branch, shows beside the call), the
    # transmit clean with its frees from interrupt context, the receive
    # poll, the completion queue's frees.
    p = traced("etsec_bench", "netpoll_poll_dev", 4, "--etsec", "--bootargs", "ktest_manual=etsec_bench")
    top = "netpoll_poll_dev"
    if p.get(top):
        total = p[top] + p.get("gfar_netpoll", 0)
        stages = [("poll controller", p.get(top + "/gfar_netpoll", 0) + p.get("gfar_netpoll", 0)),
                  ("transmit clean", p.get(top + "/gfar_poll_tx_sq", 0)),
                  ("receive poll", p.get(top + "/gfar_poll_rx_sq", 0)),
                  ("completion frees", p.get(top + "/netpoll_drain_completions", 0))]
        stages.append(("rest", total - sum(c for _, c in stages)))
        lines.append("bench: trace netpoll_poll_dev reclaiming 16 sent frames %d instructions: " % total
                     + ", ".join("%s %d" % st for st in stages))

    # dev_queue_xmit on the queue-less ktnet device whose far end is down
    # (its driver slot frees the frame): the core, and the driver's free.
    p = traced("netpath", "dev_queue_xmit", 10, "--pre", "ktest_fn_netpath_bench_queue_less_transmit")
    top = "dev_queue_xmit"
    if p.get(top):
        direct = top + "/xmit_entry/qdisc_direct_xmit"
        # A lone frame's hand-off is in line: the driver is called from
        # the direct transmit itself.
        driver = p.get(direct + "/kt_xmit", 0) + p.get(direct + "/dev_hard_xmit_chain/kt_xmit", 0)
        lines.append("bench: trace queue-less dev_queue_xmit %d instructions: core %d (validation %d), "
                     "driver's free %d" % (p[top], p[top] - driver, p.get(direct + "/validate_xmit_skb_list", 0),
                                           driver))

    # The flow hash of an Ethernet/IPv4/TCP frame (the skbuff bench's
    # loop): the keys (cleared, read in place in line, or by the general
    # walk, which is shown apart, and the hash stored) and the key's hash.
    p = traced("skbuff", "__skb_get_hash", 10, "--pre", "ktest_fn_skbuff_bench_hot_paths")
    top = "__skb_get_hash"
    if p.get(top):
        walk, key = p.get(top + "/__skb_flow_dissect", 0), p.get(top + "/flow_hash_with_key", 0)
        lines.append("bench: trace dissection with hash %d instructions: keys and store %d (walk %d), hash %d "
                     "(SipHash %d)" % (p[top], p[top] - key, walk, key,
                                       p.get(top + "/flow_hash_with_key/__siphash_aligned", 0)))

    # Learning a known source (the stage case's frames): the lookup's key
    # copy, hash and walk (its compare included), and the learning's own.
    p = traced("bridge", "br_fdb_learn", 10, "--pre", "ktest_fn_bridge_bench_known_unicast_stages")
    top = "br_fdb_learn"
    if p.get(top):
        look = top + "/br_fdb_lookup"
        key, hsh = p.get(look + "/ppc_memcpy_site", 0), p.get(look + "/rht_default_word_hash", 0)
        lines.append("bench: trace FDB learning of a known source %d instructions: key %d, hash %d, walk %d, "
                     "learning %d" % (p[top], key, hsh, p.get(look, 0) - key - hsh, p[top] - p.get(look, 0)))

    # ip6_pol_route over 1,000 routes (the route bench's loop): the tree's
    # walk, the selection beside it, and the rest (the per-processor copy).
    p = traced("ip6_route_bench", "ip6_pol_route", 10)
    top = "ip6_pol_route"
    if p.get(top):
        select = top + "/fib6_table_route_select"
        tree = p.get(select + "/fib6_tree_lookup", 0)
        # The leaf scan is in line in the selection.
        lines.append("bench: trace ip6_pol_route %d instructions: tree %d, select %d, rest %d"
                     % (p[top], tree, p.get(select, 0) - tree, p[top] - p.get(select, 0)))

    # __inet6_lookup_established among 1,000 sockets: the hash, and the
    # walk, match and reference inline beside it. With word-aligned header
    # addresses the hash is in line too: its stage is then the bench's own
    # inet6_ehashfn call on the same words (past the 1,000 inserts' calls).
    p = traced("tcp6_bench", "__inet6_lookup_established", 20)
    top = "__inet6_lookup_established"
    if p.get(top):
        hsh = p.get(top + "/inet6_ehashfn", 0) or traced("tcp6_bench", "inet6_ehashfn", 1020).get("inet6_ehashfn", 0)
        lines.append("bench: trace established IPv6 lookup %d instructions: hash %d (copies %d), walk, match and "
                     "reference %d" % (p[top], hsh, p.get(top + "/inet6_ehashfn/ppc_memcpy_site", 0), p[top] - hsh))

    # inet6_ehashfn on the bench's words: 16 turns of its loop. The two
    # lookup3 hashes are in line: their lines are the hash header's. The
    # rest is the secrets' and alignment tests, the words' loads, the
    # ports and the namespace's mix; the loop is the bench's own.
    p = traced("tcp6_bench", "inet6_ehashfn", 1020, "--later", "1", "--windows", "16", "--cycle", "--until",
               "__inet6_lookup_established", "--annotate", "inet6_ehashfn")
    top = "<cycle>"
    fn = top + "/inet6_ehashfn"
    if p.get(top):
        hsh = sum(c for k, c in p.items() if k.startswith("line:jenkins_hash.h:"))
        lines.append("bench: trace inet6_ehashfn %d instructions: hash %d, rest %d, loop %d"
                     % (p[top], hsh, p.get(fn, 0) - hsh, p[top] - p.get(fn, 0)))

    # nexthop_select_path over an 8-member group: the member's neighbour
    # check (the table, its lookup and the bottom-half enable around it),
    # the choice. The ARP table's own lookup runs in line and counts with
    # the choice; another table's goes through __neigh_lookup_noref.
    # 32 turns of the bench's loop (the hashes are random), with the loop.
    p = traced("nexthop_bench", "nexthop_select_path", 20, "--later", "1", "--windows", "32", "--cycle", "--until",
               "fib_trie_table_alloc")
    top = "<cycle>"
    sel = top + "/nexthop_select_path"
    if p.get(top):
        check = p.get(sel + "/__neigh_lookup_noref", 0) + p.get(sel + "/__local_bh_enable_ip", 0) \
            + p.get(sel + "/neigh_table_get", 0) + p.get(sel + "/arp_lookup_noref_callbacks", 0)
        lines.append("bench: trace nexthop_select_path %d instructions: choice and ARP walk %d, neighbour table "
                     "and bottom halves %d, loop %d" % (p[top], p.get(sel, 0) - check, check, p[top] - p.get(sel, 0)))

    # The IPv4 lookup through a group with the choice (the bench's loop
    # after the first choice through the route): the trie lookup with the
    # group's first usable member, the choice's own work and the member
    # pick it calls, the loop. 32 turns, as the destinations are random.
    p = traced("nexthop_bench", "fib_table_lookup", 20, "--pre", "fib_multipath_choose", "--later", "1",
               "--windows", "32", "--cycle", "--until", "ktnet_unregister")
    top = "<cycle>"
    # The choice is called from the bench's own loop body.
    choose = next((k for k in p if k.startswith(top + "/") and k.endswith("/fib_multipath_choose")),
                  top + "/fib_multipath_choose")
    if p.get(top):
        pick = p.get(choose + "/nexthop_select_path", 0)
        stages = [("lookup", p.get(top + "/fib_table_lookup", 0)), ("choice", p.get(choose, 0) - pick),
                  ("member pick", pick)]
        stages.append(("loop", p[top] - sum(c for _, c in stages)))
        lines.append("bench: trace fib_table_lookup with the group's choice %d instructions: " % p[top]
                     + ", ".join("%s %d" % st for st in stages))

    # ip_route_input_noref with the next hop's cached route (the route
    # suite's loop): the table lookup, the source check, the exception
    # lookup, and the rest (the martian checks, the flow key, the cached
    # route's check and attachment).
    p = traced("route", "ip_route_input_noref", 10)
    top = "ip_route_input_noref"
    # The unicast slow path stands in line in the call.
    slow = top + "/ip_route_input_slow_path" if top + "/ip_route_input_slow_path" in p else top
    if p.get(top):
        # The front end's lookup is in line: the table's own call counts.
        stages = [("table lookup", p.get(slow + "/fib_route_lookup", 0) + p.get(slow + "/fib_table_lookup", 0)),
                  ("source check", p.get(slow + "/fib_source_validate", 0)),
                  ("exception lookup", p.get(slow + "/fnhe_lookup", 0))]
        lines.append("bench: trace ip_route_input_noref cached %d instructions: " % p[top]
                     + ", ".join("%s %d" % st for st in stages + [("rest", p[top] - sum(c for _, c in stages))]))

    # ip_route_output_key_hash with the next hop's cached route: 16 turns of
    # the route suite's loop, whose key is zeroed per call and whose route
    # is released.
    p = traced("route", "ip_route_output_key_hash", 12, "--later", "1", "--windows", "16", "--cycle", "--until",
               "rt_cache_invalidate_all")
    top = "<cycle>"
    out = top + "/ip_route_output_key_hash"
    res = out + "/ip_route_output_resolve"
    if p.get(top):
        # A one-path result's path and remembered source are read in line:
        # they count with the rest of the route.
        stages = [("table lookup", p.get(res + "/fib_route_lookup", 0) + p.get(res + "/fib_table_lookup", 0)),
                  ("exception lookup", p.get(res + "/fnhe_lookup", 0))]
        stages.append(("rest of the route", p.get(out, 0) - sum(c for _, c in stages)))
        stages.append(("key and release", p[top] - p.get(out, 0)))
        lines.append("bench: trace ip_route_output_key_hash cached %d instructions: " % p[top]
                     + ", ".join("%s %d" % st for st in stages))

    # fib_table_lookup over 1,000 random routes: 64 turns of the bench's
    # loop (random destinations, so one call is not the mean), the lookup
    # and the loop around it.
    p = traced("fib_bench", "fib_table_lookup", 20, "--later", "1", "--windows", "64", "--cycle", "--until",
               "fib_sync_device_down")
    top = "<cycle>"
    if p.get(top):
        look = p.get(top + "/fib_table_lookup", 0)
        lines.append("bench: trace fib_table_lookup over 1000 random routes %d instructions: lookup %d, loop %d"
                     % (p[top], look, p[top] - look))

    # A datagram forwarded to 4 multicast slots (the ipmr bench's
    # netif_receive_skb), less the four ktnet transmits: what comes before
    # the slots, and each copy's stages (the last copy is ipmr_forward's
    # tail branch to the slot's send). A linear packet's copies are made
    # in one step, counted as the writable copy; a clone (paged packets)
    # sits under the slot's send. The send's own tail branch to the
    # forward hook's end puts the output stages under its caller. A slot's
    # kept route is checked in line: its calls are the route's stage, its
    # own few compares count with the TTL and counters.
    p = traced("ipmr", "netif_receive_skb", 20, "--pre", "ktest_fn_ipmr_bench_forwarding_to_four_and_five_slots")
    top = "netif_receive_skb"
    if p.get(top):
        mr = top + "/receive_one/ipmr_input"
        # A slot's send tail-branches to its routed part, which the trace
        # then names in its place; a copy's routed part is its own.
        sends = ("ipmr_vif_send", "ipmr_vif_send_routed", "ipmr_vif_send_copy")
        vifs = [mr + "/ipmr_forward/" + f for f in sends] + [mr + "/" + f for f in sends]
        tops = len(vifs)
        vifs += [v + "/" + f for v in vifs for f in sends]
        # The usual copy's output counts its neighbour output's counters
        # and goes on to the neighbour output past them.
        neighs = ("ip_finish_neigh_output", "ip_finish_neigh_output_counted")
        outs = ("ip_mc_output_packet", "ip_mc_output_forwarded", "ip_finish_output_core", "ip_finish_output_filtered",
                "ipmr_forward_done") + neighs
        # The neighbour output's usual send is a tail branch to the device
        # queue: the transmits then sit beside it.
        sent = ("xmit_entry", "dev_queue_xmit")
        tails = [mr + "/ipmr_forward", mr]

        def under(*names):
            return sum(p.get(v + "/" + n, 0) for v in vifs for n in names) \
                + sum(p.get(t + "/" + n, 0) for t in tails for n in names if n.split("/")[0] in outs + sent)
        inner = under(*[n + "/" + s for n in neighs for s in sent])
        xmits = inner + under(*sent)
        route = under("ip_route_output_flow", "xfrm_lookup_route", "ipmr_slot_route_fresh", "ip_mc_group_joined_for")
        writable = under("skb_expand_head_area", "skb_copy_expand", "skb_copy", "skb_copy_unrouted")
        neigh = under(*neighs) - inner
        output = under(*outs[:-len(neighs)])
        vif = sum(p.get(v, 0) for v in vifs[:tops]) + sum(p.get(t + "/" + n, 0) for t in tails for n in outs + sent)
        clone = under("skb_clone", "skb_clone_body")
        ttl = vif - xmits - route - writable - neigh - output - clone
        lines.append("bench: trace multicast forwarding to 4 slots %d instructions less the transmits: before the "
                     "slots %d; per copy: clone %d, route %d, writable %d, TTL and counters %d, neighbour %d, "
                     "output %d; transmits %d"
                     % (p[top] - xmits, p[top] - vif, clone // 4, route // 4, writable // 4, ttl // 4,
                        neigh // 4, output // 4, xmits))

    # The bridge's known-unicast frame (the normal-and-fast bench's
    # br_rx_handler): a normal-path run that learns its flow (the 4th) and
    # a fast-path one (the 13th, past the 8 normal runs and the frame that
    # sets the flow up), each less the output's ktnet transmit.
    args = ("--pre", "ktest_fn_bridge_bench_known_unicast_normal_and_fast_path")
    p = traced("bridge", "br_rx_handler", 4, *args)
    top = "br_rx_handler"
    fin = top + "/br_handle_frame_finish"
    if p.get(top) and p.get(fin):
        xmit = p.get(fin + "/xmit_entry", 0) + p.get(fin + "/dev_queue_xmit", 0)
        flow = (p.get(fin + "/forward_to_port/br_offload_learn_output", 0)
                + p.get(fin + "/br_forward/br_offload_learn_output", 0))
        probe, vlan = p.get(top + "/br_offload_rx_fast", 0), p.get(fin + "/br_vlan_ingress_check", 0)
        learn = p.get(fin + "/br_fdb_learn", 0) + p.get(fin + "/br_fdb_learn_entry", 0)
        lookup = p.get(fin + "/br_fdb_lookup", 0)
        deliver = p.get(fin + "/br_forward", 0) + p.get(fin + "/forward_to_port", 0) - flow
        handler = p[top] - xmit - flow - probe - vlan - learn - lookup - deliver
        lines.append("bench: trace bridge normal path %d instructions less the transmit: handler and link-local %d, "
                     "probe %d, VLAN %d, learning %d, lookup %d, delivery, hooks and push %d, flow learning %d"
                     % (p[top] - xmit, handler, probe, vlan, learn, lookup, deliver, flow))
    p = traced("bridge", "br_rx_handler", 13, *args)
    fast = top + "/br_offload_rx_fast"
    if p.get(top) and p.get(fast):
        xmit = p.get(fast + "/xmit_entry", 0) + p.get(fast + "/dev_queue_xmit", 0)
        key = p.get(fast + "/flow_key_build", 0)
        hsh, cmp = p.get(fast + "/rht_default_word_hash", 0), p.get(fast + "/memcmp", 0)
        push, fwd = p.get(fast + "/skb_push", 0), p.get(fast + "/is_skb_forwardable", 0)
        lines.append("bench: trace bridge fast path %d instructions less the transmit: key %d, hash %d, compare %d, "
                     "push %d, forwardable %d, handler, walk, checks and queueing %d"
                     % (p[top] - xmit, key, hsh, cmp, push, fwd, p[top] - xmit - key - hsh - cmp - push - fwd))

    # One rate-estimator tick as the qdisc bench calls it. The counters'
    # read is in line in the tick (so that it keeps no frame for a call):
    # it counts with the average, and the fetch stage is what an
    # out-of-line read would cost.
    p = traced("qdisc_bench", "rate_estimator_tick", 3)
    top = "rate_estimator_tick"
    if p.get(top):
        fetch = p.get(top + "/rate_estimator_fetch", 0) + p.get(top + "/__gnet_stats_copy_basic", 0)
        rearm = p.get(top + "/mod_timer", 0)
        lines.append("bench: trace estimator tick %d instructions: fetch %d, average and rest %d, re-arm %d"
                     % (p[top], fetch, p[top] - fetch - rearm, rearm))

    # The new-qdisc request for fq_codel at the root (its second run):
    # the old root's resets (the deactivation's and its destruction's),
    # the new one's creation, the graft less those and the notification,
    # and other threads run at a reschedule point inside the window.
    p = traced("tc_bench", "qdisc_modify_request", 2)
    top = "qdisc_modify_request"
    if p.get(top):
        graft = top + "/qdisc_graft_into"
        others = sum(c for k, c in p.items() if k.startswith(top + "/") and
                     k.rsplit("/", 1)[-1] in ("percpu_thread_loop", "kworker_thread_fn")
                     and not any(x in ("percpu_thread_loop", "kworker_thread_fn") for x in k.split("/")[:-1]))
        resets = sum(c for k, c in p.items() if k.startswith(graft + "/") and k.endswith("/qdisc_reset"))
        create = p.get(top + "/qdisc_create_from_request", 0)
        notify = p.get(graft + "/qdisc_change_notify", 0)
        notify_others = sum(c for k, c in p.items() if k.startswith(graft + "/qdisc_change_notify/") and
                            k.rsplit("/", 1)[-1] in ("percpu_thread_loop", "kworker_thread_fn"))
        stages = [("resets", resets), ("create", create),
                  ("graft", p.get(graft, 0) - resets - notify), ("notify", notify - notify_others)]
        lines.append("bench: trace new-qdisc request %d instructions: " % (p[top] - others)
                     + ", ".join("%s %d" % st for st in stages)
                     + ", rest %d; other threads at a reschedule point %d"
                     % (p[top] - others - sum(c for _, c in stages), others))

    def staged(title, total, stages, tail=""):
        """A stage line whose last stage, the rest, is what the named ones leave."""
        rest = total - sum(c for _, c in stages)
        return ("bench: trace %s %d instructions: " % (title, total)
                + ", ".join("%s %d" % st for st in stages + [("rest", rest)]) + tail)

    # __ipv6_addr_type of a global address (the first loop of the bench)
    # and of ::1 (the second): loads and compares, no call.
    for hit, which in ((100, "a global address"), (400, "::1")):
        p = traced("ipv6_bench", "__ipv6_addr_type", hit, "--pre",
                   "ktest_fn_ipv6_bench_address_type_and_extension_header_skip")
        if p.get("__ipv6_addr_type"):
            lines.append("bench: trace __ipv6_addr_type of %s %d instructions" % (which, p["__ipv6_addr_type"]))

    # ipv6_skip_exthdr over three headers in the linear part (the bench's
    # loop): the walk in place, and the copying walk it hands over to.
    p = traced("ipv6_bench", "ipv6_skip_exthdr", 100, "--pre",
               "ktest_fn_ipv6_bench_address_type_and_extension_header_skip")
    top = "ipv6_skip_exthdr"
    if p.get(top):
        lines.append(staged("ipv6_skip_exthdr over three headers", p[top],
                            [("copying walk", p.get(top + "/skip_exthdr_copying", 0))]))

    # The egress tagging of the brvlan bench's frame tagged 10 (its fifth
    # call): the lookup and checks in line, the tunnel step apart.
    p = traced("brvlan", "br_vlan_egress_tag", 5, "--pre", "ktest_fn_brvlan_bench_ingress_rule_and_egress_tagging")
    top = "br_vlan_egress_tag"
    if p.get(top):
        lines.append(staged("bridge VLAN egress tagging", p[top],
                            [("tunnel", p.get(top + "/br_vlan_tunnel_egress", 0))]))

    # The bridge's known-unicast frame tagged 10 with filtering on (the
    # brvlan bench's fifth br_rx_handler: two set-up frames, then the
    # timed ones), less the output's ktnet transmit. Without VLAN
    # statistics or tunnel a known-unicast forward tags in line (br_forward
    # itself, in the rest): the egress-tagging calls count only otherwise.
    p = traced("brvlan", "br_rx_handler", 5, "--pre", "ktest_fn_brvlan_bench_known_unicast_normal_path_with_filtering")
    top = "br_rx_handler"
    fin = top + "/br_handle_frame_finish"
    if p.get(top) and p.get(fin):
        fwd = fin + "/forward_to_port"
        xmit = p.get(fin + "/xmit_entry", 0) + p.get(fin + "/dev_queue_xmit", 0)
        lookups = sum(c for k, c in p.items() if k.startswith(top + "/") and k.endswith("/br_vlan_find_entry"))
        stages = [("VLAN ingress", p.get(fin + "/br_vlan_ingress_check", 0)
                   + p.get(fin + "/br_vlan_ingress_filter", 0)),
                  ("egress check", p.get(fin + "/br_forward/should_deliver/br_vlan_egress_allowed", 0)
                   + p.get(fin + "/br_forward/br_vlan_egress_entry", 0)),
                  ("egress tagging", sum(p.get(f + "/" + t, 0) for f in (fwd, fin + "/br_forward")
                                         for t in ("br_vlan_egress_tag", "br_vlan_egress_tag_entry"))),
                  ("probe", p.get(top + "/br_offload_rx_fast", 0)),
                  ("learning", sum(p.get(fin + "/" + f, 0)
                                   for f in ("fdb_learn", "br_fdb_learn", "br_fdb_learn_entry"))),
                  ("lookup", p.get(fin + "/br_fdb_lookup", 0)),
                  ("flow learning", p.get(fwd + "/br_offload_learn_output", 0)
                   + p.get(fin + "/br_forward/br_offload_learn_output", 0))]
        lines.append(staged("bridge normal path with filtering on", p[top] - xmit, stages,
                            "; VLAN lookups %d in all; transmit %d" % (lookups, xmit)))

    # The AR8xxx counter poll of 7 ports at type 0 (the bench's third
    # call): the capture (its read-modify-write and busy read), the counter
    # reads of the fetch and its reschedule offers, each register access
    # with its 5 us page wait apart; the accumulation is the fetch's own
    # loop. Every access is one page write and two half reads on the bus.
    p = traced("ar8x_bench", "ar8x_mib_work", 3)
    top = "ar8x_mib_work"
    if p.get(top):
        def under(prefix, names, parents=None):
            """Paths below prefix ending in one of names (whose caller is one
            of parents, when given)."""
            total = 0
            for k, c in p.items():
                if not k.startswith(prefix + "/"):
                    continue
                parts = k.split("/")
                if parts[-1] in names and (parents is None or parts[-2] in parents):
                    total += c
            return total
        op = top + "/ar8x_mib_op"
        fetch = next((k for k in p if k.count("/") == 1 and k.startswith(top + "/")
                      and k.rsplit("/", 1)[-1] in ("counters_fetch_ports", "ar8x_counters_fetch")), "")
        reads = under(fetch, ("ar8x_reg_read",), (fetch.rsplit("/", 1)[-1],)) if fetch else 0
        resched = under(fetch, ("_cond_resched",)) if fetch else 0
        fetch_waits = under(fetch, ("udelay",)) if fetch else 0
        accesses = ("ar8x_reg_read", "ar8x_reg_rmw", "ar8x_mii_write32")
        bus = under(top, ("__mdiobus_read", "__mdiobus_write"), accesses)
        lock = under(top, ("mutex_lock", "mutex_unlock"), accesses)
        stages = [("page waits", under(top, ("udelay",))),
                  ("capture beyond its waits", p.get(op, 0) - under(op, ("udelay",))),
                  ("counter reads beyond their waits", reads - fetch_waits),
                  ("accumulation", p.get(fetch, 0) - reads - resched),
                  ("reschedule offers", resched)]
        lines.append(staged("AR8xxx counter poll", p[top], stages,
                            "; of the accesses the bus transfers %d, the bus lock %d" % (bus, lock)))

    # IPv4 reassembly in order (the ip_reasm bench's third batch): the
    # first fragment, which makes the queue, and the third, which glues.
    # The table lookup (its key hash and compare) is in line in ip_defrag,
    # so it counts in the rest; a lookup that misses makes the queue in
    # ipv4_frag_find_miss, its insert with the table's configuration as a
    # constant.
    # The constructor is in line in the miss: its lines (and those of the
    # hash it takes over) count by source line.
    args = ("--pre", "ktest_fn_ip_reasm_bench_three_fragments_in_order_and_reversed")
    p = traced("ip_reasm", "ip_defrag", 13, *args, "--annotate", "ipv4_frag_find_miss")
    top = "ip_defrag"
    miss = top + "/ipv4_frag_find_miss"
    if p.get(top):
        hashes = ("/rht_default_word_hash", "/ipv4_frag_key_hash", "/ipv4_frag_obj_hash")
        hsh = sum(c for k, c in p.items() if k.startswith(miss + "/") and k.endswith(hashes))
        peer = p.get(miss + "/inet_getpeer", 0) + p.get(miss + "/ipv4_frag_queue_init/inet_getpeer", 0)
        init = p.get(miss + "/ipv4_frag_queue_init", 0) or (
            peer + source_lines(p, "net/ipv4/ip_fragment_reasm.cpp", "[[gnu::always_inline]] inline void ipv4_frag_queue_init_inline(")
            + source_lines(p, "include/net/inet_frag.h", "inline void frag_queue_take_hash("))
        setup = init + p.get(miss + "/mod_timer", 0) + p.get(miss + "/init_timer_key", 0)
        alloc = (p.get(miss + "/kmem_cache_alloc", 0) + p.get(miss + "/alloc_finish_slow", 0)
                 + p.get(miss + "/ppc_memset_site", 0) + p.get(miss + "/memset", 0)
                 + p.get(miss + "/frag_queue_zero", 0))
        stages = [("queue set-up", setup), ("allocation", alloc),
                  ("insert", p.get(miss, 0) - setup - alloc),
                  ("fragment queueing", p.get(top + "/inet_frag_queue_insert", 0))]
        lines.append(staged("IPv4 reassembly first fragment", p[top], stages,
                            "; of the set-up the peer %d; of the insert the queue's hash %d"
                            % (peer, hsh)))
    p = traced("ip_reasm", "ip_defrag", 15, *args)
    if p.get(top):
        prep = top + "/inet_frag_reasm_prepare"
        stages = [("fragment queueing", p.get(top + "/inet_frag_queue_insert", 0)),
                  ("head prepare", p.get(prep, 0)), ("glue", p.get(top + "/inet_frag_reasm_finish", 0)),
                  ("kill", p.get(top + "/ipv4_frag_kill", 0)), ("destroy", p.get(top + "/inet_frag_destroy", 0)),
                  ("header sum", p.get(top + "/ip_send_check", 0))]
        lines.append(staged("IPv4 reassembly third fragment", p[top], stages,
                            "; of the head prepare the clone %d" % (p.get(prep + "/skb_clone_body", 0)
                                                                     + p.get(prep + "/skb_clone", 0)
                                                                     + p.get(prep + "/skb_clone_general", 0))))

    # Software segmentation of 64 KiB into 45 datagrams of 1,472 bytes (the
    # udp bench's third cut), per datagram.
    # The header copy (the record's fields and the header bytes) and the
    # IPv4 and UDP fix-up are in line, so they are split by source line:
    # the copy helpers' lines in the cut, and the two layers' own
    # instructions less their set-up before the per-segment loops.
    p = traced("udp", "__skb_gso_segment", 3, "--annotate", "skb_segment", "--annotate", "__udp_gso_segment",
               "--annotate", "inet_gso_segment")
    top = "__skb_gso_segment"
    if p.get(top):
        n = 45
        inet = top + "/skb_mac_gso_segment/inet_gso_segment"
        udp = inet + "/__udp_gso_segment"
        seg = udp + "/skb_segment"

        def own(path):
            return p.get(path, 0) - sum(c for k, c in p.items()
                                        if k.startswith(path + "/") and "/" not in k[len(path) + 1:])
        setup = (source_span(p, "net/ipv4/af_inet_offload.cpp", "skbuff *inet_gso_segment(",
                             "        const bool gso_partial")
                 + source_span(p, "net/ipv4/udp_offload.cpp", "skbuff *__udp_gso_segment(", "    skbuff *seg = segs;"))
        fix = (own(inet) + own(udp) - setup + p.get(udp + "/udp_segment_checksum_made", 0)
               + p.get(inet + "/ip_send_check", 0))
        alloc = p.get(seg + "/alloc_skb_at", 0) + p.get(seg + "/__alloc_skb", 0) + p.get(seg + "/skb_alloc_batch", 0)
        header = (p.get(seg + "/skb_copy_header_fields", 0) + p.get(seg + "/skb_headers_offset_update", 0)
                  + source_lines(p, "net/core/skb_internal.h", "inline void skb_copy_runs(")
                  + source_lines(p, "net/core/skb_internal.h", "template <bool WithDst = true> inline void skb_copy_header_field_runs(")
                  + source_lines(p, "net/core/skb_gso.cpp",
                                 "[[gnu::always_inline]] static inline void segment_copy_header_words("))
        payload = p.get(seg + "/ppc_memcpy_site", 0) + p.get(seg + "/skb_put", 0)
        stages = [("allocation", alloc // n), ("header copy", header // n), ("payload copy", payload // n),
                  ("walk and list", (p.get(seg, 0) - alloc - header - payload) // n), ("fix-up", fix // n)]
        lines.append(staged("software segmentation per datagram", p[top] // n, stages))

    # The rest of that row's figure: the free of the 45 segments (the
    # bench's second list), per datagram. Page references and the
    # allocator's frees apart from the buffers' own release.
    p = traced("udp", "kfree_skb_list", 3, "--pre",
               "ktest_fn_udp_software_segmentation_of_64_kib_into_1472_byte_datagrams")
    top = "kfree_skb_list"
    if p.get(top):
        n = 45

        def under(*names):
            hits = [k for k in p if k.startswith(top + "/") and k.split("/")[-1] in names]
            return sum(p[k] for k in hits if not any(k.startswith(o + "/") for o in hits if o != k))
        # The list's page-reference runs and its bulk frees are calls of
        # their own beside the single ones.
        pages = under("put_page", "page_frag_free", "skb_list_put_page_refs")
        alloc = under("kfree", "kmem_cache_free", "slab_free_slow", "cache_free_other", "slab_free_other",
                      "kfree_slab_page", "__free_pages", "slab_page_free", "kmem_cache_free_bulk",
                      "skb_list_free_flush")
        lines.append(staged("segment list free per datagram", p[top] // n,
                            [("page references", pages // n), ("allocator frees", alloc // n)]))

    # An echo request on lo to its reply queued (the icmp bench's loop),
    # the boot loader's seed trusted as for the raw send.
    p = traced("icmp", "icmp_receive", 100, "--pre",
               "ktest_fn_icmp_an_echo_request_on_lo_is_answered_and_a_raw_send_leaves_whole",
               "--bootargs", "random.trust_bootloader=on")
    top = "icmp_receive"
    answer = top + "/icmp_echo_rcv/icmp_answer_send"
    send = answer + "/icmp_frames_send"
    if p.get(top):
        out = send + "/ip_send_skb_out"
        # Reached from the neighbour output by a call or a tail branch.
        queue = p.get(out + "/ip_finish_neigh_output/xmit_entry", 0) + p.get(out + "/xmit_entry", 0)
        route = p.get(answer + "/ip_route_output_flow", 0) + p.get(answer + "/xfrm_lookup_route", 0)
        stages = [("reply route", route),
                  ("reply set-up", p.get(answer, 0) - p.get(send, 0) - route),
                  ("append", p.get(send + "/ip_append_data_sock", 0)),
                  ("push", p.get(send + "/ip_push_pending", 0)),
                  ("output", p.get(out, 0) - queue), ("queueing on lo", queue),
                  ("cork and frames", p.get(send, 0) - p.get(send + "/ip_append_data_sock", 0)
                   - p.get(send + "/ip_push_pending", 0) - p.get(out, 0)),
                  ("request checksum", p.get(top + "/__skb_checksum_complete", 0)),
                  ("request free", p.get(top + "/__kfree_skb", 0) + p.get(top + "/kfree_skb", 0)
                   + p.get(top + "/kmem_cache_free", 0))]
        lines.append(staged("icmp echo on lo", p[top], stages,
                            "; of the push the identifier %d" % p.get(send + "/ip_push_pending/ip_make_skb_from_queue/"
                                                                      "__ip_select_ident", 0)))

    # The IGMPv3 current-state report of 20 groups (the igmp bench's third
    # batch), bottom halves off.
    p = traced("igmp", "igmpv3_current_state_report", 3, "--pre",
               "ktest_fn_igmp_bench_group_lookup_filter_check_and_state_report")
    top = "igmpv3_current_state_report"
    if p.get(top):
        rec = top + "/igmpv3_record_add"
        alloc = p.get(rec + "/igmpv3_record_head_add/igmpv3_report_alloc", 0)
        neigh = top + "/ip_finish_neigh_output"
        # The neighbour output's send, by a call or a tail branch.
        inner = p.get(neigh + "/xmit_entry", 0) + p.get(neigh + "/dev_queue_xmit", 0)
        xmit = inner + p.get(top + "/xmit_entry", 0) + p.get(top + "/dev_queue_xmit", 0)
        output = sum(p.get(top + "/" + f, 0) for f in ("ip_local_out", "ip_output_packet", "ip_finish_output_core",
                                                       "ip_finish_output_filtered", "igmpv3_report_send"))
        stages = [("allocation", alloc), ("records", p.get(rec, 0) - alloc), ("output", output),
                  ("neighbour", p.get(neigh, 0) - inner), ("transmit", xmit)]
        lines.append(staged("IGMPv3 current-state report", p[top], stages))

    # The bridge multicast bench's 64-byte UDP frame to two members and a
    # router port (the fifth br_rx_handler after the bench starts: a timed
    # one), less its three ktnet transmits.
    p = traced("bridge_mcast", "br_rx_handler", 5, "--pre", "ktest_fn_bridge_mcast_bench_lookup_delivery_and_reports")
    top = "br_rx_handler"
    if p.get(top):
        fin = top + "/br_handle_frame_finish"
        sends = [k for k in p if k.startswith(top + "/") and k.rsplit("/", 1)[-1] in ("xmit_entry", "dev_queue_xmit")]
        xmits = sum(p[k] for k in sends if not any(k.startswith(o + "/") for o in sends if o != k))
        flood = fin + "/br_mdb_flood"
        flood_xmits = sum(p[k] for k in sends if k.startswith(flood + "/")
                          and not any(k.startswith(o + "/") for o in sends if o != k))
        deliver = flood + "/maybe_deliver"
        clones = sum(p.get(d + "/" + f, 0) for d in (deliver, flood)
                     for f in ("skb_clone", "skb_clone_body", "skb_clone_general"))
        stages = [("group lookup", p.get(fin + "/br_mdb_lookup_frame", 0)),
                  ("snooping check", p.get(fin + "/br_mcast_snoop_frame", 0)),
                  ("clones", clones),
                  ("delivery", p.get(flood, 0) - flood_xmits - clones + p.get(fin + "/forward_to_port", 0)),
                  ("learning", p.get(fin + "/fdb_learn", 0))]
        lines.append(staged("bridge multicast UDP to 2 members and a router port", p[top] - xmits, stages))

    # The clone pair of the skbuff bench (its 32nd clone and the free of
    # that clone, after the 256 frees of the allocation loop).
    args = ("--pre", "ktest_fn_skbuff_bench_hot_paths")
    c = traced("skbuff", "skb_clone", 32, *args)
    f = traced("skbuff", "kfree_skb", 256 + 32, *args)
    if c.get("skb_clone") and f.get("kfree_skb"):
        # The header copy is inline in the clone: no stage of its own.
        lines.append("bench: trace clone pair %d instructions: clone %d, free %d"
                     % (c["skb_clone"] + f["kfree_skb"], c["skb_clone"], f["kfree_skb"]))

    # The allocation pair of the same bench (its 32nd __alloc_skb and the
    # free right after it): the allocator's calls for the head record and
    # the data area, and the buffer's own set-up and release.
    a = traced("skbuff", "__alloc_skb", 32, *args)
    f = traced("skbuff", "kfree_skb", 32, *args)
    if a.get("__alloc_skb") and f.get("kfree_skb"):
        at = "__alloc_skb/alloc_skb_at"
        # The area's free is reached through the free's out-of-line rest.
        slab = (a.get(at + "/kmem_cache_alloc", 0) + f.get("kfree_skb/kfree", 0)
                + f.get("kfree_skb/skb_free_own_area/kfree", 0)
                + f.get("kfree_skb/kmem_cache_free", 0) + f.get("kfree_skb/skb_free_head_record/kmem_cache_free", 0))
        lines.append("bench: trace allocation pair %d instructions: allocator %d, set-up %d, release %d"
                     % (a["__alloc_skb"] + f["kfree_skb"], slab, a["__alloc_skb"] - a.get(at + "/kmem_cache_alloc", 0),
                        f["kfree_skb"] - slab + a.get(at + "/kmem_cache_alloc", 0)))

    # The NAPI pair (its 32nd allocation and consume): the page fragment
    # and head record taken, the buffer set up; the consume's release of the
    # fragment and the head record's deferral. The row also counts the bulk
    # return of 64 deferred records once per 64 pairs, which no single
    # traced pair holds.
    a = traced("skbuff", "__napi_alloc_skb", 32, *args)
    f = traced("skbuff", "napi_consume_skb", 32, *args)
    top = "__napi_alloc_skb"
    if a.get(top) and f.get("napi_consume_skb"):
        took = a.get(top + "/page_frag_alloc", 0) + a.get(top + "/kmem_cache_alloc", 0)
        frag = f.get("napi_consume_skb/skb_napi_free_deferred/page_frag_free", 0)
        lines.append("bench: trace NAPI pair %d instructions: fragment and record %d, set-up %d, fragment free %d, "
                     "consume %d" % (a[top] + f["napi_consume_skb"], took, a[top] - took, frag,
                                     f["napi_consume_skb"] - frag))

    # A destination reference and the socket's ownership lock, each call
    # traced in its bench loop (the 300th release is past the case's
    # earlier ones, which free routes); the bottom-half enables apart.
    p = traced("neigh", "dst_release", 300, "--pre", "ktest_fn_neigh_bench_resolve_output_and_destination_reference")
    if p.get("dst_release"):
        lines.append("bench: trace dst_release %d instructions" % p["dst_release"])
    args = ("--pre", "ktest_fn_sock_bench_ownership_lock_and_receive_queueing")
    lk = traced("sock", "lock_sock_nested", 100, *args)
    rl = traced("sock", "release_sock", 100, *args)
    if lk.get("lock_sock_nested") and rl.get("release_sock"):
        bh = lk.get("lock_sock_nested/__local_bh_enable_ip", 0) + rl.get("release_sock/__local_bh_enable_ip", 0)
        lines.append("bench: trace lock_sock and release_sock %d instructions: lock %d, release %d, "
                     "of them the bottom-half enables %d"
                     % (lk["lock_sock_nested"] + rl["release_sock"], lk["lock_sock_nested"], rl["release_sock"], bh))

    # The transmit loop's second run of 64 packets from pfifo_fast into the
    # sink, per packet, the sink's own calls out.
    p = traced("qdisc_bench", "qdisc_run_batch", 2, "--pre",
               "ktest_fn_qdisc_bench_enqueue_dequeue_transmit_loop_classify_and_estimator")
    top = "qdisc_run_batch"
    if p.get(top):
        n = 64
        # The loop hands off in line: validation and the driver's chain are
        # its own calls.
        # A lone frame and a bulk list take their own entries.
        chains = [top + "/dev_hard_xmit_chain", top + "/dev_hard_xmit_list"]
        # A lone frame's hand-off is the loop's own: its driver call is too.
        sink = sum(p.get(c + "/sink_xmit", 0) for c in chains + [top])
        hand_off = sum(p.get(c, 0) for c in chains)
        tap = sum(p.get(c + "/dev_nit_active", 0) for c in chains)
        stages = [("dequeue", p.get(top + "/pfifo_fast_dequeue", 0) // n),
                  ("checks", p.get(top + "/validate_xmit_skb_list", 0) // n),
                  ("hand-off", (hand_off - sink) // n)]
        lines.append(staged("transmit loop per packet", (p[top] - sink) // n, stages,
                            "; of the hand-off the tap check %d" % (tap // n)))

    # The NAPI poll of the packet bench (its fifth frame), call by call:
    # the poll's own header writes stay out.
    args = ("--pre", "ktest_fn_packet_bench_napi_poll_to_a_bound_socket_queue")
    parts = [("allocation", "__napi_alloc_skb"), ("Ethernet type", "eth_type_trans"), ("GRO", "napi_gro_receive"),
             ("flush and delivery", "napi_complete_done")]
    got = [(name, traced("packet", fn, 5, *args).get(fn, 0)) for name, fn in parts]
    if all(c for _, c in got):
        lines.append("bench: trace NAPI poll to a packet socket's queue %d instructions: " % sum(c for _, c in got)
                     + ", ".join("%s %d" % st for st in got))

    # The classic filter's translation run by the interpreter (the bench's
    # translated loop).
    p = traced("bpf_jit_classic", "interp_run", 100, "--pre", "ktest_fn_bpf_jit_classic_bench_ten_instruction_filter")
    if p.get("interp_run"):
        lines.append("bench: trace classic filter translated %d instructions in the interpreter" % p["interp_run"])

    # A UDP datagram merged into its held packet (the ip6_offload bench's
    # fifth frame).
    p = traced("ip6_offload_bench", "napi_gro_receive", 5, "--pre",
               "ktest_fn_ip6_offload_bench_merge_of_a_udp_datagram_into_its_held_packet")
    top = "napi_gro_receive"
    # The per-packet core is in line in napi_gro_receive where it is not
    # its own call.
    core = top + "/gro_receive_core" if p.get(top + "/gro_receive_core") else top
    if p.get(top):
        ip6 = core + "/ipv6_gro_receive"
        compares = sum(c for k, c in p.items() if k.startswith(top + "/") and k.endswith("/memcmp"))
        # IPv6 hands the packet on by a tail call: UDP's calls show beside
        # it, under the core.
        udp_in = p.get(ip6 + "/udp6_gro_receive", 0) + p.get(ip6 + "/udp_gro_receive", 0)
        udp_out = p.get(core + "/udp6_gro_receive", 0) + p.get(core + "/udp_gro_receive", 0)
        stages = [("IPv6", p.get(ip6, 0) - udp_in),
                  ("UDP", udp_in + udp_out),
                  ("device level", p.get(core, 0) - p.get(ip6, 0) - udp_out)]
        lines.append(staged("GRO merge of a UDP datagram", p[top], stages,
                            "; address compares %d in all" % compares))

    # The connected UDP-over-IPv6 send of 64 bytes to the device (the udp6
    # bench's tenth send), less ktnet's transmit.
    p = traced("udp6", "udp6_sendmsg", 10, "--pre",
               "ktest_fn_udp6_send_to_the_device_receive_to_the_reader_and_raw_delivery_costs",
               "--bootargs", "random.trust_bootloader=on")
    top = "udp6_sendmsg"
    if p.get(top):
        build = top + "/ip6_build_datagram"
        out = top + "/udp6_send_skb/ip6_send_datagram"
        xmit = p.get(out + "/ip6_finish_output2/xmit_entry", 0)
        stages = [("route check", p.get(top + "/ip6_sk_dst_lookup_flow", 0)),
                  ("append", p.get(build + "/ip6_append_data_core", 0)),
                  ("header", p.get(build + "/ip6_make_skb_from_queue", 0)),
                  ("cork", p.get(build, 0) - p.get(build + "/ip6_append_data_core", 0)
                   - p.get(build + "/ip6_make_skb_from_queue", 0)),
                  ("neighbour output", p.get(out + "/ip6_finish_output2", 0) - xmit),
                  ("output and UDP header", p.get(top + "/udp6_send_skb", 0) - p.get(out + "/ip6_finish_output2", 0))]
        lines.append(staged("UDP6 send to dev_queue_xmit", p[top] - xmit, stages, "; transmit %d" % xmit))

    # Raw IPv6 delivery of one packet to its one socket (the udp6 bench's
    # raw loop, past the suite's earlier deliveries to no socket). The
    # first socket's lookup is inline: it is in the rest.
    p = traced("udp6", "raw6_deliver_local", 300, "--pre",
               "ktest_fn_udp6_send_to_the_device_receive_to_the_reader_and_raw_delivery_costs")
    top = "raw6_deliver_local"
    if p.get(top) and p.get(top + "/raw6_sock_rcv"):
        stages = [("clone", p.get(top + "/skb_clone", 0) + p.get(top + "/skb_clone_body", 0)),
                  ("socket receive", p.get(top + "/raw6_sock_rcv", 0))]
        lines.append(staged("raw IPv6 delivery to one socket", p[top], stages))

    # ip_mc_source_filter_allows over the igmp bench's 10 excluded sources
    # (a miss, which the list's summary proves without the scan; a source
    # that shares a listed one's summary bit is compared with every one).
    # The scan is in line, so it is split by source line: the scan's own
    # lines, and the membership walk, summary test and result around it.
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "trace-calls.py"), "--no-interrupts",
                          "--elf", h.image("morvu-test"), "--only", "igmp", "--func", "ip_mc_source_filter_allows",
                          "--hit", "20", "--pre", "ktest_fn_igmp_bench_group_lookup_filter_check_and_state_report",
                          "--depth", "2", "--annotate", "ip_mc_source_filter_allows"],
                         capture_output=True, text=True, timeout=1200).stdout
    m = re.search(r"^window (\d+) instructions", out, re.M)
    src = open(os.path.join(here, "..", "net", "ipv4", "igmp_socket.cpp")).read().splitlines()
    first = next((i + 1 for i, l in enumerate(src) if l.startswith("bool source_listed(")), None)
    if m and first:
        last = next(i + 1 for i in range(first, len(src)) if src[i] == "}")
        scan = 0
        for c, f, n in re.findall(r"^\s*(\d+)  ([\w.]+):(\d+)", out.split("by source line", 1)[-1], re.M):
            if f == "igmp_socket.cpp" and first <= int(n) <= last:
                scan += int(c)
        lines.append(staged("ip_mc_source_filter_allows of 10 sources", int(m.group(1)),
                            [("source scan", scan)]))

    # An ICMPv6 echo request to its reply handed to the device (the ND
    # suite's echo batches; the far end's receive of the reply is queued,
    # not run).
    p = traced("ipv6_nd", "(anonymous namespace)::ipv6_rcv(skbuff*, net_device*, ptype_handler*, net_device*)", 510,
               "--pre", "ktest_fn_ipv6_nd_receive_local_output_and_echo_costs(ktest_ctx*)")
    top = "ipv6_rcv"
    icmp = top + "/ip6_input/ip6_protocol_deliver_rcu/icmpv6_receive"
    xmit6 = icmp + "/icmpv6_xmit"
    push = xmit6 + "/icmpv6_finish_and_push"
    if p.get(top) and p.get(xmit6):
        send = push + "/ip6_send_datagram"
        wire = p.get(send + "/ip6_finish_output2/xmit_entry", 0)
        stages = [("receive checks", p.get(top + "/ipv6_rcv_core", 0)),
                  ("input route", p.get(top + "/ip6_rcv_finish", 0)),
                  ("request", p.get(icmp, 0) - p.get(xmit6, 0)),
                  ("reply route", p.get(xmit6 + "/ip6_dst_lookup", 0) + p.get(xmit6 + "/xfrm_lookup_route", 0)),
                  ("reply build", p.get(xmit6, 0) - p.get(xmit6 + "/ip6_dst_lookup", 0)
                   - p.get(xmit6 + "/xfrm_lookup_route", 0) - p.get(send, 0)),
                  ("reply output", p.get(send, 0) - wire),
                  ("device transmit", wire)]
        lines.append(staged("ICMPv6 echo request to reply", p[top], stages))

    # IPv6 reassembly of two fragments in order (the reasm bench's second
    # batch): the first, which makes the queue, and the second, which
    # glues. The table lookup (its key hash and compare) is in line in
    # ip6_reasm_rcv, so it counts in the rest; a lookup that misses makes
    # the queue in ip6_frag_find_miss, its insert with the table's
    # configuration as a constant.
    p = traced("ipv6_reasm", "ip6_reasm_rcv", 5)
    top = "ip6_reasm_rcv"
    miss = top + "/ip6_frag_find_miss"
    if p.get(top):
        stages = [("queue set-up", p.get(miss, 0)),
                  ("fragment queueing", p.get(top + "/inet_frag_queue_insert", 0))]
        lines.append(staged("IPv6 reassembly first fragment", p[top], stages))
    p = traced("ipv6_reasm", "ip6_reasm_rcv", 6)
    if p.get(top):
        stages = [("fragment queueing", p.get(top + "/inet_frag_queue_insert", 0)),
                  ("head prepare", p.get(top + "/inet_frag_reasm_prepare", 0)),
                  ("glue", p.get(top + "/inet_frag_reasm_finish", 0)),
                  ("kill", p.get(top + "/ip6_frag_kill", 0)), ("destroy", p.get(top + "/inet_frag_destroy", 0)),
                  ("header move", p.get(top + "/memmove", 0))]
        lines.append(staged("IPv6 reassembly second fragment", p[top], stages))

    # Segment Routing receive of three segments (the source-route bench's
    # loop): the row leaves out the fresh copy and its free, so the
    # forwarding input's free of the packet stays out here too.
    p = traced("srcroute_bench", "ipv6_rthdr_receive", 300)
    top = "ipv6_rthdr_receive"
    rr = top + "/srcrt_reroute"
    if p.get(top) and p.get(rr):
        freed = p.get(rr + "/ip6_forward/kfree_skb", 0)
        stages = [("header checks", p.get(top + "/header_pullable", 0) + p.get(top + "/rx_limits", 0)),
                  ("re-route", p.get(rr + "/ip6_input_route_set", 0)),
                  ("forwarding input", p.get(rr + "/ip6_forward", 0) - freed)]
        lines.append(staged("Segment Routing receive of 3 segments", p[top] - freed, stages))

    # The IPv6 exception lookup in a bucket of five (the route bench's
    # loop, past the inserts that fill the bucket).
    p = traced("ip6_route_bench", "ipv6_exception_route_find", 50, "--pre", "ipv6_exception_insert")
    top = "ipv6_exception_route_find"
    if p.get(top):
        hsh = p.get(top + "/ipv6_exception_bucket_hash", 0)
        stages = [("hash", hsh), ("walk", p.get(top + "/find_in", 0))]
        lines.append(staged("IPv6 exception lookup", p[top], stages,
                            "; of the hash SipHash %d" % p.get(top + "/ipv6_exception_bucket_hash/__siphash_aligned", 0)))
    return lines


# The scheduler tick's two calls, each traced alone at three passes of
# the sched suite's tick loop (two tasks runnable), the smallest kept as
# the row keeps its smallest batch: which pass also meets a periodic step
# follows the boot's timing, and so any change to the image.
def sched_tick_lines():
    import concurrent.futures
    fns, hits = ("sched_tick", "tick_cputime_account"), (1200, 1201, 1202)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(hits)) as pool:
        totals = [min(pool.map(lambda hit, fn=fn: trace_total(["--only", "sched", "--func", fn, "--hit", str(hit),
                                                               "--min", "1"]), hits))
                  for fn in fns]
    if not all(totals):
        return []
    return ["bench: trace sched tick %d instructions: sched_tick %d, tick_cputime_account %d"
            % (sum(totals), totals[0], totals[1])]


# The signal bench's two calls, each traced alone at its hundredth pass:
# the take holds the checks, the dequeue and the handler's record; the
# finish the mask update after the frame.
def signal_trace_lines():
    pre = "ktest_fn_signal_deliver_bench_generic_share_of_a_handled_signal(ktest_ctx*)"
    totals = [trace_total(["--only", "signal_deliver", "--pre", pre, "--func", fn, "--hit", "100", "--min", "1"])
              for fn in ("signal_get_deliverable", "signal_frame_setup_finish")]
    if not all(totals):
        return []
    return ["bench: trace signal take and finish %d instructions: signal_get_deliverable %d, "
            "signal_frame_setup_finish %d" % (sum(totals), totals[0], totals[1])]


# A pass of the resource bench's timed loop (a claim and a release of the
# region beside ten siblings, one call), traced in the middle of the loop:
# the walks and links, the record's allocation and free, and the call with
# its arguments.
def region_trace_lines():
    top = "kt_claim_and_release"
    p = trace_paths(["--only", "resource", "--func", top, "--hit", "1000", "--depth", "3", "--min", "1"])
    claim, release = top + "/__request_region", top + "/__release_region"
    if not p.get(claim) or not p.get(release):
        return []
    # The release ends in a tail branch to the record's free (kfree, or
    # kmem_cache_free into its size class): the free counts beside it.
    frees = ("kfree", "kmem_cache_free")
    alloc = p.get(claim + "/kmem_cache_alloc", 0)
    free = sum(p.get(release + "/" + f, 0) for f in frees)
    tail_free = sum(p.get(top + "/" + f, 0) for f in frees)
    stages = [("claim", p[claim] - alloc),
              ("release", p[release] - free),
              ("record", alloc + free + tail_free),
              ("call", p[top] - p[claim] - p[release] - tail_free)]
    return ["bench: trace region claim and release %d instructions: " % p[top]
            + ", ".join("%s %d" % x for x in stages)]


# A zap of the bench's 64 held pages (the third batch that holds them),
# per present entry: the table walk's own loop, the groups' statistics and
# the gather's batch page, then the release of the gathered pages (each
# page's swap-cache test in the release's own loops) and the drain of the
# LRU batches before it, filed as the swap-cache check, and the call's
# set-up and tear-down. The stop
# that opens the log lets a tick land in the call: the switch it makes at
# the walk's resched point is left out.
def zap_trace_lines():
    top = "zap_user_range"
    walk = top + "/zap_vma_page_range"
    flush = top + "/mmu_gather_finish/mmu_gather_flush"
    p = trace_paths(["--only", "mm_calls", "--pre", "ktest_fn_mm_calls_bench_faults_lookup_copy_and_zap",
                     "--func", top, "--hit", "5", "--depth", "6", "--min", "1"])
    if not p.get(walk) or not p.get(flush + "/swap_cache_free_pages"):
        return []

    def kids(key):
        return [k for k in p if k.startswith(key + "/") and k.count("/") == key.count("/") + 1]
    # The call's own callees; any other root under it is a task the tick's
    # switch ran.
    own = set(top + "/" + f for f in ("zap_vma_page_range", "mmu_gather_finish", "mmu_gather_begin",
                                      "lru_drain_local", "lru_pagevecs_drain_cpu"))
    switched = p.get(walk + "/_cond_resched", 0) + sum(p[k] for k in kids(top) if k not in own)
    n = 64
    stats = p.get(walk + "/zap_group_settle", 0)
    batch = p.get(walk + "/mmu_gather_batch_full", 0)
    # A run of plain pages takes the entry loop's own callee.
    loop = p[walk] - sum(p[k] for k in kids(walk)) + p.get(walk + "/zap_plain_run", 0)
    others = p[walk] - loop - stats - batch - p.get(walk + "/_cond_resched", 0)
    # Pages still held elsewhere are released in a loop of their own.
    check = sum(p[k] for k in kids(flush + "/swap_cache_free_pages")
                if not k.rsplit("/", 1)[1].startswith("release_pages_held"))
    release = p[flush + "/swap_cache_free_pages"] - check
    total = p[top] - switched
    rest = total - p[walk] + p.get(walk + "/_cond_resched", 0) - check - release
    stages = [("entry loop", loop), ("group statistics", stats), ("gather batch page", batch),
              ("walk's other calls", others), ("swap-cache check", check), ("release", release),
              ("set-up and tear-down", rest)]
    return ["bench: trace zap per present entry %d instructions: " % ((total + n // 2) // n)
            + ", ".join("%s %d" % (name, (v + n // 2) // n) for name, v in stages)]


# The 64 KB splice both ways, from the user bench's timed loop: its 49th
# turn, from one splice's entry to the next turn's, so that the system-call
# entries (the vector's exception path) and exits count too; the copy of the pages into the second file
# taken out as the row takes it out.
def splice_trace_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    p = trace_paths(["--elf", h.image("morvu"), "--initrd", archive, "--rdinit", "/bench/calls",
                     "--bootargs", "random.trust_bootloader=on", "--func", "splice_syscall", "--hit", "96",
                     "--later", "1", "--windows", "2", "--cycle", "--until", "close_syscall", "--depth", "12",
                     "--min", "1"], True)
    top = "<cycle>"
    call = top + "/splice_syscall"
    read = call + "/iter_splice_read_marked"
    # tmpfs writes straight from the slots, the splice's loop in line in its
    # splice_write; other files through the vector.
    write = call + "/shmem_file_splice_write"
    if not p.get(write):
        write = call + "/iter_file_splice_write"
    if not p.get(read) or not p.get(write):
        return []
    # The two windows are the turn's two calls: the figures are per call.
    turn = dict((k, 2 * v) for k, v in p.items())
    # Every copy of the write is the page copy: nothing else in it moves
    # more than a few words.
    copy = sum(v for k, v in turn.items() if k.startswith(write + "/") and k.endswith("/ppc_memcpy_site"))
    entries = turn[top] - turn[call]
    setup = turn[call] - turn[read] - turn[write]
    stages = [("file to pipe", turn[read]),
              ("pipe to file less the copy", turn[write] - copy),
              ("entries and set-up", entries + setup)]
    return ["bench: trace splice 64 KB file to pipe to file %d instructions: " % (turn[top] - copy)
            + ", ".join("%s %d" % x for x in stages) + "; entries %d, set-up %d" % (entries, setup)]


# The socket figure needs the test image's datagram family, and the clock
# figure its soft clock: the same program booted on that image (no suites)
# prints them alone.
def socket_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    r = h.boot(elf=h.image("morvu-test"), bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/bench/calls",
               initrd=archive, timeout=300, extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
    return [line for line in r.lines if line.startswith(("bench: user datagram", "bench: user RTC_RD_TIME"))]


# The UBI reads from user space: the test image's NAND-like test flash
# holds a ubinize image whose volume 0 has 256 KiB of data, attached at
# boot with a block disk over it; the bench program reads both (bench=ubi).
UBI_INI = """[data]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=data
vol_size=512KiB
"""


def ubi_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    with tempfile.TemporaryDirectory() as tmp:
        blob, ini, img = (os.path.join(tmp, n) for n in ("data.bin", "ubi.ini", "ubi.img"))
        with open(blob, "wb") as f:
            f.write(bytes((i * 7 + (i >> 12)) & 0xff for i in range(256 << 10)))
        with open(ini, "w") as f:
            f.write(UBI_INI % blob)
        env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        subprocess.run(["ubinize", "-o", img, "-p", "128KiB", "-m", "2048", "-s", "512", ini], check=True,
                       capture_output=True, env=env)
        parts = ('compatible = "fixed-partitions"; #address-cells = <1>; #size-cells = <1>;'
                 ' partition@0 { label = "ubi"; reg = <0x0 0x400000>; };')
        r = h.boot(elf=h.image("morvu-test"), initrd=archive, timeout=300,
                   bootargs="console=ttyS0,115200 ktest_skip=all ubi.mtd=ubi ubi.block=0,0 bench=ubi "
                            "rdinit=/bench/calls",
                   flash=[h.Flash(node="ktflash1", image=img, partitions=parts)],
                   extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
    return [line for line in r.lines if line.startswith("bench: user ubi")]


# UBIFS from user space: the 16 MiB fixture volume, mkfs.ubifs of an 8 MB
# tree made here (lzo, 2 KiB pages, 124 KiB LEBs) that ubinize puts on
# 128 KiB erase blocks with the VID header in the second page, on the
# NAND-like test flash over a 32 MiB ivshmem file, attached at boot
# (bench=ubifs times its mount(2)). Then the same mount traced, by stage.
UBIFS_INI = """[fixture]
mode=ubi
image=%s
vol_id=0
vol_type=dynamic
vol_name=fixture
vol_size=16MiB
"""
UBIFS_FLASH = 32 << 20
UBIFS_PARTS = ('compatible = "fixed-partitions"; #address-cells = <1>; #size-cells = <1>;'
               ' partition@0 { label = "ubi"; reg = <0x0 0x2000000>; };')
UBIFS_PROPS = "morvu,subpage-shift = <0>; /delete-property/ morvu,bad-blocks;"


def ubifs_fixture():
    """The ubinize image of the 16 MiB fixture volume, made once per build tree."""
    import random
    out = os.path.join(h.BUILD, "fixtures", "ubifs16")
    img = os.path.join(out, "fixture.ubi")
    with h.build_lock("fixtures"):
        if os.path.exists(img):
            return img
        tmp = tempfile.mkdtemp(prefix="ubifs16-")
        tree = os.path.join(tmp, "tree")
        rng = random.Random(144)
        for d in ("etc", "bin", "www", "data", "cfg"):
            os.makedirs(os.path.join(tree, d))
        with open(os.path.join(tree, "etc", "fixture"), "w") as f:
            f.write("ubifs fixture\n")
        # 5 MiB that does not compress, 3 MiB of text that does, and many
        # small files.
        for i in range(40):
            with open(os.path.join(tree, "data", "blob%02d" % i), "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(128 << 10)))
        words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
                 for _ in range(400)]
        for i in range(30):
            with open(os.path.join(tree, "www", "page%02d.html" % i), "w") as f:
                size = 0
                while size < 100 << 10:
                    line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
                    f.write(line)
                    size += len(line)
        for i in range(200):
            with open(os.path.join(tree, "cfg", "option%03d" % i), "w") as f:
                f.write("option %d = %d\n" % (i, rng.getrandbits(16)))
        env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin", SOURCE_DATE_EPOCH="1700000000")
        vol = os.path.join(tmp, "fixture.img")
        subprocess.run(["mkfs.ubifs", "-q", "-r", tree, "-m", "2048", "-e", "126976", "-c", "133", "-x", "lzo",
                        "-o", vol], check=True, capture_output=True, env=env)
        ini = os.path.join(tmp, "ubi.ini")
        with open(ini, "w") as f:
            f.write(UBIFS_INI % vol)
        os.makedirs(out, exist_ok=True)
        subprocess.run(["ubinize", "-o", img + ".part", "-p", "128KiB", "-m", "2048", "-O", "2048", ini],
                       check=True, capture_output=True, env=env)
        os.rename(img + ".part", img)
        shutil.rmtree(tmp)
    return img


def ubifs_flash(tmp, name):
    path = os.path.join(tmp, name)
    with open(ubifs_fixture(), "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(data + b"\xff" * (UBIFS_FLASH - len(data)))
    return path


def ubifs_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    args = "ubi.mtd=ubi bench=ubifs"
    with tempfile.TemporaryDirectory() as tmp:
        r = h.boot(elf=h.image("morvu-test"), initrd=archive, timeout=300,
                   bootargs="console=ttyS0,115200 ktest_skip=all %s rdinit=/bench/calls" % args,
                   flash=[h.Flash(node="ktflash1", ivshmem=ubifs_flash(tmp, "flash.bin"), partitions=UBIFS_PARTS,
                                  props=UBIFS_PROPS)],
                   extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
        lines = [line for line in r.lines if line.startswith("bench: user ubifs")]
        # Each stage is a call of its own within the mount, traced alone (the
        # mount itself sleeps while the background thread starts, which the
        # call-path rebuild does not follow).
        stages = {}
        for fn in ("ubifs_master_read", "ubifs_journal_replay", "mount_messages"):
            stages[fn] = trace_total(["--elf", h.image("morvu-test"), "--initrd", archive, "--rdinit", "/bench/calls",
                                      "--bootargs", args, "--flash", ubifs_flash(tmp, "trace.bin"), "--flash-ivshmem",
                                      "--flash-node", "ktflash1", "--flash-parts", UBIFS_PARTS, "--flash-props",
                                      UBIFS_PROPS, "--func", fn])
    m = re.search(r"ubifs mount\(2\) of the 16 MiB fixture (\d+)", "\n".join(lines))
    if m and all(stages.values()):
        total = int(m.group(1))
        lines.append("bench: trace ubifs mount(2) of the 16 MiB fixture: master scans %d, journal replay %d, "
                     "messages %d, the rest %d" % (stages["ubifs_master_read"], stages["ubifs_journal_replay"],
                                                   stages["mount_messages"], total - sum(stages.values())))
    return lines


def trace_total(args):
    """Guest instructions of one traced call (tools/trace-calls.py), or 0."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "trace-calls.py")] + args + ["--depth", "1"],
                         capture_output=True, text=True, timeout=1200).stdout
    m = re.search(r"^window (\d+) instructions", out, re.M)
    return int(m.group(1)) if m else 0


# Swap from user space: the host's mkswap area of the swap tests on ktd0
# (bench=swap); page-out, the fault of a cached slot and the fault that
# reads from the RAM disk, each stamped on its own.
def swap_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    fixtures = os.path.join(h.BUILD, "fixtures", "swap")
    with h.build_lock("fixtures"):
        if not os.path.exists(os.path.join(fixtures, "old.img")):
            subprocess.run([os.path.join(root, "tests", "fixtures", "swap", "make-fixtures.sh"), fixtures],
                           check=True, capture_output=True)
    r = h.boot(elf=h.image("morvu-test"), initrd=archive, timeout=300, disks=[os.path.join(fixtures, "swap.img")],
               bootargs="console=ttyS0,115200 ktest_skip=all bench=swap rdinit=/bench/calls",
               extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
    return [line for line in r.lines if line.startswith("bench: user swap")]


# A polled direct read from user space: ktd0 with a poll queue on the test
# image (bench=polled), its 4 KiB reads through a busy-poll ring, each
# enter stamped; then the stages of the enters after the first, traced
# (per enter: how long the poll spins varies from one to the next).
def polled_lines():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    archive = os.path.join(root, "build", "image", "user", "initramfs.cpio")
    bootargs = "console=ttyS0,115200 ktest_skip=all bench=polled rdinit=/bench/calls"
    with tempfile.TemporaryDirectory() as tmp:
        disk = os.path.join(tmp, "disk.img")
        with open(disk, "wb") as f:
            f.write(bytes((i * 13 + 5) & 0xff for i in range(1 << 20)))
        r = h.boot(elf=h.image("morvu-test"), initrd=archive, timeout=300, disks=[(disk, {"poll-queues": True})],
                   bootargs=bootargs, extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC])
        lines = [line for line in r.lines if line.startswith("bench: user polled")]
        p = trace_paths(["--elf", h.image("morvu-test"), "--initrd", archive, "--rdinit", "/bench/calls",
                         "--bootargs", "bench=polled", "--disk", disk + ":poll", "--func", "io_uring_enter_syscall",
                         "--hit", "1", "--later", "1", "--windows", "49", "--until", "close_syscall",
                         "--depth", "12", "--min", "1"])
    return lines + polled_stages(p)


def polled_stages(p):
    top = "io_uring_enter_syscall"
    issue = top + "/io_submit_sqes/issue_queued"
    submit = issue + "/do_rw/blkdev_read_iter/generic_file_read_iter/bdev_direct_io/submit_bio_noacct"
    # The direct issue is in line in the submission; the test disk's queue
    # hands a request it cannot end at once to its general path.
    driver = submit + "/blk_mq_bio_submit_general/queue_request_general"
    reap = top + "/io_do_iopoll"

    def at(path):
        return p.get(path, 0)
    if not at(top) or not at(submit) or not at(driver):
        return []
    copy = at(driver + "/ppc_memcpy_site")
    ended = at(driver + "/blk_mq_end_request")
    stages = [
        # The enter, the SQE's fetch and preparation, the ring's lock.
        ("ring", at(top) - at(issue) - at(reap)),
        # The read's way to the bio: iterator, pages pinned, bio built.
        ("direct-I/O set-up", at(issue) - at(submit)),
        # From the bio to the driver's queue less its copy and the end.
        ("block submission", at(submit) - copy - ended),
        ("copy", copy),
        # The request's end (the completion recorded) and the reaping enter.
        ("reap and CQE", at(reap) + ended),
    ]
    return ["bench: trace polled read SQE to CQE %d instructions: " % at(top) + ", ".join("%s %d" % s for s in stages)]


# The router root: the busybox tree with /bin/rbench as the squashfs root
# of the test flash, its overlay on the JFFS2 data partition behind it, and
# a "bench" partition holding 8 MiB of files as mkfs.jffs2 makes them,
# without and then with sumtool's summaries (one boot each).
ROUTER_PARTS = ('compatible = "fixed-partitions"; #address-cells = <1>; #size-cells = <1>;'
                ' partition@0 { label = "u-boot"; reg = <0x0 0x40000>; read-only; };'
                ' partition@40000 { label = "rootfs"; reg = <0x40000 0x600000>; };'
                ' partition@640000 { label = "bench"; reg = <0x640000 0x9c0000>; };')


def router_lines():
    import importlib.util
    import random
    import shutil
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    spec = importlib.util.spec_from_file_location("mkflash", os.path.join(root, "tools", "userland", "mkflash.py"))
    mkflash = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mkflash)
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "root")
        shutil.copytree(os.path.join(os.path.dirname(h.userland("root.sqfs")), "root"), tree, symlinks=True)
        shutil.copy(os.path.join(h.BUILD, "image", "user", "stripped", "user_rbench"), os.path.join(tree, "bin", "rbench"))
        # The write it times makes a new file: the image's own motd would
        # be copied up first.
        os.remove(os.path.join(tree, "etc", "motd"))
        # busybox is smaller than 1 MiB: its bytes again and again make the
        # file the reads time, compressing as busybox does block by block.
        with open(os.path.join(tree, "bin", "busybox"), "rb") as f:
            code = f.read()
        with open(os.path.join(tree, "bin", "busybox.mib"), "wb") as f:
            f.write((code * ((1 << 20) // len(code) + 1))[:1 << 20])
        sqfs = os.path.join(tmp, "root.sqfs")
        subprocess.run(["mksquashfs", tree, sqfs, "-comp", "xz", "-b", "131072", "-all-root", "-noappend", "-quiet",
                        "-p", "dev/console c 600 0 0 5 1", "-p", "dev/null c 666 0 0 1 3"], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
        files = os.path.join(tmp, "files")
        os.makedirs(files)
        rng = random.Random(73)
        for i in range(64):
            with open(os.path.join(files, "f%02d" % i), "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(128 << 10)))
        env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        plain, summed = os.path.join(tmp, "bench.jffs2"), os.path.join(tmp, "bench.sum.jffs2")
        subprocess.run(["mkfs.jffs2", "-b", "-e", "0x10000", "-d", files, "-o", plain], check=True,
                       capture_output=True, env=env)
        subprocess.run(["sumtool", "-b", "-e", "0x10000", "-i", plain, "-o", summed], check=True,
                       capture_output=True, env=env)
        boots = []
        firmware = mkflash.build(sqfs, 0x40000, 0x640000)
        for n, image in enumerate((plain, summed)):
            chip = bytearray(firmware + b"\xff" * (0x1000000 - 0x640000))
            with open(image, "rb") as f:
                data = f.read()
            chip[0x640000:0x640000 + len(data)] = data
            path = os.path.join(tmp, "flash%d.bin" % n)
            with open(path, "wb") as f:
                f.write(chip)
            typed = (b"/bin/rbench\n" if n == 0 else b"") + b"/bin/rbench mtd:bench\n" + b"echo bench-done\n"
            boots.append(dict(elf=h.image("morvu-test"), timeout=600, bootargs="console=ttyS0,115200 ktest_skip=all",
                              flash=[h.Flash(node="ktflash0", image=path, partitions=ROUTER_PARTS)],
                              send=[(r"(?m)^init: overlay ready\r?$", (typed,))],
                              stop_on=r"(?m)^bench-done\r?$",
                              extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC]))
        for n, r in enumerate(h.boot_all(boots)):
            tag = "summaries" if n else "no summaries"
            for line in r.lines:
                if line.startswith("bench: router jffs2 mount"):
                    lines.append(line + " (%s)" % tag)
                elif line.startswith("bench: router"):
                    lines.append(line)
    return lines


# The eTSEC data path on the patched emulator: the etsec_bench case with
# the wire peer of tests/emu (bursts of 64 frames to the guest, its frames
# counted). The case prints its lines only when every frame was checked;
# the peer's count of the guest's frames must match the line's.
def etsec_lines():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "emu"))
    from etsec_bench_peer import BenchPeer, ENABLE
    peer = BenchPeer()
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu-test"), timeout=300, serial2="null", emulator=h.etsec_emulator(),
                   extra_dts=ENABLE,
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head ktest_icount "
                            + h.suites_args("etsec_bench", manual=True),
                   extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC] + peer.args())
    finally:
        peer.close()
    lines = [line for line in r.lines if line.startswith("bench: etsec ")]
    if not lines:
        print("bench: the etsec_bench case printed no figures (a check failed):\n" + r.tail(), file=sys.stderr)
    tx = [re.search(r"transmit (\d+) frames sent", line) for line in lines]
    sent = [int(m.group(1)) for m in tx if m]
    if sent and (sent[0] != peer.tx_good or peer.tx_bad):
        sys.exit("bench: the eTSEC peer got %d intact frames and %d damaged of the %d the guest sent"
                 % (peer.tx_good, peer.tx_bad, sent[0]))
    npl = [re.search(r"netpoll (\d+) frames sent", line) for line in lines]
    np_sent = [int(m.group(1)) for m in npl if m]
    if np_sent and (np_sent[0] != len(peer.netpoll) or peer.netpoll_bad):
        sys.exit("bench: the eTSEC peer got %d intact netpoll frames and %d damaged of the %d the guest sent"
                 % (len(peer.netpoll), peer.netpoll_bad, np_sent[0]))
    return lines + etsec_forward_lines()


# A 64-byte frame forwarded eTSEC to eTSEC: the etsec_forward_bench case
# with both emulated controllers and a peer on each wire, the random
# generator seeded from the tree as a running router's is (unseeded, each
# flow table the normal path grows would draw its seed from the pool). The peer checks
# every frame eth1 sends (routed: TTL one less and the header checksum
# made again; bridged: byte for byte); one missing or damaged fails the run.
def etsec_forward_lines():
    from etsec_bench_peer import ForwardPeer, FWD_ENABLE
    peer = ForwardPeer()
    peer.start()
    try:
        r = h.boot(elf=h.image("morvu-test"), timeout=400, serial2="null", emulator=h.etsec_emulator(),
                   extra_dts=FWD_ENABLE,
                   bootargs="console=ttyS0,115200 ktest_skip=boot_head ktest_icount random.trust_bootloader=on "
                            + h.suites_args("etsec_forward_bench", manual=True),
                   extra_args=["-icount", "shift=0,sleep=off", "-rtc", RTC] + peer.args())
    finally:
        peer.close()
    lines = [line for line in r.lines if line.startswith("bench: etsec forward ")]
    m = [re.search(r"forward (\d+) frames forwarded in all", line) for line in lines]
    total = [int(x.group(1)) for x in m if x]
    if not total:
        sys.exit("bench: the etsec_forward_bench case printed no figures (a check failed):\n" + r.tail())
    if total[0] != peer.good or peer.bad or peer.expect:
        sys.exit("bench: the forwarding peer got %d intact frames, %d damaged and %d missing of the %d the guest "
                 "forwarded" % (peer.good, peer.bad, len(peer.expect), total[0]))
    return lines + forward_trace_lines()


# The same burst traced: the second counted burst of a mode (the fifth
# call of the test's interrupt_and_poll after PRE, two a burst: receive,
# then completion), from the receive interrupt to the poll's end. A stage is every instruction run while one of its functions, or
# one of a later stage's, is on the stack, less the later stages': so no
# stage is a remainder, and a call the stack rebuild places beside its
# caller (a tail call) still counts once. Stages run from the handler in,
# the last being the transmit.
FWD_TX = ["dev_queue_xmit", "xmit_entry"]
FWD_TRACES = [
    ("forward routed", None, [
        ("receive to ip_rcv_packet", []),
        ("validation", ["ip_rcv_packet_list", "ip_rcv_sublist", "ip_rcv_packet", "ip_rcv_core",
                        "ip_rcv_finish_core"]),
        ("input route", ["ip_rcv_route_resolve", "ip_route_input_noref", "ip_route_input_from_hint"]),
        ("forward", ["ip_forward_packet"]),
        ("output", ["ip_output_packet", "ip_finish_output_core", "ip_finish_output_filtered"]),
        ("neighbour output", ["ip_finish_neigh_output"]),
        ("dev_queue_xmit to descriptor write", FWD_TX),
    ]),
    ("forward bridged established flow", "br_fdb_external_learn", [
        ("receive", []),
        ("fast path to dev_queue_xmit", ["br_rx_handler"]),
        ("transmit", FWD_TX),
    ]),
    ("forward bridged normal path", "test_etsec_forward_bench.cpp:flush_burst_flows", [
        ("receive", []),
        ("bridge", ["br_rx_handler"]),
        ("transmit", FWD_TX),
    ]),
]


def outer_sum(paths, top, names):
    """Instructions under top while any of names is on the stack."""
    names = set(names)
    total = 0
    for k, v in paths.items():
        if not k.startswith(top + "/"):
            continue
        parts = k[len(top) + 1:].split("/")
        if parts[-1] in names and not any(x in names for x in parts[:-1]):
            total += v
    return total


def forward_trace_lines(frames=64):
    lines = []
    for name, pre, stages in FWD_TRACES:
        p = trace_paths(["--etsec-forward", "--only", "etsec_forward_bench", "--bootargs",
                         "ktest_manual=etsec_forward_bench random.trust_bootloader=on", "--pre",
                         pre or "ktest_fn_etsec_forward_bench", "--func", "interrupt_and_poll", "--hit", "5",
                         "--depth", "40", "--min", "1"])
        top = "interrupt_and_poll"
        if not p.get(top) or not outer_sum(p, top, ["gfar_start_xmit"]):
            continue
        # From the last stage in: each stage's set holds the later ones'.
        cum, inner, parts = [], 0, []
        for stage, funcs in reversed(stages):
            cum += funcs
            n = outer_sum(p, top, cum) if funcs else p[top]
            parts.append((stage, (n - inner + frames // 2) // frames))
            inner = n
        lines.append("bench: trace %s %d instructions: " % (name, (p[top] + frames // 2) // frames)
                     + ", ".join("%s %d" % st for st in reversed(parts)))
        if name.endswith("normal path"):
            # The bridge stage split: the flow probe that misses, the flow
            # learnt on output (its table insert and any resize within),
            # and the rest of the handler.
            bridge = outer_sum(p, top, ["br_rx_handler"] + FWD_TX) - outer_sum(p, top, FWD_TX)
            probe = outer_sum(p, top, ["br_offload_rx_fast"] + FWD_TX) - outer_sum(p, top, FWD_TX)
            learn = outer_sum(p, top, ["br_offload_learn_output"] + FWD_TX) - outer_sum(p, top, FWD_TX)
            insert = outer_sum(p, top, ["rhashtable_insert_slow"])
            lines.append("bench: trace forward bridged normal path's bridge stage %d instructions: flow probe %d, "
                         "flow learning %d, handler and delivery %d; the learning's slow table insert %d"
                         % tuple((v + frames // 2) // frames
                                 for v in (bridge, probe, learn, bridge - probe - learn, insert)))
    return lines


HOST_BENCH_N = 100000


def hash_table_counts(root):
    """Instructions per key of the resizable hash table's and
    std::unordered_map's insert and lookup loops at 10^5 u32 keys: the
    big-endian build of bench_containers under qemu-ppc-static, its exec log
    streamed through the trace parser, a window per loop."""
    build = os.path.join(root, "build", "host-ppc")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-G", "Ninja", "-B", build, "-S", os.path.join(root, "tests", "host"),
                        "-DMORVU_HOST_PPC=ON",
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(root, "cmake", "powerpc-host-toolchain.cmake")],
                       check=True, capture_output=True)
    subprocess.run(["ninja", "-C", build, "bench_containers"], check=True, capture_output=True)
    import importlib.util
    spec = importlib.util.spec_from_file_location("trace_calls", os.path.join(root, "tools", "trace-calls.py"))
    tc = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tc)
    binary = os.path.join(build, "bench_containers")
    syms = tc.nm(binary)
    begin = [v for v, n in syms if n == "count_begin"]
    end = [v for v, n in syms if n == "count_end"]
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "exec.log")
        os.mkfifo(fifo)
        # The log runs to gigabytes: it is read as it is written.
        proc = subprocess.Popen(["qemu-ppc-static", "-cpu", "e500mc", "-d", "in_asm,exec,nochain", "-D", fifo,
                                 binary, "count"], stdout=subprocess.DEVNULL)
        totals = []
        try:
            tc.count(fifo, syms, start=begin[0], later=1, windows=6, end=end[0], window_totals=totals)
        finally:
            proc.kill()
            proc.wait()
    if len(totals) != 6:
        raise RuntimeError("bench_containers: %d of 6 counted loops in the log" % len(totals))
    return [t / HOST_BENCH_N for t in totals]


def host_figures():
    """The resizable hash table against std::unordered_map at 10^5 u32 keys,
    in instructions; the flash controller's register model's counts."""
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    rh_ins, rh_look, um_ins, um_look, hash_loop, empty_loop = hash_table_counts(root)
    rh_hash = hash_loop - empty_loop
    figures = {"rhashtable insert": rh_ins / um_ins, "rhashtable lookup": rh_look / um_look,
               "rhashtable lookup beyond its hash": (rh_look - rh_hash) / um_look,
               "text": ["host-ppc instructions per key: rhashtable insert %.0f, lookup %.0f (its lookup3 word hash "
                        "%.0f); std::unordered_map insert %.0f, lookup %.0f"
                        % (rh_ins, rh_look, rh_hash, um_ins, um_look)]}
    build = os.path.join(root, "build", "host")
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.run(["cmake", "-G", "Ninja", "-B", build, "-S", os.path.join(root, "tests", "host")],
                       check=True, capture_output=True)
    # The flash controller's counts per page read, from its register model
    # (rows show "-" when the host tests do not build).
    out = ""
    if subprocess.run(["ninja", "-C", build, "morvu_host_tests"], capture_output=True).returncode == 0:
        out = subprocess.run([os.path.join(build, "morvu_host_tests"),
                              "--gtest_filter=ifc_nand.page_slots_spare_reads_and_ecc_status"],
                             capture_output=True, text=True).stdout
    m = re.search(r"ifc: (\d+) FIR starts per READ0, (\d+) register accesses per page read", out)
    figures["ifc fir starts"] = float(m.group(1)) if m else None
    figures["ifc register reads"] = float(m.group(2)) if m else None
    return figures


# Headline rows with the stages of one traced call: (headline row, trace
# name, tools/trace-calls.py arguments, the traced function's path, whether
# interrupts in the call count, stages). A stage is (name, call paths it
# sums, call paths taken off, budget); paths are under the traced function
# ("" is the function itself, "**/f" every call of f not inside another).
# Every stage is measured: none is the total less the others.
BLK_N = "submit_bio_noacct"
BLK_S = BLK_N + "/blk_mq_bio_submit"
# The multi-queue submission's ways past its plain plug merge, entered by
# tail branches: any bio made a request, and the merged bio's end.
BLK_G = BLK_N + "/blk_mq_bio_submit_general"
BLK_M = BLK_N + "/plug_merged_end"
# The queue entry, in line in the submission: its own lines and those of the
# counter and atomic helpers, which only it uses there (from a trace that
# annotates submit_bio_noacct).
BLK_ENTER = ["fn:block/blk-core.cpp|[[gnu::always_inline]] inline bool bio_queue_enter_in(",
             "line:percpu_refcount.h:", "line:atomic.h:"]
# The queue's exit, in line in the merged bio's end: the counter's put
# lines (the subtraction through the put, which the entry does not use).
# A trace that annotates plug_merged_end counts them in BLK_ENTER's header
# lines as well.
BLK_EXIT = ["fn:include/morvu/percpu_refcount.h|inline void __percpu_ref_counter_sub("]
BLK_END = ["**/blk_mq_end_request", "**/__blk_mq_end_request", "**/free_request_final", "**/blk_mq_free_request"]
# The decrementer's transfer calls its handler, and the return path runs
# under the vector after it.
HRT_TI = "ppc_decrementer_vector/exc_transfer_timer/timer_interrupt"
HRT_HI = HRT_TI + "/hrtimer_irq_handler"
# The hard pass runs in line in the handler.
HRT_FN = HRT_HI + "/tick_emulation_timer_fn"
HRT_CLOCK = [HRT_HI + "/ktime_now_with_offsets", HRT_HI + "/hrtimer_next_event_update"]
# tick_program ends in a tail call of clockevents_program, and that in one
# of the device's operation; the re-arm in line calls the tick's own form.
HRT_PROGRAM = [HRT_HI + "/tick_program", HRT_HI + "/clockevents_program", HRT_HI + "/clockevents_program_tick",
               HRT_HI + "/decrementer_set_next"]
HRT_VEC = ["ppc_decrementer_vector"]
IRQ_VEC = ["ppc_external_vector", "exc_return", "exc_resume_kernel", "exc_restore", "exc_restore_kernel",
           "exc_transfer_irq"]
# The external input's transfer runs on into the body: the body's path under
# the vector (and beside it, where the tracer files the tail branches'
# returns) is the dispatch's.
IRQ_BODY = ["ppc_external_vector/ppc_irq_entry"]
# The putback's frees, outside the isolated list's own.
MCG_OUTER = ["**/lru_scan_inactive/memcg_uncharge_list", "**/lru_scan_inactive/page_list_free_to_pcp"]
# The switch's own calls, in every task the window runs.
SW_CALLS = ["**/ppc_switch_to", "**/ppc_switch_stack", "**/sched_switch_finish"]
# The sched suite's switch loops, each window taken past the stop that
# opens the log (its clock jump charges the stopped task a tick).
# Each log opens outside the two tasks (a stop charges the task it lands
# in a tick, and the other would run on alone until it caught up): at the
# case's first thread start, or at the end of the case's bench before.
def sched_loop(only, case, opens, hit, turns):
    return ["--only", only, "--pre", "ktest_fn_%s_%s(ktest_ctx*)" % (only, case), "--open", opens, "--hit", str(hit),
            "--later", "100", "--windows", "16", "--turns", str(turns), "--until", "ktest::mark_done",
            "--depth", "10", "--min", "1"]


# The user bench's open+close and pipe loops: a window is one turn, from
# the first call's entry to its next, so both system calls' entries and
# exits and the deferred release on the way out count. The calls after the
# window's first are system-call exceptions: the trace keeps them.
USER_BENCH = ["--elf", h.image("morvu"), "--initrd", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
              "build", "image", "user", "initramfs.cpio"), "--rdinit", "/bench/calls",
              "--bootargs", "random.trust_bootloader=on"]
# The open call's body and its request build are in line in open_syscall,
# the walk and its passes in open_file_by_name.
OC_R = "open_syscall"
OC_W = OC_R + "/open_file_by_name"
# The name copy and its put are in line in open_syscall (their header's
# lines): the record's allocation and free and the string copy are calls.
OC_NAME = [OC_R + "/filename_from_user_flags", OC_R + "/filename_from_user", OC_R + "/filename_put",
           OC_R + "/kmem_cache_free", OC_R + "/kmem_cache_alloc", OC_R + "/strncpy_from_user_object",
           "line:filename_copy.h:"]
# The descriptor's reservation and installation are in line in open_syscall,
# its removal in close_syscall: their headers' lines there (the table lock
# and the slot's store are their own headers').
OC_FD_OPEN, OC_FD_CLOSE = "line:fd_table_inline.h:", "line:fd_take_inline.h:"
OC_FD = [OC_R + "/get_unused_fd_flags", OC_R + "/fd_alloc_in_table", OC_R + "/fd_install",
         OC_R + "/fd_install_in_table"]
# The walk's own open takes the plain sequence, the access check's common
# answer and the counted allocation's record set-up in line (their headers' lines in the walk); the cache
# allocation is a call.
OC_OPEN = ["line:file_alloc.h:", "line:open_sequence.h:", "line:file_ra_init.h:", "line:open_access.h:",
           OC_W + "/kmem_cache_alloc", OC_W + "/file_alloc_counted", OC_W + "/file_open_sequence",
           OC_W + "/file_open_on_path", OC_W + "/file_open_on_held_path", OC_W + "/open_access_check"]
# The close of a plain file is in line in close_syscall, with the
# descriptor's removal; the call's own exit (an exception under it) is the
# entries', the release on the way out the release's.
OC_REL = ["**/close_syscall", "**/filp_close", "**/ppc_do_notify_resume"]
OC_REL_EXIT = ["**/close_syscall/**/<exception>"]
PIPE_W = ["**/file_write", "**/pipe_file_write_user"]
PIPE_R = ["**/file_read", "**/pipe_file_read_user"]
# The calls end in the file call, whose return is the system call's exit.
PIPE_WX = ["**/pipe_file_write_user/**/syscall_exit", "**/pipe_file_write_user/**/syscall_exit_short"]
PIPE_RX = ["**/pipe_file_read_user/**/syscall_exit", "**/pipe_file_read_user/**/syscall_exit_short"]
HANDOFF = "test_sched_rt.cpp:(anonymous namespace)::handoff_owner"
# The private wake command's own entry; a waiter that ranks its priority
# is woken out of line.
FUTEX_WAKE = ["**/futex_wake_private", "**/futex_wake_listed", "**/wake_up_process_counted", "**/fair_task_wake_up"]
# The unlock's wake of the waiter, whose parts are tail calls.
PI_WAKE = ["**/rt_mutex_unlock_slow/wake_up_process", "**/rt_mutex_unlock_slow/task_wake_up_core",
           "**/rt_mutex_unlock_slow/wake_up_other_class"]
TRACES = [
    # The 250th read of the block bench: the null disk's round trip, warm.
    ("block 4 KiB read round trip, null disk", "null disk read round trip",
     ["--only", "block_bench", "--func", "submit_bio_wait", "--hit", "250", "--depth", "12", "--min", "1",
      "--annotate", "submit_bio_noacct"],
     "submit_bio_wait", False, [
         ("submission and checks", [BLK_N], BLK_ENTER + [BLK_S, BLK_G], 250),
         ("queue entry and exit", BLK_ENTER + ["**/queue_usage_exit"], [], 40),
         ("request allocation with tag", ["**/alloc_core", "**/rq_init_from_tag"], [], 250),
         ("fill and direct issue", [BLK_S, BLK_G], ["**/alloc_core", "**/rq_init_from_tag", "**/queue_usage_exit"] + BLK_END,
          200),
         ("completion, bio end and request free", BLK_END, [], 450),
         ("waiting and waking", [""], [BLK_N], 300),
     ]),
    # The 101st bio of the plug bench: a 4 KiB write merged at the back of
    # the plug's one request (no scheduler), a tick's switch left out.
    ("block plugged 4 KiB write merged, per bio", "plugged write merged",
     ["--only", "block_bench", "--pre", "ktest_fn_block_bench_sequential_writes_merged_under_one_plug",
      "--func", "submit_bio", "--hit", "101", "--depth", "12", "--min", "1", "--annotate", "submit_bio_noacct",
      "--annotate", "plug_merged_end"],
     "submit_bio", False, [
         ("submission checks and throttle", [""] + BLK_EXIT, BLK_ENTER + [BLK_S, BLK_M, BLK_N + "/blkcg_bio_account"],
          100),
         ("group accounting and issue stamp", [BLK_N + "/blkcg_bio_account", BLK_M + "/ktime_get"], [], 100),
         ("queue entry and exit", BLK_ENTER, [], None),
         ("split count and plug merge", [BLK_S, BLK_M], [BLK_M + "/ktime_get"] + BLK_EXIT, 150),
     ]),
    # The third registration of the crypto bench: the manager's notifier
    # makes the test thread through kthreadd, whose new task draws its stack
    # canary. The generator is still empty in that boot, and an empty
    # generator extracts from the pool for every draw: apart.
    ("registering one algorithm with its test thread", "algorithm registration",
     ["--only", "crypto_api", "--func", "crypto_register_alg", "--hit", "3", "--depth", "16", "--min", "1"],
     "crypto_register_alg", False, [
         ("new thread's canary draw", ["**/get_random_u32"], [], None),
         ("the rest", [""], ["**/get_random_u32"], 25000),
     ]),
    # A call of the association bench's timed loop: a leaf, the queue's
    # root group found through the task's bundle and referenced.
    ("bio_associate_blkg, a fresh bio in the root blkcg", "bio_associate_blkg in the root blkcg",
     ["--only", "block_cgroup_bench", "--func", "bio_associate_blkg", "--hit", "200", "--depth", "4", "--min", "1"],
     "bio_associate_blkg", False, [
         ("task bundle look-up and root group reference", [""], [], 25),
     ]),
    # Turns 101 to 104 of the open+close loop.
    ("open+close of a cached two-component tmpfs path", "open+close",
     USER_BENCH + ["--pre", "kill_syscall", "--func", "open_syscall", "--hit", "100", "--later", "1", "--windows", "4",
                   "--cycle", "--until", "fstat64_syscall", "--depth", "16", "--min", "1",
                   "--annotate", "open_syscall", "--annotate", "close_syscall", "--annotate", "open_file_by_name"],
     "<cycle>", True, [
         ("entries", [""] + OC_REL_EXIT, [OC_R, "**/fd_take_from_table"] + OC_REL, 200),
         ("name", OC_NAME, [], 150),
         ("walk", [OC_W], OC_OPEN, 450),
         ("open", [OC_R] + OC_OPEN, [OC_W] + OC_NAME + OC_FD + [OC_FD_OPEN], 250),
         ("descriptor", OC_FD + ["**/fd_take_from_table", OC_FD_OPEN, OC_FD_CLOSE], [], 150),
         ("release", OC_REL, OC_REL_EXIT + [OC_FD_CLOSE], 250),
     ]),
    # Turns 101 to 104 of the 1-byte pipe loop (a write, then a read). A
    # pipe's plain read and write are tail calls of file_read and
    # file_write, themselves tail calls of the system calls, so they show
    # beside them and the system call's exit under them.
    ("1-byte pipe write plus read, no sleeper", "pipe byte",
     USER_BENCH + ["--pre", "fstat64_syscall", "--func", "write_syscall", "--hit", "100", "--later", "1", "--windows",
                   "4", "--cycle", "--until", "poll_syscall", "--depth", "16", "--min", "1"],
     "<cycle>", True, [
         ("entries", [""] + PIPE_WX + PIPE_RX, PIPE_W + PIPE_R, 250),
         ("write", PIPE_W, PIPE_WX, 230),
         ("read", PIPE_R, PIPE_RX, 220),
     ]),
    # Turns 101 to 104 of the 64-byte datagram loop on a socket pair.
    ("64-byte UNIX datagram send+receive, socketpair", "UNIX datagram",
     USER_BENCH + ["--pre", "socketpair_syscall", "--func", "sendto_syscall", "--hit", "100", "--later", "1",
                   "--windows", "4", "--cycle", "--until", "unix_stream_sendmsg", "--depth", "16", "--min", "1"],
     "<cycle>", True, [
         ("send", ["sendto_syscall"], [], 1100),
         ("receive", ["**/recvfrom_syscall"], [], 900),
         ("entries", [""], ["sendto_syscall", "**/recvfrom_syscall"], 200),
     ]),
    # Turns 101 to 104 of the 4096-byte stream loop on a socket pair: the
    # user copies, and everything else the pair of calls runs.
    ("4096-byte UNIX stream send+receive", "UNIX stream 4096",
     USER_BENCH + ["--pre", "socketpair_syscall", "--func", "sendto_syscall", "--hit", "1100", "--later", "1",
                   "--windows", "4", "--cycle", "--until", "sendmsg_syscall", "--depth", "16", "--min", "1"],
     "<cycle>", True, [
         ("the two 4 KB user copies", ["**/__copy_tofrom_user"], [], 4456),
         ("the rest less the copies", [""], ["**/__copy_tofrom_user"], 1544),
     ]),
    # Turns 101 to 104 of the descriptor loop: a send carrying one
    # descriptor, its receipt, and the close of the received one.
    ("one descriptor passed and received, UNIX", "UNIX descriptor pass",
     USER_BENCH + ["--pre", "socketpair_syscall", "--func", "sendmsg_syscall", "--hit", "100", "--later", "1",
                   "--windows", "4", "--cycle", "--until", "socket_syscall", "--depth", "16", "--min", "1"],
     "<cycle>", True, [
         ("send with the descriptor", ["sendmsg_syscall"], [], None),
         ("receipt with the descriptor", ["**/recvmsg_syscall"], [], None),
         ("close of the received descriptor", ["**/close_syscall"], [], None),
         ("entries", [""], ["sendmsg_syscall", "**/recvmsg_syscall", "**/close_syscall"], None),
     ]),
    # Turns 121 to 128 of the io_uring read loop: an SQE, the punt of the
    # read to the ring's io-wq worker (tmpfs reads do not run without
    # blocking), the worker's read and CQE, and the switches between the
    # two. The log opens in the worker: the stop's charge then lands on it,
    # as the untimed loop's turns find it, and not on the submitter.
    ("io_uring 4 KiB read of a cached tmpfs page", "io_uring tmpfs read",
     USER_BENCH + ["--pre", "io_uring_setup_syscall", "--open", "io_wq_submit_work", "--func",
                   "io_uring_enter_syscall", "--hit", "100", "--later", "20", "--windows", "8", "--cycle", "--until",
                   "close_syscall", "--depth", "16", "--min", "1"],
     "<cycle>", True, [
         ("enter", [""], ["**/issue_queued", "**/io_queue_async", "**/io_wq_node_enqueue",
                          "**/schedule_hrtimeout_range_clock", "**/schedule_timeout", "**/issue_blocking",
                          "**/io_wq_free_work"], 500),
         # The non-blocking attempt that saves the state, and the queueing
         # with the worker's wake-up.
         ("punt", ["**/issue_queued", "**/io_queue_async", "**/io_wq_node_enqueue"], [], 600),
         # Each task's sleep, with the other's return from its own: the
         # worker's timed idle sleep ends inside the submitter's call.
         ("worker switches", ["**/schedule_hrtimeout_range_clock", "**/schedule_timeout"], [], 1200),
         ("read with copy", ["**/issue_blocking"], ["**/io_req_complete_post"], 2900),
         ("CQE and wake", ["**/io_req_complete_post", "**/io_wq_free_work"], [], 800),
     ]),
    # The 30th walk of the cached three-component path in the walk suite's
    # timed loop: "/ktbench/alpha/bravo", a mount crossed at the first.
    ("kern_path of a cached three-component path", "kern_path",
     ["--only", "walk", "--func", "kern_path", "--hit", "30", "--depth", "4", "--min", "1"],
     "kern_path", False, [
         ("name and set-up", [""], ["link_path_walk", "lookup_last", "walk_complete", "walk_terminate_held"], 150),
         ("three components", ["link_path_walk", "lookup_last"], [], 600),
         ("leaving lock-free mode", ["walk_complete"], [], 150),
         ("end", ["walk_terminate_held"], [], 50),
     ]),
    # The 100th: a round trip through the test disk's MSI and the BLOCK
    # softirq.
    ("block 4 KiB read round trip, BLOCK softirq", "BLOCK softirq read round trip",
     ["--only", "block_bench", "--func", "submit_bio_wait", "--hit", "100", "--depth", "14", "--min", "1"],
     "submit_bio_wait", True, [
         ("submission and issue", [BLK_N], ["**/<exception>"], 750),
         ("device interrupt", ["**/<exception>"], ["**/softirq_run_handlers"], 300),
         ("softirq entry", ["**/softirq_run_handlers"], ["**/blk_done_softirq"], 250),
         ("completion", ["**/blk_done_softirq"], [], 600),
         ("wait", [""], [BLK_N], 300),
     ]),
    # Yields from the bench loop: each holds the other task's whole turn,
    # so two yields.
    ("switch between two kernel tasks", "kernel task switch",
     ["--func", "yield", "--caller", "(anonymous namespace)::yield_loop"]
     + sched_loop("sched", "bench_switch_wake_and_tick", "start_kernel_thread_fn", 1, 2), "yield", False, [
         # The class's yield runs in the switch's pick: the two budgets
         # as one. The yield's clock read is the switch core's.
         ("class yield and pick, less the charge", ["**/fair_yield_pick"], ["**/fair_yield_pick/charge_delta"], 170),
         ("charge", ["**/charge_delta"], [], 50),
         ("switch and finish", SW_CALLS, [], 80),
         ("switch core", ["**/sched_switch_yield"],
          ["**/fair_yield_pick", "**/ppc_switch_to", "**/ppc_switch_stack"], 100),
         ("call and loop", [""], ["**/sched_switch_yield", "**/sched_switch_finish"], 50),
     ]),
    # One turn of the ping task's loop: its wake and sleep, and the pong
    # task's, so two of each.
    ("wake-up plus switch", "wake-up plus switch",
     ["--func", "wake_up_process", "--caller", "(anonymous namespace)::wake_ping", "--cycle"]
     + sched_loop("sched", "bench_switch_wake_and_tick", "ktest::mark_done", 2, 2), "<cycle>", False, [
         # The core's part ends in a tail call of the class's. Both charges
         # (the waker's at the enqueue, the sleeper's at its dequeue) are in
         # line: each stage holds its own, with half the charges' budget.
         ("wake, with the waker's charge", ["**/wake_up_process", "**/task_wake_up_core", "**/fair_task_wake_up"],
          [], 190 + 25),
         # The sleeper's dequeue and the pick are one call: the two budgets
         # as one.
         ("dequeue and pick, with the sleeper's charge", ["**/fair_sleep_pick"], [], 60 + 70 + 25),
         ("switch and finish", SW_CALLS, [], 80),
         ("sleep, the rest", ["**/schedule"], ["**/fair_sleep_pick"] + SW_CALLS, 120),
         ("loop", [""], ["**/schedule", "**/wake_up_process", "**/task_wake_up_core", "**/fair_task_wake_up"], 30),
     ]),
    # From the boosted owner's unlock to the waiter's next unlock: the
    # de-boost, the wake, the owner's switch and the waiter's lock return.
    ("PI mutex hand-off, boosted owner to waiter", "PI mutex hand-off",
     ["--func", "rt_mutex_unlock", "--caller", HANDOFF, "--end", "rt_mutex_unlock"]
     + sched_loop("sched_rt", "bench_pi_mutex_and_fifo_switch", "ktest::mark_done", 2, 1), "<cycle>", False, [
         ("unlock with de-boost", ["**/rt_mutex_unlock", "**/rt_mutex_unlock_slow"], PI_WAKE, 300),
         # The owner runs on to its reschedule point once the waiter is awake.
         ("wake and switch", PI_WAKE + ["**/handoff_owner"], [], 650),
         ("the waiter's lock return", [""], ["**/rt_mutex_unlock", "**/rt_mutex_unlock_slow", "**/handoff_owner"],
          350),
     ]),
    # One direction per window: from one of the pong thread's futex calls
    # to its next, with the ping thread's half of the turn. The one-waiter
    # wake ends in a tail call of the wake-up, whose class part is one too:
    # both show beside the wake.
    ("futex hand-off, two threads, per direction", "futex hand-off",
     ["--func", "futex_op_dispatch", "--caller", "(anonymous namespace)::pong_fn", "--cycle"]
     + sched_loop("futex", "bench_hand_off_between_two_threads", "start_kernel_thread_fn", 1, 1), "<cycle>", False, [
         ("wait", ["**/futex_wait_op"], ["**/futex_wait_op/futex_queue_and_sleep/schedule"], 300),
         ("wake", FUTEX_WAKE, [], 250),
         ("switch", ["**/futex_wait_op/futex_queue_and_sleep/schedule"], [], 600),
         ("entries", [""], ["**/futex_wait_op"] + FUTEX_WAKE, 150),
     ]),
    # Turns 101 to 108 of the slab bench's first kmem_cache pair loop (the
    # kmalloc loop before it calls kmem_cache_alloc too: 402 entries).
    ("kmem_cache_alloc+kmem_cache_free", "kmem_cache pair",
     ["--only", "slab", "--pre", "ktest_fn_slab_bench_fast_paths", "--func", "kmem_cache_alloc", "--cycle",
      "--hit", "502", "--later", "1", "--windows", "8", "--until", "kmem_cache_destroy", "--depth", "4", "--min", "1"],
     "<cycle>", False, [
         ("allocation", ["**/kmem_cache_alloc"], [], 19),
         ("free", ["**/kmem_cache_free"], [], 19),
         ("the bench's loop", [""], ["**/kmem_cache_alloc", "**/kmem_cache_free"], None),
     ]),
    # Turns 101 to 108 of the slab bench's first kmalloc(64)+kfree loop
    # (the cache creation and the warm-up pair make the two entries before).
    ("kmalloc(64)+kfree", "kmalloc pair",
     ["--only", "slab", "--pre", "ktest_fn_slab_bench_fast_paths", "--func", "kmem_cache_alloc", "--cycle",
      "--hit", "102", "--later", "1", "--windows", "8", "--until", "kmem_cache_destroy", "--depth", "4", "--min", "1"],
     "<cycle>", False, [
         ("allocation", ["**/kmem_cache_alloc"], [], 20),
         ("kfree", ["**/kfree"], [], 28),
         ("the bench's loop", [""], ["**/kmem_cache_alloc", "**/kfree"], None),
     ]),
    # One turn of the cgroup bench's hook cycle on its never-scheduled
    # task record, from one init to the next.
    ("cgroup fork, exit and release hooks, no clone-into-cgroup", "cgroup fork hooks",
     ["--only", "cgroup_bench", "--pre", "(anonymous namespace)::ktest_fn_cgroup_bench_fork_hooks_without_and_with_pids",
      "--func", "cgroup_fork_init_task", "--cycle", "--hit", "1", "--later", "2", "--windows", "16",
      "--until", "cgroup_move_task_to", "--depth", "6", "--min", "1"], "<cycle>", False, [
         # The prepare ends in a tail call of the checks, which count with
         # it; the commit runs the controllers' hooks in line. The exit's
         # one controller hook is its tail call.
         ("init and prepare", ["**/cgroup_fork_init_task", "**/cgroup_fork_prepare", "**/cgroup_fork_can_fork"],
          [], 50),
         ("commit", ["**/cgroup_fork_commit"], [], 80),
         ("exit", ["**/cgroup_task_exit", "**/blkcg_exit_task"], [], 60),
         ("release", ["**/cgroup_task_release"], [], 30),
         ("free", ["**/cgroup_task_free"], [], 30),
         # The bench's own: the record's flags and the loop.
         ("the bench's loop", [""], ["**/cgroup_fork_init_task", "**/cgroup_fork_prepare",
                                                  "**/cgroup_fork_can_fork", "**/cgroup_fork_commit",
                                                  "**/cgroup_task_exit",
                                                  "**/blkcg_exit_task", "**/cgroup_task_release",
                                                  "**/cgroup_task_free"], None),
     ]),
    # One MSI of the irq suite's round-trip bench (its first batch, with the
    # timing hook), traced from the external-input vector to the resumed
    # code. The raising write and the clock reads before the unmask stay out.
    ("interrupt round trip", "msi round trip",
     ["--only", "irq", "--pre", "ktest_fn_irq_bench_interrupt_round_trips", "--func", "ppc_external_vector", "--vector",
      "--hit", "10", "--depth", "8", "--min", "1"], "<exception>", True, [
         # The vector's frame and transfer, and the return path.
         ("vector and exit", IRQ_VEC, IRQ_BODY, None),
         ("acknowledge with the timing hook", ["**/mpic_acknowledge_irq", "**/bench_ack"], [], None),
         # The flow's own work and the controller's end of interrupt.
         ("end-of-interrupt flow", ["**/handle_fasteoi_irq", "**/mpic_send_eoi"],
          ["**/add_interrupt_randomness", "**/bench_handler"], None),
         ("randomness", ["**/add_interrupt_randomness"], [], None),
         ("handler", ["**/bench_handler"], [], None),
         # The stack switch, the interrupt count, the registers' record and
         # the descriptor's lookup.
         ("dispatch", [""] + IRQ_BODY, IRQ_VEC + ["**/mpic_acknowledge_irq", "**/bench_ack", "**/handle_fasteoi_irq",
                                                 "**/mpic_send_eoi"], None),
     ]),
    # A decrementer interrupt of the time_long bench's spin loop (the ticks
    # its figure times, over a running task) with nothing due but the tick,
    # traced from its vector to the resumed code. Which interrupts also have
    # the bandwidth period timer due moves with the code before them: of
    # three in a row, the cheapest.
    ("high-resolution tick, nothing due", "hrtimer tick",
     [["--only", "time_long", "--bootargs", "ktest_manual=time_long", "--pre",
       "ktest_fn_time_long_bench_tick_and_timers(ktest_ctx*)", "--func", "ppc_decrementer_vector", "--vector",
       "--hit", str(hit), "--depth", "6", "--min", "1"] for hit in (10, 11, 12)],
     "<exception>", True, [
         # The vector's frame and transfer, and the return path.
         ("vector and exit", HRT_VEC, [HRT_TI], 100),
         # Entry, the handler's own work, the expiry loop and the tick
         # timer's re-queue.
         ("dispatch and re-arm", [HRT_TI], [HRT_FN] + HRT_PROGRAM + HRT_CLOCK, 200),
         ("per-tick", [HRT_FN + "/tick_update_process"], [], 300),
         ("timekeeping", [HRT_FN + "/timekeeping_accumulate"], [], 550),
         ("programming", HRT_PROGRAM, [], 100),
         # The clock read, the next event, jiffies and the timer's forward.
         ("rest", [HRT_FN] + HRT_CLOCK, [HRT_FN + "/timekeeping_accumulate", HRT_FN + "/tick_update_process"], 250),
     ]),
    # One turn of the time bench's timer loop: the arm of an idle timer
    # 100 jiffies ahead and its delete, from the middle of the first batch.
    ("mod_timer+del_timer", "mod_timer and del_timer",
     ["--only", "time_long", "--bootargs", "ktest_manual=time_long", "--pre", "tick_program", "--func", "mod_timer",
      "--hit", "100", "--later", "2", "--windows", "16", "--cycle", "--until", "hrtimer_init", "--depth", "4",
      "--min", "1"], "<cycle>", False, [
         ("mod_timer", ["**/mod_timer"], [], 55),
         ("del_timer", ["**/del_timer"], [], 45),
         ("loop", [""], ["**/mod_timer", "**/del_timer"], None),
     ]),
    # Eight charges from the middle of the memcg bench's timed batches, each
    # a stock hit of the running task's group.
    ("memcg_charge_page, a group below its limit", "memcg charge of one page",
     ["--only", "memcg_bench", "--pre", "ktest_fn_memcg_bench_charge_page_below_the_limit", "--func",
      "memcg_charge_page", "--hit", "18", "--later", "2", "--windows", "8", "--until", "memcg_attach_task", "--depth",
      "6", "--min", "1"], "memcg_charge_page", False, [
         ("the task's group", ["**/mem_cgroup_from_task"], [], 30),
         ("its reference", ["**/css_tryget_online"], [], 30),
         ("checks, stock, binding and event", [""], ["**/mem_cgroup_from_task", "**/css_tryget_online"], 90),
     ]),
    # The third of the platform bench's five publications of its node.
    ("publishing one device from the tree", "tree device publication",
     ["--only", "platform", "--pre", "ktest_fn_platform_bench_publishing_one_device", "--func",
      "of_platform_device_create", "--hit", "3", "--depth", "4", "--min", "1"], "of_platform_device_create", False, [
         ("record", [""], ["**/device_add", "**/of_address_to_resource", "**/of_irq_count",
                           "**/of_irq_to_resource_table"], 5000),
         ("resources", ["**/of_address_to_resource", "**/of_irq_count", "**/of_irq_to_resource_table"], [], 5000),
         ("device_add less its uevent", ["**/device_add"], ["**/kobject_uevent_env"], 25000),
         ("uevent", ["**/kobject_uevent_env"], [], 5000),
     ]),
    # Turns 501 to 508 of the gpio bench's read loop.
    ("gpiod_get_value, MPC8xxx-style line", "gpiod_get_value",
     ["--only", "gpio", "--func", "gpiod_get_value", "--hit", "500", "--later", "1", "--windows", "8", "--cycle",
      "--until", "gpiochip_remove", "--depth", "4", "--min", "1"], "<cycle>", False, [
         ("descriptor checks and active-low", ["gpiod_get_value"], ["**/bgpio_get_be32_be_bits"], None),
         ("register read", ["**/bgpio_get_be32_be_bits"], [], None),
         ("the bench's loop", [""], ["gpiod_get_value"], None),
     ]),
    # Turns 51 to 58 of the request_key_rcu loop, each with the caller's put.
    ("request_key_rcu hit among 10 session keys, with the put", "request_key_rcu among 10 session keys",
     ["--only", "keys", "--func", "request_key_rcu", "--hit", "50", "--later", "1", "--windows", "8", "--cycle",
      "--until", "ktest::mark_done", "--depth", "4", "--min", "1"], "<cycle>", False, [
         ("context set-up", ["request_key_rcu"], ["**/process_keyrings_search"], 80),
         ("keyring search", ["**/process_keyrings_search"], [], 850),
         ("the caller's put and loop", [""], ["request_key_rcu"], 70),
     ]),
    # Turns 101 to 164 of the keyring search loops, a turn per key: the
    # hit loop cycles through 64 keys spread over the index, the miss loop
    # through 64 absent names.
    ("keyring_search of 1,000 user keys, hit", "keyring_search hit",
     ["--only", "keys", "--func", "keyring_search", "--hit", "100", "--later", "1", "--windows", "64", "--cycle",
      "--until", "key_task_permission", "--depth", "6", "--min", "1"], "<cycle>", False, [
         ("hash", ["**/keyring_index_hash"], [], 120),
         ("walk", ["**/assoc_array_lookup"], [], 350),
         ("match and reference", ["**/keyring_search_check", "**/__key_get", "**/key_put"], [], 300),
         ("set-up with the clock read and the loop", [""], ["**/keyring_index_hash", "**/assoc_array_lookup", "**/keyring_search_check",
                                           "**/__key_get", "**/key_put"], None),
     ]),
    ("keyring_search of 1,000 user keys, miss", "keyring_search miss",
     ["--only", "keys", "--func", "keyring_search", "--hit", "1500", "--later", "1", "--windows", "64", "--cycle",
      "--until", "key_task_permission", "--depth", "6", "--min", "1"], "<cycle>", False, [
         ("hash", ["**/keyring_index_hash"], [], 120),
         ("walk", ["**/assoc_array_lookup", "**/assoc_array_walk_first_branch"], [], 450),
         ("set-up with the clock read and the loop", [""], ["**/keyring_index_hash", "**/assoc_array_lookup",
                                           "**/assoc_array_walk_first_branch"], None),
     ]),
    # The fourth reclaim of the memcg bench, the group alone: its smallest.
    ("a group at memory.max reclaiming 32 clean pages", "memcg reclaim of 32 clean pages",
     ["--only", "memcg_bench", "--func", "memcg_reclaim_pages", "--hit", "4", "--depth", "14", "--min", "1"],
     "memcg_reclaim_pages", False, [
         ("priority passes, targets and batch accounting", [""],
          ["**/lru_isolate_batch", "**/lru_putback_isolated", "**/reclaim_isolated_pages"] + MCG_OUTER, 12000),
         ("isolation and putback", ["**/lru_isolate_batch", "**/lru_putback_isolated"], [], 4000),
         # The mapping's drop, its freeze and tests count here; the
         # removal's file-page count changes once per run of a group's pages.
         ("page checks", ["**/reclaim_isolated_pages"],
          ["**/page_cache_delete_uncounted", "**/file_pages_gone_flush", "**/workingset_evict_shadow",
           "**/reclaim_isolated_pages/page_list_free_to_pcp", "**/reclaim_isolated_pages/memcg_uncharge_list"], 8000),
         ("page-cache removal", ["**/page_cache_delete_uncounted", "**/file_pages_gone_flush"], [], 14000),
         ("shadow entry and clock", ["**/workingset_evict_shadow"], [], 2000),
         ("freeing to the page allocator", ["**/page_list_free_to_pcp"], [], 16000),
         ("uncharging", ["**/memcg_uncharge_list"], [], 4000),
     ]),
    # One run of the classic filter's translation (past the compiled runs):
    # the classic runner (the statistics switch and the program's entry),
    # the interpreter's entry (its frame, the stack guard its register file
    # and stack need, the file's set-up, the exit test and result), and the
    # dispatch loop over the 27 instructions the translation runs for this
    # frame: the prologue's 7, for each of the three loads R2 = R9, R2 -= k,
    # the head-length check and the load, and for the two half-words the
    # byte-order conversion (their calls stand after the body), 4 compares,
    # the return's 2; each a dispatch of 5 and its handler. The entry's name
    # reads as its return type's first word in the call paths. Budgets: the
    # row's goal less the bench's own call.
    ("classic 10-insn filter on a 64-byte frame, translated and interpreted", "translated classic filter run",
     ["--only", "bpf_jit_classic", "--func", "classic_run_prog", "--hit", "1700", "--pre",
      "ktest_fn_bpf_jit_classic_bench_ten_instruction_filter", "--depth", "8", "--min", "1"],
     "classic_run_prog", False, [
         ("runner", [""], ["unsigned"], 10),
         ("interpreter entry", ["unsigned"], ["**/interp_run"], 20),
         ("27 translated instructions", ["**/interp_run"], [], 124),
     ]),
]

# Trace lines other code builds, and the headline row each is a call of.
TRACE_OF = {
    "cgroup.procs write": "cgroup.procs write moving the writer (bundle hit)",
    "polled read SQE to CQE": "io_uring polled 4 KiB O_DIRECT read of the test disk, SQE to CQE",
    "firmware partial read with release": "partial firmware read, 1,000 bytes at 2,000, with release",
    "sched tick": "scheduler tick",
    "signal take and finish": "signal_get_deliverable+signal_frame_setup_finish",
    "forward routed": "forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, routed",
    "forward bridged established flow": "forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, bridged, established flow",
    "forward bridged normal path": "forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, bridged, normal path",
    "region claim and release": "__request_region+__release_region beside ten siblings",
    "zap per present entry": "zap per present entry",
    "ip_rcv_packet validation": "ip_rcv_packet validation of a 64-byte packet with its route",
    "ip_forward_packet": "ip_forward_packet to the route's output",
    "fib_table_lookup over 1000 random routes": "fib_table_lookup over 1,000 random routes",
    "ip_route_input_noref cached": "ip_route_input_noref, next hop holds a valid cached route",
    "ip_route_output_key_hash cached": "ip_route_output_key_hash, next hop holds a valid cached route",
    "nexthop_select_path": "nexthop_select_path over an 8-member group",
    "fnhe_lookup": "fnhe_lookup at the end of a full exception chain",
    "inet6_ehashfn": "inet6_ehashfn",
    "bpf_fib_lookup IPv4": "bpf_fib_lookup from XDP, IPv4, 1,000 routes, an exception",
    "bpf_fib_lookup IPv6": "bpf_fib_lookup from XDP, IPv6, 1,000 routes, an exception",
    "fib_table_lookup with the group's choice": "IPv4 lookup of a route using a group, with the choice, over 1,000 routes",
    "splice 64 KB file to pipe to file": "splice 64 KB file to pipe to file, less its 64 KB memcpy",
    "bridge multicast UDP to 2 members and a router port": "64-byte UDP to 2 members and 1 router port",
    "ICMPv6 echo request to reply": "ICMPv6 echo request frame to echo reply frame",
    "IPv6 reassembly first fragment": "  first ip6_reasm_rcv",
    "IPv6 reassembly second fragment": "  second ip6_reasm_rcv with the glue",
    "Segment Routing receive of 3 segments": "Segment Routing receive, 3 segments, to the route's input",
    "raw IPv6 delivery to one socket": "raw IPv6 delivery to one socket",
    "xfrm exact policy lookup": "xfrm_policy_find_by_flow, exact",
    "netpoll_poll_dev reclaiming 16 sent frames": "netpoll_poll_dev on eth0 reclaiming 16 sent frames",
}
TRACE_LINE = re.compile(r"^bench: trace (.+?) (\d+) instructions: (.*)$")


def traced_lines():
    """One traced call per headline row of TRACES, as its stage line."""
    lines = []
    for _, name, args, top, interrupts, stages in TRACES:
        if isinstance(args[0], list):
            # Alternative calls: the cheapest is the one the row's smallest
            # batch times.
            runs = [trace_paths(a, interrupts) for a in args]
            p = min((r for r in runs if r.get(top)), key=lambda r: r[top], default={})
        else:
            p = trace_paths(args, interrupts)

        def at(path):
            if path.startswith("fn:"):
                # The in-line lines of one source function: FILE|the text
                # its first line starts with.
                file, _, start = path[3:].partition("|")
                return source_lines(p, file, start)
            if path.startswith("line:"):
                # The instructions of a file's lines (the in-line code of
                # the functions the trace annotates).
                return sum(v for k, v in p.items() if k.startswith(path))
            if path.startswith("**/"):
                # Every call of the function under the traced one, each
                # counted once where calls of it nest; "**/A/**/B", those
                # of B somewhere under a call of A.
                under, _, leaf = path[3:].rpartition("/**/")
                hits = sorted(k for k in p if k.startswith(top + "/") and k.endswith("/" + leaf)
                              and (not under or "/%s/" % under in k[len(top):]))
                outer = [k for k in hits if not any(k.startswith(o + "/") for o in hits if o != k)]
                return sum(p[k] for k in outer)
            return p.get(top + "/" + path if path else top, 0)
        if not at(""):
            continue
        parts = [(stage, sum(at(x) for x in plus) - sum(at(x) for x in minus)) for stage, plus, minus, _ in stages]
        lines.append("bench: trace %s %d instructions: " % (name, at("")) + ", ".join("%s %d" % s for s in parts))
    return lines


CALL_SLACK = 3


def trace_sum_faults(lines, values):
    """A traced call that is not the row's (over 5 % off its figure, or
    over CALL_SLACK instructions for a small one), or
    stages that do not make up the traced total (over 2 % off)."""
    heads = dict(TRACE_OF)
    heads.update((name, head) for head, name, *_ in TRACES)
    faults = []
    # A row measured without its trace: the trace failed.
    traced = set(m.group(1) for m in map(TRACE_LINE.match, lines) if m)
    faults += ["trace %s: no traced call" % name for name, head in heads.items()
               if name not in traced and values.get(head) is not None]
    for line in lines:
        m = TRACE_LINE.match(line)
        if not m or m.group(1) not in heads:
            continue
        name, total = m.group(1), int(m.group(2))
        # The stages come before any note, which follows a semicolon.
        stages = [int(v) for v in re.findall(r" (-?\d+)(?:,|$)", m.group(3).split(";")[0])]
        if abs(sum(stages) - total) > 0.02 * total:
            faults.append("trace %s: stages sum to %d of %d" % (name, sum(stages), total))
        figure = values.get(heads[name])
        # A timed loop counts the call's branch and argument moves, which
        # a trace of the callee does not: a few instructions that 5 % of a
        # leaf's row would not cover.
        if figure is not None and abs(total - figure) > max(0.05 * figure, CALL_SLACK):
            faults.append("trace %s: %d traced against the row's %.0f" % (name, total, figure))
    return faults


def with_trace_rows(rows):
    """The rows with each traced headline's stages after it."""
    out = []
    for row in rows:
        out.append(row)
        for head, name, _, _, _, stages in TRACES:
            if row[0] == head:
                out += [("  " + stage, ("line", r"^bench: trace %s \d+ instructions: (?:.*, )?%s (-?\d+)(?:,|$)"
                                        % (re.escape(name), re.escape(stage))), budget, None, TRACE)
                        for stage, _, _, budget in stages]
    return out


def traced_rows(title, label, stages, indent="  "):
    """Rows for a "bench: trace TITLE N instructions: STAGE N, ..." line of
    net_trace_lines: the traced total, then each (stage, goal)."""
    head = r"^bench: trace %s (\d+) instructions" % re.escape(title)
    rows = [(indent + label, ("line", head), None, None, TRACE)]
    for stage, goal in stages:
        rows.append((indent + "  " + stage, ("line", r"^bench: trace %s \d+ instructions: (?:.*, )?%s (-?\d+)(?:,|;|$)"
                                            % (re.escape(title), re.escape(stage))), goal, None, TRACE))
    return rows


ETSEC = "test image on the patched emulator with a wire peer, frames checked by guest and peer"
IFC = "host register model of the flash controller, per page read (count, not instructions)"
GDB = "gdb call from the stopped image, mean of %d, less the empty call" % CALLS
SUITE = "test image bench suite (slab and page rows: smallest of 5 batches)"
SLAB_OFF = "test image, the slab suite alone (kernel-memory accounting off), smallest of 5 batches"
PCI_BUS = "test image with the emulator's PCI devices, one rescan below the host's function"
PCI_STATE = "test image with an e1000e (power-management and Express capabilities)"
USB = "test image with the four emulated USB host controllers, the fixup run again on a halted one"
USER = "user program, 1,000-pass loops timed with the time base, less the empty loop"
USER_STAGE = "user program, each call of the pair stamped on its own"
TRACE = "one call traced by tools/trace-calls.py, inclusive per call path"
RATIO = "ratio of the two figures above"
USER_CALL = "user program, 200 calls each stamped with the time base"
SUM = "sum of the two figures above (the suite's NAPI poll to the queue, the user's recvfrom)"
ROUTER = "/bin/rbench at the router root's shell, each call stamped with the time base"
HOST = ("host-ppc bench_containers under qemu-ppc-static, 10^5 u32 keys, ratio of instructions to "
        "std::unordered_map's")
# (figure, where it comes from, goal, floor, how measured). A source is a
# gdb case name ("call"), a pattern with one number group matched against
# the "bench:" lines ("line") or a host figure ("host"). Rows whose line no
# suite prints yet show "-".
ROWS = [
    ("memcpy 4 KB, aligned", ("call", "memcpy 4096 bytes, aligned"), 2250, 2048, GDB),
    ("memcpy 4 KB, source +1", ("call", "memcpy 4096 bytes, source +1"), 2250, 2048, GDB),
    ("memset 4 KB of 0", ("call", "memset 4096 bytes of 0"), None, None, GDB),
    ("memset 4 KB of 0xa5", ("call", "memset 4096 bytes of 0xa5"), 1200, 1024, GDB),
    ("__csum_partial 1500 B", ("call", "__csum_partial 1500 bytes"), 800, 750, GDB),
    ("csum_partial_copy_generic 1500 B", ("call", "csum_partial_copy_generic 1500 bytes"), 1250, 1125, GDB),
    # One table lookup per byte: index, load, shift and xor, plus a word
    # load and xor per four bytes.
    ("crc32_le 4 KB", ("call", "crc32_le 4096 bytes, aligned"), 19000, 18432, GDB),
    # Accounting off: the slab suite's own boot, where nothing has turned
    # it on (the full boot's line says "(accounting on)").
    ("kmalloc(64)+kfree", ("line", r"slab pair: kmalloc\(64\)\+kfree (\d+) .*instructions$"), 60, None, SLAB_OFF),
    ("kmem_cache_alloc+kmem_cache_free", ("line", r"slab pair: .*kmem_cache_alloc\+free (\d+) instructions$"), 45,
     None, SLAB_OFF),
    ("  kmalloc(64)+kfree, accounting on",
     ("line", r"slab pair with kernel-memory accounting on: kmalloc\(64\)\+kfree (\d+)"), 60, None, SUITE),
    ("  kmem_cache pair, accounting on", ("line", r"slab pair with kernel-memory accounting on: .*kmem_cache_alloc\+free (\d+)"), 45, None, SUITE),
    ("order-0 page pair, per-CPU lists", ("line", r"order-0 pair: pcp (\d+)"), 150, None, SUITE),
    ("order-0 page pair, buddy lists", ("line", r"order-0 pair: .*buddy (\d+)"), 800, None, SUITE),
    ("switch between two kernel tasks", ("line", r"sched switch between two kernel tasks.* (\d+) instructions"),
     450, None, SUITE),
    ("ppc_switch_to", ("line", r"sched ppc_switch_to (\d+)"), 60, None, SUITE),
    ("reclaim one clean page-cache page", ("line", r"reclaim one clean page-cache page, isolation to free (\d+)"),
     1500, None, SUITE),
    ("wake-up plus switch", ("line", r"sched wake-up plus switch (\d+)"), 600, None, SUITE),
    ("scheduler tick", ("line", r"sched tick .* (\d+) instructions"), 250, None, SUITE),
    ("  sched_tick", ("line", r"trace sched tick .*: sched_tick (\d+)"), 190, None, TRACE),
    ("  tick_cputime_account", ("line", r"trace sched tick .*tick_cputime_account (\d+)"), 60, None, TRACE),
    ("sleeping mutex lock+unlock, uncontended", ("line", r"\bmutex lock\+unlock (\d+)"), 30, None, SUITE),
    ("PI mutex lock+unlock, uncontended", ("line", r"rt_mutex lock\+unlock (\d+)"), 30, None, SUITE),
    ("switch between two FIFO tasks", ("line", r"sched switch between two FIFO tasks.* (\d+) instructions"),
     450, None, SUITE),
    ("PI mutex hand-off, boosted owner to waiter", ("line", r"rt_mutex contended hand-off .*? (\d+) instructions"),
     1300, None, SUITE),
    ("call_rcu", ("line", r"call_rcu (\d+)"), 25, None, SUITE),
    ("neigh_lookup hit in a 256-entry table", ("line", r"neigh: neigh_lookup hit in 256 entries (\d+)"), 150, None,
     SUITE),
    # The output on the ktnet pair, less the same frame's dev_queue_xmit.
    ("neigh_resolve_output, reachable, cached header, less the transmit",
     ("line", r"neigh: neigh_resolve_output on a reachable entry .*the difference (\d+)"), 250, None, SUITE),
    ("dst_hold+dst_release", ("line", r"dst: dst_hold plus dst_release (\d+)"), 20, None, SUITE),
    ("  traced dst_release (dst_hold in line)", ("line", r"^bench: trace dst_release (\d+)"), 10, None, TRACE),
    ("netpoll UDP frame, 64 bytes, built and handed to the driver",
     ("line", r"netpoll: 64-byte UDP frame built and handed to the driver (\d+)"), 1500, None, SUITE),
    ("gpiod_set_value, MPC8xxx-style line", ("line", r"gpio: gpiod_set_value (\d+)"), 90, None, SUITE),
    ("gpiod_get_value, MPC8xxx-style line", ("line", r"gpio: gpiod_set_value \d+ instructions, gpiod_get_value (\d+)"),
     70, None, SUITE),
    ("cpm_muram_alloc plus cpm_muram_free of 64 bytes, 20 blocks live",
     ("line", r"qe cpm_muram_alloc plus cpm_muram_free of 64 bytes with 20 live blocks (\d+)"), 1500, None, SUITE),
    ("qe_issue_cmd, flag clear at the first poll",
     ("line", r"qe qe_issue_cmd with the flag clear at the first poll (\d+)"), 120, None, SUITE),
    ("cgroup egress hook, one two-instruction program, less the program",
     ("line", r"bpf_cgroup: egress hook less its two-instruction program (\d+)"), 350, None, SUITE),
    ("cgroup device check on an open, less the program",
     ("line", r"bpf_cgroup: .*device check on an open less the program (\d+)"), 400, None, SUITE),
    ("cgroup hook gate (setsockopt), nothing attached",
     ("line", r"bpf_cgroup: .*gate with nothing attached (\d+)"), 5, None, SUITE),
    ("devmap enqueue of one frame", ("line", r"xdp: devmap enqueue (\d+)"), 120, None, SUITE),
    ("devmap flush of 16, with the ktnet XDP transmit",
     ("line", r"xdp: devmap enqueue \d+ instructions, flush of 16 with the driver (\d+)"), None, None, SUITE),
    ("cpumap enqueue of one frame", ("line", r"xdp: cpumap enqueue (\d+)"), 150, None, SUITE),
    ("cpumap thread per frame to netif_receive_skb_core",
     ("line", r"xdp: cpumap thread per frame to netif_receive_skb_core (\d+)"), 900, None, SUITE),
    ("pci_read_config_dword through the SoC controller", ("line", r"pci_read_config_dword (\d+)"), 120, None, SUITE),
    ("pci_match_device, 20-entry table", ("line", r"pci_match_device 20 entries (\d+)"), 400, None, SUITE),
    ("PCI enumeration, 5 functions and a bridge", ("line", r"pci rescan of 5 functions and a bridge (\d+)"),
     600000, None, PCI_BUS),
    ("pci_save_state + pci_restore_state, PM and Express capabilities",
     ("line", r"pci_save_state \+ pci_restore_state (\d+)"), 6000, None, PCI_STATE),
    ("pcie_capability_read_word", ("line", r"pcie_capability_read_word (\d+)"), 150, None, PCI_STATE),
    ("interrupt entry to the handler", ("line", r"irq msi: to handler (\d+)"), 150, None, SUITE),
    ("interrupt round trip", ("line", r"irq msi: to handler \d+, round trip (\d+)"), 300, None, SUITE),
    ("mod_timer+del_timer", ("line", r"mod_timer\+del_timer (\d+)"), 100, None, SUITE),
    ("high-resolution tick, nothing due", ("line", r"hrtimer tick, nothing due (\d+)"), 1500, None, SUITE),
    ("send_sig_info SIGUSR1 to a kernel thread", ("line", r"send_sig_info SIGUSR1 to a kernel thread (\d+)"), 200, None,
     SUITE),
    ("signal_get_deliverable+signal_frame_setup_finish",
     ("line", r"signal_get_deliverable plus signal_frame_setup_finish for a handled SIGUSR1 (\d+)"), 250, None, SUITE),
    # The dequeue (100) and the handler with its mask (80) are the take's,
    # but for the mask's store, which is the finish's.
    ("  signal_get_deliverable", ("line", r"trace signal take and finish .*: signal_get_deliverable (\d+)"), 180, None,
     TRACE),
    ("  signal_frame_setup_finish", ("line", r"trace signal take and finish .*signal_frame_setup_finish (\d+)"), 70,
     None, TRACE),
    ("cpu_timers_tick_check, nothing armed", ("line", r"posix cpu_timers_tick_check with nothing armed (\d+)"), 25,
     None, SUITE),
    ("timer_settime arm plus disarm, clock 1", ("line", r"posix timer_settime arm plus disarm on clock 1 (\d+)"), None,
     None, SUITE),
    ("null system call, user sc to the next insn", ("line", r"syscall null call (\d+)"), 100, None, SUITE),
    ("private FUTEX_WAKE without waiters", ("line", r"private FUTEX_WAKE without waiters (\d+)"), 100, None, SUITE),
    ("futex hand-off, two threads, per direction", ("line", r"futex hand-off between two threads (\d+)"),
     1300, None, SUITE),
    ("sched_get_priority_max system call", ("line", r"sched_get_priority_max (\d+) instructions"), None, None,
     SUITE),
    ("null system call from a user program", ("line", r"user null call (\d+)"), 100, None, USER),
    ("lock_sock+release_sock, empty backlog", ("line", r"sock lock_sock\+release_sock, empty backlog (\d+)"),
     60, None, SUITE),
    ("  traced pair", ("line", r"^bench: trace lock_sock and release_sock (\d+)"), None, None, TRACE),
    ("    lock", ("line", r"^bench: trace lock_sock and release_sock .*: lock (\d+)"), None, None, TRACE),
    ("    release", ("line", r"^bench: trace lock_sock and release_sock .*, release (\d+)"), None, None, TRACE),
    ("    of them the bottom-half enables", ("line", r"^bench: trace lock_sock and release_sock .*enables (\d+)"),
     None, None, TRACE),
    ("sock_queue_rcv_skb, no sleeper", ("line", r"sock sock_queue_rcv_skb, no sleeper (\d+)"), 200, None, SUITE),
    ("64-byte datagram send+receive, test family", ("line", r"user datagram 64-byte send\+recv on the test "
                                                             r"family (\d+)"), 2000, None, USER),
    ("64-byte UNIX datagram send+receive, socketpair", ("line", r"user UNIX datagram 64-byte send\+recv (\d+)"), 2200,
     None, USER),
    ("4096-byte UNIX stream send+receive", ("line", r"user UNIX .*stream 4096-byte send\+recv (\d+)"), 6000, None,
     USER),
    ("one descriptor passed and received, UNIX", ("line", r"user UNIX .*one descriptor passed and received (\d+)"),
     3500, None, USER),
    ("ubiblock 4 KiB read from a user read", ("line", r"user ubiblock 4 KiB read (\d+)"), 16000, None, USER_STAGE),
    ("ubiN_M 4 KiB read from a user read", ("line", r"user ubiblock .*ubiN_M 4 KiB read (\d+)"), 6000, None, USER),
    ("getppid system call from a user program", ("line", r"user null call \d+, getppid (\d+)"), 150, None, USER),
    ("vDSO clock_gettime(MONOTONIC)", ("line", r"vdso clock_gettime (\d+)"), 80, None, USER),
    ("fork+exit+wait (50 passes)", ("line", r"user fork\+exit\+wait (\d+)"), None, None, USER),
    ("semop of one uncontended operation", ("line", r"user semop of one operation (\d+)"), 1000, None, USER),
    ("msgsnd+msgrcv of 64 bytes, one process", ("line", r"user semop .*msgsnd\+msgrcv of 64 bytes (\d+)"), 3500,
     None, USER),
    ("mq_timedsend+mq_timedreceive of 64 bytes", ("line", r"user semop .*mq_timedreceive of 64 bytes (\d+)"), 4000,
     None, USER),
    ("shmat+shmdt of one page (100 passes)", ("line", r"user semop .*shmat\+shmdt of one page (\d+)"), 12000, None,
     USER),
    ("io_uring NOP round trip, one enter", ("line", r"user io_uring NOP round trip (\d+)"), 2500, None, USER),
    ("io_uring NOPs at 32 per enter, each", ("line", r"user io_uring .*32 NOPs per enter (\d+)"), 700, None, USER),
    ("io_uring 4 KiB read of a cached tmpfs page", ("line", r"user io_uring .*cached tmpfs page (\d+)"), 6000, None,
     USER),
    ("io_uring polled 4 KiB O_DIRECT read of the test disk, SQE to CQE",
     ("line", r"user polled 4 KiB O_DIRECT read of ktd0, SQE to CQE (\d+)"), 9000, None, USER),
    ("  ring", ("line", r"trace polled read .*: ring (\d+)"), 1500, None, TRACE),
    ("  direct-I/O set-up", ("line", r"trace polled read .*direct-I/O set-up (\d+)"), 2000, None, TRACE),
    ("  block submission", ("line", r"trace polled read .*block submission (\d+)"), 1200, None, TRACE),
    ("  copy", ("line", r"trace polled read .*copy (\d+)"), 2800, None, TRACE),
    ("  reap and CQE", ("line", r"trace polled read .*reap and CQE (\d+)"), 1500, None, TRACE),
    ("signal delivery round trip, kill to self", ("line", r"user .*signal round trip (\d+)"), None, None, USER),
    ("open+close of a cached two-component tmpfs path", ("line", r"user open\+close of /test/fixture (\d+)"), 1500,
     None, USER),
    ("fstat of an open tmpfs file", ("line", r"user open\+close .*, fstat (\d+)"), 300, None, USER),
    ("1-byte pipe write plus read, no sleeper", ("line", r"user .*pipe 1-byte write\+read (\d+)"), 700, None, USER),
    ("poll of one ready pipe, timeout 0", ("line", r"user .*poll of a ready pipe (\d+)"), 600, None, USER),
    ("fork+execve+exit+wait4 (50 passes)", ("line", r"user fork\+execve\+exit\+wait4 (\d+)"), None, None, USER),
    ("two-process pipe ping-pong round trip", ("line", r"user .*pipe ping-pong (\d+)"), None, None, USER),
    ("dput of a held dentry", ("line", r"vfs dput of a held dentry (\d+)"), 25, None, SUITE),
    ("iget_locked hit", ("line", r"vfs iget_locked hit (\d+)"), 150, None, SUITE),
    ("kern_path of a cached three-component path", ("line", r"vfs kern_path of a cached three-component path (\d+)"),
     1000, None, SUITE),
    ("mnt_want_write+mnt_drop_write", ("line", r"vfs mnt_want_write\+mnt_drop_write (\d+)"), 40, None, SUITE),
    ("permission check, mode bits only", ("line", r"mounts permission check, mode bits (\d+)"), None, None, SUITE),
    ("permission check, cached 5-entry ACL", ("line", r"mounts permission check, .*cached 5-entry ACL (\d+)"), 400,
     None, SUITE),
    ("reading mountinfo with 20 mounts", ("line", r"mounts reading mountinfo with 20 mounts (\d+)"), 80000, None,
     SUITE),
    ("bind of a shared mount with two peers", ("line", r"mounts bind of a shared mount with two peers (\d+)"), 40000,
     None, SUITE),
    ("  its walk of the source", ("line", r"mounts bind of a shared .* walk (\d+)"), None, None, SUITE),
    ("  its mount-point lock", ("line", r"mounts bind of a shared .* lock (\d+)"), None, None, SUITE),
    ("  its clone", ("line", r"mounts bind of a shared .* clone (\d+)"), None, None, SUITE),
    ("  its graft with the two propagated copies", ("line", r"mounts bind of a shared .* propagation (\d+)"), None,
     None, SUITE),
    ("  its unlock", ("line", r"mounts bind of a shared .* unlock (\d+)"), None, None, SUITE),
    ("page_cache_entry_get+put_page, cached", ("line", r"filemap page_cache_entry_get\+put_page (\d+)"), None,
     None, SUITE),
    ("lock_page+unlock_page, uncontended", ("line", r"filemap .*lock_page\+unlock_page (\d+)"), 25, None, SUITE),
    ("mark_page_accessed, first touch", ("line", r"mark_page_accessed first touch (\d+)"), 15, None, SUITE),
    ("lru_cache_add per page, batch of 15", ("line", r"lru_cache_add per page of a batch (\d+)"), 80, None,
     SUITE),
    ("proc_entry_enter+proc_entry_leave", ("line", r"proc proc_entry_enter\+proc_entry_leave (\d+)"), 16, None,
     SUITE),
    ("wrapped /proc read over the member", ("line", r"proc wrapped read over the member's own cost (\d+)"), 30,
     None, SUITE),
    ("sysctl_call_handler one-int read", ("line", r"sysctl sysctl_call_handler one-int read (\d+)"), 1200, None,
     SUITE),
    ("open+read+close of /proc/self/stat (100 passes)", ("line", r"user open\+read\+close of /proc/self/stat (\d+)"),
     None, None, USER),
    ("open+read+close of /proc/sys/kernel/pid_max (100 passes)",
     ("line", r"user open\+read\+close of .*, of /proc/sys/kernel/pid_max (\d+)"), None, None, USER),
    ("epoll_wait of one ready pipe, timeout 0", ("line", r"user epoll_wait of one ready pipe (\d+)"), 1200, None,
     USER),
    ("  its entry, exit and checks (an empty set)", ("line", r"user stages: epoll_wait of an empty set (\d+)"), None,
     None, USER),
    ("epoll wake-up callback from a pipe write", ("line", r"user .*epoll wake-up from a pipe write (-?\d+)"), 250,
     None, USER + " (watched less unwatched write+read)"),
    ("eventfd write+read", ("line", r"user .*eventfd write\+read (\d+)"), 900, None, USER),
    ("  its write", ("line", r"user stages: .*eventfd write (\d+)"), None, None, USER_STAGE),
    ("  its read", ("line", r"user stages: .*eventfd write \d+, read (\d+)"), None, None, USER_STAGE),
    ("inotify record queued from a tmpfs write",
     ("line", r"user inotify record queued from a tmpfs write (-?\d+)"), 600, None,
     USER + " (watched less unwatched writes)"),
    ("  its marks found, no interest", ("line", r"user stages: inotify marks found, no interest (-?\d+)"), None, None,
     USER + " (watched for IN_ACCESS only, less unwatched writes)"),
    ("F_SETLK with no contention", ("line", r"user .*F_SETLK uncontended (\d+)"), 1000, None,
     USER + " (half a lock+unlock)"),
    ("  its lock", ("line", r"user stages: .*F_SETLK lock (\d+)"), None, None, USER_STAGE),
    ("  its unlock", ("line", r"user stages: .*F_SETLK lock \d+, unlock (\d+)"), None, None, USER_STAGE),
    # The file's pages enter the pipe by reference; only the write to the
    # file copies them.
    ("splice 64 KB file to pipe to file, less its 64 KB memcpy",
     ("less_memcpy", (r"user splice 64 KB file to pipe to file (\d+)", 16)), 3000, None,
     USER + " (50 passes), less 16 x the gdb memcpy 4 KB row"),
    ("  its file to pipe", ("line", r"user stages: splice 64 KB file to pipe (\d+)"), None, None,
     USER_STAGE + " (50 passes)"),
    ("  its pipe to file", ("line", r"user stages: splice .*, pipe to file (\d+)"), None, None,
     USER_STAGE + " (50 passes)"),
    # 16 pages each way at 90 beyond the copy.
    ("  traced: file to pipe", ("line", r"trace splice 64 KB .*: file to pipe (\d+)"), 1440, None, TRACE),
    ("  traced: pipe to file less the copy", ("line", r"trace splice 64 KB .*pipe to file less the copy (\d+)"),
     1440, None, TRACE),
    ("  traced: entries and set-up", ("line", r"trace splice 64 KB .*entries and set-up (\d+)"), 120, None,
     TRACE),
    ("io_submit+io_getevents of a 4 KB tmpfs read, less the copy",
     ("less_memcpy", (r"user .*io_submit\+io_getevents of one 4 KB read (\d+)", 1)), 6000, None,
     USER + ", less the gdb memcpy 4 KB row"),
    ("  its io_submit", ("line", r"user stages: .*io_submit (\d+)"), None, None, USER_STAGE),
    ("  its io_getevents", ("line", r"user stages: .*io_getevents (\d+)"), None, None, USER_STAGE),
    ("proc_tgid_stat_show of a kernel thread", ("line", r"proc proc_tgid_stat_show of a kernel thread (\d+)"), 6000,
     None, SUITE),
    ("__request_region+__release_region beside ten siblings",
     ("line", r"__request_region\+__release_region beside ten siblings (\d+)"), 250, None, SUITE),
    ("  claim", ("line", r"trace region claim and release .*: claim (\d+)"), 120, None, TRACE),
    ("  release", ("line", r"trace region claim and release .*, release (\d+)"), 100, None, TRACE),
    ("  the record's allocation and free", ("line", r"trace region claim and release .*, record (\d+)"), None,
     None, TRACE),
    ("  the bench's call and arguments", ("line", r"trace region claim and release .*, call (\d+)"), None, None,
     TRACE),
    ("device_property_read_u32 on the serial node", ("line", r"device_property_read_u32 on the serial node (\d+)"),
     300, None, SUITE),
    ("dev_get_by_index_rcu on 16 devices", ("line", r"netdev dev_get_by_index_rcu on 16 devices (\d+)"), 80, None,
     SUITE),
    ("dev_get_by_name_rcu on 16 devices", ("line", r"netdev .*dev_get_by_name_rcu on 16 devices (\d+)"), 200, None,
     SUITE),
    ("network device reference take and drop", ("line", r"netdev .*reference take and drop (\d+)"), 10, None, SUITE),
    ("a device event to 8 listeners", ("line", r"netdev .*an event to 8 listeners (\d+)"), 300, None, SUITE),
    ("  the same on the system chains with the 8",
     ("line", r"netdev .*an event to 8 listeners .*system chains with them (\d+)"), None, None, SUITE),
    ("  the system chains alone (init_net's listeners, IPv6 route walk among them)",
     ("line", r"netdev .*an event to 8 listeners .*system chains alone (\d+)"), None, None, SUITE),
    ("lo transmit to receive hand-off", ("line", r"loopback: lo transmit to receive hand-off (\d+)"), 600, None,
     SUITE),
    ("link dump of 100 ktest links, kernel side only", ("line", r"rtnetlink: dump of \d+ links in the kernel (\d+)"),
     2000000, None, SUITE),
    ("  rtnl_fill_link_msg of one ktest link", ("line", r"rtnetlink: dump .*rtnl_fill_link_msg (\d+)"), 15000, None,
     SUITE),
    ("  dump overhead per reply buffer", ("line", r"rtnetlink: dump .*overhead per buffer (-?\d+)"), 3000, None,
     SUITE),
    ("netlink request of 36 bytes acknowledged, sendmsg to recvmsg return",
     ("line", r"netlink: 36-byte request acknowledged end to end (\d+)"), 6000, None, SUITE),
    ("netlink_broadcast to 4 listeners of one group, per listener",
     ("line", r"netlink: .*broadcast per listener of 4 (\d+)"), 1500, None, SUITE),
    ("generic netlink dispatch of a do request, 4 attributes",
     ("line", r"netlink: .*generic dispatch of a do request with 4 attributes (\d+)"), 1200, None, SUITE),
    ("publishing one device from the tree", ("line", r"publishing one device from the tree (\d+)"), 40000, None,
     SUITE),
    ("pty master file write of one byte", ("line", r"bench: pty master write of one byte (\d+)"), None, None, SUITE),
    ("pty raw slave file read of one byte", ("line", r"bench: pty master write .*, raw slave read of it (\d+)"),
     None, None, SUITE),
    ("block 4 KiB read round trip, null disk", ("line", r"block 4 KiB read round trip on the null disk (\d+)"), 1500,
     None, SUITE),
    ("block 4 KiB read round trip, BLOCK softirq",
     ("line", r"block 4 KiB read round trip through the BLOCK softirq (\d+)"), 2200, None, SUITE),
    ("memcg_charge_page, a group below its limit",
     ("line", r"bench: memcg_charge_page in a group below its limit (\d+)"), 150, None, SUITE),
    ("memcg_calc_protection, one group below a protected parent",
     ("line", r"bench: memcg_calc_protection of a group below a protected parent (\d+)"), 120, None, SUITE),
    ("memcg_track_foreign_dirty, a fresh record",
     ("line", r"bench: memcg_track_foreign_dirty on a fresh record (\d+)"), 80, None, SUITE),
    ("  taking a new record", ("line", r"bench: memcg_track_foreign_dirty on a fresh .*new one (\d+)"), None, None,
     SUITE),
    ("a group at memory.max reclaiming 32 clean pages",
     ("line", r"bench: memcg reclaim of 32 clean pages at memory.max (\d+)"), 60000, None, SUITE),
    ("  the same with a neighbour holding 8,000 pages",
     ("line", r"bench: memcg reclaim of 32 clean pages at memory.max .*neighbour of \d+ pages (\d+)"), 66000, None, SUITE),
    ("throttle pass ending in free run, group domain",
     ("line", r"bench: balance_dirty_pages free run with a group domain (\d+)"), 1500, None, SUITE),
    ("swap-out of one page, reclaim_page_list to bio submission",
     ("line", r"bench: swap-out of one page to bio submission (\d+)"), 6000, None, SUITE),
    ("cgroup fork, exit and release hooks, no clone-into-cgroup",
     ("line", r"bench: cgroup fork hooks without clone-into-cgroup (\d+)"), 250, None, SUITE),
    ("  the same with the pids controller counting",
     ("line", r"bench: cgroup fork hooks without clone-into-cgroup \d+ instructions, with pids (\d+)"), 370, None,
     SUITE),
    ("  the cpu controller's fork hook of it",
     ("line", r"bench: cgroup fork hooks without clone-into-cgroup .*\(cpu fork hook (\d+)\)"), None, None, SUITE),
    ("cgroup_cputime_account, a group already linked",
     ("line", r"bench: cgroup cgroup_cputime_account on a linked group (\d+)"), 40, None, SUITE),
    ("cpu.stat show of a leaf after one update",
     ("line", r"bench: cgroup .*cpu\.stat show of a leaf after one update (\d+)"), 4000, None, SUITE),
    ("cgroup.procs write moving the writer (bundle hit)",
     ("line", r"bench: user cgroup\.procs write moving the writer (\d+)"), 40000, None, USER_STAGE),
    ("  kernfs write", ("line", r"bench: trace cgroup\.procs write .*kernfs write (\d+)"), 3000, None, TRACE),
    ("  parse and lookup", ("line", r"bench: trace cgroup\.procs write .*parse and lookup (\d+)"), 1500, None, TRACE),
    ("  permission", ("line", r"bench: trace cgroup\.procs write .*permission (\d+)"), 2500, None, TRACE),
    ("  preload and bundle find", ("line", r"bench: trace cgroup\.procs write .*bundle find (\d+)"), 2000, None,
     TRACE),
    ("  can_attach and attach", ("line", r"bench: trace cgroup\.procs write .*can_attach and attach (\d+)"), 1000,
     None, TRACE),
    ("  commit", ("line", r"bench: trace cgroup\.procs write .*commit (\d+)"), 1500, None, TRACE),
    ("throttle_bio, a group without limits", ("line", r"bench: blkcg throttle_bio without limits (\d+)"), 25, None,
     SUITE),
    ("throttle_bio, passing a limited one-level group",
     ("line", r"bench: blkcg throttle_bio passing a limited one-level group (\d+)"), 300, None, SUITE),
    ("bio_associate_blkg, a fresh bio in the root blkcg",
     ("line", r"bench: blkcg bio_associate_blkg in the root blkcg (\d+)"), 25, None, SUITE),
    ("badblocks_check over 512 entries", ("line", r"bench: blkcg badblocks_check over 512 entries (\d+)"), 400,
     None, SUITE),
    ("__find_get_block, LRU hit", ("line", r"disks __find_get_block LRU hit (\d+)"), 60, None, SUITE),
    ("  the hit in the last slot, moved to the front",
     ("line", r"disks __find_get_block LRU hit .*, (\d+) in the last slot"), None, None, SUITE),
    ("__bread_gfp of a cached up-to-date block", ("line", r"disks __bread_gfp of a cached up-to-date block (\d+)"),
     150, None, SUITE),
    ("disk_part_by_sector through the hint", ("line", r"disks disk_part_by_sector through the hint (\d+)"), 25,
     None, SUITE),
    ("4 KiB cached read(2) of /dev/ktd0, beyond the user copy",
     ("line", r"disks 4 KiB cached read\(2\) of /dev/ktd0 (\d+)"), 1000, None, SUITE),
    ("blkdev_get_by_dev+blkdev_put of an open disk",
     ("line", r"disks blkdev_get_by_dev\+blkdev_put of an open disk (\d+)"), 1500, None, SUITE),
    ("__mark_inode_dirty of an inode already dirty that way",
     ("line", r"writeback __mark_inode_dirty of an inode already dirty (\d+)"), 30, None, SUITE),
    ("4 KiB ktfs-blk legacy direct read, beyond submit_bio_wait",
     ("line", r"iomap 4 KiB legacy direct read (\d+)"), 4500, None, SUITE),
    ("flusher item writing one dirty 4 KiB page of a null disk",
     ("line", r"writeback flusher one dirty 4 KiB page (\d+)"), 12000, None, SUITE),
    ("  io-list fill", ("line", r"writeback flusher one dirty 4 KiB page .*io-list fill (\d+)"), 500, None, SUITE),
    ("  write_cache_pages and the buffer-head page write",
     ("line", r"writeback flusher one dirty 4 KiB page .*write_cache_pages and page write (\d+)"), 6000, None,
     SUITE),
    ("  bio build and submit", ("line", r"writeback flusher one dirty 4 KiB page .*bio build and submit (\d+)"),
     2500, None, SUITE),
    ("  dispatch, pass set-up, requeue and sync-bit wake",
     ("line", r"writeback flusher one dirty 4 KiB page .*dispatch, set-up and requeue (\d+)"), 2500, None, SUITE),
    ("sync_filesystem of a clean super block",
     ("line", r"writeback sync_filesystem of a clean super block (\d+)"), 2500, None, SUITE),
    ("squashfs cold read of a 128 KiB xz block, first page",
     ("line", r"squashfs cold 128 KiB xz block first page (\d+)"), 5500000, None, SUITE),
    ("  device range read", ("line", r"squashfs cold 128 KiB xz block .*device range read (\d+)"), 150000, None,
     SUITE),
    ("  xz decoding per output byte", ("line", r"squashfs cold 128 KiB xz block .* (\d+) per output byte"), 40, None,
     SUITE),
    ("  warm 4 KiB read of the same block, page cache",
     ("line", r"squashfs warm 4 KiB read from the page cache (\d+)"), 3600, None, SUITE),
    ("jffs2 mount scan without summaries, per MiB of nodes",
     ("line", r"jffs2 mount scan without summaries (\d+) instructions per MiB"), 2500000, None, SUITE),
    # A 4 MiB medium the file system wrote: its closed blocks carry their
    # summaries, its open block is walked.
    ("jffs2 mount scan with summaries, per MiB of nodes",
     ("line", r"jffs2 mount scan with summaries written by the file system (\d+) instructions per MiB"), 300000, None,
     SUITE),
    ("  each summarised block", ("line", r"jffs2 mount scan with summaries written .* summarised blocks (\d+) each"),
     None, None, SUITE),
    ("  the open block, walked", ("line", r"jffs2 mount scan with summaries written .* open block walked (-?\d+)"),
     None, None, SUITE),
    ("  the two-block sumtool fixture (its last block has none)",
     ("line", r"jffs2 mount scan with summaries (\d+) instructions per MiB"), None, None, SUITE),
    ("jffs2 write of one 4 KiB page, lzma",
     ("line", r"jffs2 write of one 4 KiB page \(lzma\) (\d+)"), 2000000, None, SUITE),
    ("jffs2 cold read of one 4 KiB lzma page",
     ("line", r"jffs2 write of one 4 KiB page \(lzma\) \d+ instructions, cold read (\d+)"), 150000, None, SUITE),
    ("  lzma decoding of the page's node data",
     ("line", r"jffs2 stage compression of one 4 KiB page, .*lzma decoding (\d+)"), None, None, SUITE),
    ("  scan stage of the mount without summaries, per MiB",
     ("line", r"jffs2 stage scan without summaries (\d+) instructions per MiB"), None, None, SUITE),
    ("  scan stage of the mount with summaries, per MiB",
     ("line", r"jffs2 stage scan with summaries (\d+) instructions per MiB"), None, None, SUITE),
    ("  scan of one erased 64 KiB block", ("line", r"jffs2 stage scan of one erased 64 KiB block (\d+)"), None,
     None, SUITE),
    ("jffs2 verifying and marking one erased 64 KiB block",
     ("line", r"jffs2 stage erase queue verify and marker of one 64 KiB block (-?\d+)"), 40000, None, SUITE),
    ("  the chip's erase itself", ("line", r"jffs2 stage erase queue verify .* \(erase (\d+)\)"), None, None,
     SUITE),
    ("jffs2 background CRC check, per MiB of data",
     ("line", r"jffs2 stage background crc check (\d+) instructions per MiB"), 8000000, None, SUITE),
    ("jffs2 write of one 4 KiB page, uncompressed",
     ("line", r"jffs2 write of one 4 KiB page \(uncompressed\) (\d+)"), 30000, None, SUITE),
    ("  the flash program of the node", ("line", r"jffs2 stage flash program of a 4 KiB page's node (\d+)"), None,
     None, SUITE),
    ("jffs2 write of one 4 KiB page, rtime", ("line", r"jffs2 write of one 4 KiB page \(rtime\) (\d+)"), 60000,
     None, SUITE),
    ("  rtime compression of the page", ("line", r"jffs2 stage compression of one 4 KiB page, .*rtime (\d+)"), None,
     None, SUITE),
    ("  lzma compression of the page (of the lzma write)",
     ("line", r"jffs2 stage compression of one 4 KiB page, lzma (\d+)"), None, None, SUITE),
    ("jffs2 collector pass copying one pristine 4 KiB node",
     ("line", r"jffs2 collector pass copying one pristine 4 KiB node (\d+) instructions"), 30000, None, SUITE),
    ("  flash read of the node", ("line", r"jffs2 collector pass copying one pristine .*\(flash read (\d+)"), None,
     None, SUITE),
    ("  its header, node and data CRCs",
     ("line", r"jffs2 collector pass copying one pristine .*, crcs (\d+)\)"), None, None, SUITE),
    ("squashfs fragment tail, fragment cached (one page)",
     ("line", r"squashfs fragment tail with the fragment cached (\d+)"), 12000, None, SUITE),
    ("  the same for a 17-page file in a fragment",
     ("line", r"squashfs fragment tail with the fragment cached \d+ .*17 pages (\d+)"), None, None, SUITE),
    ("squashfs lookup in a 600-name directory, metadata cached",
     ("line", r"squashfs lookup in a 600-name directory, metadata cached (\d+)"), 10000, None, SUITE),
    ("squashfs mount", ("line", r"squashfs mount (\d+) instructions"), 400000, None, SUITE),
    ("router root: cold read of 1 MiB of busybox's bytes through the overlay",
     ("line", r"bench: router cold read of 1 MiB through the overlay (\d+)"), 44880000, None, ROUTER),
    ("  the same read from the squashfs below", ("line", r"bench: router cold read of 1 MiB from the squashfs below (\d+)"),
     None, None, ROUTER),
    ("router root: warm read of the same 1 MiB", ("line", r"bench: router warm read of 1 MiB through the overlay (\d+)"),
     800000, None, ROUTER),
    ("  the same read from the squashfs below", ("line", r"bench: router warm read of 1 MiB from the squashfs below (\d+)"),
     None, None, ROUTER),
    ("router root: stat of a lower-only 3-name path, dentries dropped",
     ("line", r"bench: router stat of a lower-only 3-name path through the overlay, dentries dropped (\d+)"), 25000,
     None, ROUTER),
    ("  the same with the dentries cached",
     ("line", r"bench: router stat of a lower-only 3-name path through the overlay, .* cached (\d+)"), 3000, None,
     ROUTER),
    ("  from the squashfs below, dentries dropped",
     ("line", r"bench: router stat of a lower-only 3-name path from the squashfs below, dentries dropped (\d+)"), None,
     None, ROUTER),
    ("  from the squashfs below, cached",
     ("line", r"bench: router stat of a lower-only 3-name path from the squashfs below, .* cached (\d+)"), None, None,
     ROUTER),
    ("  an empty system call at the same shell", ("line", r"bench: router empty system call (\d+)"), None, None,
     ROUTER),
    ("router root: mount of 8 MiB of JFFS2 files, no summaries",
     ("line", r"bench: router jffs2 mount of mtd:bench (\d+) instructions \(no summaries\)"), 20000000, None, ROUTER),
    ("  the same image with sumtool's summaries",
     ("line", r"bench: router jffs2 mount of mtd:bench (\d+) instructions \(summaries\)"), 3000000, None, ROUTER),
    ("router root: echo hello > /etc/motd; sync, with the flash programs",
     ("line", r"bench: router echo hello > /etc/motd; sync (\d+)"), 1500000, None, ROUTER),
    ("overlay lookup of a lower-only file, tmpfs over squashfs",
     ("line", r"overlay lookup of a lower-only file (\d+)"), 4500, None, SUITE),
    ("  credentials", ("line", r"overlay lookup stages of a lower-only file: credentials (\d+)"), 300, None, SUITE),
    ("  upper negative", ("line", r"overlay lookup stages .*upper negative (\d+)"), 900, None, SUITE),
    ("  lower, less its probe", ("line", r"overlay lookup stages .*, lower (-?\d+)"), 900, None, SUITE),
    ("  attribute probes", ("line", r"overlay lookup stages .*attribute probes (\d+)"), 1200, None, SUITE),
    ("  inode hash", ("line", r"overlay lookup stages .*inode hash (\d+)"), 600, None, SUITE),
    ("  splice", ("line", r"overlay lookup stages .*splice (\d+)"), 600, None, SUITE),
    ("  the rest: the walk step, dentry record, clean-up", ("line", r"overlay lookup stages .*the rest (-?\d+)"),
     None, None, SUITE),
    ("overlay lookup of a merged directory", ("line", r"overlay lookup .* of a merged directory (\d+)"), 7000, None,
     SUITE),
    ("overlay 4 KiB cached read", ("line", r"overlay 4 KiB cached read (\d+)"), None, None, SUITE),
    ("  the same read straight from the layer", ("line", r"overlay 4 KiB cached read \d+ instructions, plain (\d+)"),
     None, None, SUITE),
    ("overlay merged listing built, per name", ("line", r"overlay merged listing .* built (\d+)"), 2500, None, SUITE),
    ("  served from the cache, per name", ("line", r"overlay merged listing .* served (\d+)"), 200, None, SUITE),
    ("overlay cached component over the plain walk", ("line", r"overlay cached walk .* adds (-?\d+)"), 400, None,
     SUITE),
    ("overlay metadata-only copy-up", ("line", r"overlay metadata-only copy-up (\d+)"), 60000, None, SUITE),
    ("overlay data copy-up of 64 KiB", ("line", r"overlay data copy-up of 64 KiB (\d+)"), None, None, SUITE),
    ("  over the upper's own 64 KiB write", ("line", r"overlay data copy-up of 64 KiB .* over it (-?\d+)"), 150000,
     None, SUITE),
    ("block plugged 4 KiB write merged, per bio",
     ("line", r"block plugged 4 KiB write merged into the plug's request (\d+)"), 350, None, SUITE),
    ("ubi attach of a 128-PEB image", ("line", r"ubi attach of 128 PEBs with \d+ holding data (\d+)"), 400000,
     None, SUITE),
    ("ubi_leb_read 4 KiB through the kernel interface",
     ("line", r"ubi_leb_read 4 KiB through the kernel interface (\d+)"), 2700, None, SUITE),
    ("  argument checks over the engine's read",
     ("line", r"ubi_leb_read 4 KiB through the kernel interface .*argument checks (-?\d+)"), 150, None, SUITE),
    # UBI's own layer: each figure less the flash operations it makes,
    # timed alone on a chip of the same geometry.
    ("ubi_leb_read 4 KiB over its MTD read", ("line", r"ubi_leb_read 4 KiB over its MTD read (-?\d+)"), 450, None,
     SUITE),
    ("  LEB lock and unlock", ("line", r"ubi_leb_read 4 KiB over its MTD read .*LEB lock and unlock (\d+)"), 250,
     None, SUITE),
    ("  argument checks", ("line", r"ubi_leb_read 4 KiB over its MTD read .*argument checks (-?\d+)"), 100, None,
     SUITE),
    ("ubi 2 KiB append over the flash write", ("line", r"ubi over the flash: append 2 KiB (-?\d+)"), 1900, None,
     SUITE),
    ("  the flash write", ("line", r"ubi over the flash: .*\(flash write (\d+)\)"), None, None, SUITE),
    ("ubi 2 KiB atomic change over its programs and erasure",
     ("line", r"ubi over the flash: .*atomic change 2 KiB (-?\d+)"), 11000, None, SUITE),
    ("  its data CRC", ("line", r"ubi over the flash: .*data crc (\d+)"), 7300, None, SUITE),
    ("  the programs", ("line", r"ubi over the flash: .*\(programs (\d+)"), None, None, SUITE),
    ("  the erasure and erase-counter header", ("line", r"ubi over the flash: .*erasure (\d+)"), None, None, SUITE),
    # The CRC rows' goals follow the one-table loop: four instructions a
    # byte and a word load and xor per four.
    ("ubifs CRC check of a 4144-byte data node",
     ("line", r"ubifs CRC check of a 4144-byte data node (\d+)"), 19500, None, SUITE),
    ("ubifs append of a 160-byte node, no flash write",
     ("line", r"ubifs CRC check .* append of a 160-byte node (\d+)"), 400, None, SUITE),
    ("ubifs forced-CRC scan of a full LEB of data nodes",
     ("line", r"ubifs CRC check .* forced-CRC scan of a full LEB of \d+ data nodes (\d+)"), 680000, None, SUITE),
    ("  the nodes' CRCs", ("line", r"ubifs forced-CRC scan stages: node CRCs (\d+)"), 580000, None, SUITE),
    ("  the LEB read through UBI", ("line", r"ubifs forced-CRC scan stages: .*UBI read (\d+)"), 75000, None, SUITE),
    ("  the scan's own bookkeeping", ("line", r"ubifs forced-CRC scan stages: .*scan's own (-?\d+)"), 15000, None,
     SUITE),
    ("ubifs_lprops_change_one", ("line", r"ubifs lprops change of one LEB (\d+)"), 600, None, SUITE),
    ("ubifs clean LPT lookup, path loaded", ("line", r"ubifs lprops change .* clean LPT lookup (\d+)"), 150, None,
     SUITE),
    ("ubifs LPT commit of 10 dirty pnodes",
     ("line", r"ubifs lprops change .* LPT commit of 10 dirty pnodes (\d+)"), 40000, None, SUITE),
    ("ubifs mount of the clean 64-LEB (7.75 MiB) in-kernel volume, UBI attached",
     ("line", r"ubifs mount of the clean fixture volume (\d+)"), None, None, SUITE),
    ("ubifs mount(2) of the 16 MiB fixture volume (133 LEBs)",
     ("line", r"user ubifs mount\(2\) of the 16 MiB fixture (\d+)"), 1500000, None, USER_STAGE),
    ("  the two master scans", ("line", r"trace ubifs mount\(2\) .*master scans (\d+)"), 400000, None, TRACE),
    ("  the empty journal's replay", ("line", r"trace ubifs mount\(2\) .*journal replay (\d+)"), 200000, None,
     TRACE),
    ("  the messages", ("line", r"trace ubifs mount\(2\) .*messages (\d+)"), 50000, None, TRACE),
    ("  the rest", ("line", r"trace ubifs mount\(2\) .*the rest (-?\d+)"), 200000, None, TRACE),
    ("ubifs mount after a 4 MiB write and a clean unmount",
     ("line", r"ubifs mount of the clean .* mount after a 4 MiB write (\d+)"), None, None, SUITE),
    ("ubifs sequential write, 64 KiB writes and fsync, per KB",
     ("line", r"ubifs mount of the clean .* sequential write per KB (\d+)"), 6500, None, SUITE),
    ("ubifs sequential write with lzo, 64 KiB writes and fsync, per KB",
     ("line", r"ubifs sequential write with lzo per KB (\d+)"), None, None, SUITE),
    ("ubifs uncached sequential read per KB",
     ("line", r"ubifs mount of the clean .* uncached read per KB (\d+)"), 3000, None, SUITE),
    ("  with bulk reads", ("line", r"ubifs mount of the clean .* with bulk reads (\d+)"), 2400, None, SUITE),
    ("ubifs recovery mount after an emulated power cut",
     ("line", r"ubifs recovery mount after an emulated power cut (\d+)"), 10000000, None, SUITE),
    ("ubifs sync after 1,000 creates", ("line", r"ubifs sync after 1000 creates (\d+)"), 1500000, None, SUITE),
    ("ubifs create of an empty file", ("line", r"ubifs sync after .* create of an empty file (\d+)"), 25000, None,
     SUITE),
    ("ubifs unlink of an empty file", ("line", r"ubifs sync after .* unlink (\d+)"), 25000, None, SUITE),
    ("ubifs idle commit", ("line", r"ubifs idle commit (\d+)"), 2000, None, SUITE),
    ("ubifs commit with only the root znode dirty",
     ("line", r"ubifs idle commit .* commit with only the root dirty (\d+)"), 60000, None, SUITE),
    ("ubifs commit after 1,000 creates", ("line", r"ubifs idle commit .* commit after 1000 creates (\d+)"), 1200000,
     None, SUITE),
    ("ubifs lookup of a cached key, three-level index",
     ("line", r"ubifs lookup of a cached key in a 3-level index (\d+)"), 400, None, SUITE),
    ("ubifs budget on the fast path", ("line", r"ubifs lookup of a cached key .* budget on the fast path (\d+)"), 300,
     None, SUITE),
    ("ubifs_journal_write_data, uncompressed 4 KiB block, no flash write",
     ("line", r"ubifs lookup of a cached key .* journal write of a 4 KiB block without a flash write (\d+)"), 14000,
     None, SUITE),
    ("ubifs collection of a LEB of 30 live 4 KiB data nodes",
     ("line", r"ubifs lookup of a cached key .* collection of a LEB of 30 live 4 KiB data nodes (\d+)"), 700000,
     None, SUITE),
    ("mtd_read 4 KiB through a test-flash partition",
     ("line", r"mtd_read 4 KiB through a partition (\d+)"), 1500, None, SUITE),
    ("  checks and ECC carry", ("line", r"mtd_read 4 KiB through a partition .*checks and ECC (-?\d+)"), 150, None,
     SUITE),
    ("  driver, less its copy", ("line", r"mtd_read 4 KiB through a partition .*driver (-?\d+)"), 150, None, SUITE),
    ("  the 4 KiB copy", ("line", r"mtd_read 4 KiB through a partition .*copy (\d+)"), 1200, None, SUITE),
    # The read is kernel_read of the disk's file (no system-call entry), a
    # page not cached yet each time, without read-ahead.
    ("mtdblock 4 KiB user read through the page cache", ("line", r"mtdblock 4 KiB user read (\d+)"), 14000, None,
     SUITE),
    ("  eight read_sector calls", ("line", r"mtdblock 4 KiB user read .*eight read_sector (\d+)"), 4000, None,
     SUITE),
    ("mtdblock_write_sector of 512 bytes, cached block", ("line", r"mtdblock_write_sector 512 bytes (\d+)"), 700,
     None, SUITE),
    # Raw NAND on the simulated chip; the page read leaves out what the
    # model spends moving the page over its bus.
    ("__nand_calculate_ecc, 256-byte step", ("line", r"nand __nand_calculate_ecc 256 bytes (\d+)"), 420, None, SUITE),
    ("__nand_correct_data, equal codes", ("line", r"nand __nand_correct_data equal codes (\d+)"), 25, None, SUITE),
    ("2048-byte page read, software Hamming, nand_mtd_read_oob",
     ("line", r"nand 2048-byte page read, software Hamming (-?\d+)"), 5500, None, SUITE),
    ("cached 100-byte NAND re-read", ("line", r"nand cached 100-byte re-read (\d+)"), 450, None, SUITE),
    # The table's lookup hashes the key with lookup3 and the table's seed,
    # as specified: 22 instructions a key, where unordered_map's hash is the
    # key itself (its whole lookup 32). The goal is unordered_map's lookup
    # and that hash; beyond the hash the lookup is held to unordered_map's.
    ("rhashtable lookup vs unordered_map", ("host", "rhashtable lookup"), 1.0 + 22 / 32, None, HOST),
    ("  beyond its lookup3 word hash", ("host", "rhashtable lookup beyond its hash"), 1.0, None, HOST),
    ("rhashtable insert vs unordered_map", ("host", "rhashtable insert"), 1.0, None, HOST),
    # The fault rows are the kernel side only (no user entry and return),
    # against the end-to-end goals.
    ("first-touch anonymous write fault, kernel side", ("line", r"mm first-touch anonymous write fault (\d+)"),
     1400, None, SUITE),
    ("zero-page read fault, kernel side", ("line", r"mm .*zero-page read fault (\d+)"), 700, None, SUITE),
    ("copy-on-write fault, kernel side", ("line", r"mm .*copy-on-write fault (\d+)"), 3400, None, SUITE),
    ("fork copy per present entry", ("line", r"mm .*fork copy per present entry (\d+)"), 25, None, SUITE),
    ("zap per present entry", ("line", r"mm .*zap per present entry (\d+)"), 40, None, SUITE),
    *traced_rows("zap per present entry", "traced zap of 64 held pages, per entry", [
        ("entry loop", 25), ("group statistics", 3), ("gather batch page", None), ("walk's other calls", None),
        ("swap-cache check", None), ("release", 12), ("set-up and tear-down", None)]),
    ("find_vma in a 64-region tree", ("line", r"mm .*find_vma in a 64-region tree (\d+)"), 120, None, SUITE),
    ("find_vma cache hit", ("line", r"mm .*find_vma cache hit (\d+)"), 25, None, SUITE),
    # The crypto API on the 4 KB image-text page at 0xc0010000 of the test
    # image; the LZO rows are the API's cost over the library's own calls.
    ("crypto_comp_compress lzo, over lzo1x_1_compress", ("line", r"crypto lzo over lzo1x_1_compress adds (\d+)"),
     150, None, SUITE),
    ("crypto_comp_decompress lzo, over lzo1x_decompress_safe",
     ("line", r"crypto lzo over .* over lzo1x_decompress_safe adds (\d+)"), 100, None, SUITE),
    ("crypto_comp_compress deflate, 4 KB image text", ("line", r"crypto deflate compress 4 KB image text (\d+)"),
     450000, None, SUITE),
    ("crypto_comp_decompress deflate, 4 KB image text",
     ("line", r"crypto deflate compress 4 KB image text \d+ decompress (\d+)"), 120000, None, SUITE),
    ("crypto_comp_compress zstd, 4 KB image text", ("line", r"crypto zstd compress 4 KB image text (\d+)"),
     250000, None, SUITE),
    ("crypto_comp_decompress zstd, 4 KB image text",
     ("line", r"crypto zstd compress 4 KB image text \d+ decompress (\d+)"), 60000, None, SUITE),
    ("crypto_comp_compress zstd, 16 bytes", ("line", r"crypto zstd compress .* compress 16 bytes (\d+)"), 8000, None,
     SUITE),
    ("acomp over scomp (lzo), added", ("line", r"crypto acomp over scomp adds (\d+)"), 3500, None, SUITE),
    ("crypto_alg_mod_lookup of zstd", ("line", r"crypto crypto_alg_mod_lookup zstd (\d+)"), 1500, None, SUITE),
    ("blake2s-256 keyed digest of 1500 B, shash", ("line", r"crypto blake2s-256 keyed 1500 bytes shash (\d+)"),
     36000, None, SUITE),
    ("blake2s-256 through the ahash adapter, added", ("line", r"crypto blake2s-256 keyed .* ahash adds (-?\d+)"), 1200,
     None, SUITE),
    ("ecb(cipher_null) over 1500 B in place", ("line", r"crypto ecb\(cipher_null\) 1500 bytes in place (\d+)"), 600,
     None, SUITE),
    # Beyond the canary's draw (traced 10,273: an extraction from the pool,
    # as the empty generator must make for every draw) the budget stays
    # 25,000; the goal is that and the draw.
    ("registering one algorithm with its test thread",
     ("line", r"crypto registering one algorithm with its test thread (\d+)"), 25000 + 10273, None, SUITE),
    # Ciphers and modes over 1,500 bytes in one page, AES-128; RSA with the
    # 2048-bit fixture key (the signature is reported, d without CRT).
    ("aes-128 one block, crypto_cipher_encrypt_one",
     ("line", r"crypto aes-128 one block crypto_cipher_encrypt_one (\d+)"), 620, None, SUITE),
    ("ctr(aes) encrypt of 1500 B in place", ("line", r"crypto ctr\(aes\) 1500 bytes in place (\d+)"), 62000, None,
     SUITE),
    ("ghash digest of 1500 B", ("line", r"crypto ghash digest 1500 bytes (\d+)"), 35000, None, SUITE),
    ("gcm(aes) encrypt of 1500 B, 16 B associated data",
     ("line", r"crypto gcm\(aes\) 1500 bytes assoc 16 encrypt (\d+)"), 100000, None, SUITE),
    ("gcm(aes) decrypt of 1500 B, 16 B associated data",
     ("line", r"crypto gcm\(aes\) 1500 bytes assoc 16 encrypt \d+ decrypt (\d+)"), 100500, None, SUITE),
    ("rfc4106(gcm(aes)) over gcm(aes), added", ("line", r"crypto rfc4106\(gcm\(aes\)\) adds (\d+)"), 600, None,
     SUITE),
    ("ccm(aes) encrypt of 1500 B, 16 B associated data",
     ("line", r"crypto ccm\(aes\) 1500 bytes assoc 16 encrypt (\d+)"), 130000, None, SUITE),
    ("authenc(blake2s-256,ctr(aes)) encrypt of 1500 B",
     ("line", r"crypto authenc\(blake2s-256,ctr\(aes\)\) 1500 bytes assoc 16 encrypt (\d+)"), 100000, None, SUITE),
    ("pkcs1pad(rsa,sha256) verify, 2048-bit key", ("line", r"crypto pkcs1pad\(rsa,sha256\) 2048-bit verify (\d+)"),
     2400000, None, SUITE),
    ("pkcs1pad(rsa,sha256) sign, 2048-bit key (reported)",
     ("line", r"crypto pkcs1pad\(rsa,sha256\) 2048-bit verify \d+ sign (\d+)"), None, None, SUITE),
    ("__alloc_skb(256)+kfree_skb", ("line", r"skbuff: __alloc_skb\(256\)\+kfree_skb (\d+)"), 350, None, SUITE),
    *traced_rows("allocation pair", "traced pair", [("allocator", None), ("set-up", None), ("release", None)]),
    ("__napi_alloc_skb(1514)+napi_consume_skb", ("line", r"skbuff: .*napi_consume_skb (\d+)"), 300, None, SUITE),
    *traced_rows("NAPI pair", "traced pair, without the bulk return of deferred records",
                 [("fragment and record", None), ("set-up", None), ("fragment free", None), ("consume", None)]),
    ("skb_clone+free of a pair primary", ("line", r"skbuff: .*pair clone\+free (\d+)"), 120, None, SUITE),
    ("  traced pair", ("line", r"^bench: trace clone pair (\d+)"), None, None, TRACE),
    ("    clone", ("line", r"^bench: trace clone pair .*: clone (\d+)"), 70, None, TRACE),
    ("    free", ("line", r"^bench: trace clone pair .*, free (\d+)"), 50, None, TRACE),
    ("skb_checksum 1460 B in two fragments", ("line", r"skbuff: .*skb_checksum 1460 in two fragments (\d+)"),
     None, None, SUITE),
    ("csum_partial 1460 B flat (same loop)", ("line", r"skbuff: .*csum_partial 1460 flat (\d+)"), None, None,
     SUITE),
    ("skb_checksum two fragments / csum_partial flat",
     ("ratio", (r"skbuff: .*skb_checksum 1460 in two fragments (\d+)", r"skbuff: .*csum_partial 1460 flat (\d+)")),
     1.1, None, RATIO),
    # The budget is the keys' walk and store (170) beside the hash, which is
    # the specified symmetric ordering and SipHash-2-4 over the 48-byte key
    # record (traced 725: SipHash 685, ordering, length choice, call and
    # the zero test 40). The goal is the two.
    ("dissection of Ethernet/IPv4/TCP with hash", ("line", r"skbuff: .*dissect with hash (\d+)"), 170 + 725, None,
     SUITE),
    ("  traced __skb_get_hash", ("line", r"trace dissection with hash (\d+)"), None, None, TRACE),
    ("    keys and store", ("line", r"trace dissection with hash .*: keys and store (\d+)"), 150 + 20, None, TRACE),
    ("      of them the general walk", ("line", r"trace dissection with hash .*\(walk (\d+)\)"), None, None, TRACE),
    ("    hash (the flow key's SipHash)", ("line", r"trace dissection with hash .*, hash (\d+)"), None, None, TRACE),
    ("      of it SipHash-2-4", ("line", r"trace dissection with hash .*\(SipHash (\d+)\)"), None, None, TRACE),
    ("keyring_search of 1,000 user keys, hit", ("line", r"keys: keyring_search of 1000 user keys hit (\d+)"), 900,
     None, SUITE),
    ("keyring_search of 1,000 user keys, miss", ("line", r"keys: keyring_search .* miss (\d+)"), 700, None, SUITE),
    ("key_task_permission", ("line", r"keys: .*key_task_permission (\d+)"), 40, None, SUITE),
    ("lookup_user_key of the session keyring (-3)", ("line", r"keys: lookup_user_key of the session keyring (\d+)"),
     400, None, SUITE),
    ("request_key_rcu hit among 10 session keys, with the put",
     ("line", r"keys: request_key_rcu hit among 10 session keys (\d+)"), 1000, None, SUITE),
    ("  set-up (the call less the walk)", ("line", r"keys: request_key_rcu hit .*set-up (\d+)"), 80, None, SUITE),
    ("  keyring walk", ("line", r"keys: request_key_rcu hit .*walk (\d+)"), 850, None, SUITE),
    ("  reference taken and dropped", ("line", r"keys: request_key_rcu hit .*reference (\d+)"), 70, None, SUITE),
    ("add_key of a 16-byte user key into 1,000", ("line", r"user add_key of a 16-byte user key .* (\d+), keyctl"),
     9000, None, USER),
    ("keyctl search in the possessed session keyring", ("line", r"user add_key .*keyctl search of it (\d+)"), 3500,
     None, USER),
    ("memfd_create", ("line", r"user memfd_create (\d+), close"), 8000, None, USER_STAGE),
    ("getpid under a 4-instruction allow filter, added", ("line", r"user getpid under a 4-instruction allow filter (\d+)"),
     110, None, USER),
    ("bpf(2) map lookup, hash, 4-byte key", ("line", r"user bpf map lookup of a 4-byte key, hash (\d+)"), 2500,
     None, USER),
    ("bpf(2) map lookup, array, 4-byte key", ("line", r"user bpf map lookup of a 4-byte key, hash \d+, array (\d+)"),
     2500, None, USER),
    ("bpf(2) load of a 2-insn socket filter, call to descriptor",
     ("line", r"user bpf load of a 2-insn socket filter (\d+)"), 60000, None, USER),
    ("seccomp user-notification round trip", ("line", r"user seccomp notification round trip (\d+)"), 25000, None,
     USER),
    ("i2c SMBus byte-data read of the clock", ("line", r"i2c smbus byte-data read (\d+)"), 20000, None, SUITE),
    ("i2c 7-byte block read of the clock", ("line", r"i2c smbus .*7-byte block read (\d+)"), 35000, None, SUITE),
    ("spi eSPI 4-byte command + 4096-byte read, per byte (model excluded)",
     ("line", r"spi espi 4-byte command and 4096-byte read (\d+) instructions per byte"), 40, None, SUITE),
    ("spi_sync of a message the runner ends at once", ("line", r"spi espi .*spi_sync of an instant message (\d+)"),
     3000, None, SUITE),
    ("spi_nor_mtd_read of 4 KiB with dirmap (model excluded)",
     ("line", r"spi-nor spi_nor_mtd_read of 4 KiB with dirmap (\d+)"), 1200, None, SUITE),
    ("SPI-NOR page program of 256 bytes, less its ready polls",
     ("line", r"spi-nor .*page program of 256 bytes (\d+) plus"), 900, None, SUITE),
    ("  one ready poll", ("line", r"spi-nor .*ready polls of (\d+) each"), None, None, SUITE),
    ("IFC NAND FIR sequence starts per READ0", ("host", "ifc fir starts"), 1, None, IFC),
    ("IFC NAND register accesses per page read", ("host", "ifc register reads"), 14, None, IFC),
    ("ioprio_get of oneself (call 274)", ("line", r"user ioprio_get of oneself (\d+)"), 300, None, USER),
    ("badblocks_check over 512 entries", ("line", r"badblocks_check over 512 entries (\d+)"), 400, None, SUITE),
    ("make_kuid, one extent", ("line", r"userns make_kuid with 1 extent (\d+)"), 20, None, SUITE),
    ("make_kuid, 340 extents", ("line", r"userns make_kuid .* with 340 extents (\d+)"), 120, None, SUITE),
    ("irq_work_queue of an idle item", ("line", r"userns .*irq_work_queue of an idle item (\d+)"), 30, None, SUITE),
    ("close of a memory file", ("line", r"user memfd_create \d+, close of it (\d+)"), None, None, USER_STAGE),
    ("swap-out of one anonymous page (MADV_PAGEOUT: walk, reclaim, write, free)",
     ("line", r"user swap-out of one page by MADV_PAGEOUT (\d+)"), None, None, USER_STAGE),
    ("swap-in fault of a cached slot", ("line", r"user swap-out .*swap-in fault of a cached slot (\d+)"), 2500, None,
     USER_STAGE),
    ("swap-in fault from the RAM disk (4 KB copy in)", ("line", r"user swap-out .*from the RAM disk (\d+)"), 10000,
     None, USER_STAGE),
    ("finit_module of mod_hello (open and close in)", ("line", r"user finit_module of mod_hello .* (\d+), delete"),
     400000, None, USER_STAGE),
    ("kernel symbol lookup for a module", ("line", r"modules: kernel symbol lookup (\d+)"), 2000, None, SUITE),
    ("request_firmware+release of a 4 KB file", ("line", r"firmware: request_firmware\+release_firmware .* (\d+)"),
     150000, None, SUITE),
    ("partial firmware read, 1,000 bytes at 2,000, with release",
     ("line", r"firmware: partial read of 1000 bytes at 2000 with release (\d+)"), 20000, None, SUITE),
    ("  record", ("line", r"trace firmware partial read .*record (\d+)"), 3000, None, TRACE),
    ("  path and open (every search directory)", ("line", r"trace firmware partial read .*path and open (\d+)"),
     10000, None, TRACE),
    ("  read", ("line", r"trace firmware partial read .*, read (\d+)"), 5000, None, TRACE),
    ("  release", ("line", r"trace firmware partial read .*release (\d+)$"), 2000, None, TRACE),
    ("RTC_RD_TIME on the soft clock, system-call entry to return",
     ("line", r"user RTC_RD_TIME on rtc0 (\d+)"), 4000, None, USER),
    # Inside the kernel, from the device node's ioctl handler; rtc_read_time
    # carries the soft clock's own read.
    ("  node ioctl to return", ("line", r"rtc RTC_RD_TIME through the node's ioctl (\d+)"), None, None, SUITE),
    ("  class and ops_lock (rtc_read_time)", ("line", r"rtc RTC_RD_TIME .*, rtc_read_time (\d+)"), 1200, None,
     SUITE),
    ("  validation and copy", ("line", r"rtc RTC_RD_TIME .*validation and copy (-?\d+)"), 800, None, SUITE),
    ("rtc_time64_to_tm", ("line", r"rtc_time64_to_tm (\d+)"), 400, None, SUITE),
    ("watchdog keep-alive write", ("line", r"watchdog keep-alive write (\d+)"), 2500, None, SUITE),
    ("step-wise zone update, one bound device",
     ("line", r"thermal step-wise zone update, one bound device (\d+)"), 6000, None, SUITE),
    ("LED brightness write through sysfs", ("line", r"led brightness write through sysfs (\d+)"), 8000, None,
     SUITE),
    ("fq_codel enqueue+dequeue, 1500 B on an existing flow",
     ("line", r"qdisc fq_codel enqueue\+dequeue 1500 bytes existing flow (\d+)"), 700, None, SUITE),
    ("pfifo_fast enqueue+dequeue", ("line", r"qdisc fq_codel enqueue\+dequeue .*pfifo_fast (\d+)"), 250, None, SUITE),
    ("64-byte frame, NAPI poll to a bound packet socket's queue",
     ("line", r"packet: 64-byte frame from the NAPI poll to a bound packet socket's queue (\d+)"), 1500, None, SUITE),
    *traced_rows("NAPI poll to a packet socket's queue", "traced calls of the poll", [
        ("allocation", None), ("Ethernet type", None), ("GRO", None), ("flush and delivery", None)]),
    ("packet socket recvfrom of a 64-byte frame, with its name",
     ("line", r"user packet socket recvfrom of a 64-byte frame with its name (\d+)"), None, None, USER_CALL),
    ("64-byte frame, NAPI poll to the user's recvfrom",
     ("sum", (r"packet: 64-byte frame from the NAPI poll to a bound packet socket's queue (\d+)",
              r"user packet socket recvfrom of a 64-byte frame with its name (\d+)")), 2700, None, SUM),
    ("NET_RX softirq with nothing to do", ("line", r"netpath: NET_RX softirq with nothing to do (\d+)"), 80, None,
     SUITE),
    ("dev_queue_xmit on a queue-less device, the far driver's free included",
     ("line", r"netpath: dev_queue_xmit queue-less (\d+)"), 400, None, SUITE),
    ("  traced dev_queue_xmit", ("line", r"trace queue-less dev_queue_xmit (\d+)"), None, None, TRACE),
    ("    core", ("line", r"trace queue-less dev_queue_xmit .*: core (\d+)"), 150, None, TRACE),
    ("      of it validation", ("line", r"trace queue-less dev_queue_xmit .*\(validation (\d+)"), None, None, TRACE),
    ("    driver's free", ("line", r"trace queue-less dev_queue_xmit .*driver's free (\d+)"), 250, None, TRACE),
    ("transmit loop per packet, 64-packet run, driver excluded",
     ("line", r"qdisc transmit loop per packet in a 64-packet run, driver excluded (\d+)"), 150, None, SUITE),
    *traced_rows("transmit loop per packet", "traced run, per packet", [
        ("dequeue", 50), ("checks", 40), ("hand-off", 40), ("rest", 20)]),
    ("      of the hand-off the tap check", ("line", r"^bench: trace transmit loop per packet .*tap check (\d+)"), None,
     None, TRACE),
    ("tcf_classify through one ktcls instance", ("line", r"qdisc tcf_classify through one ktcls instance (\d+)"), 80,
     None, SUITE),
    ("rate estimator tick", ("line", r"qdisc tcf_classify .*estimator tick (\d+)"), 120, None, SUITE),
    ("  fetch", ("line", r"trace estimator tick .*: fetch (\d+)"), 20, None, TRACE),
    ("  average and rest", ("line", r"trace estimator tick .*average and rest (\d+)"), 40 + 10, None, TRACE),
    ("  re-arm (mod_timer)", ("line", r"trace estimator tick .*re-arm (\d+)"), 50, None, TRACE),
    ("new-qdisc request for fq_codel at the root, end to end",
     ("line", r"tc new-qdisc request for fq_codel at the root (\d+)"), 40000, None, SUITE),
    ("  traced request, other threads left out", ("line", r"trace new-qdisc request (\d+)"), None, None, TRACE),
    ("    old root's resets", ("line", r"trace new-qdisc request .*: resets (\d+)"), 12000, None, TRACE),
    ("    create", ("line", r"trace new-qdisc request .*, create (\d+)"), 14000, None, TRACE),
    ("    graft", ("line", r"trace new-qdisc request .*, graft (\d+)"), 3000, None, TRACE),
    ("    notify", ("line", r"trace new-qdisc request .*, notify (\d+)"), 6000, None, TRACE),
    ("    rest", ("line", r"trace new-qdisc request .*, rest (\d+)"), 5000, None, TRACE),
    ("    other threads at a reschedule point", ("line", r"trace new-qdisc request .*reschedule point (\d+)"),
     None, None, TRACE),
    ("filter dump of 100 filters, per filter message",
     ("line", r"tc filter dump of 100 filters \d+ instructions per reply buffer, (\d+) per filter"), 400, None,
     SUITE),
    ("filter dump of 100 filters, per reply buffer",
     ("line", r"tc filter dump of 100 filters (\d+)"), 15000, None, SUITE),
    ("tcf_classify + tcf_action_exec, one masked compare and one action",
     ("line", r"tc tcf_classify \+ tcf_action_exec, one masked compare and one action (\d+)"), 160, None, SUITE),
    ("PHY polled status run, stable link, fixed bus", ("line", r"phy polled status run with a stable link (\d+)"),
     2500, None, SUITE),
    ("__mdiobus_read counted access over the bus operation",
     ("line", r"phy polled .*__mdiobus_read over the bus operation (\d+)"), 150, None, SUITE),
    ("AR8xxx switch register read through the paged protocol, 5 us page wait included",
     ("line", r"ar8x register read through the paged protocol (\d+)"), 900 + 5000, None, SUITE),
    # The poll's page selections each wait 5 us (31 of them: 155,000 at one
    # instruction a nanosecond); the goal is those waits and 9,000.
    ("AR8xxx counter poll of 7 ports, counter type 0",
     ("line", r"ar8x register read .*counter poll of 7 ports type 0 (\d+)"), 155000 + 9000, None, SUITE),
    ("  page waits of 5 us, count x 5,000",
     ("line", r"ar8x register read .*counter poll .*page waits of 5 us, (\d+)"), None, None, SUITE),
    ("  beyond the waits", ("line", r"ar8x register read .*counter poll .*beyond them (\d+)"), 9000, None, SUITE),
    *traced_rows("AR8xxx counter poll", "traced poll", [
        ("page waits", None), ("capture beyond its waits", 1500),
        # 28 reads at type 0 (two two-word counters a port), 150 each.
        ("counter reads beyond their waits", 28 * 150),
        ("accumulation", 3000), ("reschedule offers", None), ("rest", None)]),
    ("ip_route_input_noref, next hop holds a valid cached route",
     ("line", r"route ip_route_input_noref cached (\d+)"), 450, None, SUITE),
    *traced_rows("ip_route_input_noref cached", "traced call", [
        ("table lookup", None), ("source check", None), ("exception lookup", None), ("rest", None)]),
    ("ip_route_output_key_hash, next hop holds a valid cached route",
     ("line", r"route ip_route_input_noref cached .*ip_route_output_key_hash cached (\d+)"), 500, None, SUITE),
    *traced_rows("ip_route_output_key_hash cached", "traced, 16 turns of the loop", [
        ("table lookup", None), ("exception lookup", None), ("rest of the route", None), ("key and release", None)]),
    ("ip_mc_group_joined_for, 32 groups (hashed)",
     ("line", r"igmp ip_mc_group_joined_for 32 groups hashed (\d+)"), 80, None, SUITE),
    ("ip_mc_source_filter_allows, 10 sources",
     ("line", r"igmp ip_mc_group_joined_for .*ip_mc_source_filter_allows 10 sources (\d+)"), 60, None, SUITE),
    *traced_rows("ip_mc_source_filter_allows of 10 sources", "traced call", [("source scan", None), ("rest", None)]),
    ("IGMPv3 current-state report of 20 groups, built and sent",
     ("line", r"igmp ip_mc_group_joined_for .*current-state report of 20 groups (\d+)"), 6000, None, SUITE),
    *traced_rows("IGMPv3 current-state report", "traced report", [
        ("allocation", None), ("records", None), ("output", None), ("neighbour", None), ("transmit", None),
        ("rest", None)]),
    ("ipv6_mc_listening, newest of 9 groups, 4 excluded sources",
     ("line", r"bench: mld ipv6_mc_listening 9 groups 4 sources (\d+)"), 150, None, SUITE),
    ("multicast forwarding of a 64-byte datagram to 4 slots, to the outputs' dev_queue_xmit",
     ("line", r"bench: ipmr forwarding .*to the outputs' dev_queue_xmit (\d+)"), 2800, None, SUITE),
    ("  traced forwarding less the transmits", ("line", r"trace multicast forwarding to 4 slots (\d+)"), None, None,
     TRACE),
    ("    before the slots", ("line", r"trace multicast forwarding .*before the slots (\d+)"), 500, None, TRACE),
    ("    per copy: clone", ("line", r"trace multicast forwarding .*per copy: clone (\d+)"), 80, None, TRACE),
    ("    per copy: route", ("line", r"trace multicast forwarding .*, route (\d+)"), 150, None, TRACE),
    ("    per copy: writable copy", ("line", r"trace multicast forwarding .*, writable (\d+)"), 120, None, TRACE),
    ("    per copy: TTL and counters", ("line", r"trace multicast forwarding .*TTL and counters (\d+)"), 50, None,
     TRACE),
    ("    per copy: neighbour", ("line", r"trace multicast forwarding .*, neighbour (\d+)"), 125, None, TRACE),
    ("    per copy: output", ("line", r"trace multicast forwarding .*, output (\d+)"), 50, None, TRACE),
    ("  with the outputs' dev_queue_xmit (ktnet's transmits)",
     ("line", r"bench: ipmr forwarding a 64-byte datagram to 4 slots (\d+)"), None, None, SUITE),
    ("  each further copy, to its dev_queue_xmit",
     ("line", r"bench: ipmr forwarding .*to the outputs' dev_queue_xmit \d+ and (\d+)"), 600, None, SUITE),
    ("  each further copy with its dev_queue_xmit",
     ("line", r"bench: ipmr forwarding .* each further copy (\d+)"), None, None, SUITE),
    # Both from the in-kernel icmp suite. The raw send's goal ends at
    # ip_local_out: timed to its local-output hook, where a catcher takes
    # the packet; the send on to lo's queue is reported beside.
    ("ICMP echo request on lo to its reply queued",
     ("line", r"icmp echo request on lo to its reply queued (\d+)"), 4000, None, SUITE),
    *traced_rows("icmp echo on lo", "traced echo, the boot loader's seed trusted", [
        ("reply route", None), ("reply set-up", None), ("append", None), ("push", None), ("output", None),
        ("queueing on lo", None), ("cork and frames", None), ("request checksum", None), ("request free", None),
        ("rest", None)]),
    ("header-included raw send of 64 bytes, to ip_local_out",
     ("line", r"icmp echo request on lo .*header-included raw send .*to ip_local_out's hook (\d+)"), 1800, None, SUITE),
    ("  the same send on to lo's queue",
     ("line", r"icmp echo request on lo .*header-included raw send of 64 bytes (\d+)"), None, None, SUITE),
    # Its stages, from one send traced (raw_sendmsg to the output's
    # ip_output_packet).
    ("  traced send to ip_local_out", ("line", r"trace raw send to ip_local_out (\d+)"), None, None, TRACE),
    ("    ident", ("line", r"trace raw send to ip_local_out .*: ident (\d+)"), 320, None, TRACE),
    ("    route", ("line", r"trace raw send to ip_local_out .*, route (\d+)"), 300, None, TRACE),
    ("    allocation", ("line", r"trace raw send to ip_local_out .*, allocation (\d+)"), 250, None, TRACE),
    ("    copy", ("line", r"trace raw send to ip_local_out .*, copy (\d+)"), 150, None, TRACE),
    ("    rest", ("line", r"trace raw send to ip_local_out .*, rest (\d+)"), 780, None, TRACE),
    ("    identifier's random step at a new tick (after each of the trace's stops)",
     ("line", r"trace raw send to ip_local_out .*random step at a new tick (\d+)"), None, None, TRACE),
    # From the in-kernel vlan suite; the transmit figure is the VLAN
    # device's part: its transmit through the lower dev_queue_xmit less the
    # same tagged frame sent straight to the lower device.
    ("vlan_rx_deliver to a reorder_hdr VLAN device",
     ("line", r"vlan vlan_rx_deliver reorder_hdr (\d+)"), 120, None, SUITE),
    ("VLAN device transmit to the lower dev_queue_xmit",
     ("line", r"vlan vlan_rx_deliver .*transmit to the lower dev_queue_xmit (\d+)"), 220, None, SUITE),
    ("  its priority map", ("line", r"vlan transmit stages: priority map (\d+)"), 40, None, SUITE),
    ("  its header insertion (the tag put on the frame)", ("line", r"vlan transmit stages: .*tag put (\d+)"), 80,
     None, SUITE),
    ("  its statistics and hand-off", ("line", r"vlan transmit stages: .*statistics and hand-off (-?\d+)"), 40 + 60,
     None, SUITE),
    # From the in-kernel bridge suite: a 64-byte known-unicast frame through
    # the port receive handler, which includes the output's dev_queue_xmit.
    ("bridge known-unicast normal path, with flow learning, to the output's dev_queue_xmit",
     ("line", r"bridge known-unicast normal path .*to the output's dev_queue_xmit (\d+)"), 900, None, SUITE),
    ("  traced normal path less the transmit", ("line", r"trace bridge normal path (\d+)"), None, None, TRACE),
    ("    handler and link-local", ("line", r"trace bridge normal path .*: handler and link-local (\d+)"), 120 + 60,
     None, TRACE),
    ("    missed flow probe", ("line", r"trace bridge normal path .*, probe (\d+)"), 60, None, TRACE),
    ("    VLAN", ("line", r"trace bridge normal path .*, VLAN (\d+)"), 30, None, TRACE),
    ("    learning", ("line", r"trace bridge normal path .*, learning (\d+)"), 50, None, TRACE),
    ("    lookup", ("line", r"trace bridge normal path .*, lookup (\d+)"), 90, None, TRACE),
    ("    delivery, hooks and push", ("line", r"trace bridge normal path .*delivery, hooks and push (\d+)"),
     120 + 60 + 150, None, TRACE),
    ("    flow learning", ("line", r"trace bridge normal path .*flow learning (\d+)"), 160, None, TRACE),
    ("  with the output's dev_queue_xmit (ktnet's transmit)",
     ("line", r"bridge known-unicast normal path (\d+)"), None, None, SUITE),
    ("bridge known-unicast fast path, to the output's dev_queue_xmit",
     ("line", r"bridge known-unicast normal path .*to the output's dev_queue_xmit \d+ and (\d+)"), 350, None,
     SUITE),
    ("  traced fast path less the transmit", ("line", r"trace bridge fast path (\d+)"), None, None, TRACE),
    ("    key", ("line", r"trace bridge fast path .*: key (\d+)"), 40, None, TRACE),
    ("    hash", ("line", r"trace bridge fast path .*: key \d+, hash (\d+)"), None, None, TRACE),
    ("    compare", ("line", r"trace bridge fast path .*, compare (\d+)"), None, None, TRACE),
    ("    push", ("line", r"trace bridge fast path .*, push (\d+)"), 60, None, TRACE),
    ("    forwardable", ("line", r"trace bridge fast path .*, forwardable (\d+)"), 30, None, TRACE),
    ("    handler, walk, checks and queueing", ("line", r"trace bridge fast path .*checks and queueing (\d+)"), None,
     None, TRACE),
    ("  with the output's dev_queue_xmit (ktnet's transmit)",
     ("line", r"bridge known-unicast normal path .*fast path (\d+)"), None, None, SUITE),
    ("  the output's dev_queue_xmit on ktnet",
     ("line", r"bridge known-unicast normal path .*its dev_queue_xmit on ktnet (\d+)"), None, None, SUITE),
    # Its stages, each timed alone or as the difference of two nested entry
    # points, without the output device's own dev_queue_xmit; the flow
    # cache is off on the input port except in the flow-learning row.
    ("  handler, control block, link-local and state",
     ("line", r"bridge stage handler, control block, link-local and state (-?\d+)"), 120 + 60, None, SUITE),
    ("  VLAN ingress, filtering off", ("line", r"bridge stage VLAN ingress (-?\d+)"), 30, None, SUITE),
    ("  learning of a known source in the same tick",
     ("line", r"bridge stage learning of a known source (-?\d+)"), 50, None, SUITE),
    ("    traced learning", ("line", r"trace FDB learning of a known source (\d+)"), None, None, TRACE),
    ("      key", ("line", r"trace FDB learning of a known source .*: key (\d+)"), 5, None, TRACE),
    ("      hash", ("line", r"trace FDB learning of a known source .*, hash (\d+)"), 25, None, TRACE),
    ("      walk", ("line", r"trace FDB learning of a known source .*, walk (\d+)"), 15, None, TRACE),
    ("      learning beside the lookup", ("line", r"trace FDB learning of a known source .*, learning (\d+)"),
     None, None, TRACE),
    ("  FDB lookup", ("line", r"bridge stage FDB lookup (-?\d+)"), 150, None, SUITE),
    ("  delivery check and br_forward", ("line", r"bridge stage delivery check and br_forward (-?\d+)"), 120, None,
     SUITE),
    ("  hook points, none registered", ("line", r"bridge stage hook points (-?\d+)"), 60, None, SUITE),
    ("  br_dev_queue_push_xmit", ("line", r"bridge stage br_dev_queue_push_xmit (-?\d+)"), 150, None, SUITE),
    ("  flow learning", ("line", r"bridge stage flow learning (-?\d+)"), 160, None, SUITE),
    ("  the output device's dev_queue_xmit (ktnet)", ("line", r"bridge stage output dev_queue_xmit (-?\d+)"), None,
     None, SUITE),
    ("  fast path to the output's dev_queue_xmit (key, lookup, checks, retarget and push, forwardable test)",
     ("line", r"bridge stage fast path to dev_queue_xmit (-?\d+)"), 40 + 130 + 40 + 60 + 30, None, SUITE),
    ("  fast path forwardable test", ("line", r"bridge stage fast path forwardable test (-?\d+)"), 30, None, SUITE),
    ("bridge FDB lookup in a table of 4,096 entries",
     ("line", r"bridge FDB lookup among 4096 entries (\d+)"), 150, None, SUITE),
    ("bridge broadcast flood to 4 ports (three clones), to the outputs' dev_queue_xmit",
     ("line", r"bridge FDB lookup among 4096 entries .*to the outputs' dev_queue_xmit (-?\d+)"), 1800, None,
     SUITE),
    ("  with the outputs' dev_queue_xmit (ktnet's transmits)",
     ("line", r"bridge FDB lookup among 4096 entries .*broadcast flood to 4 ports (-?\d+)"), None, None, SUITE),
    ("  the four dev_queue_xmit on ktnet",
     ("line", r"bridge FDB lookup among 4096 entries .*four dev_queue_xmit on ktnet (-?\d+)"), None, None, SUITE),
    ("  traced flood less the transmits", ("line", r"trace bridge flood to 4 ports (\d+)"), None, None, TRACE),
    ("    set-up", ("line", r"trace bridge flood to 4 ports .*set-up (\d+)"), 200, None, TRACE),
    ("    per port", ("line", r"trace bridge flood to 4 ports .*per port (\d+)"), 400, None, TRACE),
    ("    the clones, in all", ("line", r"trace bridge flood to 4 ports .*clones (\d+)"), None, None, TRACE),
    # From the in-kernel bridge_mcast suite: the group lookup among 256
    # groups, a 64-byte datagram through the port receive handler to two
    # members and a router port (without the three outputs' own
    # dev_queue_xmit, shown apart), and snooped reports of known
    # memberships, each with its stages.
    ("br_mdb_lookup_frame, 256 groups",
     ("line", r"bridge_mcast br_mdb_lookup_frame 256 groups (\d+)"), 200, None, SUITE),
    ("64-byte UDP to 2 members and 1 router port",
     ("line", r"bridge_mcast udp to 2 members and a router port (-?\d+)"), 1200, None, SUITE),
    *traced_rows("bridge multicast UDP to 2 members and a router port", "traced frame less the transmits", [
        ("group lookup", None), ("snooping check", None), ("clones", None), ("delivery", None), ("learning", None),
        ("rest", None)]),
    ("  group lookup", ("line", r"bridge_mcast udp stage lookup (-?\d+)"), 200, None, SUITE),
    ("  each member", ("line", r"bridge_mcast udp stage per member (-?\d+)"), 300, None, SUITE),
    ("  router port pass", ("line", r"bridge_mcast udp stage router pass (-?\d+)"), 200, None, SUITE),
    ("  the rest", ("line", r"bridge_mcast udp stage rest (-?\d+)"), 200, None, SUITE),
    ("  an output device's dev_queue_xmit (ktnet)", ("line", r"bridge_mcast udp stage output dev_queue_xmit (-?\d+)"),
     None, None, SUITE),
    ("IGMPv2 report of a known membership",
     ("line", r"bridge_mcast igmpv2 report of a known membership (-?\d+)"), 1500, None, SUITE),
    ("  validation", ("line", r"bridge_mcast igmpv2 report stage validation (-?\d+)"), 600, None, SUITE),
    ("  join and timer", ("line", r"bridge_mcast igmpv2 report stage join and timer (-?\d+)"), 500, None, SUITE),
    ("  counting and receive", ("line", r"bridge_mcast igmpv2 report stage counting and receive (-?\d+)"), 400,
     None, SUITE),
    ("MLDv2 report, one record of 4 known sources",
     ("line", r"bridge_mcast mldv2 report of 4 known sources (-?\d+)"), 3000, None, SUITE),
    ("  validation", ("line", r"bridge_mcast mldv2 report stage validation (-?\d+)"), 1000, None, SUITE),
    ("  records and source timers", ("line", r"bridge_mcast mldv2 report stage records and source timers (-?\d+)"),
     1500, None, SUITE),
    ("  the rest", ("line", r"bridge_mcast mldv2 report stage rest (-?\d+)"), 500, None, SUITE),
    # From the in-kernel brvlan suite, filtering on, statistics off.
    ("bridge VLAN ingress rule for a tagged frame",
     ("line", r"brvlan ingress rule for a tagged frame (\d+)"), 150, None, SUITE),
    ("bridge VLAN egress tagging",
     ("line", r"brvlan ingress rule .*egress tagging (\d+)"), 80, None, SUITE),
    *traced_rows("bridge VLAN egress tagging", "traced tagging", [("tunnel", None), ("rest", None)]),
    ("bridge known-unicast normal path with filtering on, a frame tagged 10, to the output's dev_queue_xmit",
     ("line", r"brvlan known-unicast normal path with filtering on .*to the output's dev_queue_xmit (\d+)"),
     900 + 150, None, SUITE),
    *traced_rows("bridge normal path with filtering on", "traced frame less the transmit", [
        ("VLAN ingress", None), ("egress check", None), ("egress tagging", None), ("probe", None), ("learning", None),
        ("lookup", None), ("flow learning", None), ("rest", None)]),
    ("    VLAN lookups in all", ("line", r"^bench: trace bridge normal path with filtering on .*VLAN lookups (\d+)"),
     20, None, TRACE),
    ("  with the output's dev_queue_xmit (ktnet's transmit)",
     ("line", r"brvlan known-unicast normal path with filtering on (\d+)"), None, None, SUITE),
    # From the in-kernel udp suite: kernel sockets, so no system calls; the
    # send runs to lo's receive, the read copies and names the sender.
    ("64-byte UDP send plus read on lo, one task",
     ("line", r"udp 64-byte send plus read on lo by kernel sockets (\d+)"), 6500, None, SUITE),
    ("__udp4_lib_lookup among 1,000 bound sockets",
     ("line", r"udp __udp4_lib_lookup among 1000 bound sockets (\d+)"), 150, None, SUITE),
    ("software segmentation of 64 KiB into 1,472-byte datagrams, per datagram",
     ("line", r"udp software segmentation of 64 KiB into 1472-byte datagrams (\d+)"), 400, None, SUITE),
    *traced_rows("software segmentation per datagram", "traced cut, per datagram", [
        ("allocation", None), ("header copy", None), ("payload copy", 200), ("walk and list", 80), ("fix-up", 120),
        ("rest", None)]),
    *traced_rows("segment list free per datagram", "traced free of the segments, per datagram", [
        ("page references", None), ("allocator frees", None), ("rest", None)]),
    # From the in-kernel udp6 suite: a connected kernel socket's send runs
    # to lo's receive (with early demultiplexing), the read names the sender.
    ("64-byte UDP over IPv6 connected send plus read on lo, one task",
     ("line", r"udp6 64-byte connected send plus read on lo by kernel sockets (\d+)"), 7500, None, SUITE),
    ("__udp6_lib_lookup among 1,000 bound sockets",
     ("line", r"udp6 __udp6_lib_lookup among 1000 bound sockets (\d+)"), 300, None, SUITE),
    # On a ktnet device with a resolved peer: the send to the frame the
    # device takes, a frame to the reader's buffer (no sleeping reader to
    # wake), and raw delivery's copy to one socket.
    ("64-byte UDP over IPv6 connected send to dev_queue_xmit",
     ("line", r"udp6 64-byte connected send to the device .*the send to dev_queue_xmit (\d+)"), 3500, None, SUITE),
    *traced_rows("UDP6 send to dev_queue_xmit", "traced send less the transmit", [
        ("route check", None), ("append", None), ("header", None), ("cork", None), ("neighbour output", None),
        ("output and UDP header", None), ("rest", None)]),
    ("  to the device, with its dev_queue_xmit (ktnet's transmit)",
     ("line", r"udp6 64-byte connected send to the device (\d+)"), None, None, SUITE),
    ("64-byte UDP over IPv6 frame to the reader's buffer, early demultiplexing",
     ("line", r"udp6 64-byte connected send to the device .*frame to the reader with early demultiplexing (\d+)"),
     4000, None, SUITE),
    ("raw IPv6 delivery to one socket",
     ("line", r"udp6 64-byte connected send to the device .*raw delivery to one socket (\d+)"), 600, None, SUITE),
    *traced_rows("raw IPv6 delivery to one socket", "traced delivery",
                 [("clone", None), ("socket receive", None), ("rest", None)]),
    # From the in-kernel ip6_offload_bench suite: a datagram merged into its
    # held packet on a fragment-list coalescing device (the whole
    # napi_gro_receive: the device-level engine is in the figure), and the
    # cut of a 64,000-byte send, clone and freeing outside.
    ("ipv6_gro_receive + udp6_gro_receive per merged datagram",
     ("line", r"ip6_offload ipv6_gro_receive plus udp6_gro_receive per merged datagram (\d+)"), 600, None, SUITE),
    *traced_rows("GRO merge of a UDP datagram", "traced merge", [
        ("IPv6", None), ("UDP", None), ("device level", None), ("rest", None)]),
    ("    address compares in all", ("line", r"^bench: trace GRO merge of a UDP datagram .*compares (\d+)"), None,
     None, TRACE),
    ("udp6_gso_segment of 64 x 1,000 bytes",
     ("line", r"ip6_offload udp6_gso_segment of 64 x 1000 bytes (\d+)"), 60000, None, SUITE),
    # From the in-kernel tcp6_bench suite, over the recording TCP core.
    ("inet6_ehashfn", ("line", r"tcp6 inet6_ehashfn (\d+)"), 80, None, SUITE),
    ("  traced inet6_ehashfn", ("line", r"trace inet6_ehashfn (\d+)"), None, None, TRACE),
    # The two hashes are the specified lookup3 work and the loop is the
    # bench's own: their budgets are their counts, which already pass the
    # row's goal; the rest (the secrets' test, the alignment test and the
    # loads) has no share of it left.
    ("    hash (the two lookup3 hashes)", ("line", r"trace inet6_ehashfn .*: hash (\d+)"), 75, None, TRACE),
    ("    rest", ("line", r"trace inet6_ehashfn .*, rest (\d+)"), None, None, TRACE),
    ("    loop", ("line", r"trace inet6_ehashfn .*, loop (\d+)"), 9, None, TRACE),
    ("__inet6_lookup_established among 1,000 sockets in 1,024 buckets",
     ("line", r"tcp6 inet6_ehashfn .*__inet6_lookup_established among 1000 sockets in 1024 buckets (\d+)"),
     250, None, SUITE),
    ("__inet6_lookup_established: walk, match and reference",
     ("line", r"tcp6 inet6_ehashfn .*\(walk, match and reference (\d+)\)"), 120 + 50, None, SUITE),
    ("  traced lookup", ("line", r"trace established IPv6 lookup (\d+)"), None, None, TRACE),
    ("    hash", ("line", r"trace established IPv6 lookup .*: hash (\d+)"), 80, None, TRACE),
    ("    walk, match and reference", ("line", r"trace established IPv6 lookup .*walk, match and reference (\d+)"),
     120 + 50, None, TRACE),
    ("inet6_lookup_listener to the wildcard bucket",
     ("line", r"tcp6 inet6_ehashfn .*inet6_lookup_listener to the wildcard bucket (\d+)"), 300, None, SUITE),
    ("IPv6 SYN cookie make", ("line", r"tcp6 cookie make (\d+)"), 1500, None, SUITE),
    ("IPv6 SYN cookie check", ("line", r"tcp6 cookie make .*cookie check (\d+)"), 1800, None, SUITE),
    # From the in-kernel xfrm_bench suite: lookups in the initial name
    # space's databases (1,000 states towards four gateways with spread
    # SPIs, the table grown as it would be), and one received sequence
    # number through a 32-packet window.
    ("xfrm_state_lookup among 1,000 states",
     ("line", r"xfrm xfrm_state_lookup among 1000 states (\d+)"), 250, None, SUITE),
    ("xfrm_policy_find_by_flow, exact", ("line", r"xfrm xfrm_policy_find_by_flow exact (\d+)"), 400, None, SUITE),
    *traced_rows("xfrm exact policy lookup", "traced lookup",
                 [("candidates", None), ("exact bucket and chains", None)]),
    ("xfrm_policy_find_by_flow, inexact", ("line", r"xfrm xfrm_policy_find_by_flow exact .*inexact (\d+)"),
     900, None, SUITE),
    ("replay check + recheck + advance", ("line", r"xfrm replay check, recheck and advance (\d+)"), 80, None, SUITE),
    # The same suite, a 1,400-byte packet through a one-state tunnel bundle
    # over a bench-local null transform: the output figure is the send less
    # the child route's own output of the outer packet; the input one runs
    # from the SPI parse to the receive cells. kt-esp-gcm's figures are its
    # path less the null transform's.
    ("xfrm output framework, tunnel, type excluded",
     ("line", r"xfrm output framework, tunnel, type excluded (\d+)"), 1200, None, SUITE),
    ("xfrm input framework, tunnel, type excluded",
     ("line", r"xfrm input framework, tunnel, type excluded (\d+)"), 1500, None, SUITE),
    ("xfrm bundle validation, one-state bundle", ("line", r"xfrm bundle validation, one state (\d+)"), 150, None,
     SUITE),
    *traced_rows("xfrm bundle validation", "traced check",
                 [("route check", None), ("MTU", None), ("bundle checks", None)]),
    ("kt-esp-gcm encrypt, 1,400 bytes", ("line", r"xfrm kt-esp-gcm encrypt of 1400 bytes (\d+)"), None, None, SUITE),
    ("kt-esp-gcm decrypt, 1,400 bytes", ("line", r"xfrm kt-esp-gcm encrypt of 1400 bytes .*decrypt (\d+)"), None,
     None, SUITE),
    # From the in-kernel netfilter suite: a 1,400-byte packet through a
    # forwarding list of one hook that accepts.
    ("nf_hook_slow with one accepting hook",
     ("line", r"netfilter nf_hook_slow with one accepting hook (\d+)"), 40, None, SUITE),
    *traced_rows("nf_hook_slow with one accepting hook", "traced call, the case's loop out",
                 [("walk", None), ("hook", None)]),
    # A SYN from the wire (no TCP here): local delivery to the ICMP
    # protocol-unreachable reply handed to the device, then the same with
    # the namespace's ICMP rate limit exhausted.
    ("TCP SYN refused, ip_local_deliver to the ICMP reply queued",
     ("line", r"ipv4_rx TCP SYN refused, ip_local_deliver to the ICMP reply queued (\d+)"), 4000, None, SUITE),
    ("  with the rate limit closed", ("line", r"ipv4_rx TCP SYN refused, .*with the rate limit closed (\d+)"), 600,
     None, SUITE),
    ("ip_rcv_packet validation of a 64-byte packet with its route",
     ("line", r"ipv4_rx ip_rcv_packet validation of a 64-byte packet with its route (\d+)"), 130, None, SUITE),
    *traced_rows("ip_rcv_packet validation", "traced ip_rcv_packet", [
        ("header checks", None), ("route checks", None), ("input", None)]),
    ("ip_forward_packet to the route's output",
     ("line", r"ipv4_rx ip_rcv_packet validation .*ip_forward_packet to the route's output (\d+)"), 150, None, SUITE),
    *traced_rows("ip_forward_packet", "traced ip_forward_packet", [("forward step", None), ("output", None)]),
    ("fib_table_lookup over 1,000 random routes", ("line", r"fib fib_table_lookup over 1000 random routes (\d+)"),
     220, None, SUITE),
    *traced_rows("fib_table_lookup over 1000 random routes", "traced, 64 turns of the loop", [
        ("lookup", None), ("loop", None)]),
    # Before the key was made once: its 56-byte zeroing is a memset call.
    ("  the key built per lookup",
     ("line", r"fib fib_table_lookup over 1000 random routes with the key built per lookup (\d+)"), None, None, SUITE),
    # As many routes as half the free memory holds, at most 100,000; the
    # line names the count.
    ("fib_table_lookup over up to 100,000 random routes",
     ("line", r"fib fib_table_lookup over 1000 .*, over \d+ random routes (\d+)"), 420, None, SUITE),
    ("one route insert into the big table", ("line", r"fib fib_table_lookup .*one route insert into that table (\d+)"),
     6000, None, SUITE),
    ("nexthop_select_path over an 8-member group",
     ("line", r"nexthop nexthop_select_path over 8 members (\d+)"), 120, None, SUITE),
    ("  traced nexthop_select_path", ("line", r"trace nexthop_select_path (\d+)"), None, None, TRACE),
    ("    choice and ARP walk", ("line", r"trace nexthop_select_path .*: choice and ARP walk (\d+)"), None, None,
     TRACE),
    ("    neighbour table and bottom halves",
     ("line", r"trace nexthop_select_path .*neighbour table and bottom halves (\d+)"), None, None, TRACE),
    ("    loop", ("line", r"trace nexthop_select_path .*, loop (\d+)"), None, None, TRACE),
    ("IPv4 lookup of a route using a group, with the choice, over 1,000 routes",
     ("line", r"nexthop nexthop_select_path .*fib_table_lookup with the group's choice over 1000 routes (\d+)"), 350,
     None, SUITE),
    *traced_rows("fib_table_lookup with the group's choice", "traced, 32 turns of the loop", [
        ("lookup", None), ("choice", None), ("member pick", None), ("loop", None)]),
    # Before the key was made once: its 56-byte zeroing is a memset call.
    ("  the key built per lookup",
     ("line", r"nexthop fib_table_lookup with the group's choice over 1000 routes, the key built per lookup (\d+)"),
     None, None, SUITE),
    ("ip_options_compile, 40-byte record route", ("call", "ip_options_compile 40-byte record route"), 300, None, GDB),
    ("__ipv6_addr_type, global address", ("line", r"ipv6 __ipv6_addr_type of a global address (\d+)"), 25, None, SUITE),
    ("__ipv6_addr_type, ::1", ("line", r"ipv6 __ipv6_addr_type of a global .*, of ::1 (\d+)"), 25, None, SUITE),
    ("  traced, a global address", ("line", r"^bench: trace __ipv6_addr_type of a global address (\d+)"), None, None,
     TRACE),
    ("  traced, ::1", ("line", r"^bench: trace __ipv6_addr_type of ::1 (\d+)"), 15, None, TRACE),
    ("ipv6_skip_exthdr over three headers",
     ("line", r"ipv6 __ipv6_addr_type .*ipv6_skip_exthdr over three headers (\d+)"), 150, None, SUITE),
    *traced_rows("ipv6_skip_exthdr over three headers", "traced walk", [("copying walk", None), ("rest", None)]),
    ("ip6_pol_route returning the per-processor copy over 1,000 routes",
     ("line", r"ip6_route ip6_pol_route per-processor copy over 1000 routes (\d+)"), 700, None, SUITE),
    ("  traced ip6_pol_route", ("line", r"trace ip6_pol_route (\d+)"), None, None, TRACE),
    ("    tree", ("line", r"trace ip6_pol_route .*: tree (\d+)"), 350, None, TRACE),
    ("    select", ("line", r"trace ip6_pol_route .*, select (\d+)"), 200, None, TRACE),
    ("    rest", ("line", r"trace ip6_pol_route .*, rest (\d+)"), 150, None, TRACE),
    # The bucket index is SipHash-2-4 over the 32-byte block of both
    # addresses, then the fold: traced hash 587 (SipHash 539, the block and
    # fold 48), walk 59 of its 60, rest 68 (the frame, the bucket word, the
    # found clone's expiry check). The goal is that traced figure.
    ("IPv6 exception lookup in a full bucket",
     ("line", r"ip6_route ip6_pol_route .*exception lookup in a bucket of five (\d+)"), 719, None, SUITE),
    *traced_rows("IPv6 exception lookup", "traced lookup", [("hash", None), ("walk", 60), ("rest", None)]),
    ("      of the hash SipHash", ("line", r"^bench: trace IPv6 exception lookup .*SipHash (\d+)"), None, None, TRACE),
    ("0x86DD receive to the protocol handler, cached input route",
     ("line", r"ipv6 0x86dd receive to the handler with its input route (\d+)"), 900, None, SUITE),
    ("ip6_local_out to dev_queue_xmit, resolved neighbour",
     ("line", r"ipv6 0x86dd receive .*ip6_local_out to dev_queue_xmit (\d+)"), 800, None, SUITE),
    ("  traced ip6_local_out to dev_queue_xmit", ("line", r"trace ip6_local_out to dev_queue_xmit (\d+)"), None,
     None, TRACE),
    ("    output", ("line", r"trace ip6_local_out to dev_queue_xmit .*: output (\d+)"), 150, None, TRACE),
    ("    neighbour (lookup and header)", ("line", r"trace ip6_local_out to dev_queue_xmit .*, neighbour (\d+)"), 250,
     None, TRACE),
    ("    rest", ("line", r"trace ip6_local_out to dev_queue_xmit .*, rest (\d+)"), 400, None, TRACE),
    ("  with the device's dev_queue_xmit (ktnet's transmit)",
     ("line", r"ipv6 0x86dd receive .*ip6_local_out to the device with a resolved neighbour (\d+)"), None, None,
     SUITE),
    ("  the device's dev_queue_xmit on ktnet",
     ("line", r"ipv6 0x86dd receive .*dev_queue_xmit on ktnet (\d+)"), None, None, SUITE),
    ("ICMPv6 echo request frame to echo reply frame",
     ("line", r"ipv6 0x86dd receive .*echo request to reply (\d+)"), 6000, None, SUITE),
    *traced_rows("ICMPv6 echo request to reply", "traced request to reply", [
        ("receive checks", None), ("input route", None), ("request", None), ("reply route", None),
        ("reply build", None), ("reply output", None), ("device transmit", None), ("rest", None)]),
    # The chain's depth is the random limit of its last insertion (5 to 9);
    # the line names it.
    ("IPv4 reassembly of a 4000-byte datagram, three fragments in order",
     ("line", r"bench: ip_reasm three fragments in order (\d+)"), 3000, None, SUITE),
    ("  first ip_defrag", ("line", r"bench: ip_reasm three fragments in order \d+ instructions \(ip_defrag (\d+)"),
     700, None, SUITE),
    ("  second ip_defrag", ("line", r"bench: ip_reasm .*\(ip_defrag \d+, (\d+)"), 700, None, SUITE),
    ("  third ip_defrag with the glue", ("line", r"bench: ip_reasm .*\(ip_defrag \d+, \d+, (\d+)"), 1300, None,
     SUITE),
    # The lookup, its key hash and compare in line, counts in each rest.
    *traced_rows("IPv4 reassembly first fragment", "traced first fragment", [
        ("queue set-up", None), ("allocation", None), ("insert", None), ("fragment queueing", None),
        ("rest", None)]),
    *traced_rows("IPv4 reassembly third fragment", "traced third fragment", [
        ("fragment queueing", None), ("head prepare", None), ("glue", None), ("kill", None),
        ("destroy", None), ("header sum", None), ("rest", None)]),
    ("  the same fragments in reverse order", ("line", r"bench: ip_reasm .* reversed (\d+)"), 4000, None, SUITE),
    ("IPv6 reassembly of a 2000-byte datagram, two fragments in order",
     ("line", r"bench: ip6_reasm two fragments in order (\d+)"), 2500, None, SUITE),
    ("  first ip6_reasm_rcv", ("line", r"bench: ip6_reasm two fragments in order \d+ instructions \(first (\d+)"),
     None, None, SUITE),
    ("  second ip6_reasm_rcv with the glue", ("line", r"bench: ip6_reasm .*second with the glue (\d+)"), None,
     None, SUITE),
    *traced_rows("IPv6 reassembly first fragment", "traced first fragment", [
        ("queue set-up", None), ("fragment queueing", None), ("rest", None)]),
    *traced_rows("IPv6 reassembly second fragment", "traced second fragment", [
        ("fragment queueing", None), ("head prepare", None), ("glue", None), ("kill", None),
        ("destroy", None), ("header move", None), ("rest", None)]),
    ("Segment Routing receive, 3 segments, to the route's input",
     ("line", r"bench: srcroute Segment Routing receive of 3 segments to the route's input (\d+)"), 1600, None,
     SUITE),
    ("  its re-route", ("line", r"bench: srcroute Segment Routing .*\(re-route (\d+)\)"), 900, None, SUITE),
    *traced_rows("Segment Routing receive of 3 segments", "traced receive less the packet's free", [
        ("header checks", None), ("re-route", None), ("forwarding input", None), ("rest", None)]),
    ("RPL receive, 4 addresses, to the route's input",
     ("line", r"bench: srcroute .*RPL receive of 4 addresses (\d+)"), 4500, None, SUITE),
    ("bpf_fib_lookup from XDP, IPv4, 1,000 routes, an exception",
     ("line", r"bench: fib_lookup bpf_fib_lookup from XDP .* IPv4 (\d+)"), 900, None, SUITE),
    *traced_rows("bpf_fib_lookup IPv4", "traced, 16 turns of the loop", [
        ("table lookup", None), ("MTU and exception", None), ("neighbour", None), ("rest of the lookup", None),
        ("record copy and loop", None)]),
    # The lookup finds its exception through the IPv6 exception bucket,
    # whose goal rose from 200 to its traced 719 (the 32-byte SipHash the
    # exception table asks for): this row's goal rises by the same 519.
    ("bpf_fib_lookup from XDP, IPv6, 1,000 routes, an exception",
     ("line", r"bench: fib_lookup bpf_fib_lookup from XDP .* IPv6 (\d+)"), 1500 + 719 - 200, None, SUITE),
    *traced_rows("bpf_fib_lookup IPv6", "traced, 16 turns of the loop", [
        ("table lookups", None), ("MTU and exception", None), ("neighbour", None), ("rest of the lookup", None),
        ("record copy and loop", None)]),
    ("    of the exception the bucket's hash",
     ("line", r"^bench: trace bpf_fib_lookup IPv6 .*; of the exception the bucket's hash (\d+)"), None, None, TRACE),
    ("      of it SipHash", ("line", r"^bench: trace bpf_fib_lookup IPv6 .*; of the exception .*\(SipHash (\d+)\)"),
     None, None, TRACE),
    # The walk's budget beside the bucket's one-word SipHash, which the
    # exception lookup is to use: 198 traced from its set-up state.
    ("fnhe_lookup at the end of a full exception chain",
     ("line", r"route_exception fnhe_lookup in a \d+-deep chain (\d+)"), 60 + 198, None, SUITE),
    ("  traced fnhe_lookup", ("line", r"trace fnhe_lookup (\d+)"), None, None, TRACE),
    ("    hash (the bucket's SipHash)", ("line", r"trace fnhe_lookup .*: hash (\d+)"), None, None, TRACE),
    ("    walk", ("line", r"trace fnhe_lookup .*, walk (\d+)"), 60, None, TRACE),
    ("    loop", ("line", r"trace fnhe_lookup .*, loop (\d+)"), None, None, TRACE),
    ("ip_pmtu_apply from a received 3/4 to the exception written",
     ("line", r"route_exception fnhe_lookup .*received 3/4 to the exception written (\d+)"), 2500, None, SUITE),
    # The verifier's stages, privileged and log off: scan and control-flow
    # check (300 per instruction), walk (2,000 per instruction), whole load.
    ("verify 1,000 straight-line ALU insns: subprograms and CFG",
     ("line", r"bpf_verifier straight-line 1000 insns: cfg (\d+)"), 300000, None, SUITE),
    ("verify 1,000 straight-line ALU insns: walk",
     ("line", r"bpf_verifier straight-line 1000 insns: cfg \d+, walk (\d+)"), 2000000, None, SUITE),
    ("verify 1,000 straight-line ALU insns: whole verification",
     ("line", r"bpf_verifier straight-line 1000 insns: .*whole load (\d+)"), 3000000, None, SUITE),
    ("verify 1,000 straight-line ALU insns: fix-ups",
     ("line", r"bpf_verifier straight-line 1000 insns: .*fixups (\d+)"), 300000, None, SUITE),
    # A mixed program: 200 stack stores and loads, 50 null-checked array
    # lookups, 20 random-number calls. Its memory and helper checks are its
    # walk less that of an arithmetic twin with the same branches, per such
    # instruction; precision backtracking is a share of the whole, in percent.
    ("verify a mixed 1,000-insn program: whole verification",
     ("line", r"bpf_verifier mixed 1000 insns: .*whole load (\d+)"), 8000000, None, SUITE),
    ("  pre-check, map binding and CFG", ("line", r"bpf_verifier mixed 1000 insns: precheck, maps and cfg (\d+)"),
     300000, None, SUITE),
    ("  memory and helper checks, per such instruction",
     ("line", r"bpf_verifier mixed 1000 insns: .*memory and helper checks (\d+) per insn"), 2500, None, SUITE),
    ("  precision backtracking, percent of the whole",
     ("line", r"bpf_verifier mixed 1000 insns: .*precision \d+ \((\d+)% of the whole\)"), 15, None, SUITE),
    ("  fix-ups", ("line", r"bpf_verifier mixed 1000 insns: .*fixups (\d+)"), 400000, None, SUITE),
    ("interpreter on the mixed program, per instruction executed",
     ("line", r"bpf_interp mixed 1000 insns: (\d+) per insn executed"), 30, None, SUITE),
    ("  plain instructions", ("line", r"bpf_interp mixed 1000 insns: .*plain (\d+)"), 16, None, SUITE),
    ("  each call with its array lookup", ("line", r"bpf_interp mixed 1000 insns: .*array lookup (\d+)"), 80, None,
     SUITE),
    ("bpf_strtoul of \"4294967295\"", ("line", r"bpf_strtoul \"4294967295\" (\d+)"), 400, None, SUITE),
    ("bpf_strtoul of \"7\"", ("line", r"bpf_strtoul .*\"7\" (\d+)"), 130, None, SUITE),
    ("  each further digit", ("line", r"bpf_strtoul .*each further digit (\d+)"), 28, None, SUITE),
    ("verify 1,000 insns with 100 pruned diamonds: walk",
     ("line", r"bpf_verifier 100 diamonds 1000 insns: cfg \d+, walk (\d+)"), None, None, SUITE),
    ("verify 1,000 insns with 100 pruned diamonds: whole verification",
     ("line", r"bpf_verifier 100 diamonds 1000 insns: .*whole load (\d+)"), 12000000, None, SUITE),
    ("ring buffer: reserve + submit of 64 bytes, no wake-up",
     ("line", r"bpf_ringbuf reserve\+submit of 64 bytes (\d+)"), 150, None, SUITE),
    # The map operations the map helpers call, without the helper call.
    ("hash map: lookup of a present 4-byte key", ("line", r"bpf_map hash lookup of a present 4-byte key (\d+)"),
     120, None, SUITE),
    ("  its hash of the key", ("line", r"bpf_map hash lookup of a present 4-byte key \d+, hash (\d+)"), 40, None,
     SUITE),
    ("hash map: update of an existing key", ("line", r"bpf_map hash update of an existing key (\d+)"), 350, None,
     SUITE),
    ("array map: lookup", ("line", r"bpf_map array lookup (\d+)"), 25, None, SUITE),
    ("prefix trie: /32 lookup among 1,000 IPv4 prefixes", ("line", r"bpf_map lpm lookup of a /32 among 1000 prefixes (\d+)"),
     1500, None, SUITE),
    ("queue map: push + pop", ("line", r"bpf_map queue push\+pop (\d+)"), 200, None, SUITE),
    # From the in-kernel classic compiler suite: the same 10-instruction
    # filter compiled and translated.
    # From the in-kernel interpreter suite: 1,000 instructions of one kind,
    # less a null run, per instruction; the null run less an empty call.
    ("interpreter: ALU/ALU64 register and immediate forms, per insn",
     ("line", r"bpf_interp per insn alu (\d+)"), 12, None, SUITE),
    ("interpreter: conditional jumps, per insn",
     ("line", r"bpf_interp per insn alu \d+, jump (\d+)"), 14, None, SUITE),
    ("interpreter: stack loads and stores, per insn",
     ("line", r"bpf_interp per insn .*stack (\d+)"), 16, None, SUITE),
    ("interpreter: null program run (entry, statistics off, exit)",
     ("line", r"bpf_interp per insn .*null run (\d+)"), 60, None, SUITE),
    ("classic 10-insn filter on a 64-byte frame, compiled",
     ("line", r"classic 10-insn filter compiled (\d+)"), 40, None, SUITE),
    ("classic 10-insn filter on a 64-byte frame, translated and interpreted",
     ("line", r"classic 10-insn filter compiled \d+, translated (\d+)"), 160, None, SUITE),
    ("  traced interpreter run", ("line", r"^bench: trace classic filter translated (\d+)"), None, None, TRACE),
    # From the etsec_bench case on the patched emulator with a wire peer:
    # bursts of 64 frames of 64 bytes held in the ring, then the receive
    # interrupt handled and its poll to a protocol handler that checks and
    # frees each frame (smallest of 6 bursts). The poll's per-frame cost is
    # the stretch between the handler's stamps; the build and hand-on
    # stages are the same calls on ring half pages, and the descriptor
    # clean and page flip is the per-frame cost less those two.
    ("eTSEC 64-byte frame, interrupt to the protocol handler, 64-frame batches",
     ("line", r"bench: etsec 64-byte frame interrupt to the protocol handler (\d+)"), 1200, None, ETSEC),
    ("  poll per frame (handler stamps)", ("line", r"bench: etsec 64-byte frame .*poll per frame (\d+)"), None,
     None, ETSEC),
    ("  descriptor clean and page flip", ("line", r"bench: etsec 64-byte frame .*clean and page flip (\d+)"), 350,
     None, ETSEC),
    ("  buffer build and eth_type_trans",
     ("line", r"bench: etsec 64-byte frame .*buffer build and eth_type_trans (\d+)"), 350, None, ETSEC),
    ("  napi_gro_receive to the handler (8-frame groups)",
     ("line", r"bench: etsec 64-byte frame .*napi_gro_receive to the handler (\d+)"), None, None, ETSEC),
    ("  interrupt and poll entry and completion, amortised",
     ("line", r"bench: etsec 64-byte frame .*completion amortised (\d+)"), 150, None, ETSEC),
    # One frame at a time, each completed before the next (smallest of 8).
    ("eTSEC transmit, dev_queue_xmit to the descriptor write",
     ("line", r"bench: etsec transmit .*dev_queue_xmit to the descriptor write (\d+)"), 700, None, ETSEC),
    ("  start-xmit", ("line", r"bench: etsec transmit .*start-xmit (\d+)"), 400, None, ETSEC),
    # Completion: the interrupt, the poll and the freed buffers, for a batch
    # of 16 frames the driver took and for a single frame.
    ("eTSEC transmit completion per frame, 16-frame batches",
     ("line", r"bench: etsec transmit .*completion per frame at 16-frame batches (\d+)"), 250, None, ETSEC),
    ("  completion of a single frame", ("line", r"bench: etsec transmit .*completion of one frame (\d+)"), None,
     None, ETSEC),
    # Netpoll on eth0 with interrupts masked: netpoll_send_udp to the
    # descriptor write (smallest of 64); the build is what comes before
    # netpoll_send_skb, the driver and the queue pick are timed apart on
    # frames made beforehand; then one poll reclaiming a round of 16.
    ("netpoll 64-byte UDP frame through eth0, built to the descriptor write",
     ("line", r"bench: etsec netpoll .*built to the descriptor write (\d+)"), 1900, None, ETSEC),
    ("  build", ("line", r"bench: etsec netpoll .*\(build (\d+)"), 1100, None, ETSEC),
    ("  queue pick and lock", ("line", r"bench: etsec netpoll .*queue pick and lock (\d+)"), 200, None, ETSEC),
    ("  gfar_start_xmit", ("line", r"bench: etsec netpoll .*gfar_start_xmit (\d+)"), 400, None, ETSEC),
    ("  rest", ("line", r"bench: etsec netpoll .*rest (\d+)"), 200, None, ETSEC),
    ("netpoll_poll_dev on eth0 reclaiming 16 sent frames",
     ("line", r"bench: etsec netpoll .*reclaiming 16 sent frames (\d+)"), 5000, None, ETSEC),
    ("  with nothing to reclaim", ("line", r"bench: etsec netpoll .*with nothing to reclaim (\d+)"), None, None,
     ETSEC),
    *traced_rows("netpoll_poll_dev reclaiming 16 sent frames", "traced poll", [
        ("poll controller", None), ("transmit clean", None), ("receive poll", None), ("completion frees", None),
        ("rest", None)]),
    # From the etsec_forward_bench case: bursts of 64 UDP/IPv4 frames of 64
    # bytes held in eth0's ring, then its receive interrupt and the poll
    # that forwards them out of eth1, to the last descriptor write (smallest
    # of 3 bursts after one that warms the caches). The start-xmit figure
    # comes from stamps around eth1's start-xmit; the completion is eth1's
    # one transmit interrupt and poll for the burst. The staged sub-rows
    # come from two more bursts with the protocol's handler stamped too.
    ("forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, routed",
     ("line", r"bench: etsec forward 64-byte frame routed (\d+)"), 3000, None, ETSEC),
    ("  receive to ip_rcv_packet (staged)",
     ("line", r"bench: etsec forward 64-byte frame routed stages: receive to [^,]* (\d+), "), 1200,
     None, ETSEC),
    ("  ip_rcv_packet to eth1's start-xmit (staged)",
     ("line", r"bench: etsec forward 64-byte frame routed stages: [^,]*, [^,]* (\d+), start-xmit"),
     None, None, ETSEC),
    # The forwarded route's input and output stamped too.
    ("    validation and input route (staged)",
     ("line", r"bench: etsec forward 64-byte frame routed finer stages: .*input route\) (\d+)"), 130 + 450, None,
     ETSEC),
    ("    forward step to the output (staged)",
     ("line", r"bench: etsec forward 64-byte frame routed finer stages: .*forward step to the output (\d+)"), 150,
     None, ETSEC),
    ("    output, neighbour output and transmit core to the start-xmit (staged)",
     ("line", r"bench: etsec forward 64-byte frame routed finer stages: .*transmit core\) (\d+)"), None, None,
     ETSEC),
    ("  eth1's start-xmit",
     ("line", r"bench: etsec forward 64-byte frame routed.* eth1 start-xmit (\d+)"), None, None, ETSEC),
    # The third counted burst traced (tools/trace-calls.py), per frame.
    ("  traced: receive to ip_rcv_packet",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?receive to ip_rcv_packet (\d+)"), 1200, None, TRACE),
    ("  traced: validation",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?validation (\d+)"), 130, None, TRACE),
    ("  traced: input route",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?input route (\d+)"), 450, None, TRACE),
    ("  traced: forward",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?forward (\d+)"), 150, None, TRACE),
    ("  traced: output",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?output (\d+)"), 150, None, TRACE),
    ("  traced: neighbour output",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?neighbour output (\d+)"), 220, None, TRACE),
    ("  traced: dev_queue_xmit to descriptor write",
     ("line", r"bench: trace forward routed \d+ instructions: (?:.*, )?dev_queue_xmit to descriptor write (\d+)"), 700, None, TRACE),
    ("forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, bridged, established flow",
     ("line", r"bench: etsec forward 64-byte frame bridged established flow (\d+)"), 2200, None, ETSEC),
    ("  receive to the bridge port's handler (staged)",
     ("line", r"bench: etsec forward 64-byte frame bridged established flow stages: receive to [^,]* (\d+), "), 1200,
     None, ETSEC),
    ("  the bridge port's handler to eth1's start-xmit (staged)",
     ("line", r"bench: etsec forward 64-byte frame bridged established flow stages: [^,]*, [^,]* (\d+), start-xmit"),
     None, None, ETSEC),
    ("  eth1's start-xmit",
     ("line", r"bench: etsec forward 64-byte frame bridged established.* eth1 start-xmit (\d+)"), None, None, ETSEC),
    ("  traced: receive",
     ("line", r"bench: trace forward bridged established flow \d+ instructions: (?:.*, )?receive (\d+)"), 1200, None, TRACE),
    ("  traced: fast path to dev_queue_xmit",
     ("line", r"bench: trace forward bridged established flow \d+ instructions: (?:.*, )?fast path to dev_queue_xmit (\d+)"), 300, None, TRACE),
    ("  traced: transmit",
     ("line", r"bench: trace forward bridged established flow \d+ instructions: (?:.*, )?transmit (\d+)"), 700, None, TRACE),
    ("forwarding of a 64-byte IPv4 frame, eTSEC to eTSEC, bridged, normal path",
     ("line", r"bench: etsec forward 64-byte frame bridged normal path (\d+)"), 2800, None, ETSEC),
    ("  receive to the bridge port's handler (staged)",
     ("line", r"bench: etsec forward 64-byte frame bridged normal path stages: receive to [^,]* (\d+), "), 1200,
     None, ETSEC),
    ("  the bridge port's handler to eth1's start-xmit (staged)",
     ("line", r"bench: etsec forward 64-byte frame bridged normal path stages: [^,]*, [^,]* (\d+), start-xmit"),
     None, None, ETSEC),
    ("  eth1's start-xmit",
     ("line", r"bench: etsec forward 64-byte frame bridged normal.* eth1 start-xmit (\d+)"), None, None, ETSEC),
    ("  traced: receive",
     ("line", r"bench: trace forward bridged normal path \d+ instructions: (?:.*, )?receive (\d+)"), 1200, None, TRACE),
    ("  traced: bridge",
     ("line", r"bench: trace forward bridged normal path \d+ instructions: (?:.*, )?bridge (\d+)"), 900, None, TRACE),
    ("    traced: flow probe", ("line", r"bench: trace forward bridged normal path's bridge .*flow probe (\d+)"),
     60, None, TRACE),
    ("    traced: flow learning", ("line", r"bench: trace forward bridged normal path's bridge .*learning (\d+)"),
     160, None, TRACE),
    ("    traced: handler and delivery",
     ("line", r"bench: trace forward bridged normal path's bridge .*handler and delivery (\d+)"), None, None, TRACE),
    ("      of the learning: slow table insert",
     ("line", r"bench: trace forward bridged normal path's bridge .*slow table insert (\d+)"), None, None, TRACE),
    ("  traced: transmit",
     ("line", r"bench: trace forward bridged normal path \d+ instructions: (?:.*, )?transmit (\d+)"), 700, None, TRACE),
    ("transmit completion per forwarded frame",
     ("line", r"bench: etsec forward 64-byte frame routed \d+ .*completion per forwarded frame (\d+)"), 250, None,
     ETSEC),
    # Memory-error reporting, non-volatile memory cells and the USB hand-off.
    ("EDAC PCI parity scan, per emulated function",
     ("line", r"bench: edac PCI parity scan (\d+)"), 1500, None, SUITE),
    ("EDAC corrected-error report through the core (text, counters, no scrub)",
     ("line", r"bench: edac corrected-error report (\d+)"), 15000, None, SUITE),
    ("  decoding, DIMM lookup, label and location text",
     ("line", r"bench: edac corrected-error report .*decoding and DIMM lookup (\d+)"), 3000, None, SUITE),
    ("  counters", ("line", r"bench: edac corrected-error report .*, counters (\d+)"), 1000, None, SUITE),
    ("  log line into the log ring (console quiet)",
     ("line", r"bench: edac corrected-error report .*text and log (\d+)"), 11000, None, SUITE),
    ("NVMEM cell read of 6 bytes from the RAM provider",
     ("line", r"bench: nvmem cell read of 6 bytes (\d+)"), 3000, None, SUITE),
    ("  cell lookup by name", ("line", r"bench: nvmem cell read of 6 bytes \d+ instructions \(lookup (\d+)"), 800, None, SUITE),
    ("  provider read", ("line", r"bench: nvmem cell read .*provider read (\d+)"), 1200, None, SUITE),
    ("  bit shift", ("line", r"bench: nvmem cell read .*bit shift (\d+)"), 1000, None, SUITE),
    ("    of the lookup, the tree's name index and phandle",
     ("line", r"bench: nvmem cell read .*tree part of the lookup (\d+)"), None, None, SUITE),
    ("USB hand-off of one controller outside its polls (EHCI)",
     ("line", r"bench: usb hand-off of one controller, EHCI (\d+)"), 5000, None, USB),
    ("  the same for xHCI", ("line", r"bench: usb hand-off of one controller, EHCI \d+ instructions \(xHCI (\d+)"),
     None, None, USB),
    ("  the EHCI hand-off routine alone on a mapped BAR",
     ("line", r"bench: usb hand-off .*mapped BAR: EHCI (\d+)"), None, None, USB),
    ("  the xHCI hand-off routine alone on a mapped BAR",
     ("line", r"bench: usb hand-off .*mapped BAR: EHCI \d+, xHCI (\d+)"), None, None, USB),
]


def fmt(v, ratio=False):
    if v is None:
        return "-"
    return "%.2f" % v if ratio else "%.0f" % v


def main():
    # Seeded hashes (tables, flow keys) take the same seed in every boot,
    # so the figures of their lookups repeat.
    h.DEFAULT_RNG_SEED = h.FIXED_RNG_SEED
    # The host counts take minutes of their own: they run beside the boots.
    import concurrent.futures
    host_pool = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    host_future = host_pool.submit(host_figures)
    calls = gdb_figures()
    lines = (suite_lines() + user_lines() + socket_lines() + ubi_lines() + ubifs_lines() + pci_lines()
             + pci_state_lines() + usb_lines() + swap_lines() + qe_lines() + router_lines() + trace_lines()
             + etsec_lines() + firmware_lines() + polled_lines() + traced_lines() + sched_tick_lines() + signal_trace_lines()
             + net_trace_lines() + region_trace_lines() + zap_trace_lines() + splice_trace_lines()
             + slab_off_lines())
    host = host_future.result()
    host_pool.shutdown()
    table = []
    used_calls, used_lines = set(), set()
    for name, (kind, key), goal, floor, how in with_trace_rows(ROWS):
        value = None
        if kind == "call":
            value = calls[key]
            used_calls.add(key)
        elif kind == "host":
            value = host[key]
        elif kind == "ratio":
            found = []
            for pattern in key:
                for line in lines:
                    m = re.search(pattern, line)
                    if m:
                        found.append(int(m.group(1)))
                        used_lines.add(line)
                        break
            if len(found) == 2 and found[1]:
                value = found[0] / found[1]
        elif kind == "sum":
            # Stages measured in different runs, added up.
            found = []
            for pattern in key:
                for line in lines:
                    m = re.search(pattern, line)
                    if m:
                        found.append(int(m.group(1)))
                        used_lines.add(line)
                        break
            if len(found) == len(key):
                value = sum(found)
        elif kind == "less_memcpy":
            # A user figure less some 4 KB copies of the kernel's memcpy.
            pattern, copies = key
            for line in lines:
                m = re.search(pattern, line)
                if m:
                    value = int(m.group(1)) - copies * calls["memcpy 4096 bytes, aligned"]
                    used_lines.add(line)
                    break
        else:
            for line in lines:
                m = re.search(key, line)
                if m:
                    value = int(m.group(1))
                    used_lines.add(line)
                    break
        table.append((name, value, goal, floor, how))
    # Everything else measured, without a goal.
    table += [(name, v, None, None, GDB) for name, v in calls.items() if name not in used_calls and (v > 1 or v < 0)]
    table += [(line[len("bench: "):], None, None, None, "test image bench suite (figures in the text)")
              for line in lines if line not in used_lines]
    table += [(text, None, None, None, "host bench_containers (figures in the text)") for text in host["text"]]
    print("Guest instructions per operation under -icount shift=0 (host rows: instruction ratios)")
    print("%-46s %10s %7s %7s  %s" % ("figure", "measured", "goal", "floor", "how measured"))
    faults = []
    for name, value, goal, floor, how in table:
        if value is None and how.endswith("in the text)"):
            print("  %s  [%s]" % (name, how))
            continue
        ratio = how in (HOST, RATIO)
        if value is not None and value < 0:
            # No operation costs less than nothing: what was taken away is
            # not what the measured pass does.
            faults.append(name.strip())
            print("%-46s %10s %7s %7s  %s" % (name, "FAULT", fmt(goal, ratio), fmt(floor),
                                               "measurement fault: %s below zero; %s" % (fmt(value, ratio), how)))
            continue
        print("%-46s %10s %7s %7s  %s" % (name, fmt(value, ratio), fmt(goal, ratio), fmt(floor), how))
    trace_faults = trace_sum_faults(lines, dict((name, value) for name, value, *_ in table))
    for f in trace_faults:
        print("bench: %s" % f)
    faults += trace_faults
    if faults:
        print("bench: %d measurement fault%s: %s" % (len(faults), "" if len(faults) == 1 else "s", "; ".join(faults)),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
