// Pushing data to stable storage: sync, syncfs, fsync, fdatasync and
// sync_file_range2, the per-super-block sync of unmount, freeze and remount,
// the emergency sync and thaw, and the obsolete bdflush call.
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/errseq.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>
#include <morvu/writeback.h>

// The caller holds the super block's umount lock.
int sync_filesystem(super_block *sb)
{
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    if (sb_rdonly(sb))
        return 0;
    // Start everything without waiting, then wait, so file systems can
    // queue all their I/O before waiting for any of it.
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    if (sb->s_op->sync_fs) {
        const int ret = sb->s_op->sync_fs(sb, 0);
        if (ret)
            return ret;
    }
    int ret = bdev_sync_common(sb->s_bdev, false);
    if (ret)
        return ret;
    sync_inodes_sb(sb);
    if (sb->s_op->sync_fs) {
        ret = sb->s_op->sync_fs(sb, 1);
        if (ret)
            return ret;
    }
    return bdev_sync_common(sb->s_bdev, true);
}

static void sb_sync_inodes_cb(super_block *sb, void *)
{
    if (!sb_rdonly(sb))
        sync_inodes_sb(sb);
}

static void sb_sync_fs_cb(super_block *sb, void *arg)
{
    const int wait = *static_cast<int *>(arg);
    if (sb_rdonly(sb) || (sb->s_iflags & SB_I_SKIP_SYNC) || !sb->s_op->sync_fs)
        return;
    (void)sb->s_op->sync_fs(sb, wait);
}

static void bdev_start_write_cb(block_device *bdev, void *)
{
    (void)mapping_fdatawrite_range(bdev->bd_inode->i_mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

static void bdev_wait_write_cb(block_device *bdev, void *)
{
    (void)filemap_fdatawait_keep_errors(bdev->bd_inode->i_mapping);
}

void sync_all_filesystems()
{
    int nowait = 0, wait = 1;
    writeback_wake_all_flushers(WB_REASON_SYNC);
    for_each_live_super(sb_sync_inodes_cb, nullptr);
    for_each_live_super(sb_sync_fs_cb, &nowait);
    for_each_live_super(sb_sync_fs_cb, &wait);
    bdev_iterate_open(bdev_start_write_cb, nullptr);
    bdev_iterate_open(bdev_wait_write_cb, nullptr);
    if (laptop_mode)
        laptop_mode_timers_stop();
}

long sync_syscall()
{
    sync_all_filesystems();
    return 0;
}

long syncfs_syscall(int fd)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    super_block *sb = f->f_location.dentry->d_sb;
    down_read(&sb->s_umount);
    const int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    const int err = errseq_check_and_advance(&sb->s_wb_err, &f->f_sb_err);
    fdput(w);
    return ret ? ret : err;
}

int vfs_fsync_range(file *filp, loff_t start, loff_t end, int datasync)
{
    if (!filp->f_ops || !filp->f_ops->fsync)
        return -EINVAL;
    inode *in = filp->f_pagecache ? filp->f_pagecache->host : file_inode(filp);
    // Lazy timestamps become dirty metadata, so a full sync writes them.
    if (!datasync && in && (in->i_state & ISTATE_DIRTY_TIME))
        __mark_inode_dirty(in, (int)ISTATE_DIRTY_SYNC);
    return filp->f_ops->fsync(filp, start, end, datasync);
}

int vfs_fsync(file *filp, int datasync) { return vfs_fsync_range(filp, 0, LLONG_MAX, datasync); }

int fd_fsync(unsigned fd, int datasync)
{
    unsigned long w = __fdget(fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const int ret = vfs_fsync(f, datasync);
    fdput(w);
    return ret;
}

long fsync_syscall(unsigned fd) { return fd_fsync(fd, 0); }
long fdatasync_syscall(unsigned fd) { return fd_fsync(fd, 1); }

// With 32-bit page indexes the page cache reaches no further than this.
static constexpr loff_t sync_range_reach = (loff_t)1 << 44;

int file_sync_range(file *f, loff_t offset, loff_t nbytes, unsigned int flags)
{
    constexpr unsigned int valid =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    if (flags & ~valid)
        return -EINVAL;
    // The sum is taken unsigned: a wrap shows as an end below the offset.
    loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    if (offset >= sync_range_reach)
        return 0;
    if (endbyte >= sync_range_reach)
        nbytes = 0;
    if (nbytes == 0)
        endbyte = LLONG_MAX;
    else
        endbyte--; // inclusive
    const umode_t mode = file_inode(f)->i_mode;
    if (!S_ISREG(mode) && !S_ISBLK(mode) && !S_ISDIR(mode) && !S_ISLNK(mode))
        return -ESPIPE;
    int ret = 0;
    address_space *mapping = f->f_pagecache;
    if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
        ret = file_fdatawait_range(f, offset, endbyte);
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WRITE) {
        const int mode_sync = (flags & valid) == valid ? WB_SYNC_ALL : WB_SYNC_NONE;
        ret = mapping ? mapping_fdatawrite_range(mapping, offset, endbyte, mode_sync) : 0;
        if (ret < 0)
            return ret;
    }
    if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
        ret = file_fdatawait_range(f, offset, endbyte);
    return ret;
}

int fd_sync_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    unsigned long w = __fdget((unsigned)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    const int ret = file_sync_range(f, offset, nbytes, flags);
    fdput(w);
    return ret;
}

long sync_file_range2_syscall(int fd, unsigned int flags, unsigned long off_hi, unsigned long off_lo,
                              unsigned long nbytes_hi, unsigned long nbytes_lo)
{
    const loff_t offset = (loff_t)(((u64)(u32)off_hi << 32) | (u32)off_lo);
    const loff_t nbytes = (loff_t)(((u64)(u32)nbytes_hi << 32) | (u32)nbytes_lo);
    return fd_sync_range(fd, offset, nbytes, flags);
}

// --- Emergency sync and thaw ---

static void sync_emergency_work_fn(work_item *work)
{
    int nowait = 0;
    for (int pass = 0; pass < 2; pass++) {
        for_each_live_super(sb_sync_inodes_cb, nullptr);
        for_each_live_super(sb_sync_fs_cb, &nowait);
        bdev_iterate_open(bdev_start_write_cb, nullptr);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

// May be called where sleeping is not allowed (SysRq, reboot paths).
void sync_emergency_queue()
{
    auto *work = static_cast<work_item *>(kzalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, sync_emergency_work_fn);
    (void)queue_work(system_wq, work);
}

// Each successful thaw undoes one freeze level of the device. The caller
// holds the umount lock for writing and thaws the super block itself, so
// the device thaw is not handed the super block (that would take the lock
// again).
void bdev_thaw_emergency(super_block *sb)
{
    char name[disk_name_len];
    while (sb->s_bdev && thaw_bdev(sb->s_bdev, nullptr) == 0)
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(sb->s_bdev, name));
}

// --- bdflush ---

static constinit int bdflush_messages = 0;

long bdflush_syscall(int func, long)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (bdflush_messages < 5) {
        bdflush_messages++;
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", get_current()->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    if (func == 1)
        do_exit(0);
    return 0;
}
