// Task membership: bundles of controller states shared by tasks, the
// populated counts, the task walks, the fork, exit and release hooks and
// /proc/PID/cgroup.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/clone.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/nsproxy.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

void cgroup_file_changed_notify_events(cgroup *cg);

unsigned int css_bundle_hash(cgroup_controller_state *const *states)
{
    u32 key = 0;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        key += static_cast<u32>(reinterpret_cast<unsigned long>(states[i]));
    key ^= key >> 16;
    return (key * 0x61C88647u) >> 25;
}

// The template of step 1: the effective states of cg for the controllers of
// its hierarchy, old's for the others.
static void css_bundle_template(cgroup_css_bundle *old, cgroup *cg, cgroup_controller_state **tmpl)
{
    cgroup_hierarchy_root *root = cg->root;
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        if (root->subsys_mask & (1u << i)) {
            cgroup *c = cg;
            while (cgroup_parent(c) && !(cgroup_enabled_mask(c) & (1u << i)))
                c = cgroup_parent(c);
            tmpl[i] = c->subsys[i];
        } else {
            tmpl[i] = old->subsys[i];
        }
    }
}

static bool css_bundle_matches(cgroup_css_bundle *cset, cgroup_css_bundle *old, cgroup *cg,
                               cgroup_controller_state *const *tmpl)
{
    if (memcmp(cset->subsys, tmpl, sizeof(cset->subsys)))
        return false;
    cgroup *new_dfl = cgroup_on_dfl(cg) ? cg : old->dfl_cgrp;
    if (cset->dom_cset->dfl_cgrp != new_dfl->dom_cgrp)
        return false;
    list_head *l1 = &cset->cgrp_links, *l2 = &old->cgrp_links;
    while (true) {
        l1 = l1->next;
        l2 = l2->next;
        if (l1 == &cset->cgrp_links) {
            BUG_ON(l2 != &old->cgrp_links);
            break;
        }
        BUG_ON(l2 == &old->cgrp_links);
        auto *link1 = container_of(l1, cgroup_bundle_link, cgrp_link);
        auto *link2 = container_of(l2, cgroup_bundle_link, cgrp_link);
        cgroup *c1 = link1->cgrp, *c2 = link2->cgrp;
        BUG_ON(c1->root != c2->root);
        if (c1->root == cg->root) {
            if (c1 != cg)
                return false;
        } else if (c1 != c2) {
            return false;
        }
    }
    return true;
}

static cgroup_css_bundle *css_bundle_find(cgroup_css_bundle *old, cgroup *cg, cgroup_controller_state **tmpl)
{
    css_bundle_template(old, cg, tmpl);
    unsigned int bucket = css_bundle_hash(tmpl);
    for (hlist_node *n = css_bundle_table[bucket].first; n; n = n->next) {
        auto *cset = container_of(n, cgroup_css_bundle, hlist);
        if (css_bundle_matches(cset, old, cg, tmpl))
            return cset;
    }
    return nullptr;
}

static void free_link_list(list_head *links)
{
    cgroup_bundle_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, links, cset_link) {
        list_del(&link->cset_link);
        kfree(link);
    }
}

static int alloc_link_list(int count, list_head *links)
{
    INIT_LIST_HEAD(links);
    for (int i = 0; i < count; i++) {
        auto *link = static_cast<cgroup_bundle_link *>(kzalloc(sizeof(cgroup_bundle_link), GFP_KERNEL));
        if (!link) {
            free_link_list(links);
            return -ENOMEM;
        }
        list_add(&link->cset_link, links);
    }
    return 0;
}

void css_bundle_link_cgroup(list_head *links, cgroup_css_bundle *cset, cgroup *cg)
{
    BUG_ON(list_empty(links));
    if (cgroup_on_dfl(cg))
        cset->dfl_cgrp = cg;
    auto *link = list_first_entry(links, cgroup_bundle_link, cset_link);
    link->cset = cset;
    link->cgrp = cg;
    list_move_tail(&link->cset_link, &cg->cset_links);
    list_add_tail(&link->cgrp_link, &cset->cgrp_links);
    if (cgroup_parent(cg))
        cgroup_ref_live(cg);
}

