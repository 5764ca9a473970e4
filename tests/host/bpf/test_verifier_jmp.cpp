// Conditional jumps: prediction, what each side learns, copies learning
// together, null checks, packet ranges, the pending-branch limit, and
// soundness against concrete comparisons for every operation and width.
#include "verifier_fixture.h"

using namespace vtest;

namespace {

// A zeroed register would track the constant 0, since no wild bits means a known value. So the bit
// pattern is opened first, and the ranges through reg_unbounded.
bpf_tracked_reg unknown_scalar()
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    r.var_off = tnum_all_wild;
    reg_unbounded(&r);
    return r;
}

// Runs the jump at index 0 (offset 3); returns the error.
int jump(bare_ctx &b, bpf_insn insn, s32 *idx)
{
    b.ctx->prog->insnsi[0] = insn;
    b.ctx->cur_insn = 0;
    *idx = 0;
    // idx comes back as 3 when the jump is predicted taken. It stays 0 when the walk goes on at
    // the fall-through, with the target pending if both sides are possible.
    return check_cond_jump(b.ctx, &b.ctx->prog->insnsi[0], idx);
}

// Reads the newest pending branch, which is the taken side after an undecided jump. With nothing
// pending branch_head is null, so a test has to establish that a branch was pushed first.
bpf_tracked_reg *pushed_regs(bare_ctx &b)
{
    bpf_vstate *st = &b.ctx->branch_head->state;
    return st->frames[st->cur_frame]->tracked_regs;
}

TEST(verifier_jmp, unsigned_greater_refines_both_sides_and_copies)
{
    bare_ctx b(true);
    b.regs()[1] = unknown_scalar();
    // The id is set before the register is copied, because R1 and R3 count as the same value
    // through their shared nonzero id.
    b.regs()[1].id = 4;
    b.regs()[3] = b.regs()[1];
    s32 idx;
    ASSERT_EQ(jump(b, jmpi(BPF_JGT, 1, 10, 3), &idx), 0);
    ASSERT_NE(b.ctx->branch_head, nullptr);
    // A target is the jump's index plus one plus its offset: 0 + 1 + 3 = 4. Taken means R1 > 10,
    // so the minimum there is 11, and falling through leaves a maximum of 10.
    EXPECT_EQ(b.ctx->branch_head->resume_insn, 4);
    EXPECT_EQ(pushed_regs(b)[1].umin_value, 11u);
    EXPECT_EQ(pushed_regs(b)[3].umin_value, 11u) << "the copy learns as well";
    EXPECT_EQ(b.regs()[1].umax_value, 10u);
    EXPECT_EQ(b.regs()[3].umax_value, 10u);
    EXPECT_EQ(idx, 0);
}

TEST(verifier_jmp, bit_tests)
{
    bare_ctx b(true);
    b.regs()[1] = unknown_scalar();
    s32 idx;
    // Mask 3 covers bits 0 and 1. Taken proves that at least one is set but not which, while
    // falling through proves both clear. With the single-bit mask 4 further down, taken does prove
    // bit 2.
    ASSERT_EQ(jump(b, jmpi(BPF_JSET, 1, 3, 3), &idx), 0);
    EXPECT_TRUE(tnum_is_all_wild(pushed_regs(b)[1].var_off)) << "two bits: neither is known set";
    EXPECT_EQ(b.regs()[1].var_off.wild & 3, 0u);
    EXPECT_EQ(b.regs()[1].var_off.bits & 3, 0u);
    b.drop_branches();
    b.regs()[1] = unknown_scalar();
    ASSERT_EQ(jump(b, jmpi(BPF_JSET, 1, 4, 3), &idx), 0);
    EXPECT_EQ(pushed_regs(b)[1].var_off.bits & 4, 4u);
}

