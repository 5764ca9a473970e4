// The cgroup2 file system: mount contexts over kernfs, the default root's
// set-up and controller binding, and the paths other subsystems print.
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/nsproxy.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Sets up hierarchy roots, moves controllers between them and serves the cgroup and cgroup2
// mounts. A mount starts in cgroup_fs_context_init, gathers its options in a cgroup_mount_context
// and ends in cgroup_fs_get_tree_common, which hands kernfs the chosen root. A superblock holds a
// reference on its root cgroup until cgroup_kill_super drops it; for a v1 root that can lead,
// through the release and free work, to cgroup_destroy_root, which sends the controllers back to
// the default root. Where both locks are needed here, cgroup_tree_mutex is taken before
// css_bundle_guard.
constexpr unsigned long CGROUP2_SUPER_MAGIC = 0x63677270;
constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;

// The priv of the root directory is the cgroup embedded in the hierarchy root, so container_of can
// step back from it. This works only for a kernfs root node, and only until css_release_work
// clears priv.
cgroup_hierarchy_root *cgroup_root_of_kernfs(kernfs_hierarchy *kf_root)
{
    return container_of(static_cast<cgroup *>(kf_root->root_node->priv), cgroup_hierarchy_root, cgrp);
}

// ---- paths ----

static int cgroup_path_ns_locked(cgroup *cg, char *buf, size_t len, cgroup_ns_record *ns)
{
    // The path is relative to the name space's root in the same hierarchy as cg. If that root is
    // /a, the cgroup /a/b prints as /b.
    cgroup *root = css_bundle_cgroup_in_root(ns->root_cset, cg->root);
    return kernfs_path_from_node(cg->kn, root->kn, buf, len);
}

int cgroup_path_ns(cgroup *cg, char *buf, size_t len, cgroup_ns_record *ns)
{
    css_bundle_guard g;
    return cgroup_path_ns_locked(cg, buf, len, ns);
}

int task_cgroup_path(task_struct *task, char *buf, size_t len)
{
    mutex_lock(&cgroup_tree_mutex);
    // Starts negative so that finding no suitable hierarchy takes the same fallback as a failed
    // path lookup: the buffer gets "/" and the result is 1, the length of that string.
    int ret = -1;
    {
        css_bundle_guard g;
        cgroup_hierarchy_root *root;
        list_for_each_entry(root, &cgroup_root_list, root_list) {
            // Ids are handed out from 0, so this passes over the hierarchy that holds 0. Roots are
            // added at the head of the list, so the match is the most recently set up hierarchy
            // with a non-zero id.
            if (root->hierarchy_id >= 1) {
                ret = cgroup_path_ns_locked(task_cgroup_in_root(task, root), buf, len, &initial_cgroup_ns);
                break;
            }
        }
    }
    mutex_unlock(&cgroup_tree_mutex);
    if (ret < 0) {
        (void)strscpy(buf, "/", len);
        ret = 1;
    }
    return ret;
}

// Returns a cgroup with a reference that the caller must drop, or an ERR_PTR, but not null. The
// path is resolved from the default root's directory, whatever the caller's name space.
cgroup *cgroup_get_from_path(const char *path)
{
    mutex_lock(&cgroup_tree_mutex);
    cgroup *cg;
    kernfs_node *kn = kernfs_path_walk_get(cgrp_dfl_root.cgrp.kn, path, nullptr);
    if (!kn) {
        cg = ERR_PTR<cgroup>(-ENOENT);
    } else if (kernfs_type(kn) != KNODE_DIR) {
        cg = ERR_PTR<cgroup>(-ENOTDIR);
    } else {
        cg = static_cast<cgroup *>(kn->priv);
        // Removal unlinks the directory under cgroup_tree_mutex, so a node found by the walk still
        // has its cgroup while the mutex is held. The reference carries that beyond the unlock.
        cgroup_ref_live(cg);
    }
    if (kn)
        kernfs_put(kn);
    mutex_unlock(&cgroup_tree_mutex);
    return cg;
}

// ---- the hierarchy root ----

void cgroup_root_init(cgroup_hierarchy_root *root, unsigned int flags)
{
    INIT_LIST_HEAD(&root->root_list);
    // Starts at 1 for the root cgroup itself. cgroup_create adds one for each new cgroup and
    // css_free_work takes it away, so 0 means that the root cgroup too is being freed.
    atomic_set(&root->nr_cgrps, 1);
    root->cgrp.root = root;
    cgroup_init_housekeeping(&root->cgrp);
    root->flags = flags;
}

