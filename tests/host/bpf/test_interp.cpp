// The interpreter: every arithmetic, jump, load and store code against a
// reference written here from the instruction set's rules, byte-order
// codes, 64-bit immediates, calls, tail calls and the opcode table.
// The verifier's fixture brings C++ library headers the host names must follow.
#include "verifier_fixture.h"
#include "bpf_asm.h"
#include <gtest/gtest.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <net/filter_classic.h>

using namespace bpf_asm;

namespace {

// Assembles short BPF programs, runs them and compares the value left in R0, or the memory they
// changed, with an expected result. Arithmetic and jump codes are swept over operand tables
// against ref_alu and ref_jump, with literal results beside them so that an error shared with the
// reference still shows. Other tests enter through program objects, because tail calls need them,
// or call the interpreter's entries directly to check stack sizes and return widths. The last part
// decodes programs built by clang and compares them with the same C source built for the host,
// first raw and then after the verifier has rewritten them.
struct bpf_interp : bpf_env {};

// ---- reference evaluator -------------------------------------------------

u64 ref_alu(u8 code, u64 a, u64 b, s32 imm)
{
    // The source bit selects the second operand: register value b when set, imm otherwise. Callers
    // always pass both, and the one not selected has no effect.
    const bool x = code & BPF_X;
    if (BPF_CLASS(code) == BPF_ALU) {
        // Both operands are cut to 32 bits before the operation, and the u32 result widens with
        // zeros. So 0xffffffffffffffff + 1 gives 0 here, with no carry into the upper half.
        const u32 d = (u32)a, s = x ? (u32)b : (u32)imm;
        u32 r = 0;
        switch (BPF_OP(code)) {
        case BPF_ADD: r = d + s; break;
        case BPF_SUB: r = d - s; break;
        case BPF_MUL: r = (u32)((u64)d * s); break;
        // BPF defines division by zero as 0 and modulo by zero as the unchanged dividend. The test
        // must come before the C operator, where a zero divisor is undefined.
        case BPF_DIV: r = s == 0 ? 0 : d / s; break;
        case BPF_MOD: r = s == 0 ? d : d % s; break;
        case BPF_OR: r = d | s; break;
        case BPF_AND: r = d & s; break;
        case BPF_XOR: r = d ^ s; break;
        case BPF_MOV: r = s; break;
        case BPF_NEG: r = ~d + 1; break;
        case BPF_LSH: r = d << (s % 32); break;
        case BPF_RSH: r = d >> (s % 32); break;
        case BPF_ARSH: {
            const unsigned n = s % 32;
            // The sign fill is built from unsigned shifts, so it does not rely on how C++ shifts a
            // negative value. For 0x80000000 by 4, 0x08000000 is joined with 0xf0000000 to give
            // 0xf8000000. A count of 0 skips the fill, since a shift by 32 would be undefined.
            r = d >> n;
            if ((d & 0x80000000u) && n)
                r |= ~0u << (32 - n);
            break;
        }
        }
        return r;
    }
    // An immediate is sign-extended in the 64-bit class, so imm -1 acts as 64 set bits, also for
    // the unsigned operations such as division.
    const u64 s = x ? b : (u64)(s64)imm;
    switch (BPF_OP(code)) {
    case BPF_ADD: return a + s;
    case BPF_SUB: return a - s;
    case BPF_MUL: return a * s;
    case BPF_DIV: return s == 0 ? 0 : a / s;
    case BPF_MOD: return s == 0 ? a : a % s;
    case BPF_OR: return a | s;
    case BPF_AND: return a & s;
    case BPF_XOR: return a ^ s;
    case BPF_MOV: return s;
    case BPF_NEG: return ~a + 1;
    case BPF_LSH: return a << (s % 64);
    case BPF_RSH: return a >> (s % 64);
    case BPF_ARSH: {
        const unsigned n = s % 64;
        u64 r = a >> n;
        // The same fill as in 32 bits: the n test keeps the count 64 - n below 64, the width at
        // which the shift is undefined.
        if ((a >> 63) && n)
            r |= ~0ull << (64 - n);
        return r;
    }
    }
    // Reached only for an operation the switch does not list. The odd value makes such a case
    // stand out in a failed comparison.
    return 0xdead;
}

bool ref_jump(u8 code, u64 a, u64 b, s32 imm)
{
    // Signed compares are settled first, in a switch for each width. The other operations fall
    // through to the shared switch at the end, which works on d and s as the class has left them.
    const bool x = code & BPF_X;
    u64 d = a, s = x ? b : (u64)(s64)imm;
    if (BPF_CLASS(code) == BPF_JMP32) {
        // Only the low halves take part in this class, so 0x100000005 and 0x200000005 compare as
        // equal.
        d = (u32)a;
        s = (u32)s;
        // Signed 32-bit compares: sign-extend both to 64 bits.
        const s64 sd = (s32)(u32)d, ss = (s32)(u32)s;
        switch (BPF_OP(code)) {
        case BPF_JSGT: return sd > ss;
        case BPF_JSGE: return sd >= ss;
        case BPF_JSLT: return sd < ss;
        case BPF_JSLE: return sd <= ss;
        }
    } else {
        // The same bits can change sign with the width: 0x80000000 is negative in the 32-bit class
        // and positive here.
        const s64 sd = (s64)d, ss = (s64)s;
        switch (BPF_OP(code)) {
        case BPF_JSGT: return sd > ss;
        case BPF_JSGE: return sd >= ss;
        case BPF_JSLT: return sd < ss;
        case BPF_JSLE: return sd <= ss;
        }
    }
    switch (BPF_OP(code)) {
    case BPF_JEQ: return d == s;
    case BPF_JNE: return d != s;
    case BPF_JGT: return d > s;
    case BPF_JGE: return d >= s;
    case BPF_JLT: return d < s;
    case BPF_JLE: return d <= s;
    case BPF_JSET: return (d & s) != 0;
    }
    return false;
}

// R1 = a, R2 = b, then the operation on R1, R0 = R1.
u64 run_alu(u8 code, u64 a, u64 b, s32 imm)
{
    // R2 is loaded and named as the source even for the immediate forms, so one program shape
    // serves both. The operation works on R1, and the final move brings the result to R0, where
    // run64 picks it up.
    prog p;
    ld64(p, 1, a);
    ld64(p, 2, b);
    p.push_back(op(code, 1, 2, 0, imm));
    p.push_back(mov64(0, 1));
    p.push_back(exit_());
    return run64(p);
}

// 1 when the jump was taken.
u64 run_jump(u8 code, u64 a, u64 b, s32 imm)
{
    // Both paths set R0 and end in an exit of their own, so the result depends on the branch alone
    // and a wrong target cannot run from one path into the other.
    prog p;
    ld64(p, 1, a);
    ld64(p, 2, b);
    p.push_back(op(code, 1, 2, 2, imm));
    p.push_back(mov64i(0, 0));
    p.push_back(exit_());
    p.push_back(mov64i(0, 1)); // OFF + 1 = 3 after the jump
    p.push_back(exit_());
    return run64(p);
}

// BPF_NEG is missing because it takes no second operand and so has no immediate and register pair.
// The tests that walk this table handle it separately.
const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
                      BPF_RSH, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
// These are the conditional jumps that exist in both jump classes and both source forms. The plain
// jump, call and exit compare nothing and are tested elsewhere.
const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                      BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};

