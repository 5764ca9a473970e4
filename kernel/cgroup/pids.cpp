// The pids controller: every task of a subtree is counted at each level
// below the root, and a fork that takes any level past its limit fails.
// Migration moves charges and is never refused.
#include <morvu/cgroup.h>
#include <morvu/atomic64.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Charges a task when it forks, moves the charge on migration and drops it again on release or a
// cancelled fork, through the hooks in pids_cgrp_subsys. The walks start at one state and follow
// css.parent upward, with counters that are atomic or changed with interrupts masked on the single
// processor. A charge must be dropped along the path it was added on, or the counters drift. The
// files read the counters and set the limit that later forks are measured against.
constexpr s64 PIDS_MAX = 32768 + 1; // "max": no limit

// counter holds the tasks charged to this group and its descendants, limit the highest count a
// fork may reach, events_limit the refused forks that started in this group.
struct pids_cgroup_state {
    cgroup_controller_state css;
    atomic64_t counter;
    atomic64_t limit;
    cgroup_file_slot events_file;
    atomic64_t events_limit;
};

// Null passes through, so pids_parent of the root state is null, which is what ends the walks.
static pids_cgroup_state *pids_of(cgroup_controller_state *css)
{
    return css ? container_of(css, pids_cgroup_state, css) : nullptr;
}

static pids_cgroup_state *pids_parent(pids_cgroup_state *p) { return pids_of(p->css.parent); }

static cgroup_controller_state *pids_state_alloc(cgroup_controller_state *)
{
    auto *p = static_cast<pids_cgroup_state *>(kzalloc(sizeof(pids_cgroup_state), GFP_KERNEL));
    if (!p)
        return ERR_PTR<cgroup_controller_state>(-ENOMEM);
    // kzalloc leaves the limit at 0, which would refuse the first fork in a new group, as 1 > 0.
    atomic64_set(&p->limit, PIDS_MAX);
    return &p->css;
}

static void pids_state_free(cgroup_controller_state *css) { kfree(pids_of(css)); }

static void pids_count_drop_one(pids_cgroup_state *p)
{
    WARN_ON_ONCE(atomic64_sub_return(1, &p->counter) < 0);
}

// The walks stop before the root state: it is never charged.
static void pids_count_drop(pids_cgroup_state *p)
{
    for (; pids_parent(p); p = pids_parent(p))
        pids_count_drop_one(p);
}

static void pids_count_add(pids_cgroup_state *p)
{
    for (; pids_parent(p); p = pids_parent(p))
        atomic64_add(1, &p->counter);
}

// Returns 0 with the whole path charged, or -EAGAIN with no charge left behind. A group at 3 of 10
// under a parent at 5 of 5 goes to 4 and the parent to 6, where the walk stops; the rollback
// restores 3 and 5.
static int pids_count_try_add(pids_cgroup_state *p)
{
    pids_cgroup_state *q;
    {
        // One processor: with interrupts masked the whole walk is one
        // atomic step, as each of its additions was.
        irq_save_guard irq;
        for (q = p; pids_parent(q); q = pids_parent(q)) {
            const s64 n = (s64)((u64)q->counter.counter + 1);
            q->counter.counter = n;
            if (n > q->limit.counter)
                break;
        }
    }
    // q still has a parent only if the walk broke off at a level over its limit.
    if (!pids_parent(q))
        return 0;
    for (pids_cgroup_state *r = p; r != q; r = pids_parent(r))
        pids_count_drop_one(r);
    // The refusing level stored its increment before the test, and the loop above stops short of
    // it.
    pids_count_drop_one(q);
    return -EAGAIN;
}

static pids_cgroup_state *pids_of_bundle(cgroup_css_bundle *cset)
{
    if (!cset)
        cset = task_css_bundle(get_current());
    return pids_of(cset->subsys[pids_cgrp_id]);
}

// A refusal is booked on the forking group, even when an ancestor's limit caused it. Only the
// group's first one is logged; later ones just count and notify.
static noinline int pids_fork_charge(pids_cgroup_state *p)
{
    int err = pids_count_try_add(p);
    if (!err)
        return 0;
    if (atomic64_add_return(1, &p->events_limit) == 1) {
        pr_info("cgroup: fork rejected by pids controller in ");
        kernfs_print_path_cont(p->css.cgrp->kn);
        pr_cont("\n");
    }
    cgroup_file_changed_notify(&p->events_file);
    return err;
}

// A task of the root group, never charged, costs only the test.
static __unguarded int pids_fork_check(task_struct *, cgroup_css_bundle *cset)
{
    // Without a bundle the current task's is used. A root state is fine here too: the walk ends
    // before its first step and returns 0.
    if (unlikely(!cset))
        return pids_fork_charge(pids_of_bundle(nullptr));
    pids_cgroup_state *p = pids_of(cset->subsys[pids_cgrp_id]);
    return pids_parent(p) ? pids_fork_charge(p) : 0;
}

