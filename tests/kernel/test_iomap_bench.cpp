// The direct-I/O and dirtying hot paths in guest instructions: a 4 KiB
// direct read of ktfs-blk's file on the "null" test disk beyond the same
// read through submit_bio_wait, and marking an inode dirty in a way it
// already is.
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
#include "ktest_rcu.h"
#include "ktest_wq.h"
#include "ktfs.h"

namespace {

// In both cases below, batches and then rounds go to smallest_per_op, so a body runs many times
// and one smallest figure per operation comes back.
constexpr unsigned rounds = 32, batches = 5;
constexpr const char node[] = "/ktfsdiobench";

struct bench_file {
    super_block sb;
    inode in;
    file f;
};

} // namespace

KTEST(iomap_bench, legacy_direct_read_beyond_the_block_layer)
{
    ktd::disk *d = ktfs::make_disk(node, ktd::mode::null, "ktfsb0");
    KT_REQUIRE(d);
    d->cfg.unlogged = true;
    dentry *root = ktfs::mount(&ktfs::blk_type, node);
    KT_EXPECT(root != nullptr);
    page *pg = alloc_page(GFP_KERNEL);
    if (root && pg) {
        super_block *sb = root->d_sb;
        inode *in = ktfs::file_of(sb);
        // Static storage outlives the case, so the whole object is assigned afresh before its
        // fields are set.
        static file f;
        f = file{};
        f.f_inode = in;
        f.f_pagecache = in->i_mapping;
        bvec vec = {pg, 4096, 0};
        ssize_t got = 0;
        // The iterator and the kiocb are rebuilt in each round because a read advances the one and
        // may change the other. Only the last round's result stays in got for the check.
        const unsigned long dio = ktest::smallest_per_op(batches, rounds, [&] {
            iov_iter it;
            iov_iter_bvec(&it, ITER_DEST, &vec, 1, 4096);
            kiocb iocb{};
            iocb.ki_filp = &f;
            iocb.ki_flags = iocb_direct;
            got = in->i_data.a_ops->direct_IO(&iocb, &it);
        });
        KT_EXPECT_EQ(got, 4096);
        // The baseline reads the same number of bytes into the same page from the same device, so
        // the difference is the cost above the bio layer. The bio can live on the stack because
        // submit_bio_wait returns only after completion.
        const unsigned long block = ktest::smallest_per_op(batches, rounds, [&] {
            bio b;
            bio_vector bv;
            bio_init(&b, &bv, 1);
            __bio_add_page(&b, pg, 4096, 0);
            bio_set_device(&b, sb->s_bdev);
            b.opf = req_op_read;
            b.iter.sector = 128;
            (void)submit_bio_wait(&b);
        });
        printk("bench: iomap 4 KiB legacy direct read %lu instructions beyond the block layer (ktfs-blk direct "
               "read %lu, submit_bio_wait %lu)\n",
               dio - block, dio, block);
    }
    // A failed mount or page allocation still reaches this cleanup, hence the separate tests. The
    // mount goes before the disk beneath it.
    if (pg)
        put_page(pg);
    if (root)
        ktfs::umount(root);
    ktfs::drop_disk(d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(iomap_bench, marking_an_inode_dirty_as_it_already_is)
{
    static bench_file bf;
    bf = bench_file{};
    bf.in.i_sb = &bf.sb;
    // Both dirty bits are set beforehand, so the timed call asks for a bit that is already there
    // and has no state to add.
    bf.in.i_state = ISTATE_DIRTY_PAGES | ISTATE_DIRTY_SYNC;
    // The empty asm with a memory clobber keeps the compiler from dropping the loop body. Its
    // figure is subtracted below, which leaves the call without the loop's own cost.
    const unsigned long empty = ktest::smallest_per_op(batches, rounds, [] { asm volatile("" ::: "memory"); });
    const unsigned long t = ktest::smallest_per_op(batches, rounds, [] {
        __mark_inode_dirty(&bf.in, ISTATE_DIRTY_PAGES);
    }) - empty;
    KT_EXPECT_EQ(bf.in.i_state, ISTATE_DIRTY_PAGES | ISTATE_DIRTY_SYNC);
    printk("bench: writeback __mark_inode_dirty of an inode already dirty %lu instructions\n", t);
}
