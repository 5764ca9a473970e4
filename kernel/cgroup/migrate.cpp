// Task migration: sources are preloaded, targets found or made, tasks
// queued on their bundles' migration lists, the controllers asked, and the
// tasks committed or left where they were. All of it under cgroup_tree_mutex.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/namei.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/string.h>

// Moves tasks between css bundles in steps that share one cgroup_migration_context: add sources,
// prepare targets, queue the tasks, run, release. A write to a procs or threads file gets there
// through cgroup_procs_write_common, which resolves the pid and checks permission first, while
// cgroup_update_dfl_bundles takes the same steps for a whole subtree. Controllers read the queued
// tasks through cgroup_taskset_begin and cgroup_taskset_advance, whose cursor lives in the
// context's tset. Release has to follow even a failed prepare, because the context holds bundle
// references from the first source on.
void cgroup_migration_context_init(cgroup_migration_context *ctx)
{
    INIT_LIST_HEAD(&ctx->preloaded_src_csets);
    INIT_LIST_HEAD(&ctx->preloaded_dst_csets);
    INIT_LIST_HEAD(&ctx->tset.src_csets);
    INIT_LIST_HEAD(&ctx->tset.dst_csets);
    ctx->tset.nr_tasks = 0;
    ctx->tset.ssid = 0;
    ctx->tset.csets = &ctx->tset.src_csets;
    ctx->tset.cur_cset = nullptr;
    ctx->tset.cur_task = nullptr;
    ctx->ss_mask = 0;
}

// Pins src and records where its tasks are to go. The reference is dropped by
// cgroup_migrate_prepare_targets if the bundle needs no change, otherwise by
// cgroup_migrate_release.
void cgroup_migrate_add_source(cgroup_css_bundle *src, cgroup *dst, cgroup_migration_context *ctx)
{
    if (src->dead)
        return;
    cgroup *src_cg = css_bundle_cgroup_in_root(src, dst->root);
    // Threads often share a bundle, so the same src can arrive repeatedly; only the first call
    // links it and takes a reference.
    if (!list_empty(&src->mg_src_preload_node))
        return;
    WARN_ON(src->mg_src_cgrp);
    WARN_ON(src->mg_dst_cgrp);
    WARN_ON(!list_empty(&src->mg_tasks));
    WARN_ON(!list_empty(&src->mg_node));
    src->mg_src_cgrp = src_cg;
    src->mg_dst_cgrp = dst;
    css_bundle_get(src);
    list_add_tail(&src->mg_src_preload_node, &ctx->preloaded_src_csets);
}

// Finds the bundle each source's tasks will enter and gathers the affected controllers in ss_mask.
// On -ENOMEM the entries collected so far stay linked, for cgroup_migrate_release to undo.
int cgroup_migrate_prepare_targets(cgroup_migration_context *ctx)
{
    cgroup_css_bundle *src, *tmp;
    list_for_each_entry_safe(src, tmp, &ctx->preloaded_src_csets, mg_src_preload_node) {
        cgroup_css_bundle *dst = css_bundle_find_or_create(src, src->mg_dst_cgrp);
        if (!dst)
            return -ENOMEM;
        WARN_ON_ONCE(src->mg_dst_cset || dst->mg_dst_cset);
        // Nothing changes for this source, so two references go back: the one from
        // cgroup_migrate_add_source and the one from the lookup. Clearing mg_src_cgrp makes
        // cgroup_migrate_queue_task pass over its tasks.
        if (src == dst) {
            src->mg_src_cgrp = nullptr;
            src->mg_dst_cgrp = nullptr;
            list_del_init(&src->mg_src_preload_node);
            css_bundle_put(src);
            css_bundle_put(dst);
            continue;
        }
        src->mg_dst_cset = dst;
        // Several sources may lead to one target. The preload list keeps a single reference per
        // target, so a repeated lookup's reference is returned at once.
        if (list_empty(&dst->mg_dst_preload_node))
            list_add_tail(&dst->mg_dst_preload_node, &ctx->preloaded_dst_csets);
        else
            css_bundle_put(dst);
        // If controllers 1 and 3 differ, this adds 0x2 and 0x8, giving 0xa. Bits add up over all
        // the sources, and cgroup_migrate_run calls no controller outside the mask.
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if (src->subsys[i] != dst->subsys[i])
                ctx->ss_mask |= static_cast<u16>(1u << i);
    }
    return 0;
}

