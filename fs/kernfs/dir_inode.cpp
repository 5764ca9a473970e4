// Kernfs directories as the VFS sees them: lookup from the node tree,
// dentry checks, listing by hash positions, and the changes user space may
// ask of a hierarchy that has operations for them.
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/kernfs.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/rbtree.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// Answers VFS requests on directories from the kernfs node tree, which it reads under
// kernfs_tree_mutex. Lookup turns a child node into an inode, and revalidation later checks that
// the dentry still matches the node's parent, name and tag. A listing uses child hashes as file
// positions and parks a counted reference to the current node in the file's private_data, so it
// can release the mutex while handing out an entry and find its place afterwards. The mkdir, rmdir
// and rename entries pass the request to the hierarchy's operations while holding active
// references.
static bool kernfs_is_active(const kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

static kernfs_node *kernfs_rb_node(rb_node *n) { return n ? container_of(n, kernfs_node, rb) : nullptr; }

// The tag children of dir are seen with in this super block.
static const void *kernfs_dir_tag(const kernfs_node *dir, super_block *sb)
{
    return (dir->flags & KNODE_NS) ? kernfs_super_ns_tag(sb) : nullptr;
}

dentry *kernfs_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    kernfs_node *parent = kernfs_inode_node(dir);
    mutex_lock(&kernfs_tree_mutex);
    const void *ns = kernfs_dir_tag(parent, dir->i_sb);
    kernfs_node *kn = kernfs_child_find(parent, reinterpret_cast<const char *>(d->d_name.name), ns);
    // Absent or going: the dentry stays negative; revalidation never keeps it.
    if (!kn || !kernfs_is_active(kn)) {
        mutex_unlock(&kernfs_tree_mutex);
        return nullptr;
    }
    // The inode is obtained before the mutex is dropped, while kn is known to be active; after the
    // unlock only the inode is used.
    inode *in = kernfs_inode_get(dir->i_sb, kn);
    mutex_unlock(&kernfs_tree_mutex);
    if (!in)
        return ERR_PTR<dentry>(-ENOMEM);
    return d_splice_alias(in, d);
}

static int kernfs_dentry_revalidate(dentry *d, unsigned int flags)
{
    // Taking kernfs_tree_mutex may sleep, which an RCU walk forbids; -ECHILD makes the VFS retry
    // in reference-walk mode.
    if (flags & walk_rcu)
        return -ECHILD;
    // Returning 0 forces a fresh lookup, so a node created after an earlier miss is found.
    if (d_really_is_negative(d))
        return 0;
    kernfs_node *kn = kernfs_inode_node(d_inode(d));
    int valid = 0;
    mutex_lock(&kernfs_tree_mutex);
    // The dentry is stale once its node is removed, moved, renamed or tagged for another view. The
    // tag counts only when the parent has KNODE_NS.
    if (kernfs_is_active(kn) && d->d_parent->d_inode && kn->parent == kernfs_inode_node(d->d_parent->d_inode) &&
        !strcmp(reinterpret_cast<const char *>(d->d_name.name), kn->name) &&
        (!kn->parent || !(kn->parent->flags & KNODE_NS) || kn->ns == kernfs_super_ns_tag(d->d_sb)))
        valid = 1;
    mutex_unlock(&kernfs_tree_mutex);
    return valid;
}

constinit const dentry_operations kernfs_dentry_ops = {
    .d_revalidate = kernfs_dentry_revalidate,
};