void css_bundle_init(cgroup_css_bundle *cset)
{
    refcount_set(&cset->refcount, 1);
    cset->dom_cset = cset;
    INIT_LIST_HEAD(&cset->tasks);
    INIT_LIST_HEAD(&cset->mg_tasks);
    INIT_LIST_HEAD(&cset->dying_tasks);
    INIT_LIST_HEAD(&cset->task_iters);
    INIT_LIST_HEAD(&cset->threaded_csets);
    INIT_LIST_HEAD(&cset->threaded_csets_node);
    INIT_HLIST_NODE(&cset->hlist);
    INIT_LIST_HEAD(&cset->cgrp_links);
    INIT_LIST_HEAD(&cset->mg_src_preload_node);
    INIT_LIST_HEAD(&cset->mg_dst_preload_node);
    INIT_LIST_HEAD(&cset->mg_node);
    for (auto &n : cset->e_cset_node)
        INIT_LIST_HEAD(&n);
}

cgroup_css_bundle *css_bundle_find_or_create(cgroup_css_bundle *old, cgroup *cg)
{
    cgroup_controller_state *tmpl[CGROUP_SUBSYS_COUNT];
    {
        css_bundle_guard g;
        if (cgroup_css_bundle *found = css_bundle_find(old, cg, tmpl)) {
            css_bundle_get(found);
            return found;
        }
    }
    auto *cset = static_cast<cgroup_css_bundle *>(kzalloc(sizeof(cgroup_css_bundle), GFP_KERNEL));
    if (!cset)
        return nullptr;
    list_head links;
    if (alloc_link_list(cgroup_hierarchy_count, &links)) {
        kfree(cset);
        return nullptr;
    }
    css_bundle_init(cset);
    memcpy(cset->subsys, tmpl, sizeof(cset->subsys));
    {
        css_bundle_guard g;
        cgroup_bundle_link *link;
        list_for_each_entry(link, &old->cgrp_links, cgrp_link) {
            cgroup *c = link->cgrp;
            if (c->root == cg->root)
                c = cg;
            css_bundle_link_cgroup(&links, cset, c);
        }
        BUG_ON(!list_empty(&links));
        css_bundle_count++;
        hlist_add_head(&cset->hlist, &css_bundle_table[css_bundle_hash(cset->subsys)]);
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
            cgroup_controller_state *css = cset->subsys[i];
            list_add_tail(&cset->e_cset_node[i], &css->cgrp->e_csets[i]);
            css_ref_get(css);
        }
    }
    if (cgroup_is_threaded(cset->dfl_cgrp)) {
        cgroup_css_bundle *dcset = css_bundle_find_or_create(cset, cset->dfl_cgrp->dom_cgrp);
        if (!dcset) {
            css_bundle_put(cset);
            return nullptr;
        }
        css_bundle_guard g;
        cset->dom_cset = dcset;
        list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
    }
    return cset;
}

static void css_bundle_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, cgroup_css_bundle, rcu_head));
}

void css_bundle_put_locked(cgroup_css_bundle *cset)
{
    if (!refcount_dec_and_test(&cset->refcount))
        return;
    WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
        list_del(&cset->e_cset_node[i]);
        css_ref_put(cset->subsys[i]);
    }
    hlist_del(&cset->hlist);
    css_bundle_count--;
    cgroup_bundle_link *link, *tmp;
    list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
        list_del(&link->cset_link);
        list_del(&link->cgrp_link);
        if (cgroup_parent(link->cgrp))
            cgroup_put(link->cgrp);
        kfree(link);
    }
    if (cset->dom_cset != cset) {
        list_del(&cset->threaded_csets_node);
        css_bundle_put_locked(cset->dom_cset);
    }
    call_rcu(&cset->rcu_head, css_bundle_free_rcu);
}

void css_bundle_put(cgroup_css_bundle *cset)
{
    // Only the last reference needs the lock.
    if (refcount_dec_not_one(&cset->refcount))
        return;
    css_bundle_guard g;
    css_bundle_put_locked(cset);
}

void cgroup_populated_update(cgroup *cg, bool populated)
{
    const int adj = populated ? 1 : -1;
    cgroup *child = nullptr;
    do {
        bool was = cgroup_is_populated(cg);
        if (!child)
            cg->nr_populated_csets += adj;
        else if (cgroup_is_threaded(child))
            cg->nr_populated_threaded_children += adj;
        else
            cg->nr_populated_domain_children += adj;
        if (was == cgroup_is_populated(cg))
            break;
        if (!populated && !cgroup_on_dfl(cg))
            cgroup1_release_check(cg);
        cgroup_file_changed_notify(&cg->events_file);
        child = cg;
        cg = cgroup_parent(cg);
    } while (cg);
}

static void css_bundle_update_populated(cgroup_css_bundle *cset, bool populated)
{
    cgroup_bundle_link *link;
    list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
        cgroup_populated_update(link->cgrp, populated);
}

