// ALU results: fixed cases for numbers and pointers, and soundness against
// concrete evaluation for random scalar states.
#include "verifier_fixture.h"

using namespace vtest;

namespace {

// A number with every bit known: the value in var_off and both ends of each range agree on v.
bpf_tracked_reg known(u64 v)
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    reg_set_known(&r, v);
    return r;
}

// A number about which nothing is known. The bits (var_off) and the ranges are tracked apart, so
// both have to be opened up. Tests narrow one of them and then call reg_sync_bounds to carry that
// knowledge over to the other.
bpf_tracked_reg unknown()
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    r.var_off = tnum_all_wild;
    reg_unbounded(&r);
    return r;
}

// Runs one ALU instruction with R1 = dst and R2 = src through the walk's
// bounds step; the result is left in R1.
int run(bare_ctx &b, bpf_insn insn, const bpf_tracked_reg &dst, const bpf_tracked_reg *src = nullptr)
{
    // The fixture's copy and the program's copy of the instruction are kept the same, and the step
    // is handed a pointer into the program.
    b.code[0] = insn;
    b.ctx->prog->insnsi[0] = insn;
    // With the index at 0, whatever the step records about the instruction goes to insn_aux[0].
    // That entry outlives this call, so a second run sees what the first one left.
    b.ctx->cur_insn = 0;
    // Both operands are copied in, so a caller's register can be used again for the next run.
    // Without src, R2 keeps its content from an earlier run, which does not matter to the
    // immediate forms.
    b.regs()[1] = dst;
    if (src)
        b.regs()[2] = *src;
    return adjust_reg_alu(b.ctx, &b.ctx->prog->insnsi[0]);
}

TEST(verifier_alu, number_cases)
{
    bare_ctx b(true);
    bpf_tracked_reg one = known(1);
    // 0xffffffff + 1 wraps to 0 in 32 bits, and the upper half is cleared, so the result is
    // exactly 0 and not 2^32.
    ASSERT_EQ(run(b, alu32r(BPF_ADD, 1, 2), known(0xffffffff), &one), 0);
    EXPECT_TRUE(tnum_equals_const(b.regs()[1].var_off, 0));
    EXPECT_EQ(b.regs()[1].umax_value, 0u);

    // A product that may pass 2^32-1: no 64-bit range, the tnum kept.
    bpf_tracked_reg big = unknown();
    // The low 33 bits are unknown, so the value can be as large as 0x1ffffffff, which no longer
    // fits in 32 bits.
    big.var_off = {0, 0x1ffffffffULL};
    reg_sync_bounds(&big);
    bpf_tracked_reg four = known(4);
    ASSERT_EQ(run(b, alu64r(BPF_MUL, 1, 2), big, &four), 0);
    EXPECT_EQ(b.regs()[1].var_off.bits, 0u);
    // Multiplying by 4 moves the unknown bits up by two places: 0x1ffffffff becomes 0x7fffffffc,
    // with the two lowest bits known to be 0.
    EXPECT_EQ(b.regs()[1].var_off.wild, 0x7fffffffcULL);
    EXPECT_EQ(b.regs()[1].umax_value, 0x7fffffffcULL) << "only what the tnum gives";

    // A shift by a register that may be 64 leaves nothing known.
    bpf_tracked_reg amt = unknown();
    // The amount runs from 0 to 64, one more than the largest valid 64-bit shift, so the result
    // cannot be worked out even though the shifted value is the constant 1.
    amt.umax_value = 64;
    reg_sync_bounds(&amt);
    ASSERT_EQ(run(b, alu64r(BPF_LSH, 1, 2), known(1), &amt), 0);
    EXPECT_TRUE(tnum_is_all_wild(b.regs()[1].var_off));
    // A known shift by 32 of a non-negative 32-bit range keeps signed bounds.
    bpf_tracked_reg small = unknown();
    // The range is 0 to 100. Shifted by 32 its top is 100 * 2^32, still positive as a signed
    // number, so the signed bounds can follow.
    small.umax_value = 100;
    reg_sync_bounds(&small);
    ASSERT_EQ(run(b, alu64i(BPF_LSH, 1, 32), small), 0);
    EXPECT_EQ(b.regs()[1].smax_value, 100LL << 32);
    EXPECT_EQ(b.regs()[1].smin_value, 0);

    // Contradictory bounds: an unknown number, no error.
    bpf_tracked_reg bad = unknown();
    // No number is both at least 10 and at most 5. The bounds are left unsynchronised on purpose,
    // so that the contradiction reaches the ALU step as it is.
    bad.umin_value = 10;
    bad.umax_value = 5;
    ASSERT_EQ(run(b, alu64r(BPF_ADD, 1, 2), known(3), &bad), 0);
    EXPECT_TRUE(tnum_is_all_wild(b.regs()[1].var_off));
    EXPECT_EQ(b.regs()[1].type, RT_SCALAR);
}

// Starting from known(0) makes the variable part of the pointer exactly zero, so the position is
// held in off alone.
bpf_tracked_reg pointer(u32 type, s32 off = 0)
{
    bpf_tracked_reg r = known(0);
    r.type = type;
    r.off = off;
    return r;
}

