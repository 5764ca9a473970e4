// Bios: allocation and vector classes, page merging, advancing, clamping to
// the device end, chains, waiting for a failed bio and the shared slabs of
// bio sets.
#include <morvu/bio.h>
#include <morvu/blk-mq.h>
#include <morvu/ktest.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_block.h"
#include "../../block/blk.h"

using ktest_block::log_seq;
using ktest_block::pages;

namespace {

// Shared by the whole file, so a test must zero it before counting.
unsigned end_io_calls;
void count_end_io(bio *) { end_io_calls++; }

} // namespace

KTEST(block_bio, allocation_sizes_pick_inline_vectors_or_a_class)
{
    // Without a bio set the vectors sit inline behind the bio, and 1024 is the largest count
    // accepted; one more is refused with null.
    KT_EXPECT(bio_alloc_bioset(GFP_KERNEL, 1025, nullptr) == nullptr);
    bio *big = bio_alloc_bioset(GFP_KERNEL, 1024, nullptr);
    KT_EXPECT(big != nullptr);
    if (big) {
        KT_EXPECT_EQ(big->max_vecs, 1024);
        KT_EXPECT(big->vecs == big->inline_vecs && big->pool == nullptr);
        bio_put(big);
    }
    bio *four = bio_alloc(GFP_KERNEL, 4);
    KT_EXPECT(four && four->vecs == four->inline_vecs);
    // The bits above bio_pool_shift hold the vector class plus one, and 0 means the inline vectors
    // are in use. Five vectors no longer fit inline and give 3, so class 2, "biovec-16", is looked
    // up with 3 - 1.
    KT_EXPECT_EQ(four->flags >> bio_pool_shift, 0);
    bio_put(four);
    bio *five = bio_alloc(GFP_KERNEL, 5);
    KT_EXPECT(five && five->vecs != five->inline_vecs);
    KT_EXPECT_EQ(five->flags >> bio_pool_shift, 3);
    KT_EXPECT_STREQ(bio_vec_class_name((five->flags >> bio_pool_shift) - 1), "biovec-16");
    bio_put(five);
    // A bio from the default set is limited by the largest vector class, so 257 fails here
    // although 1024 worked without a set.
    KT_EXPECT(bio_alloc(GFP_KERNEL, 257) == nullptr);
}

KTEST(block_bio, ranges_merge_into_the_last_vector_only_when_contiguous)
{
    pages p(2);
    bio *b = bio_alloc(GFP_KERNEL, 4);
    KT_EXPECT_EQ(bio_add_page(b, p.pg, 512, 0), 512);
    bool same = false;
    // The new range starts at offset 512, exactly where the first one ended, so the vector grows
    // and no second one is used.
    KT_EXPECT(__bio_try_merge_page(b, p.pg, 512, 512, &same));
    KT_EXPECT(same);
    KT_EXPECT_EQ(b->vcnt, 1);
    KT_EXPECT_EQ(bio_add_page(b, p.pg, 3072, 1024), 3072);
    // The next page continues both the physical range and the page records.
    same = true;
    // same is set to true beforehand, so finding it false shows that the call wrote it. The vector
    // then holds 512 + 512 + 3072 + 512 = 4608 bytes over two pages.
    KT_EXPECT(__bio_try_merge_page(b, p.pg + 1, 512, 0, &same));
    KT_EXPECT(!same);
    KT_EXPECT_EQ(b->vcnt, 1);
    KT_EXPECT_EQ(b->vecs[0].len, 4608u);
    // A page two further on is not contiguous: a vector of its own.
    KT_EXPECT(!__bio_try_merge_page(b, p.pg + 3, 512, 0, &same));
    KT_EXPECT_EQ(bio_add_page(b, p.pg + 3, 512, 0), 512);
    KT_EXPECT_EQ(b->vcnt, 2);
    // 4608 bytes in the first vector and 512 in the second.
    KT_EXPECT_EQ(b->iter.size, 5120u);
    bio_put(b);
}