static bool css_bundle_has_tasks(const cgroup_css_bundle *cset)
{
    return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks);
}

static void css_task_iter_skip(css_task_walker *it, task_struct *task);

static void css_bundle_skip_task_iters(cgroup_css_bundle *cset, task_struct *task)
{
    css_task_walker *it, *pos;
    list_for_each_entry_safe(it, pos, &cset->task_iters, iters_node)
        css_task_iter_skip(it, task);
}

// The two halves of a move, inline for the fork and exit hooks.
static inline void css_bundle_take_task(task_struct *task, cgroup_css_bundle *to, bool use_mg)
{
    if (!css_bundle_has_tasks(to))
        css_bundle_update_populated(to, true);
    WARN_ON_ONCE(task->flags & PF_EXITING);
    smp_store_release(&task->cgroups, to);
    list_add_tail(&task->cg_list, use_mg ? &to->mg_tasks : &to->tasks);
}

static inline void css_bundle_drop_task(task_struct *task, cgroup_css_bundle *from)
{
    WARN_ON_ONCE(list_empty(&task->cg_list));
    if (unlikely(!list_empty(&from->task_iters)))
        css_bundle_skip_task_iters(from, task);
    list_del_init(&task->cg_list);
    if (!css_bundle_has_tasks(from))
        css_bundle_update_populated(from, false);
}

void css_bundle_move_task(task_struct *task, cgroup_css_bundle *from, cgroup_css_bundle *to, bool use_mg)
{
    if (to && !css_bundle_has_tasks(to))
        css_bundle_update_populated(to, true);
    if (from)
        css_bundle_drop_task(task, from);
    else
        WARN_ON_ONCE(!list_empty(&task->cg_list));
    if (to) {
        WARN_ON_ONCE(task->flags & PF_EXITING);
        smp_store_release(&task->cgroups, to);
        list_add_tail(&task->cg_list, use_mg ? &to->mg_tasks : &to->tasks);
    }
}

// ---- fork, exit, release ----

__unguarded void cgroup_fork_init_task(task_struct *child)
{
    child->cgroups = &init_css_bundle;
    INIT_LIST_HEAD(&child->cg_list);
    child->frozen = 0;
}

// What a fork into a named group holds besides the read side of the
// thread-group lock and the bundle's reference.
static noinline void cgroup_fork_put_into(clone_request *args)
{
    auto *cg = static_cast<cgroup *>(args->cgrp);
    args->cgrp = nullptr;
    mutex_unlock(&cgroup_tree_mutex);
    if (cg)
        cgroup_put(cg);
}

static void cgroup_fork_put(clone_request *args)
{
    percpu_up_read(&cgroup_threadgroup_sem);
    if (args->cset) {
        css_bundle_put(static_cast<cgroup_css_bundle *>(args->cset));
        args->cset = nullptr;
    }
    if (unlikely(args->flags & CLONE_INTO_CGROUP))
        cgroup_fork_put_into(args);
}

int cgroup_into_target_prepare(cgroup_css_bundle *cur, clone_request *args);

// A refusal by controller i: the ones before it undo their checks and
// everything taken is given back.
static noinline int cgroup_fork_refused(task_struct *child, clone_request *args, int i, int err)
{
    auto *cset = static_cast<cgroup_css_bundle *>(args->cset);
    for (int j = 0; j < i; j++)
        if (cgroup_controller_table[j]->cancel_fork)
            cgroup_controller_table[j]->cancel_fork(child, cset);
    cgroup_fork_put(args);
    return err;
}

template <typename Hook> static Hook hook_alone(const Hook *list) { return list[0] && !list[1] ? list[0] : nullptr; }

// A list's hooks in turn, for a list that holds none or more than one.
static void cgroup_task_hooks_each(const cgroup_task_hook *h, task_struct *task)
{
    for (; *h; h++)
        (*h)(task);
}
void cgroup_fork_hooks_each(task_struct *task) { cgroup_task_hooks_each(cgroup_fork_hooks, task); }
void cgroup_exit_hooks_each(task_struct *task) { cgroup_task_hooks_each(cgroup_exit_hooks, task); }
void cgroup_release_hooks_each(task_struct *task) { cgroup_task_hooks_each(cgroup_release_hooks, task); }

static cgroup_task_hook hook_call(const cgroup_task_hook *list, cgroup_task_hook each)
{
    const cgroup_task_hook alone = hook_alone(list);
    return alone ? alone : each;
}

