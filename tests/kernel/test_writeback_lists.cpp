// Where marking an inode dirty puts it on the running machine: ktfs-blk
// inodes and the block-device inode of the disk under them, on the disk's
// own writeback context; the expiry scan with a dirtied time in the future
// and with two super blocks; and the warning for a context that is not
// registered.
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/blkdev.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/timer.h>
#include <morvu/writeback.h>
#include "../../fs/fs-writeback_internal.h"
#include "ktfs.h"
#include "ktest_block.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"

namespace {

constexpr const char node_a[] = "/ktfswba", node_b[] = "/ktfswbb";

struct mounted {
    ktd::disk *d;
    dentry *root;
    super_block *sb;
};

bool up(ktest_ctx *kt, mounted *m, const char *node, const char *name = "ktfs0")
{
    *m = mounted{};
    m->d = ktfs::make_disk(node, ktd::mode::memory, name);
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
    return true;
}

void down(mounted *m, const char *node)
{
    ktfs::umount(m->root);
    ktfs::drop_disk(m->d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// A further hashed file of the mount.
inode *extra_inode(super_block *sb, unsigned long ino)
{
    inode *in = new_inode(sb);
    if (!in)
        return nullptr;
    in->i_ino = ino;
    in->i_mode = S_IFREG | 0644;
    insert_inode_hash(in);
    return in;
}

// Clean again and off every list, so no flusher writes it later.
void clean(inode *in)
{
    in->i_state &= ~(ISTATE_DIRTY_ALL | ISTATE_SYNC_QUEUED);
    inode_io_list_del(in);
}

bool on(inode *in, list_head *head)
{
    for (list_head *p = head->next; p != head; p = p->next)
        if (p == &in->i_io_list)
            return true;
    return false;
}

inode *at(list_head *head, unsigned n)
{
    list_head *p = head->next;
    while (n-- && p != head)
        p = p->next;
    return p == head ? nullptr : container_of(p, inode, i_io_list);
}

// The list order of the four inodes of in, head first, as hex digits of
// their indexes (other inodes on the list are left out).
unsigned mine(list_head *head, inode *const (&in)[4])
{
    unsigned order = 0;
    for (list_head *p = head->next; p != head; p = p->next)
        for (unsigned i = 0; i < 4; i++)
            if (p == &in[i]->i_io_list)
                order = order << 4 | i;
    return order;
}

void next_jiffy()
{
    const unsigned long now = jiffies;
    while (jiffies == now)
        (void)schedule_timeout_uninterruptible(1);
}

} // namespace

KTEST(writeback_lists, timestamps_then_pages_then_metadata)
{
    static mounted m;
    if (!up(kt, &m, node_a))
        return;
    inode *in = ktfs::file_of(m.sb);
    __mark_inode_dirty(in, (int)ISTATE_DIRTY_TIME);
    bdi_writeback *wb = in->i_wb;
    KT_REQUIRE(wb);
    KT_EXPECT(wb == &m.sb->s_bdi->root_wb);
    KT_EXPECT(on(in, &wb->b_dirty_time));
    const unsigned long first = in->dirtied_when;
    next_jiffy();
    // Dirty timestamps alone do not count as dirty: the pages move it.
    __mark_inode_dirty(in, (int)ISTATE_DIRTY_PAGES);
    KT_EXPECT(on(in, &wb->b_dirty));
    KT_EXPECT(time_after(in->dirtied_when, first));
    KT_EXPECT(in->i_state & ISTATE_DIRTY_TIME);
    const unsigned long paged = in->dirtied_when;
    next_jiffy();
    __mark_inode_dirty(in, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT(!(in->i_state & ISTATE_DIRTY_TIME));
    KT_EXPECT_EQ(in->dirtied_when, paged);
    KT_EXPECT(on(in, &wb->b_dirty));
    clean(in);
    KT_EXPECT(list_empty(&in->i_io_list));
    down(&m, node_a);
}

KTEST(writeback_lists, an_inode_already_dirty_keeps_its_place_and_a_queued_one_its_list)
{
    static mounted m;
    if (!up(kt, &m, node_a))
        return;
    inode *dev = m.sb->s_bdev->bd_inode;
    inode *f = ktfs::file_of(m.sb);
    inode *q = extra_inode(m.sb, 3);
    KT_REQUIRE(q);
    __mark_inode_dirty(dev, (int)ISTATE_DIRTY_PAGES);
    bdi_writeback *wb = dev->i_wb;
    KT_REQUIRE(wb);
    const unsigned long dev_when = dev->dirtied_when;
    next_jiffy();
    __mark_inode_dirty(f, (int)ISTATE_DIRTY_PAGES);
    KT_EXPECT(f->i_wb == wb);
    KT_EXPECT(at(&wb->b_dirty, 0) == f && at(&wb->b_dirty, 1) == dev);
    // Metadata on top of pages: the device inode stays behind the newer one.
    __mark_inode_dirty(dev, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT(at(&wb->b_dirty, 0) == f && at(&wb->b_dirty, 1) == dev);
    KT_EXPECT_EQ(dev->dirtied_when, dev_when);
    KT_EXPECT_EQ(dev->i_state & ISTATE_DIRTY_ALL, ISTATE_DIRTY_PAGES | ISTATE_DIRTY_SYNC);
    // A pass holds q (queued): its state changes, its list does not.
    q->i_state |= ISTATE_SYNC_QUEUED;
    __mark_inode_dirty(q, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT(q->i_state & ISTATE_DIRTY_SYNC);
    KT_EXPECT(list_empty(&q->i_io_list));
    clean(q);
    clean(f);
    clean(dev);
    iput(q);
    down(&m, node_a);
}

KTEST(writeback_lists, expiry_takes_future_times_and_keeps_super_blocks_together)
{
    static mounted a, b;
    if (!up(kt, &a, node_a))
        return;
    if (!up(kt, &b, node_b, "ktfs1")) {
        down(&a, node_a);
        return;
    }
    inode *in[4] = {ktfs::file_of(a.sb), ktfs::file_of(b.sb), extra_inode(a.sb, 3), extra_inode(b.sb, 3)};
    KT_REQUIRE(in[2] && in[3]);
    bdi_writeback *wb = &a.sb->s_bdi->root_wb;
    // Both super blocks on one backing device, as two partitions of one
    // disk would be.
    backing_dev_info *b_bdi = b.sb->s_bdi;
    b.sb->s_bdi = a.sb->s_bdi;
    const unsigned long start = jiffies;
    next_jiffy();
    for (inode *p : in) // dirtied a, b, a, b: the oldest at the tail
        __mark_inode_dirty(p, (int)ISTATE_DIRTY_SYNC);
    KT_EXPECT(mine(&wb->b_dirty, in) == 0x3210u);
    // A dirtied time past now counts as expired (a wrapped clock).
    in[0]->dirtied_when = jiffies + 1000;
    LIST_HEAD(io);
    KT_EXPECT_EQ(wb_move_expired(&wb->b_dirty, &io, start), 1);
    KT_EXPECT(at(&io, 0) == in[0] && at(&io, 1) == nullptr);
    KT_EXPECT(in[0]->i_state & ISTATE_SYNC_QUEUED);
    KT_EXPECT_EQ(wb_move_expired(&wb->b_dirty, &io, jiffies), 3);
    KT_EXPECT(list_empty(&wb->b_dirty));
    // The three taken together lie with each super block's inodes side by
    // side, whatever the dirtying order: in[2] not between in[1] and in[3].
    const unsigned order = mine(&io, in);
    KT_EXPECT(order == 0x2310u || order == 0x2130u || order == 0x1320u || order == 0x3120u);
    list_splice_init(&io, &wb->b_io);
    for (inode *p : in)
        clean(p);
    in[1]->i_wb = in[3]->i_wb = nullptr;
    b.sb->s_bdi = b_bdi;
    iput(in[2]);
    iput(in[3]);
    down(&b, node_b);
    down(&a, node_a);
}

KTEST_REPORTS(writeback_lists, a_context_that_is_not_registered_is_warned_of_and_used)
{
    static mounted m;
    if (!up(kt, &m, node_a))
        return;
    inode *f = ktfs::file_of(m.sb);
    bdi_writeback *wb = &m.sb->s_bdi->root_wb;
    clear_bit(WB_registered, &wb->state_bits);
    const u64 seq = ktest_block::log_seq();
    KT_EXPECT_WARNING_FROM("fs/fs-writeback.cpp");
    __mark_inode_dirty(f, (int)ISTATE_DIRTY_SYNC);
    set_bit(WB_registered, &wb->state_bits);
    KT_EXPECT_EQ(ktest_log_count(seq, " not registered"), 1);
    KT_EXPECT(on(f, &wb->b_dirty));
    clean(f);
    down(&m, node_a);
}
