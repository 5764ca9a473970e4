/*
 * Exercises scatter lists from allocation to teardown: plain and chained tables, copies through a
 * list, the mapping cursor, tables built from page arrays, and the page iterators. The fixture
 * notes the live objects and pages in use once its memory is up, and compares them again after
 * each test, so a table that is not freed fails the test that made it. Failure tests lean on the
 * same comparison to show that a half-built table was given back. The misuse checks at the end run
 * without the fixture and expect the process to abort.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <csignal>
#include <vector>
#include "support/pa_fixture.h"
#include <morvu/scatterlist.h>
#include <morvu/uaccess.h>
#include <morvu/sched.h>
#include <morvu/err.h>
#include "seam/seam.h"
#include "seam/seam_pools.h"

namespace {

// Entries point into the fixture memory map, whose pages are real.
class Scatterlist : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Memory comes up before the counts are read, so pages that setup itself uses are part of
        // the baseline and not reported as a leak.
        mem.setup(16);
        live_ = seam_live_objects();
        pages_ = pa_pages_in_use();
    }
    void TearDown() override
    {
        // Lifts limits a test left armed; failure_on_the_second_array ends with its page limit
        // still set.
        seam_fail_allocations_after(-1);
        seam_fail_pages_after(-1);
        // The order has to be the 3 used in frames().
        if (frames_)
            __free_pages(frames_, 3);
        if (buf_)
            free_page(reinterpret_cast<unsigned long>(buf_));
        // The helper pages must be gone by now, or they would show up as leaked.
        EXPECT_EQ(seam_live_objects(), live_);
        EXPECT_EQ(pa_pages_in_use(), pages_);
    }
    // Eight consecutive frames, freed after the test.
    page *frames()
    {
        // Order 3 means 2^3 = 8 frames. Only one block is remembered, so a second call in the same
        // test would lose the first. EXPECT is used because ASSERT cannot return from a function
        // with a result; callers check for null themselves.
        frames_ = alloc_pages(GFP_KERNEL, 3);
        EXPECT_NE(frames_, nullptr);
        return frames_;
    }
    // A page of memory for buffers, freed after the test.
    unsigned char *buffer()
    {
        buf_ = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
        EXPECT_NE(buf_, nullptr);
        return buf_;
    }
    pa_memory mem;
    long live_ = 0, pages_ = 0;
    page *frames_ = nullptr;
    unsigned char *buf_ = nullptr;
};

TEST_F(Scatterlist, one_page_array_needs_no_chain)
{
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, SG_CHUNK_MAX, GFP_KERNEL), 0);
    EXPECT_EQ(pa_pages_in_use(), pages_ + 1); // taken whole from the page allocator
    EXPECT_EQ(t.data_entries, SG_CHUNK_MAX);
    EXPECT_EQ(t.mapped_entries, SG_CHUNK_MAX);
    // A full array with no chain uses its last slot for data, and that slot carries the end mark.
    sg_entry *last = &t.first_array[SG_CHUNK_MAX - 1];
    EXPECT_TRUE(sg_is_last(last));
    EXPECT_FALSE(sg_is_chain(last));
    EXPECT_EQ(sg_last(t.first_array, SG_CHUNK_MAX), last);
    EXPECT_EQ(sg_nents(t.first_array), (int)SG_CHUNK_MAX);
    sg_free_table(&t);
    EXPECT_EQ(t.first_array, nullptr);
}

TEST_F(Scatterlist, one_more_entry_chains_a_second_array)
{
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, SG_CHUNK_MAX + 1, GFP_KERNEL), 0);
    // The counts cover data entries only; the slot spent on the link is not included.
    EXPECT_EQ(t.data_entries, SG_CHUNK_MAX + 1);
    EXPECT_EQ(t.mapped_entries, SG_CHUNK_MAX + 1);
    // The link takes the last slot, so the first array holds SG_CHUNK_MAX - 1 entries. The
    // displaced entry and the extra one become second[0] and second[1].
    sg_entry *link = &t.first_array[SG_CHUNK_MAX - 1];
    ASSERT_TRUE(sg_is_chain(link));
    EXPECT_FALSE(sg_is_last(link));
    sg_entry *second = sg_chain_ptr(link);
    EXPECT_FALSE(sg_is_last(&second[0]));
    EXPECT_TRUE(sg_is_last(&second[1]));
    // Stepping from the last data entry passes over the link and lands in the second array.
    EXPECT_EQ(sg_next(&t.first_array[SG_CHUNK_MAX - 2]), &second[0]);
    EXPECT_EQ(sg_nents(t.first_array), (int)SG_CHUNK_MAX + 1);
    EXPECT_EQ(sg_last(t.first_array, SG_CHUNK_MAX + 1), &second[1]);
    EXPECT_EQ(sg_nents_for_len(t.first_array, 1), -EINVAL); // all lengths are 0
    sg_free_table(&t);
}

TEST_F(Scatterlist, copies_run_across_the_chain)
{
    const unsigned int n = SG_CHUNK_MAX + 20;
    // Each entry describes one byte of the single page from buffer(), so all n bytes must fit in
    // it.
    static_assert(SG_CHUNK_MAX + 20 <= PAGE_SIZE);
    std::vector<unsigned char> src(n);
    unsigned char *dst = buffer();
    ASSERT_NE(dst, nullptr);
    for (unsigned int i = 0; i < n; i++)
        src[i] = (unsigned char)(i * 7 + 1);
    sg_table t;
    ASSERT_EQ(sg_alloc_table(&t, n, GFP_KERNEL), 0);
    sg_entry *sg;
    unsigned int i;
    for_each_sg(t.first_array, sg, n, i)
        sg_set_buf(sg, &dst[n - 1 - i], 1); // reversed, so order matters
    EXPECT_EQ(sg_copy_from_buffer(t.first_array, n, src.data(), n), n);
    for (i = 0; i < n; i++)
        ASSERT_EQ(dst[n - 1 - i], src[i]) << i;
    std::vector<unsigned char> back(n);
    // Skipping 10 bytes here skips 10 whole one-byte entries, and the copy still has to cross the
    // link. The result is what was left, n - 10, not the size of the buffer offered.
    EXPECT_EQ(sg_pcopy_to_buffer(t.first_array, n, back.data(), n, 10), n - 10);
    EXPECT_EQ(memcmp(back.data(), src.data() + 10, n - 10), 0);
    sg_free_table(&t);
}

TEST_F(Scatterlist, zero_entries_is_invalid_and_leaves_the_table_clear)
{
    sg_table t;
    // Junk in the table first, so the zeros below can only come from the failed call.
    memset(&t, 0x5a, sizeof(t));
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(t.first_array, nullptr);
    EXPECT_EQ(t.data_entries, 0u);
    EXPECT_EQ(t.mapped_entries, 0u);
}

TEST_F(Scatterlist, failure_on_the_second_array_frees_the_first)
{
    sg_table t;
    // The first array is a page; the second comes from the size classes.
    seam_fail_allocations_after(0);
    // The first array keeps SG_CHUNK_MAX - 1 entries, which leaves 97 for a second. The limit of 0
    // stops that one, while the page for the first is not affected by it.
    EXPECT_EQ(sg_alloc_table(&t, SG_CHUNK_MAX + 96, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(t.first_array, nullptr);
    seam_fail_allocations_after(-1);

    // A failure on a third, whole-page array: the first two come back.
    seam_fail_pages_after(2);
    // Two arrays hold 2 * SG_CHUNK_MAX - 2 entries, so SG_CHUNK_MAX + 2 remain and the third array
    // is a full page again. The limit lets two pages through and refuses that one.
    EXPECT_EQ(sg_alloc_table(&t, 3 * SG_CHUNK_MAX, GFP_KERNEL), -ENOMEM);
    EXPECT_EQ(t.first_array, nullptr);
}

TEST_F(Scatterlist, nents_for_len)
{
    unsigned char *buf = buffer();
    ASSERT_NE(buf, nullptr);
    sg_entry sgl[3];
    sg_init_table(sgl, 3);
    sg_set_buf(&sgl[0], buf, 100);
    sg_set_buf(&sgl[1], buf + 100, 200);
    sg_set_buf(&sgl[2], buf + 300, 300);
    // The running totals are 100, 300 and 600. So 100 is covered by one entry, 150 needs a second,
    // and 601 is more than the list holds.
    const std::pair<u64, int> cases[] = {{150, 2}, {600, 3}, {601, -EINVAL}, {0, 0}, {100, 1}};
    for (auto &c : cases)
        EXPECT_EQ(sg_nents_for_len(sgl, c.first), c.second) << c.first;
    EXPECT_EQ(sg_nents(sgl), 3);
}

TEST_F(Scatterlist, copy_splits_an_entry_at_the_page_end)
{
    auto *buf = reinterpret_cast<unsigned char *>(__get_free_pages(GFP_KERNEL, 1));
    ASSERT_NE(buf, nullptr);
    for (int i = 0; i < 200; i++)
        buf[4000 + i] = (unsigned char)i;
    sg_entry sg;
    sg_init_table(&sg, 1);
    // The two pages are consecutive, and 4000 + 200 = 4200 runs 104 bytes into the second.
    sg_set_page(&sg, virt_to_page(buf), 200, 4000);

    // The mapping cursor sees 96 bytes of the first page, then 104.
    sg_mapping_cursor m;
    sg_miter_start(&m, &sg, 1, SG_CURSOR_FROM_LIST);
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.length, 96u);
    EXPECT_EQ(m.addr, buf + 4000);
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.length, 104u);
    EXPECT_EQ(m.addr, buf + 4096);
    EXPECT_FALSE(sg_miter_next(&m));
    sg_miter_stop(&m);

    unsigned char out[256];
    EXPECT_EQ(sg_copy_to_buffer(&sg, 1, out, sizeof(out)), 200u);
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(out[i], i);
    EXPECT_EQ(sg_copy_to_buffer(&sg, 1, out, 50), 50u);
    // A skip past the 200 bytes copies nothing and is not an error.
    EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof(out), 201), 0u);
    // 150 is beyond the 96 bytes of the first piece, so the copy begins 54 bytes into the second
    // page and finds 50 left.
    EXPECT_EQ(sg_pcopy_to_buffer(&sg, 1, out, sizeof(out), 150), 50u);
    EXPECT_EQ(out[0], 150);
    // Clears 100 bytes after a skip of 50, that is buf[4050] to buf[4149], across the page
    // boundary. The bytes on either side must keep their values.
    EXPECT_EQ(sg_zero_buffer(&sg, 1, 100, 50), 100u);
    EXPECT_EQ(buf[4049], 49);
    EXPECT_EQ(buf[4050], 0);
    EXPECT_EQ(buf[4149], 0);
    EXPECT_EQ(buf[4150], 150);
    free_pages(reinterpret_cast<unsigned long>(buf), 1);
}

TEST_F(Scatterlist, offset_beyond_a_page_starts_in_a_later_page)
{
    auto *buf = reinterpret_cast<unsigned char *>(__get_free_pages(GFP_KERNEL, 1));
    ASSERT_NE(buf, nullptr);
    buf[5000] = 0x77;
    sg_entry sg;
    sg_init_table(&sg, 1);
    // 5000 = 4096 + 904, so the data begins 904 bytes into the second page.
    sg_set_page(&sg, virt_to_page(buf), 10, 5000);
    unsigned char out[10];
    EXPECT_EQ(sg_copy_to_buffer(&sg, 1, out, 10), 10u);
    EXPECT_EQ(out[0], 0x77);
    free_pages(reinterpret_cast<unsigned long>(buf), 1);
}

TEST_F(Scatterlist, atomic_cursor_disables_page_faults_while_mapped)
{
    unsigned char *data = buffer();
    ASSERT_NE(data, nullptr);
    sg_entry sg;
    sg_init_one(&sg, data, 64);
    sg_mapping_cursor m;
    sg_miter_start(&m, &sg, 1, SG_CURSOR_ATOMIC | SG_CURSOR_TO_LIST);
    // Starting the cursor maps nothing yet; page faults go off with the first step.
    EXPECT_FALSE(pagefault_disabled());
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_TRUE(pagefault_disabled());
    // Consume only part: the next step continues after it.
    m.consumed = 10;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.addr, data + 10);
    EXPECT_EQ(m.length, 54u);
    // Stopping early is what unmaps the piece and turns page faults back on.
    sg_miter_stop(&m);
    EXPECT_FALSE(pagefault_disabled());

    seam_log_clear();
    // With neither direction flag given, a warning is expected; the log was cleared so that no
    // older one can pass for it.
    sg_miter_start(&m, &sg, 1, 0);
    EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
}

TEST_F(Scatterlist, table_from_pages_merges_consecutive_frames)
{
    page *f = frames();
    ASSERT_NE(f, nullptr);
    page *pages[] = {f, f + 1, f + 2, f + 5};
    sg_table t = {};
    // 100 + 16284 = 16384 fills the four pages exactly. The three consecutive frames become one
    // entry of 3 * 4096 - 100 = 12188 bytes, and the frame after the gap gets its own.
    ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 4, 100, 16284, GFP_KERNEL), 0);
    EXPECT_EQ(t.mapped_entries, 2u);
    sg_entry *s0 = t.first_array;
    EXPECT_EQ(sg_page(s0), pages[0]);
    EXPECT_EQ(s0->offset, 100u);
    EXPECT_EQ(s0->length, 12188u);
    sg_entry *s1 = sg_next(s0);
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(sg_page(s1), pages[3]);
    EXPECT_EQ(s1->offset, 0u);
    EXPECT_EQ(s1->length, 4096u);
    EXPECT_TRUE(sg_is_last(s1));
    sg_free_table(&t);
}

TEST_F(Scatterlist, appending_pages_grows_the_previous_entry)
{
    page *f = frames();
    ASSERT_NE(f, nullptr);
    page *first[] = {f, f + 1};
    page *more[] = {f + 2, f + 6};
    sg_table t = {};
    // The 2 before the flags announces pages still to come, so the end mark is held back.
    sg_entry *last = __sg_alloc_table_from_pages(&t, first, 2, 0, 8192, 8192 * 2, nullptr, 2, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(last));
    EXPECT_FALSE(sg_is_last(last));
    // Handing back the last entry continues the table. Frame f + 2 follows f + 1, so that entry
    // grows to 12288 bytes, within the 16384 limit; f + 6 starts a new one.
    last = __sg_alloc_table_from_pages(&t, more, 2, 0, 8192, 8192 * 2, last, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(last));
    EXPECT_EQ(t.first_array->length, 3u * 4096);
    EXPECT_EQ(sg_page(last), more[1]);
    EXPECT_TRUE(sg_is_last(last));
    EXPECT_EQ(sg_nents(t.first_array), 2);

    seam_log_clear();
    // A segment limit below one page is refused, and so is an offset when continuing from an
    // earlier entry.
    EXPECT_EQ(PTR_ERR(__sg_alloc_table_from_pages(&t, more, 2, 0, 8192, 4095, nullptr, 0, GFP_KERNEL)), -EINVAL);
    EXPECT_EQ(PTR_ERR(__sg_alloc_table_from_pages(&t, more, 2, 8, 8192, 8192, last, 0, GFP_KERNEL)), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
    sg_free_table(&t);
}

TEST_F(Scatterlist, segment_limit_splits_runs)
{
    page *f = frames();
    ASSERT_NE(f, nullptr);
    page *pages[] = {f, f + 1, f + 2};
    sg_table t = {};
    // The frames are consecutive, but the 8192 limit closes the first entry after two pages.
    sg_entry *last = __sg_alloc_table_from_pages(&t, pages, 3, 0, 3 * 4096, 8192, nullptr, 0, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(last));
    EXPECT_EQ(t.first_array[0].length, 8192u);
    EXPECT_EQ(t.first_array[1].length, 4096u);
    EXPECT_EQ(sg_page(&t.first_array[1]), pages[2]);
    sg_free_table(&t);
}

TEST_F(Scatterlist, sgl_alloc_covers_the_length)
{
    unsigned int n = 0;
    sg_entry *sgl = sgl_alloc(10000, GFP_KERNEL, &n);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(sgl[0].length, 4096u);
    EXPECT_EQ(sgl[1].length, 4096u);
    EXPECT_EQ(sgl[2].length, 1808u);
    EXPECT_TRUE(sg_is_last(&sgl[2]));
    // Only the data pages count here; the array of entries takes no page of its own.
    EXPECT_EQ(pa_pages_in_use(), pages_ + 3);
    sgl_free(sgl);

    seam_fail_pages_after(1);
    // Three blocks are needed and only the first is granted, so it must be given back.
    EXPECT_EQ(sgl_alloc_order(3 * 8192, 1, true, GFP_KERNEL, &n), nullptr);
    seam_fail_pages_after(-1);
    // A length of 2^32 must be refused, not cut to 32 bits, where it would read as 0.
    EXPECT_EQ(sgl_alloc_order(1ULL << 32, 0, false, GFP_KERNEL, &n), nullptr);

    // 8193 bytes need a full 8192 block and one more byte. The chain slot is extra and not counted
    // in n.
    sgl = sgl_alloc_order(8193, 1, true, GFP_KERNEL, &n);
    ASSERT_NE(sgl, nullptr);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(sgl[1].length, 1u);
    EXPECT_TRUE(sg_is_last(&sgl[2])); // the chain slot
    sgl_free_order(sgl, 1);
}

TEST_F(Scatterlist, page_iterator_counts_pages_of_each_entry)
{
    page *f = frames();
    ASSERT_NE(f, nullptr);
    const unsigned long base = page_to_pfn(f);
    sg_entry sgl[3];
    sg_init_table(sgl, 3);
    sg_set_page(&sgl[0], f, 100, 4000);    // 2 pages
    sg_set_page(&sgl[1], f + 4, 0, 0);     // none
    sg_set_page(&sgl[2], f + 6, 8192, 0);  // 2 pages
    sg_page_cursor it;
    __sg_page_iter_start(&it, sgl, 3, 0);
    std::vector<unsigned long> pfns;
    while (__sg_page_iter_next(&it))
        pfns.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(pfns, (std::vector<unsigned long>{base, base + 1, base + 6, base + 7}));

    // The offset counts for the bus addresses too: 4000 + 4096 = 8096 touches two pages, though
    // dma_length alone is one.
    sgl[0].dma_length = 4096;
    sgl[0].dma_address = 0x100000;
    __sg_page_iter_start(&it, sgl, 1, 0);
    ASSERT_TRUE(__sg_page_iter_dma_next(&it));
    EXPECT_EQ(sg_page_iter_dma_address(&it), 0x100000u);
    ASSERT_TRUE(__sg_page_iter_dma_next(&it));
    EXPECT_EQ(sg_page_iter_dma_address(&it), 0x101000u);
    EXPECT_FALSE(__sg_page_iter_dma_next(&it));
}

TEST(ScatterlistDeathTest, misuse_is_fatal)
{
    // In this style the child starts the test program anew instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A page address with a mark bit set.
    EXPECT_EXIT(
        {
            sg_entry sg;
            sg_init_table(&sg, 1);
            sg_set_page(&sg, reinterpret_cast<page *>(0x1002), 1, 0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // The n-th entry is not the end of the list.
    EXPECT_EXIT(
        {
            sg_entry sgl[3];
            sg_init_table(sgl, 3);
            (void)sg_last(sgl, 2);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

} // namespace
