// The CPU controller: the control-group callbacks over task groups, and the
// handlers of its files. A show handler writes the file's text into a
// sequential buffer; a write handler gets the text written (terminated)
// and returns 0 or an error. The control-group core attaches them.
#include "sched.h"
#include <morvu/cpu_controller.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kstrtox.h>
#include <morvu/seq_buf.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

constexpr u64 RUNTIME_INF = ~0ULL;
constexpr u64 WEIGHT_DEFAULT = 100;
constexpr u64 WEIGHT_MIN = 1;
constexpr u64 WEIGHT_MAX = 10000;
constexpr unsigned long MAX_SHARES = 1UL << 18;

// Callbacks.

task_group *cpu_controller_alloc(task_group *parent)
{
    if (!parent)
        return &root_task_group;
    return task_group_create(parent);
}

void cpu_controller_online(task_group *tg, task_group *parent)
{
    if (parent)
        task_group_online(tg, parent);
}

void cpu_controller_released(task_group *tg) { task_group_release(tg); }

void cpu_controller_free(task_group *tg) { task_group_free(tg); }

int cpu_controller_can_attach(task_group *tg, task_struct *const *tasks, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++) {
        task_struct *p = tasks[i];
        if (!rt_group_can_attach(tg, p))
            return -EINVAL;
        // A task still being created is not yet the scheduler's to move.
        irq_save_guard irq;
        if (p->state & TASK_NEW)
            return -EINVAL;
    }
    return 0;
}

void cpu_controller_attach(task_group *tg, task_struct *const *tasks, unsigned int count)
{
    for (unsigned int i = 0; i < count; i++)
        task_group_move_task(tasks[i], tg);
}

// The general fork step: a migrating task waits, and its class makes the
// change.
static noinline void cpu_controller_fork_general(task_struct *p, task_group *tg)
{
    unsigned long flags = rq_lock_task(p);
    p->sched_task_group = tg;
    if (p->sched_class->group_change)
        p->sched_class->group_change(p, 0);
    else
        task_point_at_group(p, tg);
    rq_unlock(flags);
}

// A task not yet queued: pointing it at its group reads no clock. The
// usual one, a fair task not migrating, takes the fair class's step in line.
// The fork's group step has already pointed the child at the group its
// parent runs in; only a child cloned elsewhere is pointed again. The depth
// is set either way, as the parent's may predate its own class change.
__unguarded void cpu_controller_fork(task_struct *p, task_group *tg)
{
    const unsigned long flags = arch_local_irq_save();
    // The fair class is the one whose group change is fair_group_change.
    if (unlikely(READ_ONCE(p->on_rq) == 2 || p->sched_class != &fair_sched_class)) {
        arch_local_irq_restore(flags);
        return cpu_controller_fork_general(p, tg);
    }
    const fair_entity *parent = p->se.parent;
    if (p->sched_task_group != tg) {
        p->sched_task_group = tg;
        task_point_at_group(p, tg);
        parent = p->se.parent;
    }
    p->se.depth = parent ? parent->depth + 1 : 0;
    arch_local_irq_restore(flags);
}

static s64 quota_us(const task_group *tg)
{
    u64 quota = tg->fair_bw.quota;
    return quota == RUNTIME_INF ? -1 : (s64)(quota / NSEC_PER_USEC);
}

static u64 period_us(const task_group *tg) { return tg->fair_bw.period / NSEC_PER_USEC; }

int cpu_controller_stat_show(task_group *tg, seq_buf *s)
{
    const fair_bandwidth *b = &tg->fair_bw;
    return seq_buf_printf(s, "nr_periods %d\nnr_throttled %d\nthrottled_usec %llu\n", (int)b->nr_periods,
                          (int)b->nr_throttled, (unsigned long long)(b->throttled_time / NSEC_PER_USEC));
}

// Numbers as the control-group core hands them over: the whole text, blanks
// around it ignored.

static int parse_u64(char *buf, u64 *v)
{
    unsigned long long x;
    int ret = kstrtoull(strim(buf), 0, &x);
    *v = x;
    return ret;
}

static int parse_s64(char *buf, s64 *v)
{
    long long x;
    int ret = kstrtoll(strim(buf), 0, &x);
    *v = x;
    return ret;
}

// Unified hierarchy.

int cpu_weight_show(task_group *tg, seq_buf *s)
{
    u64 weight = tg->shares;
    return seq_buf_printf(s, "%llu\n", (unsigned long long)((weight * WEIGHT_DEFAULT + 512) / 1024));
}

int cpu_weight_write(task_group *tg, char *buf)
{
    u64 weight;
    int ret = parse_u64(buf, &weight);
    if (ret)
        return ret;
    if (weight < WEIGHT_MIN || weight > WEIGHT_MAX)
        return -ERANGE;
    return fair_group_shares_set(tg, (unsigned long)((weight * 1024 + WEIGHT_DEFAULT / 2) / WEIGHT_DEFAULT));
}

