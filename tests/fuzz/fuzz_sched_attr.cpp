// Fuzzed user records through the attribute call into the policy change of
// a sleeping task: the result is 0 or one of the documented errors, a
// refused record changes nothing, and an accepted one leaves the task's
// priorities and class consistent with its policy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam.h"
#include "seam_pools.h"
#include "seam_sched.h"
#include "seam_pid.h"
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include "../../kernel/sched/sched.h"

namespace {

task_struct target;

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    seam_current_task = &init_task;
    seam_cred_caches_init();
    sched_startup();
    target.cred = target.real_cred = &init_credentials;
    seam_task_pid_attach(&target, 7);
    target.signal = &init_signals;
    target.sighand = &init_sighand;
    target.cpus_mask = 1;
    INIT_LIST_HEAD(&target.thread_group);
    list_add_tail(&target.tasks, &init_task.tasks);
    atomic_set(&target.usage, 1);
}

void reset_target()
{
    target.policy = SCHED_NORMAL;
    target.static_prio = target.normal_prio = target.prio = DEFAULT_PRIO;
    target.rt_priority = 0;
    target.sched_flags = 0;
    target.sched_class = &fair_sched_class;
    target.state = TASK_NEW;
    target.se.load = {1024, 4194304};
    (void)sched_task_fork_init(0, &target);
    sched_task_fork_group_attach(&target, nullptr);
    target.state = TASK_INTERRUPTIBLE;
    // Each input starts with no deadline bandwidth admitted.
    runqueue.dl.admission.total_bw = 0;
    runqueue.dl.this_bw = 0;
    runqueue.dl.running_bw = 0;
}

struct sched_snapshot {
    unsigned int policy, rt_priority;
    int prio, static_prio, normal_prio;
    u8 flags;
    u32 weight;
    const sched_class_ops *cls;
    u64 dl_runtime, dl_deadline, dl_period;
};

sched_snapshot snapshot(const task_struct *t)
{
    sched_snapshot s;
    memset(&s, 0, sizeof(s)); // padding too: snapshots are compared bytewise
    s.policy = t->policy;
    s.rt_priority = t->rt_priority;
    s.prio = t->prio;
    s.static_prio = t->static_prio;
    s.normal_prio = t->normal_prio;
    s.flags = t->sched_flags;
    s.weight = t->se.load.weight;
    s.cls = t->sched_class;
    s.dl_runtime = t->dl.dl_runtime;
    s.dl_deadline = t->dl.dl_deadline;
    s.dl_period = t->dl.dl_period;
    return s;
}

bool same(const sched_snapshot &a, const sched_snapshot &b) { return !memcmp(&a, &b, sizeof(a)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    start_once();
    reset_target();
    // The first byte chooses the caller's privilege and the call's flags.
    seam_capable = data[0] & 1;
    unsigned int flags = (data[0] & 2) ? data[0] >> 2 : 0;
    data++;
    size--;
    alignas(8) static uint8_t record[4200];
    memset(record, 0, sizeof(record));
    size_t n = size < sizeof(record) ? size : sizeof(record);
    memcpy(record, data, n);
    // User memory ends where the input does.
    seam_set_user_fault(record + n);
    sched_snapshot before = snapshot(&target);
    long ret = sched_attr_set_syscall(target.pid, reinterpret_cast<sched_attr_rec *>(record), flags);
    seam_set_user_fault(nullptr);
    sched_snapshot after = snapshot(&target);
    switch (ret) {
    case 0:
        break;
    case -EINVAL:
    case -EPERM:
    case -E2BIG:
    case -EFAULT:
    case -EOPNOTSUPP:
    case -EBUSY:
        if (!same(before, after))
            abort();
        return 0;
    default:
        abort();
    }
    // Accepted: the class follows the effective priority, which follows
    // the policy.
    int policy = (int)target.policy;
    if (!valid_policy(policy))
        abort();
    if (rt_policy(policy)) {
        if (target.rt_priority < 1 || target.rt_priority > 99 || target.prio != 99 - (int)target.rt_priority ||
            target.sched_class != &rt_sched_class)
            abort();
    } else if (fair_policy(policy)) {
        if (target.prio != target.static_prio || target.static_prio < 100 || target.static_prio > 139 ||
            target.sched_class != &fair_sched_class)
            abort();
        u32 want = policy == SCHED_IDLE ? 3 : fair_nice_weights[target.static_prio - 100];
        if (target.se.load.weight != want)
            abort();
    } else {
        // Admitted: within the share, and its parameters as validated.
        if (target.prio != -1 || target.sched_class != &dl_sched_class || !target.dl.dl_runtime ||
            target.dl.dl_runtime > target.dl.dl_deadline || target.dl.dl_deadline > target.dl.dl_period ||
            runqueue.dl.admission.total_bw > runqueue.dl.admission.bw)
            abort();
    }
    if (!seam_capable && (target.sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT) !=
                             (before.flags & SCHED_FLAG_RESET_ON_FORK_BIT) &&
        !(target.sched_flags & SCHED_FLAG_RESET_ON_FORK_BIT))
        abort();
    return 0;
}
