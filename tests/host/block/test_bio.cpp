// Bios: size classes, iteration by page and by segment, advancing, page
// merging against a fake memory map, chains and the bio lists.
#include <vector>
#include "block_fixture.h"
#include <morvu/blk-cgroup.h>

TEST(bio, a_vector_count_takes_the_smallest_class_that_holds_it)
{
    const struct {
        unsigned n;
        int cls;
    } cases[] = {{0, -1}, {1, 0}, {2, 1}, {4, 1}, {5, 2}, {16, 2}, {17, 3}, {64, 3},
                 {65, 4}, {128, 4}, {129, 5}, {256, 5}, {257, -1}};
    for (auto &c : cases)
        EXPECT_EQ(bio_vec_class(c.n), c.cls) << c.n;
    const char *names[] = {"biovec-1", "biovec-4", "biovec-16", "biovec-64", "biovec-128", "biovec-max"};
    for (unsigned i = 0; i < 6; i++)
        EXPECT_STREQ(bio_vec_class_name(i), names[i]);
    EXPECT_EQ(bio_vec_class_size(5), 256u);
}

TEST(bio, page_iteration_cuts_multi_page_segments_at_page_ends)
{
    fake_pages pg;
    test_bio t(nullptr, req_op_read, 0);
    t.add(pg[0], 6144, 1024).add(pg[8], 512, 0);
    std::vector<std::pair<unsigned, unsigned>> seen; // page index, length
    bio_vector bv;
    bio_iter it;
    bio_for_each_segment(bv, &t.b, it)
        seen.push_back({(unsigned)(bv.page - pg[0]), bv.len});
    std::vector<std::pair<unsigned, unsigned>> want = {{0, 3072}, {1, 3072}, {8, 512}};
    EXPECT_EQ(seen, want);
    unsigned mvecs = 0;
    bio_for_each_mvec(bv, &t.b, it)
        mvecs++;
    EXPECT_EQ(mvecs, 2u);
    bio_vector last = bio_last_mvec(&t.b);
    EXPECT_EQ(last.page, pg[8]);
}

TEST(bio, advancing_moves_the_index_and_the_bytes_done)
{
    fake_pages pg;
    test_bio t(nullptr, req_op_read, 8);
    t.add(pg[0], 4096).add(pg[4], 4096).add(pg[8], 4096);
    bio_advance(&t.b, 6144);
    EXPECT_EQ(t.b.iter.idx, 1u);
    EXPECT_EQ(t.b.iter.done, 2048u);
    EXPECT_EQ(t.b.iter.sector, 20ull);
    EXPECT_EQ(t.b.iter.size, 6144u);
    bio_vector first = bio_first_mvec(&t.b);
    EXPECT_EQ(first.offset, 2048u);
    EXPECT_EQ(first.len, 2048u);
    bio_advance(&t.b, 2048);
    EXPECT_EQ(t.b.iter.idx, 2u);
    EXPECT_EQ(t.b.iter.done, 0u);
}

TEST(bio, advancing_past_the_end_warns_once_and_empties_the_iterator)
{
    fake_pages pg;
    test_bio t(nullptr, req_op_read, 100);
    t.add(pg[0], 4096);
    seam_log_clear();
    bio_advance(&t.b, 5000);
    EXPECT_EQ(t.b.iter.size, 0u);
    EXPECT_EQ(t.b.iter.sector, 109ull);
    EXPECT_TRUE(block_log_has("Attempted to advance past end of bvec iter"));
    // Write-same advances its size only.
    test_bio ws(nullptr, req_op_write_same, 0);
    ws.add(pg[0], 512);
    ws.b.iter.size = 8192;
    bio_advance(&ws.b, 4096);
    EXPECT_EQ(ws.b.iter.idx, 0u);
    EXPECT_EQ(ws.b.iter.size, 4096u);
}

