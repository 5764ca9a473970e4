/*
 * Checks a page-based radix tree addressed by byte offset, first through the raw __genradix calls
 * and then through the typed genradix<rec> wrapper. The fixture sets up a page allocator, notes
 * the pages in use and expects the same number at the end, so each test must free its tree. Page
 * failures are injected with seam_fail_pages_after, and the last test compares lookups and a full
 * walk with a std::map.
 */
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "containers_support.h"
#include "support/pa_fixture.h"
#include "seam/seam_pools.h"
#include <morvu/generic-radix-tree.h>

namespace {
struct rec {
    u32 a, b, c; // 12 bytes: 341 per page, 4 bytes left over
};

class GenradixTest : public ContainerTest {
protected:
    void SetUp() override
    {
        ContainerTest::SetUp();
        mem.setup(16);
        // Read after mem.setup, so that pages taken by the setup itself do not count as leaks.
        pages_ = pa_pages_in_use();
    }
    void TearDown() override
    {
        seam_fail_pages_after(-1);
        EXPECT_EQ(pa_pages_in_use(), pages_);
        ContainerTest::TearDown();
    }
    long pages_ = 0;
    pa_memory mem;
};

// The root pointer carries the depth in its low two bits; depth 0 means it points straight at a
// data page.
unsigned int depth_of(const __genradix *t) { return reinterpret_cast<unsigned long>(t->root) & 3; }
} // namespace

TEST_F(GenradixTest, depth_grows_with_offset)
{
    __genradix t = { nullptr };
    EXPECT_EQ(__genradix_ptr(&t, 0), nullptr);
    auto *p0 = static_cast<u8 *>(__genradix_ptr_alloc(&t, 0, GFP_KERNEL));
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(depth_of(&t), 0u);
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(p0[i], 0);
    p0[5] = 42;
    // An offset beyond the current depth reads as null and does not grow the tree.
    EXPECT_EQ(__genradix_ptr(&t, 4096), nullptr);
    auto *p1 = static_cast<u8 *>(__genradix_ptr_alloc(&t, 4096, GFP_KERNEL));
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(depth_of(&t), 1u);
    EXPECT_EQ(__genradix_ptr(&t, 5), p0 + 5); // the old page is child 0
    EXPECT_EQ(*static_cast<u8 *>(__genradix_ptr(&t, 5)), 42);
    // A node has 1024 children, so depth 1 covers 1024 * 4096 = 1 << 22 bytes, and this offset is
    // the first to need depth 2.
    ASSERT_NE(__genradix_ptr_alloc(&t, 1u << 22, GFP_KERNEL), nullptr);
    EXPECT_EQ(depth_of(&t), 2u);
    EXPECT_EQ(__genradix_ptr(&t, 4096), p1);
    // Allocation fills in the one page asked for; its neighbour in the same branch stays absent.
    EXPECT_EQ(__genradix_ptr(&t, (1u << 22) + 4096), nullptr);
    __genradix_free(&t);
    EXPECT_EQ(t.root, nullptr);
}

TEST_F(GenradixTest, prealloc_and_failure)
{
    __genradix t = { nullptr };
    EXPECT_EQ(__genradix_prealloc(&t, 0, GFP_KERNEL), 0);
    EXPECT_EQ(t.root, nullptr);
    // 12289 bytes reach one byte into a fourth page, so offsets up to 16383 must resolve.
    EXPECT_EQ(__genradix_prealloc(&t, 3 * 4096 + 1, GFP_KERNEL), 0);
    for (size_t off = 0; off < 4 * 4096; off += 1000)
        EXPECT_NE(__genradix_ptr(&t, off), nullptr);
    seam_fail_pages_after(0);
    EXPECT_EQ(__genradix_ptr_alloc(&t, 1u << 23, GFP_KERNEL), nullptr);
    // The first four pages exist already; the failure comes at a page still to be allocated.
    EXPECT_EQ(__genradix_prealloc(&t, 10 * 4096, GFP_KERNEL), -ENOMEM);
    seam_fail_pages_after(-1);
    EXPECT_NE(__genradix_ptr(&t, 100), nullptr); // what exists stays
    __genradix_free(&t);
}

TEST_F(GenradixTest, iteration_skips_missing_pages)
{
    genradix<rec> g;
    g.init();
    // Growing from empty keeps the first page as child 0; drop it by hand
    // so that only the page at offsets 8192..12287 exists.
    ASSERT_NE(__genradix_ptr_alloc(&g.tree, 8192, GFP_KERNEL), nullptr);
    auto **children = reinterpret_cast<void **>(reinterpret_cast<uintptr_t>(g.tree.root) & ~3UL);
    ASSERT_NE(children[0], nullptr);
    free_pages(reinterpret_cast<unsigned long>(children[0]), sizeof(void *) > 4 ? 1 : 0); // nodes are two pages on 64-bit hosts
    // Clearing the entry makes the gap visible to the iterator and keeps g.free() from freeing the
    // page again.
    children[0] = nullptr;
    genradix_cursor it = g.iter_init(0);
    rec *r = g.iter_peek(&it);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(it.offset, 8192u);
    // The cursor skips whole pages: two pages of 341 objects put it at index 682, the first object
    // at offset 8192.
    EXPECT_EQ(it.pos, 2 * g.objs_per_page);
    EXPECT_EQ(r, g.ptr(2 * g.objs_per_page));
    g.free();
}

TEST_F(GenradixTest, typed_model)
{
    std::mt19937 rng(3);
    genradix<rec> g;
    g.init();
    std::map<size_t, u32> model;
    for (int step = 0; step < 2000; step++) {
        // Half the indexes crowd into the first nine pages; the others spread over nearly 6000
        // pages, which takes depth 2.
        size_t idx = (rng() & 1) ? rng() % 3000 : rng() % 2000000;
        rec *r = g.ptr_alloc(idx, GFP_KERNEL);
        ASSERT_NE(r, nullptr);
        // Objects never straddle a page.
        size_t off = reinterpret_cast<uintptr_t>(r) % 4096;
        ASSERT_LE(off + sizeof(rec), 4096u);
        // A first visit must find zeroed memory, while a repeated index holds its earlier value.
        if (!model.count(idx)) {
            ASSERT_EQ(r->a, 0u);
        }
        // Adding 1 keeps stored values non-zero, so the walk below can tell written objects from
        // untouched ones.
        r->a = (u32)step + 1;
        model[idx] = r->a;
    }
    for (auto &kv : model)
        ASSERT_EQ(g.ptr(kv.first)->a, kv.second);
    // Walking every allocated page visits each stored object in order.
    genradix_cursor it = g.iter_init(0);
    auto m = model.begin();
    size_t visited = 0;
    while (rec *r = g.iter_peek(&it)) {
        if (r->a) {
            ASSERT_NE(m, model.end());
            ASSERT_EQ(it.pos, m->first);
            ASSERT_EQ(r->a, m->second);
            ++m;
        }
        genradix<rec>::iter_advance(&it);
        visited++;
    }
    EXPECT_EQ(m, model.end());
    // Unwritten objects on allocated pages are visited too, hence more visits than stored entries.
    EXPECT_GT(visited, model.size());
    g.free();
}
