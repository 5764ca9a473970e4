// Runtime selection, effective program arrays, the owner check of program
// array maps and poke descriptors.
#include <unistd.h>
#include "bpf_asm.h"
#include <gtest/gtest.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "seam/seam_uaccess.h"

using namespace bpf_asm;

namespace {

// Checks how a program gets its interpreter entry, how the programs that share a program array map
// must agree, and how arrays of effective programs are counted, copied to user memory and edited.
// An array is a run of slots closed by a null program, and a removed program leaves a placeholder
// behind, so indexes and counts skip placeholders while the length stays. Most tests start from
// the one-instruction programs of fresh() and free them by hand, after whatever still points to
// them.
struct bpf_prog_array : bpf_env {};
struct bpf_runtime : bpf_env {};

// One page with a lone exit is enough for tests that look at the records around a program. The
// stack size decides the interpreter entry and the type feeds the owner check.
bpf_prog *fresh(u32 stack, u32 type = 1)
{
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    fp->aux->stack_bytes = stack;
    fp->prog_type = type;
    fp->len = 1;
    fp->insnsi[0] = exit_();
    return fp;
}

// Each entry serves 32 more bytes of stack than the one before, and a size is rounded up: 32 still
// fits entry 0, 33 needs entry 1, and 481 to 512 share entry 15. A size of 0 also takes entry 0.
TEST_F(bpf_runtime, entry_follows_stack_size)
{
    struct {
        u32 stack;
        unsigned entry;
    } rows[] = {{0, 0}, {1, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {480, 14}, {481, 15}, {512, 15}};
    for (auto &r : rows) {
        bpf_prog *fp = fresh(r.stack);
        // Starts as -1 so that a 0 afterwards proves the call wrote it.
        int err = -1;
        EXPECT_EQ(bpf_prog_select_runtime(fp, &err), fp);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(fp->run_entry, bpf_interp_entries[r.entry]) << r.stack;
        EXPECT_EQ(bpf_interp_index(r.stack), r.entry);
        bpf_prog_free_memory(fp);
    }
    // A run entry set earlier (a translated classic program) is kept.
    bpf_prog *fp = fresh(0);
    fp->run_entry = bpf_prog_ret1;
    int err = -1;
    bpf_prog_select_runtime(fp, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(fp->run_entry, bpf_prog_ret1);
    bpf_prog_free_memory(fp);
}

TEST_F(bpf_runtime, program_array_owner_check)
{
    prog_array_fixture arr(1);
    bpf_map *other = new bpf_map{};
    other->map_type = 2;
    auto bind = [&](bpf_prog *fp) {
        fp->aux->bound_maps = static_cast<bpf_map **>(kcalloc(2, sizeof(bpf_map *), GFP_KERNEL));
        // A map of another type comes first, so the check has to go on to the second entry to meet
        // the program array.
        fp->aux->bound_maps[0] = other;
        fp->aux->bound_maps[1] = arr.map();
        fp->aux->bound_map_cnt = 2;
    };
    bpf_prog *a = fresh(0, 1), *b = fresh(0, 1), *c = fresh(0, 2), *d = fresh(0, 1);
    d->prog_bits |= BPF_PROG_OVERRIDES_RETURN;
    int err;
    for (bpf_prog *fp : {a, b, c, d})
        bind(fp);
    // The order matters: the first selection writes type 1 into the owner record, and later
    // programs are measured against it. Had c gone first, the owner would be of type 2 and b would
    // be refused.
    bpf_prog_select_runtime(a, &err);
    EXPECT_EQ(err, 0) << "the first program decides the owner";
    EXPECT_EQ(arr.aux.owner.owner_prog_type, 1u);
    EXPECT_FALSE(arr.aux.owner.owner_jited);
    bpf_prog_select_runtime(b, &err);
    EXPECT_EQ(err, 0);
    bpf_prog_select_runtime(c, &err);
    EXPECT_EQ(err, -EINVAL) << "another type";
    bpf_prog_select_runtime(d, &err);
    EXPECT_EQ(err, -EINVAL) << "overrides return";
    // This program was accepted a moment ago, so the native bit is the one thing that can turn the
    // answer around.
    b->prog_bits |= BPF_PROG_RUNS_NATIVE;
    EXPECT_FALSE(bpf_prog_array_owner_check(arr.map(), b)) << "native-ness differs";
    for (bpf_prog *fp : {a, b, c, d}) {
        kfree(fp->aux->bound_maps);
        bpf_prog_free_memory(fp);
    }
    delete other;
}

TEST_F(bpf_prog_array, empty_and_placeholder_arrays)
{
    EXPECT_EQ(bpf_prog_array_new(0, GFP_KERNEL), bpf_prog_array_empty());
    // The empty array is shared, so releasing it must not free it; the checks below go on reading
    // it.
    bpf_prog_array_release(bpf_prog_array_empty());
    bpf_prog_array_release(nullptr);
    EXPECT_EQ(bpf_prog_array_count(bpf_prog_array_empty()), 0u);
    EXPECT_TRUE(bpf_prog_array_is_void(bpf_prog_array_empty()));
    EXPECT_EQ(bpf_prog_array_empty()->items[0].prog, nullptr);

    bpf_effective_prog_array *a = bpf_prog_array_new(2, GFP_KERNEL);
    ASSERT_NE(a, nullptr);
    a->items[0].prog = a->items[1].prog = &bpf_placeholder_prog;
    EXPECT_EQ(bpf_prog_array_count(a), 0u);
    EXPECT_TRUE(bpf_prog_array_is_void(a));
    EXPECT_EQ(bpf_prog_run(&bpf_placeholder_prog, nullptr), 1u);
    u32 ubuf[2];
    // A value that is no id here, so the 0 read back shows the slot was written although no
    // program was found.
    ubuf[0] = 0xdead;
    EXPECT_EQ(bpf_prog_array_ids_to_user(a, ubuf, 1), 0) << "no real program was left over";
    EXPECT_EQ(ubuf[0], 0u);
    kfree(a);
}

TEST_F(bpf_prog_array, ids_editing_and_counts)
{
    bpf_prog *p1 = fresh(0), *p2 = fresh(0), *p3 = fresh(0);
    p1->aux->prog_id = 11;
    p2->aux->prog_id = 22;
    p3->aux->prog_id = 33;
    bpf_effective_prog_array *a = bpf_prog_array_new(3, GFP_KERNEL);
    a->items[0].prog = p1;
    a->items[1].prog = &bpf_placeholder_prog;
    a->items[2].prog = p2;
    EXPECT_EQ(bpf_prog_array_count(a), 2u);
    EXPECT_FALSE(bpf_prog_array_is_void(a));
    u32 ubuf[4];
    // The ids that fit are still delivered together with -ENOSPC. With room for two the result is
    // 0, and with room for three the spare slot is filled with 0.
    EXPECT_EQ(bpf_prog_array_ids_to_user(a, ubuf, 1), -ENOSPC) << "a placeholder follows the first id";
    EXPECT_EQ(ubuf[0], 11u);
    EXPECT_EQ(bpf_prog_array_ids_to_user(a, ubuf, 2), 0);
    EXPECT_EQ(ubuf[1], 22u);
    memset(ubuf, 0xff, 16);
    EXPECT_EQ(bpf_prog_array_ids_to_user(a, ubuf, 3), 0);
    EXPECT_EQ(ubuf[0], 11u);
    EXPECT_EQ(ubuf[1], 22u);
    EXPECT_EQ(ubuf[2], 0u);
    // Room for one id would give -ENOSPC as above, so this also shows that a failed copy takes
    // precedence. The range stays in force until it is reset.
    seam_set_user_fault_range(ubuf, sizeof(ubuf));
    EXPECT_EQ(bpf_prog_array_ids_to_user(a, ubuf, 1), -EFAULT);
    seam_set_user_fault_range(nullptr, 0);

    EXPECT_EQ(bpf_prog_array_set_at(a, 1, p3), 0);
    EXPECT_EQ(a->items[2].prog, p3) << "the index counts real programs only";
    EXPECT_EQ(bpf_prog_array_set_at(a, 1, p2), 0);
    EXPECT_EQ(bpf_prog_array_set_at(a, -1, p2), -EINVAL);
    // Two real programs have the indexes 0 and 1. Index 2 is therefore missing, although slot 2 is
    // occupied.
    EXPECT_EQ(bpf_prog_array_set_at(a, 2, p2), -ENOENT);
    // Clearing index 0 twice removes the first and then the second.
    EXPECT_EQ(bpf_prog_array_clear_at(a, 0), 0);
    EXPECT_EQ(a->items[0].prog, &bpf_placeholder_prog);
    EXPECT_EQ(bpf_prog_array_clear_at(a, 0), 0);
    EXPECT_EQ(a->items[2].prog, &bpf_placeholder_prog);
    EXPECT_EQ(bpf_prog_array_clear_at(a, 0), -ENOENT);
    EXPECT_TRUE(bpf_prog_array_is_void(a));
    EXPECT_EQ(a->items[3].prog, nullptr) << "the array keeps its length";
    bpf_prog_array_release(a);
    // Waits for pending RCU callbacks, so that a deferred release of the array is over before its
    // programs are freed.
    rcu_barrier();
    for (bpf_prog *p : {p1, p2, p3})
        bpf_prog_free_memory(p);
}

// Each refused descriptor is a copy of the good one with a single field spoiled, so that field
// must cause the -EINVAL. An accepted one returns its index in the table, counting from 0 to 1023;
// the refused ones took no slot, as the first success returns 0.
TEST_F(bpf_prog_array, poke_descriptors)
{
    bpf_prog *fp = fresh(0);
    bpf_map m = {};
    bpf_poke_desc d = {};
    d.map = &m;
    d.insn_idx = 5;
    bpf_poke_desc bad = d;
    bad.adj_off = 1;
    EXPECT_EQ(bpf_prog_add_poke(fp, &bad), -EINVAL);
    bad = d;
    bad.map = nullptr;
    EXPECT_EQ(bpf_prog_add_poke(fp, &bad), -EINVAL);
    bad = d;
    bad.reason = 1;
    EXPECT_EQ(bpf_prog_add_poke(fp, &bad), -EINVAL);
    bad = d;
    bad.target_addr = &m;
    EXPECT_EQ(bpf_prog_add_poke(fp, &bad), -EINVAL);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(bpf_prog_add_poke(fp, &d), i);
    EXPECT_EQ(bpf_prog_add_poke(fp, &d), -ENOSPC) << "the 1025th";
    EXPECT_EQ(fp->aux->poke_cnt, 1024u);
    EXPECT_EQ(fp->aux->poke_table[1023].insn_idx, 5u);
    bpf_prog_free_memory(fp);
}

TEST_F(bpf_prog_array, core_defaults)
{
    // Seeding draws from the entropy pool, whose tests fork from this
    // process and need it untouched: draw in a child.
    EXPECT_EXIT(
        {
            bpf_random_state_init_once();
            bpf_random_state_init_once();
            const u64 a = bpf_helper_random_u32(0, 0, 0, 0, 0);
            const u64 b = bpf_helper_random_u32(0, 0, 0, 0, 0);
            _exit(a <= 0xffffffffull && b <= 0xffffffffull && a != b ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(bpf_helper_cpu_id(0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_trace_printk_proto_get(), nullptr);
    EXPECT_FALSE(bpf_native_needs_zext());
    EXPECT_EQ(bpf_text_poke(nullptr, 0, nullptr, nullptr), -524);
}

} // namespace
