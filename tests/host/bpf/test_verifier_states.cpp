// Path states: copies, equivalence with liveness, precision, ids, stack
// byte kinds and speculation, pruning in whole walks, and the state cap.
#include "verifier_fixture.h"
#include "bpf_asm.h"

using namespace vtest;

namespace {

// Loads need the page allocator (the tag, the rewrites).
struct verifier_states : bpf_asm::bpf_env {};

// A second state shaped like the bare record's live state.
struct state_pair {
    bare_ctx b;
    bpf_vstate *old;
    // The copy is taken once, from the fixture's finished live state, so both sides start out the
    // same. Each test then writes through o() for the old side and c() for the current one. b is
    // declared before old and is therefore complete when the constructor body reads its live
    // state.
    explicit state_pair(bool priv) : b(priv)
    {
        old = static_cast<bpf_vstate *>(kzalloc(sizeof(bpf_vstate), GFP_KERNEL));
        EXPECT_EQ(bpf_vstate_copy(old, b.ctx->live_state), 0);
    }
    ~state_pair() { bpf_vstate_free(old, true); }
    bpf_tracked_reg *o() { return old->frames[0]->tracked_regs; }
    bpf_tracked_reg *c() { return b.regs(); }
    // The order of arguments matters: the comparison is one-way and asks whether the recorded
    // state covers the current one.
    bool equal() { return bpf_states_equal(b.ctx, old, b.ctx->live_state); }
};

// The record is zeroed first, so liveness is 0 and a comparison skips the register until the
// caller sets a LIVE_READ bit in the old state.
bpf_tracked_reg scalar(u64 v, bool precise)
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    reg_set_known(&r, v);
    r.is_precise = precise;
    return r;
}

TEST_F(verifier_states, unread_registers_are_ignored)
{
    state_pair s(true);
    s.o()[3] = scalar(1, true);
    s.c()[3] = scalar(2, true);
    EXPECT_TRUE(s.equal());
    // Only the old side gets the read mark. What later code read from the recorded state decides
    // which registers count, and the current register's liveness stays untouched.
    s.o()[3].liveness = LIVE_READ64;
    EXPECT_FALSE(s.equal());
    s.o()[3].is_precise = false;
    EXPECT_TRUE(s.equal()) << "an imprecise number matches any number";
    s.c()[3].type = RT_CTX;
    EXPECT_FALSE(s.equal()) << "but not a pointer";
    // A precise old range must hold the current one.
    s.o()[3] = scalar(0, true);
    // The tristate number and the bounds are widened together to say 0 to 15: the low four bits
    // are unknown and the minimums stay 0 from scalar(0). 9 fits, while 16 sets bit 4, which is
    // known to be zero, and is above every maximum.
    s.o()[3].var_off = {0, 0xf};
    s.o()[3].umax_value = 15;
    s.o()[3].smax_value = 15;
    s.o()[3].u32_max_value = 15;
    s.o()[3].s32_max_value = 15;
    s.o()[3].liveness = LIVE_READ64;
    s.c()[3] = scalar(9, false);
    EXPECT_TRUE(s.equal());
    s.c()[3] = scalar(16, false);
    EXPECT_FALSE(s.equal());
    s.c()[4].type = RT_UNINIT;
    s.o()[4] = scalar(1, true);
    s.o()[4].liveness = LIVE_READ32;
    // Register 3 goes back into its range, so register 4 alone can make this comparison fail.
    s.c()[3] = scalar(9, false);
    EXPECT_FALSE(s.equal()) << "a read register cannot be uninitialised now";
}

TEST_F(verifier_states, speculation_prunes_one_way)
{
    state_pair s(true);
    // The two states are otherwise identical here, so the flag alone decides the result in both
    // directions.
    s.b.ctx->live_state->is_speculative = 1;
    EXPECT_TRUE(s.equal()) << "speculative current, proven old";
    s.b.ctx->live_state->is_speculative = 0;
    s.old->is_speculative = 1;
    EXPECT_FALSE(s.equal());
}

TEST_F(verifier_states, or_null_ids_pair_consistently)
{
    state_pair s(true);
    bpf_map map = {};
    bpf_tracked_reg r = {};
    r.type = RT_MAP_VALUE_OR_NULL;
    reg_set_known(&r, 0);
    r.map_ptr = &map;
    r.liveness = LIVE_READ64;
    for (int i : {1, 2}) {
        s.o()[i] = r;
        s.o()[i].id = 1;
        s.c()[i] = r;
    }
    // Both old registers share id 1. Current ids 2 and 3 would tie that one id to two values, so a
    // null check on one register would no longer settle the other. With 2 and 2 the pairing 1 to 2
    // holds throughout, although the numbers differ.
    s.c()[1].id = 2;
    s.c()[2].id = 3;
    EXPECT_FALSE(s.equal());
    s.c()[2].id = 2;
    EXPECT_TRUE(s.equal());
}