// The in-line step against the general one, on the same bio from the
// same position: every field of the iterator agrees (past the end too).
TEST(bio, the_usual_advance_lands_where_the_general_one_does)
{
    fake_pages pg;
    const struct {
        u32 op;
        unsigned first, bytes; // bytes taken before, then the step
    } cases[] = {
        {req_op_read, 0, 0},          {req_op_read, 0, 512},      {req_op_read, 0, 4096},
        {req_op_read, 0, 6144},       {req_op_read, 1024, 3072},  {req_op_write, 2048, 10240},
        {req_op_write, 0, 12288},     {req_op_read, 4096, 8192},  {req_op_discard, 0, 4096},
        {req_op_write_zeroes, 0, 512}, {req_op_write_same, 0, 1024}, {req_op_read, 8192, 8192},
    };
    for (auto &c : cases) {
        test_bio t(nullptr, c.op, 40);
        t.add(pg[0], 4096).add(pg[4], 2048, 1024).add(pg[8], 6144);
        bio_advance_iter(&t.b, &t.b.iter, c.first);
        bio_iter want = t.b.iter;
        bio_advance_iter(&t.b, &want, c.bytes);
        bio_advance(&t.b, c.bytes);
        EXPECT_EQ(t.b.iter.sector, want.sector) << c.op << " " << c.first << " " << c.bytes;
        EXPECT_EQ(t.b.iter.size, want.size) << c.op << " " << c.first << " " << c.bytes;
        EXPECT_EQ(t.b.iter.idx, want.idx) << c.op << " " << c.first << " " << c.bytes;
        EXPECT_EQ(t.b.iter.done, want.done) << c.op << " " << c.first << " " << c.bytes;
    }
}

TEST(bio, ranges_merge_when_physically_and_descriptor_contiguous)
{
    fake_pages pg;
    test_bio t(nullptr, req_op_write, 0);
    t.add(pg[2], 1024, 3072);
    bool same = true;
    // The next page's start continues the vector.
    EXPECT_TRUE(__bio_try_merge_page(&t.b, pg[3], 512, 0, &same));
    EXPECT_FALSE(same);
    // Within the same page.
    EXPECT_TRUE(__bio_try_merge_page(&t.b, pg[3], 512, 512, &same));
    EXPECT_TRUE(same);
    // A gap in the page: no merge.
    EXPECT_FALSE(__bio_try_merge_page(&t.b, pg[3], 512, 2048, &same));
    EXPECT_EQ(t.b.vcnt, 1);
    EXPECT_EQ(t.b.iter.size, 2048u);
    // A cloned bio takes nothing.
    bio_set_flag(&t.b, bio_flag_cloned);
    seam_log_clear();
    EXPECT_FALSE(__bio_try_merge_page(&t.b, pg[3], 512, 1024, &same));
    EXPECT_TRUE(block_log_has("WARNING"));
}

TEST(bio, a_queue_limits_how_pages_join_its_bios)
{
    fake_pages pg;
    fake_queue fq;
    blk_queue_segment_boundary(&fq.q, 0xfff);
    test_bio t(&fq.disk, req_op_write, 0);
    t.add(pg[0], 2048, 0);
    bool same = false;
    // Crossing the segment boundary: appended, not merged.
    EXPECT_EQ(bio_add_page_limited(&fq.q, &t.b, pg[1], 512, 0, 255, &same), 512);
    EXPECT_EQ(t.b.vcnt, 2);
    // Over the sector limit: refused.
    EXPECT_EQ(bio_add_page_limited(&fq.q, &t.b, pg[9], 4096, 0, 8, &same), 0);
    fq.q.limits.max_segments = 2;
    EXPECT_EQ(bio_add_page_limited(&fq.q, &t.b, pg[9], 512, 0, 255, &same), 0);
    EXPECT_EQ(bio_add_page_limited(&fq.q, &t.b, pg[1], 512, 512, 255, &same), 512);
    EXPECT_TRUE(same);
    EXPECT_EQ(t.b.vcnt, 2);
}

namespace {
int parent_ends;
void count_parent(bio *) { parent_ends++; }
} // namespace

TEST(bio, a_chain_parent_ends_after_every_child_and_keeps_the_first_error)
{
    bio parent;
    bio_init(&parent, nullptr, 0);
    parent.end_io = count_parent;
    bio *a = bio_kmalloc(GFP_KERNEL, 0);
    bio *b = bio_kmalloc(GFP_KERNEL, 0);
    bio_chain(a, &parent);
    bio_chain(b, &parent);
    EXPECT_EQ(atomic_read(&parent.remaining), 3);
    parent_ends = 0;
    b->status = blk_sts_medium;
    bio_endio(b);
    a->status = blk_sts_ioerr;
    bio_endio(a);
    EXPECT_EQ(parent_ends, 0);
    EXPECT_EQ(parent.status, blk_sts_medium);
    bio_endio(&parent);
    EXPECT_EQ(parent_ends, 1);
}

