// Inode writeback over a fake device and super blocks: where marking puts
// an inode, the expiry scan and its grouping by super block, the chunk and
// share arithmetic, the requeue after a write, what periodic and sync
// passes take, background writeback giving way to an item and resuming
// after it, and the argument checks of sync_file_range2.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>
#include <morvu/mmzone.h>
#include <morvu/writeback.h>
#include "../../../fs/fs-writeback_internal.h"

namespace {

int meta_writes;
inode *dirty_during_write;
// Called after each metadata write, with the inode written.
void (*after_write)(inode *in);

int count_write_inode(inode *in, writeback_control *)
{
    meta_writes++;
    if (dirty_during_write && dirty_during_write != in) {
        jiffies_64 += 1;
        __mark_inode_dirty(dirty_during_write, (int)ISTATE_DIRTY_SYNC);
        dirty_during_write = nullptr;
    }
    if (after_write)
        after_write(in);
    return 0;
}

constexpr super_ops counting_ops = {.write_inode = count_write_inode};

hlist_node *const hashed_mark = reinterpret_cast<hlist_node *>(8);

struct world {
    backing_dev_info *bdi;
    bdi_writeback *wb;
    super_block sb[2] = {};
    inode in[6] = {};

    world()
    {
        static bool bit_waits_ready;
        if (!bit_waits_ready) {
            bit_wait_table_init();
            bit_waits_ready = true;
        }
        bdi = bdi_alloc(0);
        wb = &bdi->root_wb;
        set_bit(WB_registered, &wb->state_bits);
        for (auto &s : sb) {
            s.s_op = &counting_ops;
            s.s_bdi = bdi;
            s.s_flags = SB_BORN;
            init_rwsem(&s.s_umount);
            INIT_LIST_HEAD(&s.s_inodes_wb);
        }
        for (unsigned i = 0; i < 6; i++) {
            inode *p = &in[i];
            p->i_mode = S_IFREG;
            p->i_sb = &sb[0];
            p->i_mapping = &p->i_data;
            p->i_data.host = p;
            xa_init(&p->i_data.i_pages);
            INIT_LIST_HEAD(&p->i_io_list);
            INIT_LIST_HEAD(&p->i_wb_list);
            INIT_LIST_HEAD(&p->i_lru);
            p->i_hash.pprev = reinterpret_cast<hlist_node **>(hashed_mark);
            atomic_set(&p->i_count, 1);
        }
        meta_writes = 0;
        dirty_during_write = nullptr;
        after_write = nullptr;
    }
    ~world()
    {
        clear_bit(WB_registered, &wb->state_bits);
        for (auto &p : in)
            list_del_init(&p.i_io_list);
        bdi->total_write_bw = 0;
        bdi_put(bdi);
    }
    void mark(int i, u32 flags) { __mark_inode_dirty(&in[i], (int)flags); }
    // The inodes of a list, head first, as indexes.
    std::vector<int> order(list_head *head)
    {
        std::vector<int> out;
        for (list_head *p = head->next; p != head; p = p->next)
            out.push_back((int)(container_of(p, inode, i_io_list) - in));
        return out;
    }
    bool on(int i, list_head *head)
    {
        for (list_head *p = head->next; p != head; p = p->next)
            if (p == &in[i].i_io_list)
                return true;
        return false;
    }
};

TEST(MarkInodeDirty, timestamps_then_pages_then_metadata)
{
    world w;
    jiffies_64 = 1000;
    w.mark(0, ISTATE_DIRTY_TIME);
    EXPECT_TRUE(w.on(0, &w.wb->b_dirty_time));
    EXPECT_FALSE(test_bit(WB_has_dirty_io, &w.wb->state_bits)) << "the dirty-time list alone is not dirty I/O";
    EXPECT_EQ(w.bdi->total_write_bw, 0);

    jiffies_64 = 1500;
    w.mark(0, ISTATE_DIRTY_PAGES);
    EXPECT_TRUE(w.on(0, &w.wb->b_dirty));
    EXPECT_EQ(w.in[0].dirtied_when, 1500u) << "dirty timestamps alone do not count as already dirty";
    EXPECT_TRUE(test_bit(WB_has_dirty_io, &w.wb->state_bits));
    EXPECT_EQ(w.bdi->total_write_bw, (long)w.wb->avg_write_bw);
    EXPECT_TRUE(w.in[0].i_state & ISTATE_DIRTY_TIME);

    jiffies_64 = 1700;
    w.mark(0, ISTATE_DIRTY_SYNC);
    EXPECT_FALSE(w.in[0].i_state & ISTATE_DIRTY_TIME) << "dirty metadata clears the timestamps bit";
    EXPECT_EQ(w.in[0].dirtied_when, 1500u) << "an inode with dirty pages keeps its place";
}

TEST(MarkInodeDirty, already_dirty_keeps_order_and_queued_keeps_list)
{
    world w;
    jiffies_64 = 100;
    w.mark(0, ISTATE_DIRTY_PAGES);
    jiffies_64 = 200;
    w.mark(1, ISTATE_DIRTY_PAGES);
    jiffies_64 = 300;
    w.mark(0, ISTATE_DIRTY_SYNC);
    EXPECT_EQ(w.order(&w.wb->b_dirty), (std::vector<int>{1, 0}));
    EXPECT_EQ(w.in[0].dirtied_when, 100u);

    // Queued on a pass: the state changes, the list does not.
    list_move(&w.in[2].i_io_list, &w.wb->b_io);
    w.in[2].i_state |= ISTATE_SYNC_QUEUED;
    w.mark(2, ISTATE_DIRTY_PAGES);
    EXPECT_TRUE(w.in[2].i_state & ISTATE_DIRTY_PAGES);
    EXPECT_TRUE(w.on(2, &w.wb->b_io));

    // Unhashed and being-freed inodes get the state but no list.
    w.in[3].i_hash.pprev = nullptr;
    w.mark(3, ISTATE_DIRTY_PAGES);
    EXPECT_TRUE(list_empty(&w.in[3].i_io_list));
    w.in[4].i_state = ISTATE_FREEING;
    w.mark(4, ISTATE_DIRTY_PAGES);
    EXPECT_TRUE(list_empty(&w.in[4].i_io_list));
}

TEST(MarkInodeDirty, warns_of_an_unregistered_context_that_writes_back)
{
    world w;
    clear_bit(WB_registered, &w.wb->state_bits);
    seam_log_clear();
    w.mark(0, ISTATE_DIRTY_PAGES);
    EXPECT_NE(strstr(seam_log(), "bdi-(unknown) not registered\n"), nullptr) << seam_log();
    EXPECT_TRUE(w.on(0, &w.wb->b_dirty)) << "queued anyway";
    seam_log_clear();
    w.bdi->caps = 0; // a device that does not write back says nothing
    w.mark(1, ISTATE_DIRTY_PAGES);
    EXPECT_EQ(strstr(seam_log(), "not registered"), nullptr);
}

TEST(MoveExpired, takes_old_and_future_times_oldest_at_the_tail)
{
    world w;
    jiffies_64 = 10000;
    // Dirty list, newest at the head: times relative to a limit of 9000.
    const unsigned long times[] = {9000 + 1, 10000 + 50, 9000, 8000};
    // in[3] oldest at the tail ... in[0] at the head.
    for (int i = 3; i >= 0; i--) {
        w.in[i].dirtied_when = times[i];
        list_add(&w.in[i].i_io_list, &w.wb->b_dirty);
    }
    // The scan stops at the first inode that is neither expired nor in the
    // future: in[0] (after the limit, before now).
    LIST_HEAD(to);
    EXPECT_EQ(wb_move_expired(&w.wb->b_dirty, &to, 9000), 3);
    EXPECT_EQ(w.order(&to), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(w.order(&w.wb->b_dirty), (std::vector<int>{0}));
    for (int i = 1; i < 4; i++)
        EXPECT_TRUE(w.in[i].i_state & ISTATE_SYNC_QUEUED);
    EXPECT_FALSE(w.in[0].i_state & ISTATE_SYNC_QUEUED);
    while (!list_empty(&to))
        list_del_init(to.next);
}

TEST(MoveExpired, groups_inodes_of_one_super_block)
{
    world w;
    jiffies_64 = 5000;
    // Oldest first: sb0, sb1, sb0, sb1.
    for (int i = 0; i < 4; i++) {
        w.in[i].i_sb = &w.sb[i % 2];
        w.in[i].dirtied_when = 100 + (unsigned long)i;
        list_add(&w.in[i].i_io_list, &w.wb->b_dirty);
    }
    LIST_HEAD(to);
    EXPECT_EQ(wb_move_expired(&w.wb->b_dirty, &to, 4000), 4);
    // Processed from the tail: both of sb0 (oldest first), then both of sb1.
    EXPECT_EQ(w.order(&to), (std::vector<int>{3, 1, 2, 0}));
    while (!list_empty(&to))
        list_del_init(to.next);
}

TEST(WritebackArithmetic, chunk_pages)
{
    world w;
    jiffies_64 = 100000;
    dirty_domain_update_limit(80000, 0, 100000); // an eighth is 10000
    ASSERT_EQ(global_dirty_limit_pages() / 8, 10000u);
    struct {
        writeback_sync_modes mode;
        bool tagged;
        unsigned long bw;
        long pages, want;
    } cases[] = {
        {WB_SYNC_ALL, false, 25600, 10, LONG_MAX},
        {WB_SYNC_NONE, true, 25600, 10, LONG_MAX},
        {WB_SYNC_NONE, false, 25600, 10, 1024},     // a whole chunk at least
        {WB_SYNC_NONE, false, 25600, 5000, 5120},   // the item's pages
        {WB_SYNC_NONE, false, 4000, 5000, 2048},    // half the bandwidth
        {WB_SYNC_NONE, false, 25600, 90000, 10240}, // an eighth of the limit
        {WB_SYNC_NONE, false, 25600, 0, 1024},
    };
    for (auto &c : cases) {
        wb_work_item item{};
        item.sync_mode = c.mode;
        item.tagged_writepages = c.tagged;
        item.pages = c.pages;
        w.wb->avg_write_bw = c.bw;
        EXPECT_EQ(wb_chunk_pages(w.wb, &item), c.want) << c.bw << " " << c.pages;
    }
    w.wb->avg_write_bw = BDI_INITIAL_BW;
}

TEST(WritebackArithmetic, share_of_pages)
{
    world w;
    struct {
        long total;
        unsigned long bw;
        long pages, want;
    } cases[] = {
        {0, 100, 1000, 1000},
        {100, 100, 1000, 1000},
        {300, 100, 1000, 334}, // rounded up
        {300, 100, LONG_MAX, LONG_MAX},
    };
    for (auto &c : cases) {
        w.bdi->total_write_bw = c.total;
        w.wb->avg_write_bw = c.bw;
        EXPECT_EQ(wb_share_pages(w.wb, c.pages), c.want);
    }
    w.bdi->total_write_bw = 0;
    w.wb->avg_write_bw = BDI_INITIAL_BW;
}

TEST(RequeueAfterWrite, places_by_state)
{
    world w;
    jiffies_64 = 700;
    struct {
        u32 state;
        long skipped;
        list_head *want; // null: off every list
    } cases[] = {
        {ISTATE_DIRTY_SYNC, 1, &w.wb->b_dirty},
        {ISTATE_DIRTY_SYNC, 0, &w.wb->b_dirty},
        {ISTATE_DIRTY_TIME, 0, &w.wb->b_dirty_time},
        {0, 0, nullptr},
    };
    for (auto &c : cases) {
        w.mark(0, ISTATE_DIRTY_PAGES);
        list_move(&w.in[0].i_io_list, &w.wb->b_io);
        w.in[0].i_state = c.state | ISTATE_SYNC_QUEUED;
        writeback_control wbc{};
        wbc.nr_to_write = 10;
        wbc.pages_skipped = c.skipped;
        inode_requeue_after_write(&w.in[0], w.wb, &wbc);
        if (c.want)
            EXPECT_TRUE(w.on(0, c.want));
        else
            EXPECT_TRUE(list_empty(&w.in[0].i_io_list));
        EXPECT_FALSE(w.in[0].i_state & ISTATE_SYNC_QUEUED);
    }
    EXPECT_FALSE(test_bit(WB_has_dirty_io, &w.wb->state_bits)) << "the last inode left: no dirty I/O";
    EXPECT_EQ(w.bdi->total_write_bw, 0);
}

TEST(RunWork, periodic_takes_only_expired_inodes)
{
    world w;
    dirty_expire_cs = 100; // one second
    jiffies_64 = 20000;
    w.mark(0, ISTATE_DIRTY_SYNC); // old
    jiffies_64 = 20000 + 150;
    w.mark(1, ISTATE_DIRTY_SYNC); // young
    jiffies_64 = 20000 + 160;
    wb_work_item item{};
    item.pages = 100;
    item.for_kupdate = true;
    item.range_cyclic = true;
    item.sb = &w.sb[0];
    INIT_LIST_HEAD(&item.link);
    wb_run_work(w.wb, &item);
    EXPECT_EQ(meta_writes, 1);
    EXPECT_FALSE(w.in[0].i_state & ISTATE_DIRTY_ALL);
    EXPECT_TRUE(list_empty(&w.in[0].i_io_list));
    EXPECT_TRUE(w.on(1, &w.wb->b_dirty));
    dirty_expire_cs = 3000;
}

TEST(RunWork, sync_takes_what_was_dirty_before_it_started)
{
    world w;
    jiffies_64 = 30000;
    w.mark(0, ISTATE_DIRTY_SYNC);
    w.mark(1, ISTATE_DIRTY_SYNC);
    // Writing in[0]'s metadata dirties in[2] a jiffy after the start.
    dirty_during_write = &w.in[2];
    wb_work_item item{};
    item.pages = LONG_MAX;
    item.sync_mode = WB_SYNC_ALL;
    item.for_sync = true;
    item.sb = &w.sb[0];
    INIT_LIST_HEAD(&item.link);
    wb_run_work(w.wb, &item);
    EXPECT_EQ(meta_writes, 2);
    EXPECT_TRUE(list_empty(&w.in[0].i_io_list));
    EXPECT_TRUE(list_empty(&w.in[1].i_io_list));
    EXPECT_TRUE(w.on(2, &w.wb->b_dirty)) << "dirtied during the sync, left for later";
}

TEST(RunWork, background_gives_way_to_queued_work)
{
    world w;
    jiffies_64 = 40000;
    w.mark(0, ISTATE_DIRTY_SYNC);
    wb_work_item queued{};
    INIT_LIST_HEAD(&queued.link);
    list_add_tail(&queued.link, &w.wb->pending_work);
    wb_work_item item{};
    item.pages = LONG_MAX;
    item.for_background = true;
    INIT_LIST_HEAD(&item.link);
    EXPECT_EQ(wb_run_work(w.wb, &item), 0);
    EXPECT_EQ(meta_writes, 0);
    EXPECT_TRUE(w.on(0, &w.wb->b_dirty));
    list_del_init(&queued.link);
}

// Above the background threshold the flusher writes in[0]; that write
// queues an item (and takes the pass past its time slice), so background
// writeback gives way, the item runs, and background writeback resumes in
// the same flusher run for in[1].
struct give_way {
    bdi_writeback *wb;
    wb_work_item queued;
    bool queued_yet;
    std::vector<bool> pending_at_write;
} gw;

void queue_on_first_write(inode *)
{
    gw.pending_at_write.push_back(!list_empty(&gw.wb->pending_work));
    if (gw.queued_yet)
        return;
    gw.queued_yet = true;
    jiffies_64 += WB_PASS_SLICE + 1;
    wb_work_queue(gw.wb, &gw.queued);
}

TEST(RunWork, background_gives_way_to_an_item_and_resumes_after_it)
{
    world w;
    static dentry root; // set up: the flusher's pass takes the super block
    w.sb[0].s_root = &root;
    jiffies_64 = 50000;
    const unsigned interval = dirty_writeback_interval;
    dirty_writeback_interval = 0; // no periodic pass in the way
    w.mark(0, ISTATE_DIRTY_SYNC);
    jiffies_64 += 1;
    w.mark(1, ISTATE_DIRTY_SYNC);
    jiffies_64 += 1;
    vm_node_stat[NR_DIRTY] += 1000; // far above any background threshold
    gw = {};
    gw.wb = w.wb;
    INIT_LIST_HEAD(&gw.queued.link);
    gw.queued.pages = 0; // runs, writes nothing, finishes
    after_write = queue_on_first_write;
    writeback_work_fn(&w.wb->flusher_work.work);
    vm_node_stat[NR_DIRTY] -= 1000;
    dirty_writeback_interval = interval;
    (void)cancel_delayed_work(&w.wb->flusher_work); // queuing the item armed it
    EXPECT_EQ(meta_writes, 2);
    EXPECT_TRUE(list_empty(&w.wb->pending_work)) << "the queued item ran";
    ASSERT_EQ(gw.pending_at_write.size(), 2u);
    EXPECT_FALSE(gw.pending_at_write[0]);
    EXPECT_FALSE(gw.pending_at_write[1]) << "in[1] was written after the item, not before";
    EXPECT_TRUE(list_empty(&w.in[0].i_io_list));
    EXPECT_TRUE(list_empty(&w.in[1].i_io_list));
    w.sb[0].s_root = nullptr;
}

TEST(WorkQueue, unregistered_context_finishes_items_at_once)
{
    world w;
    clear_bit(WB_registered, &w.wb->state_bits);
    wait_queue wq;
    init_waitqueue_head(&wq);
    wb_done_counter done = {1, &wq};
    wb_work_item item{};
    item.done = &done;
    INIT_LIST_HEAD(&item.link);
    wb_work_queue(w.wb, &item);
    EXPECT_EQ(done.count, 1) << "counted up and back down";
    EXPECT_TRUE(list_empty(&w.wb->pending_work));
}

TEST(SyncFileRange, argument_checks)
{
    inode fifo = {};
    fifo.i_mode = S_IFIFO;
    file f = {};
    f.f_inode = &fifo;
    struct {
        unsigned flags;
        loff_t off, n;
        int want;
    } cases[] = {
        {8, 0, 4096, -EINVAL},
        {2, -1, 4096, -EINVAL},
        {2, 1, LLONG_MAX, -EINVAL},     // the end wraps
        {7, 1ll << 44, 4096, 0},        // beyond the page cache: nothing
        {7, (1ll << 44) + 9, 0, 0},
        {2, 0, 0, -ESPIPE},             // a pipe
        {1, (1ll << 44) - 4096, 8192, -ESPIPE}, // the end past the reach is count 0
    };
    for (auto &c : cases)
        EXPECT_EQ(file_sync_range(&f, c.off, c.n, c.flags), c.want) << c.flags << " " << c.off << " " << c.n;
}

} // namespace