// Parks the task on its bundle's mg_tasks list without changing the bundle it belongs to. Callers
// hold the css bundle guard and have already left out exiting tasks.
void cgroup_migrate_queue_task(task_struct *task, cgroup_migration_context *ctx)
{
    if (WARN_ON_ONCE(list_empty(&task->cg_list)))
        return;
    cgroup_css_bundle *cset = task_css_bundle(task);
    // Null here means the bundle was not preloaded or turned out to be its own target; the task
    // stays put and is not counted.
    if (!cset->mg_src_cgrp)
        return;
    ctx->tset.nr_tasks++;
    list_move_tail(&task->cg_list, &cset->mg_tasks);
    // A bundle joins the set once, however many of its tasks are queued; the same holds for its
    // target below.
    if (list_empty(&cset->mg_node))
        list_add_tail(&cset->mg_node, &ctx->tset.src_csets);
    if (list_empty(&cset->mg_dst_cset->mg_node))
        list_add_tail(&cset->mg_dst_cset->mg_node, &ctx->tset.dst_csets);
}

// Asks all affected controllers before moving anything, so a refusal leaves each task in its old
// bundle. Both outcomes share the cleanup at the end, which empties the set again.
int cgroup_migrate_run(cgroup_migration_context *ctx)
{
    cgroup_migration_set *tset = &ctx->tset;
    int failed_ssid = -1;
    int ret = 0;
    if (tset->nr_tasks) {
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            cgroup_subsys *ss = cgroup_controller_table[i];
            if (!(ctx->ss_mask & (1u << i)) || !ss->can_attach)
                continue;
            // The taskset iterators use ssid to choose which controller's state they hand out, so
            // it must be set before each callback.
            tset->ssid = i;
            ret = ss->can_attach(tset);
            if (ret) {
                failed_ssid = i;
                break;
            }
        }
    }
    if (failed_ssid < 0) {
        {
            css_bundle_guard g;
            cgroup_css_bundle *cset;
            list_for_each_entry(cset, &tset->src_csets, mg_node) {
                task_struct *task, *tmp;
                list_for_each_entry_safe(task, tmp, &cset->mg_tasks, cg_list) {
                    cgroup_css_bundle *from = task_css_bundle(task);
                    cgroup_css_bundle *to = cset->mg_dst_cset;
                    // The target gains its reference before the move and the source loses one only
                    // after it, so neither bundle can go away halfway.
                    css_bundle_get(to);
                    to->nr_tasks++;
                    css_bundle_move_task(task, from, to, true);
                    from->nr_tasks--;
                    cgroup_freezer_migrate(task, from->dfl_cgrp, to->dfl_cgrp);
                    css_bundle_put_locked(from);
                }
            }
        }
        // The tasks now hang on their targets, so attach callbacks have to walk dst_csets.
        // cgroup_taskset_fetch also compares this pointer to tell the two phases apart.
        tset->csets = &tset->dst_csets;
        if (tset->nr_tasks) {
            for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
                cgroup_subsys *ss = cgroup_controller_table[i];
                if (!(ctx->ss_mask & (1u << i)) || !ss->attach)
                    continue;
                tset->ssid = i;
                // No result is taken from attach: the move is already committed, and a controller
                // can refuse only in can_attach.
                ss->attach(tset);
            }
        }
        ret = 0;
    } else if (tset->nr_tasks) {
        // Only controllers that had agreed are cancelled. With mask 0xb and a refusal from
        // controller 3, controllers 0 and 1 are considered, 2 is outside the mask and 3 itself is
        // left out.
        for (int i = 0; i < failed_ssid; i++) {
            cgroup_subsys *ss = cgroup_controller_table[i];
            if (!(ctx->ss_mask & (1u << i)) || !ss->cancel_attach)
                continue;
            tset->ssid = i;
            ss->cancel_attach(tset);
        }
    }
    css_bundle_guard g;
    // Joining the lists lets one loop serve both outcomes: tasks wait on the targets' mg_tasks
    // after a commit, and on the sources' after a refusal.
    list_splice_tail_init(&tset->dst_csets, &tset->src_csets);
    cgroup_css_bundle *cset, *tmp;
    list_for_each_entry_safe(cset, tmp, &tset->src_csets, mg_node) {
        list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
        list_del_init(&cset->mg_node);
    }
    tset->nr_tasks = 0;
    tset->csets = &tset->src_csets;
    return ret;
}

