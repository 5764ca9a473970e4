// Kernfs super blocks: one per (hierarchy, tag), the mount text, file
// handles naming nodes by id, and dentries of nodes for the kernel.
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs_context.h>
#include <morvu/kernfs.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Finds or makes the super block of a kernfs mount and translates between nodes, dentries and file
// handles. kernfs_mount_get_tree puts hierarchy and tag into a kernfs_sb_info, lets sget_fc
// compare it with existing super blocks, and fills and lists a new one; kernfs_super_kill undoes
// that. The other functions reach the record through s_fs_info, a cast that holds only for super
// blocks using kernfs_super_ops. The handle calls turn a handle into an id, the id into a
// referenced node and, in kernfs_node_alias, the node into a dentry.
static kernfs_sb_info *kernfs_info(super_block *sb) { return static_cast<kernfs_sb_info *>(sb->s_fs_info); }

static int kernfs_super_show_options(seq_file *sf, dentry *root)
{
    kernfs_hierarchy *h = kernfs_root_of_super(root->d_sb);
    if (h->hier_ops && h->hier_ops->show_options)
        return h->hier_ops->show_options(sf, h);
    return 0;
}

static int kernfs_super_show_path(seq_file *sf, dentry *d)
{
    kernfs_node *kn = kernfs_node_of_dentry(d);
    kernfs_hierarchy *h = kernfs_root_of_super(d->d_sb);
    if (h->hier_ops && h->hier_ops->show_path)
        return h->hier_ops->show_path(sf, kn, h);
    // The characters to escape: a blank, newline or backslash in a name would otherwise upset the
    // fields of a mount table line.
    seq_dentry(sf, d, " \t\n\\");
    return 0;
}

static constexpr super_ops kernfs_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_inode_evict,
    .statfs = simple_statfs,
    .show_options = kernfs_super_show_options,
    .show_path = kernfs_super_show_path,
};

kernfs_hierarchy *kernfs_root_of_super(super_block *sb)
{
    // The operations table tells a kernfs super block from others, whose s_fs_info has another
    // type. It is set in kernfs_super_fill, so before that the answer is null as well.
    if (sb->s_op != &kernfs_super_ops)
        return nullptr;
    return kernfs_info(sb)->root;
}

const void *kernfs_super_ns_tag(super_block *sb) { return kernfs_info(sb)->ns; }

kernfs_node *kernfs_node_of_dentry(dentry *d)
{
    if (d->d_sb->s_op == &kernfs_super_ops && !d_really_is_negative(d))
        return kernfs_inode_node(d_inode(d));
    return nullptr;
}

// ---- file handles ----

int kernfs_fh_encode(inode *in, u32 *fh, int *max_len, inode *)
{
    // A buffer of fewer than two words gets nothing written, but the caller learns the length it
    // needs.
    if (*max_len < 2) {
        *max_len = 2;
        return 0xff;
    }
    kernfs_node *kn = kernfs_inode_node(in);
    fh[0] = kernfs_generation(kn);
    fh[1] = kernfs_low_id(kn);
    *max_len = 2;
    return 0xfe;
}

// The id a handle names, or false for a handle kernfs does not read.
static bool kernfs_fh_id(const u32 *fh, int fh_len, int fh_type, u64 *id)
{
    if (fh_len < 2)
        return false;
    switch (fh_type) {
    // Types 1 and 2 hold the halves the other way round from 0xfe. The id 0x500000007 is fh[0] =
    // 7, fh[1] = 5 here, but fh[0] = 5, fh[1] = 7 in the form kernfs_fh_encode writes.
    case 1:
    case 2:
        *id = (static_cast<u64>(fh[1]) << 32) | fh[0];
        return true;
    case 0xfe:
        *id = (static_cast<u64>(fh[0]) << 32) | fh[1];
        return true;
    default:
        return false;
    }
}

static dentry *kernfs_node_alias(super_block *sb, kernfs_node *kn)
{
    // Uses up the caller's reference on kn. Null is allowed and becomes -ESTALE, so the result of
    // a node lookup can be passed in unchecked.
    if (!kn)
        return ERR_PTR<dentry>(-ESTALE);
    mutex_lock(&kernfs_tree_mutex);
    inode *in = kernfs_inode_get(sb, kn);
    mutex_unlock(&kernfs_tree_mutex);
    // A new inode took a reference of its own, so this one can go whether or not an inode was got.
    kernfs_put(kn);
    if (!in)
        return ERR_PTR<dentry>(-ESTALE);
    return d_obtain_alias(in);
}

dentry *kernfs_fh_to_dentry_op(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    u64 id;
    // Null says the handle has an unknown form; -ESTALE, from kernfs_node_alias, says it was read
    // but leads to no node.
    if (!kernfs_fh_id(fh, fh_len, fh_type, &id))
        return nullptr;
    return kernfs_node_alias(sb, kernfs_node_by_id_get(kernfs_info(sb)->root, id));
}

dentry *kernfs_fh_to_parent_op(super_block *sb, const u32 *fh, int fh_len, int fh_type)
{
    u64 id;
    if (!kernfs_fh_id(fh, fh_len, fh_type, &id))
        return nullptr;
    kernfs_node *kn = kernfs_node_by_id_get(kernfs_info(sb)->root, id);
    if (!kn)
        return ERR_PTR<dentry>(-ESTALE);
    // The child must stay referenced until its parent has been taken. A null parent ends as
    // -ESTALE in kernfs_node_alias.
    kernfs_node *parent = kernfs_parent_get(kn);
    kernfs_put(kn);
    return kernfs_node_alias(sb, parent);
}

