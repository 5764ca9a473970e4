// The older per-controller hierarchies: the "cgroup" file system's mount
// options, the choice or creation of a hierarchy root, remounting, the
// mount-table text, renames, and /proc/cgroups.
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/atomic.h>
#include <morvu/bitops.h>
#include <morvu/cred.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_parser.h>
#include <morvu/kernfs.h>
#include <morvu/mutex.h>
#include <morvu/nsproxy.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/timer.h>

// A mount-context error: logged at the error level, -EINVAL.
#define cgroup1_invalid(fc, ...) (errorf(fc, __VA_ARGS__), -EINVAL)

// Internal: the hierarchy was found dying, try the call again.
constexpr int CGROUP1_RESTART = 1;

// Looks at the boot mask alone. A controller can be excluded here and still be enabled for the
// default hierarchy.
bool cgroup1_controller_excluded(int ssid) { return cgroup_no_v1_mask & (1u << ssid); }

// Both the option parser and cgroup1_options_check ask this, so a controller refused by name is
// also left out of "all".
static bool cgroup1_controller_usable(int ssid)
{
    return cgroup_controller_enabled(ssid) && !cgroup1_controller_excluded(ssid);
}

// These values come back from fs_parse and are zero or more, which keeps them apart from its
// negative error codes.
enum {
    Opt_all,
    Opt_clone_children,
    Opt_cpuset_v2_mode,
    Opt_name,
    Opt_none,
    Opt_noprefix,
    Opt_release_agent,
    Opt_xattr,
};

// Entries without a type function are plain flags; name and release_agent take a string.
// Controller names are not listed, so they come back as -ENOPARAM and go to cgroup1_key_parse. The
// entry with a null key ends the table.
static constinit const fs_parameter_spec cgroup1_mount_parameters[] = {
    {"all", nullptr, Opt_all, 0, nullptr},
    {"clone_children", nullptr, Opt_clone_children, 0, nullptr},
    {"cpuset_v2_mode", nullptr, Opt_cpuset_v2_mode, 0, nullptr},
    {"name", fs_param_is_string, Opt_name, 0, nullptr},
    {"none", nullptr, Opt_none, 0, nullptr},
    {"noprefix", nullptr, Opt_noprefix, 0, nullptr},
    {"release_agent", fs_param_is_string, Opt_release_agent, 0, nullptr},
    {"xattr", nullptr, Opt_xattr, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

// Takes the keys the table does not know: "source", or the legacy name of a controller, which adds
// its bit to ctx->subsys_mask.
static int cgroup1_key_parse(fs_context *fc, fs_parameter *param)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    if (!strcmp(param->key, "source")) {
        if (param->type != fs_value_is_string)
            return cgroup1_invalid(fc, "Non-string source");
        if (fc->source)
            return cgroup1_invalid(fc, "Multiple sources not supported");
        // The string changes owner: clearing param->string keeps the parameter's clean-up from
        // freeing what fc->source now points to.
        fc->source = param->string;
        param->string = nullptr;
        return 0;
    }
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (strcmp(param->key, cgroup_controller_table[i]->legacy_name))
            continue;
        // A controller asked for by name is refused with an error instead of being dropped from
        // the mask without a word.
        if (!cgroup1_controller_usable(i))
            return cgroup1_invalid(fc, "Disabled controller '%s'", param->key);
        ctx->subsys_mask |= static_cast<u16>(1u << i);
        return 0;
    }
    return cgroup1_invalid(fc, "Unknown subsys name '%s'", param->key);
}

// Shuts out commas, equals signs and white space, so a name cannot break up the option text
// printed by cgroup1_show_mount_options.
static bool cgroup1_name_char_ok(char c) { return isalnum(c) || c == '.' || c == '-' || c == '_'; }