// One row feeds both source forms: the register form reads b and the immediate form reads imm, so
// the two may differ to reach different edges.
struct operands {
    u64 a, b;
    s32 imm;
};
// In the row with imm 0x80000000, b is that immediate after sign extension, so both forms must
// agree in 64 bits. In the shift rows b lies above the width and imm below it.
const operands values[] = {
    {0, 0, 0},
    {7, 3, 3},
    {0xffffffffffffffffull, 0, 0},             // division and modulo by zero
    {0x8000000180000000ull, 2, -1},            // negative imm, high bits set
    {0x123456789abcdef0ull, 0xfedcba9876543210ull, -7},
    {0xffffffff00000005ull, 0x0000000100000002ull, 2},
    {1, 33, 31},                               // X shift by 33: by 1 in class 4
    {1, 65, 31},                               // X shift by 65: by 1 in class 7
    {0x80000000ull, 0xffffffff80000000ull, (s32)0x80000000},
    {5, 0xffffffffffffffffull, 1},
};

TEST_F(bpf_interp, alu_codes_match_reference)
{
    unsigned cases = 0;
    for (u8 cls : {(u8)BPF_ALU, (u8)BPF_ALU64})
        for (u8 o : alu_ops)
            for (u8 src : {(u8)BPF_K, (u8)BPF_X})
                for (const operands &v : values) {
                    // The class, operation and source bits occupy separate parts of the opcode
                    // byte, so OR builds each code.
                    const u8 code = cls | o | src;
                    // K shift counts are below the width after verification.
                    if (src == BPF_K && (o == BPF_LSH || o == BPF_RSH || o == BPF_ARSH) &&
                        (v.imm < 0 || v.imm >= (cls == BPF_ALU ? 32 : 64)))
                        continue;
                    EXPECT_EQ(run_alu(code, v.a, v.b, v.imm), ref_alu(code, v.a, v.b, v.imm))
                        << std::hex << "code 0x" << (int)code << " a " << v.a << " b " << v.b << " imm " << v.imm;
                    cases++;
                }
    for (u8 code : {(u8)(BPF_ALU | BPF_NEG), (u8)(BPF_ALU64 | BPF_NEG)})
        for (const operands &v : values) {
            EXPECT_EQ(run_alu(code, v.a, v.b, v.imm), ref_alu(code, v.a, v.b, v.imm)) << std::hex << v.a;
            cases++;
        }
    // The loops give 2 * 12 * 2 * 10 = 480 cases. The three rows with a negative imm drop out for
    // three shifts in two classes, which is 18 fewer, and the negations add 20: 482 in all. The
    // bound catches a skip condition that grows too wide.
    EXPECT_GT(cases, 450u);
}

