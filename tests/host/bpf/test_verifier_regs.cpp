// Tracked registers: known and unknown values, the bound sync and its
// deduction steps, 32/64-bit transfers, and the operand check's marks.
#include "verifier_fixture.h"

using namespace vtest;

namespace {

bpf_tracked_reg unbounded_scalar(tnum t)
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    r.var_off = t;
    reg_unbounded(&r);
    return r;
}

TEST(verifier_regs, set_known_fills_every_bound)
{
    bpf_tracked_reg r = {};
    r.id = 7;
    r.off = 3;
    reg_set_known(&r, (1ULL << 32) + 5);
    EXPECT_EQ(r.smin_value, (s64)((1ULL << 32) + 5));
    EXPECT_EQ(r.smax_value, r.smin_value);
    EXPECT_EQ(r.umin_value, (1ULL << 32) + 5);
    EXPECT_EQ(r.umax_value, r.umin_value);
    EXPECT_EQ(r.u32_min_value, 5u);
    EXPECT_EQ(r.u32_max_value, 5u);
    EXPECT_EQ(r.s32_min_value, 5);
    EXPECT_EQ(r.s32_max_value, 5);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.off, 0);
}

TEST(verifier_regs, unknown_is_precise_only_for_unprivileged)
{
    bare_ctx priv(true), unpriv(false);
    bpf_tracked_reg r = {};
    reg_set_unknown(priv.ctx, &r);
    EXPECT_FALSE(r.is_precise);
    EXPECT_TRUE(tnum_is_all_wild(r.var_off));
    EXPECT_EQ(r.u32_max_value, U32_MAX);
    reg_set_unknown(unpriv.ctx, &r);
    EXPECT_TRUE(r.is_precise);
    reg_set_uninit(unpriv.ctx, &r);
    EXPECT_EQ(r.type, RT_UNINIT);
}

TEST(verifier_regs, sync_cases)
{
    bpf_tracked_reg r = unbounded_scalar({0, 0xff});
    reg_sync_bounds(&r);
    EXPECT_EQ(r.umin_value, 0u);
    EXPECT_EQ(r.umax_value, 255u);
    EXPECT_EQ(r.smin_value, 0);
    EXPECT_EQ(r.smax_value, 255);
    EXPECT_EQ(r.u32_max_value, 255u);
    EXPECT_EQ(r.s32_max_value, 255);
    EXPECT_EQ(r.s32_min_value, 0);

    r = unbounded_scalar(tnum_all_wild);
    r.smin_value = -3;
    r.smax_value = -1;
    reg_sync_bounds(&r);
    EXPECT_EQ(r.umin_value, (u64)-3);
    EXPECT_EQ(r.umax_value, U64_MAX);

    r = unbounded_scalar(tnum_all_wild);
    r.smin_value = -1;
    r.smax_value = 1;
    reg_sync_bounds(&r);
    EXPECT_EQ(r.umin_value, 0u);
    EXPECT_EQ(r.umax_value, U64_MAX) << "a range across zero says nothing unsigned";
    EXPECT_EQ(r.smin_value, -1);
    EXPECT_EQ(r.smax_value, 1);

    // Unsigned bounds below 2^63 give signed ones and a known-zero upper
    // half; the low half follows the 32-bit bounds, which nothing narrowed.
    r = unbounded_scalar(tnum_all_wild);
    r.umin_value = 16;
    r.umax_value = 31;
    reg_sync_bounds(&r);
    EXPECT_EQ(r.smin_value, 16);
    EXPECT_EQ(r.smax_value, 31);
    EXPECT_EQ(r.var_off.bits, 0u);
    EXPECT_EQ(r.var_off.wild, 0xffffffffu);
}

TEST(verifier_regs, transfers_between_halves)
{
    // A possibly non-zero upper half forgets the 64-bit ranges.
    bpf_tracked_reg r = unbounded_scalar({0, 0xffffffff000000ffULL});
    r.umin_value = 5;
    r.umax_value = 10;
    r.u32_min_value = 1;
    r.u32_max_value = 3;
    reg_bounds_32_into_64(&r);
    EXPECT_EQ(r.umax_value, 0xffffffff00000003ULL) << "from the tnum, not 5..10";
    EXPECT_EQ(r.umin_value, 0u);
    // A known-zero upper half takes the 32-bit ranges.
    r = unbounded_scalar({0, 0xff});
    r.u32_min_value = 1;
    r.u32_max_value = 3;
    r.s32_min_value = 1;
    r.s32_max_value = 3;
    reg_bounds_32_into_64(&r);
    EXPECT_EQ(r.umin_value, 1u);
    EXPECT_EQ(r.umax_value, 3u);
    EXPECT_EQ(r.smax_value, 3);
    // 64-bit ranges inside 32 bits reach the 32-bit ones.
    r = unbounded_scalar(tnum_all_wild);
    r.smin_value = -4;
    r.smax_value = 4;
    reg_bounds_64_into_32(&r);
    EXPECT_EQ(r.s32_min_value, -4);
    EXPECT_EQ(r.s32_max_value, 4);
    // Zero extension of a 32-bit negative range.
    r = unbounded_scalar(tnum_all_wild);
    r.s32_min_value = -2;
    r.s32_max_value = -1;
    r.u32_min_value = 0xfffffffe;
    r.u32_max_value = 0xffffffff;
    reg_zext_32_to_64(&r);
    EXPECT_EQ(r.umin_value, 0xfffffffeu);
    EXPECT_EQ(r.umax_value, 0xffffffffu);
    EXPECT_EQ(r.smin_value, 0);
    EXPECT_EQ(r.var_off.wild >> 32, 0u);
}