int cpu_weight_nice_show(task_group *tg, seq_buf *s)
{
    s64 weight = (s64)tg->shares;
    s64 last = 0x7fffffff;
    int idx = 0;
    for (; idx < 40; idx++) {
        s64 delta = (s64)fair_nice_weights[idx] - weight;
        if (delta < 0)
            delta = -delta;
        if (delta >= last)
            break;
        last = delta;
    }
    return seq_buf_printf(s, "%d\n", idx - 1 - 20);
}

int cpu_weight_nice_write(task_group *tg, char *buf)
{
    s64 nice;
    int ret = parse_s64(buf, &nice);
    if (ret)
        return ret;
    if (nice < -20 || nice > 19)
        return -ERANGE;
    return fair_group_shares_set(tg, fair_nice_weights[nice + 20]);
}

int cpu_max_show(task_group *tg, seq_buf *s)
{
    s64 quota = quota_us(tg);
    int ret = quota < 0 ? seq_buf_append_str(s, "max") : seq_buf_printf(s, "%lld", (long long)quota);
    return ret ? ret : seq_buf_printf(s, " %lld\n", (long long)period_us(tg));
}

int cpu_max_write(task_group *tg, char *buf)
{
    char tok[21];
    unsigned long long period = period_us(tg);
    if (sscanf(buf, "%20s %llu", tok, &period) < 1)
        return -EINVAL;
    // µs to ns must not wrap into a small limit.
    if (period > ~0ULL / NSEC_PER_USEC)
        return -EINVAL;
    u64 quota;
    unsigned long long q;
    if (!kstrtoull(tok, 10, &q)) {
        if (q > ~0ULL / NSEC_PER_USEC)
            return -EINVAL;
        quota = q * NSEC_PER_USEC;
    } else if (!strcmp(tok, "max")) {
        quota = RUNTIME_INF;
    } else {
        return -EINVAL;
    }
    return fair_bandwidth_set(tg, period * NSEC_PER_USEC, quota);
}

// Legacy hierarchy.

int cpu_shares_show(task_group *tg, seq_buf *s)
{
    return seq_buf_printf(s, "%llu\n", (unsigned long long)tg->shares);
}

int cpu_shares_write(task_group *tg, char *buf)
{
    u64 shares;
    int ret = parse_u64(buf, &shares);
    if (ret)
        return ret;
    if (shares > 0xffffffffULL)
        shares = MAX_SHARES;
    return fair_group_shares_set(tg, (unsigned long)shares);
}

int cpu_cfs_quota_show(task_group *tg, seq_buf *s) { return seq_buf_printf(s, "%lld\n", (long long)quota_us(tg)); }

int cpu_cfs_quota_write(task_group *tg, char *buf)
{
    s64 us;
    int ret = parse_s64(buf, &us);
    if (ret)
        return ret;
    u64 quota = RUNTIME_INF;
    if (us >= 0) {
        if ((u64)us > ~0ULL / NSEC_PER_USEC)
            return -EINVAL;
        quota = (u64)us * NSEC_PER_USEC;
    }
    return fair_bandwidth_set(tg, tg->fair_bw.period, quota);
}

int cpu_cfs_period_show(task_group *tg, seq_buf *s)
{
    return seq_buf_printf(s, "%llu\n", (unsigned long long)period_us(tg));
}

int cpu_cfs_period_write(task_group *tg, char *buf)
{
    s64 us;
    int ret = parse_s64(buf, &us);
    if (ret)
        return ret;
    if (us < 0 || (u64)us > ~0ULL / NSEC_PER_USEC)
        return -EINVAL;
    return fair_bandwidth_set(tg, (u64)us * NSEC_PER_USEC, tg->fair_bw.quota);
}

int cpu_stat_show(task_group *tg, seq_buf *s)
{
    const fair_bandwidth *b = &tg->fair_bw;
    return seq_buf_printf(s, "nr_periods %d\nnr_throttled %d\nthrottled_time %llu\n", (int)b->nr_periods,
                          (int)b->nr_throttled, (unsigned long long)b->throttled_time);
}

int cpu_rt_runtime_show(task_group *tg, seq_buf *s)
{
    return seq_buf_printf(s, "%lld\n", (long long)rt_group_runtime_us(tg));
}

int cpu_rt_runtime_write(task_group *tg, char *buf)
{
    s64 us;
    int ret = parse_s64(buf, &us);
    return ret ? ret : rt_group_set_runtime(tg, us);
}

int cpu_rt_period_show(task_group *tg, seq_buf *s)
{
    return seq_buf_printf(s, "%llu\n", (unsigned long long)rt_group_period_us(tg));
}

int cpu_rt_period_write(task_group *tg, char *buf)
{
    u64 us;
    int ret = parse_u64(buf, &us);
    return ret ? ret : rt_group_set_period(tg, us);
}