// The expected values are written out by hand, so a rule misread in both the interpreter and
// ref_alu would still fail here.
TEST_F(bpf_interp, alu_edge_values)
{
    // 32-bit operations clear the upper half, mov, neg and arsh too.
    EXPECT_EQ(run_alu(BPF_ALU | BPF_MOV | BPF_K, 0xffffffffffffffffull, 0, -1), 0xffffffffull);
    EXPECT_EQ(run_alu(BPF_ALU | BPF_MOV | BPF_X, 0, 0xaaaaaaaa55555555ull, 0), 0x55555555ull);
    EXPECT_EQ(run_alu(BPF_ALU | BPF_NEG, 0xffffffff00000001ull, 0, 0), 0xffffffffull);
    EXPECT_EQ(run_alu(BPF_ALU | BPF_ARSH | BPF_K, 0xffffffff80000000ull, 0, 4), 0xf8000000ull);
    EXPECT_EQ(run_alu(BPF_ALU | BPF_ADD | BPF_K, 0xffffffffffffffffull, 0, 1), 0ull);
    // 64-bit operations sign-extend imm: and with -1 keeps all 64 bits.
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_AND | BPF_K, 0x123456789abcdef0ull, 0, -1), 0x123456789abcdef0ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, -2), 0xffffffffffffffffull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, -5), (u64)-5);
    // Register shift counts are taken modulo the width.
    EXPECT_EQ(run_alu(BPF_ALU | BPF_LSH | BPF_X, 1, 33, 0), 2ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_LSH | BPF_X, 1, 65, 0), 2ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_RSH | BPF_X, 0x8000000000000000ull, 127, 0), 1ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_ARSH | BPF_K, 0x8000000000000000ull, 0, 63), ~0ull);
    // Division and modulo by zero: 0 and the dividend (upper half cleared).
    EXPECT_EQ(run_alu(BPF_ALU | BPF_DIV | BPF_X, 0xffffffff00000009ull, 0, 0), 0ull);
    // The divisor register is not zero, but its low half is. A 32-bit modulo must test the
    // truncated value, which makes this a modulo by zero that returns the dividend's low half, 9.
    EXPECT_EQ(run_alu(BPF_ALU | BPF_MOD | BPF_X, 0xffffffff00000009ull, 0x100000000ull, 0), 9ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_DIV | BPF_X, 99, 0, 0), 0ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_MOD | BPF_X, 0xffffffff00000009ull, 0, 0), 0xffffffff00000009ull);
    // Unsigned: -1 / 2 in 32 bits.
    EXPECT_EQ(run_alu(BPF_ALU | BPF_DIV | BPF_K, 0xffffffffull, 0, 2), 0x7fffffffull);
    // The immediate -1 extends to 0xffffffffffffffff, which equals the dividend, so the unsigned
    // quotient is 1. Without the extension the divisor would be 0xffffffff and the quotient far
    // larger.
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_DIV | BPF_K, 0xffffffffffffffffull, 0, -1), 1ull);
    EXPECT_EQ(run_alu(BPF_ALU | BPF_MOD | BPF_K, 100, 0, 7), 2ull);
}

// 64-bit shifts by every count where the halves trade bits: none, one,
// the last within a half, a whole half, past it and the last; both forms,
// on values with both halves set and with the sign bit set or clear.
TEST_F(bpf_interp, alu64_shifts_at_half_boundaries)
{
    // The first word has its sign bit set and the second has it clear, so the arithmetic shift has
    // to fill with ones and with zeros. The last two put bits in one half only, which shows bits
    // lost or left behind at the border.
    const u64 words[] = {0x8123456789abcdefull, 0x7edcba9876543211ull, 0xffffffff00000000ull, 1};
    const s32 counts[] = {0, 1, 31, 32, 33, 63};
    for (u8 o : {(u8)BPF_LSH, (u8)BPF_RSH, (u8)BPF_ARSH})
        for (u64 a : words)
            for (s32 n : counts) {
                const u8 k = BPF_ALU64 | o | BPF_K, x = BPF_ALU64 | o | BPF_X;
                EXPECT_EQ(run_alu(k, a, 0, n), ref_alu(k, a, 0, n)) << std::hex << (int)k << " " << a << " " << n;
                // The register form takes the count modulo 64: 64 + n too.
                EXPECT_EQ(run_alu(x, a, (u64)n + 64, 0), ref_alu(x, a, (u64)n, 0))
                    << std::hex << (int)x << " " << a << " " << n;
            }
    // By 32 the low half becomes the high half, and the 1 that was there falls out.
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_LSH | BPF_K, 0x00000001ffffffffull, 0, 32), 0xffffffff00000000ull);
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_ARSH | BPF_K, 0x8000000000000000ull, 0, 32), 0xffffffff80000000ull);
    // Bit 63 moves down 33 places to bit 30, which is 0x40000000: it crosses the border and then
    // shifts once more within the low half.
    EXPECT_EQ(run_alu(BPF_ALU64 | BPF_RSH | BPF_K, 0x8000000000000000ull, 0, 33), 0x40000000ull);
}

TEST_F(bpf_interp, byte_order_codes)
{
    // Every byte is different, so any wrong order or width shows in the result. The expected
    // values are those of a big-endian machine: the BE codes merely cut to the width, while the LE
    // codes also reverse the bytes. The width travels in imm.
    const u64 v = 0x1122334455667788ull;
    struct {
        u8 code;
        s32 width;
        u64 want;
    } rows[] = {
        {BPF_ALU | BPF_END | BPF_TO_BE, 16, 0x7788},
        {BPF_ALU | BPF_END | BPF_TO_LE, 16, 0x8877},
        {BPF_ALU | BPF_END | BPF_TO_BE, 32, 0x55667788},
        {BPF_ALU | BPF_END | BPF_TO_LE, 32, 0x88776655},
        {BPF_ALU | BPF_END | BPF_TO_BE, 64, v},
        {BPF_ALU | BPF_END | BPF_TO_LE, 64, 0x8877665544332211ull},
        {BPF_ALU | BPF_END | BPF_TO_LE, 8, v}, // other widths change nothing
        {BPF_ALU | BPF_END | BPF_TO_BE, 24, v},
    };
    for (auto &r : rows)
        EXPECT_EQ(run_alu(r.code, v, 0, r.width), r.want) << std::hex << (int)r.code << " " << std::dec << r.width;
}

