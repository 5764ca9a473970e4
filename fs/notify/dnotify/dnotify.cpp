// Directory notification through fcntl: one mark per watched directory in
// one global group, holding the requests of every (owner, file) pair, each
// answered by a signal to the file's owner.
#include <morvu/fsnotify.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/panic.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

// Read only by dnotify_fcntl(). Clearing it refuses further calls, removals included, but existing
// requests keep signalling and dnotify_file_flush() still removes them.
constinit int dir_notify_enable = 1;

namespace {

constexpr unsigned long DN_ACCESS = 0x1, DN_MODIFY = 0x2, DN_CREATE = 0x4, DN_DELETE = 0x8, DN_RENAME = 0x10,
                        DN_ATTRIB = 0x20, DN_MULTISHOT = 0x80000000;

// One request, identified by dn_owner and dn_filp; dn_fd is merely what the signal reports.
// dn_owner is only compared, not followed. No reference is held on dn_filp, so the request must be
// removed before the file goes away.
struct dnotify_struct {
    dnotify_struct *dn_next;
    u32 dn_mask;
    int dn_fd;
    file *dn_filp;
    void *dn_owner;
};

// The generic mark is embedded, so container_of() leads back from it to the list of requests.
struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct *dn;
};

constinit kmem_cache *dnotify_struct_cache;
constinit kmem_cache *dnotify_mark_cache;
constinit notify_group *dnotify_group;

