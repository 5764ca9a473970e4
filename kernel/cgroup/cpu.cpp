// The cpu and cpuacct controllers: control-group records over the
// scheduler's task groups and CPU-use records. The scheduler does the work;
// this file gives each group a state that leads to them and turns the
// core's file calls into the scheduler's handlers.
#include <morvu/cgroup.h>
#include <morvu/cpu_controller.h>
#include <morvu/cputime.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/kernfs.h>
#include <morvu/sched.h>
#include <morvu/seq_buf.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include "../sched/sched.h"

// ---- cpu ----

struct cpu_cgroup_state {
    // The core holds only a pointer to this member; container_of steps back from it to the whole
    // record, so the css must stay embedded by value.
    cgroup_controller_state css;
    // Owned by the record for non-root groups: cpu_state_free frees it before the record itself.
    task_group *tg;
};

// The root state is static: the root task group exists before any cache.
static constinit cpu_cgroup_state cpu_root_state = {};

// Takes only a css made by cpu_state_alloc. container_of just subtracts an offset, so a null
// pointer or another controller's css would give a wild record.
static task_group *tg_of(cgroup_controller_state *css)
{
    return container_of(css, cpu_cgroup_state, css)->tg;
}

// A null parent means the root group, which uses the static record. Other groups get a zeroed heap
// record and a task group made under the parent's. Failures come back as encoded error pointers,
// not as null.
static cgroup_controller_state *cpu_state_alloc(cgroup_controller_state *parent)
{
    if (!parent) {
        cpu_root_state.tg = cpu_controller_alloc(nullptr);
        cpu_root_state.tg->css = &cpu_root_state.css;
        return &cpu_root_state.css;
    }
    auto *st = static_cast<cpu_cgroup_state *>(kzalloc(sizeof(cpu_cgroup_state), GFP_KERNEL));
    if (!st)
        return ERR_PTR<cgroup_controller_state>(-ENOMEM);
    task_group *tg = cpu_controller_alloc(tg_of(parent));
    if (IS_ERR(tg)) {
        // The record has no task group yet, so freeing it alone undoes everything done so far.
        kfree(st);
        return ERR_PTR<cgroup_controller_state>(PTR_ERR(tg));
    }
    // The link goes both ways: the scheduler gets from task group to css here, and tg_of gets from
    // css to task group through the next line.
    tg->css = &st->css;
    st->tg = tg;
    return &st->css;
}

static int cpu_state_online(cgroup_controller_state *css)
{
    // The root css has no parent, so the scheduler is handed null instead of a parent task group.
    cpu_controller_online(tg_of(css), css->parent ? tg_of(css->parent) : nullptr);
    return 0;
}

// Leaves the record and its tg pointer in place, because cpu_state_free looks the task group up
// again.
static void cpu_state_released(cgroup_controller_state *css) { cpu_controller_released(tg_of(css)); }

static void cpu_state_free(cgroup_controller_state *css)
{
    // The root record is static storage; passing it to kfree would corrupt the allocator.
    if (css == &cpu_root_state.css)
        return;
    // The task group is found through the record, so the record has to be freed last.
    cpu_controller_free(tg_of(css));
    kfree(container_of(css, cpu_cgroup_state, css));
}

// The scheduler's show handlers write into a seq_buf; every text they
// make is a few numbers long.
using tg_show = int (*)(task_group *, seq_buf *);
using tg_write = int (*)(task_group *, char *);

// Runs a scheduler handler against a stack buffer and copies the result to the file. Whatever
// nonzero code the handler returns, the reader gets -EOVERFLOW.
static int tg_show_into(seq_file *sf, task_group *tg, tg_show show)
{
    char text[160];
    seq_buf s;
    seq_buf_init(&s, text, sizeof(text));
    if (show(tg, &s))
        return -EOVERFLOW;
    // A full sequential buffer marks itself; the read retries larger.
    (void)seq_write(sf, text, seq_buf_used(&s));
    // Zero is returned even if the copy did not fit, since the overflow is recorded in sf rather
    // than in the return code.
    return 0;
}

// Reached through css_extra_stat_show: cgroup_cpu_stat_show calls it to append the scheduler's
// lines to cpu.stat.
static int cpu_extra_stat_show(seq_file *sf, cgroup_controller_state *css)
{
    return tg_show_into(sf, tg_of(css), cpu_controller_stat_show);
}

