// Splitting to the queue limits, segment counting, the merge rules and
// scatter lists, over a fake memory map.
#include <vector>
#include "block_fixture.h"
#include <morvu/scatterlist.h>

TEST(blk_merge, a_one_page_bio_is_never_split_without_chunks)
{
    fake_pages pg;
    fake_queue fq;
    // One sector is far below the bio's 8, yet the answer is 0, meaning no split: a single vector
    // within a page is passed whole without looking at this limit.
    fq.q.limits.max_sectors = 1;
    test_bio t(&fq.disk, req_op_read, 0);
    t.add(pg[0], 4096);
    unsigned segs = 0;
    EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), 0u);
    EXPECT_EQ(segs, 1u);
    // With chunks the slow path runs and the limits cut it.
    fq.q.limits.chunk_sectors = 4;
    // Raised to 255 so that the chunk is what cuts. From sector 0 the first chunk ends at sector
    // 4, and the split falls there.
    fq.q.limits.max_sectors = 255;
    EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), 4u);
}

// The submission's count of a bio the limits do not cut: the in-line
// answer for one vector inside a page equals the walk's, and the rest
// goes to the walk.
TEST(blk_merge, the_submission_counts_segments_as_the_walk_does)
{
    fake_pages pg;
    // The rows stay below the queue limits, so the bio is not cut and the two counts can be
    // compared. The last row ends exactly at the page's end, 3584 + 512 = 4096, the edge of what
    // the in-line answer may take.
    const struct {
        u32 op;
        unsigned nvec, off, len;
        u32 chunk;
    } cases[] = {
        {req_op_read, 1, 0, 4096, 0},   {req_op_write, 1, 512, 1024, 0}, {req_op_read, 1, 0, 4096, 64},
        {req_op_read, 2, 0, 4096, 0},   {req_op_write, 3, 0, 2048, 0},   {req_op_read, 1, 1024, 1024, 16},
        {req_op_write, 1, 3584, 512, 0},
    };
    for (auto &c : cases) {
        fake_queue fq;
        fq.q.limits.chunk_sectors = c.chunk;
        test_bio t(&fq.disk, c.op, 0);
        for (unsigned i = 0; i < c.nvec; i++)
            t.add(pg[4 * i], c.len, c.off);
        // 99 is no valid answer for these rows, so a count that was not written shows up as a
        // mismatch. The same start value is used for the second counter.
        unsigned want = 99;
        EXPECT_EQ(bio_split_position(&fq.q, &t.b, &want), 0u);
        unsigned segs = 99;
        bio *b = &t.b;
        queue_split_counted(&b, &segs);
        // The call may put another bio in the caller's pointer when it splits. An unchanged
        // pointer means that the bio went through whole.
        EXPECT_EQ(b, &t.b) << c.nvec << " " << c.off << " " << c.chunk;
        EXPECT_EQ(segs, want) << c.nvec << " " << c.off << " " << c.chunk;
        EXPECT_EQ(segs, c.nvec) << c.nvec << " " << c.off << " " << c.chunk;
    }
}

TEST(blk_merge, a_discard_is_cut_so_the_rest_starts_on_the_granularity)
{
    fake_queue fq;
    fq.q.limits.max_discard_sectors = 256;
    fq.q.limits.discard_granularity = 8 * 512;
    // From sector 3 the limit of 256 would end at 259, which is 3 past a multiple of the 8-sector
    // granularity. Cutting 3 less gives 253, and the rest starts at sector 256.
    test_bio t(&fq.disk, req_op_discard, 3);
    t.b.iter.size = 1000 * 512;
    unsigned segs = 0;
    EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), 253u);
    EXPECT_EQ(segs, 1u);
    // From sector 0 the full 256 already ends on the granularity, so nothing is taken off. With
    // the size also at 256 sectors there is no rest, and the answer is 0.
    t.b.iter.sector = 0;
    EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), 256u);
    t.b.iter.size = 256 * 512;
    EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), 0u);
    // Write-zeroes carries no data and counts no segments, unlike a discard, which counts one. Its
    // 100 sectors are cut at its own limit of 64.
    test_bio wz(&fq.disk, req_op_write_zeroes, 0);
    wz.b.iter.size = 100 * 512;
    fq.q.limits.max_write_zeroes_sectors = 64;
    EXPECT_EQ(bio_split_position(&fq.q, &wz.b, &segs), 64u);
    EXPECT_EQ(segs, 0u);
}

