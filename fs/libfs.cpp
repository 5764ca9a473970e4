// Helpers for simple in-memory file systems: directories kept in the dentry
// cache, listing with a cursor, super blocks filled from a table, pinned
// internal mounts, anonymous inodes, bounded copies and numeric attributes.
#include <morvu/fs.h>
#include <morvu/buffer_head.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/file_stat.h>
#include <morvu/fsnotify.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/kstrtox.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/writeback.h>
#include <morvu/blkdev.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

// Supplies ready-made operations for file systems whose names live only in the dentry cache. A
// name lasts as long as its dentry is pinned: simple_link takes the pin, simple_unlink and
// simple_recursive_removal drop it, and so simple_lookup can answer a miss with a negative entry.
// Listing rests on scan_positives and a cursor dentry that dcache_dir_open makes and
// dcache_readdir and dcache_dir_lseek move. The copy helpers share bounded_range, and the numeric
// attribute files use one of them to hand out text kept per open file.
int always_delete_dentry(const dentry *) { return 1; }

constinit const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

ssize_t generic_read_dir(file *, char *, size_t, loff_t *) { return -EISDIR; }

int simple_open(inode *in, file *f)
{
    if (in->i_private)
        f->private_data = in->i_private;
    return 0;
}

int noop_fsync(file *, loff_t, loff_t, int) { return 0; }

int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    inode *in = f->f_pagecache->host;
    int err = file_write_and_wait_range(f, start, end);
    if (err)
        return err;
    inode_lock(in);
    int ret = sync_mapping_buffers(in->i_mapping);
    // With datasync an inode is skipped if its changes are not needed to read the data back, such
    // as new times; ISTATE_DIRTY_DATASYNC marks those that are.
    if ((in->i_state & ISTATE_DIRTY_ALL) && (!datasync || (in->i_state & ISTATE_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(in, 1);
        if (!ret)
            ret = err;
    }
    inode_unlock(in);
    // Called even when a step above failed, so that this file's record of write-back errors moves
    // on. The earlier error still wins.
    err = file_check_and_advance_wb_err(f);
    return ret ? ret : err;
}

int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    const int err = __generic_file_fsync(f, start, end, datasync);
    if (err)
        return err;
    // Written data may still sit in the device's own cache. A super block without a block device
    // has nothing to flush.
    block_device *bdev = f->f_pagecache->host->i_sb->s_bdev;
    return bdev ? blkdev_issue_flush(bdev, GFP_KERNEL) : 0;
}

const char *simple_get_link(dentry *, inode *in, delayed_call *) { return in->i_link; }

void kfree_link(void *p) { kfree(p); }

dentry *simple_lookup(inode *, dentry *d, unsigned int)
{
    if (d->d_name.len > NAME_MAX)
        return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
    // Makes an unused negative entry go away at its last put instead of filling the cache. A file
    // system with its own s_d_op keeps that.
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    // Hashes d without an inode, a name known not to exist. The null returned tells the caller to
    // go on with d itself.
    d_add(d, nullptr);
    return nullptr;
}

// The hash test matters because a removed name can keep its inode while someone still holds the
// dentry.
static bool simple_positive(const dentry *d) { return d->d_inode && !d_unhashed(d); }

int simple_empty(dentry *d)
{
    dentry *child;
    list_for_each_entry(child, &d->d_subdirs, d_child) {
        // Cursors of open listings sit among the children but are not names; counting them would
        // make a directory look full while it is being read.
        if (!(child->d_flags & DF_CURSOR) && simple_positive(child))
            return 0;
    }
    return 1;
}

// A name added or removed: the inode's change time and the directory's
// change and modification times.
static void link_times_update(inode *dir, inode *in)
{
    timespec64 now = current_time(in);
    in->i_ctime = now;
    dir->i_ctime = now;
    dir->i_mtime = now;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *in = d_inode(old_dentry);
    link_times_update(dir, in);
    inc_nlink(in);
    // The dentry needs its own inode reference. The dentry_get after it is the pin that keeps the
    // name in the cache until simple_unlink puts it.
    ihold(in);
    dentry_get(d);
    d_instantiate(d, in);
    return 0;
}

int simple_unlink(inode *dir, dentry *d)
{
    inode *in = d_inode(d);
    link_times_update(dir, in);
    drop_nlink(in);
    dput(d);
    return 0;
}

