// Dirty inodes on the lists of their writeback contexts, the flusher that
// writes them back (periodically, above the background threshold and on
// request), and the entry points that write one inode or a super block.
//
// One processor without kernel preemption: the lists and the inode state
// word change in process context without sleeping in between, so they need
// no lock of their own. Softirqs are masked around the work list and the
// re-arming of a flusher; interrupts around a super block's list of inodes
// under writeback, which page-writeback completion changes.
#include "fs-writeback_internal.h"
#include <morvu/cgroup_writeback.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/hardirq.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sysctl.h>
#include <morvu/vmstat.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

// Marking an inode dirty files it on a list of its writeback context, and the context's flusher
// later drains those lists in passes. __mark_inode_dirty uses b_dirty, or b_dirty_time for
// timestamps alone; wb_fill_io moves expired inodes to b_io; inode_requeue_after_write decides
// where a written inode goes next. A writer holds ISTATE_SYNC on the inode while it writes, and
// others wait on that bit. Requests reach the flusher as work items, with a counter for those who
// wait. With a memory controller present, votes taken during writes may move an inode to another
// context.
constinit int dirty_expire_cs = 3000;
// Centiseconds, like dirty_expire_cs: 500 makes a periodic pass due every 5 s. Zero turns the
// periodic pass off and stops the flusher from re-arming itself for it.
constinit unsigned int dirty_writeback_interval = 500;
constinit unsigned int dirtytime_expire_secs = 12 * 60 * 60;

static bool wb_has_dirty_io(const bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state_bits); }
static bool wb_registered(const bdi_writeback *wb) { return test_bit(WB_registered, &wb->state_bits); }
static bool mapping_tagged(address_space *mapping, xa_mark_t tag) { return xa_marked(&mapping->i_pages, tag); }
static unsigned long writeback_interval_jiffies() { return msecs_to_jiffies(dirty_writeback_interval * 10); }

// Dirty file pages plus dirty inodes: what a full or periodic pass has to do.
static long wb_dirty_pages()
{
    return (long)global_node_page_state(NR_DIRTY) + count_inodes_in_use();
}

// --- The lists ---

static void wb_lists_populated(bdi_writeback *wb)
{
    // The bit and this context's part of total_write_bw go together: setting the bit adds the
    // bandwidth, clearing it takes it off. A second call with the bit set would count the context
    // twice, so callers test wb_has_dirty_io first.
    set_bit(WB_has_dirty_io, &wb->state_bits);
    WARN_ON_ONCE(!wb->avg_write_bw);
    irq_save_guard irq;
    wb->owner_bdi->total_write_bw += (long)wb->avg_write_bw;
}

static void wb_lists_depopulated(bdi_writeback *wb)
{
    clear_bit(WB_has_dirty_io, &wb->state_bits);
    irq_save_guard irq;
    wb->owner_bdi->total_write_bw -= (long)wb->avg_write_bw;
    WARN_ON_ONCE(wb->owner_bdi->total_write_bw < 0);
}

// b_dirty_time is not tested: inodes with dirty timestamps alone do not count as dirty I/O and
// keep neither the bit nor the periodic re-arming alive.
static void wb_depopulate_if_empty(bdi_writeback *wb)
{
    if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io))
        wb_lists_depopulated(wb);
}

// True when the move gave the context its first dirty I/O.
bool inode_io_move(inode *in, bdi_writeback *wb, list_head *head)
{
    list_move(&in->i_io_list, head);
    if (head != &wb->b_dirty_time) {
        if (wb_has_dirty_io(wb))
            return false;
        wb_lists_populated(wb);
        return true;
    }
    wb_depopulate_if_empty(wb);
    return false;
}

// The queued bit goes with the list place, so that a later __mark_inode_dirty links the inode
// again instead of leaving it to a running pass.
void inode_io_remove(inode *in, bdi_writeback *wb)
{
    in->i_state &= ~ISTATE_SYNC_QUEUED;
    list_del_init(&in->i_io_list);
    wb_depopulate_if_empty(wb);
}

// Back on the dirty list; a dirtied time older than the newest entry's is
// refreshed so the list stays ordered.
void inode_redirty_tail(inode *in, bdi_writeback *wb)
{
    if (!list_empty(&wb->b_dirty)) {
        // Entries go in at the head, so the first is the newest and the tail the oldest.
        // wb_move_expired scans from the tail and stops at the first unexpired inode, so an old
        // time left at the head would wait behind younger ones.
        const inode *newest = list_first_entry(&wb->b_dirty, inode, i_io_list);
        if (time_before(in->dirtied_when, newest->dirtied_when))
            in->dirtied_when = jiffies;
    }
    (void)inode_io_move(in, wb, &wb->b_dirty);
    in->i_state &= ~ISTATE_SYNC_QUEUED;
}

static void inode_requeue_io(inode *in, bdi_writeback *wb) { (void)inode_io_move(in, wb, &wb->b_more_io); }

// Moves the inodes of from dirtied at or before limit (or, their time
// having wrapped, after now) to the head of to, oldest nearest the tail and
// the inodes of one super block together.
int wb_move_expired(list_head *from, list_head *to, unsigned long limit)
{
    LIST_HEAD(picked);
    const super_block *sb = nullptr;
    bool several = false;
    int moved = 0;
    const unsigned long now = jiffies;
    while (!list_empty(from)) {
        inode *in = list_last_entry(from, inode, i_io_list);
        // With now = 1000 and limit = 700, a time of 600 is taken, 800 ends the scan, and 1200,
        // lying after now, is taken as an old time that wrapped. Stopping early is right because
        // the list is ordered by time.
        if (time_after(in->dirtied_when, limit) && !time_after(in->dirtied_when, now))
            break;
        list_move(&in->i_io_list, &picked);
        in->i_state |= ISTATE_SYNC_QUEUED;
        moved++;
        if (sb_is_blkdev_sb(in->i_sb))
            continue;
        if (sb && sb != in->i_sb)
            several = true;
        sb = in->i_sb;
    }
    if (!several) {
        list_splice(&picked, to);
        return moved;
    }
    // Each round takes the super block of the oldest inode left and moves its inodes over, oldest
    // first. With A1, B1, A2 from oldest to newest, a reader at the tail of to gets A1, A2, B1, so
    // wb_write_all_sbs need not lock A twice.
    while (!list_empty(&picked)) {
        sb = list_last_entry(&picked, inode, i_io_list)->i_sb;
        inode *in, *prev;
        list_for_each_entry_safe_reverse(in, prev, &picked, i_io_list) {
            if (in->i_sb == sb)
                list_move(&in->i_io_list, to);
        }
    }
    return moved;
}

