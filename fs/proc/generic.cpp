// The /proc entry tree: creation, lookup and listing of entry directories,
// and removal that drains running calls and releases files still open.
// Tree walks never sleep between reading a link and taking what they need,
// which on this single-processor build without preemption excludes them
// from registration and removal.
#include "internal.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/idr.h>
#include <morvu/file_stat.h>
#include <morvu/mm_util.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Holds each directory's children in a red-black tree of records. Creation always takes one path:
// proc_entry_new resolves the path and fills a private record, the caller adds what its kind of
// entry needs, and proc_entry_register numbers it and makes it findable. Removal runs the other
// way: unlink, drain, then drop the tree's reference, with the last put freeing number and record.
// The operations tables near the end connect the records to path walks, listings and seq_file.
kmem_cache *proc_entry_cachep;
static constinit DEFINE_IDA(proc_inum_ida);

// Ids start at 0 and are shifted up, so id 5 becomes PROC_DYNAMIC_FIRST + 5. On failure *inum is
// left unwritten.
int proc_inum_alloc(unsigned int *inum)
{
    int id = ida_alloc_range(&proc_inum_ida, 0, 0x0FFFFFFFu, GFP_KERNEL);
    if (id < 0)
        return id;
    *inum = PROC_DYNAMIC_FIRST + (unsigned int)id;
    return 0;
}

void proc_inum_free(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

// Shorter names first, equal lengths by bytes.
static int proc_name_cmp(const char *name, unsigned int len, const proc_dir_entry *de)
{
    // Length decides first, so "stat" sorts before "cpuinfo". Bytes are compared only at equal
    // lengths, so name needs no terminator and may be a slice of a path.
    if (len != de->name_len)
        return len < de->name_len ? -1 : 1;
    return memcmp(name, de->name, len);
}

static proc_dir_entry *child_of(rb_node *n) { return n ? rb_entry(n, proc_dir_entry, sibling_node) : nullptr; }
static proc_dir_entry *first_child(const proc_dir_entry *dir) { return child_of(rb_first(&dir->children)); }
static proc_dir_entry *next_child(const proc_dir_entry *de) { return child_of(rb_next(&de->sibling_node)); }

// Returns a borrowed pointer without taking a reference; a caller that sleeps while still using
// the record needs proc_entry_get first.
proc_dir_entry *proc_child_find(proc_dir_entry *dir, const char *name, unsigned int len)
{
    rb_node *n = dir->children.rb_node;
    while (n) {
        proc_dir_entry *de = child_of(n);
        int c = proc_name_cmp(name, len, de);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return de;
    }
    return nullptr;
}

static bool proc_child_insert(proc_dir_entry *dir, proc_dir_entry *de)
{
    rb_node **link = &dir->children.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        int c = proc_name_cmp(de->name, de->name_len, child_of(parent));
        if (c < 0)
            link = &parent->rb_left;
        else if (c > 0)
            link = &parent->rb_right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, &dir->children);
    return true;
}

// The parent pointer is kept, since removal still climbs by it and prints the parent's name
// afterwards.
static void proc_child_unlink(proc_dir_entry *de)
{
    rb_erase(&de->sibling_node, &de->parent->children);
    RB_CLEAR_NODE(&de->sibling_node);
}

// With *parent null, "driver/rtc" finds "driver" under the root, returns it in *parent and leaves
// *last pointing at "rtc" in the caller's string. Both outputs are written only on success; a
// missing directory on the way is an error.
int proc_path_resolve(const char *path, proc_dir_entry **parent, const char **last)
{
    proc_dir_entry *de = *parent ? *parent : &proc_root_entry;
    const char *cp = path;
    for (const char *slash; (slash = strchr(cp, '/'));) {
        de = proc_child_find(de, cp, (unsigned int)(slash - cp));
        if (!de) {
            WARN(1, "name '%s'\n", path);
            return -ENOENT;
        }
        cp = slash + 1;
    }
    *last = cp;
    *parent = de;
    return 0;
}

// Frees a record that holds no inode number (yet or any more).
static void proc_entry_free(proc_dir_entry *de)
{
    // A link owns its data, the copy made by proc_symlink. For other kinds data belongs to whoever
    // created the entry and is left alone.
    if (S_ISLNK(de->mode))
        kfree(de->data);
    if (de->name != de->name_area)
        kfree(de->name);
    kmem_cache_free(proc_entry_cachep, de);
}