// Moves the controllers in ss_mask to dst in two passes. The first only checks, so -EBUSY leaves
// everything in place: with ss_mask 0b101 and controller 2 busy, controller 0 does not move
// either. Once the second pass starts, errors are only logged and the result is 0.
int cgroup_rebind_controllers(cgroup_hierarchy_root *dst, u16 ss_mask)
{
    cgroup *dcg = &dst->cgrp;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(ss_mask & (1u << i)))
            continue;
        cgroup_subsys *ss = cgroup_controller_table[i];
        if (!ss->root || ss->root == dst)
            continue;
        // A controller with states below its root cannot move, nor go from
        // one v1 hierarchy straight to another.
        cgroup_controller_state *css = ss->root->cgrp.subsys[i];
        if (css && css_child_next(nullptr, css) && !ss->implicit_on_dfl)
            return -EBUSY;
        if (ss->root != &cgrp_dfl_root && dst != &cgrp_dfl_root)
            return -EBUSY;
    }
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        const u16 bit = static_cast<u16>(1u << i);
        if (!(ss_mask & bit))
            continue;
        cgroup_subsys *ss = cgroup_controller_table[i];
        if (ss->root == dst)
            continue;
        cgroup_controller_state *css;
        if (ss->root) {
            cgroup_hierarchy_root *src = ss->root;
            cgroup *scg = &src->cgrp;
            css = scg->subsys[i];
            WARN_ON(!css || dcg->subsys[i]);
            // Taking the bit out of the source mask makes the source give the controller up. Its
            // root state has no parent, so cgroup_control_disable can at most clear its files and
            // reset it, not kill it, and the same object is then handed to dst.
            src->subsys_mask &= static_cast<u16>(~bit);
            WARN_ON(cgroup_control_apply(scg));
            cgroup_control_finalize(scg, 0);
            __atomic_store_n(&scg->subsys[i], nullptr, __ATOMIC_RELEASE);
            __atomic_store_n(&dcg->subsys[i], css, __ATOMIC_RELEASE);
            css->cgrp = dcg;
            css_bundle_guard g;
            // The nodes of the bundles for this controller move to the destination root's list.
            // The guard's scope ends with this branch, so it is not held across
            // cgroup_control_apply below, which can allocate with GFP_KERNEL.
            for (auto &bucket : css_bundle_table)
                for (hlist_node *n = bucket.first; n; n = n->next)
                    list_move_tail(&container_of(n, cgroup_css_bundle, hlist)->e_cset_node[i], &dcg->e_csets[i]);
        } else {
            // A controller without a root is being bound for the first time, so there is no source
            // to leave and its state is expected in dcg already.
            css = dcg->subsys[i];
        }
        ss->root = dst;
        dst->subsys_mask |= bit;
        if (dst == &cgrp_dfl_root) {
            cgroup_subsys_on_dfl_key[i] = true;
        } else {
            // Every cgroup of a v1 hierarchy has all of its controllers.
            dcg->subtree_control |= bit;
            cgroup_subsys_on_dfl_key[i] = false;
        }
        int ret = cgroup_control_apply(dcg);
        if (ret)
            pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
        if (ss->bind)
            ss->bind(css);
    }
    kernfs_subtree_activate(dcg->kn);
    return 0;
}

static int cgroup_dir_make_op(kernfs_node *parent, const char *name, umode_t mode)
{
    return cgroup_dir_make(parent, name, mode);
}

static int cgroup_dir_remove_op(kernfs_node *kn) { return cgroup_dir_remove(kn); }

static int cgroup2_show_options(seq_file *sf, kernfs_hierarchy *)
{
    if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE)
        seq_puts(sf, ",nsdelegate");
    if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_LOCAL_EVENTS)
        seq_puts(sf, ",memory_localevents");
    if (cgrp_dfl_root.flags & CGRP_ROOT_MEMORY_RECURSIVE_PROT)
        seq_puts(sf, ",memory_recursiveprot");
    return 0;
}

