// Start-up of control groups: the initial bundle and the default root
// first thing in the start routine, the controllers' root states, the
// default hierarchy's files and the file system once the caches exist.
#include <morvu/cgroup.h>
#include <morvu/cgroup_mount.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/workqueue.h>

// Builds the default hierarchy in two stages, steered by switches that the boot options set.
// cgroup_start_early ties init_task, init_css_bundle and cgrp_dfl_root together and gives the
// controllers their ids, names and empty file lists. cgroup_start relies on that when it creates
// root states, fills the hook tables and sets up the root under cgroup_tree_mutex. A disabled
// controller still gets a root state and its hooks, but it stays out of the root's mask and gets
// no files. The file systems are registered after all this, so a mount finds the hierarchy
// complete.
constinit u16 cgroup_no_v1_mask = 0;
constinit bool cgroup_no_v1_named = false;

// The controllers a comma list names, by name or legacy name; empty and
// unknown items are skipped. "all" and "named" are reported when asked.
u16 cgroup_boot_names_mask(char *value, bool *all, bool *named)
{
    // Bit i stands for controller i: a list naming controllers 0 and 2 gives 1 | 4 = 5, and a
    // repeated name sets the same bit again. A u16 has room for indexes 0 to 15.
    u16 mask = 0;
    char *item;
    // strsep writes a NUL over the comma and moves value on, so the caller's text is used up. Two
    // commas in a row give an empty item.
    while ((item = strsep(&value, ","))) {
        if (!*item)
            continue;
        // With a null pointer for all or named the word has no special meaning and is only
        // compared with the controller names.
        if (all && !strcmp(item, "all")) {
            *all = true;
            continue;
        }
        if (named && !strcmp(item, "named")) {
            *named = true;
            continue;
        }
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            const char *legacy = cgroup_controller_table[i]->legacy_name;
            if (!strcmp(item, cgroup_subsys_name[i]) || (legacy && !strcmp(item, legacy)))
                mask |= static_cast<u16>(1u << i);
        }
    }
    return mask;
}

static int __init cgroup_disable_option(char *value)
{
    // Item by item, so the messages follow the list's order.
    char *item;
    while ((item = strsep(&value, ","))) {
        const u16 mask = cgroup_boot_names_mask(item, nullptr, nullptr);
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            if (!(mask & (1u << i)))
                continue;
            cgroup_subsys_enabled_key[i] = false;
            pr_info("cgroup: Disabling %s control group subsystem\n", cgroup_subsys_name[i]);
        }
    }
    return 1;
}
boot_option("cgroup_disable=", cgroup_disable_option);

static int __init cgroup_no_v1_option(char *value)
{
    bool all = false;
    // Or-ed in, so a repeated option adds to the mask. "named" goes straight into the global flag,
    // which makes cgroup1_param_parse refuse the name option.
    cgroup_no_v1_mask |= cgroup_boot_names_mask(value, &all, &cgroup_no_v1_named);
    if (all)
        cgroup_no_v1_mask = 0xffff;
    return 1;
}
boot_option("cgroup_no_v1=", cgroup_no_v1_option);

static int __init cgroup_debug_option(char *)
{
    cgroup_debug = true;
    return 1;
}
boot_option("cgroup_debug", cgroup_debug_option);

void __init cgroup_start_early()
{
    css_bundle_init(&init_css_bundle);
    cgroup_root_init(&cgrp_dfl_root, 0);
    cgrp_dfl_root.cgrp.self.flags |= CSS_UNCOUNTED;
    init_css_bundle.dfl_cgrp = &cgrp_dfl_root.cgrp;
    // Set by hand, so it must agree with the list below: init_task is the only task linked in.
    init_css_bundle.nr_tasks = 1;
    init_task.cgroups = &init_css_bundle;
    INIT_LIST_HEAD(&init_task.cg_list);
    list_add_tail(&init_task.cg_list, &init_css_bundle.tasks);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys *ss = cgroup_controller_table[i];
        ss->id = i;
        ss->name = cgroup_subsys_name[i];
        // After this no controller lacks a legacy name, and cgroup1_key_parse can compare against
        // it without a null check.
        if (!ss->legacy_name)
            ss->legacy_name = ss->name;
        INIT_LIST_HEAD(&ss->cfts);
    }
}

static void __init cgroup_subsys_root_state(cgroup_subsys *ss)
{
    cgroup *root = &cgrp_dfl_root.cgrp;
    cgroup_controller_state *css = ss->css_alloc(nullptr);
    BUG_ON(IS_ERR_OR_NULL(css));
    // Clears the common part only; what css_alloc set beyond sizeof(*css) stays. The fields below
    // must therefore be set after this line.
    memset(css, 0, sizeof(*css));
    css->cgrp = root;
    css->ss = ss;
    INIT_LIST_HEAD(&css->sibling);
    INIT_LIST_HEAD(&css->children);
    INIT_LIST_HEAD(&css->rstat_node);
    css->serial_nr = css_serial_next++;
    css->flags = CSS_UNCOUNTED;
    // The range from 1 up to but not including 2 leaves 1 as the only possible id. The check below
    // also catches a negative error code.
    css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
    BUG_ON(css->id != 1);
    root->subsys[ss->id] = css;
    init_css_bundle.subsys[ss->id] = css;
    // The callback runs with the state already reachable from the root and the initial bundle;
    // CSS_ONLINE is set only once it has succeeded.
    BUG_ON(ss->css_online && ss->css_online(css));
    css->flags |= CSS_ONLINE;
    atomic_inc(&css->online_cnt);
}