TEST_F(verifier_states, stack_byte_kinds)
{
    state_pair s(true);
    bpf_vframe *of = s.old->frames[0], *cf = cur_frame(s.b.ctx);
    ASSERT_EQ(bpf_vframe_resize_stack(of, 8, false), 0);
    ASSERT_EQ(bpf_vframe_resize_stack(cf, 8, false), 0);
    memset(of->stack_slots[0].slot_type, SLOT_MISC, 8);
    memset(cf->stack_slots[0].slot_type, SLOT_ZERO, 8);
    EXPECT_TRUE(s.equal()) << "an unread slot is skipped";
    // The read mark of a stack slot sits in its spilled_reg, even when the slot's bytes hold no
    // spilled register.
    of->stack_slots[0].spilled_reg.liveness = LIVE_READ64;
    EXPECT_TRUE(s.equal()) << "old some-data holds a current zero";
    memset(of->stack_slots[0].slot_type, SLOT_ZERO, 8);
    memset(cf->stack_slots[0].slot_type, SLOT_MISC, 8);
    EXPECT_FALSE(s.equal()) << "not the reverse";
    // The old slot is still marked read and still has eight bytes, so a current frame with no
    // stack at all cannot stand in for it.
    ASSERT_EQ(bpf_vframe_resize_stack(cf, 0, false), 0);
    EXPECT_FALSE(s.equal()) << "old bytes beyond the current stack";
}

TEST_F(verifier_states, copy_and_refs)
{
    bare_ctx b(true);
    bpf_vframe *f = cur_frame(b.ctx);
    ASSERT_EQ(bpf_vframe_resize_refs(f, 3, false), 0);
    f->held_refs[0] = {4, 1};
    f->held_refs[1] = {5, 2};
    f->held_refs[2] = {6, 3};
    // Dropping id 4 moves the last entry into the gap, so 4, 5, 6 becomes 6, 5. Nothing may rely
    // on the order of held references after a drop.
    ASSERT_EQ(bpf_vframe_drop_ref(f, 4), 0);
    EXPECT_EQ(f->held_ref_cnt, 2u);
    EXPECT_EQ(f->held_refs[0].id, 6u);
    EXPECT_EQ(bpf_vframe_drop_ref(f, 9), -EINVAL);
    // The stack grows in slots of 8 bytes, so a request for 12 is rounded up to 16.
    ASSERT_EQ(bpf_vframe_resize_stack(f, 12, true), 0);
    EXPECT_EQ(f->stack_size, 16);
    bpf_vstate copy = {};
    ASSERT_EQ(bpf_vstate_copy(&copy, b.ctx->live_state), 0);
    EXPECT_EQ(copy.frames[0]->held_ref_cnt, 2u);
    EXPECT_EQ(copy.frames[0]->held_refs[1].id, 5u);
    EXPECT_EQ(copy.frames[0]->stack_size, 16);
    // The copy needs its own slot array, because each state is changed and freed independently of
    // the other.
    EXPECT_NE(copy.frames[0]->stack_slots, f->stack_slots);
    // The record is a local variable, so false frees what it points to but not the record itself.
    bpf_vstate_free(&copy, false);
}

// An unprivileged walk stops recording at an instruction that already
// holds more than 64 states.
TEST_F(verifier_states, state_cap_for_unprivileged_walks)
{
    // The two counts sit on either side of the limit. With 64 stored states the walk adds one
    // more, giving 65 and total_states 1. With 65 it adds none, so the list stays at 65 and
    // total_states at 0.
    for (u32 have : {64u, 65u}) {
        bare_ctx b(false);
        b.ctx->state_test_freq = 1;
        for (u32 i = 0; i < have; i++) {
            bpf_vstate_node *n = bpf_vstate_node_alloc();
            ASSERT_EQ(bpf_vstate_copy(&n->state, b.ctx->live_state), 0);
            n->state.at_insn = 3;
            n->state.branches_to_explore = 0;
            n->hits = 1000;
            bpf_tracked_reg &r = n->state.frames[0]->tracked_regs[2];
            r = scalar(i, true);
            r.liveness = LIVE_READ64;
            // Already cleaned: the walk would not touch it again.
            n->state.frames[0]->tracked_regs[0].liveness = LIVE_DONE;
            // This has to be the bucket that is_state_visited searches for instruction 3, or the
            // stored states would go unseen. With the default program of 8 instructions, 3 ^
            // 0xffffffff is 0xfffffffc, and modulo 8 that is bucket 4.
            u32 slot = (3 ^ (u32)-1) % b.ctx->prog->len;
            n->next_node = b.ctx->explored[slot];
            // The table owns the node from here on, and the destructor of bare_ctx frees it with
            // the rest.
            b.ctx->explored[slot] = n;
        }
        // 1000 differs from every stored value, 0 to 64, and those are precise and read, so no
        // stored state can match and end the walk early.
        b.regs()[2] = scalar(1000, true);
        ASSERT_EQ(is_state_visited(b.ctx, 3), 0);
        u32 count = 0;
        for (bpf_vstate_node *n = b.ctx->explored[(3 ^ (u32)-1) % b.ctx->prog->len]; n; n = n->next_node)
            count++;
        EXPECT_EQ(count, 65u) << have;
        EXPECT_EQ(b.ctx->total_states, have == 64 ? 1u : 0u) << have;
        EXPECT_EQ(b.ctx->max_states_per_insn, have);
    }
}