TEST_F(bpf_interp, jump_codes_match_reference)
{
    // In the row with imm 0x80000000, the immediate extends to 0xffffffff80000000 and shares only
    // bit 32 with a, so a 64-bit BPF_JSET is taken on the strength of the high half alone. In the
    // 32-bit class a is 0 and the jump falls through.
    const operands jv[] = {
        {5, 5, 5},
        {5, 6, 6},
        {0xffffffffffffffffull, 1, 1},
        {1, 0xffffffffffffffffull, -1},
        {0x100000005ull, 0x200000005ull, 5},      // equal low halves only
        {0x80000000ull, 0x7fffffffull, 0x7fffffff}, // sign differs in 32 bits only
        {0xf0, 0x0f, 0x0f},
        {0xffffffff00000000ull, 0, 0},
        {0x100000000ull, 0x100000000ull, (s32)0x80000000}, // only the high halves meet, IMM negative
        {0x100000000ull, 1, 1},                             // high bits, none of them in IMM's
    };
    unsigned cases = 0;
    for (u8 cls : {(u8)BPF_JMP, (u8)BPF_JMP32})
        for (u8 o : jmp_ops)
            for (u8 src : {(u8)BPF_K, (u8)BPF_X})
                for (const operands &v : jv) {
                    const u8 code = cls | o | src;
                    EXPECT_EQ(run_jump(code, v.a, v.b, v.imm), ref_jump(code, v.a, v.b, v.imm) ? 1u : 0u)
                        << std::hex << "code 0x" << (int)code << " a " << v.a << " b " << v.b << " imm " << v.imm;
                    cases++;
                }
    // Nothing is skipped here, so the count is exact: 2 classes, 11 operations, 2 source forms and
    // 10 rows make 440.
    EXPECT_EQ(cases, 2u * 11 * 2 * 10);
    // Spot checks that do not lean on the reference.
    EXPECT_EQ(run_jump(BPF_JMP | BPF_JSGT | BPF_K, 0, 0, -1), 1u);
    EXPECT_EQ(run_jump(BPF_JMP | BPF_JGT | BPF_K, 0, 0, -1), 0u);
    EXPECT_EQ(run_jump(BPF_JMP32 | BPF_JEQ | BPF_X, 0x100000007ull, 7, 0), 1u);
    EXPECT_EQ(run_jump(BPF_JMP | BPF_JEQ | BPF_X, 0x100000007ull, 7, 0), 0u);
    EXPECT_EQ(run_jump(BPF_JMP32 | BPF_JSLT | BPF_K, 0x80000000ull, 0, 0), 1u);
    EXPECT_EQ(run_jump(BPF_JMP | BPF_JSLT | BPF_K, 0x80000000ull, 0, 0), 0u);
}

TEST_F(bpf_interp, ja_and_backward_jumps)
{
    // r0 = 0; r1 = 5; loop: r0 += r1; r1 -= 1; if r1 != 0 goto loop; exit
    prog p = {mov64i(0, 0), mov64i(1, 5), op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1),
              op(BPF_ALU64 | BPF_SUB | BPF_K, 1, 0, 0, 1), op(BPF_JMP | BPF_JNE | BPF_K, 1, 0, -3, 0), exit_()};
    // The branch is at index 4 and its offset counts from the next instruction, so 5 - 3 = 2 lands
    // on the addition. The rounds add 5 + 4 + 3 + 2 + 1.
    EXPECT_EQ(run64(p), 15u);
    prog q = {mov64i(0, 1), ja(1), mov64i(0, 2), exit_()};
    EXPECT_EQ(run64(q), 1u);
}

TEST_F(bpf_interp, ld_imm64_pairs)
{
    // A 64-bit immediate takes two slots: the first holds the low word and the second the high
    // word. The interpreter must step over both, because the second has opcode 0 and is no
    // instruction of its own.
    prog p;
    p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, 3, 0, 0, 0x11111111));
    p.push_back(op(0, 0, 0, 0, 0x22222222));
    p.push_back(op(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, 1)); // runs right after the pair
    p.push_back(mov64(0, 3));
    p.push_back(exit_());
    EXPECT_EQ(run64(p), 0x2222222211111112ull);
    prog q;
    ld64(q, 0, 0xffffffff80000000ull);
    q.push_back(exit_());
    EXPECT_EQ(run64(q), 0xffffffff80000000ull);
}