TEST(blk_merge, data_bios_split_on_sectors_segments_and_gaps)
{
    fake_pages pg;
    // want_split is the length of the front part in sectors, with 0 for no split, and want_segs
    // counts the segments of that part. In the gap row the first vector ends at 2048, off the
    // 4096-byte boundary, so the second may not follow it and the cut comes after 4 sectors.
    // Vectors on adjacent pages still count one segment each.
    const struct {
        const char *what;
        u32 max_sectors, max_segments, virt_mask;
        unsigned lens[3], pages[3];
        unsigned want_split, want_segs;
    } cases[] = {
        {"fits", 255, 128, 0, {4096, 4096, 4096}, {0, 4, 8}, 0, 3},
        {"sectors", 16, 128, 0, {4096, 4096, 4096}, {0, 4, 8}, 16, 2},
        {"segments", 255, 2, 0, {4096, 4096, 4096}, {0, 4, 8}, 16, 2},
        {"gap", 255, 128, 4095, {2048, 4096, 4096}, {0, 4, 8}, 4, 1},
        {"contiguous", 255, 128, 0, {4096, 4096, 4096}, {0, 1, 2}, 0, 3},
    };
    for (auto &c : cases) {
        fake_queue fq;
        fq.q.limits.max_sectors = c.max_sectors;
        fq.q.limits.max_segments = (u16)c.max_segments;
        fq.q.limits.virt_boundary_mask = c.virt_mask;
        test_bio t(&fq.disk, req_op_write, 0);
        for (int i = 0; i < 3; i++)
            t.add(pg[c.pages[i]], c.lens[i]);
        unsigned segs = 0;
        EXPECT_EQ(bio_split_position(&fq.q, &t.b, &segs), c.want_split) << c.what;
        EXPECT_EQ(segs, c.want_segs) << c.what;
    }
}

TEST(blk_merge, a_vector_across_a_boundary_counts_a_segment_per_window)
{
    fake_pages pg;
    fake_queue fq;
    fq.q.limits.segment_boundary_mask = 0xfff;
    // With 4096-byte windows, 8192 bytes from offset 2048 fall into pieces of 2048, 4096 and 2048.
    bio_vector bv = {pg[0], 8192, 2048};
    unsigned segs = 0, sectors = 0;
    EXPECT_FALSE(split_segments(&fq.q, &bv, &segs, &sectors, 128, 255));
    EXPECT_EQ(segs, 3u);
    EXPECT_EQ(sectors, 16u);
    // Both counters are running totals that the function adds to, so they start from zero again
    // for the second call.
    segs = sectors = 0;
    // Room for two segments takes 2048 + 4096 = 6144 bytes, which is 12 sectors. True tells the
    // caller that the vector did not fit whole.
    EXPECT_TRUE(split_segments(&fq.q, &bv, &segs, &sectors, 2, 255));
    EXPECT_EQ(sectors, 12u);
    // The room left up to the next boundary: 4096 - 100 = 3996. Once the mask covers all 32 bits,
    // the maximum segment size of 65536 decides instead.
    EXPECT_EQ(segment_size_at(&fq.q, 4096 + 100), 3996u);
    fq.q.limits.segment_boundary_mask = 0xffffffffu;
    EXPECT_EQ(segment_size_at(&fq.q, 0), 65536u);
}

TEST(blk_merge, compatibility_needs_the_same_operation_disk_hint_and_priority)
{
    fake_pages pg;
    fake_queue fq;
    test_bio rb(&fq.disk, req_op_write, 0);
    rb.add(pg[0], 4096);
    test_rq rq(fq, &rb.b);
    test_bio b(&fq.disk, req_op_write, 8);
    b.add(pg[1], 4096);
    EXPECT_TRUE(rq_merge_ok(&rq.r, &b.b));
    EXPECT_EQ(merge_position(&rq.r, &b.b), elv_back_merge);
    // From sector 0 the bio would end at 8, while the request starts at 0, so it joins at neither
    // end.
    b.b.iter.sector = 0;
    EXPECT_EQ(merge_position(&rq.r, &b.b), elv_no_merge);
    b.b.iter.sector = 8;
    b.b.opf = req_op_read;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    b.b.opf = req_op_write | op_fua;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    // Each difference is put back before the next one is tried, so every refusal has one cause.
    b.b.opf = req_op_write;
    b.b.write_hint = 2;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    b.b.write_hint = 0;
    b.b.ioprio = 1;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    b.b.ioprio = 0;
    b.b.opf = req_op_write | op_meta;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    b.b.opf = req_op_write;
    // A request that was started may already be with the driver, so its length must not grow any
    // more.
    rq.r.state_flags |= rqf::started;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    rq.r.state_flags = 0;
    gendisk other{};
    b.b.disk = &other;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
}