int simple_rmdir(inode *dir, dentry *d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    // An empty directory has two links, its name and its ".". One goes here and one in
    // simple_unlink, 2 to 0; then the parent loses the link that the ".." stood for.
    drop_nlink(d_inode(d));
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    inode *in = d_inode(old_dentry);
    bool they_are_dirs = d_is_dir(old_dentry);
    // Only bit 0 of flags is accepted, and nothing here acts on it.
    if (flags & ~1u)
        return -EINVAL;
    // A negative new_dentry has no children and passes, so the test only stops the replacing of a
    // directory still in use.
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (d_really_is_positive(new_dentry)) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            // The replaced directory loses its second link. The count of new_dir stays, as one
            // subdirectory goes and another comes, while old_dir has one fewer.
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        // Moving a directory to a free name takes the ".." link along: old_dir goes from 4 to 3,
        // new_dir from 2 to 3. Within one directory the two steps cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    timespec64 now = current_time(old_dir);
    old_dir->i_ctime = now;
    old_dir->i_mtime = now;
    new_dir->i_ctime = now;
    new_dir->i_mtime = now;
    in->i_ctime = now;
    return 0;
}

int simple_setattr(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    // Separate from setattr_copy, which does not handle the size: this sets it and drops the
    // cached pages beyond the new end.
    if (attr->ia_valid & CHG_SIZE)
        truncate_setsize(in, attr->ia_size);
    setattr_copy(in, attr);
    mark_inode_dirty(in);
    return 0;
}

// Memory-backed files have no blocks of their own: count their cached pages
// in 512-byte units.
int simple_getattr(const path *p, stat_record *st, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    generic_fillattr(in, st);
    // With 4096-byte pages the shift is 3, so three cached pages are reported as 24 blocks.
    st->blocks = (u64)in->i_mapping->nrpages << (PAGE_SHIFT - 9);
    return 0;
}

// Directory listing with a cursor.

int dcache_dir_open(inode *, file *f)
{
    // The cursor's place among the children is the reading position. It holds while names around
    // it come and go, which a plain count would not.
    f->private_data = dentry_alloc_cursor(f->f_location.dentry);
    return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *f)
{
    dput(static_cast<dentry *>(f->private_data));
    return 0;
}

// The n-th positive child after p (a list position in d's children),
// counted; the previous one is dropped. n = 1 is the next positive child.
// With a cursor, a pending reschedule parks it at the scan's position.
static dentry *scan_positives(dentry *d, dentry *cursor, list_head *p, loff_t count, dentry *last)
{
    dentry *found = nullptr;
    while ((p = p->next) != &d->d_subdirs) {
        dentry *child = list_entry(p, dentry, d_child);
        if (child->d_flags & DF_CURSOR)
            continue;
        // Only positive children lower count, so with count 3 the third of them is returned, with
        // a reference for the caller.
        if (simple_positive(child) && !--count) {
            found = dentry_get(child);
            break;
        }
        if (cursor && need_resched()) {
            list_move(&cursor->d_child, p);
            // Goes on from the cursor and not from child, on which no reference is held during the
            // pause.
            p = &cursor->d_child;
            cond_resched();
        }
    }
    // Only now, since p may have started inside last, whose list links had to stay valid for the
    // scan.
    dput(last);
    return found;
}

