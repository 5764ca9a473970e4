// Writeback hot paths in guest instructions, on a registered test disk in
// "null" mode: the flusher's run of one item that writes one dirty 4 KiB
// page of the disk's own inode, with its parts timed alone (the io-list
// fill, the inode's page write down to the disk, the bio of the page's
// buffer), and sync_filesystem of a clean ktfs-blk super block.
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/buffer_head.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/writeback.h>
#include "../../fs/fs-writeback_internal.h"
#include "ktfs.h"
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_wq.h"

namespace {

// Samples per figure; the smallest is kept, which drops runs lengthened by interrupts or cold
// caches.
constexpr unsigned rounds = 32;
// Both tests use this node, so each must drop its disk before the other can make one.
constexpr const char node[] = "/ktfswbbench";

// The cheapest single run of timed, each after an untimed pre, in
// instructions.
template <typename Pre, typename Timed> unsigned long cheapest(Pre pre, Timed timed)
{
    // The largest value, so the first sample always replaces it.
    unsigned long best = ~0ul;
    for (unsigned i = 0; i < rounds; i++) {
        pre();
        const unsigned long t0 = ktest::tb();
        timed();
        // An unsigned difference, right even if the counter wraps between the two reads.
        const unsigned long t = ktest::tb() - t0;
        if (t < best)
            best = t;
    }
    return ktest::per_op(best, 1);
}

} // namespace

KTEST(writeback_bench, flusher_writing_one_dirty_page_of_the_disk)
{
    ktd::disk *d = ktfs::make_disk(node, ktd::mode::null, "ktfsb0");
    KT_REQUIRE(d);
    d->cfg.unlogged = true;
    block_device *b = blkdev_get_by_dev(ktd::devt(d), FMODE_READ | FMODE_WRITE, nullptr);
    KT_REQUIRE(!IS_ERR(b));
    KT_EXPECT_EQ(set_blocksize(b, 4096), 0);
    // With 4096-byte blocks one buffer covers a whole page: block 8 starts at byte 32768, which is
    // page 8. The reference is held until the brelse at the end.
    buffer_head *bh = __bread_gfp(b, 8, 4096, 0);
    KT_REQUIRE(bh);
    inode *in = b->bd_inode;
    address_space *m = in->i_mapping;
    // Cost of timing an empty body, taken off each figure below. The asm emits no instruction but
    // keeps the compiler from moving memory accesses across it.
    const unsigned long none = cheapest([] {}, [] { asm volatile("" ::: "memory"); });
    const auto redirty = [&] { mark_buffer_dirty(bh); };
    // Off the lists and clean again without any I/O.
    const auto undo = [&] {
        // Buffer, page and inode are each cleaned, so that the next redirty does its full work and
        // puts the inode back on a list.
        if (test_clear_buffer_dirty(bh)) {
            page *pg = bh->b_page;
            lock_page(pg);
            (void)clear_page_dirty_for_io(pg);
            unlock_page(pg);
        }
        in->i_state &= ~(ISTATE_DIRTY_ALL | ISTATE_SYNC_QUEUED);
        inode_io_list_del(in);
    };
    bdi_writeback *wb = nullptr;
    wb_work_item item{};
    const auto one_item = [&] {
        // Rebuilt for each round because a run may use up its counts. auto_free stays false, as
        // the item lives on this stack.
        item = wb_work_item{};
        item.pages = 1024;
        item.sync_mode = WB_SYNC_NONE;
        item.range_cyclic = true;
        item.reason = WB_REASON_BACKGROUND;
        // The item is handed straight to the functions under test and never queued, so its link
        // just points to itself.
        INIT_LIST_HEAD(&item.link);
    };
    redirty();
    // Read after a first dirtying, which is what ties the inode to a writeback context.
    wb = in->i_wb;
    KT_REQUIRE(wb);
    undo();
    // Needs no undo between rounds: the run itself leaves the page clean and the inode off the
    // lists, as the two checks after it confirm.
    const unsigned long total = cheapest(
        [&] {
            redirty();
            one_item();
        },
        [&] { (void)wb_run_work(wb, &item); }) - none;
    KT_EXPECT(!PageFlag(bh->b_page, PG_dirty));
    KT_EXPECT(list_empty(&in->i_io_list));
    const unsigned long fill = cheapest(
        [&] {
            // Filling only moves the inode between lists and writes nothing, so each round must
            // start by undoing the last.
            undo();
            redirty();
            one_item();
        },
        [&] { wb_fill_io(wb, &item, jiffies); }) - none;
    undo();
    writeback_control wbc{};
    const unsigned long write = cheapest(
        [&] {
            // Calling the mapping directly bypasses the flusher, so the inode's state and list
            // entry are left for undo to reset.
            undo();
            redirty();
            wbc = writeback_control{};
            wbc.nr_to_write = 1024;
            wbc.range_cyclic = true;
            wbc.range_end = LLONG_MAX;
        },
        [&] { (void)mapping_do_writepages(m, &wbc); }) - none;
    undo();
    const unsigned long bio = cheapest(
        [&] {
            // submit_bh wants a locked buffer with its completion set. end_buffer_write_sync
            // unlocks it and drops the extra reference, so this lock also waits for the previous
            // round's write to finish.
            lock_buffer(bh);
            get_bh(bh);
            bh->b_end_io = end_buffer_write_sync;
        },
        [&] { (void)submit_bh(req_op_write, 0, bh); }) - none;
    KT_EXPECT(!PageFlag(bh->b_page, PG_dirty));
    // The write figure includes the bio, so the parts are made disjoint by subtraction. With total
    // 1000, fill 100, write 600 and bio 200 it prints 100, 400, 200 and a remainder of 300.
    printk("bench: writeback flusher one dirty 4 KiB page %lu instructions (io-list fill %lu, "
           "write_cache_pages and page write %lu, bio build and submit %lu, dispatch, set-up and requeue %lu)\n",
           total, fill, write - bio, bio, total - fill - write);
    // Released from the inside out: buffer, then device, then the disk beneath them.
    brelse(bh);
    blkdev_put(b, FMODE_READ | FMODE_WRITE);
    ktfs::drop_disk(d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

KTEST(writeback_bench, sync_filesystem_of_a_clean_super_block)
{
    ktd::disk *d = ktfs::make_disk(node, ktd::mode::null, "ktfsb0");
    KT_REQUIRE(d);
    d->cfg.unlogged = true;
    dentry *root = ktfs::mount(&ktfs::blk_type, node);
    KT_EXPECT(root != nullptr);
    if (root) {
        super_block *sb = root->d_sb;
        // sync_filesystem expects s_umount to be held; taking it once out here also keeps the
        // lock's cost out of the figure.
        down_read(&sb->s_umount);
        int err = 0;
        const unsigned long empty = ktest::smallest_per_op(5, rounds, [] { asm volatile("" ::: "memory"); });
        const unsigned long t =
            ktest::smallest_per_op(5, rounds, [&] { err |= sync_filesystem(sb); }) - empty;
        up_read(&sb->s_umount);
        KT_EXPECT_EQ(err, 0);
        // No inode written means the figure covers only the walk over a clean super block.
        KT_EXPECT_EQ(ktfs::info(sb)->n.write_inodes, 0u);
        printk("bench: writeback sync_filesystem of a clean super block %lu instructions\n", t);
        ktfs::umount(root);
    }
    ktfs::drop_disk(d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}
