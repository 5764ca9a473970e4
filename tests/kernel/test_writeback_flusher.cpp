// The flusher of a ktfs-blk disk on the running machine: periodic
// writeback that writes an inode by itself and stops re-arming at an
// interval of 0, the dirty-time work that a write of
// "dirtytime_expire_seconds" runs at once, and the item a flush by ids
// queues for a memory group (over a fake memory controller).
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/cgroup_writeback.h>
#include <morvu/wait.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include <morvu/writeback.h>
#include "ktfs.h"
#include "ktest_block.h"
#include "ktest_proc.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"

namespace {

constexpr const char node[] = "/ktfswbf";

ssize_t vm_write(const char *name, const char *text)
{
    file f;
    char path[48] = "sys/vm/";
    strcat(path, name);
    if (ktest::proc_test_open(path, &f))
        return -ENOENT;
    const ssize_t r = ktest::proc_test_write_file(&f, text);
    ktest::proc_test_close(&f);
    return r;
}

// Sleeps a jiffy at a time until the file system wrote want inodes or
// ticks passed; the count then.
u32 wait_inode_writes(super_block *sb, u32 want, long ticks)
{
    while (ktfs::info(sb)->n.write_inodes < want && ticks-- > 0)
        (void)schedule_timeout_uninterruptible(1);
    return ktfs::info(sb)->n.write_inodes;
}

struct mounted {
    ktd::disk *d;
    dentry *root;
    super_block *sb;
    inode *f;
    bdi_writeback *wb;
};

bool up(ktest_ctx *kt, mounted *m)
{
    *m = mounted{};
    m->d = ktfs::make_disk(node);
    KT_EXPECT(m->d != nullptr);
    if (!m->d)
        return false;
    m->root = ktfs::mount(&ktfs::blk_type, node);
    KT_EXPECT(m->root != nullptr);
    if (!m->root) {
        ktfs::drop_disk(m->d, node);
        return false;
    }
    m->sb = m->root->d_sb;
    m->f = ktfs::file_of(m->sb);
    m->wb = &m->sb->s_bdi->root_wb;
    return true;
}

void down(mounted *m)
{
    m->f->i_state &= ~(ISTATE_DIRTY_ALL | ISTATE_SYNC_QUEUED);
    inode_io_list_del(m->f);
    ktfs::umount(m->root);
    ktfs::drop_disk(m->d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

} // namespace

KTEST(writeback_flusher, periodic_writeback_writes_by_itself_and_stops_at_interval_zero)
{
    static mounted m;
    if (!up(kt, &m))
        return;
    const unsigned interval = dirty_writeback_interval;
    const int expire = dirty_expire_cs;
    KT_EXPECT_EQ(vm_write("dirty_writeback_centisecs", "1"), 1);
    KT_EXPECT_EQ(vm_write("dirty_expire_centisecs", "1"), 1);
    __mark_inode_dirty(m.f, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 1, 50), 1u);
    KT_EXPECT(!(m.f->i_state & ISTATE_DIRTY_ALL));
    // Off: the run that marking starts writes nothing and arms nothing.
    KT_EXPECT_EQ(vm_write("dirty_writeback_centisecs", "0"), 1);
    __mark_inode_dirty(m.f, (int)ISTATE_DIRTY_SYNC);
    (void)schedule_timeout_uninterruptible(20);
    KT_EXPECT_EQ(ktfs::info(m.sb)->n.write_inodes, 1u);
    KT_EXPECT(m.f->i_state & ISTATE_DIRTY_SYNC);
    KT_EXPECT(!delayed_work_pending(&m.wb->flusher_work));
    dirty_writeback_interval = interval;
    dirty_expire_cs = expire;
    down(&m);
}

KTEST(writeback_flusher, writing_dirtytime_expire_seconds_runs_the_dirty_time_work_at_once)
{
    static mounted m;
    if (!up(kt, &m))
        return;
    const unsigned expire = dirtytime_expire_secs;
    __mark_inode_dirty(m.f, (int)ISTATE_DIRTY_TIME);
    KT_EXPECT(m.f->i_state & ISTATE_DIRTY_TIME);
    // Timestamps five seconds old, and a periodic pass due whenever the
    // flusher runs.
    m.f->dirtied_when = m.f->dirtied_time_when = jiffies - 5 * HZ;
    m.wb->last_periodic_flush = jiffies - 60 * HZ;
    // Lazy timestamps alone never start the flusher.
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 1, 20), 0u);
    KT_EXPECT_EQ(vm_write("dirtytime_expire_seconds", "1"), 1);
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 1, 20), 1u);
    KT_EXPECT(!(m.f->i_state & ISTATE_DIRTY_ALL));
    char text[16];
    snprintf(text, sizeof(text), "%u", expire);
    KT_EXPECT(vm_write("dirtytime_expire_seconds", text) > 0);
    KT_EXPECT_EQ(dirtytime_expire_secs, expire);
    down(&m);
}

