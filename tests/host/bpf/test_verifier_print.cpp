// The log text of one frame: registers, stack slots and references.
#include "verifier_fixture.h"

using namespace vtest;

namespace {

std::string printed(bare_ctx &b, const bpf_vframe *f)
{
    b.clear_log();
    log_frame_state(b.ctx, f);
    return b.log();
}

TEST(verifier_print, registers)
{
    bare_ctx b(true);
    bpf_vframe *f = cur_frame(b.ctx);
    bpf_tracked_reg *r = f->tracked_regs;
    EXPECT_EQ(printed(b, f), " R10=fp0\n");
    r[2].type = RT_SCALAR;
    reg_set_known(&r[2], 5);
    r[2].liveness = LIVE_WRITTEN;
    EXPECT_EQ(printed(b, f), " R2_w=inv5 R10=fp0\n");
    r[2].is_precise = true;
    r[2].liveness = LIVE_READ64 | LIVE_DONE;
    EXPECT_EQ(printed(b, f), " R2_rD=invP5 R10=fp0\n");
    r[2].type = RT_UNINIT;

    r[1].type = RT_CTX;
    reg_set_known(&r[1], 0);
    EXPECT_EQ(printed(b, f), " R1=ctx(id=0,off=0,imm=0) R10=fp0\n");
    r[1].var_off = tnum_from_const(0x10);
    EXPECT_EQ(printed(b, f), " R1=ctx(id=0,off=0,imm=10) R10=fp0\n");
    r[1].type = RT_UNINIT;

    r[3].type = RT_SCALAR;
    r[3].var_off = {0, 0xff};
    reg_unbounded(&r[3]);
    reg_sync_bounds(&r[3]);
    EXPECT_EQ(printed(b, f), " R3=inv(id=0,umax_value=255,var_off=(0x0; 0xff)) R10=fp0\n");
    r[3].var_off = tnum_all_wild;
    reg_unbounded(&r[3]);
    r[3].smin_value = -4;
    r[3].smax_value = 4;
    r[3].s32_min_value = -4;
    r[3].s32_max_value = 4;
    r[3].id = 2;
    EXPECT_EQ(printed(b, f), " R3=inv(id=2,smin_value=-4,smax_value=4) R10=fp0\n");
    r[3].s32_max_value = 3;
    r[3].u32_max_value = 7;
    EXPECT_EQ(printed(b, f), " R3=inv(id=2,smin_value=-4,smax_value=4,s32_max_value=3,u32_max_value=7) R10=fp0\n");
    r[3].type = RT_UNINIT;

    r[4].type = RT_PKT;
    reg_set_known(&r[4], 0);
    r[4].type = RT_PKT;
    r[4].off = 14;
    r[4].pkt_range = 20;
    r[4].id = 1;
    EXPECT_EQ(printed(b, f), " R4=pkt(id=1,off=14,r=20,imm=0) R10=fp0\n");
    r[4].type = RT_SOCK;
    r[4].ref_obj_id = 6;
    r[4].off = 0;
    EXPECT_EQ(printed(b, f), " R4=sock(id=1,ref_obj_id=6,off=0,imm=0) R10=fp0\n");
}

TEST(verifier_print, frames_stack_and_refs)
{
    bare_ctx b(true);
    bpf_vframe *f = cur_frame(b.ctx);
    f->frame_no = 2;
    EXPECT_EQ(printed(b, f), " frame2: R10=fp0\n");
    f->frame_no = 0;
    ASSERT_EQ(bpf_vframe_resize_stack(f, 24, false), 0);
    memset(f->stack_slots[0].slot_type, SLOT_MISC, 8);
    for (int j = 0; j < 4; j++)
        f->stack_slots[2].slot_type[j] = SLOT_ZERO;
    f->stack_slots[2].spilled_reg.liveness = LIVE_READ32;
    EXPECT_EQ(printed(b, f), " R10=fp0 fp-8=mmmmmmmm fp-24_r=0000????\n");
    bpf_stack_slot &s = f->stack_slots[1];
    memset(s.slot_type, SLOT_SPILL, 8);
    s.spilled_reg.type = RT_SCALAR;
    reg_set_known(&s.spilled_reg, 7);
    s.spilled_reg.is_precise = true;
    EXPECT_EQ(printed(b, f), " R10=fp0 fp-8=mmmmmmmm fp-16=invP7 fp-24_r=0000????\n");
    ASSERT_EQ(bpf_vframe_resize_stack(f, 0, false), 0);

    ASSERT_EQ(bpf_vframe_resize_refs(f, 3, false), 0);
    f->held_refs[0] = {3, 0};
    f->held_refs[1] = {0, 0};
    f->held_refs[2] = {7, 0};
    EXPECT_EQ(printed(b, f), " R10=fp0 refs=3,7\n");
    f->held_refs[0].id = 0;
    EXPECT_EQ(printed(b, f), " R10=fp0\n");
}

} // namespace