void __init cgroup_start()
{
    BUG_ON(__percpu_init_rwsem(&cgroup_threadgroup_sem, "cgroup_threadgroup_sem", nullptr));
    BUG_ON(cgroup_file_types_init(nullptr, cgroup2_base_file_table));
    BUG_ON(cgroup_file_types_init(nullptr, cgroup1_base_file_table));
    BUG_ON(cgroup_rstat_setup(&cgrp_dfl_root.cgrp));
    BUG_ON(cgroup_bpf_inherit_parent(&cgrp_dfl_root.cgrp));
    mutex_lock(&cgroup_tree_mutex);
    u16 mask = 0;
    int forks = 0, exits = 0, releases = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys *ss = cgroup_controller_table[i];
        cgroup_subsys_root_state(ss);
        const u16 bit = static_cast<u16>(1u << i);
        if (ss->fork) {
            fork_hook_mask |= bit;
            // The hook arrays are packed in index order, so the nth set bit of the mask belongs to
            // entry n. If only controllers 1 and 4 have a fork hook, the mask is 0x12 and they use
            // entries 0 and 1.
            cgroup_fork_hooks[forks++] = ss->fork;
        }
        if (ss->exit) {
            exit_hook_mask |= bit;
            cgroup_exit_hooks[exits++] = ss->exit;
        }
        if (ss->release) {
            release_hook_mask |= bit;
            cgroup_release_hooks[releases++] = ss->release;
        }
        if (ss->can_fork)
            can_fork_hook_mask |= bit;
        if (!cgroup_subsys_enabled_key[i])
            continue;
        // Excluded from v1 mounts only: the bit still goes into mask for the default hierarchy.
        if (cgroup_no_v1_mask & bit)
            pr_info("Disabling %s control group subsystem in v1 mounts\n", ss->name);
        mask |= bit;
        WARN_ON(ss->implicit_on_dfl && !ss->threaded);
        // An implicit controller is not inhibited even when it has no default files; any other
        // enabled controller without them is.
        if (ss->implicit_on_dfl)
            cgrp_dfl_implicit_mask |= bit;
        else if (!ss->dfl_cftypes)
            cgrp_dfl_inhibit_mask |= bit;
        if (ss->threaded)
            cgrp_dfl_threaded_mask |= bit;
    }
    cgroup_can_fork_list_build();
    {
        css_bundle_guard g;
        // The bucket is computed from the subsys pointers, so this has to follow the loop that
        // fills them in. Hashed earlier, the bundle would sit in a bucket where later lookups by
        // content miss it.
        hlist_add_head(&init_css_bundle.hlist, &css_bundle_table[css_bundle_hash(init_css_bundle.subsys)]);
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            list_add_tail(&init_css_bundle.e_cset_node[i], &cgrp_dfl_root.cgrp.e_csets[i]);
    }
    BUG_ON(cgroup_root_setup(&cgrp_dfl_root, mask));
    mutex_unlock(&cgroup_tree_mutex);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        cgroup_subsys *ss = cgroup_controller_table[i];
        if (!cgroup_subsys_enabled_key[i])
            continue;
        // One table shared by both versions is added once for both; separate tables are added to
        // their own version.
        if (ss->dfl_cftypes == ss->legacy_cftypes) {
            WARN_ON(cgroup_add_file_types(ss, ss->dfl_cftypes));
        } else {
            WARN_ON(cgroup_add_v2_file_types(ss, ss->dfl_cftypes));
            WARN_ON(cgroup_add_v1_file_types(ss, ss->legacy_cftypes));
        }
    }
    WARN_ON(register_filesystem(&cgroup2_fs_type));
    WARN_ON(register_filesystem(&cgroup_fs_type));
    WARN_ON(!proc_create_single_data("cgroups", 0, nullptr, cgroups_proc_show, nullptr));
}

static int __init cgroup_destroy_wq_init()
{
    cgroup_destroy_queue = alloc_workqueue("cgroup_destroy", 0, 1);
    BUG_ON(!cgroup_destroy_queue);
    return 0;
}
core_startup_call(cgroup_destroy_wq_init);

static ssize_t cgroup_delegate_attr_show(kobject *, kobject_attribute *, char *buf)
{
    return cgroup_delegate_show(buf, 4096);
}

static ssize_t cgroup_features_attr_show(kobject *, kobject_attribute *, char *buf)
{
    return cgroup_features_show(buf, 4096);
}

static kobject_attribute cgroup_delegate_attr = {{"delegate", 0444}, cgroup_delegate_attr_show, nullptr};
static kobject_attribute cgroup_features_attr = {{"features", 0444}, cgroup_features_attr_show, nullptr};
static attribute *cgroup_sysfs_attrs[] = {&cgroup_delegate_attr.attr, &cgroup_features_attr.attr, nullptr};
static const attribute_group cgroup_sysfs_attr_group = {"cgroup", nullptr, nullptr, cgroup_sysfs_attrs, nullptr};

static int __init cgroup_sysfs_group_init()
{
    // The mount point sits below fs_kobj and the attribute group below kernel_kobj: two
    // directories of the same name with different parents.
    int err = sysfs_create_mount_point(fs_kobj, "cgroup");
    if (err)
        return err;
    return sysfs_create_group(kernel_kobj, &cgroup_sysfs_attr_group);
}
subsys_startup_call(cgroup_sysfs_group_init);