KTEST(block_bio, a_merge_past_four_gigabytes_is_refused)
{
    pages p;
    bio b;
    bio_vector table[4];
    bio_init(&b, table, 4);
    __bio_add_page(&b, p.pg, 512, 0);
    // Only the size is faked; the vector still holds 512 bytes. Adding 512 to this value would
    // wrap the 32-bit size, so the merge is refused although the ranges touch. With the true size
    // back, the identical call succeeds.
    b.iter.size = 0xffffffffu - 100;
    bool same = true;
    KT_EXPECT(!__bio_try_merge_page(&b, p.pg, 512, 512, &same));
    KT_EXPECT(!same);
    KT_EXPECT_EQ(b.vecs[0].len, 512u);
    b.iter.size = 512;
    KT_EXPECT(__bio_try_merge_page(&b, p.pg, 512, 512, &same));
    KT_EXPECT(same);
}

KTEST_REPORTS(block_bio, advancing_past_the_end_warns_once_and_empties_the_bio)
{
    pages p;
    bio b;
    bio_vector table[1];
    bio_init(&b, table, 1);
    __bio_add_page(&b, p.pg, 4096, 0);
    b.iter.sector = 100;
    b.opf = req_op_read;
    // Taken before the first overrun, so the count at the end covers both overruns.
    u64 seq = log_seq();
    KT_EXPECT_WARNING_FROM("block/bio.cpp");
    bio_advance(&b, 5000);
    KT_EXPECT_EQ(b.iter.size, 0u);
    // The sector moves by the full amount asked for, not by the 4096 bytes present: 5000 >> 9 is
    // 9, and 100 + 9 = 109. Only the size stops at zero.
    KT_EXPECT_EQ(b.iter.sector, 109ull);
    b.iter.size = 512;
    // Overruns a second time, 1024 bytes against 512, yet the log must still hold a single
    // message.
    bio_advance(&b, 1024);
    KT_EXPECT_EQ(ktest_log_count(seq, "Attempted to advance past end of bvec iter"), 1);
}

KTEST(block_bio, a_discard_advances_its_size_without_walking_vectors)
{
    bio b;
    bio_init(&b, nullptr, 0);
    b.opf = req_op_discard;
    // A discard has a size but no data pages, and the vector table is null here, so walking it
    // would follow a null pointer. Advancing 4096 bytes moves the sector by 8, from 16 to 24.
    b.iter.size = 8192;
    b.iter.sector = 16;
    bio_advance(&b, 4096);
    KT_EXPECT_EQ(b.iter.idx, 0u);
    KT_EXPECT_EQ(b.iter.done, 0u);
    KT_EXPECT_EQ(b.iter.size, 4096u);
    KT_EXPECT_EQ(b.iter.sector, 24ull);
    // Trimming to 8 sectors from offset 0 asks for the 4096 bytes that are already left, so
    // nothing changes.
    bio_trim(&b, 0, 8);
    KT_EXPECT_EQ(b.iter.size, 4096u);
}

KTEST(block_bio, a_read_over_the_partition_end_is_cut_and_its_tail_zeroed)
{
    const ktd::config::part parts[] = {{100, 50, false}, {0, 0, false}};
    gendisk *gd = ktd::make_gendisk(nullptr, 2048, "ktd9", parts);
    pages p;
    // A nonzero fill makes the zeroed tail visible and shows that the bytes before the cut stay
    // untouched.
    memset(p.mem(), 0xaa, 4096);
    bio b;
    bio_vector table[1];
    bio_init(&b, table, 1);
    __bio_add_page(&b, p.pg, 4096, 0);
    b.disk = gd;
    b.partno = 1;
    b.opf = req_op_read;
    // The sector counts from the partition's start. The partition is 50 sectors long, so 4
    // sectors, 2048 bytes, remain, and the second half of the page must be zeroed.
    b.iter.sector = 46;
    bio_clamp_to_device_end(&b);
    KT_EXPECT_EQ(b.iter.size, 2048u);
    KT_EXPECT_EQ((u8)p.mem()[2047], 0xaa);
    bool zero = true;
    for (unsigned i = 2048; i < 4096; i++)
        zero = zero && !p.mem()[i];
    KT_EXPECT(zero);
    // A bio starting at the end is left for the submission checks.
    b.iter.sector = 50;
    // The earlier clamp left 2048 here, so the full size is put back before the second case.
    b.iter.size = 4096;
    bio_clamp_to_device_end(&b);
    KT_EXPECT_EQ(b.iter.size, 4096u);
    ktd::free_gendisk(gd);
}