// Returns a record that nobody else can reach yet and moves *parent to the directory it belongs
// in. Until registration a failure must use proc_entry_free, as there is no inode number to give
// back.
proc_dir_entry *proc_entry_new(proc_dir_entry **parent, const char *name, umode_t mode, u32 link_count)
{
    const char *fn;
    if (proc_path_resolve(name, parent, &fn))
        return nullptr;
    size_t len = strlen(fn);
    // The length is stored in a u8, so 255 is the longest that fits; 256 would become 0. A path
    // ending in a slash arrives here with an empty name.
    if (WARN(len == 0 || len >= 256, "name len %u\n", (unsigned int)len))
        return nullptr;
    if (WARN(len == 1 && fn[0] == '.', "name '.'\n"))
        return nullptr;
    if (WARN(len == 2 && fn[0] == '.' && fn[1] == '.', "name '..'\n"))
        return nullptr;
    if (*parent == &proc_root_entry && proc_name_to_number(fn, (unsigned int)len) != ~0u) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    // proc_create_mount_point leaves inode_ops unset, which is what marks its directory here;
    // _proc_mkdir sets them before registering.
    if (proc_entry_is_dir(*parent) && !(*parent)->inode_ops) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }
    auto *de = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_entry_cachep, GFP_KERNEL));
    if (!de)
        return nullptr;
    if (len + 1 <= PROC_NAME_INLINE) {
        de->name = de->name_area;
    } else {
        de->name = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        if (!de->name) {
            kmem_cache_free(proc_entry_cachep, de);
            return nullptr;
        }
    }
    memcpy(de->name, fn, len + 1);
    de->name_len = (u8)len;
    de->mode = mode;
    de->link_count = link_count;
    de->children = RB_ROOT;
    RB_CLEAR_NODE(&de->sibling_node);
    // This first reference stands for the entry's place in the tree and is dropped at the end of
    // removal.
    refcount_set(&de->ref_count, 1);
    INIT_LIST_HEAD(&de->openers);
    spin_lock_init(&de->openers_lock);
    de->uid = (*parent)->uid;
    de->gid = (*parent)->gid;
    // The net variant is inherited, so a directory made with force_lookup passes its uncached
    // lookups on to entries created below it. Any other parent gives the default.
    de->dentry_ops = (*parent)->dentry_ops == &proc_net_entry_dentry_ops ? &proc_net_entry_dentry_ops
                                                                        : &proc_entry_dentry_ops;
    return de;
}

// Mode 0 becomes a regular file with 0444, while 0400 keeps its permissions and gains only the
// file type. The caller must still set the operations before registering.
proc_dir_entry *proc_file_entry_new(const char *name, umode_t mode, proc_dir_entry **parent, void *data)
{
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    if (!(mode & S_IALLUGO))
        mode |= 0444;
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    proc_dir_entry *de = proc_entry_new(parent, name, mode, 1);
    if (de) {
        de->inode_ops = &proc_file_inode_ops;
        de->data = data;
    }
    return de;
}

// Takes over de in every outcome: on failure it is freed, so the caller must not touch it again. A
// duplicate name keeps the older entry.
proc_dir_entry *proc_entry_register(proc_dir_entry *dir, proc_dir_entry *de)
{
    unsigned int inum;
    if (proc_inum_alloc(&inum)) {
        proc_entry_free(de);
        return nullptr;
    }
    // Number and parent go in before the insertion, because the entry can be found as soon as it
    // is in the tree.
    de->inode_number = inum;
    de->parent = dir;
    if (!proc_child_insert(dir, de)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, de->name);
        proc_inum_free(inum);
        proc_entry_free(de);
        return nullptr;
    }
    dir->link_count++;
    return de;
}

proc_dir_entry *proc_entry_get(proc_dir_entry *de)
{
    refcount_inc(&de->ref_count);
    return de;
}

// For registered entries only: the last put also returns the inode number, which an unregistered
// record does not have.
void proc_entry_put(proc_dir_entry *de)
{
    if (!refcount_dec_and_test(&de->ref_count))
        return;
    proc_inum_free(de->inode_number);
    proc_entry_free(de);
}