// Each task may go to a different group when a subtree's bundles change.
static int cpu_can_attach(cgroup_migration_set *tset)
{
    cgroup_controller_state *dst;
    for (task_struct *t = cgroup_taskset_begin(tset, &dst); t; t = cgroup_taskset_advance(tset, &dst)) {
        // The walk rewrites dst for each task, so tasks are asked about one at a time, as an array
        // of one. The first refusal ends the walk and is returned to the core.
        int ret = cpu_controller_can_attach(tg_of(dst), &t, 1);
        if (ret)
            return ret;
    }
    return 0;
}

// Returns nothing, so a move can't be refused here; any objection has to come from cpu_can_attach.
static void cpu_attach(cgroup_migration_set *tset)
{
    cgroup_controller_state *dst;
    for (task_struct *t = cgroup_taskset_begin(tset, &dst); t; t = cgroup_taskset_advance(tset, &dst))
        cpu_controller_attach(tg_of(dst), &t, 1);
}

static __unguarded void cpu_task_fork(task_struct *task)
{
    // Reads the group from the task's own bundle, so task->cgroups must already be set when this
    // runs.
    cpu_controller_fork(task, tg_of(task->cgroups->subsys[cpu_cgrp_id]));
}

// One show and one write wrapper per handler of the scheduler.
template <tg_show Show> int cpu_file_show(seq_file *sf, void *)
{
    // The open handle sits in private_data, and of_css leads from it to the css of the group whose
    // file is read.
    auto *of = static_cast<kernfs_open_handle *>(sf->private_data);
    return tg_show_into(sf, tg_of(of_css(of)), Show);
}

// The handler is a template argument, so each instance is a plain function whose address fits the
// write field of a file type.
template <tg_write Write> ssize_t cpu_file_write(kernfs_open_handle *of, char *buf, size_t nbytes, loff_t)
{
    int ret = Write(tg_of(of_css(of)), buf);
    // A handler's zero means success, and the whole buffer is then reported as consumed, so the
    // caller does not send a remainder.
    return ret ? ret : static_cast<ssize_t>(nbytes);
}

// Pastes _show and _write onto fn: CPU_RW("max", cpu_max, ...) yields cpu_file_show<cpu_max_show>
// and cpu_file_write<cpu_max_write>. Both handlers must exist under those names.
#define CPU_RW(fname, fn, fl)                                                                                      \
    {.name = fname, .flags = fl, .seq_show = cpu_file_show<fn##_show>, .write = cpu_file_write<fn##_write>}

// The empty last entry is needed: the table walks in files.cpp stop at the first empty name.
static constinit cgroup_file_type cpu_dfl_files[] = {
    CPU_RW("weight", cpu_weight, CFTYPE_NOT_ON_ROOT),
    CPU_RW("weight.nice", cpu_weight_nice, CFTYPE_NOT_ON_ROOT),
    CPU_RW("max", cpu_max, CFTYPE_NOT_ON_ROOT),
    {},
};

// With flags of 0 these files also appear in the root group, unlike the default-hierarchy set
// above.
static constinit cgroup_file_type cpu_legacy_files[] = {
    CPU_RW("shares", cpu_shares, 0),
    CPU_RW("cfs_quota_us", cpu_cfs_quota, 0),
    CPU_RW("cfs_period_us", cpu_cfs_period, 0),
    {.name = "stat", .seq_show = cpu_file_show<cpu_stat_show>},
    CPU_RW("rt_runtime_us", cpu_rt_runtime, 0),
    CPU_RW("rt_period_us", cpu_rt_period, 0),
    {},
};

#undef CPU_RW

constinit cgroup_subsys cpu_cgrp_subsys = {
    .css_alloc = cpu_state_alloc,
    .css_online = cpu_state_online,
    .css_released = cpu_state_released,
    .css_free = cpu_state_free,
    .css_extra_stat_show = cpu_extra_stat_show,
    .can_attach = cpu_can_attach,
    .attach = cpu_attach,
    .fork = cpu_task_fork,
    .early_init = true,
    .threaded = true,
    .dfl_cftypes = cpu_dfl_files,
    .legacy_cftypes = cpu_legacy_files,
};

// ---- cpuacct ----

struct cpuacct_cgroup_state {
    cgroup_controller_state css;
    cpuacct *ca;
};

static constinit cpuacct_cgroup_state cpuacct_root_state = {};

// Same rule as tg_of: the css must come from cpuacct_state_alloc.
static cpuacct *ca_of(cgroup_controller_state *css)
{
    return container_of(css, cpuacct_cgroup_state, css)->ca;
}

// Before start-up has made the root state, and for a task still being
// forked, the charges go to the root record.
cpuacct *task_cpuacct(const task_struct *task)
{
    cgroup_css_bundle *cset = task_css_bundle(task);
    // Two lookups can come up empty, the bundle and its cpuacct slot; either one leads to
    // root_cpuacct, so callers always get a record to charge.
    cgroup_controller_state *css = cset ? cset->subsys[cpuacct_cgrp_id] : nullptr;
    return css ? ca_of(css) : &root_cpuacct;
}

// Follows the pattern of cpu_state_alloc, but sets no pointer from the cpuacct record back to the
// css.
static cgroup_controller_state *cpuacct_state_alloc(cgroup_controller_state *parent)
{
    if (!parent) {
        cpuacct_root_state.ca = cpuacct_group_alloc(nullptr);
        return &cpuacct_root_state.css;
    }
    auto *st = static_cast<cpuacct_cgroup_state *>(kzalloc(sizeof(cpuacct_cgroup_state), GFP_KERNEL));
    if (!st)
        return ERR_PTR<cgroup_controller_state>(-ENOMEM);
    cpuacct *ca = cpuacct_group_alloc(ca_of(parent));
    if (IS_ERR(ca)) {
        kfree(st);
        return ERR_PTR<cgroup_controller_state>(PTR_ERR(ca));
    }
    st->ca = ca;
    return &st->css;
}

static void cpuacct_state_free(cgroup_controller_state *css)
{
    // The root record is static and must never reach kfree.
    if (css == &cpuacct_root_state.css)
        return;
    cpuacct_group_free(ca_of(css));
    kfree(container_of(css, cpuacct_cgroup_state, css));
}

static u64 cpuacct_usage_file_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return cpuacct_usage_read(ca_of(css));
}