namespace {

// The memory controller as a flush by ids sees it: group 2's context is
// the device's root one and holds 40 dirty pages; cgroup writeback stays
// off for every inode.
bool never(inode *) { return false; }
bdi_writeback *group_wb(backing_dev_info *bdi, int id, bool) { return id == 2 ? &bdi->root_wb : nullptr; }
void no_put(bdi_writeback *) {}
unsigned long forty(bdi_writeback *) { return 40; }

constexpr cgwb_memcg_ops fake_memcg = {
    .enabled = never,
    .wb_for_page = nullptr,
    .page_memcg_id = nullptr,
    .wb_memcg_id = nullptr,
    .wb_dying = nullptr,
    .wb_get_by_id = group_wb,
    .wb_put = no_put,
    .wb_dirty_pages = forty,
};

} // namespace

KTEST(writeback_flusher, a_flush_by_ids_without_a_count_asks_a_little_more_than_is_dirty)
{
    static mounted m;
    if (!up(kt, &m))
        return;
    const u64 id = m.sb->s_bdi->bdi_id;
    const cgwb_memcg_ops *saved = cgwb_memcg;
    cgwb_memcg = nullptr;
    KT_EXPECT_EQ(wb_flush_by_ids(id, 2, 0, WB_REASON_FOREIGN_FLUSH, nullptr), -ENOENT); // no memory controller
    cgwb_memcg = &fake_memcg;
    KT_EXPECT_EQ(wb_flush_by_ids(id + 1000, 2, 0, WB_REASON_FOREIGN_FLUSH, nullptr), -ENOENT);
    KT_EXPECT_EQ(wb_flush_by_ids(id, 7, 0, WB_REASON_FOREIGN_FLUSH, nullptr), -ENOENT);
    struct {
        unsigned long asked;
        long queued;
    } cases[] = {{0, 40 * 10 / 8}, {17, 17}};
    for (const auto &c : cases) {
        static DECLARE_WAIT_QUEUE_HEAD(waitq);
        static wb_done_counter done;
        done = {1, &waitq};
        KT_EXPECT_EQ(wb_flush_by_ids(id, 2, c.asked, WB_REASON_FOREIGN_FLUSH, &done), 0);
        // The flusher has not run yet: this task has not slept.
        KT_EXPECT(!list_empty(&m.wb->pending_work));
        if (!list_empty(&m.wb->pending_work)) {
            const wb_work_item *item = list_last_entry(&m.wb->pending_work, wb_work_item, link);
            KT_EXPECT_EQ(item->pages, c.queued);
            KT_EXPECT(item->sync_mode == WB_SYNC_NONE && item->range_cyclic && item->auto_free);
            KT_EXPECT_EQ((int)item->reason, (int)WB_REASON_FOREIGN_FLUSH);
        }
        // Our share of the count, then the flusher's run ends the item.
        done.count--;
        long ticks = HZ;
        while (done.count && ticks-- > 0)
            (void)schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(done.count, 0);
    }
    cgwb_memcg = saved;
    down(&m);
}
