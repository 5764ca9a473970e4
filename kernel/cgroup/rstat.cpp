// Recursive statistics: updates touch only the cgroup's own per-CPU record
// and link it into an updated tree; a reader flushes the updated part
// below it, children before parents. One CPU here, interrupts off stand
// for the tree and flush locks.
#include <morvu/cgroup.h>
#include <morvu/bug.h>
#include <morvu/cputime.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>

// Collects CPU time per cgroup and sums it up the tree when a reader asks for it. Accounting adds
// to a record and links the cgroup with its ancestors; a flush pops the linked ones, adds what is
// new to their totals and passes the growth to the parent. updated_next is null while a cgroup is
// not linked, and updated_children points to the cgroup itself while no child is linked, so a
// child list ends at its parent and not at null. cgroup_rstat_setup must come first, as the
// records are used without a null test.
static cgroup_rstat_percpu *rstat_of(cgroup *cg) { return cg->rstat_cpu; }

cgroup *task_dfl_cgroup(const task_struct *task) { return task->cgroups->dfl_cgrp; }

int cgroup_rstat_setup(cgroup *cg)
{
    if (!cg->rstat_cpu) {
        cg->rstat_cpu = static_cast<cgroup_rstat_percpu *>(kzalloc(sizeof(cgroup_rstat_percpu), GFP_KERNEL));
        if (!cg->rstat_cpu)
            return -ENOMEM;
    }
    cg->rstat_cpu->updated_children = cg;
    return 0;
}

static void cgroup_rstat_link_updated(cgroup *cg)
{
    irq_save_guard g;
    for (cgroup *parent = cgroup_parent(cg); parent; cg = parent, parent = cgroup_parent(cg)) {
        cgroup_rstat_percpu *rc = rstat_of(cg);
        // A linked cgroup has its ancestors linked too, so the climb can stop here.
        if (rc->updated_next)
            break;
        cgroup_rstat_percpu *prc = rstat_of(parent);
        // For the first child this stores the parent itself, which makes updated_next non-null
        // even at the end of the list.
        rc->updated_next = prc->updated_children;
        prc->updated_children = cg;
    }
}

void cgroup_rstat_mark_updated(cgroup *cg, int)
{
    if (!cgroup_parent(cg) || rstat_of(cg)->updated_next)
        return;
    cgroup_rstat_link_updated(cg);
}

// The next updated cgroup below root, leaves first; null when the tree is empty.
static cgroup *cgroup_rstat_pop(cgroup *pos, cgroup *root)
{
    // The walk's own root comes last: what lies beside it is not flushed.
    if (pos == root)
        return nullptr;
    // If only A1 below A below the hierarchy's root was updated, the calls return A1, then A, then
    // null. Going back to the parent after each pop finds the next sibling's subtree, or the
    // parent itself once its list is empty.
    if (!pos)
        pos = root;
    else
        pos = cgroup_parent(pos);
    while (rstat_of(pos)->updated_children != pos)
        pos = rstat_of(pos)->updated_children;
    cgroup_rstat_percpu *rc = rstat_of(pos);
    // Reached when the walk's root has nothing pending, and for the hierarchy's root, which is
    // never linked.
    if (!rc->updated_next)
        return nullptr;
    cgroup *parent = cgroup_parent(pos);
    // Below the walk's root, pos is the head of its parent's list. The search matters for the
    // walk's root, which may have updated siblings in front of it.
    cgroup **link = &rstat_of(parent)->updated_children;
    while (*link != pos) {
        if (WARN_ON_ONCE(*link == parent))
            break;
        link = &rstat_of(*link)->updated_next;
    }
    if (*link == pos)
        *link = rc->updated_next;
    rc->updated_next = nullptr;
    return pos;
}

static void base_stat_add(cgroup_base_stat *to, const cgroup_base_stat *d)
{
    to->stime += d->stime;
    to->utime += d->utime;
    to->sum_exec_runtime += d->sum_exec_runtime;
}

static cgroup_base_stat base_stat_sub(const cgroup_base_stat *a, const cgroup_base_stat *b)
{
    return {a->stime - b->stime, a->utime - b->utime, a->sum_exec_runtime - b->sum_exec_runtime};
}

