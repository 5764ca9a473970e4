// Pipe iterators on a 16-slot ring of fixture pages, and page extraction.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "support/pa_fixture.h"
#include "seam/seam.h"
#include <morvu/uio.h>
#include <morvu/pipe.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>

namespace {
struct pipe_fixture : ::testing::Test {
    pa_memory mem;
    pipe_buf slots[16];
    pipe_info pipe{};
    long pages_before = 0;
    unsigned char src[16 * 4096];

    void SetUp() override
    {
        mem.setup(16);
        memset(slots, 0, sizeof(slots));
        pipe = {};
        pipe.usable_slots = pipe.slot_count = 16;
        pipe.slots = slots;
        for (size_t k = 0; k < sizeof(src); k++)
            src[k] = (unsigned char)(k * 7 + k / 4096);
        pages_before = pa_pages_in_use();
    }
    void TearDown() override
    {
        // The reader's side: release whatever the ring still holds.
        while (pipe.tail != pipe.head)
            pipe_buf_release(&pipe, &slots[pipe.tail++ & 15]);
        // A released anonymous page may be kept back for the next write.
        if (pipe.spare_page)
            put_page(pipe.spare_page);
        EXPECT_EQ(pa_pages_in_use(), pages_before) << "every page reference was dropped";
    }
    pipe_buf &at(u32 idx) { return slots[idx & 15]; }
    const unsigned char *data(u32 idx) { return static_cast<unsigned char *>(page_address(at(idx).page)) + at(idx).offset; }
    static bool warned() { return std::string(seam_log()).find("WARNING") != std::string::npos; }
};
} // namespace

TEST_F(pipe_fixture, copies_fill_pages_and_continue_in_the_last)
{
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    EXPECT_EQ(_copy_to_iter(src, 5000, &it), 5000u);
    EXPECT_EQ(pipe.head, 2u);
    EXPECT_EQ(at(0).len, 4096u);
    EXPECT_EQ(at(1).len, 904u);
    EXPECT_EQ(at(0).ops, &pipe_buf_ops_default);
    EXPECT_EQ(it.head, 1u);
    EXPECT_EQ(it.iov_offset, 904u);
    EXPECT_EQ(_copy_to_iter(src + 5000, 100, &it), 100u);
    EXPECT_EQ(pipe.head, 2u) << "continues in the second page";
    EXPECT_EQ(at(1).len, 1004u);
    EXPECT_EQ(memcmp(data(0), src, 4096), 0);
    EXPECT_EQ(memcmp(data(1), src + 4096, 1004), 0);
    EXPECT_EQ(it.count, (1u << 20) - 5100);
    EXPECT_EQ(iov_iter_npages(&it, 100), 15) << "from the buffer being filled";
    EXPECT_EQ(iov_iter_npages(&it, 3), 3);
    EXPECT_EQ(iov_iter_alignment(&it), it.count | 1004u);
    // Zeroes into the same page, then on.
    EXPECT_EQ(iov_iter_zero(4000, &it), 4000u);
    EXPECT_EQ(at(1).len, 4096u);
    EXPECT_EQ(at(2).len, 908u);
    EXPECT_EQ(data(2)[907], 0);
}

TEST_F(pipe_fixture, a_full_pipe_ends_a_copy_short)
{
    pipe.usable_slots = 3;
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    EXPECT_EQ(_copy_to_iter(src, 4 * 4096, &it), 3 * 4096u);
    EXPECT_EQ(pipe.head, 3u);
    EXPECT_EQ(_copy_to_iter(src, 10, &it), 0u);
    EXPECT_EQ(iov_iter_npages(&it, 10), 0);
}

TEST_F(pipe_fixture, revert_stops_at_start_head_and_releases_past_the_end)
{
    // Two buffers already in the pipe from an earlier writer.
    iov_iter w;
    iov_iter_pipe(&w, ITER_DEST, &pipe, 1 << 20);
    ASSERT_EQ(_copy_to_iter(src, 8192, &w), 8192u);
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    EXPECT_EQ(it.start_head, 2u);
    ASSERT_EQ(_copy_to_iter(src, 10000, &it), 10000u);
    EXPECT_EQ(pipe.head, 5u);
    // Slots 2, 3 full and 4 with 1,808 bytes: 6,000 back ends in slot 2.
    iov_iter_revert(&it, 6000);
    EXPECT_EQ(it.head, 2u);
    EXPECT_EQ(it.iov_offset, 4000u);
    EXPECT_EQ(pipe.head, 3u) << "the buffers past the new end are released";
    EXPECT_EQ(at(2).len, 4000u);
    EXPECT_EQ(at(3).ops, nullptr);
    EXPECT_EQ(at(4).ops, nullptr);
    iov_iter_revert(&it, 4000); // everything this iterator wrote
    EXPECT_EQ(it.head, 2u);
    EXPECT_EQ(it.iov_offset, 0u);
    EXPECT_EQ(pipe.head, 2u) << "down to start_head, not below";
    EXPECT_EQ(at(2).ops, nullptr);
    EXPECT_EQ(at(0).len, 4096u);
    EXPECT_EQ(at(1).len, 4096u);
    EXPECT_EQ(it.count, 1u << 20);
    // The iterator is usable again from there.
    EXPECT_EQ(_copy_to_iter(src, 10, &it), 10u);
    EXPECT_EQ(pipe.head, 3u);
}