TEST_F(bpf_interp, loads_and_stores)
{
    alignas(8) u8 ctx[16];
    for (unsigned i = 0; i < sizeof(ctx); i++)
        ctx[i] = (u8)(0xa0 + i);
    // The expected words are copied out of the buffer with memcpy, so they follow the machine's
    // byte order just as the loads do. Each offset below is a multiple of its access size.
    u64 dw;
    u32 w;
    u16 h;
    memcpy(&dw, ctx + 8, 8);
    memcpy(&w, ctx + 4, 4);
    memcpy(&h, ctx + 2, 2);
    struct {
        u8 code;
        s16 off;
        u64 want;
    } loads[] = {
        {BPF_LDX | BPF_MEM | BPF_B, 3, 0xa3},
        {BPF_LDX | BPF_MEM | BPF_H, 2, h},
        {BPF_LDX | BPF_MEM | BPF_W, 4, w},
        {BPF_LDX | BPF_MEM | BPF_DW, 8, dw},
    };
    // The destination starts with all bits set: narrow loads clear its
    // upper half.
    for (auto &l : loads) {
        prog p;
        ld64(p, 0, ~0ull);
        p.push_back(op(l.code, 0, 1, l.off));
        p.push_back(exit_());
        EXPECT_EQ(run64(p, (u64)(uintptr_t)ctx), l.want) << std::hex << (int)l.code;
    }
    // Stores of imm and of a register to the stack, read back whole: each
    // size writes only its own bytes.
    struct {
        // An expected value is what a load of the same size returns, widened with zeros. The
        // immediate forms write the low bytes of 0xffffff5a, so a halfword gives 0xff5a. The
        // register forms write the low bytes of R2.
        u8 code;
        u64 want;
    } stores[] = {
        {BPF_ST | BPF_MEM | BPF_B, 0x5a},
        {BPF_ST | BPF_MEM | BPF_H, 0xff5a},
        {BPF_ST | BPF_MEM | BPF_W, 0xffffff5a},
        {BPF_ST | BPF_MEM | BPF_DW, 0xffffffffffffff5aull}, // imm sign-extended
        {BPF_STX | BPF_MEM | BPF_B, 0x88},
        {BPF_STX | BPF_MEM | BPF_H, 0x7788},
        {BPF_STX | BPF_MEM | BPF_W, 0x55667788},
        {BPF_STX | BPF_MEM | BPF_DW, 0x1122334455667788ull},
    };
    for (auto &s : stores) {
        const unsigned size = BPF_SIZE(s.code) == BPF_B ? 1 : BPF_SIZE(s.code) == BPF_H ? 2 : BPF_SIZE(s.code) == BPF_W ? 4 : 8;
        // R10 is the frame pointer and the stack lies below it, so the slot is at -8. It is
        // cleared first, which gives its eight bytes known contents before a narrower store.
        prog p = {op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0)};
        ld64(p, 2, 0x1122334455667788ull);
        // Every row passes both a register and an immediate, and the opcode decides which one is
        // stored. The immediate is negative, so the doubleword form has to fill the upper half
        // with ones.
        p.push_back(op(s.code, 10, 2, (s16)(-8), (s32)0xffffff5a));
        const u8 ldc = size == 1 ? BPF_B : size == 2 ? BPF_H : size == 4 ? BPF_W : BPF_DW;
        p.push_back(op(BPF_LDX | BPF_MEM | ldc, 0, 10, -8));
        p.push_back(op(BPF_LDX | BPF_MEM | BPF_DW, 3, 10, -8));
        p.push_back(exit_());
        EXPECT_EQ(run64(p), s.want) << std::hex << (int)s.code;
    }
}

TEST_F(bpf_interp, atomic_add_probe_and_barrier)
{
    alignas(8) u64 cell[2] = {40, 0};
    // All ones in the second word make a wrong width visible. On a big-endian machine a 64-bit add
    // at 8 would turn that word into 1 and carry into the first one.
    const u32 halves[2] = {0, 0xffffffffu}; // the word at 8, then the one at 12
    memcpy(&cell[1], halves, 8);
    prog p = {mov64i(2, 2), op(BPF_STX | BPF_XADD | BPF_DW, 1, 2, 0), op(BPF_STX | BPF_XADD | BPF_W, 1, 2, 8),
              op(BPF_ST | BPF_NOSPEC), mov64i(0, 7), exit_()};
    // R0 is set after the barrier, so the 7 shows that execution went on past it.
    EXPECT_EQ(run64(p, (u64)(uintptr_t)cell), 7u);
    EXPECT_EQ(cell[0], 42u);
    u32 w[2];
    memcpy(w, &cell[1], 8);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 0xffffffffu) << "the 32-bit add touches only its word";
    // Probe loads read nothing in this system: DST becomes 0.
    for (u8 size : {(u8)BPF_B, (u8)BPF_H, (u8)BPF_W, (u8)BPF_DW}) {
        // R0 starts with all bits set, so a zero can only come from the load itself, in full width
        // even for a byte.
        prog q = {mov64i(0, -1), op(BPF_LDX | BPF_PROBE_MEM | size, 0, 1, 0), exit_()};
        EXPECT_EQ(run64(q, (u64)(uintptr_t)cell), 0u);
    }
    u64 buf = 0x5555555555555555ull;
    // The source is a valid address and still the call reports -14, widened to 64 bits with its
    // sign.
    EXPECT_EQ(bpf_kernel_read_guarded(&buf, 4, &cell[0]), (u64)(s64)-14);
    u32 first;
    memcpy(&first, &buf, 4);
    EXPECT_EQ(first, 0u) << "the first size bytes are zeroed";
    EXPECT_NE(buf, 0u) << "and only those";
}

// Each argument lands in its own decimal digit, so swapped or lost registers change the number: 1
// to 5 in order give 12345.
u64 test_helper(u64 a, u64 b, u64 c, u64 d, u64 e) { return a * 10000 + b * 1000 + c * 100 + d * 10 + e; }

s32 call_imm(const void *fn)
{
    // A call instruction has just 32 bits for its target, so it holds the distance from
    // __bpf_call_base. The helper must therefore lie within 2 GiB of that function, which holds
    // here because both are linked into the test.
    return (s32)(reinterpret_cast<intptr_t>(fn) - reinterpret_cast<intptr_t>(&__bpf_call_base));
}

TEST_F(bpf_interp, helper_call_passes_r1_to_r5)
{
    prog p = {mov64i(1, 1), mov64i(2, 2), mov64i(3, 3), mov64i(4, 4), mov64i(5, 5), mov64i(6, 66),
              op(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm((const void *)test_helper)),
              op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 6), exit_()};
    // The 66 comes from R6, which a helper call must leave intact. Only R1 to R5 carry arguments.
    EXPECT_EQ(run64(p), 12345u + 66);
    EXPECT_EQ(__bpf_call_base(1, 2, 3, 4, 5), 0u);
}