KTEST(block_bio, a_chain_parent_ends_once_after_its_children_with_the_first_error)
{
    bio parent;
    bio_init(&parent, nullptr, 0);
    parent.end_io = count_end_io;
    bio *c1 = bio_alloc(GFP_KERNEL, 0);
    bio *c2 = bio_alloc(GFP_KERNEL, 0);
    bio_chain(c1, &parent);
    bio_chain(c2, &parent);
    end_io_calls = 0;
    // The parent's own ending is only one of the three it waits for, so count_end_io does not run
    // until both children have ended too.
    bio_endio(&parent);
    c1->status = blk_sts_ioerr;
    bio_endio(c1);
    KT_EXPECT_EQ(parent.status, blk_sts_ioerr);
    KT_EXPECT_EQ(end_io_calls, 0u);
    c2->status = blk_sts_medium;
    bio_endio(c2);
    KT_EXPECT_EQ(end_io_calls, 1u);
    // The second child's medium error does not replace the I/O error already recorded.
    KT_EXPECT_EQ(parent.status, blk_sts_ioerr);
    KT_EXPECT(!bio_flagged(&parent, bio_flag_chain));
}

KTEST(block_bio, waiting_for_a_bio_the_disk_fails_gives_eio)
{
    ktd::config c;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    const blk_status_code answers[] = {blk_sts_ioerr};
    ktd::script(d, answers);
    char buf[512];
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_read, 0, buf, sizeof(buf)), -EIO);
    // One logged request means the failed read was not tried again.
    KT_EXPECT_EQ(d->nlog, 1u);
    ktd::destroy(d);
}

KTEST(block_bio, sets_of_one_object_size_share_a_slab_and_freed_entries_are_reused)
{
    bio_set a, b, c, e;
    KT_EXPECT_EQ(bioset_init(&a, 2, 0, 0), 0);
    KT_EXPECT_EQ(bioset_init(&b, 2, 0, bioset_need_vecs), 0);
    // Both sets need objects of the same size as fs_bio_set's, so they share its slab; asking for
    // vector pools does not change that size.
    KT_EXPECT(a.slab == fs_bio_set.slab && b.slab == fs_bio_set.slab);
    KT_EXPECT_STREQ(bio_slab_table_name(0), "bio-0");
    // The 200 bytes of front padding make the objects larger, so this set gets a table entry of
    // its own, with one user. The exit below drops that last user and clears the entry.
    KT_EXPECT_EQ(bioset_init(&c, 2, 200, 0), 0);
    const int idx = bio_slab_table_index(c.slab);
    KT_REQUIRE(idx > 0);
    KT_EXPECT_EQ(bio_slab_table_refs((unsigned)idx), 1u);
    char name[8];
    snprintf(name, sizeof(name), "bio-%d", idx);
    KT_EXPECT_STREQ(bio_slab_table_name((unsigned)idx), name);
    bioset_exit(&c);
    KT_EXPECT(bio_slab_table_name((unsigned)idx) == nullptr);
    KT_EXPECT_EQ(bioset_init(&e, 2, 300, 0), 0);
    // A different padding needs another slab, and it takes the index that was just freed.
    KT_EXPECT_EQ(bio_slab_table_index(e.slab), idx);
    bio *x = bio_alloc_bioset(GFP_KERNEL, 0, &e);
    KT_REQUIRE(x);
    KT_EXPECT(x->pool == &e);
    // The bio goes back to its set before bioset_exit takes that set down.
    bio_put(x);
    bioset_exit(&e);
    bioset_exit(&b);
    bioset_exit(&a);
}
