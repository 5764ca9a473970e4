// CPU maps: creation checks and the update errors, in the order the
// checks run; an entry needs its kernel thread, which the host cannot
// make, so a valid update reports the creation failure.
#include <gtest/gtest.h>
#include "bpf/map_fixture.h"
#include <net/xdp_maps.h>

using namespace bpf_maps_test;

namespace {

// Runs the CPU map operations through the fixture's helpers and compares the error codes. Where
// two checks would both refuse an input, the code that comes back shows which one ran first. No
// update here can fill a slot, so lookup, delete and key iteration are all tested on an empty map.
struct CpuMap : map_env {};

TEST_F(CpuMap, creation_checks)
{
    // The same sizes are accepted at the end of this test, so only the missing capability can
    // cause this error.
    seam_capable = false;
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 4, 1)), -EPERM);
    seam_capable = true;
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 4, 0)), -EINVAL);
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 8, 4, 1)), -EINVAL);
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 12, 1)), -EINVAL);
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 4, 1, 0x8)), -EINVAL) << "only the node flag";
    EXPECT_EQ(create_err(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 4, 2)), -E2BIG) << "one processor";
    bpf_map *m = make(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 8, 1, 0x4));
    ASSERT_FALSE(IS_ERR(m));
    // Only the 8-byte value has a second field beside the ring size; the 4-byte map made next must
    // refuse programs.
    EXPECT_TRUE(cpumap_allows_program(m));
    drop(m);
    m = make(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 4, 1));
    EXPECT_FALSE(cpumap_allows_program(m));
    drop(m);
}

TEST_F(CpuMap, update_errors_in_their_order)
{
    bpf_map *m = make(create_rec(BPF_MAP_TYPE_CPUMAP, 4, 8, 1));
    ASSERT_FALSE(IS_ERR(m));
    u32 k0 = 0, k1 = 1;
    cpumap_val v = {64, 0};
    EXPECT_EQ(update(m, &k0, &v, 3), -EINVAL);
    EXPECT_EQ(update(m, &k1, &v), -E2BIG) << "the range test comes before the processor test";
    // Slot 0 is empty at this point, yet the flag is refused with -EEXIST.
    EXPECT_EQ(update(m, &k0, &v, BPF_NOEXIST), -EEXIST);
    cpumap_val big = {16385, 0};
    EXPECT_EQ(update(m, &k0, &big), -EOVERFLOW);
    EXPECT_EQ(update(m, &k0, &v), -ENOMEM) << "no thread on the host";
    EXPECT_EQ(cpumap_lookup_fast(m, 0), nullptr) << "a failed creation leaves the slot empty";
    cpumap_val none = {0, 0};
    EXPECT_EQ(update(m, &k0, &none), 0) << "ring size 0 deletes";
    EXPECT_EQ(del(m, &k1), -EINVAL);
    EXPECT_EQ(del(m, &k0), 0);
    // The 5 is no valid index, so reading 0 afterwards proves the call wrote it. Iteration lists
    // the slot although it is empty.
    u32 next = 5;
    EXPECT_EQ(next_key(m, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    EXPECT_EQ(next_key(m, &k0, &next), -ENOENT);
    drop(m);
}

} // namespace