static void cgroup_rstat_flush_walk(cgroup *root, bool may_sleep)
{
    cgroup *pos = nullptr;
    while ((pos = cgroup_rstat_pop(pos, root))) {
        cgroup_rstat_percpu *rc = rstat_of(pos);
        // Only growth since the last flush moves on: a record at 700 with 500 flushed adds 200,
        // and last_bstat becomes 700, so nothing is counted twice.
        cgroup_base_stat d = base_stat_sub(&rc->bstat, &rc->last_bstat);
        base_stat_add(&pos->bstat, &d);
        base_stat_add(&rc->last_bstat, &d);
        if (cgroup *parent = cgroup_parent(pos)) {
            // Taken from the totals, so it includes what the children flushed earlier have added.
            // The parent's own share travels further when the parent is popped.
            d = base_stat_sub(&pos->bstat, &pos->last_bstat);
            base_stat_add(&parent->bstat, &d);
            base_stat_add(&pos->last_bstat, &d);
        }
        cgroup_controller_state *css;
        list_for_each_entry(css, &pos->rstat_css_list, rstat_node)
            css->ss->css_rstat_flush(css, 0);
    }
    if (may_sleep && need_resched()) {
        local_irq_enable();
        cond_resched();
        local_irq_disable();
    }
}

void cgroup_rstat_flush_all(cgroup *cg)
{
    irq_save_guard g;
    cgroup_rstat_flush_walk(cg, false);
}

void cgroup_rstat_teardown(cgroup *cg)
{
    if (!cg->rstat_cpu)
        return;
    // Saves the pending time into the parent and unlinks the record, which must not be freed while
    // a list still leads to it.
    cgroup_rstat_flush_all(cg);
    cgroup_rstat_percpu *rc = cg->rstat_cpu;
    if (WARN_ON_ONCE(rc->updated_children != cg || rc->updated_next))
        return;
    kfree(rc);
    cg->rstat_cpu = nullptr;
}

void cgroup_cputime_account(cgroup *cg, u64 ns)
{
    {
        irq_save_guard g;
        rstat_of(cg)->bstat.sum_exec_runtime += ns;
    }
    // Marking follows the addition. The other way round, a flush in between would unlink the
    // cgroup and leave the new time unseen until the next update.
    cgroup_rstat_mark_updated(cg, 0);
}

void cgroup_cputime_account_field(cgroup *cg, int kind, u64 ns)
{
    {
        irq_save_guard g;
        cgroup_base_stat *b = &rstat_of(cg)->bstat;
        switch (kind) {
        case CPUTIME_USER:
        case CPUTIME_NICE:
            b->utime += ns;
            break;
        case CPUTIME_SYSTEM:
        case CPUTIME_SOFTIRQ:
        case CPUTIME_IRQ:
            b->stime += ns;
            break;
        default:
            break;
        }
    }
    cgroup_rstat_mark_updated(cg, 0);
}

void cgroup_cpu_stat_print(seq_file *sf)
{
    cgroup *cg = cgroup_of_file(static_cast<kernfs_open_handle *>(sf->private_data));
    u64 usage, utime, stime;
    if (cgroup_parent(cg)) {
        // Flushing, reading the totals and updating prev_cputime form one step, so the three
        // figures belong together.
        irq_save_guard g;
        cgroup_rstat_flush_walk(cg, false);
        usage = cg->bstat.sum_exec_runtime;
        task_cputime t = {cg->bstat.stime, cg->bstat.utime, usage};
        prev_cputime prev = {cg->prev_cputime.utime, cg->prev_cputime.stime};
        cputime_scale_monotonic(&t, &prev, &utime, &stime);
        cg->prev_cputime = {prev.utime, prev.stime};
    } else {
        const u64 *c = kcpustat.cpustat;
        utime = c[CPUTIME_USER] + c[CPUTIME_NICE];
        stime = c[CPUTIME_SYSTEM] + c[CPUTIME_IRQ] + c[CPUTIME_SOFTIRQ];
        // Stolen time counts towards usage only, so here usage can exceed the sum of user and
        // system.
        usage = utime + stime + c[CPUTIME_STEAL];
    }
    seq_printf(sf, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\n", static_cast<unsigned long long>(usage / 1000),
               static_cast<unsigned long long>(utime / 1000), static_cast<unsigned long long>(stime / 1000));
}