// The guard covers only the queueing and is dropped before cgroup_migrate_run, which takes it
// again itself.
int cgroup_migrate_tasks(task_struct *leader, bool threadgroup, cgroup_migration_context *ctx)
{
    {
        css_bundle_guard g;
        if (threadgroup) {
            task_struct *t;
            // The walk follows thread_node while queueing relinks cg_list, so the plain iterator
            // is enough.
            list_for_each_entry(t, &leader->signal->thread_head, thread_node)
                if (!(t->flags & PF_EXITING))
                    cgroup_migrate_queue_task(t, ctx);
        } else if (!(leader->flags & PF_EXITING)) {
            cgroup_migrate_queue_task(leader, ctx);
        }
    }
    return cgroup_migrate_run(ctx);
}

// A bundle that is both source and target sits on both lists through separate nodes, with a
// reference for each, and is therefore put twice.
void cgroup_migrate_release(cgroup_migration_context *ctx)
{
    css_bundle_guard g;
    cgroup_css_bundle *cset, *tmp;
    list_for_each_entry_safe(cset, tmp, &ctx->preloaded_src_csets, mg_src_preload_node) {
        cset->mg_src_cgrp = nullptr;
        cset->mg_dst_cgrp = nullptr;
        cset->mg_dst_cset = nullptr;
        list_del_init(&cset->mg_src_preload_node);
        css_bundle_put_locked(cset);
    }
    list_for_each_entry_safe(cset, tmp, &ctx->preloaded_dst_csets, mg_dst_preload_node) {
        cset->mg_src_cgrp = nullptr;
        cset->mg_dst_cgrp = nullptr;
        cset->mg_dst_cset = nullptr;
        list_del_init(&cset->mg_dst_preload_node);
        css_bundle_put_locked(cset);
    }
}

// If the bundles already match dst, preparing empties the source list, no task is queued and the
// result is 0 without a controller being asked.
int cgroup_move_task_to(cgroup *dst, task_struct *leader, bool threadgroup)
{
    cgroup_migration_context ctx;
    cgroup_migration_context_init(&ctx);
    {
        css_bundle_guard g;
        if (threadgroup) {
            task_struct *t;
            list_for_each_entry(t, &leader->signal->thread_head, thread_node)
                cgroup_migrate_add_source(task_css_bundle(t), dst, &ctx);
        } else {
            cgroup_migrate_add_source(task_css_bundle(leader), dst, &ctx);
        }
    }
    int ret = cgroup_migrate_prepare_targets(&ctx);
    if (!ret)
        ret = cgroup_migrate_tasks(leader, threadgroup, &ctx);
    cgroup_migrate_release(&ctx);
    return ret;
}

// Gives each bundle linked to an online cgroup of the subtree that same cgroup as destination.
// Tasks thus keep their cgroup and change bundle only where the lookup yields a different one.
int cgroup_update_dfl_bundles(cgroup *cg)
{
    cgroup_migration_context ctx;
    cgroup_migration_context_init(&ctx);
    {
        css_bundle_guard g;
        cgroup_controller_state *pos = nullptr;
        while ((pos = css_next_descendant_pre(pos, &cg->self))) {
            if (!(pos->flags & CSS_ONLINE))
                continue;
            cgroup_bundle_link *link;
            list_for_each_entry(link, &pos->cgrp->cset_links, cset_link)
                cgroup_migrate_add_source(link->cset, pos->cgrp, &ctx);
        }
    }
    // Remembered up front because cgroup_migrate_prepare_targets may empty the list; testing it
    // again at the end could leave the semaphore held.
    const bool locked = !list_empty(&ctx.preloaded_src_csets);
    if (locked)
        percpu_down_write(&cgroup_threadgroup_sem);
    int ret = cgroup_migrate_prepare_targets(&ctx);
    if (!ret) {
        {
            css_bundle_guard g;
            cgroup_css_bundle *src;
            list_for_each_entry(src, &ctx.preloaded_src_csets, mg_src_preload_node) {
                task_struct *task, *tmp;
                // Queueing takes the task off the list being walked, hence the safe iterator.
                list_for_each_entry_safe(task, tmp, &src->tasks, cg_list)
                    if (!(task->flags & PF_EXITING))
                        cgroup_migrate_queue_task(task, &ctx);
            }
        }
        ret = cgroup_migrate_run(&ctx);
    }
    cgroup_migrate_release(&ctx);
    if (locked)
        percpu_up_write(&cgroup_threadgroup_sem);
    return ret;
}

