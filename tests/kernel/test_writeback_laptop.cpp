// Laptop mode on a ktfs-blk disk: a completed request pushes the device's
// timer on by laptop_mode jiffies, its firing has the flushers write every
// dirty inode, and a full sync stops the timer.
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/writeback.h>
#include "ktfs.h"
#include "ktest_blkdisk.h"
#include "ktest_proc.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"

namespace {

constexpr const char node[] = "/ktfslap";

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

int read_sector(mounted *m)
{
    static char buf[512];
    return ktd::rw(m->sb->s_bdev, req_op_read, 0, buf, sizeof(buf));
}

} // namespace

KTEST(writeback_laptop, a_completed_request_arms_the_timer_and_its_firing_writes_the_dirty_inodes)
{
    static mounted m;
    if (!up(kt, &m))
        return;
    backing_dev_info *bdi = m.sb->s_bdi;
    KT_EXPECT(bdi == m.d->q->backing_dev);
    const int saved_laptop = laptop_mode;
    const unsigned interval = dirty_writeback_interval;
    // No periodic writeback: only the laptop timer writes.
    KT_EXPECT_EQ(vm_write("dirty_writeback_centisecs", "0"), 1);
    laptop_mode = 0;
    KT_EXPECT_EQ(read_sector(&m), 0);
    KT_EXPECT(!timer_pending(&bdi->laptop_timer)); // laptop mode off arms nothing

    laptop_mode = 5;
    __mark_inode_dirty(m.f, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 1, 10), 0u);
    const u32 before = jiffies;
    KT_EXPECT_EQ(read_sector(&m), 0);
    const u32 after = jiffies;
    KT_EXPECT(timer_pending(&bdi->laptop_timer));
    // laptop_mode jiffies from the completion, which came between the two.
    const u32 expires = bdi->laptop_timer.expires;
    KT_EXPECT((long)(expires - before) >= 5 && (long)(expires - after) <= 5);
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 1, 50), 1u);
    KT_EXPECT(!(m.f->i_state & ISTATE_DIRTY_ALL));
    KT_EXPECT_EQ(m.sb->s_bdi->root_wb.full_write_reason, (int)WB_REASON_LAPTOP_TIMER);
    KT_EXPECT(!timer_pending(&bdi->laptop_timer));

    // A full sync stops the armed timer: what is dirty then stays dirty.
    laptop_mode = 10 * HZ;
    KT_EXPECT_EQ(read_sector(&m), 0);
    KT_EXPECT(timer_pending(&bdi->laptop_timer));
    __mark_inode_dirty(m.f, (int)ISTATE_DIRTY_SYNC);
    laptop_mode_timers_stop();
    KT_EXPECT(!timer_pending(&bdi->laptop_timer));
    KT_EXPECT_EQ(wait_inode_writes(m.sb, 2, 10), 1u);

    laptop_mode = saved_laptop;
    dirty_writeback_interval = interval;
    down(&m);
}