// Metadata and swap I/O are one class: a bio of it joins a request of it
// whichever of the two bits each carries, never a request without either.
TEST(blk_merge, metadata_and_swap_bios_merge_only_within_their_class)
{
    const u32 flags[] = {0, op_meta, op_swap, op_meta | op_swap};
    for (u32 rf : flags)
        for (u32 bf : flags) {
            fake_pages pg;
            fake_queue fq;
            test_bio rb(&fq.disk, req_op_write | rf, 0);
            rb.add(pg[0], 4096);
            test_rq rq(fq, &rb.b);
            test_bio b(&fq.disk, req_op_write | bf, 8);
            b.add(pg[1], 4096);
            // Compares whether the flags are zero, not which bits are set. A bio with op_swap
            // joins a request with op_meta, while a bio with no flag does not.
            const bool same_class = !rf == !bf;
            EXPECT_EQ(rq_merge_ok(&rq.r, &b.b), same_class) << rf << " " << bf;
            EXPECT_EQ(bio_back_merge(&rq.r, &b.b, 1), same_class) << rf << " " << bf;
            EXPECT_EQ(rq.r.data_len, same_class ? 8192u : 4096u) << rf << " " << bf;
        }
    // A different group never merges, whatever the class.
    fake_pages pg;
    fake_queue fq;
    test_bio rb(&fq.disk, req_op_write, 0);
    rb.add(pg[0], 4096);
    test_rq rq(fq, &rb.b);
    test_bio b(&fq.disk, req_op_write, 8);
    b.add(pg[1], 4096);
    int group;
    // The address of a local serves as a group that differs from the request's.
    b.b.blkg = &group;
    EXPECT_FALSE(rq_merge_ok(&rq.r, &b.b));
    EXPECT_FALSE(bio_back_merge(&rq.r, &b.b, 1));
    // The local is declared after b and goes away first, so the pointer is cleared before b is
    // torn down.
    b.b.blkg = nullptr;
}

TEST(blk_merge, only_multi_range_queues_merge_discards_as_ranges)
{
    fake_queue fq;
    fq.q.limits.max_discard_sectors = 1024;
    test_bio d1(&fq.disk, req_op_discard, 0);
    d1.b.iter.size = 4096;
    test_rq rq(fq, &d1.b);
    // Sector 100 does not touch the first discard, which ends at 8. The pair can join only as
    // separate ranges, and that needs a limit of more than one discard segment.
    test_bio d2(&fq.disk, req_op_discard, 100);
    d2.b.iter.size = 4096;
    EXPECT_EQ(merge_position(&rq.r, &d2.b), elv_no_merge);
    fq.q.limits.max_discard_segments = 4;
    EXPECT_EQ(merge_position(&rq.r, &d2.b), elv_discard_merge);
    EXPECT_TRUE(bio_discard_merge(&fq.q, &rq.r, &d2.b));
    EXPECT_EQ(rq.r.phys_segments, 2u);
    EXPECT_EQ(rq.r.data_len, 8192u);
    // For discards the recount has no data vectors to walk and counts one range for each bio,
    // which has to match the count kept by the merge.
    EXPECT_EQ(recount_segments(&rq.r), 2u);
}