TEST(verifier_alu, packet_pointer_ids)
{
    bare_ctx b(true);
    bpf_tracked_reg pkt = pointer(RT_PKT);
    pkt.id = 3;
    pkt.pkt_range = 20;
    // A constant keeps the pointer tied to the same base: the id and the checked range of 20 stay,
    // and just off moves, from 0 to 8.
    ASSERT_EQ(run(b, alu64i(BPF_ADD, 1, 8), pkt), 0);
    EXPECT_EQ(b.regs()[1].id, 3u);
    EXPECT_EQ(b.regs()[1].pkt_range, 20);
    EXPECT_EQ(b.regs()[1].off, 8);
    bpf_tracked_reg len = unknown();
    len.umax_value = 100;
    reg_sync_bounds(&len);
    // The counter is raised before it is used, so the next id handed out is 11.
    b.ctx->next_id = 10;
    // Adding an unknown 0 to 100 makes a new base. The old range of 20 was proved for the old base
    // and must not carry over, so it drops to 0 along with the change of id.
    ASSERT_EQ(run(b, alu64r(BPF_ADD, 1, 2), pkt, &len), 0);
    EXPECT_EQ(b.regs()[1].id, 11u);
    EXPECT_EQ(b.regs()[1].pkt_range, 0);
    EXPECT_EQ(b.regs()[1].umax_value, 100u);
}

