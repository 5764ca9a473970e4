// Pipe ring arithmetic: size rounding, the slots of new and resized rings,
// the slot move of a resize, and the recycling of anonymous buffer pages.
#include <gtest/gtest.h>
#include <cerrno>
#include "support/pa_fixture.h"
#include <morvu/pipe.h>
#include <morvu/mm.h>

// Holds the pipe code to tables of inputs and expected results: byte sizes are rounded, turned
// into slot counts and capped by a limit, and a ring is moved into a larger array. Those checks
// work on plain values and local arrays. The last test counts real page allocations, so its
// fixture sets up page memory before the body runs, and the body gives back the pages it took.
TEST(pipe_ring, sizes_round_to_powers_of_two_of_whole_pages)
{
    // 5000 bytes need two 4096-byte pages and give 8192. Past 2^31 the next power of two no longer
    // fits 32 bits, and the answer is 0.
    const struct {
        unsigned int in, out;
    } cases[] = {
        {0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}, {5000, 8192}, {65536, 65536},
        {1u << 31, 1u << 31}, {(1u << 31) + 1, 0}, {0xffffffffu, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pipe_size_round(c.in), c.out) << c.in;
}

TEST(pipe_ring, resize_requests_become_slot_counts)
{
    const struct {
        unsigned long arg;
        long slots;
    } cases[] = {
        {1, 1}, {4096, 1}, {5000, 2}, {65536, 16}, {1ul << 31, 524288}, {(1ul << 31) + 1, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pipe_size_to_slots(c.arg), c.slots) << c.arg;
}

TEST(pipe_ring, new_rings_take_sixteen_slots_unless_the_size_limit_is_lower)
{
    // 65535 bytes hold only 15 whole pages, hence 15 slots. The privileged row shows the limit
    // being ignored.
    const struct {
        unsigned int max_size;
        bool privileged;
        u32 slots;
    } cases[] = {
        {1048576, false, 16}, {65536, false, 16}, {65535, false, 15}, {8192, false, 2},
        {4095, false, 1}, // never an empty ring
        {4095, true, 16},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pipe_default_slots(c.max_size, c.privileged), c.slots) << c.max_size << " " << c.privileged;
}

TEST(pipe_ring, move_keeps_the_oldest_slot_first_across_the_wrap)
{
    // A slot is its counter modulo 4: tail 3 and head 6 cover counters 3, 4 and 5, which are slots
    // 3, 0 and 1.
    const struct {
        u32 head, tail;
        u32 order[4]; // old indices in the new order
    } cases[] = {
        {3, 1, {1, 2}},                 // one run
        {6, 3, {3, 0, 1}},              // wrapped
        {6, 2, {2, 3, 0, 1}},           // full: head index equals tail index
        {1u, 0xfffffffeu, {2, 3, 0}},   // free-running counters pass 2^32
    };
    for (const auto &c : cases) {
        pipe_buf from[4] = {};
        for (u32 k = 0; k < 4; k++)
            from[k].offset = 100 + k;
        pipe_buf to[8] = {};
        const u32 n = pipe_ring_move(to, from, 4, c.head, c.tail);
        // Unsigned subtraction stays right past the wrap: 1 - 0xfffffffe is 3.
        ASSERT_EQ(n, c.head - c.tail);
        for (u32 k = 0; k < n; k++)
            EXPECT_EQ(to[k].offset, 100 + c.order[k]) << "head " << c.head << " slot " << k;
        EXPECT_EQ(to[n].offset, 0u) << "nothing past the occupancy";
    }
}

namespace {
struct anon_buf_fixture : ::testing::Test {
    pa_memory mem;
    void SetUp() override { mem.setup(16); }
};
} // namespace

TEST_F(anon_buf_fixture, a_released_page_nobody_else_holds_becomes_the_spare)
{
    pipe_info pipe{};
    long before = pa_pages_in_use();
    pipe_buf a = {alloc_page(GFP_KERNEL), 0, 10, &pipe_buf_ops_default, 0, 0};
    pipe_buf b = {alloc_page(GFP_KERNEL), 0, 10, &pipe_buf_ops_default, 0, 0};
    pipe_buf shared = {alloc_page(GFP_KERNEL), 0, 10, &pipe_buf_ops_default, 0, 0};
    get_page(shared.page); // a splice reader still holds it
    ASSERT_EQ(pa_pages_in_use(), before + 3);

    pipe_buf_release(&pipe, &shared);
    EXPECT_EQ(pipe.spare_page, nullptr) << "a page held elsewhere is not recycled";
    EXPECT_EQ(shared.ops, nullptr);
    pipe_buf_release(&pipe, &a);
    EXPECT_EQ(pipe.spare_page, a.page);
    // The spare still counts as in use, and so does the shared page.
    EXPECT_EQ(pa_pages_in_use(), before + 3);
    pipe_buf_release(&pipe, &b);
    EXPECT_EQ(pipe.spare_page, a.page) << "only one spare";
    // The spare place is taken, so b's page goes back to the allocator.
    EXPECT_EQ(pa_pages_in_use(), before + 2);

    put_page(shared.page);
    put_page(pipe.spare_page);
    EXPECT_EQ(pa_pages_in_use(), before);
}
