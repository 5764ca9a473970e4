// The start-up file routines and the open-file calls the unpacker makes,
// faked for the host: names resolve from "/" in a flat table, symbolic links
// are never followed, and there are no permissions, mounts or page cache.
// The real ones live in sources the host library leaves out.
#include "seam_boot_files.h"
#include <morvu/boot_calls.h>
#include <morvu/file_attr.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/stat.h>
#include <morvu/utime.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>

namespace {

// Keeps a small file tree in kernel memory for the unpacker and its tests. The boot_ calls and
// filp_open clean a name, look up its inode and act on that, while calls on an open file reach the
// inode through private_data. Names and open files both hold counted references, so contents last
// until the final one goes. The fake_root_ functions read the tree back and reset it. The lists
// take no lock, so calls must not run at the same time.
constexpr u32 type_mask = 0170000, type_dir = 0040000, type_reg = 0100000, type_lnk = 0120000;
constexpr u32 type_chr = 0020000, type_blk = 0060000, type_fifo = 0010000, type_sock = 0140000;
constexpr int no_follow = 0x100;
constexpr size_t longest_name = 4097; // 4096 bytes and the terminator

// refs decides when the memory is freed; nlink is only reported. data holds a file's bytes or a
// link's target, with size bytes used out of cap allocated.
struct sinode {
    u32 mode, uid, gid, rdev, nlink;
    s64 atime, mtime;
    char *data;
    size_t size, cap;
    int refs; // names and open files
};

// One full path, stored without leading or trailing slashes. A directory keeps no list of
// children; they are found by their prefix.
struct sname {
    char *name;
    sinode *inode;
    sname *next;
};

struct sfile {
    file *f;
    sinode *inode;
    sfile *next;
};

// names_tail points at the link that ends the list, names itself while it is empty, so appending
// keeps creation order.
constinit sname *names, **names_tail = &names;
constinit sfile *files;
// The root has no entry in names and is not allocated, so inode_put must never free it.
constinit sinode root_inode = {type_dir | 0755, 0, 0, 0, 2, 0, 0, nullptr, 0, 0, 1};

void inode_put(sinode *i)
{
    if (i == &root_inode || --i->refs)
        return;
    kfree(i->data);
    kfree(i);
}

// Drops leading "/" and "./" and trailing "/"; false for a name that is too
// long to have come from the unpacker.
bool name_clean(const char *name, const char **start, size_t *len)
{
    size_t n = strnlen(name, longest_name);
    if (n == longest_name) {
        fake_root_bad_names++;
        return false;
    }
    // One character goes at a time: ./a becomes /a, then a. A lone dot ends up empty, which means
    // the root, while .profile keeps its dot.
    while (n && (name[0] == '/' || (name[0] == '.' && (n == 1 || name[1] == '/')))) {
        name++;
        n--;
    }
    while (n && name[n - 1] == '/')
        n--;
    *start = name;
    *len = n;
    return true;
}

// Returns the link that points to the entry, so name_remove can unhook it without looking for its
// predecessor. Lengths are compared because the cleaned name need not end at len.
sname **slot_of(const char *name, size_t len)
{
    for (sname **p = &names; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && !memcmp((*p)->name, name, len))
            return p;
    return nullptr;
}

sinode *inode_of(const char *name, size_t len)
{
    if (!len)
        return &root_inode;
    sname **p = slot_of(name, len);
    return p ? (*p)->inode : nullptr;
}

// Resolves a name; -ENOENT when it does not exist.
int resolve(const char *name, sinode **out)
{
    const char *s;
    size_t n;
    if (!name_clean(name, &s, &n))
        return -ENAMETOOLONG;
    *out = inode_of(s, n);
    return *out ? 0 : -ENOENT;
}

// Adds a name for `inode` (a new one when null); its parent directory must
// exist and the name must be free.
int name_add(const char *name, sinode *inode, u32 mode, sinode **out)
{
    const char *s;
    size_t n;
    if (!name_clean(name, &s, &n))
        return -ENAMETOOLONG;
    if (!n || inode_of(s, n))
        return -EEXIST;
    // Finds the parent: for a/b/c the loop stops with slash at 4, so the parent is the first 3
    // bytes, a/b. Without a slash it is the root.
    size_t slash = n;
    while (slash && s[slash - 1] != '/')
        slash--;
    sinode *parent = inode_of(s, slash ? slash - 1 : 0);
    if (!parent)
        return -ENOENT;
    if ((parent->mode & type_mask) != type_dir)
        return -ENOTDIR;
    auto *e = static_cast<sname *>(kzalloc(sizeof(sname), GFP_KERNEL));
    char *copy = kstrndup(s, n, GFP_KERNEL);
    if (!inode && e && copy)
        inode = static_cast<sinode *>(kzalloc(sizeof(sinode), GFP_KERNEL));
    else if (inode)
        inode->refs++;
    // An existing inode had a reference before the increment above, so a count over 1 means one
    // must be given back.
    if (!e || !copy || !inode) {
        if (inode && inode->refs > 1)
            inode->refs--;
        kfree(e);
        kfree(copy);
        return -ENOMEM;
    }
    // A count of zero marks a new inode; a hard link keeps the mode and times its inode already
    // has.
    if (!inode->refs) {
        inode->refs = 1;
        inode->mode = mode;
        inode->atime = inode->mtime = fake_root_now;
    }
    inode->nlink++;
    if ((mode & type_mask) == type_dir)
        parent->nlink++;
    parent->mtime = fake_root_now;
    e->name = copy;
    e->inode = inode;
    *names_tail = e;
    names_tail = &e->next;
    *out = inode;
    return 0;
}

int name_remove(const char *name, bool dir)
{
    const char *s;
    size_t n;
    if (!name_clean(name, &s, &n))
        return -ENAMETOOLONG;
    sname **p = n ? slot_of(s, n) : nullptr;
    if (!p)
        return n ? -ENOENT : -EBUSY;
    sname *e = *p;
    bool is_dir = (e->inode->mode & type_mask) == type_dir;
    if (dir != is_dir)
        return dir ? -ENOTDIR : -EISDIR;
    // Children of a start with a/, so ab/c does not count. The length test comes first to keep
    // index n inside the name.
    if (dir)
        for (sname *c = names; c; c = c->next)
            if (strlen(c->name) > n && c->name[n] == '/' && !memcmp(c->name, s, n))
                return -ENOTEMPTY;
    size_t slash = n;
    while (slash && s[slash - 1] != '/')
        slash--;
    sinode *parent = inode_of(s, slash ? slash - 1 : 0);
    parent->mtime = fake_root_now;
    if (dir)
        parent->nlink--;
    *p = e->next;
    // When the last entry goes, the tail must move back, or the next append would write into freed
    // memory.
    if (names_tail == &e->next)
        names_tail = p;
    e->inode->nlink--;
    inode_put(e->inode);
    kfree(e->name);
    kfree(e);
    return 0;
}

void entry_fill(const char *name, const sinode *i, fake_root_entry *out)
{
    *out = {name, i->mode, i->uid, i->gid, i->rdev, i->nlink, i->atime, i->mtime, i->data, i->size, i};
}

void sfile_forget(sfile *f)
{
    for (sfile **p = &files; *p; p = &(*p)->next)
        if (*p == f) {
            *p = f->next;
            break;
        }
    inode_put(f->inode);
    kfree(f);
}

// The final release of a file forgets its entry.
int sfile_release(inode *, file *fl)
{
    // Null here means fake_root_reset has already dropped the entry.
    if (fl->private_data)
        sfile_forget(static_cast<sfile *>(fl->private_data));
    return 0;
}

constinit const file_operations sfile_ops = {.release = sfile_release};

sfile *sfile_of(file *f) { return static_cast<sfile *>(f->private_data); }

} // namespace