TEST_F(verifier_states, walk_prunes_on_an_unread_difference)
{
    // r3 differs on the two ways into insn 4 and is never read there.
    const prog p = {op(BPF_ALU | BPF_MOV | BPF_X, 2, 1), mov64i(3, 0), jmpi(BPF_JEQ, 2, 5, 1), mov64i(3, 1),
                    mov64i(0, 0), exit_()};
    // The jump at 2 lands on 4 with r3 = 0, and the fall-through reaches 4 with r3 = 1. Since r0
    // is then set from a constant, the second arrival can be cut off there.
    vresult r = verify(p, true, 2, 9, 0, 1 << 20, BPF_LOAD_TEST_STATE_FREQ);
    EXPECT_EQ(r.err, 0);
    EXPECT_NE(r.log.find("from 2 to 4: safe\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("total_states 2 "), std::string::npos) << r.log;
    // Read at the exit, the difference matters.
    prog q = p;
    // r0 now comes from r3, so the paths return 1 and 0. Both values are accepted, but the second
    // path has to be walked to its end.
    q[4] = mov64r(0, 3);
    r = verify(q, true, 2, 9, 0, 1 << 20, BPF_LOAD_TEST_STATE_FREQ);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.log.find("safe"), std::string::npos) << r.log;
}

TEST_F(verifier_states, pruning_keeps_the_return_value_sound)
{
    // The path recorded first returns 0 from r3; the second would return 5.
    const prog p = {op(BPF_ALU | BPF_MOV | BPF_X, 2, 1), mov64i(3, 5), jmpi(BPF_JEQ, 2, 5, 1), mov64i(3, 0),
                    mov64r(0, 3), exit_()};
    // The fall-through sets r3 to 0 and passes. The jump keeps r3 = 5, and if it were pruned
    // against the first path at insn 4, the bad return value would go unnoticed.
    const vresult r = verify(p, true, 1, 9, 0, 1 << 20, BPF_LOAD_TEST_STATE_FREQ);
    EXPECT_EQ(r.err, -EINVAL) << r.log;
    EXPECT_NE(r.log.find("has value (0x5; 0x0)"), std::string::npos) << r.log;
}

} // namespace

namespace {

// Branches on a fresh 32-bit copy of an unknown number around a write the
// join never reads: the second way into every join is pruned, so the walk
// stays linear.
TEST_F(verifier_states, diamonds_prune_at_their_joins)
{
    prog p = {op(BPF_ALU | BPF_MOV | BPF_X, 6, 1), mov64i(2, 0), mov64i(3, 0), mov64i(4, 0), mov64i(5, 0)};
    // One round is six instructions, so the program has 5 + 600 + 2 = 607, and the bound below is
    // 2428. Without pruning, 100 two-way branches could mean 2^100 paths.
    for (int d = 0; d < 100; d++) {
        p.push_back(alu32r(BPF_MOV, 8, 6));
        // Taken, the jump lands on r7 = 2. Otherwise r7 = 1 is set and ja(1) skips the other
        // write. Both ways meet at the add.
        p.push_back(jmpi(BPF_JGT, 8, d, 2));
        p.push_back(mov64i(7, 1));
        p.push_back(ja(1));
        p.push_back(mov64i(7, 2));
        // The add uses r2 to r5 in turn and gives the same result on both ways, so what differs at
        // the join is r7 and what the compare taught about r8. r8 is copied afresh from r6 in the
        // next round.
        p.push_back(alu64i(BPF_ADD, 2 + d % 4, d));
    }
    p.push_back(mov64i(0, 0));
    p.push_back(exit_());
    const vresult r = verify(p, true, 4);
    ASSERT_EQ(r.err, 0) << r.log;
    const size_t at = r.log.find("processed ");
    ASSERT_NE(at, std::string::npos);
    long processed = 0;
    for (size_t k = at + 10; k < r.log.size() && r.log[k] >= '0' && r.log[k] <= '9'; k++)
        processed = processed * 10 + (r.log[k] - '0');
    EXPECT_LT(processed, 4 * (long)p.size()) << r.log;
}

} // namespace