TEST_F(pipe_fixture, advance_keeps_only_what_was_used)
{
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    page *pages[4];
    size_t start = 99;
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 3 * 4096, 4, &start), 3 * 4096);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(pipe.head, 3u);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(pages[k], at(k).page);
        put_page(pages[k]);
    }
    iov_iter_advance(&it, 5000); // the caller filled 5,000 bytes
    EXPECT_EQ(it.head, 1u);
    EXPECT_EQ(it.iov_offset, 904u);
    EXPECT_EQ(pipe.head, 2u);
    EXPECT_EQ(at(1).len, 904u);
    EXPECT_EQ(it.count, (1u << 20) - 5000);
    // Allocating the array: pages for the room after the partial buffer.
    page **arr = nullptr;
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 5000, &start), 5000);
    EXPECT_EQ(start, 904u);
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], at(1).page);
    EXPECT_EQ(arr[1], at(2).page);
    put_page(arr[0]);
    put_page(arr[1]);
    kvfree(arr);
}

TEST_F(pipe_fixture, page_handover_merges_contiguous_pieces)
{
    page *p = alloc_page(GFP_KERNEL);
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    EXPECT_EQ(copy_page_to_iter(p, 100, 200, &it), 200u);
    EXPECT_EQ(copy_page_to_iter(p, 300, 50, &it), 50u);
    EXPECT_EQ(pipe.head, 1u);
    EXPECT_EQ(at(0).offset, 100u);
    EXPECT_EQ(at(0).len, 250u);
    EXPECT_EQ(at(0).ops, &pipe_buf_ops_pagecache);
    EXPECT_EQ(page_ref_count(p), 2);
    // Not contiguous: a second buffer; copies never write into the page.
    EXPECT_EQ(copy_page_to_iter(p, 0, 10, &it), 10u);
    EXPECT_EQ(pipe.head, 2u);
    EXPECT_EQ(_copy_to_iter(src, 10, &it), 10u);
    EXPECT_EQ(pipe.head, 3u);
    EXPECT_EQ(at(2).ops, &pipe_buf_ops_default);
    put_page(p);
}

TEST_F(pipe_fixture, an_inconsistent_iterator_is_reported)
{
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    pipe.head = 1; // someone else filled a slot behind the iterator's back
    at(0) = {alloc_page(GFP_KERNEL), 0, 10, &pipe_buf_ops_default, 0, 0};
    seam_log_clear();
    EXPECT_EQ(_copy_to_iter(src, 10, &it), 0u);
    const std::string log = seam_log();
    EXPECT_NE(log.find("idx = 0, offset = 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("head = 1, tail = 0, buffers = 16\n"), std::string::npos);
    EXPECT_NE(log.find(" 0 10]\n"), std::string::npos);
    EXPECT_TRUE(warned());
    size_t start;
    page *pages[1];
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 10, 1, &start), -EFAULT);
    EXPECT_EQ(iov_iter_npages(&it, 4), 0);
    seam_log_clear();
    iov_iter copy;
    EXPECT_EQ(dup_iter(&copy, &it, GFP_KERNEL), nullptr);
    EXPECT_TRUE(warned());
    seam_log_clear();
    EXPECT_EQ(_copy_from_iter(src, 1, &it), 0u);
    EXPECT_TRUE(warned());
    EXPECT_DEATH(iov_iter_pipe(&it, ITER_SOURCE, &pipe, 1), "");
}