// Seconds stamped on new inodes and on directories whose names change; fake_root_reset leaves it
// alone.
constinit s64 fake_root_now;
constinit int fake_root_write_error;
constinit long fake_root_write_room = -1;
constinit unsigned fake_root_bad_names;

int boot_stat(const char *name, stat_record *stat, int)
{
    sinode *i;
    int err = resolve(name, &i);
    if (err)
        return err;
    *stat = {};
    stat->mode = (u16)i->mode;
    stat->uid = i->uid;
    stat->gid = i->gid;
    stat->rdev = i->rdev;
    stat->nlink = i->nlink;
    stat->size = (s64)i->size;
    return 0;
}

int boot_rmdir(const char *name) { return name_remove(name, true); }
int boot_unlink(const char *name) { return name_remove(name, false); }

int boot_mkdir(const char *name, u32 mode)
{
    sinode *i;
    return name_add(name, nullptr, type_dir | (mode & 07777), &i);
}

// Regular files and directories get -EINVAL here; filp_open and boot_mkdir make those. The device
// number is repacked with the major above 20 minor bits: 0x100803 is major 8, minor 0x103, and is
// stored as 0x800103.
int boot_mknod(const char *name, u32 mode, u32 dev)
{
    u32 type = mode & type_mask;
    if (type == type_fifo || type == type_sock)
        dev = 0;
    else if (type != type_chr && type != type_blk)
        return -EINVAL;
    sinode *i;
    int err = name_add(name, nullptr, mode & (type_mask | 07777), &i);
    // The device comes in the 32-bit user form.
    if (!err)
        i->rdev = ((dev & 0xfff00) >> 8) << 20 | (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return err;
}

int boot_symlink(const char *target, const char *name)
{
    size_t len = strnlen(target, longest_name);
    if (len == longest_name) {
        fake_root_bad_names++;
        return -ENAMETOOLONG;
    }
    // The target is copied before the name exists, so a failed allocation leaves no link without a
    // target. Once attached, the copy is freed by inode_put.
    char *copy = kstrndup(target, len, GFP_KERNEL);
    if (!copy)
        return -ENOMEM;
    sinode *i;
    int err = name_add(name, nullptr, type_lnk | 0777, &i);
    if (err) {
        kfree(copy);
        return err;
    }
    i->data = copy;
    i->size = i->cap = len;
    return 0;
}

// Both names share one inode, so a change through either shows in both.
int boot_link(const char *oldname, const char *newname)
{
    sinode *i;
    int err = resolve(oldname, &i);
    if (err)
        return err;
    if ((i->mode & type_mask) == type_dir)
        return -EPERM;
    sinode *out;
    return name_add(newname, i, i->mode, &out);
}

int boot_chown(const char *name, u32 user, u32 group, int flags)
{
    sinode *i;
    int err = resolve(name, &i);
    if (err)
        return err;
    if ((i->mode & type_mask) == type_lnk && !(flags & no_follow))
        return -ENOENT; // links are not followed here
    i->uid = user;
    i->gid = group;
    return 0;
}

int boot_chmod(const char *name, u32 mode)
{
    sinode *i;
    int err = resolve(name, &i);
    if (!err)
        i->mode = (i->mode & type_mask) | (mode & 07777);
    return err;
}

int boot_utimes(const char *name, timespec64 *times)
{
    sinode *i;
    int err = resolve(name, &i);
    if (!err) {
        i->atime = times[0].tv_sec;
        i->mtime = times[1].tv_sec;
    }
    return err;
}

file *filp_open(const char *name, int flags, u32 mode)
{
    sinode *i;
    int err = resolve(name, &i);
    // name_add can itself return -ENOENT, when the parent directory is missing.
    if (err == -ENOENT && (flags & (int)open_creat))
        err = name_add(name, nullptr, type_reg | (mode & 07777), &i);
    else if (!err && (i->mode & type_mask) == type_dir)
        err = -EISDIR;
    else if (!err && (i->mode & type_mask) != type_reg)
        err = -ENXIO;
    if (err)
        return ERR_PTR<file>(err);
    auto *f = static_cast<sfile *>(kzalloc(sizeof(sfile), GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    file *fl = file_alloc_uncounted((u32)flags, nullptr);
    if (IS_ERR(fl)) {
        kfree(f);
        return fl;
    }
    // Truncation waits for both allocations, so an open that runs out of memory leaves the old
    // contents. The buffer is kept for reuse.
    if (flags & (int)open_trunc)
        i->size = 0;
    fl->f_ops = &sfile_ops;
    fl->f_modebits |= fm_opened;
    fl->private_data = f;
    f->f = fl;
    f->inode = i;
    i->refs++;
    f->next = files;
    files = f;
    return fl;
}

int file_chown(file *f, u32 user, u32 group)
{
    sfile_of(f)->inode->uid = user;
    sfile_of(f)->inode->gid = group;
    return 0;
}

int file_chmod(file *f, u32 mode)
{
    sinode *i = sfile_of(f)->inode;
    i->mode = (i->mode & type_mask) | (mode & 07777);
    return 0;
}

// The unpacker names an open file's inode by the file's own path.
static sinode *path_inode(const path *p)
{
    // Steps back from the member to the file around it, so the path must be the f_location inside
    // a file opened by filp_open; a copy of it would lead to unrelated memory.
    auto *f = reinterpret_cast<file *>(reinterpret_cast<char *>(const_cast<path *>(p)) - offsetof(file, f_location));
    return sfile_of(f)->inode;
}

// Files here live in kernel memory: a size past 16 MB is refused.
static int inode_reserve(sinode *i, size_t size)
{
    if (size <= i->cap)
        return 0;
    if (size > (16u << 20))
        return -EFBIG;
    // Capacity doubles from 64, so 100 bytes get 128 and repeated appends seldom copy. The caller
    // sets size afterwards.
    size_t cap = i->cap ? i->cap : 64;
    while (cap < size)
        cap *= 2;
    auto *d = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    if (i->data)
        memcpy(d, i->data, i->size);
    kfree(i->data);
    i->data = d;
    i->cap = cap;
    return 0;
}

long vfs_truncate(const path *p, loff_t length)
{
    sinode *i = path_inode(p);
    if (length < 0)
        return -EINVAL;
    if (int err = inode_reserve(i, (size_t)length))
        return err;
    // Old bytes may remain past size: after a cut from 100 to 10, growing to 50 must clear bytes
    // 10 to 49.
    if ((size_t)length > i->size)
        memset(i->data + i->size, 0, (size_t)length - i->size);
    i->size = (size_t)length;
    return 0;
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos)
{
    if (fake_root_write_error) {
        int err = fake_root_write_error;
        fake_root_write_error = 0;
        return err;
    }
    // With room for 10, a write of 16 stores and returns 10, and the next fails with -ENOSPC. A
    // negative room means no limit.
    if (fake_root_write_room >= 0) {
        if (!fake_root_write_room)
            return -ENOSPC;
        count = min(count, (size_t)fake_root_write_room);
        fake_root_write_room -= (long)count;
    }
    sinode *i = sfile_of(f)->inode;
    size_t end = (size_t)*pos + count;
    if (int err = inode_reserve(i, end))
        return err;
    if ((size_t)*pos > i->size)
        memset(i->data + i->size, 0, (size_t)*pos - i->size);
    memcpy(i->data + *pos, buf, count);
    if (end > i->size)
        i->size = end;
    *pos += (loff_t)count;
    return (ssize_t)count;
}

int utimes_apply(const path *p, timespec64 *times)
{
    sinode *i = path_inode(p);
    i->atime = times[0].tv_sec;
    i->mtime = times[1].tv_sec;
    return 0;
}

bool fake_root_lookup(const char *name, fake_root_entry *out)
{
    const char *s;
    size_t n;
    if (!name_clean(name, &s, &n))
        return false;
    if (!n) {
        entry_fill("", &root_inode, out);
        return true;
    }
    sname **p = slot_of(s, n);
    if (!p)
        return false;
    entry_fill((*p)->name, (*p)->inode, out);
    return true;
}

// Indexes follow creation order and leave out the root; removing a name shifts the later ones
// down.
bool fake_root_entry_at(unsigned index, fake_root_entry *out)
{
    for (sname *e = names; e; e = e->next)
        if (!index--) {
            entry_fill(e->name, e->inode, out);
            return true;
        }
    return false;
}

unsigned fake_root_count()
{
    unsigned n = 0;
    for (sname *e = names; e; e = e->next)
        n++;
    return n;
}

unsigned fake_root_open_files()
{
    unsigned n = 0;
    // An entry stays listed until its file's release runs, so a file with no references left is
    // skipped.
    for (sfile *f = files; f; f = f->next)
        if (atomic_read(&f->f->f_refcnt))
            n++;
    return n;
}

void fake_root_reset()
{
    // Pending releases run first, while their entries still exist.
    flush_delayed_fput();
    // Files still referenced are left to their holders without an entry.
    while (files) {
        // Cleared so that a later sfile_release does not free the entry again.
        files->f->private_data = nullptr;
        sfile_forget(files);
    }
    while (names) {
        sname *e = names;
        names = e->next;
        inode_put(e->inode);
        kfree(e->name);
        kfree(e);
    }
    // The tail may still point into the last entry just freed.
    names_tail = &names;
    root_inode = {type_dir | 0755, 0, 0, 0, 2, 0, 0, nullptr, 0, 0, 1};
    fake_root_write_error = 0;
    fake_root_write_room = -1;
    fake_root_bad_names = 0;
}