// Prints kn as seen from the name space of the reading task. A length of 4096 or more means the
// path did not fit and becomes -ERANGE; other lengths are folded to 0 on return. Blanks and
// backslashes are escaped because they would break up the space-separated line this goes into.
static int cgroup_show_path_ns(seq_file *sf, kernfs_node *kn, kernfs_hierarchy *kf_root)
{
    char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int len;
    {
        css_bundle_guard g;
        cgroup *root = css_bundle_cgroup_in_root(get_current()->ns_proxy->cgroup_ns->root_cset,
                                                 cgroup_root_of_kernfs(kf_root));
        len = kernfs_path_from_node(kn, root->kn, buf, 4096);
    }
    if (len >= 4096)
        len = -ERANGE;
    else if (len > 0)
        seq_escape(sf, buf, " \t\n\\");
    kfree(buf);
    return len < 0 ? len : 0;
}

static constexpr kernfs_hierarchy_ops cgroup2_dir_ops = {
    .show_options = cgroup2_show_options,
    .mkdir = cgroup_dir_make_op,
    .rmdir = cgroup_dir_remove_op,
    .rename = nullptr,
    .show_path = cgroup_show_path_ns,
};

static constexpr kernfs_hierarchy_ops cgroup1_dir_ops = {
    .show_options = cgroup1_show_mount_options,
    .mkdir = cgroup_dir_make_op,
    .rmdir = cgroup_dir_remove_op,
    .rename = cgroup1_rename_dir,
    .show_path = cgroup_show_path_ns,
};

// The steps run in the order reference, id, kernfs tree, files, controllers, and a failure undoes
// the ones already done. The root joins cgroup_root_list only after its controllers are bound, so
// list walkers do not meet one that failed.
int cgroup_root_setup(cgroup_hierarchy_root *root, u16 ss_mask)
{
    cgroup *root_cg = &root->cgrp;
    const bool dfl = root == &cgrp_dfl_root;
    // The default root is static and never counted; a v1 root lives as
    // long as its root cgroup is referenced.
    if (dfl) {
        root_cg->self.flags |= CSS_UNCOUNTED;
    } else {
        int err = percpu_ref_init(&root_cg->self.refcnt, css_release_cb, 0, GFP_KERNEL);
        if (err)
            return err;
    }
    // Cyclic allocation keeps the id of a hierarchy that has just gone from being reused at once.
    int id = idr_alloc_cyclic(&cgroup_hierarchy_ids, root, 0, 0, GFP_KERNEL);
    if (id < 0) {
        if (!dfl)
            percpu_ref_exit(&root_cg->self.refcnt);
        return id;
    }
    root->hierarchy_id = id;
    kernfs_hierarchy *kf = kernfs_root_create(dfl ? &cgroup2_dir_ops : &cgroup1_dir_ops,
                                              KHIER_START_HIDDEN | KHIER_EXPORTABLE | KHIER_USER_XATTR, root_cg);
    if (IS_ERR(kf)) {
        idr_remove(&cgroup_hierarchy_ids, static_cast<unsigned long>(id));
        if (!dfl)
            percpu_ref_exit(&root_cg->self.refcnt);
        return static_cast<int>(PTR_ERR(kf));
    }
    root->kf_root = kf;
    root_cg->kn = kf->root_node;
    WARN_ON_ONCE(kernfs_low_id(root_cg->kn) != 1);
    // A root has no ancestors, so its list is just its own id and is stored inside the root
    // structure. That is why css_free_work calls kfree on ancestor_ids only for a cgroup with a
    // parent.
    root->cgrp_ancestor_id_storage = root_cg->kn->id;
    root_cg->ancestor_ids = &root->cgrp_ancestor_id_storage;
    int ret = css_files_populate(&root_cg->self);
    if (!ret)
        ret = cgroup_rebind_controllers(root, ss_mask);
    if (ret) {
        css_files_clear(&root_cg->self);
        kernfs_root_destroy(kf);
        root->kf_root = nullptr;
        idr_remove(&cgroup_hierarchy_ids, static_cast<unsigned long>(id));
        if (!dfl)
            percpu_ref_exit(&root_cg->self.refcnt);
        return ret;
    }
    list_add(&root->root_list, &cgroup_root_list);
    cgroup_hierarchy_count++;
    // Tasks that already exist become members of the new hierarchy's root through their bundles. A
    // bundle with tasks, settled or in migration, also counts towards the root being populated.
    css_bundle_guard g;
    for (auto &bucket : css_bundle_table)
        for (hlist_node *n = bucket.first; n; n = n->next) {
            auto *cset = container_of(n, cgroup_css_bundle, hlist);
            auto *link = static_cast<cgroup_bundle_link *>(kzalloc(sizeof(cgroup_bundle_link), GFP_ATOMIC));
            if (WARN_ON(!link))
                continue;
            list_head links;
            INIT_LIST_HEAD(&links);
            list_add(&link->cset_link, &links);
            css_bundle_link_cgroup(&links, cset, root_cg);
            if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks))
                cgroup_populated_update(root_cg, true);
        }
    BUG_ON(!list_empty(&root_cg->self.children));
    return 0;
}

