// CPU-time accounting: every tick charges 10 ms to the interrupted task and
// to one of the processor's categories; reported user and system times are
// the tick samples scaled to the exact run time and kept monotonic.
#include "sched.h"
#include <morvu/cputime.h>

constinit kernel_cpustat kcpustat = {};

constexpr unsigned int IRQ_BITS_MASK = 0xffff00;

// The running CPU-time totals of the group's CPU timers; callers check that
// they run. Field 0 user, 1 system, 2 run time.
void group_cputime_running_add(signal_group *sig, int field, u64 ns)
{
    u64 *slot = field == 0 ? &sig->cputimer.utime : field == 1 ? &sig->cputimer.stime : &sig->cputimer.sum_exec_runtime;
    // A 64-bit add made atomic by masking: the tick updates these too.
    irq_save_guard irq;
    *slot += ns;
}

void task_groups_charge_slow(task_struct *p, u64 delta)
{
    cpuacct_add_runtime(p, delta);
    if (!cgroup_task_in_root(p))
        cgroup_cputime_account(task_dfl_cgroup(p), delta);
}

static noinline void groups_category_add(task_struct *p, cpu_usage_stat index, u64 ns)
{
    cpuacct_category_add(p, index, ns);
    if (!cgroup_task_in_root(p))
        cgroup_cputime_account_field(task_dfl_cgroup(p), index, ns);
}

// The root's categories are the processor's own.
static __always_inline void category_add(task_struct *p, cpu_usage_stat index, u64 ns)
{
    kcpustat.cpustat[index] += ns;
    if (unlikely(!task_in_boot_bundle(p)))
        groups_category_add(p, index, ns);
}

void cputime_user_add(task_struct *p, u64 ns)
{
    p->utime += ns;
    if (unlikely(p->signal->cputimer.active))
        group_cputime_running_add(p->signal, 0, ns);
    category_add(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, ns);
}

void cputime_guest_add(task_struct *p, u64 ns)
{
    p->utime += ns;
    p->gtime += ns;
    if (unlikely(p->signal->cputimer.active))
        group_cputime_running_add(p->signal, 0, ns);
    if (task_nice(p) > 0) {
        category_add(p, CPUTIME_NICE, ns);
        kcpustat.cpustat[CPUTIME_GUEST_NICE] += ns;
    } else {
        category_add(p, CPUTIME_USER, ns);
        kcpustat.cpustat[CPUTIME_GUEST] += ns;
    }
}

static __always_inline void system_index_add(task_struct *p, u64 ns, cpu_usage_stat index)
{
    p->stime += ns;
    if (unlikely(p->signal->cputimer.active))
        group_cputime_running_add(p->signal, 1, ns);
    category_add(p, index, ns);
}

void cputime_system_index_add(task_struct *p, u64 ns, cpu_usage_stat index) { system_index_add(p, ns, index); }

// The offset is the hard-interrupt level of the caller itself (the tick).
static __always_inline void system_add(task_struct *p, unsigned int hardirq_offset, u64 ns)
{
    unsigned int pc = preempt_count();
    if ((p->flags & PF_VCPU) && (pc & IRQ_BITS_MASK) == hardirq_offset) {
        cputime_guest_add(p, ns);
        return;
    }
    cpu_usage_stat index;
    if ((pc & HARDIRQ_MASK) != hardirq_offset)
        index = CPUTIME_IRQ;
    else if (pc & SOFTIRQ_OFFSET)
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    system_index_add(p, ns, index);
}

void cputime_system_add(task_struct *p, unsigned int hardirq_offset, u64 ns) { system_add(p, hardirq_offset, ns); }

// Every tick but a system-time one over a task.
static noinline void tick_cputime_other(task_struct *p, int user_tick, unsigned int level)
{
    if (user_tick) {
        cputime_user_add(p, TICK_NSEC);
    } else if (level != HARDIRQ_OFFSET) {
        // Over another interrupt or a bottom half.
        system_add(p, HARDIRQ_OFFSET, TICK_NSEC);
    } else if (p == runqueue.idle) {
        if (atomic_read(&runqueue.nr_iowait) > 0)
            kcpustat.cpustat[CPUTIME_IOWAIT] += TICK_NSEC;
        else
            kcpustat.cpustat[CPUTIME_IDLE] += TICK_NSEC;
    } else {
        cputime_guest_add(p, TICK_NSEC);
    }
}