// Removes a tree bottom-up, one inode lock at a time: each positive entry is
// invalidated (detaching mounts on it), announced, handed to the callback and
// unpinned.
void simple_recursive_removal(dentry *top, void (*callback)(dentry *))
{
    dentry *cur = dentry_get(top);
    for (;;) {
        dentry *victim = nullptr, *child;
        inode *in = d_inode(cur);
        inode_lock(in);
        // Marked before the children are scanned, so that no new name can be made in a directory
        // about to be emptied.
        if (d_is_dir(cur))
            in->i_flags |= IFL_DEAD;
        // Finding a child leads down a level; finding none means cur is empty, so it is removed
        // and the walk steps up. For top with files x and y the order is x, y, top. Each child
        // comes with a reference that scan_positives drops when it looks for the next sibling.
        while ((child = scan_positives(cur, nullptr, victim ? &victim->d_child : &cur->d_subdirs, 1, victim)) ==
               nullptr) {
            in->i_ctime = current_time(in);
            clear_nlink(in);
            // Unlocked before the parent is locked: taking the parent while holding the child
            // would go against the usual order, parent first.
            inode_unlock(in);
            victim = cur;
            cur = cur->d_parent;
            in = d_inode(cur);
            inode_lock(in);
            // No lock was held for a moment, so the name may have been removed meanwhile. Its pin
            // is then gone and must not be put a second time.
            if (simple_positive(victim)) {
                inode *gone = d_inode(victim);
                d_invalidate(victim);
                (void)fsnotify(FS_DELETE | (S_ISDIR(gone->i_mode) ? FS_ISDIR : 0), gone, FSNOTIFY_EVENT_INODE, in,
                               &victim->d_name, nullptr, 0);
                if (callback)
                    callback(victim);
                // Drops the pin. The walk's own reference still keeps victim valid for the
                // comparison below and as the place to scan on from.
                dput(victim);
            }
            if (victim == top) {
                timespec64 now = current_time(in);
                in->i_ctime = now;
                in->i_mtime = now;
                if (d_is_dir(top))
                    drop_nlink(in);
                inode_unlock(in);
                dput(top);
                return;
            }
        }
        inode_unlock(in);
        cur = child;
    }
}

// The file type bits of the mode: a directory, 0040000, gives 4, the value dir_emit_dots passes,
// and a regular file, 0100000, gives 8.
static u32 dt_type(const inode *in) { return (in->i_mode >> 12) & 15; }

bool dir_emit_dots(file *f, dir_context *ctx)
{
    dentry *d = f->f_location.dentry;
    if (ctx->pos == 0) {
        // The position moves only after the actor has taken the entry, so one refused for lack of
        // room is offered again on the next call.
        if (!ctx->actor(ctx, ".", 1, ctx->pos, d_inode(d)->i_ino, 4))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!ctx->actor(ctx, "..", 2, ctx->pos, d_inode(d->d_parent)->i_ino, 4))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int dcache_readdir(file *f, dir_context *ctx)
{
    dentry *d = f->f_location.dentry;
    dentry *cursor = static_cast<dentry *>(f->private_data);
    list_head *anchor = &d->d_subdirs;
    if (!dir_emit_dots(f, ctx))
        return 0;
    list_head *p;
    // Position 2 is the first child and starts from the list head, wherever the cursor is. Further
    // on, an unlinked cursor means the end was reached, and nothing more is listed.
    if (ctx->pos == 2)
        p = anchor;
    else if (!list_empty(&cursor->d_child))
        p = &cursor->d_child;
    else
        return 0;
    dentry *next = nullptr;
    while ((next = scan_positives(cursor->d_parent, cursor, p, 1, next)) != nullptr) {
        if (!ctx->actor(ctx, reinterpret_cast<const char *>(next->d_name.name), (int)next->d_name.len, ctx->pos, d_inode(next)->i_ino,
                        dt_type(d_inode(next))))
            break;
        ctx->pos++;
        p = &next->d_child;
    }
    // next is set only if the actor refused it. The cursor goes right before it, so the next call
    // starts with that entry. At the end of the list the cursor is unlinked instead.
    if (next)
        list_move_tail(&cursor->d_child, &next->d_child);
    else
        list_del_init(&cursor->d_child);
    dput(next);
    return 0;
}

loff_t dcache_dir_lseek(file *f, loff_t offset, int whence)
{
    dentry *d = f->f_location.dentry;
    switch (whence) {
    case 1:
        // Made absolute, a relative offset then meets the same test as whence 0; a negative result
        // falls through to -EINVAL.
        offset += f->f_offset;
        [[fallthrough]];
    case 0:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    if (offset != f->f_offset) {
        dentry *cursor = static_cast<dentry *>(f->private_data);
        dentry *to = nullptr;
        inode_lock_shared(d_inode(d));
        // Offset 5 stands for the two dots and three children: the cursor goes behind the third,
        // and the fourth is read next. For an offset up to 2, or one past the last child, to stays
        // null and the cursor is unlinked.
        if (offset > 2)
            to = scan_positives(d, cursor, &d->d_subdirs, offset - 2, nullptr);
        if (to)
            list_move(&cursor->d_child, &to->d_child);
        else
            list_del_init(&cursor->d_child);
        inode_unlock_shared(d_inode(d));
        dput(to);
        f->f_offset = offset;
    }
    return offset;
}

constinit const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .readdir_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

constinit const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};
constinit const inode_operations simple_symlink_inode_operations = {.get_link = simple_get_link};

int simple_statfs(dentry *d, kstatfs *buf)
{
    buf->f_type = d->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

constinit const super_ops simple_super_operations = {.statfs = simple_statfs};

int simple_fill_super(super_block *s, unsigned long magic, const tree_descr *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = (u32)magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode *in = new_inode(s);
    if (!in)
        return -ENOMEM;
    in->i_ino = 1;
    in->i_mode = S_IFDIR | 0755;
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    in->i_op = &simple_dir_inode_operations;
    in->i_fop = &simple_dir_operations;
    set_nlink(in, 2);
    dentry *root = d_make_root(in);
    if (!root)
        return -ENOMEM;
    // A name with a zero first character ends the table. A null name is skipped but still uses up
    // its index, and the index becomes the inode number: two null entries and then a file give
    // that file number 2.
    for (int i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        // The root already has inode number 1, so a file at index 1 would share it.
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
                   s->s_type->name);
        dentry *d = d_alloc_name(root, files->name);
        if (!d)
            goto out;
        in = new_inode(s);
        if (!in) {
            dput(d);
            goto out;
        }
        in->i_mode = S_IFREG | files->mode;
        now = current_time(in);
        in->i_atime = now;
        in->i_mtime = now;
        in->i_ctime = now;
        in->i_fop = files->ops;
        in->i_ino = (unsigned long)i;
        d_add(d, in);
    }
    // Set only when every file is there. On failure the half-built tree is taken apart below:
    // d_genocide drops the children's pins, the shrink frees them and the root goes last.
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// Pinned internal mounts.

static constinit spinlock_t pin_fs_lock = {0};

int simple_pin_fs(fs_type *type, mount **slot, int *count)
{
    mount *m = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*slot)) {
        // Mounting can sleep, which is not allowed under a spinlock. Another caller may fill the
        // slot in the meantime, so it is tested again after the lock is retaken, and a mount that
        // came too late is put below.
        spin_unlock(&pin_fs_lock);
        m = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(m))
            return (int)PTR_ERR(m);
        spin_lock(&pin_fs_lock);
        if (!*slot)
            *slot = m;
    }
    mntget(*slot);
    ++*count;
    spin_unlock(&pin_fs_lock);
    if (m && m != *slot)
        mntput(m);
    return 0;
}