void cgroup_hook_lists_settle()
{
    cgroup_fork_hook_call = hook_call(cgroup_fork_hooks, cgroup_fork_hooks_each);
    cgroup_exit_hook_call = hook_call(cgroup_exit_hooks, cgroup_exit_hooks_each);
    cgroup_release_hook_call = hook_call(cgroup_release_hooks, cgroup_release_hooks_each);
    cgroup_can_fork_hook_alone = hook_alone(cgroup_can_fork_hooks);
}

void cgroup_can_fork_list_build()
{
    int n = 0;
    for (u32 m = can_fork_hook_mask; m; m &= m - 1)
        cgroup_can_fork_hooks[n++] = cgroup_controller_table[__builtin_ctz(m)]->can_fork;
    cgroup_can_fork_hooks[n] = nullptr;
    cgroup_hook_lists_settle();
}

// The refusal of the nth check in the list: its controller's id is the
// nth bit of the mask.
static noinline int cgroup_fork_refused_by(task_struct *child, clone_request *args, int n, int err)
{
    u32 m = can_fork_hook_mask;
    for (; n; n--)
        m &= m - 1;
    return cgroup_fork_refused(child, args, __builtin_ctz(m), err);
}

// The controllers' fork checks, in id order.
static noinline int cgroup_fork_can_fork_each(task_struct *child, clone_request *args)
{
    auto *cset = static_cast<cgroup_css_bundle *>(args->cset);
    for (const cgroup_can_fork_hook *h = cgroup_can_fork_hooks; *h; h++)
        if (int err = (*h)(child, cset))
            return cgroup_fork_refused_by(child, args, (int)(h - cgroup_can_fork_hooks), err);
    return 0;
}

// The usual list holds one check: called without the loop, so that only
// the two arguments are kept across it. An empty list (no check at all)
// takes the loop, which finds nothing, so the callers need no test of
// their own.
// Only a refusal reads the two arguments after the check: they wait in
// the frame, stored once and loaded then, not in saved registers.
static noinline __unguarded int cgroup_fork_can_fork(task_struct *child, clone_request *args)
{
    const cgroup_can_fork_hook check = cgroup_can_fork_hook_alone;
    if (unlikely(!check))
        return cgroup_fork_can_fork_each(child, args);
    struct {
        task_struct *child;
        clone_request *args;
    } kept = {child, args};
    asm("" : "+m"(kept));
    const int err = check(child, static_cast<cgroup_css_bundle *>(args->cset));
    if (likely(!err))
        return 0;
    asm("" : "+m"(kept));
    return cgroup_fork_refused_by(kept.child, kept.args, 0, err);
}

// The general path: a fork into a named group, a writer at the
// thread-group lock, or a bundle count out of the plain range.
static noinline int cgroup_fork_prepare_slow(task_struct *child, clone_request *args)
{
    const bool into = args->flags & CLONE_INTO_CGROUP;
    if (into)
        mutex_lock(&cgroup_tree_mutex);
    percpu_down_read(&cgroup_threadgroup_sem);
    cgroup_css_bundle *cur;
    {
        css_bundle_guard g;
        cur = get_current()->cgroups;
        css_bundle_get(cur);
    }
    args->cset = nullptr;
    args->cgrp = nullptr;
    if (!into) {
        args->cset = cur;
    } else {
        int err = cgroup_into_target_prepare(cur, args);
        css_bundle_put(cur);
        if (err) {
            cgroup_fork_put(args);
            return err;
        }
    }
    return cgroup_fork_can_fork(child, args);
}

// A bundle count's plain increment, or 0 when the count is out of the
// plain range (none left, or saturated): the wrapped sum alone tells, as
// only those counts give a sum of 1 or less.
static constexpr int bundle_ref_plain_next(int refs)
{
    const int next = (int)((unsigned int)refs + 1u);
    return next > 1 ? next : 0;
}
static_assert(bundle_ref_plain_next(1) == 2 && bundle_ref_plain_next(INT_MAX - 1) == INT_MAX &&
              !bundle_ref_plain_next(0) && !bundle_ref_plain_next(-1) && !bundle_ref_plain_next(INT_MIN) &&
              !bundle_ref_plain_next(INT_MAX));