void cgroup_destroy_root(cgroup_hierarchy_root *root)
{
    cgroup *cg = &root->cgrp;
    // Not the draining lock: this runs on the destroy queue, which the
    // offline steps it would wait for also need.
    mutex_lock(&cgroup_tree_mutex);
    BUG_ON(atomic_read(&root->nr_cgrps));
    BUG_ON(!list_empty(&cg->self.children));
    // This comes while the hierarchy is still whole, because the rebind works on the source root's
    // cgroup and its files.
    WARN_ON(cgroup_rebind_controllers(&cgrp_dfl_root, root->subsys_mask));
    {
        css_bundle_guard g;
        cgroup_bundle_link *link, *tmp;
        // A link sits on two lists, the cgroup's and the bundle's, and must leave both before it
        // is freed. The safe iterator has already saved the next entry.
        list_for_each_entry_safe(link, tmp, &cg->cset_links, cset_link) {
            list_del(&link->cset_link);
            list_del(&link->cgrp_link);
            kfree(link);
        }
    }
    if (!list_empty(&root->root_list)) {
        list_del(&root->root_list);
        cgroup_hierarchy_count--;
    }
    idr_remove(&cgroup_hierarchy_ids, static_cast<unsigned long>(root->hierarchy_id));
    mutex_unlock(&cgroup_tree_mutex);
    kernfs_root_destroy(root->kf_root);
    // The root cgroup is embedded here, so it goes too, and css_free_work must return without
    // touching it again.
    kfree(root);
}

// ---- mounting ----

enum { Opt_nsdelegate, Opt_memory_localevents, Opt_memory_recursiveprot };

