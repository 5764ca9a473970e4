// Fuzzed text through every write handler of the CPU controller, on a
// small group tree (root, a, b below a, c below root) with a FIFO task in
// b: the result is 0 or one of the documented errors, and a refused write
// changes no group.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include "host_names.h"
#include "seam.h"
#include "seam_sched.h"
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/cpu_controller.h>
#include <morvu/hrtimer.h>
#include "../../kernel/sched/sched.h"

namespace {

task_group *groups[4];
task_struct fifo;

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    seam_current_task = &init_task;
    sched_startup();
    // A quota starts the group's period timer, which needs the clock bases.
    hrtimer_boot_init();
    groups[0] = &root_task_group;
    task_group *parents[4] = {nullptr, &root_task_group, nullptr, &root_task_group};
    for (int i = 1; i < 4; i++) {
        task_group *parent = i == 2 ? groups[1] : parents[i];
        groups[i] = task_group_create(parent);
        if (IS_ERR(groups[i]))
            abort();
        task_group_online(groups[i], parent);
    }
    if (rt_group_set_runtime(groups[1], 300000) || rt_group_set_runtime(groups[2], 100000))
        abort();
    fifo.pid = 9;
    fifo.signal = &init_signals;
    fifo.sighand = &init_sighand;
    fifo.cpus_mask = 1;
    INIT_LIST_HEAD(&fifo.thread_group);
    list_add_tail(&fifo.tasks, &init_task.tasks);
    atomic_set(&fifo.usage, 1);
    fifo.static_prio = fifo.normal_prio = fifo.prio = DEFAULT_PRIO;
    fifo.policy = SCHED_NORMAL;
    fifo.sched_class = &fair_sched_class;
    fifo.se.load = {1024, 4194304};
    if (sched_task_fork_init(0, &fifo))
        abort();
    sched_task_fork_group_attach(&fifo, nullptr);
    fifo.state = TASK_INTERRUPTIBLE;
    sched_attr_rec a = {};
    a.sched_policy = SCHED_FIFO;
    a.sched_priority = 10;
    if (sched_policy_set(&fifo, &a, false, false))
        abort();
    task_group_move_task(&fifo, groups[2]);
}

struct group_snapshot {
    unsigned long shares;
    u64 period, quota, runtime, hierarchical;
    int runtime_enabled;
    u64 rt_period, rt_runtime, rt_queue_runtime;
};

void snapshot(group_snapshot *s)
{
    for (int i = 0; i < 4; i++) {
        task_group *tg = groups[i];
        memset(&s[i], 0, sizeof(s[i]));
        s[i].shares = tg->shares;
        s[i].period = tg->fair_bw.period;
        s[i].quota = tg->fair_bw.quota;
        s[i].runtime = tg->fair_bw.runtime;
        s[i].hierarchical = tg->fair_bw.hierarchical_quota;
        s[i].runtime_enabled = tg->fq[0]->runtime_enabled;
        s[i].rt_period = tg->rt_bandwidth.rt_period;
        s[i].rt_runtime = tg->rt_bandwidth.rt_runtime;
        s[i].rt_queue_runtime = tg->rt_rq[0]->rt_runtime;
    }
}

using write_fn = int (*)(task_group *, char *);
constexpr write_fn handlers[] = {
    cpu_weight_write,      cpu_weight_nice_write, cpu_max_write,        cpu_shares_write,
    cpu_cfs_quota_write,   cpu_cfs_period_write,  cpu_rt_runtime_write, cpu_rt_period_write,
};
static_assert(sizeof(handlers) / sizeof(handlers[0]) == 8);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    start_once();
    // The first byte: handler (3 bits), group (2 bits), hierarchy (1 bit).
    write_fn fn = handlers[data[0] & 7];
    task_group *tg = groups[(data[0] >> 3) & 3];
    cpu_cgrp_subsys_on_dfl_key = !(data[0] & 0x20);
    static char text[256];
    size_t n = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
    memcpy(text, data + 1, n);
    text[n] = 0;
    group_snapshot before[4], after[4];
    snapshot(before);
    int ret = fn(tg, text);
    snapshot(after);
    switch (ret) {
    case 0:
        break;
    case -EINVAL:
    case -ERANGE:
    case -EBUSY:
        if (memcmp(before, after, sizeof(before))) {
            // State carries over between inputs: say what changed.
            for (int i = 0; i < 4; i++)
                if (memcmp(&before[i], &after[i], sizeof(before[i])))
                    fprintf(stderr, "group %d changed by a refused write (%d)\n", i, ret);
            abort();
        }
        break;
    default:
        abort();
    }
    // Whatever was accepted keeps the limits within their ranges.
    for (int i = 0; i < 4; i++) {
        if (after[i].shares < 2 || after[i].shares > 262144)
            abort();
        if (after[i].period < 1000000 || after[i].period > 1000000000)
            abort();
        if (after[i].rt_runtime != ~0ULL && after[i].rt_runtime > after[i].rt_period)
            abort();
    }
    return 0;
}