static void pids_fork_undo(task_struct *, cgroup_css_bundle *cset) { pids_count_drop(pids_of_bundle(cset)); }

// The release's walk in one masked section, as pids_count_try_add's.
static noinline void pids_count_drop_charged(pids_cgroup_state *p)
{
    bool negative = false;
    {
        irq_save_guard irq;
        for (; pids_parent(p); p = pids_parent(p)) {
            const s64 n = (s64)((u64)p->counter.counter - 1);
            p->counter.counter = n;
            negative |= n < 0;
        }
    }
    // Reported after the guarded section, so the message is not printed with interrupts masked by
    // this function.
    WARN_ON_ONCE(negative);
}

static __unguarded void pids_task_release(task_struct *task)
{
    pids_cgroup_state *p = pids_of(task->cgroups->subsys[pids_cgrp_id]);
    if (pids_parent(p))
        pids_count_drop_charged(p);
}

static void pids_migrate(cgroup_migration_set *tset, bool undo)
{
    cgroup_controller_state *dst_css;
    for (task_struct *t = cgroup_taskset_begin(tset, &dst_css); t; t = cgroup_taskset_advance(tset, &dst_css)) {
        pids_cgroup_state *dst = pids_of(dst_css);
        pids_cgroup_state *src = pids_of(task_css_bundle(t)->subsys[pids_cgrp_id]);
        if (undo) {
            // The add comes before the drop, so ancestors shared by both groups never dip below
            // their true count. Limits are not tested, so a group may end up above its own.
            pids_count_add(src);
            pids_count_drop(dst);
        } else {
            pids_count_add(dst);
            pids_count_drop(src);
        }
    }
}

static int pids_migrate_check(cgroup_migration_set *tset)
{
    // The charges move already at this stage, so a migration that fails later must go through
    // pids_migrate_undo.
    pids_migrate(tset, false);
    return 0;
}

static void pids_migrate_undo(cgroup_migration_set *tset) { pids_migrate(tset, true); }

// ---- files ----

int pids_max_parse(char *buf, s64 *limit)
{
    buf = strim(buf);
    if (!strcmp(buf, "max")) {
        *limit = PIDS_MAX;
        return 0;
    }
    long long v;
    // Base 0 takes the prefix into account: "0x10" is 16 and "010" is 8.
    int err = kstrtoll(buf, 0, &v);
    if (err)
        return err;
    // The largest number is 32768; 32769 is refused because that value is kept for "max". 0 is
    // valid and refuses further forks.
    if (v < 0 || v >= PIDS_MAX)
        return -EINVAL;
    *limit = v;
    return 0;
}

static ssize_t pids_file_max_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    s64 limit;
    int err = pids_max_parse(buf, &limit);
    if (err)
        return err;
    // A limit below the current count removes no task. With 8 tasks and a limit of 5, forks fail
    // until the count has dropped to 4.
    atomic64_set(&pids_of(of_css(of))->limit, limit);
    return static_cast<ssize_t>(nbytes);
}

static pids_cgroup_state *pids_of_seq(seq_file *sf)
{
    return pids_of(of_css(static_cast<kernfs_open_handle *>(sf->private_data)));
}

static int pids_max_show(seq_file *sf, void *)
{
    s64 limit = atomic64_read(&pids_of_seq(sf)->limit);
    if (limit >= PIDS_MAX)
        seq_puts(sf, "max\n");
    else
        seq_printf(sf, "%lld\n", static_cast<long long>(limit));
    return 0;
}

static s64 pids_current_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return atomic64_read(&pids_of(css)->counter);
}

static int pids_events_show(seq_file *sf, void *)
{
    seq_printf(sf, "max %lld\n", static_cast<long long>(atomic64_read(&pids_of_seq(sf)->events_limit)));
    return 0;
}

static constinit cgroup_file_type pids_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = pids_max_show, .write = pids_file_max_write},
    {.name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_s64 = pids_current_read},
    {.name = "events", .flags = CFTYPE_NOT_ON_ROOT,
     .file_offset = offsetof(pids_cgroup_state, events_file), .seq_show = pids_events_show},
    {},
};

constinit cgroup_subsys pids_cgrp_subsys = {
    .css_alloc = pids_state_alloc,
    .css_free = pids_state_free,
    .can_attach = pids_migrate_check,
    .cancel_attach = pids_migrate_undo,
    .can_fork = pids_fork_check,
    .cancel_fork = pids_fork_undo,
    .release = pids_task_release,
    .threaded = true,
    .dfl_cftypes = pids_files,
    .legacy_cftypes = pids_files,
};
