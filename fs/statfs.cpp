// File-system statistics and the statfs family and ustat; the file-type
// code conversions; the kill loops of pins.
#include <morvu/statfs.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/wait.h>
#include <morvu/irqflags.h>
#include <asm/current.h>

namespace {

// Tells user space that the other bits of f_flags are meaningful; vfs_statfs sets it on every
// success.
constexpr long st_valid = 0x20;

// Maps bit by bit, because the numbers user space sees do not follow the MNTF_ values.
// MNTF_READONLY with MNTF_NOEXEC gives 0x1 | 0x8 = 0x9.
long flags_from_mount(u32 mnt_flags)
{
    long f = 0;
    if (mnt_flags & MNTF_READONLY)
        f |= 0x1;
    if (mnt_flags & MNTF_NOSUID)
        f |= 0x2;
    if (mnt_flags & MNTF_NODEV)
        f |= 0x4;
    if (mnt_flags & MNTF_NOEXEC)
        f |= 0x8;
    if (mnt_flags & MNTF_NOATIME)
        f |= 0x400;
    if (mnt_flags & MNTF_NODIRATIME)
        f |= 0x800;
    if (mnt_flags & MNTF_RELATIME)
        f |= 0x1000;
    if (mnt_flags & MNTF_NOSYMFOLLOW)
        f |= 0x2000;
    return f;
}

// These flags pass through unconverted, so their SB_ values are part of what user space sees.
long flags_from_sb(u32 sb_flags) { return (long)(sb_flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK)); }

int statfs_path(const char __user *name, kstatfs *st)
{
    unsigned lookup = walk_follow | walk_automount;
    for (;;) {
        path p;
        int err = user_path_at_empty(AT_FDCWD, name, lookup, &p, nullptr);
        if (err)
            return err;
        err = vfs_statfs(&p, st);
        path_put(&p);
        // A stale handle is tried once more with revalidation; the flag then set in lookup ends
        // the loop on a second -ESTALE.
        if (err == -ESTALE && !(lookup & walk_reval)) {
            lookup |= walk_reval;
            continue;
        }
        return err;
    }
}

int statfs_fd(unsigned fd, kstatfs *st)
{
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int err = vfs_statfs(&f->f_location, st);
    fdput(w);
    return err;
}

bool fits32(u64 v) { return v <= 0xffffffffull; }
// File counts of all ones pass as all ones.
bool files_fit32(u64 v) { return fits32(v) || v == ~0ull; }

long statfs_out(int err, const kstatfs *st, void __user *ubuf)
{
    if (err)
        return err;
    statfs32_record r;
    // The record is converted in full before the copy, so on -EOVERFLOW the user's buffer is
    // untouched.
    if (statfs_to_user32(st, &r))
        return -EOVERFLOW;
    return _copy_to_user(ubuf, &r, sizeof(r)) ? -EFAULT : 0;
}

long statfs64_out(int err, const kstatfs *st, void __user *ubuf)
{
    if (err)
        return err;
    statfs64_record r;
    // Needs no overflow branch, since the counts are not narrowed in this record.
    statfs_to_user64(st, &r);
    return _copy_to_user(ubuf, &r, sizeof(r)) ? -EFAULT : 0;
}

} // namespace

int statfs_to_user32(const kstatfs *st, statfs32_record *r)
{
    // All checks come before the first write to r. A block count of 0xffffffff passes, 0x100000000
    // is refused.
    if (!fits32(st->f_blocks) || !fits32(st->f_bfree) || !fits32(st->f_bavail))
        return -EOVERFLOW;
    // A negative size would turn into a huge one in the casts to u32 below.
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    if (!files_fit32(st->f_files) || !files_fit32(st->f_ffree))
        return -EOVERFLOW;
    *r = {};
    r->f_type = (u32)st->f_type;
    r->f_bsize = (u32)st->f_bsize;
    r->f_blocks = (u32)st->f_blocks;
    r->f_bfree = (u32)st->f_bfree;
    r->f_bavail = (u32)st->f_bavail;
    // A count of 64 one bits is cut to 0xffffffff here and so remains all ones.
    r->f_files = (u32)st->f_files;
    r->f_ffree = (u32)st->f_ffree;
    r->f_fsid[0] = st->f_fsid[0];
    r->f_fsid[1] = st->f_fsid[1];
    r->f_namelen = (u32)st->f_namelen;
    r->f_frsize = (u32)st->f_frsize;
    r->f_flags = (u32)st->f_flags;
    return 0;
}

void statfs_to_user64(const kstatfs *st, statfs64_record *r)
{
    *r = {};
    r->f_type = (u32)st->f_type;
    r->f_bsize = (u32)st->f_bsize;
    r->f_blocks = st->f_blocks;
    r->f_bfree = st->f_bfree;
    r->f_bavail = st->f_bavail;
    r->f_files = st->f_files;
    r->f_ffree = st->f_ffree;
    r->f_fsid[0] = st->f_fsid[0];
    r->f_fsid[1] = st->f_fsid[1];
    r->f_namelen = (u32)st->f_namelen;
    r->f_frsize = (u32)st->f_frsize;
    r->f_flags = (u32)st->f_flags;
}

// Needs no mount, which is why vfs_get_fsid and ustat_syscall, having just a dentry, call it
// directly; the mount's flags are added in vfs_statfs.
int dentry_statfs(dentry *d, kstatfs *st)
{
    super_block *sb = d->d_sb;
    if (!sb->s_op->statfs)
        return -ENOSYS;
    // Fields the file system leaves alone read as zero, and the f_frsize test below depends on
    // that.
    memset(st, 0, sizeof(*st));
    int err = sb->s_op->statfs(d, st);
    // Without a fragment size of its own the file system gets its block size: f_bsize 4096 and
    // f_frsize 0 end as 4096 and 4096.
    if (!err && st->f_frsize == 0)
        st->f_frsize = st->f_bsize;
    return err;
}

