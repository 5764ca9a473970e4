// Random register-only programs (ALU, jumps, constant 64-bit loads, calls
// of BPF functions, exits) verified for a privileged and an unprivileged
// loader on a type whose return range is 0..1. Every accepted program is
// run by a reference evaluator that tracks unwritten registers and caps
// its steps at twice the verifier's processed count, and, without calls,
// by the interpreter under the sandbox checks. Reading an unwritten
// register, passing the cap, leaving R0 unset or outside 0..1 at exit, or
// an opcode the evaluator does not know is a finding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/bpf_verifier.h>
#include <morvu/mm.h>
#include "../../kernel/bpf/interp_sandbox.h"

// Turns each 8-byte record of the input into one instruction and puts the resulting program
// through the verifier twice, flipping seam_capable between the rounds. The evaluator runs the
// instructions as generated, while the interpreter runs the copy that verification may have
// rewritten in place. Both get the same step cap, parsed from the verifier's log, so the log has
// to be read before either run. The sandbox counters and hooks are file-level state, set just
// before the interpreter starts, and the hooks are cleared right after it returns.
extern bool seam_capable;

namespace {

// Handed to both runs as R1. No memory stands behind it: the evaluator has no loads or stores, and
// sb_mem aborts on any access.
constexpr u64 CTX_ADDR = 0x10000;
constexpr u64 FP_BASE = 0x800000;

// Byte 3 does several jobs at once: its remainder picks the operation, bit 0 a short immediate and
// bit 1 the register form. With b[3] = 3 an ALU record becomes a BPF_DIV by register.
bpf_insn make(const u8 *b)
{
    static constexpr u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
                                     BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH, BPF_END};
    static constexpr u8 jmp_ops[] = {BPF_JA,  BPF_JEQ, BPF_JGT,  BPF_JGE,  BPF_JSET, BPF_JNE,
                                     BPF_JSGT, BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    const u8 sel = b[0] % 16;
    // The remainder runs to 11, one past the frame pointer R10, so programs naming a register that
    // does not exist also reach the verifier.
    const unsigned dst = b[1] % 12, src = (b[1] >> 4) % 12;
    // The signed remainder keeps jumps within -11..11, so they often land inside short programs:
    // 0xF0 is -16 and gives -4.
    const s16 off = (s16)((s8)b[2] % 12);
    s32 imm = (s32)((u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7]);
    if (b[3] & 1)
        imm = (s8)b[7];
    const u8 x = (b[3] & 2) ? BPF_X : BPF_K;
    if (sel < 5)
        return bpf_make_insn(BPF_ALU64 | alu_ops[b[3] % 14] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    if (sel < 8)
        return bpf_make_insn(BPF_ALU | alu_ops[b[3] % 14] | x, dst, x == BPF_X ? src : 0, 0, x == BPF_X ? 0 : imm);
    if (sel < 11)
        return bpf_make_insn(BPF_JMP | jmp_ops[b[3] % 12] | x, dst, x == BPF_X ? src : 0, off, x == BPF_X ? 0 : imm);
    // Index 0, BPF_JA, is skipped, so this class gets conditional jumps alone.
    if (sel < 13)
        return bpf_make_insn(BPF_JMP32 | jmp_ops[1 + b[3] % 11] | x, dst, x == BPF_X ? src : 0, off,
                             x == BPF_X ? 0 : imm);
    if (sel == 13)
        return bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, imm);
    if (sel == 14)
        return bpf_make_insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, off);
    return bpf_make_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}

// One call level. set[n] tells whether r[n] holds a written value, and ret is the index at which
// the caller resumes.
struct frame {
    u64 r[11];
    bool set[11];
    s32 ret;
};

