// Descriptor arrays on their records: the attribute check, the perf-event
// array that stores nothing, deletes of empty and out-of-range slots, and
// the array of maps' inline lookup run by the interpreter.
#include <gtest/gtest.h>
#include "map_fixture.h"

using namespace bpf_maps_test;
using namespace bpf_asm;

namespace {

// Checks maps whose slots hold kernel pointers instead of plain values. The calls go through the
// operations table, as a program would make them, and through the separate system call functions,
// whose errors can differ. Where a test needs a filled slot it writes the pointer into the array
// itself, which takes no reference, and clears it again before the map is destroyed.
struct bpf_fd_array : map_env {};

TEST_F(bpf_fd_array, perf_event_array_stores_nothing)
{
    EXPECT_EQ(create_err(create_rec(4, 4, 8, 4)), -EINVAL) << "value size 8";
    EXPECT_EQ(create_err(create_rec(4, 4, 4, 4, BPF_F_RDONLY_PROG)), -EINVAL);
    // The same flag is accepted two lines further down, where only the map type differs.
    EXPECT_EQ(create_err(create_rec(2, 4, 4, 4, BPF_F_PRESERVE_ELEMS)), -EINVAL) << "preserve is perf-event only";
    bpf_map *m = make(create_rec(4, 4, 4, 4, BPF_F_PRESERVE_ELEMS));
    ASSERT_FALSE(IS_ERR(m));
    u32 k = 1, fd = 0;
    EXPECT_EQ(fd_array_sys_update(m, nullptr, &k, &fd, 0), -EINVAL);
    EXPECT_EQ(fd_array_sys_update(m, nullptr, &k, &fd, BPF_NOEXIST), -EINVAL) << "flags 1";
    // With four entries the valid indexes are 0 to 3, so 4 is the first one out of range.
    k = 4;
    EXPECT_EQ(fd_array_sys_update(m, nullptr, &k, &fd, 0), -E2BIG);
    EXPECT_EQ(m->ops->map_delete(m, &k), -E2BIG) << "index max_entries";
    k = 0;
    EXPECT_EQ(m->ops->map_delete(m, &k), -ENOENT) << "empty slot";
    // A program lookup here returns an error encoded in the pointer, not null, while the system
    // call lookup below returns its own code as a number.
    EXPECT_EQ(PTR_ERR(m->ops->map_lookup(m, &k)), -EOPNOTSUPP);
    u32 id;
    EXPECT_EQ(fd_array_sys_lookup(m, &k, &id), -ENOTSUPP);
    drop(m);
}

// The inline sequence on a hand-filled array of maps.
TEST_F(bpf_fd_array, array_of_maps_inline_lookup)
{
    bpf_map *example = make(create_rec(1, 4, 4, 4));
    ASSERT_FALSE(IS_ERR(example));
    // The capability is read when the map is created and changes the generated code: with it the
    // sequence has 9 instructions, without it 10.
    for (bool bypass : {true, false}) {
        // The template comes from a descriptor, which the host has not: build
        // the array through the array path and give it the template by hand.
        seam_capable = bypass;
        const create_rec rec(12, 4, 4, 3);
        bpf_map *m = array_map_create(&rec.a);
        seam_capable = true;
        ASSERT_FALSE(IS_ERR(m));
        m->ops = &array_of_maps_map_ops;
        bpf_array *a = reinterpret_cast<bpf_array *>(m);
        const u64 stored = reinterpret_cast<unsigned long>(example);
        // Only slot 1 gets a pointer. The other slots keep zero, which a lookup has to report as
        // null.
        memcpy(a->value + a->elem_size * 1, &stored, 8);
        bpf_insn buf[16];
        const int len = m->ops->map_gen_lookup(m, buf);
        EXPECT_EQ(len, bypass ? 9 : 10);
        // Keys 0 and 2 are empty slots and 3 is the first index past the end. 0x80000001 has the
        // same low bits as 1, so it would wrongly find slot 1 if the index were masked without a
        // range check.
        for (u32 key : {0u, 1u, 2u, 3u, 0x80000001u}) {
            prog p;
            // The inline sequence expects the map in r1 and a pointer to the key in r2, as a
            // helper call would. The key lies on the stack at r10 - 4 and the result is left in
            // r0.
            ld64(p, 1, reinterpret_cast<unsigned long>(m));
            p.push_back(op(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, (s32)key));
            p.push_back(mov64(2, 10));
            p.push_back(op(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4));
            for (int i = 0; i < len; i++)
                p.push_back(buf[i]);
            p.push_back(exit_());
            EXPECT_EQ(run64(p), key == 1 ? stored : 0u) << key;
            EXPECT_EQ(m->ops->map_lookup(m, &key), key == 1 ? static_cast<void *>(example) : nullptr);
        }
        // The stored pointer never took a reference on example, so it is wiped before the teardown
        // can find it.
        memset(a->value + a->elem_size, 0, 8);
        // This map was not built by make, so its charge and its memory are released here in two
        // steps.
        bpf_map_charge_release(&m->charge);
        array_map_destroy(m);
    }
    drop(example);
}

struct bpf_typed_fd_array : typed_map_env {};

TEST_F(bpf_typed_fd_array, program_array_prints_the_stored_programs_id)
{
    btf_test::blob bl;
    const u32 u = bl.int_("unsigned int", 4, 32);
    load(bl);
    bpf_map *m = make(typed(create_rec(3, 4, 4, 4), u, u));
    ASSERT_FALSE(IS_ERR(m));
    bpf_prog *fp = bpf_prog_alloc(4096, 0);
    ASSERT_NE(fp, nullptr);
    // The printed value is this id, not the pointer kept in the slot.
    fp->aux->prog_id = 77;
    auto *a = reinterpret_cast<bpf_array *>(m);
    *bpf_fd_array_slot(a, 1) = reinterpret_cast<unsigned long>(fp);
    u32 k = 1;
    EXPECT_EQ(show(m, &k), "1: 77\n");
    k = 2;
    EXPECT_EQ(show(m, &k), "") << "empty slot";
    k = 4;
    EXPECT_EQ(show(m, &k), "") << "index max_entries";
    *bpf_fd_array_slot(a, 1) = 0;
    // The slot was cleared just above, so the map no longer points to the program when its memory
    // goes.
    bpf_prog_free_memory(fp);
    drop(m);
}

} // namespace