void simple_release_fs(mount **slot, int *count)
{
    spin_lock(&pin_fs_lock);
    mount *m = *slot;
    // The last user empties the slot, so a later simple_pin_fs mounts afresh.
    if (!--*count)
        *slot = nullptr;
    spin_unlock(&pin_fs_lock);
    // Outside the lock, because dropping a mount may sleep.
    mntput(m);
}

// Anonymous inodes: never queued for write-back.

static int noop_set_page_dirty(page *) { return 0; }
static constexpr address_space_operations anon_aops_make()
{
    address_space_operations a = {};
    a.set_page_dirty = noop_set_page_dirty;
    return a;
}
static constexpr address_space_operations anon_aops = anon_aops_make();

inode *alloc_anon_inode(super_block *s)
{
    inode *in = inode_new_unlisted(s);
    if (!in)
        return static_cast<inode *>(ERR_PTR(-ENOMEM));
    in->i_ino = get_next_ino();
    in->i_mapping->a_ops = &anon_aops;
    // Dirty from the start: marking the inode dirty later finds the bits already set and does not
    // put it on a write-back list.
    in->i_state = ISTATE_DIRTY_ALL & ~ISTATE_DIRTY_TIME;
    in->i_mode = S_IRUSR | S_IWUSR;
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    in->i_flags |= IFL_PRIVATE;
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    return in;
}

// Bounded copies.