// The scheduler's return code passes through unchanged; cgroup_iface_write turns a zero into the
// byte count.
static int cpuacct_usage_file_write(cgroup_controller_state *css, cgroup_file_type *, u64 val)
{
    return cpuacct_usage_write(ca_of(css), val);
}

static u64 cpuacct_user_file_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return cpuacct_usage_user_read(ca_of(css));
}

static u64 cpuacct_sys_file_read(cgroup_controller_state *css, cgroup_file_type *)
{
    return cpuacct_usage_sys_read(ca_of(css));
}

using ca_show = int (*)(seq_file *, cpuacct *);

// These handlers print straight into the seq_file, so they need no stack buffer like the one in
// tg_show_into.
template <ca_show Show> int cpuacct_file_show(seq_file *sf, void *)
{
    return Show(sf, ca_of(of_css(static_cast<kernfs_open_handle *>(sf->private_data))));
}

// Access follows from the callbacks set: usage has a reader and a writer and gets mode 0644, while
// the read-only entries get 0444.
static constinit cgroup_file_type cpuacct_legacy_files[] = {
    {.name = "usage", .read_u64 = cpuacct_usage_file_read, .write_u64 = cpuacct_usage_file_write},
    {.name = "usage_user", .read_u64 = cpuacct_user_file_read},
    {.name = "usage_sys", .read_u64 = cpuacct_sys_file_read},
    {.name = "usage_percpu", .seq_show = cpuacct_file_show<cpuacct_percpu_show>},
    {.name = "usage_percpu_user", .seq_show = cpuacct_file_show<cpuacct_percpu_user_show>},
    {.name = "usage_percpu_sys", .seq_show = cpuacct_file_show<cpuacct_percpu_sys_show>},
    {.name = "usage_all", .seq_show = cpuacct_file_show<cpuacct_all_show>},
    {.name = "stat", .seq_show = cpuacct_file_show<cpuacct_stats_show>},
    {},
};

// No default-hierarchy files: the controller is inhibited there.
constinit cgroup_subsys cpuacct_cgrp_subsys = {
    .css_alloc = cpuacct_state_alloc,
    .css_free = cpuacct_state_free,
    .early_init = true,
    .legacy_cftypes = cpuacct_legacy_files,
};