// Results of the 32-bit forms are cut to 32 bits, which clears the upper half of the register.
// Division by zero gives 0, modulo by zero keeps the dividend, and shift counts are masked so that
// the C++ shift stays defined.
u64 alu(u8 op, bool is64, u64 a, u64 b, s32 imm, bool to_be)
{
    if (!is64) {
        const u32 x = (u32)a, y = (u32)b;
        switch (op) {
        case BPF_ADD: return (u32)(x + y);
        case BPF_SUB: return (u32)(x - y);
        case BPF_MUL: return (u32)(x * y);
        case BPF_DIV: return y ? x / y : 0;
        case BPF_MOD: return y ? x % y : x;
        case BPF_OR: return x | y;
        case BPF_AND: return x & y;
        case BPF_XOR: return x ^ y;
        case BPF_LSH: return (u32)(x << (y & 31));
        case BPF_RSH: return x >> (y & 31);
        // The shift is done signed and the result cut back to unsigned, so the sign does not
        // spread into the upper half: 0x80000000 shifted by 4 gives 0xF8000000.
        case BPF_ARSH: return (u32)((s32)x >> (y & 31));
        case BPF_NEG: return (u32)-x;
        case BPF_MOV: return y;
        default: {
            // A swap when the asked order is not the processor's.
            const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
            // When the orders agree the value is just cut to the width in imm. Otherwise, on a
            // little-endian host, 0x1234 at width 16 becomes 0x3412. The code uses a and not x
            // because width 64 needs all the bits.
            if (to_be == big)
                return imm == 16 ? (u16)a : imm == 32 ? (u32)a : a;
            if (imm == 16)
                return (u16)__builtin_bswap16((u16)a);
            if (imm == 32)
                return __builtin_bswap32((u32)a);
            return __builtin_bswap64(a);
        }
        }
    }
    switch (op) {
    case BPF_ADD: return a + b;
    case BPF_SUB: return a - b;
    case BPF_MUL: return a * b;
    case BPF_DIV: return b ? a / b : 0;
    case BPF_MOD: return b ? a % b : a;
    case BPF_OR: return a | b;
    case BPF_AND: return a & b;
    case BPF_XOR: return a ^ b;
    case BPF_LSH: return a << (b & 63);
    case BPF_RSH: return a >> (b & 63);
    case BPF_ARSH: return (u64)((s64)a >> (b & 63));
    case BPF_NEG: return -a;
    default: return b;
    }
}

// BPF_JA must be handled by the caller, as it ends in the abort here.
bool cond(u8 op, bool is64, u64 a, u64 b)
{
    if (!is64) {
        a = (u32)a;
        b = (u32)b;
    }
    // The 32-bit form takes its sign from bit 31. For a = 0xFFFFFFFF and b = 0, BPF_JSGT is false
    // in 32 bits (-1 > 0) but true in 64.
    const s64 sa = is64 ? (s64)a : (s32)(u32)a, sb = is64 ? (s64)b : (s32)(u32)b;
    switch (op) {
    case BPF_JEQ: return a == b;
    case BPF_JNE: return a != b;
    case BPF_JSET: return a & b;
    case BPF_JGT: return a > b;
    case BPF_JGE: return a >= b;
    case BPF_JLT: return a < b;
    case BPF_JLE: return a <= b;
    case BPF_JSGT: return sa > sb;
    case BPF_JSGE: return sa >= sb;
    case BPF_JSLT: return sa < sb;
    case BPF_JSLE: return sa <= sb;
    default: abort();
    }
}