// Entered and left with openers_lock held, but drops it around release. Setting closing first
// makes a drain that meets this opener wait instead of releasing the file a second time. op is
// freed, so the caller must not use it afterwards.
void proc_opener_close(proc_dir_entry *de, proc_opener *op)
{
    op->closing = true;
    spin_unlock(&de->openers_lock);
    file *f = op->f;
    de->ops->release(file_inode(f), f);
    spin_lock(&de->openers_lock);
    // The opener leaves the list only after release has returned, so a drain that sees an empty
    // list has no listed file still being released.
    list_del(&op->link);
    // Read under the lock after unlinking: a drain stores close_done under the same lock and only
    // for a listed opener, so its request is either seen here or never made.
    completion_event *c = op->close_done;
    spin_unlock(&de->openers_lock);
    if (c)
        complete(c);
    kmem_cache_free(proc_opener_cachep, op);
    spin_lock(&de->openers_lock);
}

static void proc_entry_drain(proc_dir_entry *de)
{
    completion_event c;
    init_completion(&c);
    de->drain_done = &c;
    // The bias makes call_count negative, which the dentry callbacks read as removed. A sum equal
    // to the bias means no call was running; with two running it is the bias plus 2 and the drain
    // waits.
    if (atomic_add_return(PROC_DRAIN_BIAS, &de->call_count) != PROC_DRAIN_BIAS)
        wait_for_completion(&c);
    spin_lock(&de->openers_lock);
    while (!list_empty(&de->openers)) {
        auto *op = list_first_entry(&de->openers, proc_opener, link);
        // Another path is already closing this file. The completion lives on this stack, so the
        // wait must finish before the block is left, and op is not touched afterwards because the
        // closer frees it.
        if (op->closing) {
            completion_event closed;
            init_completion(&closed);
            op->close_done = &closed;
            spin_unlock(&de->openers_lock);
            wait_for_completion(&closed);
            spin_lock(&de->openers_lock);
            continue;
        }
        proc_opener_close(de, op);
    }
    spin_unlock(&de->openers_lock);
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data)
{
    proc_dir_entry *de = proc_file_entry_new(name, mode, &parent, data);
    if (!de)
        return nullptr;
    if (ops->flags & PROC_FLAG_PERMANENT)
        de->flags |= PROC_FLAG_PERMANENT;
    de->ops = ops;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops)
{
    return proc_create_data(name, mode, parent, ops, nullptr);
}

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data)
{
    proc_dir_entry *de = proc_file_entry_new(name, mode, &parent, data);
    if (!de)
        return nullptr;
    de->ops = &proc_seq_file_ops;
    de->seq_table = ops;
    de->private_size = state_size;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *, void *), void *data)
{
    proc_dir_entry *de = proc_file_entry_new(name, mode, &parent, data);
    if (!de)
        return nullptr;
    de->ops = &proc_single_file_ops;
    de->show = show;
    return proc_entry_register(parent, de);
}

proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data, bool force_lookup)
{
    if (!mode)
        mode = 0555;
    proc_dir_entry *de = proc_entry_new(&parent, name, (umode_t)(S_IFDIR | mode), 2);
    if (!de)
        return nullptr;
    de->data = data;
    de->inode_ops = &proc_dir_inode_ops;
    de->dir_fops = &proc_dir_file_ops;
    if (force_lookup)
        de->dentry_ops = &proc_net_entry_dentry_ops;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
    return _proc_mkdir(name, 0, parent, nullptr, false);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
    return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

// Leaving inode_ops unset is what makes proc_entry_new refuse children here, so the directory
// stays empty for a mount.
proc_dir_entry *proc_create_mount_point(const char *name)
{
    proc_dir_entry *parent = nullptr;
    proc_dir_entry *de = proc_entry_new(&parent, name, S_IFDIR | 0555, 2);
    if (!de)
        return nullptr;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target)
{
    proc_dir_entry *de = proc_entry_new(&parent, name, S_IFLNK | 0777, 1);
    if (!de)
        return nullptr;
    // Set before the record can be freed as a link.
    de->data = kstrdup(target, GFP_KERNEL);
    if (!de->data) {
        proc_entry_free(de);
        return nullptr;
    }
    de->size = (loff_t)strlen(target);
    de->inode_ops = &proc_link_inode_ops;
    return proc_entry_register(parent, de);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
    const char *fn;
    if (proc_path_resolve(name, &parent, &fn))
        return;
    proc_dir_entry *de = proc_child_find(parent, fn, (unsigned int)strlen(fn));
    if (de && proc_is_permanent(de)) {
        WARN(1, "removing permanent /proc entry '%s'", de->name);
        de = nullptr;
    }
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    // Unlinked before the drain, which can sleep, so that no new lookup finds the entry meanwhile.
    proc_child_unlink(de);
    if (proc_entry_is_dir(de))
        parent->link_count--;
    proc_entry_drain(de);
    if (proc_dir_entry *c = first_child(de))
        WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
             de->parent->name, de->name, c->name);
    proc_entry_put(de);
}