TEST(verifier_jmp, predictions)
{
    bare_ctx b(true);
    bpf_tracked_reg r = unknown_scalar();
    // The low 32 bits are exactly 5 and the upper 32 are wild. A 32-bit compare with 5 is
    // therefore certain, while a 64-bit one could meet 0x100000005.
    r.var_off = {5, 0xffffffff00000000ULL};
    reg_sync_bounds(&r);
    b.regs()[1] = r;
    s32 idx;
    ASSERT_EQ(jump(b, op(BPF_JMP32 | BPF_JEQ | BPF_K, 1, 0, 3, 5), &idx), 0);
    EXPECT_EQ(idx, 3) << "low half known: taken";
    EXPECT_EQ(b.ctx->branch_head, nullptr);
    // 64-bit the same register is undecided.
    ASSERT_EQ(jump(b, jmpi(BPF_JEQ, 1, 5, 3), &idx), 0);
    EXPECT_NE(b.ctx->branch_head, nullptr);
    b.drop_branches();
    // An unknown register against itself: both ways.
    b.regs()[2] = unknown_scalar();
    ASSERT_EQ(jump(b, jmpr(BPF_JEQ, 2, 2, 3), &idx), 0);
    EXPECT_EQ(b.ctx->branch_count, 1u);
    b.drop_branches();

    // Unprivileged: the side not taken is still walked speculatively.
    bare_ctx u(false);
    bpf_tracked_reg five = {};
    five.type = RT_SCALAR;
    reg_set_known(&five, 5);
    u.regs()[1] = five;
    // 5 == 5 predicts taken, so idx moves to the target. The pending state is the fall-through at
    // instruction 1, where R1 is an unknown scalar and no longer the 5 that decided the jump.
    ASSERT_EQ(jump(u, jmpi(BPF_JEQ, 1, 5, 3), &idx), 0);
    EXPECT_EQ(idx, 3);
    ASSERT_EQ(u.ctx->branch_count, 1u);
    EXPECT_TRUE(u.ctx->branch_head->state.is_speculative);
    EXPECT_EQ(u.ctx->branch_head->resume_insn, 1);
    EXPECT_EQ(pushed_regs(u)[1].type, RT_SCALAR);
    EXPECT_TRUE(tnum_is_all_wild(pushed_regs(u)[1].var_off));
}

TEST(verifier_jmp, refusals)
{
    bare_ctx u(false);
    s32 idx;
    u.regs()[1] = u.regs()[BPF_REG_10];
    EXPECT_EQ(jump(u, jmpi(BPF_JEQ, 1, 0, 3), &idx), -EACCES);
    EXPECT_NE(u.log().find("R1 pointer comparison prohibited\n"), std::string::npos);
    u.drop_branches();
    u.clear_log();
    u.regs()[2] = unknown_scalar();
    EXPECT_EQ(jump(u, jmpr(BPF_JEQ, 2, 10, 3), &idx), -EACCES);
    EXPECT_NE(u.log().find("R10 pointer comparison prohibited\n"), std::string::npos);
    u.clear_log();
    // The register form takes its operand from the source register, so the immediate, here 1, has
    // to be zero.
    EXPECT_EQ(jump(u, op(BPF_JMP | BPF_JEQ | BPF_X, 2, 2, 3, 1), &idx), -EINVAL);
    EXPECT_NE(u.log().find("BPF_JMP/JMP32 uses reserved fields\n"), std::string::npos);
    u.clear_log();
    EXPECT_EQ(jump(u, op(BPF_JMP | 0xe0, 2, 0, 3), &idx), -EINVAL);
    EXPECT_NE(u.log().find("invalid BPF_JMP/JMP32 opcode e0\n"), std::string::npos);
}