// Refills b_io, which a pass consumes from the tail. The b_more_io inodes are spliced in first and
// the newly expired ones go in front of them, so the leftovers of earlier rounds are written
// first.
void wb_fill_io(bdi_writeback *wb, const wb_work_item *item, unsigned long dirtied_before)
{
    const bool populated = wb_has_dirty_io(wb);
    list_splice_init(&wb->b_more_io, &wb->b_io);
    int moved = wb_move_expired(&wb->b_dirty, &wb->b_io, dirtied_before);
    // A sync takes dirty timestamps up to its own limit; other passes leave them until
    // dirtytime_expire_secs has gone by, 43200 s by default.
    const unsigned long time_limit =
        item->for_sync ? dirtied_before : jiffies - (unsigned long)dirtytime_expire_secs * HZ;
    moved += wb_move_expired(&wb->b_dirty_time, &wb->b_io, time_limit);
    if (moved && !populated && !wb_has_dirty_io(wb))
        wb_lists_populated(wb);
}

// Single processor: the inode's context cannot change under the caller.
static bdi_writeback *inode_wb_lock_list(inode *in) { return in->i_wb; }

// --- Marking ---

void __mark_inode_dirty(inode *in, int flags_arg)
{
    u32 flags = (u32)flags_arg;
    super_block *sb = in->i_sb;
    if ((flags & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(in, (int)flags);
    if (flags & ISTATE_DIRTY_INODE)
        flags &= ~ISTATE_DIRTY_TIME;
    const bool dirtytime = flags & ISTATE_DIRTY_TIME;

    // Pairs with the barrier in inode_write_pages_and_meta: either the test below sees the state
    // bits already cleared and sets them again, or the writer sees the change just made, such as a
    // page's dirty tag. Without the pair an update could be lost between the two.
    smp_mb();
    if ((in->i_state & flags) == flags || (dirtytime && (in->i_state & ISTATE_DIRTY_INODE)))
        return;

    // DIRTY_TIME is not part of this mask, so an inode going from dirty timestamps to real dirt
    // counts as clean here and is moved from b_dirty_time to b_dirty below.
    const u32 was_dirty = in->i_state & INODE_DIRTY_MASK;
    // A block device's inode may have met its disk's device only after it
    // was first attached; while off the lists it follows the device.
    if (in->i_wb && list_empty(&in->i_io_list) && in->i_wb->owner_bdi != inode_backing_dev(in))
        inode_detach_wb(in);
    if (!in->i_wb)
        __inode_attach_wb(in, nullptr);
    if (flags & ISTATE_DIRTY_INODE)
        in->i_state &= ~ISTATE_DIRTY_TIME;
    in->i_state |= flags;

    // The running pass places a queued inode by its new state.
    if (in->i_state & ISTATE_SYNC_QUEUED)
        return;
    if (!S_ISBLK(in->i_mode) && inode_unhashed(in))
        return;
    if (in->i_state & ISTATE_FREEING)
        return;
    // An inode that was already dirty keeps its place and its dirtied_when. Refreshing them on
    // each change would let a busy file put off its expiry for ever.
    if (was_dirty)
        return;

    bdi_writeback *wb = inode_wb_lock_list(in);
    backing_dev_info *bdi = wb->owner_bdi;
    WARN(bdi_cap_writeback(bdi) && !wb_registered(wb), "bdi-%s not registered\n", bdi_dev_name(bdi));
    in->dirtied_when = jiffies;
    if (dirtytime)
        in->dirtied_time_when = jiffies;
    // The list follows the state as merged above. The flusher is armed just for the context's
    // first dirty I/O, because writeback_work_fn re-arms it while dirty I/O remains.
    list_head *head = (in->i_state & INODE_DIRTY_MASK) ? &wb->b_dirty : &wb->b_dirty_time;
    if (inode_io_move(in, wb, head) && bdi_cap_writeback(bdi))
        wb_flusher_arm(wb, writeback_interval_jiffies());
}

void inode_io_list_del(inode *in)
{
    bdi_writeback *wb = inode_wb_lock_list(in);
    // Without a context there is no dirty-I/O bit or bandwidth sum to correct, so unlinking is
    // enough.
    if (!wb) {
        in->i_state &= ~ISTATE_SYNC_QUEUED;
        list_del_init(&in->i_io_list);
        return;
    }
    inode_io_remove(in, wb);
}

void sb_inode_wb_list_add(inode *in)
{
    if (!list_empty(&in->i_wb_list))
        return;
    irq_save_guard irq;
    // Tested again with interrupts masked, since a page-writeback completion may have changed the
    // list after the first test.
    if (list_empty(&in->i_wb_list))
        list_add_tail(&in->i_wb_list, &in->i_sb->s_inodes_wb);
}

void sb_inode_wb_list_del(inode *in)
{
    if (list_empty(&in->i_wb_list))
        return;
    irq_save_guard irq;
    list_del_init(&in->i_wb_list);
}

// --- Waiting on the sync bit ---

static void inode_wait_sync_clear(inode *in)
{
    while (in->i_state & ISTATE_SYNC)
        (void)out_of_line_wait_on_bit(&in->i_state, ISTATE_SYNC_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
}

void inode_wait_sync(inode *in) { inode_wait_sync_clear(in); }

// Sleeps once while the bit is set: a wake-up, even for another bit on the
// same hashed queue, is reason enough to look again.
static void inode_sleep_sync_once(inode *in)
{
    wait_queue *wq = bit_waitqueue(&in->i_state, ISTATE_SYNC_BIT);
    wait_entry wait;
    init_wait_entry(&wait, 0);
    // Queued and marked as sleeping before the bit is tested, so a wake-up that comes between the
    // test and schedule() makes schedule() return instead of being lost.
    prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
    if (in->i_state & ISTATE_SYNC)
        schedule();
    finish_wait(wq, &wait);
}

static void inode_sync_done(inode *in)
{
    in->i_state &= ~ISTATE_SYNC;
    if (!(in->i_state & ISTATE_FREEING))
        inode_lru_add_if_unused(in);
    // The cleared bit must be visible before wake_up_bit looks for waiters, which it does without
    // a lock. Otherwise it could find the queue empty while a task that still read the bit as set
    // goes to sleep.
    smp_mb();
    wake_up_bit(&in->i_state, ISTATE_SYNC_BIT);
}

// --- Writing one inode ---

static int inode_write_meta(inode *in, writeback_control *wbc)
{
    if (is_bad_inode(in) || !in->i_sb->s_op->write_inode)
        return 0;
    return in->i_sb->s_op->write_inode(in, wbc);
}

// Writes the inode's dirty pages, then its metadata if dirty. The caller
// holds the sync bit. Returns the first error.
static int inode_write_pages_and_meta(inode *in, writeback_control *wbc)
{
    WARN_ON(!(in->i_state & ISTATE_SYNC));
    address_space *mapping = in->i_mapping;
    int ret = mapping_do_writepages(mapping, wbc);
    // An integrity write waits for the data before the metadata goes out, as completing the data
    // may itself change the inode. A sync skips the wait here, because sync_inodes_sb waits for
    // the whole super block at its end.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        const int err = filemap_fdatawait_range(mapping, 0, LLONG_MAX);
        if (!ret)
            ret = err;
    }
    // Turns dirty timestamps into a real inode write when the write is for integrity or they have
    // been dirty longer than dirtytime_expire_secs. The mark swaps DIRTY_TIME for DIRTY_SYNC in
    // time for the snapshot below.
    if ((in->i_state & ISTATE_DIRTY_TIME) &&
        (wbc->sync_mode == WB_SYNC_ALL || wbc->for_sync ||
         time_after(jiffies, in->dirtied_time_when + (unsigned long)dirtytime_expire_secs * HZ)))
        __mark_inode_dirty(in, (int)ISTATE_DIRTY_SYNC);
    // Taken and cleared before write_inode runs, so a change made during that write sets its bit
    // afresh; clearing afterwards would wipe it out. Pages still dirty in the mapping, say because
    // nr_to_write ran out, put DIRTY_PAGES back.
    const u32 dirty = in->i_state & INODE_DIRTY_MASK;
    in->i_state &= ~dirty;
    smp_mb();
    if (mapping_tagged(mapping, cache_tag_dirty))
        in->i_state |= ISTATE_DIRTY_PAGES;
    if (dirty & ISTATE_DIRTY_INODE) {
        const int err = inode_write_meta(in, wbc);
        if (!ret)
            ret = err;
    }
    return ret;
}

static int inode_write_one(inode *in, writeback_control *wbc)
{
    if (!atomic_read(&in->i_count))
        WARN_ON(!(in->i_state & (ISTATE_WILL_FREE | ISTATE_FREEING)));
    else
        WARN_ON(in->i_state & ISTATE_WILL_FREE);
    // Another task is writing the inode. A WB_SYNC_NONE caller accepts that and returns 0; an
    // integrity caller waits, then writes whatever is still dirty, as the other write may have
    // begun before the latest change.
    if (in->i_state & ISTATE_SYNC) {
        if (wbc->sync_mode == WB_SYNC_NONE)
            return 0;
        inode_wait_sync_clear(in);
    }
    WARN_ON(in->i_state & ISTATE_SYNC);
    // A clean inode still concerns WB_SYNC_ALL while it has pages under writeback, because the
    // path below also waits for those.
    if (!(in->i_state & ISTATE_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(in->i_mapping, cache_tag_writeback)))
        return 0;
    in->i_state |= ISTATE_SYNC;
    wbc_attach_and_unlock_inode(wbc, in);
    const int ret = inode_write_pages_and_meta(in, wbc);
    wbc_detach_inode(wbc);
    bdi_writeback *wb = inode_wb_lock_list(in);
    if (!(in->i_state & ISTATE_DIRTY_ALL)) {
        if (wb)
            inode_io_remove(in, wb);
        else
            list_del_init(&in->i_io_list);
    }
    inode_sync_done(in);
    return ret;
}

int sync_inode(inode *in, writeback_control *wbc) { return inode_write_one(in, wbc); }

int write_inode_now(inode *in, int wait)
{
    writeback_control wbc{};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_end = LLONG_MAX;
    // With a budget of zero pages the inode's metadata is still written, though its mapping cannot
    // be.
    if (!mapping_can_writeback(in->i_mapping))
        wbc.nr_to_write = 0;
    return inode_write_one(in, &wbc);
}

int sync_inode_metadata(inode *in, int wait)
{
    writeback_control wbc{};
    wbc.nr_to_write = 0;
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    return inode_write_one(in, &wbc);
}

// --- A pass over the io list ---

void inode_requeue_after_write(inode *in, bdi_writeback *wb, writeback_control *wbc)
{
    if (in->i_state & ISTATE_FREEING)
        return;
    // Not taken again by this sync.
    if ((in->i_state & INODE_DIRTY_MASK) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        in->dirtied_when = jiffies;
    // Skipped pages could not be written just now, so the inode waits its turn on b_dirty; on
    // b_more_io it would be retried at the next refill.
    if (wbc->pages_skipped) {
        inode_redirty_tail(in, wb);
        return;
    }
    // Pages are still dirty. A spent budget means the inode had more than its chunk, so b_more_io
    // gives it another round soon. Budget left over means something else held the pages back, and
    // an immediate retry could spin, so the inode goes to b_dirty to age.
    if (mapping_tagged(in->i_mapping, cache_tag_dirty)) {
        if (wbc->nr_to_write <= 0)
            inode_requeue_io(in, wb);
        else
            inode_redirty_tail(in, wb);
    } else if (in->i_state & INODE_DIRTY_MASK) {
        inode_redirty_tail(in, wb);
    } else if (in->i_state & ISTATE_DIRTY_TIME) {
        in->dirtied_when = jiffies;
        (void)inode_io_move(in, wb, &wb->b_dirty_time);
        in->i_state &= ~ISTATE_SYNC_QUEUED;
    } else {
        inode_io_remove(in, wb);
    }
}

// Integrity writeback writes an inode in one go; otherwise a share of the
// bandwidth and of the dirty limit, in whole chunks, so one big file does
// not starve the others.
long wb_chunk_pages(bdi_writeback *wb, const wb_work_item *item)
{
    if (item->sync_mode == WB_SYNC_ALL || item->tagged_writepages)
        return LONG_MAX;
    long pages = (long)(wb->avg_write_bw / 2);
    const long limit = (long)(global_dirty_limit_pages() / 8);
    if (limit < pages)
        pages = limit;
    if (item->pages < pages)
        pages = item->pages;
    // Rounds up to whole chunks and never yields zero: with C for WB_CHUNK_PAGES, 0 gives C, 2.5 C
    // gives 3 C, and an exact 2 C also gives 3 C. The chunk can thus exceed item->pages and drive
    // it negative, hence the tests for <= 0.
    pages += WB_CHUNK_PAGES;
    return pages - pages % WB_CHUNK_PAGES;
}

static long wb_write_sb_inodes(super_block *sb, bdi_writeback *wb, wb_work_item *item)
{
    writeback_control wbc{};
    wbc.sync_mode = item->sync_mode;
    wbc.tagged_writepages = item->tagged_writepages;
    wbc.for_kupdate = item->for_kupdate;
    wbc.for_background = item->for_background;
    wbc.for_sync = item->for_sync;
    wbc.range_cyclic = item->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    const unsigned long start = jiffies;
    long wrote = 0;
    // Works from the tail, the oldest inode. Each turn has to take that inode off b_io or wait for
    // its sync bit; otherwise the loop would meet the same inode for ever.
    while (!list_empty(&wb->b_io)) {
        inode *in = list_last_entry(&wb->b_io, inode, i_io_list);
        if (in->i_sb != sb) {
            if (item->sb) {
                inode_redirty_tail(in, wb);
                continue;
            }
            break; // the caller pins the next super block
        }
        if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
            inode_redirty_tail(in, wb);
            continue;
        }
        // Another task is writing this inode. WB_SYNC_NONE goes on and meets it again through
        // b_more_io; integrity work sleeps once and then reads the tail afresh, since the inode
        // may have left the list meanwhile.
        if (in->i_state & ISTATE_SYNC) {
            if (wbc.sync_mode == WB_SYNC_NONE)
                inode_requeue_io(in, wb);
            else
                inode_sleep_sync_once(in);
            continue;
        }
        in->i_state |= ISTATE_SYNC;
        wbc_attach_and_unlock_inode(&wbc, in);
        const long chunk = wb_chunk_pages(wb, item);
        wbc.nr_to_write = chunk;
        wbc.pages_skipped = 0;
        (void)inode_write_pages_and_meta(in, &wbc);
        wbc_detach_inode(&wbc);
        // The budget pays for pages taken up, skipped ones included, but skipped pages are no
        // progress. With a chunk of 4096, 1000 left and 96 skipped, item->pages drops by 3096 and
        // wrote grows by 3000.
        item->pages -= chunk - wbc.nr_to_write;
        const long done = chunk - wbc.nr_to_write - wbc.pages_skipped;
        wrote += done > 0 ? done : 0;
        cond_resched();
        bdi_writeback *now_wb = inode_wb_lock_list(in);
        // Cleaning an inode counts as progress even if no page was written, so metadata-only work
        // does not look stuck to wb_run_work.
        if (!(in->i_state & ISTATE_DIRTY_ALL))
            wrote++;
        inode_requeue_after_write(in, now_wb, &wbc);
        // Dropped after the list place is settled: a task waiting on the sync bit may go on once
        // it clears, so the loop does not touch the inode again.
        inode_sync_done(in);
        if (wrote > 0 && (time_after(jiffies, start + WB_PASS_SLICE) || item->pages <= 0))
            break;
    }
    return wrote;
}

// The umount lock for reading, when that needs no sleep and the super
// block is fully set up.
static bool super_trylock_shared(super_block *sb)
{
    // A task may hold s_umount while it waits for this flusher, as callers of sync_inodes_sb do,
    // so sleeping for the lock here could deadlock.
    if (!down_read_trylock(&sb->s_umount))
        return false;
    if (sb->s_root && (sb->s_flags & SB_BORN))
        return true;
    up_read(&sb->s_umount);
    return false;
}

static long wb_write_all_sbs(bdi_writeback *wb, wb_work_item *item)
{
    const unsigned long start = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        inode *in = list_last_entry(&wb->b_io, inode, i_io_list);
        super_block *sb = in->i_sb;
        if (!super_trylock_shared(sb)) {
            inode_redirty_tail(in, wb);
            continue;
        }
        wrote += wb_write_sb_inodes(sb, wb, item);
        up_read(&sb->s_umount);
        if (wrote > 0 && (time_after(jiffies, start + WB_PASS_SLICE) || item->pages <= 0))
            break;
    }
    return wrote;
}

long wb_run_work(bdi_writeback *wb, wb_work_item *item)
{
    const long pages_at_start = item->pages;
    // Work that is neither periodic nor background keeps this start time as its limit, so inodes
    // dirtied while it runs are left for later and cannot keep it going.
    unsigned long dirtied_before = jiffies;
    task_plug plug;
    blk_start_plug(&plug);
    for (;;) {
        if (item->pages <= 0)
            break;
        // Queued work (a sync, say) goes before background and periodic
        // writeback; the checks after the work list restart them.
        if ((item->for_background || item->for_kupdate) && !list_empty(&wb->pending_work))
            break;
        if (item->for_background && !wb_above_background_threshold(wb))
            break;
        // Centiseconds to milliseconds: the default 3000 gives 30000 ms, so a periodic pass takes
        // inodes dirtied 30 s ago or earlier.
        if (item->for_kupdate)
            dirtied_before = jiffies - msecs_to_jiffies((u32)dirty_expire_cs * 10);
        else if (item->for_background)
            dirtied_before = jiffies;
        if (list_empty(&wb->b_io))
            wb_fill_io(wb, item, dirtied_before);
        const long progress = item->sb ? wb_write_sb_inodes(item->sb, wb, item) : wb_write_all_sbs(wb, item);
        wb_refresh_bandwidth(wb);
        if (progress)
            continue;
        // No progress and nothing parked: the work is done. With inodes on b_more_io, another
        // writer may hold them, so the loop sleeps on the next one's sync bit before it tries
        // again, rather than spin.
        if (list_empty(&wb->b_more_io))
            break;
        inode_sleep_sync_once(list_last_entry(&wb->b_more_io, inode, i_io_list));
    }
    blk_finish_plug(&plug);
    return pages_at_start - item->pages;
}

// --- Work items ---

static void wb_work_finish(wb_work_item *item)
{
    // Read before the item is freed, because the counter outlives the item and is needed
    // afterwards.
    wb_done_counter *done = item->done;
    if (item->auto_free)
        kfree(item);
    if (done && --done->count == 0)
        wake_up_all(done->waitq);
}

void wb_work_queue(bdi_writeback *wb, wb_work_item *item)
{
    if (item->done)
        item->done->count++;
    local_bh_disable();
    if (wb_registered(wb)) {
        list_add_tail(&item->link, &wb->pending_work);
        if (writeback_wq)
            (void)mod_delayed_work_on(WORK_CPU_UNBOUND, writeback_wq, &wb->flusher_work, 0);
    } else {
        // An unregistered context will not run the item, so it is finished unwritten at once;
        // otherwise a task in wb_done_wait would sleep for ever.
        wb_work_finish(item);
    }
    local_bh_enable();
}

void wb_done_wait(wb_done_counter *done)
{
    // Counters start at 1 for the requester, so they cannot reach zero while items are still being
    // queued. Two items raise the count to 3, this line drops it to 2, and the second item to
    // finish brings it to 0 and wakes the sleeper.
    if (--done->count == 0)
        return;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        prepare_to_wait(done->waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (done->count == 0)
            break;
        schedule();
    }
    finish_wait(done->waitq, &wait);
}

static wb_work_item *wb_next_work(bdi_writeback *wb)
{
    wb_work_item *item = nullptr;
    local_bh_disable();
    if (!list_empty(&wb->pending_work)) {
        item = list_first_entry(&wb->pending_work, wb_work_item, link);
        list_del_init(&item->link);
    }
    local_bh_enable();
    return item;
}

long wb_share_pages(bdi_writeback *wb, long pages)
{
    if (pages == LONG_MAX)
        return pages;
    const long total = wb->owner_bdi->total_write_bw;
    if (total <= 0 || total <= (long)wb->avg_write_bw)
        return pages;
    // A share in proportion to bandwidth, rounded up so that a small one does not become zero:
    // 1000 pages for a context with 100 of a total of 300 give (100000 + 299) / 300 = 334.
    const u64 num = (u64)pages * wb->avg_write_bw;
    return (long)((num + (u64)total - 1) / (u64)total);
}

static void bdi_work_split(backing_dev_info *bdi, const wb_work_item *base, bool skip_if_busy)
{
    bdi_writeback *wb;
    list_for_each_entry(wb, &bdi->wb_contexts, bdi_link) {
        // Integrity work also goes to contexts that have inodes on b_dirty_time alone, which
        // wb_has_dirty_io does not report.
        if (!wb_has_dirty_io(wb) && (base->sync_mode == WB_SYNC_NONE || list_empty(&wb->b_dirty_time)))
            continue;
        if (skip_if_busy && test_bit(WB_writeback_running, &wb->state_bits))
            continue;
        auto *item = static_cast<wb_work_item *>(kmalloc(sizeof(wb_work_item), GFP_ATOMIC));
        if (item) {
            *item = *base;
            item->pages = wb_share_pages(wb, base->pages);
            item->auto_free = true;
            INIT_LIST_HEAD(&item->link);
            wb_work_queue(wb, item);
            continue;
        }
        // No memory: this context's share runs from the stack, and waits.
        wb_done_counter own = {1, &bdi->wb_waitq};
        wb_work_item local = *base;
        local.pages = wb_share_pages(wb, base->pages);
        local.auto_free = false;
        // Its own counter instead of the shared one: the item lives in this stack frame, so it
        // must be finished before the loop goes on.
        local.done = &own;
        INIT_LIST_HEAD(&local.link);
        wb_work_queue(wb, &local);
        wb_done_wait(&own);
    }
}

static void sb_writeback_nr_common(super_block *sb, unsigned long nr, wb_reason reason, bool skip_if_busy)
{
    backing_dev_info *bdi = sb->s_bdi;
    if (!bdi || bdi == &noop_backing_dev_info || bdi->total_write_bw <= 0)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    wb_done_counter done = {1, &bdi->wb_waitq};
    wb_work_item base{};
    base.sb = sb;
    base.sync_mode = WB_SYNC_NONE;
    // Makes wb_chunk_pages return LONG_MAX, so an inode is written in one go although the mode is
    // WB_SYNC_NONE.
    base.tagged_writepages = true;
    base.pages = (long)nr;
    base.reason = reason;
    base.done = &done;
    bdi_work_split(bdi, &base, skip_if_busy);
    wb_done_wait(&done);
}

void writeback_inodes_sb_nr(super_block *sb, unsigned long nr, wb_reason reason)
{
    sb_writeback_nr_common(sb, nr, reason, false);
}

void writeback_inodes_sb(super_block *sb, wb_reason reason)
{
    writeback_inodes_sb_nr(sb, (unsigned long)wb_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(super_block *sb, wb_reason reason)
{
    if (!down_read_trylock(&sb->s_umount))
        return;
    sb_writeback_nr_common(sb, (unsigned long)wb_dirty_pages(), reason, true);
    up_read(&sb->s_umount);
}

// Waits for every page under writeback of the super block's inodes,
// keeping the mappings' error state for a later fsync.
static void sb_wait_writeback_inodes(super_block *sb)
{
    LIST_HEAD(sync_list);
    // Held for the whole walk. The inodes sit on the private sync_list meanwhile, and a second
    // sync that found s_inodes_wb empty would return before their pages are done.
    mutex_lock(&sb->s_sync_lock);
    {
        irq_save_guard irq;
        list_splice_init(&sb->s_inodes_wb, &sync_list);
    }
    while (!list_empty(&sync_list)) {
        inode *in = list_first_entry(&sync_list, inode, i_wb_list);
        {
            irq_save_guard irq;
            // Back on the super block's list before the wait, so the inode stays tracked while
            // pages are in flight. The move also advances the loop, as each turn shortens
            // sync_list.
            list_move_tail(&in->i_wb_list, &sb->s_inodes_wb);
        }
        address_space *mapping = in->i_mapping;
        if (!mapping_tagged(mapping, cache_tag_writeback))
            continue;
        if (in->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE))
            continue;
        // Keeps the inode from being freed while this task sleeps in the wait; iput gives the
        // reference back.
        atomic_inc(&in->i_count);
        (void)filemap_fdatawait_keep_errors(mapping);
        cond_resched();
        iput(in);
    }
    mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(super_block *sb)
{
    backing_dev_info *bdi = sb->s_bdi;
    // total_write_bw is not tested here, unlike in sb_writeback_nr_common: dirty timestamps and
    // pages already under writeback need attention even when no context has dirty I/O.
    if (!bdi || bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    // No inode changes context while the integrity pass runs.
    down_write(&bdi->wb_switch_rwsem);
    wb_done_counter done = {1, &bdi->wb_waitq};
    wb_work_item base{};
    base.sb = sb;
    base.sync_mode = WB_SYNC_ALL;
    base.pages = LONG_MAX;
    base.for_sync = true;
    base.reason = WB_REASON_SYNC;
    base.done = &done;
    bdi_work_split(bdi, &base, false);
    wb_done_wait(&done);
    up_write(&bdi->wb_switch_rwsem);
    // The flushers submitted the pages without waiting for them, because for_sync was set; that
    // wait is made here, for all the inodes together.
    sb_wait_writeback_inodes(sb);
}

// --- The flusher ---

static void wb_kick(bdi_writeback *wb) { wb_flusher_arm(wb, 0); }

void wb_kick_background(bdi_writeback *wb) { wb_kick(wb); }

// At most one full-write request is pending per context.
static void wb_request_flush_all(bdi_writeback *wb, wb_reason reason)
{
    if (!wb_has_dirty_io(wb) || test_bit(WB_start_all, &wb->state_bits))
        return;
    // The task that wins the bit stores the reason, so a request already pending keeps its own.
    if (test_and_set_bit(WB_start_all, &wb->state_bits))
        return;
    wb->full_write_reason = reason;
    wb_kick(wb);
}

void bdi_wake_flushers(backing_dev_info *bdi, wb_reason reason)
{
    if (bdi->total_write_bw <= 0)
        return;
    bdi_writeback *wb;
    list_for_each_entry(wb, &bdi->wb_contexts, bdi_link) wb_request_flush_all(wb, reason);
}

void writeback_wake_all_flushers(wb_reason reason)
{
    // Requests held in the caller's own plug would not reach the device while it counts on
    // writeback progress, so they are sent off first.
    task_plug *plug = get_current()->plug;
    if (plug && (!list_empty(&plug->mq_list) || !list_empty(&plug->cb_list)))
        blk_plug_flush_list(plug, false);
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) bdi_wake_flushers(bdi, reason);
    rcu_read_unlock();
}

static long wb_check_flush_all(bdi_writeback *wb)
{
    if (!test_bit(WB_start_all, &wb->state_bits))
        return 0;
    long written = 0;
    const long nr = wb_dirty_pages();
    if (nr) {
        wb_work_item item{};
        item.pages = wb_share_pages(wb, nr);
        item.sync_mode = WB_SYNC_NONE;
        item.range_cyclic = true;
        item.reason = (wb_reason)wb->full_write_reason;
        INIT_LIST_HEAD(&item.link);
        written = wb_run_work(wb, &item);
    }
    // Cleared after the run, so requests made meanwhile merge into this one.
    clear_bit(WB_start_all, &wb->state_bits);
    return written;
}

static long wb_check_periodic(bdi_writeback *wb)
{
    if (!dirty_writeback_interval)
        return 0;
    // 500 * 10 = 5000 ms by default. A flusher woken early for other work finds the pass not yet
    // due and leaves it for later.
    const unsigned long due = wb->last_periodic_flush + writeback_interval_jiffies();
    if (time_before(jiffies, due))
        return 0;
    wb->last_periodic_flush = jiffies;
    const long nr = wb_dirty_pages();
    if (!nr)
        return 0;
    wb_work_item item{};
    item.pages = nr;
    item.sync_mode = WB_SYNC_NONE;
    item.for_kupdate = true;
    item.range_cyclic = true;
    item.reason = WB_REASON_PERIODIC;
    INIT_LIST_HEAD(&item.link);
    return wb_run_work(wb, &item);
}

// Runs while above the threshold, but not on when a run wrote nothing:
// what is left dirty then cannot be written now.
static long wb_check_background(bdi_writeback *wb)
{
    long total = 0;
    while (wb_above_background_threshold(wb)) {
        wb_work_item item{};
        item.pages = LONG_MAX;
        item.sync_mode = WB_SYNC_NONE;
        item.for_background = true;
        item.range_cyclic = true;
        item.reason = WB_REASON_BACKGROUND;
        INIT_LIST_HEAD(&item.link);
        const long written = wb_run_work(wb, &item);
        if (written <= 0)
            break;
        total += written;
    }
    return total;
}

static void wb_run_all_work(bdi_writeback *wb)
{
    // Queued items go first, since a task may be waiting for them. The background check comes
    // last, when the steps before it may already have brought the dirty pages below the threshold.
    // bdi_work_split reads the running bit to pass over busy contexts.
    set_bit(WB_writeback_running, &wb->state_bits);
    while (wb_work_item *item = wb_next_work(wb)) {
        (void)wb_run_work(wb, item);
        wb_work_finish(item);
    }
    (void)wb_check_flush_all(wb);
    (void)wb_check_periodic(wb);
    (void)wb_check_background(wb);
    clear_bit(WB_writeback_running, &wb->state_bits);
}

void writeback_work_fn(work_item *work)
{
    bdi_writeback *wb = container_of(to_delayed_work(work), bdi_writeback, flusher_work);
    set_worker_desc("flush-%s", bdi_dev_name(wb->owner_bdi));
    // An unregistered context takes the other branch even on a rescuer, because its pending work
    // still has to be drained.
    if (worker_self_is_rescuer() && wb_registered(wb)) {
        // A rescuer writes a little and leaves the rest to a normal worker.
        wb_work_item item{};
        item.pages = 1024;
        item.sync_mode = WB_SYNC_NONE;
        item.range_cyclic = true;
        item.reason = WB_REASON_FORKER_THREAD;
        INIT_LIST_HEAD(&item.link);
        task_plug plug;
        blk_start_plug(&plug);
        if (list_empty(&wb->b_io))
            wb_fill_io(wb, &item, jiffies);
        (void)wb_write_all_sbs(wb, &item);
        blk_finish_plug(&plug);
    } else {
        do {
            wb_run_all_work(wb);
        } while (!list_empty(&wb->pending_work));
    }
    // The rescuer branch leaves queued work untouched, and that needs a run at once. Otherwise the
    // next periodic pass is armed, but not for b_dirty_time alone; such contexts rely on
    // dirtytime_kick_fn.
    if (!list_empty(&wb->pending_work))
        wb_kick(wb);
    else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
        wb_flusher_arm(wb, writeback_interval_jiffies());
}

// --- Dirty timestamps ---

static void dirtytime_kick_fn_entry(work_item *work) { dirtytime_kick_fn(work); }
static constinit delayed_work_item dirtytime_kick_work = DELAYED_WORK_ITEM_INIT(dirtytime_kick_work, dirtytime_kick_fn_entry);

static void dirtytime_rearm(unsigned long delay)
{
    (void)mod_delayed_work_on(WORK_CPU_UNBOUND, system_wq, &dirtytime_kick_work, delay);
}

void dirtytime_kick_fn(work_item *)
{
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_list, bdi_list) {
        bdi_writeback *wb;
        list_for_each_entry(wb, &bdi->wb_contexts, bdi_link) {
            if (!list_empty(&wb->b_dirty_time))
                wb_kick(wb);
        }
    }
    rcu_read_unlock();
    // Zero would re-run the kick without pause; it means "no periodic kick".
    if (dirtytime_expire_secs)
        dirtytime_rearm((unsigned long)dirtytime_expire_secs * HZ);
}

int dirtytime_sysctl_handler(const sysctl_entry *e, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    const int ret = proc_dointvec_minmax(e, write, buf, lenp, ppos);
    // Runs the kick now, and the kick re-arms itself with the new value. Otherwise a shorter
    // interval would first wait out the old one, and a change from zero would not start the kick
    // again.
    if (ret == 0 && write)
        dirtytime_rearm(0);
    return ret;
}

int dirtytime_writeback_start()
{
    (void)queue_delayed_work(system_wq, &dirtytime_kick_work, (unsigned long)dirtytime_expire_secs * HZ);
    return 0;
}
device_startup_call(dirtytime_writeback_start);

// --- Ownership of inodes by writeback contexts ---
//
// With cgroup writeback each inode belongs to the context of one memory
// group; each writeback votes on whose pages it wrote and an inode written
// mostly for another group moves to that group's context. Off while the
// memory controller's side (cgwb_memcg) is absent: every inode then
// belongs to its device's root context.

constinit const cgwb_memcg_ops *cgwb_memcg = nullptr;
constinit int wb_switches_in_flight = 0;
static constinit workqueue *inode_switch_wq = nullptr;

constexpr unsigned int WB_FRN_TIME_SHIFT = 13;    // 1/8192 s units
constexpr unsigned int WB_FRN_TIME_AVG_SHIFT = 3;
constexpr unsigned int WB_FRN_TIME_CUT_DIV = 8;   // ignore winners below avg / 8
// A slot is 1024 / 8192 = 1/8 s of write time, so the 16 history bits cover 2 s.
constexpr unsigned int WB_FRN_HIST_UNIT = 1024;   // time units per history slot
// One write fills at most 5 slots, which is below the threshold, so it takes at least two writes
// to bring about a switch.
constexpr unsigned int WB_FRN_HIST_MAX_SLOTS = 5;
constexpr unsigned int WB_FRN_HIST_THR_SLOTS = 8; // more than 8 of 16 set: switch
constexpr int WB_FRN_MAX_IN_FLIGHT = 1024;

static bool inode_cgwb_enabled(inode *in) { return cgwb_memcg && cgwb_memcg->enabled(in); }

void __inode_attach_wb(inode *in, page *pg)
{
    if (in->i_wb)
        return;
    bdi_writeback *wb = nullptr;
    if (inode_cgwb_enabled(in))
        wb = cgwb_memcg->wb_for_page(in, pg);
    // Without a controller, or when it names no context, the inode gets the root context, so i_wb
    // is set on return.
    in->i_wb = wb ? wb : &inode_backing_dev(in)->root_wb;
}

// Carries one switch from inode_wb_switch through the RCU callback to inode_wb_switch_work_fn,
// which frees it. It holds a reference on the inode and one on new_wb until then.
struct inode_wb_switch_ctx {
    inode *in;
    bdi_writeback *new_wb;
    rcu_callback_node rcu;
    work_item work;
};

static void wb_ref_put(bdi_writeback *wb)
{
    if (cgwb_memcg && wb && wb != &wb->owner_bdi->root_wb)
        cgwb_memcg->wb_put(wb);
}

// Moves the page counts and the list place of the inode to its new context,
// the dirty list kept in order of dirtied time.
static void inode_wb_switch_work_fn(work_item *work)
{
    auto *ctx = container_of(work, inode_wb_switch_ctx, work);
    inode *in = ctx->in;
    bdi_writeback *old_wb = in->i_wb, *new_wb = ctx->new_wb;
    backing_dev_info *bdi = old_wb->owner_bdi;
    bool switched = false;
    // Shared among switches but exclusive with sync_inodes_sb, which holds it for writing; an
    // inode that changed context in the middle of a sync could be missed by it.
    down_read(&bdi->wb_switch_rwsem);
    {
        irq_save_guard irq;
        if (!(in->i_state & ISTATE_FREEING)) {
            XA_STATE(xas, &in->i_mapping->i_pages, 0);
            void *entry;
            xas_for_each_marked(&xas, entry, ULONG_MAX, cache_tag_dirty) {
                auto *pg = static_cast<page *>(entry);
                if (xa_is_value(entry) || !PageFlag(pg, PG_dirty))
                    continue;
                old_wb->stat[wb_stat_reclaimable]--;
                new_wb->stat[wb_stat_reclaimable]++;
            }
            xas_set(&xas, 0);
            xas_for_each_marked(&xas, entry, ULONG_MAX, cache_tag_writeback) {
                if (xa_is_value(entry))
                    continue;
                WARN_ON_ONCE(!PageFlag(static_cast<page *>(entry), PG_writeback));
                old_wb->stat[wb_stat_writeback]--;
                new_wb->stat[wb_stat_writeback]++;
            }
            if (!list_empty(&in->i_io_list)) {
                // Unlinked while i_wb still names the old context, so the dirty-I/O bit and
                // bandwidth sum are put right there before the new context takes over.
                inode_io_remove(in, old_wb);
                in->i_wb = new_wb;
                list_head *before = &new_wb->b_dirty;
                inode *pos;
                // b_dirty runs from newest to oldest, so the inode goes in front of the first
                // entry that is not newer. With 90, 70 and 50 on the list, a time of 60 lands
                // between 70 and 50. If no entry qualifies, before is still the list head and the
                // inode becomes the tail.
                list_for_each_entry(pos, &new_wb->b_dirty, i_io_list) {
                    if (!time_after(pos->dirtied_when, in->dirtied_when)) {
                        before = &pos->i_io_list;
                        break;
                    }
                }
                list_add_tail(&in->i_io_list, before);
                if (!wb_has_dirty_io(new_wb))
                    wb_lists_populated(new_wb);
            } else {
                in->i_wb = new_wb;
            }
            // Votes gathered against the old context say nothing about the new one, so the history
            // starts over.
            in->i_wb_frn_winner = 0;
            in->i_wb_frn_avg_time = 0;
            in->i_wb_frn_history = 0;
            switched = true;
        }
        // Release order makes the new i_wb and the moved counts visible before the bit reads as
        // clear. It is cleared when nothing was switched, too.
        __atomic_and_fetch(&in->i_state, ~ISTATE_WB_SWITCH, __ATOMIC_RELEASE);
    }
    up_read(&bdi->wb_switch_rwsem);
    if (switched) {
        // The inode was linked without __mark_inode_dirty, which would have armed the flusher, so
        // the new context's flusher is started here.
        wb_kick(new_wb);
        wb_ref_put(old_wb); // the new context's reference passes to the inode
    } else {
        wb_ref_put(new_wb);
    }
    iput(in);
    kfree(ctx);
    wb_switches_in_flight--;
}

// Every lockless statistics update has seen the switch bit by now.
static void inode_wb_switch_after_rcu(rcu_callback_node *node)
{
    auto *ctx = container_of(node, inode_wb_switch_ctx, rcu);
    // An RCU callback must not sleep, and the switch takes a semaphore, so the rest is handed to a
    // work queue.
    INIT_WORK(&ctx->work, inode_wb_switch_work_fn);
    (void)queue_work(inode_switch_wq, &ctx->work);
}

void inode_wb_switch(inode *in, int memcg_id)
{
    if (in->i_state & ISTATE_WB_SWITCH)
        return;
    if (wb_switches_in_flight > WB_FRN_MAX_IN_FLIGHT || !cgwb_memcg || !inode_switch_wq)
        return;
    auto *ctx = static_cast<inode_wb_switch_ctx *>(kzalloc(sizeof(inode_wb_switch_ctx), GFP_ATOMIC));
    if (!ctx)
        return;
    wb_switches_in_flight++;
    bdi_writeback *new_wb = cgwb_memcg->wb_get_by_id(inode_backing_dev(in), memcg_id, true);
    if (!new_wb || !(in->i_sb->s_flags & SB_ACTIVE) ||
        (in->i_state & (ISTATE_WB_SWITCH | ISTATE_FREEING | ISTATE_WILL_FREE)) || in->i_wb == new_wb) {
        wb_switches_in_flight--;
        if (new_wb)
            wb_ref_put(new_wb);
        kfree(ctx);
        return;
    }
    // Bars a second switch of the same inode and announces this one to lockless statistics
    // updates; the grace period lets those that read the bit as clear finish first.
    in->i_state |= ISTATE_WB_SWITCH;
    ihold(in);
    ctx->in = in;
    ctx->new_wb = new_wb;
    call_rcu(&ctx->rcu, inode_wb_switch_after_rcu);
}

void wbc_attach_and_unlock_inode(writeback_control *wbc, inode *in)
{
    wbc->host = in;
    wbc->wb = in->i_wb;
    wbc->cgwb_voting = false;
    if (!inode_cgwb_enabled(in) || !wbc->wb)
        return;
    wbc->cgwb_voting = true;
    wbc->wb_id = cgwb_memcg->wb_memcg_id(wbc->wb);
    wbc->wb_lcand_id = in->i_wb_frn_winner;
    wbc->wb_tcand_id = 0;
    wbc->wb_bytes = wbc->wb_lcand_bytes = wbc->wb_tcand_bytes = 0;
    // Asks for the same group id: the lookup may give a live context for that group, and
    // inode_wb_switch gives up if it returns the current one.
    if (cgwb_memcg->wb_dying(wbc->wb))
        inode_wb_switch(in, wbc->wb_id);
}

void wbc_account_cgroup_owner(writeback_control *wbc, page *pg, size_t bytes)
{
    if (!wbc->cgwb_voting || wbc->no_cgroup_owner)
        return;
    const int id = cgwb_memcg->page_memcg_id(pg);
    if (id < 0)
        return;
    if (id == wbc->wb_id) {
        wbc->wb_bytes += bytes;
        return;
    }
    if (id == wbc->wb_lcand_id)
        wbc->wb_lcand_bytes += bytes;
    // A majority vote among the rest.
    if (!wbc->wb_tcand_bytes)
        wbc->wb_tcand_id = id;
    // The candidate's own bytes add, other groups' bytes take away, and at zero the next group
    // takes the slot. With 4096 bytes each from A, B and C in turn, B cancels A and C ends with
    // 4096. The clamp keeps the unsigned count from wrapping.
    if (wbc->wb_tcand_id == id)
        wbc->wb_tcand_bytes += bytes;
    else
        wbc->wb_tcand_bytes -= bytes < wbc->wb_tcand_bytes ? bytes : wbc->wb_tcand_bytes;
}

void wbc_detach_inode(writeback_control *wbc)
{
    if (!wbc->cgwb_voting) {
        wbc->wb = nullptr;
        wbc->host = nullptr;
        return;
    }
    inode *in = wbc->host;
    bdi_writeback *wb = wbc->wb;
    int max_id;
    size_t max_bytes;
    // Ties go to the current owner, then to the last winner, so an even split gives no vote for a
    // switch.
    if (wbc->wb_bytes >= wbc->wb_lcand_bytes && wbc->wb_bytes >= wbc->wb_tcand_bytes) {
        max_id = wbc->wb_id;
        max_bytes = wbc->wb_bytes;
    } else if (wbc->wb_lcand_bytes >= wbc->wb_tcand_bytes) {
        max_id = wbc->wb_lcand_id;
        max_bytes = wbc->wb_lcand_bytes;
    } else {
        max_id = wbc->wb_tcand_id;
        max_bytes = wbc->wb_tcand_bytes;
    }
    const u64 bw = wb->avg_write_bw ? wb->avg_write_bw : 1;
    // Bytes become write time: 256 pages at 1024 pages per second give 256 * 8192 / 1024 = 2048
    // units, a quarter of a second. A bandwidth of zero is taken as 1 to keep the division valid.
    const u64 max_time = ((((u64)max_bytes >> PAGE_SHIFT) << WB_FRN_TIME_SHIFT) + bw - 1) / bw;
    s64 avg_time = in->i_wb_frn_avg_time;
    u32 history = in->i_wb_frn_history;
    // Moves the average by an eighth of each value: 800 and a new 1600 give 800 + 200 - 100 = 900.
    // Zero means no average yet, and the new time is taken whole.
    if (avg_time)
        avg_time += (s64)(max_time >> WB_FRN_TIME_AVG_SHIFT) - (avg_time >> WB_FRN_TIME_AVG_SHIFT);
    else
        avg_time = (s64)max_time;
    if ((s64)max_time >= avg_time / WB_FRN_TIME_CUT_DIV) {
        u64 slots = (max_time + WB_FRN_HIST_UNIT - 1) / WB_FRN_HIST_UNIT;
        if (slots > WB_FRN_HIST_MAX_SLOTS)
            slots = WB_FRN_HIST_MAX_SLOTS;
        // New votes enter at the low end, set when another group won. From 0x00ff, two foreign
        // slots give 0x03ff with 10 bits set, and a switch is asked for; two slots won by the
        // owner give 0x03fc with 8, which is not enough.
        history = (history << slots) & 0xffff;
        if (max_id != wbc->wb_id)
            history |= (1u << slots) - 1;
        if (hweight32(history) > WB_FRN_HIST_THR_SLOTS)
            inode_wb_switch(in, max_id);
    }
    in->i_wb_frn_winner = max_id;
    // Stored in 16 bits, so a long average stays at 65535 instead of wrapping to a small one.
    in->i_wb_frn_avg_time = (u16)(avg_time < 0xffff ? avg_time : 0xffff);
    in->i_wb_frn_history = (u16)history;
    wbc->wb = nullptr;
    wbc->host = nullptr;
    wbc->cgwb_voting = false;
}

int wb_flush_by_ids(u64 bdi_id, int memcg_id, unsigned long nr_pages, wb_reason reason, wb_done_counter *done)
{
    backing_dev_info *bdi = bdi_lookup_by_id(bdi_id);
    if (!bdi)
        return -ENOENT;
    bdi_writeback *wb = cgwb_memcg ? cgwb_memcg->wb_get_by_id(bdi, memcg_id, false) : nullptr;
    if (!wb) {
        bdi_put(bdi);
        return -ENOENT;
    }
    // Nothing asked: a little more than the group has dirty, as writes go on.
    if (!nr_pages)
        nr_pages = cgwb_memcg->wb_dirty_pages(wb) * 10 / 8;
    int ret = 0;
    auto *item = static_cast<wb_work_item *>(kzalloc(sizeof(wb_work_item), GFP_NOWAIT | __GFP_NOWARN));
    if (!item) {
        ret = -ENOMEM;
    } else {
        item->pages = (long)nr_pages;
        item->sync_mode = WB_SYNC_NONE;
        item->range_cyclic = true;
        item->auto_free = true;
        item->reason = reason;
        // wb_work_queue raises the caller's counter and finishing the item lowers it, so the
        // caller can wait with wb_done_wait.
        item->done = done;
        INIT_LIST_HEAD(&item->link);
        wb_work_queue(wb, item);
    }
    wb_ref_put(wb);
    bdi_put(bdi);
    return ret;
}

void wb_switches_drain()
{
    if (!wb_switches_in_flight)
        return;
    // The order matters: rcu_barrier waits until the pending callbacks have queued their works,
    // and the flush then waits for those works. Flushing first would miss works queued afterwards.
    rcu_barrier();
    if (inode_switch_wq)
        flush_workqueue(inode_switch_wq);
}

int writeback_switch_wq_init()
{
    // Until the queue exists, inode_wb_switch returns without doing anything.
    inode_switch_wq = alloc_workqueue("inode_switch_wbs", 0, 0);
    return inode_switch_wq ? 0 : -ENOMEM;
}
fs_startup_call(writeback_switch_wq_init);