TEST_F(bpf_interp, bpf_to_bpf_call_gets_own_frame)
{
    // main: r6 = 5; store 9 at fp-8; r1 = 3; call f; r0 += r6; r0 += [fp-8]; exit
    // f:    store 100 at fp-8; r0 = r1 * 2; r6 = 77; exit
    prog p = {mov64i(6, 5),
              op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 9),
              mov64i(1, 3),
              op(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 4),
              op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 6),
              op(BPF_LDX | BPF_MEM | BPF_DW, 2, 10, -8),
              op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 2),
              exit_(),
              op(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 100),
              mov64(0, 1),
              op(BPF_ALU64 | BPF_MUL | BPF_K, 0, 0, 0, 2),
              mov64i(6, 77),
              exit_()};
    // The call at index 3 has imm 4, so its target is 3 + 1 + 4 = 8, the store of 100. Patching
    // replaces the opcode with the interpreter's internal one and moves the distance into the
    // offset field, as the next two checks show.
    bpf_interp_patch_call(&p[3], 8);
    EXPECT_EQ(p[3].code, BPF_JMP | BPF_CALL_ARGS);
    EXPECT_EQ(p[3].off, 4);
    // 6 is the callee's result, 5 is R6 as the caller set it and 9 is the caller's own stack slot.
    // If the two shared registers or stack, the callee's 77 or 100 would show up in the sum.
    EXPECT_EQ(run64(p), 6u + 5 + 9);
}

// A program object holding the instructions, run through the plain entry.
bpf_prog *make_prog(const prog &insns, u32 stack = 0)
{
    // The instructions are copied into the object, so the vector may go away afterwards. The
    // caller frees the result with bpf_prog_free_memory.
    bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
    EXPECT_NE(fp, nullptr);
    fp->len = (u32)insns.size();
    memcpy(fp->insnsi, insns.data(), insns.size() * 8);
    fp->aux->stack_bytes = stack;
    fp->prog_type = 1;
    // A start value of -1 makes the check fail if the call never writes err. The returned pointer
    // replaces fp, because later code must use the object this step hands back.
    int err = -1;
    fp = bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    return fp;
}

TEST_F(bpf_interp, tail_calls_stop_after_33)
{
    // Four slots are made but just slot 0 gets filled, which leaves an empty slot and an index
    // equal to the size for the failure cases below.
    prog_array_fixture arr(4);
    // Each run of the target adds one to r6 and tail-calls slot 0 again;
    // when the call falls through it returns r6.
    prog target = {op(BPF_ALU64 | BPF_ADD | BPF_K, 6, 0, 0, 1)};
    ld64(target, 2, (u64)(uintptr_t)arr.m());
    target.push_back(mov64i(3, 0));
    // The tail call reads the array from R2 and the index from R3. R6 is not reloaded in the
    // target, so its count carries over from one run to the next.
    target.push_back(op(BPF_JMP | BPF_TAIL_CALL));
    target.push_back(mov64(0, 6));
    target.push_back(exit_());
    bpf_prog *t = make_prog(target, 512);
    arr.set(0, t);

    auto caller = [&](s32 index) {
        // The caller clears R6, since the target only adds to it. R0 becomes -1 when the tail call
        // falls through, a value that the count cannot be confused with.
        prog p = {mov64i(6, 0)};
        ld64(p, 2, (u64)(uintptr_t)arr.m());
        p.push_back(mov64i(3, index));
        p.push_back(op(BPF_JMP | BPF_TAIL_CALL));
        p.push_back(mov64i(0, -1)); // fell through
        p.push_back(exit_());
        return make_prog(p, 512);
    };
    bpf_prog *c0 = caller(0);
    // 33 tail calls run in one frame, the 34th falls through.
    EXPECT_EQ(bpf_prog_run(c0, nullptr), 33u);
    bpf_prog *c4 = caller(4); // index == max_entries
    // A failed tail call is no error: the program goes on with the next instruction, and the plain
    // entry returns the low 32 bits of -1.
    EXPECT_EQ(bpf_prog_run(c4, nullptr), 0xffffffffu);
    bpf_prog *c1 = caller(1); // empty slot
    EXPECT_EQ(bpf_prog_run(c1, nullptr), 0xffffffffu);
    bpf_prog *cneg = caller(-1); // index taken as unsigned
    EXPECT_EQ(bpf_prog_run(cneg, nullptr), 0xffffffffu);
    for (bpf_prog *p : {t, c0, c4, c1, cneg})
        bpf_prog_free_memory(p);
}

TEST_F(bpf_interp, plain_entry_returns_low_half_and_passes_context)
{
    prog p;
    ld64(p, 0, 0x1234567887654321ull);
    p.push_back(op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1));
    p.push_back(exit_());
    // Just the address of this variable is used. Added to a constant with a filled upper half, it
    // shows that the context arrives in R1 and that the full sum exists before the plain entry
    // cuts it.
    int ctx;
    const u64 want = 0x1234567887654321ull + (u64)(uintptr_t)&ctx;
    // The entries must agree on the result whatever their stack size. The plain form returns 32
    // bits, the form with arguments all 64.
    for (unsigned k = 0; k < BPF_INTERP_ENTRIES; k++) {
        EXPECT_EQ(bpf_interp_entries[k](&ctx, p.data()), (u32)want) << k;
        EXPECT_EQ(bpf_interp_entries_args[k]((u64)(uintptr_t)&ctx, 0, 0, 0, 0, p.data()), want) << k;
    }
    // It returns 1 even with null for both the context and the instructions, so it can read
    // neither.
    EXPECT_EQ(bpf_prog_ret1(nullptr, nullptr), 1u);
}