TEST(verifier_alu, pointer_refusals)
{
    // The two contexts keep separate logs and registers. The unprivileged log is cleared between
    // refusals, since find() would otherwise accept a line left by an earlier one.
    bare_ctx unpriv(false), priv(true);
    bpf_tracked_reg fp = pointer(RT_STACK);
    bpf_tracked_reg ctxp = pointer(RT_CTX);
    EXPECT_EQ(run(unpriv, alu64r(BPF_SUB, 1, 2), fp, &ctxp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 pointer -= pointer prohibited\n"), std::string::npos);
    // For a privileged loader the difference of two pointers is allowed and becomes a plain
    // number.
    ASSERT_EQ(run(priv, alu64r(BPF_SUB, 1, 2), ctxp, &ctxp), 0);
    EXPECT_EQ(priv.regs()[1].type, RT_SCALAR);

    unpriv.clear_log();
    // -513 is one byte below the 512-byte stack and -512 is its last valid start, so the two runs
    // bracket the limit.
    EXPECT_EQ(run(unpriv, alu64i(BPF_ADD, 1, -513), fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 stack pointer arithmetic goes out of range, prohibited for !root; off=-513\n"),
              std::string::npos);
    EXPECT_EQ(run(unpriv, alu64i(BPF_ADD, 1, -512), fp), 0);
    EXPECT_EQ(unpriv.regs()[1].off, -512);
    EXPECT_EQ(run(priv, alu64i(BPF_ADD, 1, -513), fp), 0) << "checked at access time for privileged loaders";

    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu32i(BPF_ADD, 1, 4), fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 32-bit pointer arithmetic prohibited\n"), std::string::npos);
    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu64i(BPF_AND, 1, 4), fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 bitwise operator &= on pointer prohibited\n"), std::string::npos);
    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu64i(BPF_MUL, 1, 4), fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 pointer arithmetic with *= operator prohibited\n"), std::string::npos);
    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu64i(BPF_SUB, 1, 4), fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 subtraction from stack pointer prohibited\n"), std::string::npos);
    unpriv.clear_log();
    // The operands are the other way round here: the number is the destination and the pointer the
    // source.
    bpf_tracked_reg n = known(4);
    EXPECT_EQ(run(unpriv, alu64r(BPF_SUB, 1, 2), n, &fp), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 tried to subtract pointer from scalar\n"), std::string::npos);
    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu64i(BPF_ADD, 1, 4), pointer(RT_MAP_VALUE_OR_NULL)), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 pointer arithmetic on map_value_or_null prohibited, null-check it first\n"),
              std::string::npos);
    unpriv.clear_log();
    EXPECT_EQ(run(unpriv, alu64i(BPF_ADD, 1, 4), pointer(RT_PKT_END)), -EACCES);
    EXPECT_NE(unpriv.log().find("R1 pointer arithmetic on pkt_end prohibited\n"), std::string::npos);
    unpriv.clear_log();
    // No bounds at all, so the smallest signed value has no useful limit, and privilege does not
    // help.
    bpf_tracked_reg wide = unknown();
    EXPECT_EQ(run(priv, alu64r(BPF_ADD, 1, 2), fp, &wide), -EINVAL);
    EXPECT_NE(priv.log().find("math between fp pointer and register with unbounded min value is not allowed\n"),
              std::string::npos);
    // 1 << 29 is 536870912. A constant has perfectly known bounds, so this is refused for its size
    // alone.
    bpf_tracked_reg huge = known(1 << 29);
    EXPECT_EQ(run(priv, alu64r(BPF_ADD, 1, 2), fp, &huge), -EINVAL);
    EXPECT_NE(priv.log().find("math between fp pointer and 536870912 is not allowed\n"), std::string::npos);
}

TEST(verifier_alu, one_insn_seen_with_pointer_and_numbers)
{
    bare_ctx b(false);
    // Only value_size matters to this run: offsets 0 to 8 lie well inside a value of 64 bytes.
    bpf_map map = {};
    map.value_size = 64;
    bpf_tracked_reg mv = pointer(RT_MAP_VALUE);
    mv.map_ptr = &map;
    bpf_tracked_reg off = unknown();
    off.umax_value = 8;
    reg_sync_bounds(&off);
    ASSERT_EQ(run(b, alu64r(BPF_ADD, 1, 2), mv, &off), 0);
    // The first run settles how this instruction has to be sanitised: its source operand is the
    // one to be masked.
    EXPECT_EQ(b.ctx->insn_aux[0].spec_alu_state, ALU_SAN_SRC);
    b.drop_branches();
    bpf_tracked_reg three = known(3);
    // insn_aux[0] is deliberately not reset. The same instruction now adds two numbers, which
    // needs no masking, and one rewritten instruction cannot serve both paths, so the second path
    // is refused.
    EXPECT_EQ(run(b, alu64r(BPF_ADD, 1, 2), known(5), &three), -EACCES);
    EXPECT_NE(b.log().find("R1 tried to add from different maps, paths or scalars, pointer arithmetic with it "
                           "prohibited for !root\n"),
              std::string::npos);
}

// The reference the bounds are checked against. Dividing by zero gives 0, a remainder by zero
// leaves the dividend (7 % 0 is 7), and shift amounts are cut to the width of the operation. A
// 32-bit operation cuts its operands first and returns a value with a zero upper half.
u64 concrete(u8 op, bool alu32, u64 a, u64 b)
{
    if (alu32) {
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
        // The arithmetic right shift. The sign fills the low 32 bits only: 0x80000000 shifted by 4
        // gives 0xf8000000, and the cast to u32 keeps the sign from spreading into the upper half.
        default: return (u32)((s32)x >> (y & 31));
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
    default: return (u64)((s64)a >> (b & 63));
    }
}

TEST(verifier_alu, results_contain_the_concrete_value)
{
    // One byte per entry, so sizeof(ops) in the loop is the number of operations; a wider element
    // type would make the index run past the end.
    static constexpr u8 ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND,
                                 BPF_LSH, BPF_RSH, BPF_MOD, BPF_XOR, BPF_ARSH};
    // A fixed seed repeats the same sequence, so a failure can be reproduced.
    std::mt19937_64 rng(162);
    bare_ctx b(true);
    for (int i = 0; i < 300000; i++) {
        const u8 op = ops[rng() % sizeof(ops)];
        const bool alu32 = rng() % 2;
        const bool imm = rng() % 3 == 0;
        const bool shift = op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH;
        u64 x = near(rng), y = near(rng);
        // Three shifts in four get an amount below the operand width, where exact tracking
        // matters; the rest keep whatever y came up, including amounts that are too large.
        if (shift && rng() % 4)
            y = rng() % (alu32 ? 32 : 64);
        // Each state must admit its concrete value. Otherwise the final check would say nothing
        // about the ALU step.
        bpf_tracked_reg dst = scalar_around(rng, x);
        bpf_tracked_reg src = scalar_around(rng, y);
        bpf_insn insn;
        if (imm) {
            // An immediate has 32 bits. Constant shifts beyond the width and division by a
            // constant 0 are refused at load, so v is brought into range before the instruction is
            // built.
            s32 v = (s32)y;
            if (shift)
                v = (s32)(y % (alu32 ? 32 : 64));
            if ((op == BPF_DIV || op == BPF_MOD) && !v)
                v = 1;
            // y must become what the instruction really uses, after v has been adjusted: -1 stands
            // for 0xffffffff in a 32-bit operation and for 64 one bits in a 64-bit one.
            y = alu32 ? (u32)v : (u64)(s64)v;
            insn = alu32 ? alu32i(op, 1, v) : alu64i(op, 1, v);
        } else {
            insn = alu32 ? alu32r(op, 1, 2) : alu64r(op, 1, 2);
        }
        // All rounds share instruction 0, so what the last round recorded for another operation
        // has to go first.
        b.ctx->insn_aux[0] = {};
        ASSERT_EQ(run(b, insn, dst, imm ? nullptr : &src), 0);
        const u64 want = concrete(op, alu32, x, y);
        const bpf_tracked_reg &r = b.regs()[1];
        // Soundness only: the result state must contain the concrete value but may be wider than
        // needed. The message prints each tracked range, to show which one lost the value.
        ASSERT_TRUE(holds(r, want)) << "op " << std::hex << (int)op << (alu32 ? " alu32 " : " alu64 ") << x << ", "
                                    << y << " -> " << want << " var_off " << r.var_off.bits << "/" << r.var_off.wild
                                    << " u " << r.umin_value << ".." << r.umax_value << " s " << r.smin_value << ".."
                                    << r.smax_value << " u32 " << r.u32_min_value << ".." << r.u32_max_value
                                    << " s32 " << r.s32_min_value << ".." << r.s32_max_value;
    }
}

} // namespace