// The usual fork starts where its parent is: the read side of the
// thread-group lock and a reference on the parent's bundle, both taken
// with interrupts off on this one processor, so plain increments; every
// other case starts over on the general path before anything is taken.
__unguarded int cgroup_fork_prepare(task_struct *child, clone_request *args)
{
    percpu_rw_sem *sem = &cgroup_threadgroup_sem;
    // Interrupts go off before the first test, so that every test leaves
    // the same way.
    const unsigned long irq = arch_local_irq_save();
    auto general = [child, args, irq] {
        arch_local_irq_restore(irq);
        return cgroup_fork_prepare_slow(child, args);
    };
    if (unlikely(args->flags & CLONE_INTO_CGROUP))
        return general();
    if (unlikely(!rcu_sync_is_idle(&sem->gate)))
        return general();
    cgroup_css_bundle *cur = get_current()->cgroups;
    const int refs = bundle_ref_plain_next(cur->refcount.refs.counter);
    if (unlikely(!refs))
        return general();
    cur->refcount.refs.counter = refs;
    (*sem->read_count)++;
    arch_local_irq_restore(irq);
    args->cset = cur;
    args->cgrp = nullptr;
    return cgroup_fork_can_fork(child, args);
}

void cgroup_fork_cancel(task_struct *child, clone_request *args)
{
    auto *cset = static_cast<cgroup_css_bundle *>(args->cset);
    for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
        if (cgroup_controller_table[i]->cancel_fork)
            cgroup_controller_table[i]->cancel_fork(child, cset);
    cgroup_fork_put(args);
}

// A new name space made for this fork is rooted where the child starts.
static noinline void cgroup_fork_root_namespace(task_struct *child, cgroup_css_bundle *cset)
{
    cgroup_ns_record *ns = child->ns_proxy->cgroup_ns;
    cgroup_css_bundle *old = ns->root_cset;
    css_bundle_get(cset);
    ns->root_cset = cset;
    css_bundle_put(old);
}

static noinline void cgroup_fork_freeze(task_struct *child)
{
    WARN_ON_ONCE(child->jobctl & JOBCTL_TRAP_FREEZE);
    child->jobctl |= JOBCTL_TRAP_FREEZE;
}

// The end of a fork that makes a name space or names its group: the
// controllers' fork hooks, the name space's root, the lock and the hold.
static noinline void cgroup_fork_commit_hooks_general(task_struct *child, clone_request *args, u64 flags)
{
    cgroup_fork_hook_call(child);
    if (flags & CLONE_NEWCGROUP)
        cgroup_fork_root_namespace(child, task_css_bundle(child));
    percpu_up_read(&cgroup_threadgroup_sem);
    if (flags & CLONE_INTO_CGROUP)
        cgroup_fork_put_into(args);
}

// The controllers' fork hooks and the end of the fork, in line at the end
// of the commit, which keeps nothing across them: the hooks see only the
// child, so the request's flags are read first.
static __always_inline void cgroup_fork_commit_hooks(task_struct *child, clone_request *args)
{
    const u64 flags = args->flags;
    if (unlikely(flags & (CLONE_NEWCGROUP | CLONE_INTO_CGROUP)))
        return cgroup_fork_commit_hooks_general(child, args, flags);
    cgroup_fork_hook_call(child);
    // The bundle's reference went to the child: only the lock is left.
    percpu_up_read(&cgroup_threadgroup_sem);
}

static noinline void cgroup_fork_commit_slow(task_struct *child, clone_request *args)
{
    auto *cset = static_cast<cgroup_css_bundle *>(args->cset);
    args->cset = nullptr;
    {
        css_bundle_guard g;
        if (child->pid) {
            WARN_ON_ONCE(!list_empty(&child->cg_list));
            cset->nr_tasks++;
            css_bundle_take_task(child, cset, false);
        } else {
            css_bundle_put_locked(cset);
        }
        if (!(child->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags))
            cgroup_fork_freeze(child);
    }
    cgroup_fork_commit_hooks(child, args);
}

// The usual child joins a bundle that already has tasks, in a group that
// is not freezing; anything else starts over on the general path, as
// nothing has changed when the tests fail.
__unguarded void cgroup_fork_commit(task_struct *child, clone_request *args)
{
    auto *cset = static_cast<cgroup_css_bundle *>(args->cset);
    const unsigned long irq = arch_local_irq_save();
    auto general = [child, args, irq] {
        arch_local_irq_restore(irq);
        cgroup_fork_commit_slow(child, args);
    };
    if (unlikely(!child->pid))
        return general();
    // The list's tail, which the linking below reuses, is its head when
    // the list is empty.
    list_head *const tail = cset->tasks.prev;
    if (unlikely(tail == &cset->tasks))
        return general();
    if (unlikely(test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags)))
        return general();
    // A child already on a list is the general path's to warn about.
    if (unlikely(!list_empty(&child->cg_list)))
        return general();
    args->cset = nullptr;
    cset->nr_tasks++;
    WARN_ON_ONCE(child->flags & PF_EXITING);
    smp_store_release(&child->cgroups, cset);
    __list_add(&child->cg_list, tail, &cset->tasks);
    arch_local_irq_restore(irq);
    cgroup_fork_commit_hooks(child, args);
}