// The part of [0, available) a copy of count bytes at *ppos covers: false
// with *err set when there is nothing to copy.
static bool bounded_range(loff_t pos, size_t *count, size_t available, ssize_t *err)
{
    *err = 0;
    if (pos < 0) {
        *err = -EINVAL;
        return false;
    }
    // Zero with no error: a position at or past the end reads as end of file. This test also keeps
    // the subtraction below from wrapping.
    if ((size_t)pos >= available || !*count)
        return false;
    // With 8 bytes available, position 6 and count 10, count becomes 2. Comparing with the
    // remainder avoids the sum of position and count, which could overflow.
    if (*count > available - (size_t)pos)
        *count = available - (size_t)pos;
    return true;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    ssize_t err;
    if (!bounded_range(pos, &count, available, &err))
        return err;
    size_t ret = _copy_to_user(to, static_cast<const char *>(from) + pos, count);
    // _copy_to_user returns the number of bytes it could not copy. Only a copy that moved nothing
    // is an error: if 4 of 10 are left over, the result is 6 and the position moves by 6.
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count)
{
    loff_t pos = *ppos;
    ssize_t err;
    if (!bounded_range(pos, &count, available, &err))
        return err;
    size_t res = _copy_from_user(static_cast<char *>(to) + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    ssize_t err;
    if (!bounded_range(pos, &count, available, &err))
        return err;
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}

// Numeric attribute files.

struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    // Text of the last get, kept between reads. 24 bytes are enough for the 20 digits of the
    // largest u64, a newline and the terminating zero.
    char get_buf[24];
    char set_buf[24];
    void *data;
    const char *fmt;
    // Guards both buffers, since several threads may use one open file at once. It is also held
    // while get and set run.
    sleep_mutex mutex;
};

int simple_attr_open(inode *in, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt)
{
    auto *attr = static_cast<simple_attr *>(kzalloc(sizeof(simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = in->i_private;
    attr->fmt = fmt;
    __mutex_init(&attr->mutex, "&attr->mutex");
    f->private_data = attr;
    // Takes seeking and positioned access away, leaving the text to be read from front to back.
    f->f_modebits &= ~(fm_seek | fm_pread | fm_pwrite);
    return 0;
}

int simple_attr_release(inode *, file *f)
{
    kfree(f->private_data);
    return 0;
}

ssize_t simple_attr_read(file *f, char __user *buf, size_t len, loff_t *ppos)
{
    auto *attr = static_cast<simple_attr *>(f->private_data);
    if (!attr->get)
        return -EACCES;
    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size;
    // A read from further on goes on with the text already made, so a number fetched in small
    // pieces comes from a single get call even if the value changes in between. Position 0 calls
    // get again.
    if (*ppos && attr->get_buf[0]) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret) {
            mutex_unlock(&attr->mutex);
            return ret;
        }
        size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
    }
    ssize_t r = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
    mutex_unlock(&attr->mutex);
    return r;
}

// Input longer than the buffer would be parsed cut short: refused instead.
static ssize_t simple_attr_write_xsigned(file *f, const char __user *buf, size_t len, bool is_signed)
{
    auto *attr = static_cast<simple_attr *>(f->private_data);
    if (!attr->set)
        return -EACCES;
    // At most 23 characters, which leaves the last byte for the zero added below.
    if (len > sizeof(attr->set_buf) - 1)
        return -EINVAL;
    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    ssize_t r = -EFAULT;
    // Any byte left over is a failure here, unlike in simple_write_to_buffer: half a number would
    // parse as a different one.
    if (_copy_from_user(attr->set_buf, buf, len))
        goto out;
    attr->set_buf[len] = '\0';
    u64 val;
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. A signed -1 reaches set
    // as a u64 with all bits on.
    if (is_signed)
        ret = kstrtoll(attr->set_buf, 0, reinterpret_cast<long long *>(&val));
    else
        ret = kstrtoull(attr->set_buf, 0, reinterpret_cast<unsigned long long *>(&val));
    if (ret) {
        r = ret;
        goto out;
    }
    ret = attr->set(attr->data, val);
    // The input counts as used up in one piece, so success reports the full len.
    r = ret ? ret : (ssize_t)len;
out:
    mutex_unlock(&attr->mutex);
    return r;
}

ssize_t simple_attr_write(file *f, const char __user *buf, size_t len, loff_t *)
{
    return simple_attr_write_xsigned(f, buf, len, false);
}

ssize_t simple_attr_write_signed(file *f, const char __user *buf, size_t len, loff_t *)
{
    return simple_attr_write_xsigned(f, buf, len, true);
}
