// The direct-I/O and dirtying hot paths in guest instructions: a 4 KiB
// block-mapped direct read on the "null" test disk beyond the same read
// through submit_bio_wait, and marking an inode dirty in a way it already is.
#include <morvu/bio.h>
#include <morvu/direct-io.h>
#include <morvu/fs.h>
#include <morvu/ktest.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include "ktest_blkdisk.h"
#include "ktest_block.h"
#include "ktest_pagecache.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned rounds = 32, batches = 5;

block_device *bench_bdev;

int one_run(inode *, u64 block, buffer_head *bh, int)
{
    bh->b_bdev = bench_bdev;
    bh->b_blocknr = 16 + block;
    bh->b_state |= 1ul << bh_mapped;
    return 0;
}

struct bench_file {
    super_block sb;
    inode in;
    file f;
};

} // namespace

KTEST(iomap_bench, legacy_direct_read_beyond_the_block_layer)
{
    ktd::config c;
    c.how = ktd::mode::null;
    c.unlogged = true;
    ktd::disk *d = ktd::create(c);
    KT_REQUIRE(d);
    percpu_ref_switch_to_percpu(&d->q->usage_counter); // as a registered queue counts
    bench_bdev = &d->bdev;
    static bench_file bf;
    bf = bench_file{};
    bf.in.i_sb = &bf.sb;
    bf.in.i_blkbits = 12;
    bf.in.i_size = 1 << 20;
    bf.in.i_mapping = &bf.in.i_data;
    ktest::mapping_setup(&bf.in.i_data);
    bf.in.i_data.host = &bf.in;
    bf.f.f_pagecache = &bf.in.i_data;
    bf.f.f_inode = &bf.in;
    page *pg = alloc_page(GFP_KERNEL);
    KT_REQUIRE(pg);
    bvec vec = {pg, 4096, 0};
    ssize_t got = 0;
    const unsigned long dio = ktest::smallest_per_op(batches, rounds, [&] {
        iov_iter it;
        iov_iter_bvec(&it, ITER_DEST, &vec, 1, 4096);
        kiocb iocb{};
        iocb.ki_filp = &bf.f;
        got = __blockdev_direct_IO(&iocb, &bf.in, &d->bdev, &it, one_run, nullptr, nullptr, 0);
    });
    KT_EXPECT_EQ(got, 4096);
    const unsigned long block = ktest::smallest_per_op(batches, rounds, [&] {
        bio b;
        bio_vector bv;
        bio_init(&b, &bv, 1);
        __bio_add_page(&b, pg, 4096, 0);
        bio_set_device(&b, &d->bdev);
        b.opf = req_op_read;
        b.iter.sector = 128;
        (void)submit_bio_wait(&b);
    });
    printk("bench: iomap 4 KiB legacy direct read %lu instructions beyond the block layer (direct read %lu, "
           "submit_bio_wait %lu)\n",
           dio - block, dio, block);
    put_page(pg);
    ktd::destroy(d);
}

KTEST(iomap_bench, marking_an_inode_dirty_as_it_already_is)
{
    static bench_file bf;
    bf = bench_file{};
    bf.in.i_sb = &bf.sb;
    bf.in.i_state = ISTATE_DIRTY_PAGES | ISTATE_DIRTY_SYNC;
    const unsigned long empty = ktest::smallest_per_op(batches, rounds, [] { asm volatile("" ::: "memory"); });
    const unsigned long t = ktest::smallest_per_op(batches, rounds, [] {
        __mark_inode_dirty(&bf.in, ISTATE_DIRTY_PAGES);
    }) - empty;
    KT_EXPECT_EQ(bf.in.i_state, ISTATE_DIRTY_PAGES | ISTATE_DIRTY_SYNC);
    printk("bench: writeback __mark_inode_dirty of an inode already dirty %lu instructions\n", t);
}