TEST_F(bpf_interp, each_entry_has_its_stack_size)
{
    // Write the lowest and highest byte of the stack the entry gives.
    for (unsigned k = 0; k < BPF_INTERP_ENTRIES; k++) {
        // Entry k gives 32 * (k + 1) bytes, so the lowest valid offset is -32 for the first entry
        // and 32 lower for each next one. The sum 3 + 4 = 7 also shows that the two bytes are
        // separate.
        const s16 low = (s16)(-32 * (int)(k + 1));
        prog p = {op(BPF_ST | BPF_MEM | BPF_B, 10, 0, low, 3), op(BPF_ST | BPF_MEM | BPF_B, 10, 0, -1, 4),
                  op(BPF_LDX | BPF_MEM | BPF_B, 0, 10, low), op(BPF_LDX | BPF_MEM | BPF_B, 1, 10, -1),
                  op(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1), exit_()};
        EXPECT_EQ(bpf_interp_entries[k](nullptr, p.data()), 7u) << k;
    }
}

TEST_F(bpf_interp, opcode_table)
{
    // The expected set is built from the instruction patterns instead of being read from the
    // table: 48 arithmetic codes, 10 single ones, 44 conditional jumps, 12 loads and stores and 6
    // more make 120. A set drops duplicates, so a repeated code would show in the size check.
    std::set<unsigned> want;
    for (u8 o : alu_ops) {
        for (u8 cls : {(u8)BPF_ALU, (u8)BPF_ALU64})
            for (u8 s : {(u8)BPF_K, (u8)BPF_X})
                want.insert(cls | o | s);
    }
    for (unsigned c : {0x84, 0x87, 0xd4, 0xdc, 0x05, 0x85, 0x95, 0x18, 0xc3, 0xdb})
        want.insert(c);
    for (u8 o : jmp_ops)
        for (u8 cls : {(u8)BPF_JMP, (u8)BPF_JMP32})
            for (u8 s : {(u8)BPF_K, (u8)BPF_X})
                want.insert(cls | o | s);
    for (unsigned sz : {0x00, 0x08, 0x10, 0x18}) {
        want.insert(0x61 | sz);
        want.insert(0x62 | sz);
        want.insert(0x63 | sz);
    }
    for (unsigned c : {0x20, 0x28, 0x30, 0x40, 0x48, 0x50})
        want.insert(c);
    EXPECT_EQ(want.size(), 120u);
    unsigned n = 0;
    // The walk covers every byte value and compares both ways, so a code wrongly accepted fails
    // just as a missing one does.
    for (unsigned c = 0; c < 256; c++) {
        EXPECT_EQ(bpf_opcode_known((u8)c), want.count(c) == 1) << std::hex << c;
        n += bpf_opcode_known((u8)c);
    }
    EXPECT_EQ(n, 120u);
    for (unsigned c : {0x21, 0x29, 0x31, 0x39, 0xc2, 0xe5, 0xf5})
        EXPECT_FALSE(bpf_opcode_known((u8)c)) << "internal 0x" << std::hex << c;
}

TEST_F(bpf_interp, negative_offset_pointer)
{
    alignas(8) u8 storage[256] = {};
    skbuff skb = {};
    // Header positions are offsets from head, while data and tail are pointers. The network header
    // is thus at storage + 30, the link-layer header at storage + 16, and the packet ends at
    // storage + 100.
    skb.head = storage;
    skb.data = storage + 16;
    skb.tail = storage + 100;
    skb.net_hdr = 30;
    skb.mac_hdr = 16;
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x100000, 4), storage + 30);
    // 30 + 66 = 96, and four bytes from there end exactly at the tail, which is still allowed. One
    // byte further would end at 101.
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x100000 + 66, 4), storage + 96);
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x100000 + 67, 4), nullptr) << "past the tail";
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x200000, 2), storage + 16);
    // One below the link-layer base falls outside both ranges, so it gets no pointer even though
    // the header is present.
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x200000 - 1, 1), nullptr);
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x100001, 1), nullptr) << "link layer + 0xfffff";
    skb.mac_hdr = 0xffff;
    EXPECT_EQ(bpf_skb_negative_offset_pointer(&skb, -0x200000, 1), nullptr) << "no link-layer header";
}

} // namespace

// The C programs of tests/fixtures/bpf, built for the host here and for the
// BPF target by the build.
namespace host_build {
#include "../../fixtures/bpf/core_progs.c"
}
#include "bpf_core_progs.h"
#include "bpf_progs_core_entry.h"
#include "map_fixture.h"
#include <morvu/fdtable.h>

namespace {

prog from_object(const unsigned char *bytes, size_t size)
{
    prog p;
    // Instructions are eight bytes each, and a shorter rest at the end is dropped. The fields are
    // read as big-endian, with the destination register in the high half of the second byte, so
    // decoding does not depend on the host's byte order.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        const unsigned char *b = bytes + i;
        p.push_back(bpf_make_insn(b[0], b[1] >> 4, b[1] & 15, (s16)(b[2] << 8 | b[3]),
                                  (s32)((u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7])));
    }
    return p;
}

