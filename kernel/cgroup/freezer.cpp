// The default hierarchy's freezer. Tasks are not stopped from outside: each
// gets the freeze-trap bit and a signal wake-up, and parks itself in its
// signal-delivery path, reporting here when it parks and when it leaves.
// A cgroup reads frozen once every task of it is parked and every live
// descendant is frozen.
#include <morvu/cgroup.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/signal.h>

static cgroup *current_dfl_cgroup() { return task_css_bundle(get_current())->dfl_cgrp; }

// Under css_bundle_lock.
void cgroup_frozen_state_update(cgroup *cg)
{
    bool frozen = test_bit(CGRP_FREEZE, &cg->flags) && cg->nr_frozen_tasks == cgroup_count_tasks_locked(cg);
    if (test_bit(CGRP_FROZEN, &cg->flags) == frozen)
        return;
    if (frozen)
        set_bit(CGRP_FROZEN, &cg->flags);
    else
        clear_bit(CGRP_FROZEN, &cg->flags);
    cgroup_file_changed_notify(&cg->events_file);
    // Each ancestor that changes state with us adds itself to the count its
    // own ancestors see.
    int d = 1;
    for (cgroup *a = cgroup_parent(cg); a; a = cgroup_parent(a)) {
        if (frozen) {
            a->nr_frozen_descendants += d;
            if (!test_bit(CGRP_FROZEN, &a->flags) && test_bit(CGRP_FREEZE, &a->flags) &&
                a->nr_frozen_descendants == a->nr_descendants) {
                set_bit(CGRP_FROZEN, &a->flags);
                cgroup_file_changed_notify(&a->events_file);
                d++;
            }
        } else {
            a->nr_frozen_descendants -= d;
            if (test_bit(CGRP_FROZEN, &a->flags)) {
                clear_bit(CGRP_FROZEN, &a->flags);
                cgroup_file_changed_notify(&a->events_file);
                d++;
            }
        }
    }
}

void cgroup_freezer_enter()
{
    task_struct *curr = get_current();
    if (curr->frozen)
        return;
    css_bundle_guard g;
    curr->frozen = 1;
    cgroup *cg = current_dfl_cgroup();
    cg->nr_frozen_tasks++;
    cgroup_frozen_state_update(cg);
}

void cgroup_freezer_leave(bool always)
{
    task_struct *curr = get_current();
    css_bundle_guard g;
    cgroup *cg = current_dfl_cgroup();
    if (always || !test_bit(CGRP_FREEZE, &cg->flags)) {
        cg->nr_frozen_tasks--;
        WARN_ON_ONCE(cg->nr_frozen_tasks < 0);
        cgroup_frozen_state_update(cg);
        WARN_ON_ONCE(!curr->frozen);
        curr->frozen = 0;
    } else if (!(curr->jobctl & JOBCTL_TRAP_FREEZE)) {
        // Still frozen: park again on the way out.
        curr->jobctl |= JOBCTL_TRAP_FREEZE;
        task_flag_set(curr, TIF_SIGPENDING_MASK);
    }
}

void cgroup_freeze_task_set(task_struct *task, bool freeze)
{
    unsigned long flags;
    if (!task_sighand_lock(task, &flags))
        return;
    if (freeze) {
        task->jobctl |= JOBCTL_TRAP_FREEZE;
        signal_wake_task(task, false);
    } else {
        task->jobctl &= ~JOBCTL_TRAP_FREEZE;
        wake_up_process(task);
    }
    task_sighand_unlock(task, &flags);
}

// Under css_bundle_lock.
void cgroup_freezer_migrate(task_struct *task, cgroup *src, cgroup *dst)
{
    if (task->flags & PF_KTHREAD)
        return;
    if (!test_bit(CGRP_FREEZE, &src->flags) && !test_bit(CGRP_FREEZE, &dst->flags) && !task->frozen)
        return;
    // A frozen task stays counted where it is until it thaws.
    if (task->frozen) {
        dst->nr_frozen_tasks++;
        src->nr_frozen_tasks--;
        WARN_ON_ONCE(src->nr_frozen_tasks < 0);
    }
    cgroup_frozen_state_update(dst);
    cgroup_frozen_state_update(src);
    cgroup_freeze_task_set(task, test_bit(CGRP_FREEZE, &dst->flags));
}

static void cgroup_freeze_apply(cgroup *cg, bool freeze)
{
    {
        css_bundle_guard g;
        if (freeze)
            set_bit(CGRP_FREEZE, &cg->flags);
        else
            clear_bit(CGRP_FREEZE, &cg->flags);
    }
    css_task_walker it;
    css_task_iter_begin(&cg->self, 0, &it);
    while (task_struct *t = css_task_iter_step(&it))
        if (!(t->flags & PF_KTHREAD))
            cgroup_freeze_task_set(t, freeze);
    css_task_iter_finish(&it);
    // Empty cgroups and those whose descendants are already settled change
    // state here; the rest do when their last task parks or leaves.
    css_bundle_guard g;
    if (cg->nr_descendants == cg->nr_frozen_descendants)
        cgroup_frozen_state_update(cg);
}

// Under cgroup_tree_mutex.
void cgroup_freeze_subtree(cgroup *cg, bool freeze)
{
    if (static_cast<bool>(cg->freeze_requested) == freeze)
        return;
    cg->freeze_requested = freeze;
    bool applied = false;
    cgroup_controller_state *pos = nullptr;
    while ((pos = css_next_descendant_pre(pos, &cg->self))) {
        cgroup *d = pos->cgrp;
        if (!(pos->flags & CSS_ONLINE))
            continue;
        if (freeze) {
            if (++d->e_freeze > 1)
                continue;
        } else {
            if (--d->e_freeze > 0)
                continue;
            WARN_ON_ONCE(d->e_freeze < 0);
        }
        cgroup_freeze_apply(d, freeze);
        applied = true;
    }
    // Tell a waiter there is nothing to wait for.
    if (!applied)
        cgroup_file_changed_notify(&cg->events_file);
}
