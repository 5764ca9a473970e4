// Stand-ins for write-back and the page cache of file systems: no inode has
// pages or buffers yet, so there is nothing to write, drop or wait for.
// Dirty marking keeps the state bits and tells the file system.
#include <morvu/fs.h>
#include <morvu/pagecache_standin.h>
#include <morvu/writeback.h>
#include <morvu/kernel.h>

void __mark_inode_dirty(inode *in, int flags)
{
    super_block *sb = in->i_sb;
    if ((flags & (int)(ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) && sb->s_op->dirty_inode)
        sb->s_op->dirty_inode(in, flags & (int)(ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME));
    if (flags & (int)ISTATE_DIRTY_INODE)
        flags &= ~(int)ISTATE_DIRTY_TIME;
    in->i_state |= (u32)flags;
}

int write_inode_now(inode *, int) { return 0; }

int sync_filesystem(super_block *sb)
{
    if (sb->s_op->sync_fs)
        return sb->s_op->sync_fs(sb, 1);
    return 0;
}


// The metadata step of writing one inode back: no pages are written (the
// count is 0); dirty times join the sync bit for a waiting write.
int sync_inode_metadata(inode *in, int wait)
{
    writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_end = LLONG_MAX;
    if (wait && (in->i_state & ISTATE_DIRTY_TIME)) {
        in->i_state &= ~ISTATE_DIRTY_TIME;
        in->i_state |= ISTATE_DIRTY_SYNC;
    }
    const u32 dirty = in->i_state & ISTATE_DIRTY_INODE;
    in->i_state &= ~dirty;
    if (!dirty || !in->i_sb->s_op->write_inode)
        return 0;
    return in->i_sb->s_op->write_inode(in, &wbc);
}
void inode_detach_wb(inode *) {}
void inode_io_list_del(inode *in) { list_del_init(&in->i_io_list); }
void inode_wait_for_writeback(inode *) {}
void cgwb_umount_wait() {}
