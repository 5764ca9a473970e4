// The cpuacct controller's records: CPU use per control group, charged by
// the classes as run time accrues and by the tick per category. Only the
// root group exists until control groups do; its categories are the
// processor's own.
#include "sched.h"
#include <morvu/cputime.h>
#include <morvu/seq_file.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Allocates, frees, reads, resets and prints the CPU-use records. The show functions go through
// the read functions, which mask interrupts so that the tick cannot change a counter in the middle
// of a read. The root record borrows the processor's kcpustat, while an allocated group owns its
// own cpustat, and both freeing and resetting depend on that difference.
constinit cpuacct root_cpuacct = {0, &kcpustat, nullptr};

static constexpr u64 NSEC_PER_USER_TICK = 10000000;

// The root's categories are the processor's, already charged.
cpuacct *cpuacct_group_alloc(cpuacct *parent)
{
    // With no parent there is nothing to allocate: the caller gets the static root. Failure comes
    // back as an ERR_PTR, not as null.
    if (!parent)
        return &root_cpuacct;
    auto *ca = static_cast<cpuacct *>(kzalloc(sizeof(cpuacct), GFP_KERNEL));
    if (!ca)
        return static_cast<cpuacct *>(ERR_PTR(-ENOMEM));
    ca->cpustat = static_cast<kernel_cpustat *>(kzalloc(sizeof(kernel_cpustat), GFP_KERNEL));
    if (!ca->cpustat) {
        // The record is not yet visible to anyone, so it can simply be freed.
        kfree(ca);
        return static_cast<cpuacct *>(ERR_PTR(-ENOMEM));
    }
    ca->parent = parent;
    return ca;
}

void cpuacct_group_free(cpuacct *ca)
{
    if (ca == &root_cpuacct)
        return;
    kfree(ca->cpustat);
    kfree(ca);
}

u64 cpuacct_usage_read(cpuacct *ca)
{
    irq_save_guard irq;
    return ca->usage;
}

int cpuacct_usage_write(cpuacct *ca, u64 val)
{
    // A write can only reset; any value but zero is refused.
    if (val)
        return -EINVAL;
    irq_save_guard irq;
    ca->usage = 0;
    // The root's categories are kcpustat itself, so clearing them here would wipe the
    // processor-wide times.
    if (ca != &root_cpuacct) {
        u64 *s = ca->cpustat->cpustat;
        s[CPUTIME_USER] = s[CPUTIME_NICE] = s[CPUTIME_SYSTEM] = s[CPUTIME_SOFTIRQ] = s[CPUTIME_IRQ] = 0;
    }
    return 0;
}

static u64 user_of(const cpuacct *ca)
{
    const u64 *s = ca->cpustat->cpustat;
    return s[CPUTIME_USER] + s[CPUTIME_NICE];
}

static u64 sys_of(const cpuacct *ca)
{
    const u64 *s = ca->cpustat->cpustat;
    return s[CPUTIME_SYSTEM] + s[CPUTIME_IRQ] + s[CPUTIME_SOFTIRQ];
}

u64 cpuacct_usage_user_read(cpuacct *ca)
{
    irq_save_guard irq;
    return user_of(ca);
}

u64 cpuacct_usage_sys_read(cpuacct *ca)
{
    irq_save_guard irq;
    return sys_of(ca);
}

int cpuacct_percpu_show(seq_file *m, cpuacct *ca)
{
    seq_printf(m, "%llu ", cpuacct_usage_read(ca));
    seq_printf(m, "\n");
    return 0;
}

int cpuacct_percpu_user_show(seq_file *m, cpuacct *ca)
{
    seq_printf(m, "%llu ", cpuacct_usage_user_read(ca));
    seq_printf(m, "\n");
    return 0;
}

int cpuacct_percpu_sys_show(seq_file *m, cpuacct *ca)
{
    seq_printf(m, "%llu ", cpuacct_usage_sys_read(ca));
    seq_printf(m, "\n");
    return 0;
}

int cpuacct_all_show(seq_file *m, cpuacct *ca)
{
    seq_printf(m, "cpu");
    seq_printf(m, " %s", "user");
    seq_printf(m, " %s", "system");
    seq_printf(m, "\n");
    seq_printf(m, "%d", 0);
    seq_printf(m, " %llu", cpuacct_usage_user_read(ca));
    seq_printf(m, " %llu", cpuacct_usage_sys_read(ca));
    seq_printf(m, "\n");
    return 0;
}

int cpuacct_stats_show(seq_file *m, cpuacct *ca)
{
    // Whole ticks of 10 ms are printed and the rest is cut off: 25000000 ns shows as 2.
    seq_printf(m, "%s %lld\n", "user", (long long)(cpuacct_usage_user_read(ca) / NSEC_PER_USER_TICK));
    seq_printf(m, "%s %lld\n", "system", (long long)(cpuacct_usage_sys_read(ca) / NSEC_PER_USER_TICK));
    return 0;
}