// The reference run; aborts on a finding.
void evaluate(const std::vector<bpf_insn> &p, u64 cap)
{
    std::vector<frame> fs(1);
    frame *f = &fs[0];
    memset(f, 0, sizeof(*f));
    f->r[1] = CTX_ADDR;
    f->set[1] = true;
    f->r[10] = FP_BASE;
    f->set[10] = true;
    u64 steps = 0;
    s32 pc = 0;
    // Captures f by reference, so after a call or return it reads the current frame.
    auto rd = [&](unsigned r) -> u64 {
        if (r > 10 || !f->set[r])
            abort(); // an unwritten register was read
        return f->r[r];
    };
    auto wr = [&](unsigned r, u64 v) {
        // R10 is the frame pointer and read-only, so a write to it aborts as well.
        if (r >= 10)
            abort();
        f->r[r] = v;
        f->set[r] = true;
    };
    for (;;) {
        if (++steps > cap)
            abort(); // more steps than the verifier walked
        if (pc < 0 || pc >= (s32)p.size())
            abort();
        const bpf_insn &i = p[pc];
        const u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
        const unsigned d = bpf_dst_reg(i), s = bpf_src_reg(i);
        const bool is_x = BPF_SRC(i.code) == BPF_X;
        if (cls == BPF_ALU || cls == BPF_ALU64) {
            const bool is64 = cls == BPF_ALU64;
            if (op == BPF_MOV) {
                // The immediate is sign-extended first and cut afterwards for the 32-bit class: -1
                // gives sixteen F digits in BPF_ALU64 but 0xFFFFFFFF in BPF_ALU.
                const u64 v = is_x ? rd(s) : (u64)(s64)i.imm;
                wr(d, is64 ? v : (u32)v);
            } else if (op == BPF_NEG || op == BPF_END) {
                // These have no source operand, so rd(s) must not be called. For BPF_END the
                // source bit carries the wanted byte order instead.
                wr(d, alu(op, is64, rd(d), 0, i.imm, is_x));
            } else {
                const u64 b = is_x ? rd(s) : (u64)(s64)i.imm;
                wr(d, alu(op, is64, rd(d), b, i.imm, false));
            }
            pc++;
        } else if (cls == BPF_LD && i.code == (BPF_LD | BPF_IMM | BPF_DW)) {
            // The constant spans two slots, with the low half in the first. The u32 casts keep a
            // negative low half from overwriting the high one.
            wr(d, (u64)(u32)p.at(pc + 1).imm << 32 | (u32)i.imm);
            pc += 2;
        } else if (cls == BPF_JMP && op == BPF_EXIT) {
            // Read before the frame is popped, so a called function that exits without setting R0
            // aborts too. The 0..1 range applies to the outermost frame alone.
            const u64 r0 = rd(0);
            if (fs.size() == 1) {
                if (r0 > 1)
                    abort(); // outside the return range
                return;
            }
            const s32 ret = f->ret;
            fs.pop_back();
            f = &fs.back();
            f->r[0] = r0;
            f->set[0] = true;
            pc = ret;
        } else if (cls == BPF_JMP && op == BPF_CALL) {
            if (s != BPF_PSEUDO_CALL)
                abort();
            frame callee = {};
            for (unsigned r = 1; r <= 5; r++) {
                callee.r[r] = f->r[r];
                // The flag travels with the value, so an unwritten argument stays unwritten in the
                // callee.
                callee.set[r] = f->set[r];
            }
            // A call destroys R0 to R5 in the caller, while R6 to R9 keep their values and flags.
            // R0 becomes readable again at the callee's exit.
            for (unsigned r = 0; r <= 5; r++)
                f->set[r] = false;
            // Computed before the push, so the first callee gets 0x800000 - 512 = 0x7FFE00.
            callee.r[10] = FP_BASE - 512 * fs.size();
            callee.set[10] = true;
            callee.ret = pc + 1;
            fs.push_back(callee);
            // push_back may move the vector's storage, so the old pointer must not be used after
            // it.
            f = &fs.back();
            // Targets count from the next instruction: a call at index 3 with imm 2 goes to index
            // 6.
            pc = pc + i.imm + 1;
        } else if ((cls == BPF_JMP || cls == BPF_JMP32) && op == BPF_JA) {
            pc += i.off + 1;
        } else if (cls == BPF_JMP || cls == BPF_JMP32) {
            const u64 b = is_x ? rd(s) : (u64)(s64)i.imm;
            pc += cond(op, cls == BPF_JMP, rd(d), b) ? i.off + 1 : 1;
        } else {
            abort(); // an accepted instruction outside the fuzzed classes
        }
    }
}