TEST(blk_merge, back_and_front_merges_respect_size_and_segment_limits)
{
    fake_pages pg;
    fake_queue fq;
    fq.q.limits.max_sectors = 16;
    test_bio first(&fq.disk, req_op_write, 8);
    first.add(pg[0], 4096);
    test_rq rq(fq, &first.b);
    test_bio back(&fq.disk, req_op_write, 16);
    back.add(pg[4], 4096);
    // The limit counts the sum of both: 8 + 8 sectors fill the 16 exactly. The front bio would
    // make it 24, and that refusal also marks the request with op_nomerge.
    EXPECT_EQ(bio_merge_into(&fq.q, &rq.r, &back.b, 1, true), bio_merge_ok);
    EXPECT_EQ(rq.r.data_len, 8192u);
    EXPECT_EQ(rq.r.biotail, &back.b);
    test_bio front(&fq.disk, req_op_write, 0);
    front.add(pg[8], 4096);
    EXPECT_EQ(bio_merge_into(&fq.q, &rq.r, &front.b, 1, true), bio_merge_failed);
    EXPECT_TRUE(rq.r.op_flags & op_nomerge);
    // Takes off the mark left by the size refusal, so the segment limit is tried on a request
    // without it.
    rq.r.op_flags &= ~op_nomerge;
    fq.q.limits.max_sectors = 255;
    // The request already holds two segments, so a third is refused although 24 sectors are now
    // within the size limit. With room for three the same bio goes in.
    fq.q.limits.max_segments = 2;
    EXPECT_EQ(bio_merge_into(&fq.q, &rq.r, &front.b, 1, true), bio_merge_failed);
    fq.q.limits.max_segments = 3;
    EXPECT_EQ(bio_merge_into(&fq.q, &rq.r, &front.b, 1, true), bio_merge_ok);
    // A front merge moves the request's start back to the bio's sector and makes that bio the
    // head, while a back merge changes the tail.
    EXPECT_EQ(rq.r.sector, 0ull);
    EXPECT_EQ(rq.r.bio, &front.b);
    EXPECT_EQ(rq.r.phys_segments, 3u);
}

TEST(blk_merge, differing_fail_fast_bits_make_a_mixed_merge_and_bios_keep_theirs)
{
    fake_pages pg;
    fake_queue fq;
    test_bio a(&fq.disk, req_op_write | failfast_dev, 0);
    a.add(pg[0], 4096);
    test_rq rq(fq, &a.b);
    test_bio b(&fq.disk, req_op_write, 8);
    b.add(pg[4], 4096);
    ASSERT_TRUE(bio_back_merge(&rq.r, &b.b, 1));
    // The request has one set of flags and can no longer speak for both bios. The mark sends later
    // code to the bios' own bits.
    EXPECT_TRUE(rq.r.state_flags & rqf::mixed_merge);
    EXPECT_TRUE(a.b.opf & failfast_dev);
    EXPECT_FALSE(b.b.opf & failfast_dev);
    // An error may fail just the leading part that shares the fail-fast setting. The count stops
    // before the second bio, which asked for no fast failure, and gives 4096 of the 8192 bytes.
    EXPECT_EQ(blk_rq_err_bytes(&rq.r), 4096u);
}

namespace {

// Appends in array order, so the last element is the newest and sits at the tail, where the list
// merge begins its search. The list does not own the requests, and the caller frees them after its
// last use.
void link_requests(list_head *list, test_rq **rqs, unsigned n)
{
    INIT_LIST_HEAD(list);
    for (unsigned i = 0; i < n; i++)
        list_add_tail(&rqs[i]->r.queue_link, list);
}

} // namespace

TEST(blk_merge, a_list_merge_looks_at_the_eight_newest_requests_only)
{
    fake_pages pg;
    fake_queue fq;
    std::vector<test_bio *> bios;
    test_rq *rqs[9];
    // Requests start 100 sectors apart and are 8 long, so no two touch and a bio can match just
    // the one it was made for.
    for (unsigned i = 0; i < 9; i++) {
        bios.push_back(new test_bio(&fq.disk, req_op_write, (u64)i * 100));
        bios.back()->add(pg[i * 2], 4096);
        rqs[i] = new test_rq(fq, &bios.back()->b);
    }
    list_head list;
    link_requests(&list, rqs, 9);
    test_bio oldest(&fq.disk, req_op_write, 8); // after the first, the ninth newest
    oldest.add(pg[40], 4096);
    EXPECT_FALSE(blk_bio_list_merge(&fq.q, &list, &oldest.b, 1));
    // Sector 108 follows the request at 100, index 1, which is the eighth counted from the tail
    // and so the last one looked at.
    test_bio eighth(&fq.disk, req_op_write, 108);
    eighth.add(pg[42], 4096);
    EXPECT_TRUE(blk_bio_list_merge(&fq.q, &list, &eighth.b, 1));
    EXPECT_EQ(rqs[1]->r.data_len, 8192u);
    for (unsigned i = 0; i < 9; i++) {
        // The request goes first because it still points to its bio.
        delete rqs[i];
        delete bios[i];
    }
}