// Where a listing resumes: the remembered node when it still stands at pos,
// else the first child at or after the position's hash. Drops the
// remembered reference. Under kernfs_tree_mutex.
static kernfs_node *kernfs_dir_position(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
    if (pos) {
        // The hash is compared because the position may have been moved by a seek. With a
        // remembered node of hash 500 and a position of 2, the node is dropped and the tree is
        // searched instead.
        bool valid = kernfs_is_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    // Positions 0 and 1 belong to the dot entries and 0x7fffffff marks a finished listing, so none
    // of them starts a search and the result is null.
    if (!pos && hash > 1 && hash < 0x7fffffff) {
        rb_node *n = parent->dir.children.rb_node;
        while (n) {
            pos = kernfs_rb_node(n);
            if (hash < pos->hash)
                n = n->rb_left;
            else if (hash > pos->hash)
                n = n->rb_right;
            else
                break;
        }
    }
    // Siblings that are being removed or carry another tag are passed over in tree order. Where
    // the directory is untagged, ns is null and only untagged children match.
    while (pos && (!kernfs_is_active(pos) || pos->ns != ns))
        pos = kernfs_rb_node(rb_next(&pos->rb));
    return pos;
}

static kernfs_node *kernfs_dir_next(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
    // This also drops the reference held in private_data, so the caller must store a newly counted
    // node or null there.
    pos = kernfs_dir_position(ns, parent, hash, pos);
    if (pos) {
        do
            pos = kernfs_rb_node(rb_next(&pos->rb));
        while (pos && (!kernfs_is_active(pos) || pos->ns != ns));
    }
    return pos;
}

static int kernfs_dir_readdir(file *f, dir_context *ctx)
{
    inode *in = file_inode(f);
    kernfs_node *parent = kernfs_inode_node(in);
    // The position advances only after the actor accepts the entry, so a full buffer makes the
    // next call offer the same entry again.
    if (ctx->pos == 0) {
        if (!ctx->actor(ctx, ".", 1, 0, in->i_ino, S_IFDIR >> 12))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        dentry *up = f->f_location.dentry ? f->f_location.dentry->d_parent : nullptr;
        u64 ino = up && up->d_inode ? up->d_inode->i_ino : in->i_ino;
        if (!ctx->actor(ctx, "..", 2, 1, ino, S_IFDIR >> 12))
            return 0;
        ctx->pos = 2;
    }
    mutex_lock(&kernfs_tree_mutex);
    const void *ns = kernfs_dir_tag(parent, in->i_sb);
    auto *pos = static_cast<kernfs_node *>(f->private_data);
    for (pos = kernfs_dir_position(ns, parent, ctx->pos, pos); pos;
         pos = kernfs_dir_next(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        unsigned int type = (pos->mode & S_IFMT) >> 12;
        int len = static_cast<int>(strlen(name));
        u64 ino = kernfs_low_id(pos);
        // Position and node are stored before the entry is offered. If the actor refuses it, the
        // early return leaves both in place and the next call resumes at this same entry; the node
        // also tells apart children whose hashes are equal.
        ctx->pos = pos->hash;
        f->private_data = pos;
        kernfs_get(pos);
        // The reference keeps the name while the tree is unlocked.
        mutex_unlock(&kernfs_tree_mutex);
        if (!ctx->actor(ctx, name, len, ctx->pos, ino, type))
            return 0;
        mutex_lock(&kernfs_tree_mutex);
    }
    mutex_unlock(&kernfs_tree_mutex);
    // The last position step already dropped the remembered reference, so release must not find it
    // here again.
    f->private_data = nullptr;
    ctx->pos = 0x7fffffff;
    return 0;
}

static int kernfs_dir_file_release(inode *, file *f)
{
    // A listing that stopped early still owns the reference parked in private_data.
    kernfs_put(static_cast<kernfs_node *>(f->private_data));
    f->private_data = nullptr;
    return 0;
}

constinit const file_operations kernfs_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir_shared = kernfs_dir_readdir,
    .release = kernfs_dir_file_release,
};

int kernfs_dir_mkdir_op(inode *dir, dentry *d, umode_t mode)
{
    kernfs_node *parent = kernfs_inode_node(dir);
    const kernfs_hierarchy_ops *ops = kernfs_hierarchy_of(parent)->hier_ops;
    if (!ops || !ops->mkdir)
        return -EPERM;
    // The active reference keeps the parent from being torn down while the owner's callback runs;
    // -ENODEV means removal got there first.
    if (!kernfs_active_get(parent))
        return -ENODEV;
    int ret = ops->mkdir(parent, reinterpret_cast<const char *>(d->d_name.name), mode);
    kernfs_active_put(parent);
    return ret;
}

int kernfs_dir_rmdir_op(inode *, dentry *d)
{
    kernfs_node *kn = kernfs_inode_node(d_inode(d));
    const kernfs_hierarchy_ops *ops = kernfs_hierarchy_of(kn)->hier_ops;
    if (!ops || !ops->rmdir)
        return -EPERM;
    if (!kernfs_active_get(kn))
        return -ENODEV;
    int ret = ops->rmdir(kn);
    kernfs_active_put(kn);
    return ret;
}

int kernfs_dir_rename_op(inode *, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    // No rename flag is supported, so a request such as an exchange is refused before any node is
    // touched.
    if (flags)
        return -EINVAL;
    kernfs_node *kn = kernfs_inode_node(d_inode(old_dentry));
    kernfs_node *new_parent = kernfs_inode_node(new_dir);
    const kernfs_hierarchy_ops *ops = kernfs_hierarchy_of(kn)->hier_ops;
    if (!ops || !ops->rename)
        return -EPERM;
    if (!kernfs_active_get(kn))
        return -ENODEV;
    // Both the moved node and its destination must stay active across the callback; failing on the
    // second gives back the first.
    if (!kernfs_active_get(new_parent)) {
        kernfs_active_put(kn);
        return -ENODEV;
    }
    int ret = ops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
    kernfs_active_put(new_parent);
    kernfs_active_put(kn);
    return ret;
}