u64 sandbox_steps, sandbox_cap;
// Counts the step that passes the cap as well, which lets the caller detect an overrun by
// comparing the two counters afterwards.
bool sb_step(const bpf_insn *) { return ++sandbox_steps <= sandbox_cap; }
bool sb_mem(unsigned long, u32, bool, unsigned long) { abort(); }
u64 sb_call(const bpf_insn *, const u64 *) { abort(); }
bool sb_tail(const void *) { abort(); }
void sb_unknown(u8) { abort(); }
constexpr bpf_interp_sandbox hooks = {
    .step = sb_step, .mem = sb_mem, .call = sb_call, .tail_call = sb_tail, .unknown = sb_unknown};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Leftover bytes that do not fill a record are ignored: 20 bytes make 2 instructions.
    const size_t n = size / 8;
    if (n == 0 || n > 512)
        return 0;
    std::vector<bpf_insn> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = make(data + 8 * i);
    // Room for the rewrites to grow the program in place.
    std::vector<u8> raw((sizeof(bpf_prog) + (5 * n + 16) * sizeof(bpf_insn)) / PAGE_SIZE * PAGE_SIZE + PAGE_SIZE, 0);
    std::vector<u8> aux_raw(sizeof(bpf_prog_auxrec), 0);
    static char log[1 << 16];
    bool has_calls = false;
    for (const bpf_insn &i : p)
        has_calls |= i.code == (BPF_JMP | BPF_CALL);
    for (bool priv : {true, false}) {
        auto *bp = reinterpret_cast<bpf_prog *>(raw.data());
        // The previous round may have rewritten the program and filled in the auxiliary record, so
        // each loader starts from zeroed buffers and a fresh copy.
        memset(raw.data(), 0, raw.size());
        memset(aux_raw.data(), 0, aux_raw.size());
        bp->page_count = (u16)(raw.size() / PAGE_SIZE);
        bp->aux = reinterpret_cast<bpf_prog_auxrec *>(aux_raw.data());
        bp->len = (u32)n;
        bp->prog_type = 9;
        memcpy(bp->insnsi, p.data(), n * sizeof(bpf_insn));
        bpf_cmd_attr attr = {};
        // Stores the most significant byte first, so 1 becomes 00 00 00 01. The 64-bit log address
        // below is therefore written as its high word, then its low word.
        auto put32 = [&](unsigned off, u32 v) {
            for (int k = 0; k < 4; k++)
                attr.bytes[off + k] = (u8)(v >> (24 - 8 * k));
        };
        put32(BPF_ATTR_LOG_LEVEL, 1);
        put32(BPF_ATTR_LOG_SIZE, sizeof(log));
        const u64 addr = (u64)(uintptr_t)log;
        put32(BPF_ATTR_LOG_BUF, (u32)(addr >> 32));
        put32(BPF_ATTR_LOG_BUF + 4, (u32)addr);
        // Empties the text of the previous round, whose count could otherwise be taken for this
        // one's.
        log[0] = 0;
        seam_capable = priv;
        const int err = bpf_verify_program(&bp, &attr, nullptr);
        seam_capable = true;
        if (err)
            continue;
        const std::string text(log);
        const size_t at = text.find("processed ");
        if (at == std::string::npos)
            abort();
        // The search string is ten characters long, so parsing starts at its first digit:
        // "processed 37" gives 37 and a cap of 74 steps.
        u64 processed = 0;
        for (size_t k = at + 10; k < text.size() && text[k] >= '0' && text[k] <= '9'; k++)
            processed = processed * 10 + (u64)(text[k] - '0');
        evaluate(p, processed * 2);
        // sb_call aborts on every call, so programs with calls are left to the evaluator.
        if (!has_calls) {
            sandbox_steps = 0;
            sandbox_cap = processed * 2;
            bpf_interp_sandbox_hooks = &hooks;
            bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1](CTX_ADDR, 0, 0, 0, 0, bp->insnsi);
            bpf_interp_sandbox_hooks = nullptr;
            if (sandbox_steps > sandbox_cap)
                abort();
        }
    }
    return 0;
}