static constinit const fs_parameter_spec cgroup2_fs_parameters[] = {
    {"nsdelegate", nullptr, Opt_nsdelegate, 0, nullptr},
    {"memory_localevents", nullptr, Opt_memory_localevents, 0, nullptr},
    {"memory_recursiveprot", nullptr, Opt_memory_recursiveprot, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Options only gather in the context. The default root changes when cgroup2_get_tree or
// cgroup2_reconfigure applies them, so a mount that fails leaves its flags alone.
static int cgroup2_parse_option(fs_context *fc, fs_parameter *param)
{
    fs_parse_result result;
    int opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    switch (opt) {
    case Opt_nsdelegate:
        ctx->flags |= CGRP_ROOT_NS_DELEGATE;
        return 0;
    case Opt_memory_localevents:
        ctx->flags |= CGRP_ROOT_MEMORY_LOCAL_EVENTS;
        return 0;
    case Opt_memory_recursiveprot:
        ctx->flags |= CGRP_ROOT_MEMORY_RECURSIVE_PROT;
        return 0;
    }
    return -EINVAL;
}

// The flags belong to the one default root and so affect its other mounts. A caller outside the
// initial cgroup name space has its options ignored without an error. The bits in mask are
// replaced, not merged: a remount without nsdelegate turns it off.
static void cgroup2_apply_root_flags(unsigned int flags)
{
    if (get_current()->ns_proxy->cgroup_ns != &initial_cgroup_ns)
        return;
    constexpr unsigned int mask = CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS |
                                  CGRP_ROOT_MEMORY_RECURSIVE_PROT;
    cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~mask) | (flags & mask);
}

// Consumes the reference that the caller took on the root cgroup. A new superblock keeps it until
// cgroup_kill_super; when an existing superblock is reused, the reference is surplus and is
// dropped at the end.
int cgroup_fs_get_tree_common(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    ctx->kfc.root = ctx->root->kf_root;
    ctx->kfc.magic = ctx->root == &cgrp_dfl_root ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
    int ret = kernfs_mount_get_tree(fc);
    if (!ret && ctx->ns != &initial_cgroup_ns) {
        cgroup *cg;
        mutex_lock(&cgroup_tree_mutex);
        {
            css_bundle_guard g;
            cg = css_bundle_cgroup_in_root(ctx->ns->root_cset, ctx->root);
        }
        mutex_unlock(&cgroup_tree_mutex);
        // sb is read before dput, which may free the dentry it is read from. If the name space's
        // directory cannot be had, the superblock is released and fc->root becomes null, so the
        // context does not keep a pointer that was already put.
        super_block *sb = fc->root->d_sb;
        dentry *nsdentry = kernfs_node_dentry_get(cg->kn, sb);
        dput(fc->root);
        if (IS_ERR(nsdentry)) {
            deactivate_locked_super(sb);
            ret = static_cast<int>(PTR_ERR(nsdentry));
            nsdentry = nullptr;
        }
        fc->root = nsdentry;
    }
    if (!ctx->kfc.new_sb_created)
        cgroup_put(&ctx->root->cgrp);
    return ret;
}

static int cgroup2_get_tree(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    cgrp_dfl_shown = true;
    cgroup_ref_live(&cgrp_dfl_root.cgrp);
    ctx->root = &cgrp_dfl_root;
    int ret = cgroup_fs_get_tree_common(fc);
    if (!ret)
        cgroup2_apply_root_flags(ctx->flags);
    return ret;
}

static int cgroup2_reconfigure(fs_context *fc)
{
    cgroup2_apply_root_flags(cgroup_fc2context(fc)->flags);
    return 0;
}

void cgroup_mount_ctx_free(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    // kfc is part of ctx, so kernfs must finish with it before ctx is freed.
    kernfs_mount_ctx_free(fc);
    kfree(ctx->name);
    kfree(ctx->release_agent);
    cgroup_ns_put(ctx->ns);
    kfree(ctx);
}

static constexpr fs_context_ops cgroup2_fs_context_ops = {
    .free = cgroup_mount_ctx_free,
    .parse_param = cgroup2_parse_option,
    .get_tree = cgroup2_get_tree,
    .reconfigure = cgroup2_reconfigure,
};

static int cgroup_fs_context_init(fs_context *fc)
{
    auto *ctx = static_cast<cgroup_mount_context *>(kzalloc(sizeof(cgroup_mount_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // The name space is pinned until cgroup_mount_ctx_free, so the mount shows the one it was
    // opened in even if the task has moved by then.
    ctx->ns = get_cgroup_ns(get_current()->ns_proxy->cgroup_ns);
    fc->fs_private = ctx;
    fc->ops = fc->fs_type == &cgroup_fs_type ? &cgroup1_fs_context_ops : &cgroup2_fs_context_ops;
    // The name space's owner becomes the context's user name space.
    user_namespace *uns = ctx->ns->user_ns;
    if (fc->user_ns != uns) {
        put_user_ns(fc->user_ns);
        fc->user_ns = get_user_ns(uns);
    }
    fc->global = true;
    return 0;
}

static void cgroup_kill_super(super_block *sb)
{
    // The root is reached through the superblock, so it is looked up before kernfs_super_kill. The
    // cgroup_put at the end may drop the last reference, so root is not used after it.
    kernfs_hierarchy *kf = kernfs_root_of_super(sb);
    cgroup_hierarchy_root *root = cgroup_root_of_kernfs(kf);
    kernfs_super_kill(sb);
    // A v1 hierarchy without children goes with its last mount; one with
    // children stays until it is mounted and unmounted empty.
    if (root != &cgrp_dfl_root && list_empty(&root->cgrp.self.children) &&
        !(root->cgrp.self.flags & CSS_DYING)) {
        // percpu_ref_kill may be called only once on a reference, and CSS_DYING records that it
        // has been.
        root->cgrp.self.flags |= CSS_DYING;
        percpu_ref_kill(&root->cgrp.self.refcnt);
    }
    cgroup_put(&root->cgrp);
}

constinit fs_type cgroup2_fs_type = {
    .name = "cgroup2",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = cgroup_fs_context_init,
    .kill_sb = cgroup_kill_super,
};

constinit fs_type cgroup_fs_type = {
    .name = "cgroup",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = cgroup_fs_context_init,
    .kill_sb = cgroup_kill_super,
};