// The controllers' exit hooks: a list of one, the usual, is a tail call.
static noinline __unguarded void cgroup_task_exit_hooks(task_struct *task)
{
    cgroup_exit_hook_call(task);
}

static noinline void cgroup_task_exit_slow(task_struct *task)
{
    {
        css_bundle_guard g;
        WARN_ON_ONCE(list_empty(&task->cg_list));
        cgroup_css_bundle *cset = task_css_bundle(task);
        css_bundle_drop_task(task, cset);
        list_add_tail(&task->cg_list, &cset->dying_tasks);
        cset->nr_tasks--;
        WARN_ON_ONCE(task->frozen);
        if (!(task->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags))
            cgroup_frozen_state_update(cset->dfl_cgrp);
    }
    cgroup_task_exit_hooks(task);
}

// The usual exit leaves another task on the list it leaves, so the bundle
// stays populated, with no walker on the bundle and no freezing group;
// anything else starts over on the general path. The task's own links
// tell both at once: they differ unless the list holds the task alone or
// the task is on none (both pointing at its own link, which the general
// path warns about).
__unguarded void cgroup_task_exit(task_struct *task)
{
    cgroup_css_bundle *cset = task->cgroups;
    const unsigned long irq = arch_local_irq_save();
    // A way out per test: merged by the compiler, they keep the task in its
    // argument register, where one test of them all did not.
    auto general = [task, irq] {
        arch_local_irq_restore(irq);
        cgroup_task_exit_slow(task);
    };
    // Plain reads under the masking, which the move below then reuses.
    list_head *const next = task->cg_list.next, *const prev = task->cg_list.prev;
    if (unlikely(next == prev))
        return general();
    if (unlikely(!list_empty(&cset->task_iters)))
        return general();
    // A frozen task (the general path warns) and a freezing group, told by
    // one test.
    if (unlikely(task->frozen | (cset->dfl_cgrp->flags & BIT(CGRP_FREEZE))))
        return general();
    __list_del(prev, next);
    list_add_tail(&task->cg_list, &cset->dying_tasks);
    cset->nr_tasks--;
    arch_local_irq_restore(irq);
    // The hooks' run in line: a list of one is the tail call itself.
    cgroup_exit_hook_call(task);
}

// In line in the release, whose frame already keeps the task across the
// controllers' hooks.
static __always_inline void cgroup_task_unlist(task_struct *task)
{
    css_bundle_guard g;
    // A plain read under the lock, which the unlink then reuses.
    if (task->cg_list.next == &task->cg_list)
        return;
    cgroup_css_bundle *cset = task->cgroups;
    if (unlikely(!list_empty(&cset->task_iters)))
        css_bundle_skip_task_iters(cset, task);
    list_del_init(&task->cg_list);
}

__unguarded void cgroup_task_release(task_struct *task)
{
    // The task waits in the frame across the hooks, not in a saved
    // register: stored once and loaded once.
    struct {
        task_struct *task;
    } kept = {task};
    asm("" : "+m"(kept));
    cgroup_release_hook_call(task);
    asm("" : "+m"(kept));
    cgroup_task_unlist(kept.task);
}

static noinline void cgroup_task_free_put(cgroup_css_bundle *cset) { css_bundle_put(cset); }

__unguarded void cgroup_task_free(task_struct *task)
{
    cgroup_css_bundle *cset = task->cgroups;
    if (!cset)
        return;
    // Not the last reference: a plain decrement with interrupts off on
    // this one processor, as the fork took it, without the lock. The last
    // one, and a count out of range, take the general put.
    const unsigned long irq = arch_local_irq_save();
    const int refs = cset->refcount.refs.counter;
    if (likely(refs > 1)) {
        cset->refcount.refs.counter = refs - 1;
        arch_local_irq_restore(irq);
        return;
    }
    arch_local_irq_restore(irq);
    cgroup_task_free_put(cset);
}

// ---- task walks ----

static bool task_is_leader(const task_struct *t) { return t->exit_signal >= 0 && t->group_leader == t; }

// The bundle of an effective link for controller id.
static cgroup_css_bundle *css_bundle_of_e_link(list_head *link, int id)
{
    const size_t off = offsetof(cgroup_css_bundle, e_cset_node) + sizeof(list_head) * static_cast<size_t>(id);
    return reinterpret_cast<cgroup_css_bundle *>(reinterpret_cast<char *>(link) - off);
}