int vfs_statfs(const path *p, kstatfs *st)
{
    int err = dentry_statfs(p->dentry, st);
    // Replaces whatever the file system left in f_flags.
    if (!err)
        st->f_flags = st_valid | flags_from_sb(p->dentry->d_sb->s_flags) | flags_from_mount(p->mnt->mnt_flags);
    return err;
}

int vfs_get_fsid(dentry *d, u32 fsid[2])
{
    kstatfs st;
    int err = dentry_statfs(d, &st);
    // On an error the caller's fsid keeps its old contents.
    if (!err) {
        fsid[0] = st.f_fsid[0];
        fsid[1] = st.f_fsid[1];
    }
    return err;
}

long statfs_syscall(const char __user *name, void __user *buf)
{
    kstatfs st;
    return statfs_out(statfs_path(name, &st), &st, buf);
}

long statfs64_syscall(const char __user *name, size_t size, void __user *buf)
{
    // The caller states the size of its record; a different size means a different layout and is
    // refused before the path is walked.
    if (size != sizeof(statfs64_record))
        return -EINVAL;
    kstatfs st;
    return statfs64_out(statfs_path(name, &st), &st, buf);
}

long fstatfs_syscall(unsigned fd, void __user *buf)
{
    kstatfs st;
    return statfs_out(statfs_fd(fd, &st), &st, buf);
}

long fstatfs64_syscall(unsigned fd, size_t size, void __user *buf)
{
    if (size != sizeof(statfs64_record))
        return -EINVAL;
    kstatfs st;
    return statfs64_out(statfs_fd(fd, &st), &st, buf);
}

long ustat_syscall(unsigned dev, void __user *ubuf)
{
    // The super block comes back with s_umount held for reading and a passive reference;
    // drop_super gives up both.
    super_block *sb = super_find_by_dev(dev_from_user32(dev));
    if (!sb)
        return -EINVAL;
    kstatfs st;
    int err = dentry_statfs(sb->s_root, &st);
    // Stands ahead of the err test so that a failed statfs releases the super block too.
    drop_super(sb);
    if (err)
        return err;
    ustat_record r = {};
    r.f_tfree = (s32)st.f_bfree;
    r.f_tinode = (u32)st.f_ffree;
    return _copy_to_user(ubuf, &r, sizeof(r)) ? -EFAULT : 0;
}

// File-type codes.

unsigned char fs_umode_to_ftype(umode_t mode)
{
    // Indexed by the top four bits of the mode. A directory, octal 040000, shifts to 4 and gives
    // 2; a regular file, octal 0100000, shifts to 8 and gives 1. Values without a file type give
    // 0.
    static constexpr unsigned char by_type[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
    return by_type[(mode >> 12) & 15];
}

unsigned char fs_ftype_to_dtype(unsigned ftype)
{
    // Leads back to the type bits of the mode: code 2 gives 4 and code 1 gives 8. Codes from 8 up
    // give 0 and never index the table.
    static constexpr unsigned char by_code[8] = {0, 8, 4, 2, 6, 1, 12, 10};
    return ftype < 8 ? by_code[ftype] : 0;
}

unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

// Pins: nothing adds one yet, but the kill side runs over what the lists hold.

void pin_entry_kill(pin_entry *p)
{
    if (!p)
        return;
    wait_entry wait;
    init_wait_entry(&wait, 0);
    unsigned long flags = arch_local_irq_save();
    // done is 0 while the pin is unclaimed, -1 while its kill runs and positive once that is over.
    // Testing and claiming with interrupts off lets a single caller run kill.
    if (p->done == 0) {
        p->done = -1;
        arch_local_irq_restore(flags);
        p->kill(p);
        return;
    }
    // Someone else is killing it: wait until it is done.
    while (p->done <= 0) {
        // The task is queued before interrupts come back on, so a wake-up that arrives ahead of
        // schedule() is not lost.
        prepare_to_wait(&p->wait, &wait, TASK_UNINTERRUPTIBLE);
        arch_local_irq_restore(flags);
        schedule();
        flags = arch_local_irq_save();
        // An entry no longer queued was taken off by the wake-up, and the loop ends without
        // reading done again.
        if (!wait_entry_queued(&wait))
            break;
    }
    arch_local_irq_restore(flags);
    finish_wait(&p->wait, &wait);
}

// Works from the head until the list is empty. Nothing here unlinks a pin, so its kill operation
// must do so, or the loop would meet the same head forever.
static void pins_kill(hlist_head *list, size_t link_offset)
{
    for (;;) {
        rcu_read_lock();
        hlist_node *first = READ_ONCE(list->first);
        if (!first) {
            rcu_read_unlock();
            return;
        }
        // Steps back from the embedded link to its pin: with an offset of 16, a link at 0x1010
        // belongs to the pin at 0x1000. The offset lets one loop serve both lists.
        auto *p = reinterpret_cast<pin_entry *>(reinterpret_cast<char *>(first) - link_offset);
        rcu_read_unlock();
        pin_entry_kill(p);
    }
}

void mount_pins_kill(mount *m) { pins_kill(&m->mnt_pins, offsetof(pin_entry, m_list)); }

void sb_pins_kill(hlist_head *list) { pins_kill(list, offsetof(pin_entry, s_list)); }