// Whatever the starting knowledge, the sync keeps every value it held and
// leaves no minimum above its maximum.
TEST(verifier_regs, sync_keeps_members)
{
    std::mt19937_64 rng(161);
    for (int i = 0; i < 200000; i++) {
        const u64 x = near(rng);
        bpf_tracked_reg r = scalar_around(rng, x);
        ASSERT_TRUE(holds(r, x)) << std::hex << x;
        ASSERT_LE(r.umin_value, r.umax_value);
        ASSERT_LE(r.smin_value, r.smax_value);
        ASSERT_LE(r.u32_min_value, r.u32_max_value);
        ASSERT_LE(r.s32_min_value, r.s32_max_value);
        bpf_tracked_reg a = r;
        reg_bounds_64_into_32(&a);
        ASSERT_TRUE(holds(a, x));
        a = r;
        reg_bounds_32_into_64(&a);
        ASSERT_TRUE(holds(a, x));
        a = r;
        reg_zext_32_to_64(&a);
        reg_sync_bounds(&a);
        ASSERT_TRUE(holds(a, (u32)x));
    }
}

TEST(verifier_regs, operand_check_marks)
{
    prog p = {mov64i(1, 1), alu32i(BPF_ADD, 2, 1), alu64i(BPF_ADD, 2, 1), alu64i(BPF_ADD, 2, 1), exit_()};
    bare_ctx b(true, p);
    bpf_tracked_reg *regs = b.regs();
    // R10 reads do not mark; writes are refused.
    bpf_tracked_reg parent = regs[BPF_REG_10];
    regs[BPF_REG_10].parent_reg = &parent;
    EXPECT_EQ(check_reg_operand(b.ctx, BPF_REG_10, OP_SRC), 0);
    EXPECT_EQ(parent.liveness, 0u);
    EXPECT_EQ(check_reg_operand(b.ctx, BPF_REG_10, OP_DST), -EACCES);
    EXPECT_NE(b.log().find("frame pointer is read only\n"), std::string::npos);
    EXPECT_EQ(check_reg_operand(b.ctx, 11, OP_SRC), -EINVAL);
    EXPECT_NE(b.log().find("R11 is invalid\n"), std::string::npos);
    EXPECT_EQ(check_reg_operand(b.ctx, 3, OP_SRC), -EACCES);
    EXPECT_NE(b.log().find("R3 !read_ok\n"), std::string::npos);

    // Reads walk the parent chain once.
    bpf_tracked_reg gp = {}, pp = {};
    gp.type = pp.type = RT_SCALAR;
    pp.parent_reg = &gp;
    regs[4].type = RT_SCALAR;
    regs[4].parent_reg = &pp;
    b.ctx->cur_insn = 2;
    EXPECT_EQ(check_reg_operand(b.ctx, 4, OP_SRC), 0);
    EXPECT_EQ(pp.liveness, LIVE_READ64);
    EXPECT_EQ(gp.liveness, LIVE_READ64);
    EXPECT_EQ(b.ctx->longest_mark_walk, 2u);
    gp.liveness = 0;
    EXPECT_EQ(check_reg_operand(b.ctx, 4, OP_SRC), 0);
    EXPECT_EQ(gp.liveness, 0u) << "the second read stops at the first parent";

    // A 64-bit read after a 32-bit definition marks the definition once.
    b.ctx->cur_insn = 1;
    EXPECT_EQ(check_reg_operand(b.ctx, 2, OP_DST), 0);
    EXPECT_EQ(regs[2].low32_def_insn, 2);
    b.ctx->cur_insn = 2;
    EXPECT_EQ(check_reg_operand(b.ctx, 2, OP_SRC), 0);
    EXPECT_EQ(b.ctx->insn_aux[1].needs_zext, 1);
    EXPECT_EQ(regs[2].low32_def_insn, 0);
    b.ctx->insn_aux[1].needs_zext = 0;
    b.ctx->cur_insn = 3;
    EXPECT_EQ(check_reg_operand(b.ctx, 2, OP_SRC), 0);
    EXPECT_EQ(b.ctx->insn_aux[1].needs_zext, 0);

    // A read reaching a finished state is an internal fault.
    bpf_tracked_reg done = {};
    done.liveness = LIVE_DONE;
    regs[5].type = RT_SCALAR;
    regs[5].parent_reg = &done;
    EXPECT_EQ(check_reg_operand(b.ctx, 5, OP_SRC), -EFAULT);
    EXPECT_NE(b.log().find("verifier BUG type ?"), std::string::npos);
}

} // namespace