static void css_task_iter_next_cset(css_task_walker *it)
{
    while (true) {
        cgroup_css_bundle *cset = nullptr;
        if (it->tcset_pos && it->tcset_pos->next != it->tcset_head) {
            it->tcset_pos = it->tcset_pos->next;
            cset = container_of(it->tcset_pos, cgroup_css_bundle, threaded_csets_node);
        } else {
            it->tcset_pos = nullptr;
            it->cset_pos = it->cset_pos->next;
            if (it->cset_pos == it->cset_head) {
                it->task_pos = nullptr;
                break;
            }
            if (it->ss)
                cset = css_bundle_of_e_link(it->cset_pos, it->ss->id);
            else
                cset = container_of(it->cset_pos, cgroup_bundle_link, cset_link)->cset;
            if (it->flags & CSS_TASK_ITER_THREADED) {
                if (it->cur_dcset)
                    css_bundle_put_locked(it->cur_dcset);
                it->cur_dcset = cset;
                css_bundle_get(cset);
                it->tcset_head = &cset->threaded_csets;
                it->tcset_pos = &cset->threaded_csets;
            }
        }
        list_head *head = nullptr;
        if (!list_empty(&cset->tasks))
            head = &cset->tasks;
        else if (!list_empty(&cset->mg_tasks))
            head = &cset->mg_tasks;
        else if (!list_empty(&cset->dying_tasks))
            head = &cset->dying_tasks;
        if (!head)
            continue;
        if (it->cur_cset) {
            list_del(&it->iters_node);
            css_bundle_put_locked(it->cur_cset);
        }
        css_bundle_get(cset);
        it->cur_cset = cset;
        list_add(&it->iters_node, &cset->task_iters);
        it->task_pos = head->next;
        it->cur_tasks_head = head;
        return;
    }
}

static bool css_task_iter_filtered(css_task_walker *it)
{
    task_struct *t = container_of(it->task_pos, task_struct, cg_list);
    bool dying = it->cur_tasks_head == &it->cur_cset->dying_tasks;
    if (it->flags & CSS_TASK_ITER_PROCS) {
        if (!task_is_leader(t))
            return true;
        if (dying && !atomic_read(&t->signal->live))
            return true;
        return false;
    }
    return dying;
}

static void css_task_iter_advance(css_task_walker *it)
{
    bool first = true;
    while (true) {
        if (!it->task_pos) {
            css_task_iter_next_cset(it);
        } else if (first && (it->flags & CSS_TASK_ITER_SKIPPED)) {
            it->flags &= ~CSS_TASK_ITER_SKIPPED;
        } else if (first) {
            it->task_pos = it->task_pos->next;
        }
        first = false;
        // End of one list: the next list of the bundle, then the next bundle.
        while (it->task_pos && it->task_pos == it->cur_tasks_head) {
            cgroup_css_bundle *c = it->cur_cset;
            if (it->cur_tasks_head == &c->tasks) {
                it->cur_tasks_head = &c->mg_tasks;
            } else if (it->cur_tasks_head == &c->mg_tasks) {
                it->cur_tasks_head = &c->dying_tasks;
            } else {
                css_task_iter_next_cset(it);
                continue;
            }
            it->task_pos = it->cur_tasks_head->next;
        }
        if (!it->task_pos)
            return;
        if (!css_task_iter_filtered(it))
            return;
        it->task_pos = it->task_pos->next;
    }
}

static void css_task_iter_skip(css_task_walker *it, task_struct *task)
{
    if (it->task_pos == &task->cg_list) {
        it->task_pos = it->task_pos->next;
        it->flags |= CSS_TASK_ITER_SKIPPED;
    }
}

void css_task_iter_begin(cgroup_controller_state *css, unsigned int flags, css_task_walker *it)
{
    memset(it, 0, sizeof(*it));
    css_bundle_guard g;
    it->ss = css->ss;
    it->flags = flags;
    if (it->ss)
        it->cset_pos = &css->cgrp->e_csets[css->ss->id];
    else
        it->cset_pos = &css->cgrp->cset_links;
    it->cset_head = it->cset_pos;
    INIT_LIST_HEAD(&it->iters_node);
    it->task_pos = nullptr;
    css_task_iter_advance(it);
}

task_struct *css_task_iter_step(css_task_walker *it)
{
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
    css_bundle_guard g;
    if (it->flags & CSS_TASK_ITER_SKIPPED)
        css_task_iter_advance(it);
    if (it->task_pos) {
        it->cur_task = container_of(it->task_pos, task_struct, cg_list);
        get_task_struct(it->cur_task);
        css_task_iter_advance(it);
    }
    return it->cur_task;
}

