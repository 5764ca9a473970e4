// Queue and stack maps on their records: full rings with and without the
// exist flag, pop order, peek, empty pops with a zeroed buffer, push flags
// and the creation checks; and the map commands' lookup-and-delete.
#include <gtest/gtest.h>
#include <vector>
#include "map_fixture.h"

using namespace bpf_maps_test;

namespace {

// Builds queue maps (type 22) and stack maps (type 23) and calls their operation tables directly
// for pushes, peeks and pops; the last test goes through the map commands instead. Neither kind
// has a key, so the creation records carry key size 0. The drain helper empties a map by popping,
// which makes the order of its vector the pop order. A map from make goes back through drop at the
// end of its test.
struct bpf_queue_stack_maps : map_env {
    static std::vector<u32> drain(bpf_map *m)
    {
        std::vector<u32> out;
        u32 v;
        // The size bound ends the loop even if pops never report an empty map.
        while (m->ops->map_pop(m, &v) == 0 && out.size() < 10)
            out.push_back(v);
        return out;
    }
};

TEST_F(bpf_queue_stack_maps, queue_of_two)
{
    bpf_map *m = make(create_rec(22, 0, 4, 2));
    ASSERT_FALSE(IS_ERR(m));
    u32 a = 0xa, b = 0xb, c = 0xc;
    ASSERT_EQ(m->ops->map_push(m, &a, 0), 0);
    ASSERT_EQ(m->ops->map_push(m, &b, 0), 0);
    EXPECT_EQ(m->ops->map_push(m, &c, 0), -E2BIG);
    // Flags are judged before room: the ring is full here, yet the answer is -EINVAL and not
    // -E2BIG. The 3 below is both flags at once.
    EXPECT_EQ(m->ops->map_push(m, &c, BPF_NOEXIST), -EINVAL);
    EXPECT_EQ(m->ops->map_push(m, &c, 3), -EINVAL);
    // The ring goes from a, b to b, c, which the peek and the drain below confirm.
    EXPECT_EQ(m->ops->map_push(m, &c, BPF_EXIST), 0) << "drops the oldest";
    u32 peek = 0;
    EXPECT_EQ(m->ops->map_peek(m, &peek), 0);
    EXPECT_EQ(peek, b);
    EXPECT_EQ(drain(m), (std::vector<u32>{b, c}));
    // A nonzero pattern, so that the zero fill of the failed pop can be seen.
    u32 v = 0x55555555;
    EXPECT_EQ(m->ops->map_pop(m, &v), -ENOENT);
    EXPECT_EQ(v, 0u) << "zero-filled";
    drop(m);
}

TEST_F(bpf_queue_stack_maps, stack_of_two)
{
    bpf_map *m = make(create_rec(23, 0, 4, 2));
    ASSERT_FALSE(IS_ERR(m));
    u32 a = 0xa, b = 0xb, c = 0xc;
    ASSERT_EQ(m->ops->map_push(m, &a, 0), 0);
    ASSERT_EQ(m->ops->map_push(m, &b, 0), 0);
    EXPECT_EQ(drain(m), (std::vector<u32>{b, a}));
    ASSERT_EQ(m->ops->map_push(m, &a, 0), 0);
    ASSERT_EQ(m->ops->map_push(m, &b, 0), 0);
    EXPECT_EQ(m->ops->map_push(m, &c, BPF_EXIST), 0) << "drops the bottom";
    u32 peek = 0;
    EXPECT_EQ(m->ops->map_peek(m, &peek), 0);
    EXPECT_EQ(m->ops->map_peek(m, &peek), 0);
    EXPECT_EQ(peek, c) << "peek changes nothing";
    EXPECT_EQ(drain(m), (std::vector<u32>{c, b}));
    u32 v = 7;
    EXPECT_EQ(m->ops->map_peek(m, &v), -ENOENT);
    EXPECT_EQ(v, 0u);
    u32 k = 0;
    // A stack has no keyed elements, so the keyed operations refuse even with a valid key pointer.
    EXPECT_EQ(m->ops->map_update(m, &k, &v, 0), -EINVAL);
    EXPECT_EQ(m->ops->map_delete(m, &k), -EINVAL);
    EXPECT_EQ(m->ops->map_lookup(m, &k), nullptr);
    drop(m);
}

TEST_F(bpf_queue_stack_maps, commands_and_creation)
{
    bpf_map *m = make(create_rec(22, 0, 8, 4));
    ASSERT_FALSE(IS_ERR(m));
    u64 v = 0x1122334455667788ull, out = 0;
    EXPECT_EQ(update(m, nullptr, &v), 0) << "update pushes";
    EXPECT_EQ(lookup(m, nullptr, &out), 0) << "lookup peeks";
    EXPECT_EQ(out, v);
    elem_rec r(nullptr, &out);
    // r.a points at out, so it is cleared first; otherwise the value left by the peek would pass
    // for the popped one.
    out = 0;
    EXPECT_EQ(bpf_map_lookup_and_delete_on(m, RW, &r.a), 0) << "lookup and delete pops";
    EXPECT_EQ(out, v);
    EXPECT_EQ(bpf_map_lookup_and_delete_on(m, RW, &r.a), -ENOENT);
    // The map is empty by now, so -EPERM in place of -ENOENT shows that the access mode is tested
    // before the pop.
    EXPECT_EQ(bpf_map_lookup_and_delete_on(m, fm_read, &r.a), -EPERM);
    drop(m);
    EXPECT_EQ(create_err(create_rec(22, 4, 4, 2)), -EINVAL) << "key size 4";
    // One byte more than 4 MiB.
    EXPECT_EQ(create_err(create_rec(23, 0, 0x400001, 2)), -E2BIG);
    EXPECT_EQ(create_err(create_rec(23, 0, 4, 2, 0x1)), -EINVAL);
    seam_capable = false;
    EXPECT_EQ(create_err(create_rec(22, 0, 4, 2)), -EPERM);
    seam_capable = true;
}

} // namespace