TEST_F(pipe_fixture, page_extraction_by_kind)
{
    iov_iter it;
    page *pages[4];
    size_t start = 0;
    // User vectors: the request to pin; no user memory can be pinned yet.
    iovec u = {reinterpret_cast<void *>(0x1ff0), 0x20};
    iov_iter_init(&it, ITER_DEST, &u, 1, 0x20);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 0x20, 4, &start), -EFAULT);
    EXPECT_EQ(start, 0xff0u);
    EXPECT_EQ(gup_seam_last.start, 0x1000u);
    EXPECT_EQ(gup_seam_last.nr_pages, 2);
    EXPECT_EQ(gup_seam_last.gup_flags, FOLL_WRITE);
    iovec three = {reinterpret_cast<void *>(0x1100), 3 * 4096};
    iov_iter_init(&it, ITER_SOURCE, &three, 1, 3 * 4096);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 3 * 4096, 1, &start), -EFAULT);
    EXPECT_EQ(gup_seam_last.nr_pages, 1) << "maxpages 1 asks for one page";
    EXPECT_EQ(gup_seam_last.gup_flags, 0u);
    page **arr = nullptr;
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 3 * 4096, &start), -EFAULT);
    EXPECT_EQ(gup_seam_last.nr_pages, 4);
    EXPECT_EQ(arr, nullptr);
    // Kernel vectors have no pages to give; discard neither.
    unsigned char buf[8];
    kvec k = {buf, 8};
    iov_iter_kvec(&it, ITER_DEST, &k, 1, 8);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 8, 4, &start), -EFAULT);
    iov_iter_discard(&it, ITER_DEST, 8);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 8, 4, &start), -EFAULT);
    // Page vectors: the first piece's page, referenced, never past its end.
    page *run = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
    bvec bv[2] = {{run, 0, 0}, {run, 6000, 3000}};
    iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 6000);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 6000, 4, &start), 1096);
    EXPECT_EQ(start, 3000u);
    EXPECT_EQ(pages[0], run);
    EXPECT_EQ(page_ref_count(run), 2);
    put_page(pages[0]);
    iov_iter_advance(&it, 1096);
    EXPECT_EQ(iov_iter_get_pages_alloc(&it, &arr, 100, &start), 100);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(arr[0], run + 1);
    put_page(arr[0]);
    kvfree(arr);
    EXPECT_EQ(iov_iter_get_pages(&it, pages, 0, 4, &start), 0);
    __free_pages(run, 1);
}

// A splice read hands its lookup's reference to the pipe: the ring, the
// iterator and the page's count end as copy_page_to_iter then put_page
// leave them, for new slots, continued buffers, a clamped count and a full
// ring.
TEST_F(pipe_fixture, a_handed_reference_leaves_what_copy_then_put_leaves)
{
    struct piece {
        size_t off, len;
    };
    const piece pieces[] = {{100, 200}, {300, 50}, {0, 10}, {10, 4086}, {0, 4096}, {0, 100}, {50, 10}};
    struct setup {
        u32 usable;
        size_t count;
    };
    // Room for everything; a count that ends inside the fifth piece; a
    // ring full after three slots.
    const setup setups[] = {{16, 1 << 20}, {16, 4346 + 4000}, {3, 1 << 20}};
    page *p = alloc_page(GFP_KERNEL);
    for (const setup &s : setups) {
        struct outcome {
            size_t got[sizeof(pieces) / sizeof(pieces[0])];
            u32 head;
            pipe_buf bufs[4];
            size_t count, iov_offset;
            int refs;
        } out[2] = {};
        for (int give = 0; give < 2; give++) {
            pipe.usable_slots = s.usable;
            iov_iter it;
            iov_iter_pipe(&it, ITER_DEST, &pipe, s.count);
            outcome &o = out[give];
            for (size_t k = 0; k < sizeof(pieces) / sizeof(pieces[0]); k++) {
                get_page(p); // the lookup's reference
                if (give) {
                    o.got[k] = pipe_iter_give_page(p, pieces[k].off, pieces[k].len, &it);
                } else {
                    o.got[k] = copy_page_to_iter(p, pieces[k].off, pieces[k].len, &it);
                    put_page(p);
                }
            }
            o.head = pipe.head;
            memcpy(o.bufs, slots, sizeof(o.bufs));
            o.count = it.count;
            o.iov_offset = it.iov_offset;
            o.refs = page_ref_count(p);
            while (pipe.tail != pipe.head)
                pipe_buf_release(&pipe, &slots[pipe.tail++ & 15]);
            pipe.head = pipe.tail = 0;
        }
        SCOPED_TRACE(testing::Message() << "usable " << s.usable << ", count " << s.count);
        for (size_t k = 0; k < sizeof(pieces) / sizeof(pieces[0]); k++)
            EXPECT_EQ(out[1].got[k], out[0].got[k]) << "piece " << k;
        EXPECT_EQ(out[1].head, out[0].head);
        EXPECT_EQ(memcmp(out[1].bufs, out[0].bufs, sizeof(out[0].bufs)), 0);
        EXPECT_EQ(out[1].count, out[0].count);
        EXPECT_EQ(out[1].iov_offset, out[0].iov_offset);
        EXPECT_EQ(out[1].refs, out[0].refs);
        EXPECT_EQ(out[1].refs, 1 + (int)out[1].head);
        // Each setup reaches its case: the clamp, the full ring.
        if (s.count < (1 << 20)) {
            EXPECT_EQ(out[1].got[4], 4000u);
        }
        if (s.usable == 3) {
            EXPECT_EQ(out[1].got[5], 0u);
        }
    }
    put_page(p);
}