TEST(blk_merge, joining_requests_needs_contiguity_and_room)
{
    fake_pages pg;
    fake_queue fq;
    test_bio a(&fq.disk, req_op_write, 0), b(&fq.disk, req_op_write, 8);
    a.add(pg[0], 4096);
    b.add(pg[1], 4096);
    test_rq ra(fq, &a.b), rb(fq, &b.b);
    rb.r.start_time_ns = 5;
    ra.r.start_time_ns = 9;
    // In this order the second request would have to start at 16, but it starts at 0, so nothing
    // is joined and null comes back.
    EXPECT_EQ(merge_requests(&fq.q, &rb.r, &ra.r), nullptr);
    // The return value is the request that was absorbed, which the caller then has to release.
    EXPECT_EQ(merge_requests(&fq.q, &ra.r, &rb.r), &rb.r);
    EXPECT_EQ(ra.r.data_len, 8192u);
    // The joined request keeps the earlier of the two start times, min(9, 5), so the time already
    // spent waiting stays in the accounting.
    EXPECT_EQ(ra.r.start_time_ns, 5ull);
    // The bios now belong to the first request. Clearing the pointer keeps the absorbed one from
    // completing them a second time.
    EXPECT_EQ(rb.r.bio, nullptr);
    EXPECT_EQ(ra.r.phys_segments, 2u);
    EXPECT_EQ(recount_segments(&ra.r), 2u);
}

TEST(blk_merge, scatter_lists_join_contiguous_vectors_and_cut_at_boundaries)
{
    fake_pages pg;
    fake_queue fq;
    // Windows of 8 KiB. The first bio fills one, so the page after it starts a new entry although
    // the memory is contiguous. The last vector lies elsewhere and makes the third.
    fq.q.limits.segment_boundary_mask = 0x1fff;
    test_bio a(&fq.disk, req_op_write, 0), b(&fq.disk, req_op_write, 16);
    a.add(pg[0], 8192, 0);
    b.add(pg[2], 4096, 0).add(pg[5], 1024, 512);
    test_rq rq(fq, &a.b);
    // The second bio is chained by hand, so the tail, the byte count and the segment count all
    // have to be brought along here, as a merge would do.
    rq.r.biotail->next = &b.b;
    rq.r.biotail = &b.b;
    rq.r.data_len += b.b.iter.size;
    rq.r.phys_segments = (u16)recount_segments(&rq.r);
    sg_entry sgl[8];
    // Puts the end mark on the eighth entry. Mapping has to leave it on the last one used, or a
    // driver walking the list would run on into empty entries.
    sg_init_table(sgl, 8);
    sg_entry *last = nullptr;
    int n = __blk_rq_map_sg(&fq.q, &rq.r, sgl, &last);
    EXPECT_EQ(n, 3);
    // Drivers size their lists by phys_segments, so the mapping may use fewer entries than that
    // but not more.
    EXPECT_LE((unsigned)n, rq.r.phys_segments);
    EXPECT_EQ(sgl[0].length, 8192u);
    EXPECT_EQ(sgl[1].length, 4096u);
    EXPECT_EQ(sgl[2].length, 1024u);
    EXPECT_EQ(sgl[2].offset, 512u);
    EXPECT_TRUE(sg_is_last(&sgl[2]));
    EXPECT_EQ(last, &sgl[2]);
}