TEST(verifier_jmp, null_check_of_map_value)
{
    // A map made without type information has no lock (its offset is an
    // error); one whose value holds a lock keeps the id, which the lock
    // check pairs lock and unlock by.
    for (const s32 lock_offset : {-EINVAL, 0}) {
        bare_ctx b(true);
        bpf_map map = {};
        map.value_size = 8;
        map.lock_offset = lock_offset;
        bpf_tracked_reg r = {};
        r.type = RT_MAP_VALUE_OR_NULL;
        reg_set_known(&r, 0);
        r.map_ptr = &map;
        r.id = 9;
        // R0 and R6 hold the same unchecked pointer under id 9, so testing R0 must settle R6 too.
        // Equal to 0 is the taken side, where the pointer turns into the scalar 0.
        b.regs()[0] = r;
        b.regs()[6] = r;
        s32 idx;
        ASSERT_EQ(jump(b, jmpi(BPF_JEQ, 0, 0, 3), &idx), 0);
        EXPECT_EQ(pushed_regs(b)[0].type, RT_SCALAR);
        EXPECT_TRUE(tnum_equals_const(pushed_regs(b)[0].var_off, 0));
        EXPECT_EQ(b.regs()[0].type, RT_MAP_VALUE);
        EXPECT_EQ(b.regs()[0].id, lock_offset < 0 ? 0u : 9u);
        EXPECT_EQ(b.regs()[6].type, RT_MAP_VALUE) << "the copy with the same id";
        EXPECT_EQ(b.regs()[6].id, b.regs()[0].id);
    }
}

TEST(verifier_jmp, packet_end_comparisons)
{
    bare_ctx b(true);
    bpf_tracked_reg pkt = {};
    pkt.type = RT_PKT;
    reg_set_known(&pkt, 0);
    pkt.type = RT_PKT;
    bpf_tracked_reg p8 = pkt;
    // R2 points 8 bytes past the packet start. If "R2 > end" is false, those 8 bytes lie inside
    // the packet, so both R2 and the start pointer R4 get range 8.
    p8.off = 8;
    p8.id = 0;
    bpf_tracked_reg end = pkt;
    end.type = RT_PKT_END;
    b.regs()[2] = p8;
    b.regs()[3] = end;
    b.regs()[4] = pkt;
    s32 idx;
    ASSERT_EQ(jump(b, jmpr(BPF_JGT, 2, 3, 3), &idx), 0);
    EXPECT_EQ(b.regs()[2].pkt_range, 8);
    EXPECT_EQ(b.regs()[4].pkt_range, 8) << "every packet pointer with that id";
    EXPECT_EQ(pushed_regs(b)[2].pkt_range, PKT_BEYOND_END);
    // The same comparison on the target side is now decided.
    s32 prev, insn;
    // Popping makes the pushed state the live one, so b.regs() now shows the side where R2 is
    // known to lie beyond the end.
    ASSERT_EQ(bpf_branch_pop(b.ctx, &prev, &insn, false), 0);
    ASSERT_EQ(jump(b, jmpr(BPF_JGT, 2, 3, 3), &idx), 0);
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(b.ctx->branch_head, nullptr);

    // A wide variable offset learns nothing.
    bpf_tracked_reg wide = p8;
    wide.var_off = {0, 0x1ffff};
    wide.umax_value = 0x1ffff;
    b.regs()[2] = wide;
    b.regs()[2].pkt_range = 0;
    ASSERT_EQ(jump(b, jmpr(BPF_JGT, 2, 3, 3), &idx), 0);
    EXPECT_EQ(b.regs()[2].pkt_range, 0);
}

TEST(verifier_jmp, too_many_pending_branches)
{
    bare_ctx b(true);
    // The refused push is counted in the message: 8192 pushes succeed and the next is number 8193.
    // That failure also discards the live state, so b.regs() must not be used after it.
    for (u32 i = 0; i < BPF_COMPLEXITY_LIMIT_JMP_SEQ; i++)
        ASSERT_NE(push_branch_state(b.ctx, 1, 0, false), nullptr);
    EXPECT_EQ(push_branch_state(b.ctx, 1, 0, false), nullptr);
    EXPECT_NE(b.log().find("The sequence of 8193 jumps is too complex.\n"), std::string::npos);
    EXPECT_EQ(b.ctx->branch_head, nullptr) << "every pending branch discarded";
    EXPECT_EQ(b.ctx->live_state, nullptr);
}