dentry *kernfs_fh_get_parent(dentry *child)
{
    kernfs_node *kn = kernfs_node_of_dentry(child);
    if (!kn)
        return ERR_PTR<dentry>(-ESTALE);
    return kernfs_node_alias(child->d_sb, kernfs_parent_get(kn));
}

constinit const kernfs_export_table kernfs_fh_ops = {
    .encode_fh = kernfs_fh_encode,
    .fh_to_dentry = kernfs_fh_to_dentry_op,
    .fh_to_parent = kernfs_fh_to_parent_op,
    .get_parent = kernfs_fh_get_parent,
};

// ---- mounting ----

static int kernfs_super_test(super_block *sb, fs_context *fc)
{
    kernfs_sb_info *have = kernfs_info(sb);
    auto *want = static_cast<kernfs_sb_info *>(fc->s_fs_info);
    // Mounts of one hierarchy with the same tag share a super block; another tag gets one of its
    // own.
    return have->root == want->root && have->ns == want->ns;
}

static int kernfs_super_set(super_block *sb, fs_context *fc)
{
    // The new super block holds the tag from now on.
    static_cast<kernfs_mount_ctx *>(fc->fs_private)->ns = nullptr;
    return set_anon_super_fc(sb, fc);
}

static int kernfs_super_fill(super_block *sb, kernfs_mount_ctx *kfc)
{
    kernfs_sb_info *info = kernfs_info(sb);
    info->sb = sb;
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_super_ops;
    sb->s_xattr = kernfs_xattr_handler_list;
    if (info->root->flags & KHIER_EXPORTABLE)
        sb->s_export_op = &kernfs_fh_ops;
    sb->s_time_gran = 1;
    sb->s_shrink.seeks = 0;

    mutex_lock(&kernfs_tree_mutex);
    inode *in = kernfs_inode_get(sb, info->root->root_node);
    mutex_unlock(&kernfs_tree_mutex);
    if (!in)
        return -ENOMEM;
    // d_make_root takes over the inode reference and drops it itself on failure, so no iput is
    // needed.
    dentry *root = d_make_root(in);
    if (!root)
        return -ENOMEM;
    sb->s_root = root;
    sb->s_d_op = &kernfs_dentry_ops;
    return 0;
}

int kernfs_mount_get_tree(fs_context *fc)
{
    auto *kfc = static_cast<kernfs_mount_ctx *>(fc->fs_private);
    auto *info = static_cast<kernfs_sb_info *>(kzalloc(sizeof(kernfs_sb_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns;
    // Lets kernfs_super_kill call list_del even on a record that never joined root->supers, as
    // after a failed fill.
    INIT_LIST_HEAD(&info->node);
    fc->s_fs_info = info;
    super_block *sb = sget_fc(fc, kernfs_super_test, kernfs_super_set);
    if (IS_ERR(sb))
        return PTR_ERR(sb);
    // No root dentry means the super block is new. A shared one is already filled and listed, and
    // only gains a reference on its root below.
    if (!sb->s_root) {
        kfc->new_sb_created = true;
        int err = kernfs_super_fill(sb, kfc);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
        mutex_lock(&kernfs_tree_mutex);
        // Listed only once it is filled, so a walk of supers under the mutex meets none without a
        // root.
        list_add(&kernfs_info(sb)->node, &kfc->root->supers);
        mutex_unlock(&kernfs_tree_mutex);
    }
    fc->root = dentry_get(sb->s_root);
    return 0;
}

void kernfs_mount_ctx_free(fs_context *fc)
{
    // Frees the record if the context still has it, for instance because an existing super block
    // was chosen. The null makes a second call harmless.
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

void kernfs_super_kill(super_block *sb)
{
    kernfs_sb_info *info = kernfs_info(sb);
    mutex_lock(&kernfs_tree_mutex);
    // Off the list first, so that a walk of supers does not meet a dying super block. The record
    // is freed last because kernfs_super_test reads it as long as the super block can be found.
    list_del(&info->node);
    mutex_unlock(&kernfs_tree_mutex);
    kill_anon_super(sb);
    kfree(info);
}

// ---- dentries for the kernel ----

// The child of parent on the chain from kn upwards, or null.
static kernfs_node *kernfs_next_down(kernfs_node *kn, kernfs_node *parent)
{
    // For kn at /a/b/c and parent at /a this climbs from c and returns b. Null means parent is not
    // above kn.
    for (; kn; kn = kn->parent)
        if (kn->parent == parent)
            return kn;
    return nullptr;
}

dentry *kernfs_node_dentry_get(kernfs_node *kn, super_block *sb)
{
    BUG_ON(sb->s_op != &kernfs_super_ops);
    dentry *d = dentry_get(sb->s_root);
    if (!kn->parent)
        return d;
    kernfs_node *at = kernfs_info(sb)->root->root_node;
    do {
        // Goes down one name per round, for /a/b first a, then b, and climbs from kn again each
        // time to find the next one. Just one dentry reference is carried along: the parent's is
        // dropped as soon as the child has been looked up.
        kernfs_node *next = kernfs_next_down(kn, at);
        if (WARN_ON(!next)) {
            dput(d);
            return ERR_PTR<dentry>(-EINVAL);
        }
        dentry *child = lookup_positive_unlocked(next->name, d, static_cast<int>(strlen(next->name)));
        dput(d);
        if (IS_ERR(child))
            return child;
        d = child;
        at = next;
    } while (at != kn);
    return d;
}