void css_task_iter_finish(css_task_walker *it)
{
    {
        css_bundle_guard g;
        if (it->cur_cset) {
            list_del(&it->iters_node);
            css_bundle_put_locked(it->cur_cset);
            it->cur_cset = nullptr;
        }
        if (it->cur_dcset) {
            css_bundle_put_locked(it->cur_dcset);
            it->cur_dcset = nullptr;
        }
    }
    if (it->cur_task) {
        put_task_struct(it->cur_task);
        it->cur_task = nullptr;
    }
}

// ---- /proc/PID/cgroup ----

int cgroup_proc_pid_show(seq_file *m, pid_namespace *, pid_object *, task_struct *task)
{
    char *buf = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = 0;
    mutex_lock(&cgroup_tree_mutex);
    {
        css_bundle_guard g;
        cgroup_hierarchy_root *root;
        list_for_each_entry(root, &cgroup_root_list, root_list) {
            if (root == &cgrp_dfl_root && !cgrp_dfl_shown)
                continue;
            seq_printf(m, "%d:", root->hierarchy_id);
            if (root != &cgrp_dfl_root) {
                bool printed = false;
                for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
                    if (root->subsys_mask & (1u << i)) {
                        seq_printf(m, "%s%s", printed ? "," : "", cgroup_controller_table[i]->legacy_name);
                        printed = true;
                    }
                if (root->name[0])
                    seq_printf(m, "%sname=%s", printed ? "," : "", root->name);
            }
            seq_putc(m, ':');
            cgroup *cg = task_cgroup_in_root(task, root);
            if (cgroup_on_dfl(cg) || !(task->flags & PF_EXITING)) {
                ret = cgroup_path_ns(cg, buf, 4096, get_current()->ns_proxy->cgroup_ns);
                if (ret >= 4096)
                    ret = -ENAMETOOLONG;
                if (ret < 0)
                    break;
                seq_puts(m, buf);
                ret = 0;
            } else {
                seq_puts(m, "/");
            }
            if (cgroup_on_dfl(cg) && !(cg->self.flags & CSS_ONLINE))
                seq_puts(m, " (deleted)\n");
            else
                seq_putc(m, '\n');
        }
    }
    mutex_unlock(&cgroup_tree_mutex);
    kfree(buf);
    return ret;
}

// ---- clone into a cgroup ----

// The cgroup of an open cgroup directory, referenced: -EBADF for anything
// else, -ENOENT once it was removed.
static cgroup *cgroup_from_dir_file(file *f)
{
    kernfs_hierarchy *kf = kernfs_root_of_super(f->f_inode->i_sb);
    if (!kf || !cgrp_dfl_root.kf_root || kf != cgrp_dfl_root.kf_root)
        return ERR_PTR<cgroup>(-EBADF);
    kernfs_node *kn = kernfs_inode_node(f->f_inode);
    if (kernfs_type(kn) != KNODE_DIR)
        return ERR_PTR<cgroup>(-EBADF);
    auto *cg = static_cast<cgroup *>(__atomic_load_n(&kn->priv, __ATOMIC_ACQUIRE));
    if (!cg || !css_ref_tryget_online(&cg->self))
        return ERR_PTR<cgroup>(-ENOENT);
    return cg;
}

int cgroup_into_target_prepare(cgroup_css_bundle *cur, clone_request *args)
{
    file *f = args->cgroup >= 0 ? fget_raw(static_cast<unsigned>(args->cgroup)) : nullptr;
    if (!f)
        return -EBADF;
    cgroup *dst = cgroup_from_dir_file(f);
    if (IS_ERR(dst)) {
        fput(f);
        return static_cast<int>(PTR_ERR(dst));
    }
    int ret = 0;
    if (!cgroup_on_dfl(dst))
        ret = -EBADF;
    else if (!(dst->self.flags & CSS_ONLINE))
        ret = -ENODEV;
    if (!ret)
        ret = cgroup_attach_permission(cur->dfl_cgrp, dst, f->f_inode->i_sb, !(args->flags & CLONE_THREAD),
                                       get_current()->ns_proxy->cgroup_ns);
    if (!ret) {
        args->cset = css_bundle_find_or_create(cur, dst);
        if (!args->cset)
            ret = -ENOMEM;
    }
    fput(f);
    if (ret) {
        cgroup_put(dst);
        return ret;
    }
    args->cgrp = dst;
    return 0;
}