__unguarded void tick_cputime_account(task_struct *p, int user_tick)
{
    const unsigned int level = preempt_count() & IRQ_BITS_MASK;
    // The tick's own level over a task in the kernel, not a guest: system
    // time, whose slot is known; the two plain sums before anything that
    // calls.
    if (unlikely(user_tick || level != HARDIRQ_OFFSET || p == runqueue.idle || (p->flags & PF_VCPU)))
        return tick_cputime_other(p, user_tick, level);
    kcpustat.cpustat[CPUTIME_SYSTEM] += TICK_NSEC;
    p->stime += TICK_NSEC;
    if (unlikely(p->signal->cputimer.active))
        group_cputime_running_add(p->signal, 1, TICK_NSEC);
    if (unlikely(!task_in_boot_bundle(p)))
        groups_category_add(p, CPUTIME_SYSTEM, TICK_NSEC);
}

static void group_sum_once(task_struct *p, task_cputime *times)
{
    signal_group *sig = p->signal;
    times->utime = sig->utime;
    times->stime = sig->stime;
    times->sum_exec_runtime = sig->sum_sched_runtime;
    list_head *pos;
    list_for_each(pos, &sig->thread_head) {
        task_struct *t = list_entry(pos, task_struct, thread_node);
        times->utime += t->utime;
        times->stime += t->stime;
        unsigned long flags = rq_lock_task(t);
        times->sum_exec_runtime += t->se.run_time;
        rq_unlock(flags);
    }
}

void group_cputime_sum(task_struct *p, task_cputime *times)
{
    signal_group *sig = p->signal;
    if (sig == get_current()->signal)
        (void)task_runtime_now(get_current());
    // Lockless first; if a writer interfered, again with writers held off.
    u32 seq = __atomic_load_n(&sig->stats_seq, __ATOMIC_ACQUIRE);
    if (!(seq & 1)) {
        group_sum_once(p, times);
        if (__atomic_load_n(&sig->stats_seq, __ATOMIC_ACQUIRE) == seq)
            return;
    }
    irq_save_guard irq;
    group_sum_once(p, times);
}

// a * b / c exactly, through a 128-bit product; the quotient is taken
// modulo 2^64. (The library's mul_u64_u64_div_u64 drops low bits when the
// product is wide; the scaling must not.)
static u64 mul_u64_u64_div_exact(u64 a, u64 b, u64 c)
{
    u64 a_lo = (u32)a, a_hi = a >> 32, b_lo = (u32)b, b_hi = b >> 32;
    u64 p0 = a_lo * b_lo, p1 = a_lo * b_hi, p2 = a_hi * b_lo, p3 = a_hi * b_hi;
    u64 mid = (p0 >> 32) + (u32)p1 + (u32)p2;
    u64 lo = (mid << 32) | (u32)p0;
    u64 hi = p3 + (p1 >> 32) + (p2 >> 32) + (mid >> 32);
    if (!hi)
        return lo / c;
    u64 q = 0, rem = 0;
    for (int i = 127; i >= 0; i--) {
        u64 bit = i >= 64 ? (hi >> (i - 64)) & 1 : (lo >> i) & 1;
        bool carry = rem >> 63;
        rem = (rem << 1) | bit;
        q <<= 1;
        if (carry || rem >= c) {
            rem -= c;
            q |= 1;
        }
    }
    return q;
}

void cputime_scale_monotonic(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st)
{
    irq_save_guard irq;
    u64 rtime = curr->sum_exec_runtime;
    if (prev->stime + prev->utime < rtime) {
        u64 stime = curr->stime, utime = curr->utime;
        if (stime == 0)
            utime = rtime;
        else if (utime == 0)
            stime = rtime;
        else
            stime = mul_u64_u64_div_exact(stime, rtime, stime + utime);
        if (stime < prev->stime)
            stime = prev->stime;
        utime = rtime - stime;
        if (utime < prev->utime) {
            utime = prev->utime;
            stime = rtime - utime;
        }
        prev->stime = stime;
        prev->utime = utime;
    }
    *ut = prev->utime;
    *st = prev->stime;
}

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    task_cputime sample = {p->stime, p->utime, p->se.run_time};
    cputime_scale_monotonic(&sample, &p->prev_times, ut, st);
}

void group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    task_cputime sample;
    group_cputime_sum(p, &sample);
    cputime_scale_monotonic(&sample, &p->signal->prev_times, ut, st);
}