// A bio of no chain ends at once: its callback runs once, its group goes
// with the reference the association took (once, however often the bio is
// then uninitialised), and a bio on a disk drops its completion-trace mark;
// a chained child still hands its error to the parent first.
TEST(bio, a_plain_bio_ends_once_and_a_chained_one_walks_up)
{
    fake_queue fq;
    for (bool on_disk : {false, true}) {
        bio b;
        bio_init(&b, nullptr, 0);
        b.disk = on_disk ? &fq.disk : nullptr;
        // An atomic-mode count the test can read, without per-CPU memory.
        blkg group{};
        percpu_ref_state state{};
        atomic_set(&state.count, 2);
        state.release = [](percpu_ref *) {};
        group.refs.percpu_count_ptr = __PERCPU_REF_ATOMIC;
        group.refs.state = &state;
        b.blkg = &group;
        bio_set_flag(&b, bio_flag_trace_completion);
        b.end_io = count_parent;
        parent_ends = 0;
        bio_endio(&b);
        EXPECT_EQ(parent_ends, 1);
        EXPECT_EQ(b.blkg, nullptr);
        EXPECT_EQ(atomic_read(&state.count), 1);
        bio_uninit(&b);
        EXPECT_EQ(atomic_read(&state.count), 1);
        EXPECT_EQ(bio_flagged(&b, bio_flag_trace_completion), !on_disk);
    }
    bio parent;
    bio_init(&parent, nullptr, 0);
    parent.end_io = count_parent;
    bio *child = bio_kmalloc(GFP_KERNEL, 0);
    bio_chain(child, &parent);
    child->disk = &fq.disk;
    child->status = blk_sts_ioerr;
    parent_ends = 0;
    bio_endio(child);
    EXPECT_EQ(parent_ends, 0);
    EXPECT_EQ(parent.status, blk_sts_ioerr);
    bio_endio(&parent);
    EXPECT_EQ(parent_ends, 1);
}

TEST(bio, a_referenced_bio_is_freed_by_its_last_put)
{
    bio *b = bio_kmalloc(GFP_KERNEL, 2);
    ASSERT_NE(b, nullptr);
    long before = seam_live_objects();
    bio_hold(b);
    bio_put(b);
    EXPECT_EQ(seam_live_objects(), before);
    bio_put(b);
    EXPECT_EQ(seam_live_objects(), before - 1);
}

// The same steps on lists made whole and on lists made by their heads
// alone over a stale tail: adding to either end of an empty list or of one
// with bios, merging into an empty list and from one, popping to the end.
TEST(bio, lists_keep_order_through_pops_and_merges)
{
    for (bool head_only : {false, true}) {
        bio x[5], stale;
        for (bio &e : x)
            bio_init(&e, nullptr, 0);
        bio_init(&stale, nullptr, 0);
        bio_fifo a, b, c, empty;
        for (bio_fifo *l : {&a, &b, &c, &empty}) {
            if (head_only) {
                l->tail = &stale;
                bio_fifo_init_head(l);
            } else {
                bio_fifo_init(l);
            }
        }
        bio_fifo_add(&a, &x[0]);
        bio_fifo_add(&a, &x[1]);
        bio_fifo_add_head(&a, &x[4]);
        bio_fifo_add_head(&b, &x[3]);
        bio_fifo_add(&b, &x[2]);
        bio_fifo_merge(&c, &a);
        bio_fifo_merge(&c, &empty);
        bio_fifo_merge(&c, &b);
        const bio *want[] = {&x[4], &x[0], &x[1], &x[3], &x[2]};
        for (const bio *w : want)
            EXPECT_EQ(bio_fifo_pop(&c), w) << "head only " << head_only;
        EXPECT_EQ(bio_fifo_pop(&c), nullptr);
        EXPECT_TRUE(bio_fifo_empty(&c));
        EXPECT_EQ(c.tail, nullptr);
        EXPECT_EQ(stale.next, nullptr);
    }
}

TEST(bio, trimming_and_shrinking_change_only_what_they_must)
{
    fake_pages pg;
    test_bio t(nullptr, req_op_write, 0);
    t.add(pg[0], 4096).add(pg[4], 4096);
    bio_trim(&t.b, 0, 16);
    EXPECT_EQ(t.b.iter.size, 8192u);
    bio_trim(&t.b, 2, 4);
    EXPECT_EQ(t.b.iter.sector, 2ull);
    EXPECT_EQ(t.b.iter.size, 2048u);
    EXPECT_EQ(t.b.iter.done, 1024u);
    bio_shrink_to(&t.b, 4096);
    EXPECT_EQ(t.b.iter.size, 2048u);
    bio_shrink_to(&t.b, 1024);
    EXPECT_EQ(t.b.iter.size, 1024u);
}