// Only records each option in the context. Whether the options fit together is decided later by
// cgroup1_options_check, so their order on the mount line does not matter. A string is taken over
// only on success; after an error it still belongs to param.
int cgroup1_param_parse(fs_context *fc, fs_parameter *param)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    fs_parse_result result;
    int opt = fs_parse(fc, cgroup1_mount_parameters, param, &result);
    if (opt == -ENOPARAM)
        return cgroup1_key_parse(fc, param);
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_none:
        ctx->none = true;
        return 0;
    case Opt_all:
        ctx->all = true;
        return 0;
    case Opt_noprefix:
        ctx->flags |= CGRP_ROOT_NOPREFIX;
        return 0;
    case Opt_clone_children:
        ctx->cpuset_clone_children = true;
        return 0;
    case Opt_cpuset_v2_mode:
        ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
        return 0;
    case Opt_xattr:
        ctx->flags |= CGRP_ROOT_XATTR;
        return 0;
    case Opt_release_agent:
        // Refusing a second agent also keeps the first string from being overwritten while the
        // context owns it.
        if (ctx->release_agent)
            return cgroup1_invalid(fc, "release_agent respecified");
        // The agent runs with full rights: only the initial name space's
        // administrator may name it.
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
            return cgroup1_invalid(fc, "Setting release_agent not allowed");
        ctx->release_agent = param->string;
        param->string = nullptr;
        return 0;
    case Opt_name: {
        if (cgroup_no_v1_named)
            return -ENOENT;
        const char *name = param->string;
        const size_t len = strlen(name);
        if (!len)
            return cgroup1_invalid(fc, "Empty name");
        // One byte is kept for the NUL, so the copy in cgroup1_root_create cannot cut the name
        // short: an array of 64 bytes would allow 63 characters.
        if (len > sizeof(cgrp_dfl_root.name) - 1)
            return cgroup1_invalid(fc, "Name too long");
        for (size_t i = 0; i < len; i++)
            if (!cgroup1_name_char_ok(name[i]))
                return cgroup1_invalid(fc, "Invalid name");
        if (ctx->name)
            return cgroup1_invalid(fc, "name respecified");
        ctx->name = param->string;
        param->string = nullptr;
        return 0;
    }
    }
    return -EINVAL;
}

// Settles the final controller mask and refuses combinations that contradict each other. Mount and
// remount both call it with the tree lock held, before they compare the mask with any hierarchy.
int cgroup1_options_check(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    u16 enabled = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup1_controller_usable(i))
            enabled |= static_cast<u16>(1u << i);
    ctx->subsys_mask &= enabled;
    // Naming nothing means asking for everything: with controllers 0, 1 and 3 usable, the mask
    // becomes 0xb. A name alone does not count as nothing; its mask stays 0 and cgroup1_root_pick
    // looks for an existing hierarchy of that name.
    if (!ctx->subsys_mask && !ctx->none && !ctx->name)
        ctx->all = true;
    if (ctx->all) {
        if (ctx->subsys_mask)
            return cgroup1_invalid(fc, "subsys name conflicts with all");
        ctx->subsys_mask = enabled;
    }
    // Reached by "none" without a name, and by "all" when no controller is usable.
    if (!ctx->subsys_mask && !ctx->name)
        return cgroup1_invalid(fc, "Need name or subsystem set");
    if ((ctx->flags & CGRP_ROOT_NOPREFIX) && ctx->subsys_mask)
        return cgroup1_invalid(fc, "noprefix used incorrectly");
    // "all" together with "none" ends here too, because "all" has filled the mask by now.
    if (ctx->subsys_mask && ctx->none)
        return cgroup1_invalid(fc, "none used incorrectly");
    return 0;
}

// ---- choosing the root ----

static int cgroup1_root_create(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    auto *root = static_cast<cgroup_hierarchy_root *>(kzalloc(sizeof(cgroup_hierarchy_root), GFP_KERNEL));
    if (!root)
        return -ENOMEM;
    cgroup_root_init(root, ctx->flags);
    if (ctx->release_agent)
        (void)strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
    if (ctx->name)
        (void)strscpy(root->name, ctx->name, sizeof(root->name));
    if (ctx->cpuset_clone_children)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
    // ctx->root is set only after the setup succeeded, so the failure path can free the root
    // without leaving a pointer to it in the context.
    int ret = cgroup_root_setup(root, ctx->subsys_mask);
    if (ret) {
        kfree(root);
        return ret;
    }
    ctx->root = root;
    return 0;
}

// Steps under the tree lock: 0 with ctx->root chosen and referenced, an
// error, or CGROUP1_RESTART.
static int cgroup1_root_pick(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    int ret = cgroup1_options_check(fc);
    if (ret)
        return ret;
    // A controller still bound to a dying hierarchy: wait for it to go.
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (!(ctx->subsys_mask & (1u << i)))
            continue;
        cgroup_hierarchy_root *r = cgroup_controller_table[i]->root;
        // A controller that is unbound or sits in the default hierarchy has no v1 root that could
        // be dying.
        if (!r || r == &cgrp_dfl_root)
            continue;
        // The reference is only a test for life and is given back at once; the one that lasts is
        // taken at the end, on the chosen root.
        if (!css_ref_tryget_online(&r->cgrp.self))
            return CGROUP1_RESTART;
        cgroup_put(&r->cgrp);
    }
    bool name_match = false;
    cgroup_hierarchy_root *root;
    list_for_each_entry(root, &cgroup_root_list, root_list) {
        if (root == &cgrp_dfl_root)
            continue;
        if (ctx->name) {
            if (strcmp(ctx->name, root->name))
                continue;
            name_match = true;
        }
        // With mask 0x3 asked for and 0x2 on this root, an unnamed mount goes on searching, but a
        // matching name gives -EBUSY, since one name cannot stand for two controller sets. A mount
        // by name alone skips the test and accepts whatever controllers the root has.
        if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
            if (!name_match)
                continue;
            return -EBUSY;
        }
        // Joining a hierarchy never changes it: different flags cause a warning and the root keeps
        // its own.
        if (root->flags != ctx->flags)
            pr_warn("new mount options do not match the existing superblock, will be ignored\n");
        ctx->root = root;
        break;
    }
    if (!ctx->root) {
        // A name alone can join a hierarchy but not create one; that takes controllers or an
        // explicit "none".
        if (!ctx->subsys_mask && !ctx->none)
            return cgroup1_invalid(fc, "No subsys list or none specified");
        // Hierarchies are made only from the initial name space.
        if (ctx->ns != &initial_cgroup_ns)
            return -EPERM;
        ret = cgroup1_root_create(fc);
        if (ret)
            return ret;
    }
    // Taken while the tree lock is still held, so the root stays valid after the caller unlocks.
    // On failure the pointer is cleared, because the context holds no reference to go with it.
    if (!css_ref_tryget_online(&ctx->root->cgrp.self)) {
        ctx->root = nullptr;
        return CGROUP1_RESTART;
    }
    return 0;
}