// A back merge that fits the maximum sectors is still refused across a
// chunk boundary, over a virtual-boundary gap, and for a pass-through
// request beyond the hardware maximum.
TEST(blk_merge, a_back_merge_keeps_chunk_gap_and_passthrough_limits)
{
    // The request covers sectors 8 to 15 and the bio 16 to 23. With chunks of 16 the join would
    // cross sector 16, while with chunks of 32 both lie in the first. In the gap row the bio
    // starts 512 bytes into its page, off the 4096-byte boundary. A pass-through request is
    // measured against max_hw, so 16 sectors fail at 8 and fit at 16.
    const struct {
        const char *name;
        u32 chunk, virt_mask, back_offset;
        bool passthrough;
        u32 max_hw;
        int want;
    } cases[] = {
        {"plain", 0, 0, 0, false, 255, bio_merge_ok},
        {"across a chunk", 16, 0, 0, false, 255, bio_merge_failed},
        {"inside a chunk", 32, 0, 0, false, 255, bio_merge_ok},
        {"gap", 0, 4095, 512, false, 255, bio_merge_failed},
        {"no gap", 0, 4095, 0, false, 255, bio_merge_ok},
        {"pass-through over the hardware maximum", 0, 0, 0, true, 8, bio_merge_failed},
        {"pass-through within it", 0, 0, 0, true, 16, bio_merge_ok},
    };
    for (const auto &c : cases) {
        fake_pages pg;
        fake_queue fq;
        fq.q.limits.max_sectors = 255;
        fq.q.limits.max_hw_sectors = c.max_hw;
        fq.q.limits.chunk_sectors = c.chunk;
        fq.q.limits.virt_boundary_mask = c.virt_mask;
        test_bio first(&fq.disk, req_op_write, 8);
        first.add(pg[0], 4096);
        test_rq rq(fq, &first.b);
        // Only the low eight bits, which hold the operation, are replaced. The bio gets the same
        // word below, so the two do not differ in their flags.
        if (c.passthrough)
            rq.r.op_flags = (rq.r.op_flags & ~0xffu) | req_op_drv_out;
        test_bio back(&fq.disk, req_op_write, 16);
        back.add(pg[4], 4096 - c.back_offset, c.back_offset);
        if (c.passthrough)
            back.b.opf = rq.r.op_flags;
        EXPECT_EQ(bio_back_merge(&rq.r, &back.b, 1) ? bio_merge_ok : bio_merge_failed, c.want) << c.name;
    }
}

// The plug's in-line back merge and the general merge agree on where a bio
// joins: only a bio starting at the request's end, across a high word's
// change and across the 64-bit wrap as well.
TEST(blk_merge, the_plugs_back_merge_takes_exactly_the_adjacent_bio_at_edge_sectors)
{
    const u64 top = ~0ull;
    // Each request is 8 sectors long. From 0xfffffff8 the end carries into the high word and gives
    // 0x100000000, so a bio at 0 matches the low word and still must not join. From top - 7 the
    // sum wraps, and 0 is then the right neighbour.
    const struct {
        u64 start, next;
        bool joins;
    } cases[] = {
        {8, 16, true},
        {8, 15, false},
        {8, 17, false},
        {0xfffffff8ull, 0x100000000ull, true},
        {0xfffffff8ull, 0, false},
        {0xfffffff8ull, 0x200000000ull, false},
        {0x1fffffff8ull, 0x200000000ull, true},
        {0x1fffffff8ull, 0x100000000ull, false},
        {top - 7, 0, true},
        {top - 7, 0x100000000ull, false},
        {0, 0x100000008ull, false},
    };
    fake_pages pg;
    for (const auto &c : cases) {
        for (int general = 0; general < 2; general++) {
            // Queue, request and bios are built anew for both ways, because a merge that succeeds
            // changes the request.
            fake_queue fq;
            test_bio first(&fq.disk, req_op_write, c.start);
            first.add(pg[0], 4096);
            test_rq rq(fq, &first.b);
            test_bio next(&fq.disk, req_op_write, c.next);
            next.add(pg[4], 4096);
            const bool joined = general ? bio_merge_into(&fq.q, &rq.r, &next.b, 1, true) == bio_merge_ok
                                        : plug_back_merge_plain(&fq.q, &rq.r, &next.b, 1);
            EXPECT_EQ(joined, c.joins) << std::hex << c.start << " " << c.next << " " << general;
            // A refused merge has to leave length and tail as they were. The start stays the same
            // in either case, since a back merge does not move it.
            EXPECT_EQ(rq.r.data_len, joined ? 8192u : 4096u);
            EXPECT_EQ(rq.r.biotail, joined ? &next.b : &first.b);
            EXPECT_EQ(rq.r.sector, c.start);
        }
    }
}