// Searches depth first. The innermost call fills *found and the outer ones leave it, so it must
// start as null and ends as the permanent entry itself, not an ancestor.
static bool proc_subtree_has_permanent(proc_dir_entry *de, proc_dir_entry **found)
{
    for (proc_dir_entry *c = first_child(de); c; c = next_child(c)) {
        if (proc_is_permanent(c) || proc_subtree_has_permanent(c, found)) {
            if (!*found)
                *found = c;
            return true;
        }
    }
    return false;
}

int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
    const char *fn;
    if (proc_path_resolve(name, &parent, &fn))
        return -ENOENT;
    proc_dir_entry *root = proc_child_find(parent, fn, (unsigned int)strlen(fn));
    if (!root)
        return -ENOENT;
    if (proc_is_permanent(root)) {
        WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
        return -EINVAL;
    }
    // A permanent entry anywhere below refuses the whole removal before
    // anything is unlinked: a half-unlinked, undrained subtree helps nobody.
    proc_dir_entry *perm = nullptr;
    if (proc_subtree_has_permanent(root, &perm)) {
        WARN(1, "removing permanent /proc entry '%s/%s'", perm->parent->name, perm->name);
        return -EINVAL;
    }
    proc_child_unlink(root);
    proc_dir_entry *d = root;
    // Goes down by unlinking first children until none is left, then drains, drops and climbs. For
    // a holding b holding c, the unlink order is a, b, c and the drain order c, b, a.
    for (;;) {
        if (proc_dir_entry *c = first_child(d)) {
            proc_child_unlink(c);
            d = c;
            continue;
        }
        if (proc_entry_is_dir(d))
            d->parent->link_count--;
        proc_entry_drain(d);
        if (d == root)
            break;
        // Read before the put, which may free d. The parent is not put until its last child is
        // gone.
        proc_dir_entry *up = d->parent;
        proc_entry_put(d);
        d = up;
    }
    proc_entry_put(root);
    return 0;
}

// Accepts null. The entry is found again by name under its parent, so de must still be registered.
void proc_remove(proc_dir_entry *de)
{
    if (de)
        (void)remove_proc_subtree(de->name, de->parent);
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid)
{
    de->uid = uid;
    de->gid = gid;
}

void *PDE_DATA(const inode *in) { return PDE(in)->data; }
void *proc_get_parent_data(const inode *in) { return PDE(in)->parent->data; }
void *pde_data_of(const seq_file *m) { return PDE_DATA(file_inode(m->file)); }