// A run of whole pages handed on at once leaves the ring, the iterator and
// the references as handing each page on by itself does, and takes no more
// pages than the ring and the count leave room for.
TEST_F(pipe_fixture, a_run_of_whole_pages_leaves_what_one_page_at_a_time_leaves)
{
    struct setup {
        u32 usable;
        size_t count;
        size_t lead; // bytes of a part page handed on before the run
        u32 tail;    // where the ring starts
        u32 room;
    };
    // A fresh ring; after a part page; a count ending inside the third
    // page; a ring with three slots left; a ring that wraps; nothing left.
    const setup setups[] = {{16, 1 << 20, 0, 0, 16}, {16, 1 << 20, 100, 0, 15}, {16, 2 * 4096 + 10, 0, 0, 2},
                            {4, 1 << 20, 10, 0, 3},  {16, 1 << 20, 0, 13, 16},  {1, 1 << 20, 10, 0, 0}};
    page *pages[16];
    for (page *&p : pages)
        p = alloc_page(GFP_KERNEL);
    for (const setup &s : setups) {
        SCOPED_TRACE(testing::Message() << "usable " << s.usable << ", count " << s.count << ", lead " << s.lead
                                        << ", tail " << s.tail);
        struct outcome {
            u32 head, it_head;
            pipe_buf bufs[16];
            size_t count, iov_offset;
            int refs[16];
        } out[2] = {};
        u32 room = 0;
        for (int run = 0; run < 2; run++) {
            pipe.usable_slots = s.usable;
            pipe.head = pipe.tail = s.tail;
            iov_iter it;
            iov_iter_pipe(&it, ITER_DEST, &pipe, s.count);
            if (s.lead) {
                get_page(pages[15]);
                ASSERT_EQ(pipe_iter_give_page(pages[15], 0, s.lead, &it), s.lead);
            }
            const u32 n = pipe_iter_room_for_pages(&it);
            if (run)
                room = n;
            for (u32 k = 0; k < n; k++)
                get_page(pages[k]); // the lookups' references
            if (run) {
                pipe_iter_give_pages(pages, n, &it);
            } else {
                for (u32 k = 0; k < n; k++)
                    ASSERT_EQ(pipe_iter_give_page(pages[k], 0, 4096, &it), 4096u);
            }
            outcome &o = out[run];
            o.head = pipe.head;
            o.it_head = it.head;
            memcpy(o.bufs, slots, sizeof(o.bufs));
            o.count = it.count;
            o.iov_offset = it.iov_offset;
            for (int k = 0; k < 16; k++)
                o.refs[k] = page_ref_count(pages[k]);
            while (pipe.tail != pipe.head)
                pipe_buf_release(&pipe, &slots[pipe.tail++ & 15]);
            memset(slots, 0, sizeof(slots));
        }
        EXPECT_EQ(room, s.room);
        EXPECT_EQ(out[1].head, out[0].head);
        EXPECT_EQ(out[1].head, s.tail + (s.lead ? 1 : 0) + s.room);
        EXPECT_EQ(out[1].it_head, out[0].it_head);
        EXPECT_EQ(memcmp(out[1].bufs, out[0].bufs, sizeof(out[0].bufs)), 0);
        EXPECT_EQ(out[1].count, out[0].count);
        EXPECT_EQ(out[1].iov_offset, out[0].iov_offset);
        EXPECT_EQ(memcmp(out[1].refs, out[0].refs, sizeof(out[0].refs)), 0);
    }
    // An iterator behind the pipe's back gets no room, and a run of none
    // changes nothing.
    pipe.usable_slots = 16;
    pipe.head = pipe.tail = 0;
    iov_iter it;
    iov_iter_pipe(&it, ITER_DEST, &pipe, 1 << 20);
    pipe.head = 1;
    at(0) = {alloc_page(GFP_KERNEL), 0, 10, &pipe_buf_ops_default, 0, 0};
    EXPECT_EQ(pipe_iter_room_for_pages(&it), 0u);
    pipe_iter_give_pages(pages, 0, &it);
    EXPECT_EQ(pipe.head, 1u);
    EXPECT_EQ(it.count, 1u << 20);
    for (page *p : pages)
        put_page(p);
}
