#!/usr/bin/env python3
"""Guest instructions per call of the tuned memory and checksum routines
and of the library's iterator copies, attribute validation and BER
decoding.

Boots the kernel under -icount shift=0 (one instruction = 1 ns of virtual
time; the 400 MHz time base gains 0.4 per instruction), stops it after
start-up through the gdb stub, calls each routine from gdb and reads the
time base that QEMU's monitor reports before and after. The data the
library cases work on is written into guest memory by gdb (which costs no
guest instructions), and a case's records are rewritten before each call.
"""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_harness as h  # noqa: E402

CALLS = 8
DST, SRC = 0xc1000000, 0xc1100000
BLOB = 0xc1200000  # the library cases' records
KVECS, KV_ITER, BVEC, BV_ITER = BLOB, BLOB + 0x100, BLOB + 0x200, BLOB + 0x220
NLA_STREAM, NLA_POLICY, NLA_TB = BLOB + 0x1000, BLOB + 0x2000, BLOB + 0x2100
BER_KEY, BER_GRAMMAR, BER_ACTIONS, BER_STUB, BER_RECORD = (BLOB + 0x3000, BLOB + 0x4000, BLOB + 0x4100,
                                                          BLOB + 0x4200, BLOB + 0x4300)
NLA32_STREAM, NLA32_POLICY = BLOB + 0x5000, BLOB + 0x6000
PAGE_DESC = 36  # sizeof(page)
ITER_KVEC, ITER_BVEC = 8, 16

# (name, gdb call, setup commands run before every call, expected result)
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

ITER_CALL = "_copy_to_iter((const void *)%#x, 4096, (iov_iter *)%#x)"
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
    pem, der = os.path.join(tmp, "k.pem"), os.path.join(tmp, "k.der")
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
    where = {"kvecs.bin": KVECS, "kv_iter.bin": KV_ITER, "bv_iter.bin": BV_ITER, "nla_stream.bin": NLA_STREAM,
             "nla_policy.bin": NLA_POLICY, "nla32_stream.bin": NLA32_STREAM, "nla32_policy.bin": NLA32_POLICY,
             "key.der": BER_KEY, "grammar.bin": BER_GRAMMAR,
             "actions.bin": BER_ACTIONS, "stub.bin": BER_STUB, "ber_record.bin": BER_RECORD}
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


def main():
    elf = h.image("morvu")
    dtb = h.build_dtb("firebox-t10", 128)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    tmp = tempfile.mkdtemp(prefix="bench-", dir=os.path.dirname(dtb))
    blob_cmds, sizes = write_blobs(tmp)
    script = ["set endian big", "set architecture powerpc:e500", "set pagination off",
              "set confirm off", "target remote 127.0.0.1:%d" % port, "file " + elf,
              "break machine_restart", "continue"] + blob_cmds
    cases = [(name, call, [], None) for name, call in CASES]
    cases += [(name, call % sizes, [c % sizes for c in setup], want) for name, call, setup, want in LIB_CASES]
    for name, call, setup, want in cases:
        script += ['echo @begin %s\\n' % name, "monitor info registers"]
        for _ in range(CALLS):
            script += setup + ["call (void)" + call if want is not None else "call " + call]
        script += ['echo @end\\n', "monitor info registers"]
        if want is not None:
            script += setup + ['echo @result \\n', "print (long)" + call]
    script += ["kill"]
    gdbfile = os.path.join(tmp, "bench.gdb")
    with open(gdbfile, "w") as f:
        f.write("\n".join(script) + "\n")
    qemu = subprocess.Popen(["qemu-system-ppc", "-M", "mpc8544ds", "-m", "128", "-nographic",
                             "-no-reboot", "-icount", "shift=0", "-kernel", elf, "-dtb", dtb,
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
    wants = [want for _, _, _, want in cases if want is not None]
    if results != wants:
        print(out[-2000:])
        sys.exit("bench: a library case returned %r, not %r" % (results, wants))
    per = {}
    for i, (name, _, _, _) in enumerate(cases):
        per[name] = (tbs[2 * i + 1] - tbs[2 * i]) * 2.5 / CALLS
    base = per[cases[0][0]]
    print("guest instructions per call (%d calls each, -icount shift=0):" % CALLS)
    for name, _, _, _ in cases:
        extra = "" if name == cases[0][0] else "  (%.0f without the call overhead)" % (per[name] - base)
        print("  %-48s %8.1f%s" % (name, per[name], extra))
    memcpy = per["memcpy 4096 bytes, aligned"]
    print("iterator copies over the same run's 4 KB memcpy:")
    for name, _, _, _ in cases:
        if name.startswith("_copy_to_iter"):
            print("  %-48s %+8.1f" % (name, per[name] - memcpy))


if __name__ == "__main__":
    main()