// Tests write permission on the cgroup's procs file through its inode, whose reference is dropped
// straight after. A null sb yields -ENOMEM.
static int cgroup_procs_inode_check(cgroup *cg, super_block *sb)
{
    if (!cg->procs_file.kn)
        return -ENOMEM;
    mutex_lock(&kernfs_tree_mutex);
    inode *in = sb ? kernfs_inode_get(sb, cg->procs_file.kn) : nullptr;
    mutex_unlock(&kernfs_tree_mutex);
    if (!in)
        return -ENOMEM;
    int ret = inode_permission(in, perm_write);
    iput(in);
    return ret;
}

// The checks run in order and the first one to fail decides the error code.
int cgroup_attach_permission(cgroup *src, cgroup *dst, super_block *sb, bool threadgroup, cgroup_ns_record *ns)
{
    // Climbs to the nearest common ancestor, whose procs file must be writable. For src /a/b and
    // dst /a/c/d the walk goes from /a/b to /a and stops there.
    cgroup *com = src;
    while (!cgroup_is_descendant(dst, com))
        com = cgroup_parent(com);
    int ret = cgroup_procs_inode_check(com, sb);
    if (ret)
        return ret;
    if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) {
        // Under delegation both ends must lie within the namespace's root; anything outside is
        // reported as if it did not exist.
        cgroup *root = cgroup_ns_dfl_root(ns);
        if (!cgroup_is_descendant(src, root) || !cgroup_is_descendant(dst, root))
            return -ENOENT;
    }
    if (cgroup_on_dfl(dst)) {
        if (!cgroup_is_valid_domain(dst->dom_cgrp))
            return -EOPNOTSUPP;
        // A cgroup that passes controllers on to its children may not take tasks itself, unless it
        // is the root, threaded or able to become a thread root.
        if (cgroup_parent(dst) && !cgroup_is_threaded(dst) && !cgroup_can_be_thread_root(dst) &&
            dst->subtree_control)
            return -EBUSY;
    }
    // A single thread may not leave its process's resource domain; a whole thread group may.
    if (!threadgroup && src->dom_cgrp != dst->dom_cgrp)
        return -EOPNOTSUPP;
    return 0;
}

// Base 0 lets the prefix choose the radix: "16", "0x10" and "020" all give 16. Negative numbers
// are refused, and zero stands for the writer itself.
int cgroup_procs_parse(char *buf, int *pid)
{
    int v;
    if (kstrtoint(strim(buf), 0, &v) || v < 0)
        return -EINVAL;
    *pid = v;
    return 0;
}

// On success the caller owns a task reference and must call cgroup_procs_write_end with the same
// locked value. On failure everything is already undone, so that call must be left out.
task_struct *cgroup_procs_write_begin(char *buf, bool threadgroup, bool *locked)
{
    int pid;
    *locked = false;
    if (cgroup_procs_parse(buf, &pid))
        return ERR_PTR<task_struct>(-EINVAL);
    *locked = pid || threadgroup;
    // With pid 0 and no thread group the writer moves only itself, and the semaphore is not taken.
    if (*locked)
        percpu_down_write(&cgroup_threadgroup_sem);
    task_struct *tsk;
    rcu_read_lock();
    if (pid) {
        tsk = pid_task(find_vpid(pid), PIDTYPE_PID);
        if (!tsk) {
            rcu_read_unlock();
            tsk = ERR_PTR<task_struct>(-ESRCH);
            goto fail;
        }
    } else {
        tsk = get_current();
    }
    if (threadgroup)
        tsk = tsk->group_leader;
    if (tsk->flags & (PF_NO_SETAFFINITY | PF_KTHREAD)) {
        rcu_read_unlock();
        tsk = ERR_PTR<task_struct>(-EINVAL);
        goto fail;
    }
    // The reference must be taken inside the RCU section, since the task could be freed once it
    // ends.
    get_task_struct(tsk);
    rcu_read_unlock();
    return tsk;
fail:
    if (*locked)
        percpu_up_write(&cgroup_threadgroup_sem);
    *locked = false;
    return tsk;
}