// Chooses the root under the tree lock, then gets the super block with the lock released. Either
// step can meet a hierarchy on its way out; both then end in the same restart at the bottom.
int cgroup1_tree_get(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    // The right is checked in the user name space that owns the cgroup name space, not in the
    // initial one.
    if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    cgroup_lock_and_drain(&cgrp_dfl_root.cgrp);
    int ret = cgroup1_root_pick(fc);
    mutex_unlock(&cgroup_tree_mutex);
    if (!ret) {
        ret = cgroup_fs_get_tree_common(fc);
        // The root may have started to die after the tree lock was dropped. The mount is then
        // undone and tried again.
        if (!ret && (ctx->root->cgrp.self.flags & CSS_DYING)) {
            // The super block is read out first because fc->root is dropped and cleared before it
            // is released.
            super_block *sb = fc->root->d_sb;
            dput(fc->root);
            fc->root = nullptr;
            deactivate_locked_super(sb);
            ret = CGROUP1_RESTART;
        }
    }
    if (ret == CGROUP1_RESTART) {
        // The pause gives the dying hierarchy time to go. The pending-signal flag sends the task
        // through signal handling on its way out, where -ERESTARTNOINTR makes the system call run
        // again without the caller seeing an error.
        msleep(10);
        task_flag_set(get_current(), TIF_SIGPENDING_MASK);
        return -ERESTARTNOINTR;
    }
    return ret;
}

// Can change only the controller set and the release agent. Flags must be the same as before, a
// name must match if one is given, and the hierarchy must have no child cgroups.
int cgroup1_remount(fs_context *fc)
{
    cgroup_mount_context *ctx = cgroup_fc2context(fc);
    cgroup_hierarchy_root *root = cgroup_root_of_kernfs(kernfs_root_of_super(fc->root->d_sb));
    cgroup_lock_and_drain(&cgrp_dfl_root.cgrp);
    int ret = cgroup1_options_check(fc);
    if (ret)
        goto out;
    if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent) {
        task_struct *cur = get_current();
        pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", task_tgid_vnr(cur), cur->comm);
    }
    {
        // Going from mask 0x3 to 0x6 gives added = 0x4 and removed = 0x1. The casts bring the
        // complement, which is computed as an int, back to 16 bits.
        const u16 added = ctx->subsys_mask & static_cast<u16>(~root->subsys_mask);
        const u16 removed = root->subsys_mask & static_cast<u16>(~ctx->subsys_mask);
        if (ctx->flags != root->flags || (ctx->name && strcmp(ctx->name, root->name))) {
            errorf(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
                   ctx->name ? ctx->name : "", root->flags, root->name);
            ret = -EINVAL;
            goto out;
        }
        if (!list_empty(&root->cgrp.self.children)) {
            ret = -EBUSY;
            goto out;
        }
        // Adding can fail, so it comes first, while the hierarchy is still unchanged. Removed
        // controllers go to the default root afterwards, where a failure is only warned about.
        ret = cgroup_rebind_controllers(root, added);
        if (ret)
            goto out;
        WARN_ON(cgroup_rebind_controllers(&cgrp_dfl_root, removed));
    }
    // Left to the end, so a remount that failed above does not change the agent.
    if (ctx->release_agent) {
        css_bundle_guard g;
        (void)strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
    }
out:
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}

constinit const fs_context_ops cgroup1_fs_context_ops = {
    .free = cgroup_mount_ctx_free,
    .parse_param = cgroup1_param_parse,
    .get_tree = cgroup1_tree_get,
    .reconfigure = cgroup1_remount,
};