dentry *proc_entry_lookup(inode *dir, dentry *d, proc_dir_entry *de)
{
    (void)dir;
    proc_dir_entry *child = proc_child_find(de, reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    if (!child)
        return ERR_PTR<dentry>(-ENOENT);
    inode *in = proc_inode_for_entry(dir->i_sb, proc_entry_get(child));
    if (!in)
        return ERR_PTR<dentry>(-ENOMEM);
    d_set_d_op(d, child->dentry_ops);
    return d_splice_alias(in, d);
}

// Position 0 is "." and 1 is "..". When the actor refuses, the position stays, so the next call
// offers the same name again. S_IFDIR >> 12 is 4, the directory type in listings.
bool proc_emit_dots(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    if (ctx->pos == 0) {
        if (!ctx->actor(ctx, ".", 1, 0, in->i_ino, S_IFDIR >> 12))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry *parent = f->f_location.dentry ? f->f_location.dentry->d_parent : nullptr;
        u64 ino = parent && parent->d_inode ? parent->d_inode->i_ino : in->i_ino;
        if (!ctx->actor(ctx, "..", 2, 1, ino, S_IFDIR >> 12))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int proc_entry_readdir(file *f, dir_context *ctx, proc_dir_entry *de)
{
    if (!proc_emit_dots(f, ctx))
        return 0;
    proc_dir_entry *c = first_child(de);
    // Child positions are offset by the two dots: pos 5 skips three children and resumes at the
    // fourth.
    for (loff_t i = ctx->pos - 2; c && i > 0; i--)
        c = next_child(c);
    if (!c)
        return 0;
    while (c) {
        // Keeps the record from being freed during the actor call, and is held until the next
        // sibling has been read from it.
        proc_entry_get(c);
        if (!ctx->actor(ctx, c->name, c->name_len, ctx->pos, c->inode_number, c->mode >> 12)) {
            proc_entry_put(c);
            return 0;
        }
        ctx->pos++;
        proc_dir_entry *next = next_child(c);
        proc_entry_put(c);
        c = next;
    }
    return 1;
}

static bool proc_pid_only_mount(const inode *in)
{
    const proc_mount_info *info = proc_sb_info(in->i_sb);
    return info && info->pid_only;
}

dentry *proc_dir_inode_lookup(inode *dir, dentry *d, unsigned int)
{
    if (proc_pid_only_mount(dir))
        return ERR_PTR<dentry>(-ENOENT);
    return proc_entry_lookup(dir, d, PDE(dir));
}

int proc_dir_readdir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    if (proc_pid_only_mount(in))
        return 1;
    return proc_entry_readdir(f, ctx, PDE(in));
}

int proc_entry_getattr(const path *p, stat_record *stat, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    proc_dir_entry *de = PDE(in);
    if (de && de->link_count)
        set_nlink(in, de->link_count);
    generic_fillattr(in, stat);
    return 0;
}

// Owner and mode are copied to the record as well as the inode, so they outlive the inode. A
// refusal by setattr_prepare changes neither.
int proc_entry_setattr(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    setattr_copy(in, attr);
    __mark_inode_dirty(in, ISTATE_DIRTY_ALL & ~ISTATE_DIRTY_TIME);
    proc_dir_entry *de = PDE(in);
    proc_set_user(de, in->i_uid, in->i_gid);
    de->mode = in->i_mode;
    return 0;
}

static int proc_entry_dentry_revalidate(dentry *d, unsigned int flags)
{
    // -ECHILD makes the path walk retry outside RCU mode.
    if (flags & PROC_LOOKUP_RCU)
        return -ECHILD;
    // Zero declares the dentry stale; call_count is below zero once proc_entry_drain has added its
    // bias.
    return atomic_read(&PDE(d_inode(d))->call_count) < 0 ? 0 : 1;
}

static int proc_entry_dentry_delete(const dentry *d)
{
    return atomic_read(&PDE(d_inode(d))->call_count) < 0;
}

// Never valid and never kept, so each path walk looks the name up afresh.
static int proc_net_dentry_revalidate(dentry *, unsigned int) { return 0; }
static int proc_net_dentry_delete(const dentry *) { return 1; }

constinit const dentry_operations proc_entry_dentry_ops = {
    .d_revalidate = proc_entry_dentry_revalidate,
    .d_delete = proc_entry_dentry_delete,
};

constinit const dentry_operations proc_net_entry_dentry_ops = {
    .d_revalidate = proc_net_dentry_revalidate,
    .d_delete = proc_net_dentry_delete,
};

ssize_t proc_dir_read_refused(file *, char *, size_t, loff_t *) { return -EISDIR; }

constinit const inode_operations proc_dir_inode_ops = {
    .lookup = proc_dir_inode_lookup,
    .setattr = proc_entry_setattr,
    .getattr = proc_entry_getattr,
};

constinit const file_operations proc_dir_file_ops = {
    .llseek = proc_default_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_dir_readdir,
};

constinit const inode_operations proc_file_inode_ops = {
    .setattr = proc_entry_setattr,
};

// private_size picks the open variant, and release tests the same field to pick its match, so it
// must not change while a file is open.
static int proc_seq_file_open(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    if (de->private_size)
        return seq_open_private(f, de->seq_table, (int)de->private_size);
    return seq_open(f, de->seq_table);
}

static int proc_seq_file_release(inode *in, file *f)
{
    if (PDE(in)->private_size)
        return seq_release_private(in, f);
    return seq_release(in, f);
}

static int proc_single_file_open(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    return single_open(f, de->show, de->data);
}

constinit const proc_ops proc_seq_file_ops = {
    .open = proc_seq_file_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = proc_seq_file_release,
};

// single_open allocates its own seq_operations, which single_release frees; plain seq_release
// would leave them behind.
constinit const proc_ops proc_single_file_ops = {
    .open = proc_single_file_open,
    .read_iter = seq_read_iter,
    .lseek = seq_lseek,
    .release = single_release,
};