bool concrete_taken(u8 op, bool is32, u64 a, u64 b)
{
    if (is32) {
        a = (u32)a;
        b = (u32)b;
    }
    // The signed views come from the already truncated values. In 32 bits 0xffffffff is the
    // largest unsigned number but -1 when signed, so JGT and JSGT against 0 give opposite answers.
    const s64 sa = is32 ? (s32)(u32)a : (s64)a, sb = is32 ? (s32)(u32)b : (s64)b;
    switch (op) {
    case BPF_JEQ: return a == b;
    case BPF_JNE: return a != b;
    case BPF_JSET: return (a & b) != 0;
    case BPF_JGT: return a > b;
    case BPF_JGE: return a >= b;
    case BPF_JLT: return a < b;
    case BPF_JLE: return a <= b;
    case BPF_JSGT: return sa > sb;
    case BPF_JSGE: return sa >= sb;
    case BPF_JSLT: return sa < sb;
    // Any operation without a case is judged as BPF_JSLE, so an addition to the ops table below
    // needs its own case here.
    default: return sa <= sb;
    }
}

TEST(verifier_jmp, refined_sides_contain_the_concrete_values)
{
    static constexpr u8 ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                                 BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
    // The fixed seed repeats the same sequence of cases on each run, so a failure can be
    // reproduced.
    std::mt19937_64 rng(163);
    bare_ctx b(true);
    for (int i = 0; i < 300000; i++) {
        const u8 o = ops[rng() % sizeof(ops)];
        const bool is32 = rng() % 2, imm = rng() % 3 == 0;
        const u64 x = near(rng);
        // One time in four y is x - 1, x or x + 1, which puts the comparison on the boundaries
        // where off-by-one refinements show.
        u64 y = rng() % 4 ? near(rng) : x + rng() % 3 - 1;
        bpf_tracked_reg dst = scalar_around(rng, x);
        bpf_tracked_reg src = scalar_around(rng, y);
        const u8 cls = is32 ? BPF_JMP32 : BPF_JMP;
        bpf_insn insn;
        if (imm) {
            // An instruction holds 32 immediate bits, sign-extended for a 64-bit compare. y gets
            // the same treatment so that the reference compares what the jump does: 0xffffffff
            // becomes -1.
            y = (u64)(s64)(s32)y;
            insn = op(cls | o | BPF_K, 1, 0, 3, (s32)y);
        } else {
            insn = op(cls | o | BPF_X, 1, 2, 3);
            b.regs()[2] = src;
        }
        b.regs()[1] = dst;
        b.drop_branches();
        s32 idx;
        ASSERT_EQ(jump(b, insn, &idx), 0);
        const bool taken = concrete_taken(o, is32, x, y);
        const bpf_tracked_reg *side;
        // The context is privileged and was emptied before the jump, so no pending branch means a
        // prediction. Otherwise the pushed state is the taken side and the current one the
        // fall-through.
        if (!b.ctx->branch_head) {
            ASSERT_EQ(idx == 3, taken) << "wrong prediction, op " << std::hex << (int)o << " " << x << " " << y;
            side = b.regs();
        } else {
            side = taken ? pushed_regs(b) : b.regs();
        }
        // Refinement may be loose, but the side really taken must still admit the concrete value.
        // Excluding it would mean the verifier believes something false at run time.
        ASSERT_TRUE(holds(side[1], x)) << "op " << std::hex << (int)o << (is32 ? " jmp32 " : " jmp ") << x << " vs "
                                       << y << (taken ? " taken" : " not taken");
        if (!imm) {
            ASSERT_TRUE(holds(side[2], y)) << "src, op " << std::hex << (int)o << " " << x << " vs " << y;
        }
    }
}

} // namespace