// ---- mount tables and renames ----

static void cgroup1_show_option(seq_file *sf, const char *name, const char *value)
{
    // The comma comes first because the text is appended to options already printed.
    seq_putc(sf, ',');
    // Separators inside the text are escaped so that the line can be split again. An equals sign
    // is escaped in names but not in values, where the first one has already ended the name.
    seq_escape(sf, name, ",= \t\n\\");
    if (value) {
        seq_putc(sf, '=');
        seq_escape(sf, value, ", \t\n\\");
    }
}

int cgroup1_show_mount_options(seq_file *sf, kernfs_hierarchy *kf_root)
{
    cgroup_hierarchy_root *root = cgroup_root_of_kernfs(kf_root);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (root->subsys_mask & (1u << i))
            cgroup1_show_option(sf, cgroup_controller_table[i]->legacy_name, nullptr);
    if (root->flags & CGRP_ROOT_NOPREFIX)
        seq_puts(sf, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR)
        seq_puts(sf, ",xattr");
    if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
        seq_puts(sf, ",cpuset_v2_mode");
    // Writers change the path under the bundle lock too: one copy in a step.
    char *agent = static_cast<char *>(kmalloc(sizeof(root->release_agent_path), GFP_KERNEL));
    // GFP_KERNEL may sleep, so the buffer is allocated before the bundle lock is taken.
    if (!agent)
        return -ENOMEM;
    {
        css_bundle_guard g;
        memcpy(agent, root->release_agent_path, sizeof(root->release_agent_path));
    }
    // Printed from the private copy after the lock is released; an empty path prints no option at
    // all.
    if (agent[0])
        cgroup1_show_option(sf, "release_agent", agent);
    kfree(agent);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
        seq_puts(sf, ",clone_children");
    if (root->name[0])
        cgroup1_show_option(sf, "name", root->name);
    return 0;
}

int cgroup1_rename_dir(kernfs_node *kn, kernfs_node *new_parent, const char *new_name)
{
    // A newline would split the name's line in /proc/PID/cgroup.
    if (strchr(new_name, '\n'))
        return -EINVAL;
    if (kernfs_type(kn) != KNODE_DIR)
        return -ENOTDIR;
    // Only the last part of the name may change; moving a cgroup below another parent is not
    // supported.
    if (kn->parent != new_parent)
        return -EIO;
    // Whoever holds the tree lock may be waiting for active users of these nodes to leave. Keeping
    // the protection while waiting for that lock could deadlock, so both are dropped first and
    // taken back in reverse order after the unlock.
    kernfs_active_protection_drop(new_parent);
    kernfs_active_protection_drop(kn);
    mutex_lock(&cgroup_tree_mutex);
    int ret = kernfs_node_rename(kn, new_parent, new_name, nullptr);
    mutex_unlock(&cgroup_tree_mutex);
    kernfs_active_protection_restore(kn);
    kernfs_active_protection_restore(new_parent);
    return ret;
}

// ---- /proc/cgroups and moving a task everywhere ----

int cgroups_proc_show(seq_file *m, void *)
{
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    // The tree lock keeps each controller's root and its count together.
    mutex_lock(&cgroup_tree_mutex);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        const cgroup_subsys *ss = cgroup_controller_table[i];
        // A disabled controller is bound nowhere; its root state stays in
        // the default hierarchy.
        const cgroup_hierarchy_root *r = ss->root ? ss->root : &cgrp_dfl_root;
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, r->hierarchy_id, atomic_read(&r->nr_cgrps),
                   cgroup_controller_enabled(i) ? 1 : 0);
    }
    mutex_unlock(&cgroup_tree_mutex);
    return 0;
}

// Puts task into the cgroup that from occupies, in each hierarchy except the default one. It stops
// at the first failure, and moves already made in earlier hierarchies are not undone.
int cgroup_attach_task_all(task_struct *from, task_struct *task)
{
    mutex_lock(&cgroup_tree_mutex);
    // Taken inside the tree lock and released before it; other code that needs both locks must
    // keep this order.
    percpu_down_write(&cgroup_threadgroup_sem);
    int ret = 0;
    cgroup_hierarchy_root *root;
    list_for_each_entry(root, &cgroup_root_list, root_list) {
        if (root == &cgrp_dfl_root)
            continue;
        cgroup *from_cg;
        {
            css_bundle_guard g;
            from_cg = task_cgroup_in_root(from, root);
        }
        // false moves this one thread, not its whole process.
        ret = cgroup_move_task_to(from_cg, task, false);
        if (ret)
            break;
    }
    percpu_up_write(&cgroup_threadgroup_sem);
    mutex_unlock(&cgroup_tree_mutex);
    return ret;
}