TEST_F(bpf_interp, clang_built_programs_match_the_host)
{
    // A null symbol ends the relocation list, so an empty first entry means that this object needs
    // no patching before it runs.
    EXPECT_EQ(bpf_obj_sum_loop_relocs[0].symbol, nullptr);
    const prog sum = from_object(bpf_obj_sum_loop, sizeof(bpf_obj_sum_loop));
    const prog mul = from_object(bpf_obj_mul_add, sizeof(bpf_obj_mul_add));
    const prog swap = from_object(bpf_obj_byte_swap, sizeof(bpf_obj_byte_swap));
    const prog div = from_object(bpf_obj_div_mix, sizeof(bpf_obj_div_mix));
    const u64 samples[] = {0, 1, 2, 7, 99, 100, 101, 0xffffffffull, 0x123456789abcdef0ull, ~0ull};
    for (u64 a : samples) {
        EXPECT_EQ(run64(sum, a), host_build::sum_loop(a)) << a;
        // byte_swap works on 32 bits, so the comparison leaves out whatever the program has in the
        // upper half of R0.
        EXPECT_EQ((u32)run64(swap, a), host_build::byte_swap((u32)a)) << a;
        for (u64 b : samples) {
            EXPECT_EQ(run64(mul, a, b, a ^ b), host_build::mul_add(a, b, a ^ b)) << a << " " << b;
            EXPECT_EQ(run64(div, a, b), host_build::div_mix(a, b)) << a << " " << b;
        }
    }
    EXPECT_EQ(run64(sum, 100), host_build::sum_loop(100));
    // Guards the comparison above: two builds that both returned 0 would agree without proving
    // anything.
    EXPECT_NE(host_build::sum_loop(100), 0u);
}

} // namespace

namespace {

// The same programs linked behind one entry, verified as a privileged
// loader's socket filter with its map bound by descriptor, then run as the
// verifier left them (helper numbers turned into addresses, calls encoded
// for the interpreter).
struct verified_core : bpf_maps_test::typed_map_env {
    bpf_map *map = nullptr;
    // Stays negative until the map is installed, so that TearDown does not close a descriptor when
    // SetUp stopped early.
    int fd = -1;
    void SetUp() override
    {
        typed_map_env::SetUp();
        ASSERT_STREQ(bpf_core_entry_maps[0].name, "core_args");
        // The null name ends the list, so this pins the object to exactly one map. With a second
        // one, the set-up here would leave it unbound.
        ASSERT_EQ(bpf_core_entry_maps[1].name, nullptr);
        const bpf_obj_map &m = bpf_core_entry_maps[0];
        // Type, sizes and flags come from the object's own map record, so the map follows the C
        // source when that changes.
        map = make(bpf_maps_test::create_rec(m.type, m.key_size, m.value_size, m.max_entries, m.flags));
        ASSERT_FALSE(IS_ERR(map));
        fd = install_map(map);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        if (fd >= 0) {
            EXPECT_EQ(close_fd((unsigned)fd), 0);
        }
        typed_map_env::TearDown();
    }
};

struct core_io {
    // This is the layout of the map value shared with the program: a, b and c go in, and out
    // receives the results of sum_loop, mul_add, byte_swap and div_mix in that order.
    u64 a, b, c, out[4];
};

TEST_F(verified_core, verified_entry_agrees_with_the_host_build)
{
    prog p = from_object(bpf_linked_core_entry, sizeof(bpf_linked_core_entry));
    unsigned loads = 0;
    // The list ends at a null symbol. Each entry gives the index of a 64-bit immediate load, whose
    // first slot is rebuilt with the same destination register and the map's descriptor as its
    // value. The pseudo source marks that value as a descriptor, which the verifier resolves to
    // the map.
    for (const bpf_obj_reloc *r = bpf_linked_core_entry_maps; r->symbol; r++, loads++) {
        ASSERT_STREQ(r->symbol, "core_args");
        p[r->insn] = bpf_make_insn(BPF_LD | BPF_IMM | BPF_DW, bpf_dst_reg(p[r->insn]), BPF_PSEUDO_MAP_FD, 0, fd);
    }
    ASSERT_EQ(loads, 1u);
    vtest::prog_buf pb(p, 1);
    // The buffer is zeroed, so printing it as a string on failure also works when nothing was
    // logged.
    std::vector<char> log(1 << 20, 0);
    vtest::load_attr la;
    la.put32(BPF_ATTR_LOG_LEVEL, 1);
    la.put32(BPF_ATTR_LOG_SIZE, (u32)log.size());
    la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log.data());
    seam_capable = true;
    bpf_prog *bp = pb.get();
    ASSERT_EQ(bpf_verify_program(&bp, &la.a, nullptr), 0) << log.data();
    // The verifier takes the pointer by address and could put another program in its place. The
    // instructions are read back through pb, so the two must still be the same object.
    ASSERT_EQ(bp, pb.get()) << "the rewrites grew the program in place";
    const prog verified = pb.insns();
    const u64 samples[] = {0, 1, 7, 99, 100, 101, 0xffffffffull, 0x123456789abcdef0ull};
    const u32 key = 0;
    u8 ctx[64] = {};
    for (u64 a : samples)
        for (u64 b : samples) {
            // The lookup returns the value's storage inside the map. The inputs written through io
            // are therefore what the program reads, and its results can be checked there without a
            // second lookup. The outputs are cleared each round, so old results cannot pass.
            core_io *io = static_cast<core_io *>(map->ops->map_lookup(map, &key));
            ASSERT_NE(io, nullptr);
            *io = {a, b, a ^ b, {0, 0, 0, 0}};
            // The last entry has the largest stack, so this run does not depend on how much the
            // verified program needs. A return of 1 is required before its results are compared.
            EXPECT_EQ(bpf_interp_entries_args[BPF_INTERP_ENTRIES - 1]((u64)(uintptr_t)ctx, 0, 0, 0, 0,
                                                                      verified.data()),
                      1u);
            EXPECT_EQ(io->out[0], host_build::sum_loop(a)) << a;
            EXPECT_EQ(io->out[1], host_build::mul_add(a, b, a ^ b)) << a << " " << b;
            EXPECT_EQ(io->out[2], host_build::byte_swap((u32)a)) << a;
            EXPECT_EQ(io->out[3], host_build::div_mix(a, b)) << a << " " << b;
        }
}

} // namespace