// The post_attach hooks run after the semaphore is released, and also when the permission check or
// the move failed.
void cgroup_procs_write_end(task_struct *task, bool locked)
{
    put_task_struct(task);
    if (locked)
        percpu_up_write(&cgroup_threadgroup_sem);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup_controller_table[i]->post_attach)
            cgroup_controller_table[i]->post_attach();
}

static ssize_t cgroup_procs_write_common(kernfs_open_handle *of, char *buf, size_t nbytes, bool threadgroup)
{
    cgroup *dst = cgroup_lock_live_node(of->kn, false);
    if (!dst)
        return -ENODEV;
    bool locked;
    task_struct *task = cgroup_procs_write_begin(buf, threadgroup, &locked);
    int ret = IS_ERR(task) ? static_cast<int>(PTR_ERR(task)) : 0;
    if (!ret) {
        cgroup *src;
        {
            css_bundle_guard g;
            src = task_cgroup_in_root(task, &cgrp_dfl_root);
        }
        auto *ctx = static_cast<cgroup_file_context *>(of->priv);
        // The opener's rights, not the writer's: a descriptor handed to
        // someone else carries no more than its opener had.
        const credentials *saved = override_creds(of->file->f_creds);
        ret = cgroup_attach_permission(src, dst, of->file->f_inode->i_sb, threadgroup, ctx->ns);
        revert_creds(saved);
        if (!ret)
            ret = cgroup_move_task_to(dst, task, threadgroup);
        cgroup_procs_write_end(task, locked);
    }
    cgroup_unlock_node(of->kn);
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

ssize_t cgroup_procs_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup_procs_write_common(of, buf, nbytes, true);
}

// Moves only the named thread, whereas the procs file moves the whole group even if the pid names
// a thread that is not its leader.
ssize_t cgroup_threads_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    return cgroup_procs_write_common(of, buf, nbytes, false);
}

// Advances the cursor by one task, skipping bundles with nothing queued. Bundles holding t1 and
// t2, none, and t3 yield t1, t2, t3 and then null.
static task_struct *cgroup_taskset_fetch(cgroup_migration_set *tset, cgroup_controller_state **dst_css)
{
    while (tset->cur_cset) {
        cgroup_css_bundle *cset = tset->cur_cset;
        list_head *next = tset->cur_task ? tset->cur_task->cg_list.next : cset->mg_tasks.next;
        if (next != &cset->mg_tasks) {
            tset->cur_task = container_of(next, task_struct, cg_list);
            if (dst_css) {
                // Before the commit the state a task will get belongs to the target bundle;
                // afterwards the bundle being walked is that target.
                if (tset->csets == &tset->src_csets)
                    *dst_css = cset->mg_dst_cset->subsys[tset->ssid];
                else
                    *dst_css = cset->subsys[tset->ssid];
            }
            return tset->cur_task;
        }
        tset->cur_task = nullptr;
        list_head *n = cset->mg_node.next;
        tset->cur_cset = n == tset->csets ? nullptr : container_of(n, cgroup_css_bundle, mg_node);
    }
    return nullptr;
}

// Resets the cursor, so each callback can walk the set from the start, more than once if it likes.
task_struct *cgroup_taskset_begin(cgroup_migration_set *tset, cgroup_controller_state **dst_css)
{
    list_head *n = tset->csets->next;
    tset->cur_cset = n == tset->csets ? nullptr : container_of(n, cgroup_css_bundle, mg_node);
    tset->cur_task = nullptr;
    return cgroup_taskset_fetch(tset, dst_css);
}

task_struct *cgroup_taskset_advance(cgroup_migration_set *tset, cgroup_controller_state **dst_css)
{
    return cgroup_taskset_fetch(tset, dst_css);
}