// The mark's mask is the union of its requests' masks.
void dnotify_recalc_inode_mask(fsnotify_mark *fsn_mark)
{
    auto *dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    // The child bit is set even with no requests left. FS_DN_MULTISHOT is a property of a request
    // and no event, so it stays out of the mask.
    u32 new_mask = FS_EVENT_ON_CHILD;
    for (dnotify_struct *dn = dn_mark->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
    if (fsn_mark->mask == new_mask)
        return;
    fsn_mark->mask = new_mask;
    fsnotify_recalc_object_mask(fsn_mark->connector);
}

int dnotify_handle_event(fsnotify_mark *inode_mark, u32 mask, inode *, inode *dir, const qstr *, u32)
{
    // Only events on a child or on the directory itself.
    if (!dir && !(mask & FS_ISDIR))
        return 0;
    auto *dn_mark = container_of(inode_mark, dnotify_mark, fsn_mark);
    dnotify_struct **prev = &dn_mark->dn;
    dnotify_struct *dn;
    while ((dn = *prev) != nullptr) {
        // Requests carry FS_EVENT_ON_CHILD from convert_arg(); left in the test, it would make an
        // event on a child match requests that never asked for it.
        if ((dn->dn_mask & mask & ~FS_EVENT_ON_CHILD) == 0) {
            prev = &dn->dn_next;
            continue;
        }
        sigio_send(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        // A one-shot request goes after its first signal. prev then stays where it is, since it
        // already points at the next request, and the mask shrinks to what is still wanted.
        if (dn->dn_mask & FS_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(inode_mark);
        }
    }
    return 0;
}

void dnotify_free_mark(fsnotify_mark *fsn_mark)
{
    auto *dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    // Requests are freed one by one elsewhere; a mark released with some left would leak them.
    BUG_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

constexpr notify_group_ops dnotify_fsnotify_ops = {
    .handle_event = nullptr,
    .handle_inode_event = dnotify_handle_event,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
    .free_mark = dnotify_free_mark,
};

// To a watched directory, a file moved out counts as deleted and one moved in as created.
// DN_CREATE with DN_MULTISHOT gives FS_EVENT_ON_CHILD, FS_DN_MULTISHOT, FS_CREATE and FS_MOVED_TO.
u32 convert_arg(unsigned long arg)
{
    u32 new_mask = FS_EVENT_ON_CHILD;
    if (arg & DN_MULTISHOT)
        new_mask |= FS_DN_MULTISHOT;
    if (arg & DN_DELETE)
        new_mask |= FS_DELETE | FS_MOVED_FROM;
    if (arg & DN_MODIFY)
        new_mask |= FS_MODIFY;
    if (arg & DN_ACCESS)
        new_mask |= FS_ACCESS;
    if (arg & DN_ATTRIB)
        new_mask |= FS_ATTRIB;
    if (arg & DN_RENAME)
        new_mask |= FS_RENAME;
    if (arg & DN_CREATE)
        new_mask |= FS_CREATE | FS_MOVED_TO;
    return new_mask;
}

// Adds or merges the request; the new one is kept only when it was used.
int attach_dn(dnotify_struct *dn, dnotify_mark *dn_mark, void *id, int fd, file *f, u32 mask)
{
    for (dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
        // A repeated request adds to the old one: DN_ACCESS and then DN_MODIFY leaves both, with
        // the newer fd. -EEXIST tells the caller that dn was not used and is still its to free.
        if (odn->dn_owner == id && odn->dn_filp == f) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return -EEXIST;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = f;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return 0;
}

} // namespace

// Removes the request that owner id made through f, if there is one. dnotify_fcntl() uses it as
// well, when asked for no events.
void dnotify_file_flush(file *f, void *id)
{
    inode *in = file_inode(f);
    if (!in || !S_ISDIR(in->i_mode) || !dnotify_group)
        return;
    fsnotify_mark *fsn_mark = fsnotify_find_mark(&in->i_fsnotify_marks, dnotify_group);
    if (!fsn_mark)
        return;
    auto *dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    bool free = false;
    fsnotify_group_lock(dnotify_group);
    dnotify_struct **prev = &dn_mark->dn;
    for (dnotify_struct *dn; (dn = *prev) != nullptr; prev = &dn->dn_next) {
        if (dn->dn_owner == id && dn->dn_filp == f) {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(fsn_mark);
            break;
        }
    }
    // With the last request gone the mark is detached under the group lock but freed only after
    // unlocking. The final put gives back the reference from fsnotify_find_mark(), which keeps
    // fsn_mark usable until then.
    if (!dn_mark->dn) {
        fsnotify_mark_detach(fsn_mark);
        free = true;
    }
    fsnotify_group_unlock(dnotify_group);
    if (free)
        fsnotify_mark_free(fsn_mark);
    fsnotify_put_mark(fsn_mark);
}

int dnotify_fcntl(int fd, file *f, unsigned long arg)
{
    if (!dir_notify_enable)
        return -EINVAL;
    files_table *id = get_current()->files;
    // No event bits, with or without DN_MULTISHOT, means stop watching. This comes before the
    // directory check, so it succeeds on other files too.
    if ((arg & ~DN_MULTISHOT) == 0) {
        dnotify_file_flush(f, id);
        return 0;
    }
    inode *in = file_inode(f);
    if (!S_ISDIR(in->i_mode))
        return -ENOTDIR;
    const u32 mask = convert_arg(arg);
    // The request and a possible new mark are allocated before the group lock is taken. Each
    // pointer is set to null once its object is in use, so the end of the function frees just what
    // is left over.
    auto *dn = static_cast<dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    if (!dn)
        return -ENOMEM;
    auto *new_dn_mark = static_cast<dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!new_dn_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_group);
    new_dn_mark->fsn_mark.mask = mask;
    new_dn_mark->dn = nullptr;
    int error = 0;
    bool destroy = false;
    dnotify_mark *dn_mark;
    fsnotify_group_lock(dnotify_group);
    // Looking up and adding under one hold of the group lock keeps two callers from each adding a
    // mark for the same directory.
    fsnotify_mark *fsn_mark = fsnotify_find_mark(&in->i_fsnotify_marks, dnotify_group);
    if (fsn_mark) {
        dn_mark = container_of(fsn_mark, dnotify_mark, fsn_mark);
    } else {
        error = fsnotify_add_mark_locked(&new_dn_mark->fsn_mark, &in->i_fsnotify_marks, FSNOTIFY_OBJ_TYPE_INODE, 0,
                                         nullptr);
        if (error) {
            fsnotify_group_unlock(dnotify_group);
            goto out_err;
        }
        fsn_mark = &new_dn_mark->fsn_mark;
        dn_mark = new_dn_mark;
        new_dn_mark = nullptr;
    }
    {
        // A close that raced with us: drop a mark added just now.
        file *now = fget_raw((unsigned)fd);
        if (now)
            fput(now);
        // If fd no longer stands for f, the flush for that close may have run already and a
        // request added now would stay behind. Nothing is added and 0 is returned; the mark goes
        // only if it has no requests, so other users keep theirs.
        if (now != f) {
            if (dn_mark == container_of(fsn_mark, dnotify_mark, fsn_mark) && !dn_mark->dn) {
                fsnotify_mark_detach(fsn_mark);
                destroy = true;
            }
            error = 0;
            goto out;
        }
    }
    // The false argument keeps a signal owner that was set earlier; otherwise the calling process
    // becomes it.
    __f_setown(f, get_current()->group_leader->thread_pid, owner_process, false);
    error = attach_dn(dn, dn_mark, id, fd, f, mask);
    if (!error)
        dn = nullptr; // used
    else if (error == -EEXIST)
        error = 0;
    dnotify_recalc_inode_mask(fsn_mark);
out:
    fsnotify_group_unlock(dnotify_group);
    if (destroy)
        fsnotify_mark_free(fsn_mark);
    // Drops the reference from the lookup or, for a mark added here, the one from its setup.
    fsnotify_put_mark(fsn_mark);
out_err:
    if (new_dn_mark)
        fsnotify_put_mark(&new_dn_mark->fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}

static int __init dnotify_init()
{
    // SLAB_PANIC stops the boot if a cache can't be made, so neither result is tested.
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
    dnotify_mark_cache =
        kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, FSNOTIFY_GROUP_NOFS);
    if (IS_ERR(dnotify_group))
        panic("unable to allocate fsnotify group for dnotify\n");
    return 0;
}
device_startup_call(dnotify_init);
