// getrusage: times and counters of a thread, its group, or the group's
// waited-for children, in the 32-bit record.
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm_types.h>
#include <morvu/resource.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Totals in kernel units, nanoseconds and pages, until fill converts them for the record.
struct usage_sums {
    u64 utime, stime;
    unsigned long nvcsw, nivcsw, minflt, majflt, maxrss;
};

// Adds instead of assigning, so the group case can pile thread after thread on the same sums.
void add_task_counts(usage_sums *u, const task_struct *t)
{
    u->nvcsw += t->nvcsw;
    u->nivcsw += t->nivcsw;
    u->minflt += t->min_flt;
    u->majflt += t->maj_flt;
}

unsigned long mm_maxrss(const task_struct *p, unsigned long recorded)
{
    // A task without an mm has no live high-water mark, so the recorded maximum stands alone.
    return p->mm ? max(recorded, mm_hiwater_rss(p->mm)) : recorded;
}

void fill(user_rusage *ru, const usage_sums &u)
{
    // Clears fields that are not set below, so no old stack contents reach user space.
    memset(ru, 0, sizeof(*ru));
    ru->utime_sec = (s32)(u.utime / 1000000000ull);
    // 2345678901 ns becomes 2 seconds and 345678 microseconds; the rest is dropped.
    ru->utime_usec = (s32)(u.utime % 1000000000ull / 1000);
    ru->stime_sec = (s32)(u.stime / 1000000000ull);
    ru->stime_usec = (s32)(u.stime % 1000000000ull / 1000);
    ru->nvcsw = (s32)u.nvcsw;
    ru->nivcsw = (s32)u.nivcsw;
    ru->minflt = (s32)u.minflt;
    ru->majflt = (s32)u.majflt;
    // Pages of 4 KiB become KiB: 256 pages are reported as 1024.
    ru->maxrss = (s32)(u.maxrss * 4);
}

} // namespace

void rusage_collect(task_struct *p, int who, user_rusage *ru)
{
    usage_sums u = {};
    signal_group *sig = p->signal;
    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(p, &u.utime, &u.stime);
        add_task_counts(&u, p);
        u.maxrss = mm_maxrss(p, sig->maxrss);
        fill(ru, u);
        return;
    }
    if (who == RUSAGE_CHILDREN) {
        // Writers change the sums with interrupts masked on this one CPU.
        irq_save_guard g;
        u.utime = sig->cutime;
        u.stime = sig->cstime;
        u.nvcsw = sig->cnvcsw;
        u.nivcsw = sig->cnivcsw;
        u.minflt = sig->cmin_flt;
        u.majflt = sig->cmaj_flt;
        u.maxrss = sig->cmaxrss;
        fill(ru, u);
        return;
    }
    group_cputime_adjusted(p, &u.utime, &u.stime);
    {
        irq_save_guard g;
        // The group's own counters are the base and every thread still on the list adds to them.
        // Both steps share one interrupt mask, so a thread leaving meanwhile is neither missed nor
        // counted twice.
        u.nvcsw = sig->nvcsw;
        u.nivcsw = sig->nivcsw;
        u.minflt = sig->min_flt;
        u.majflt = sig->maj_flt;
        for (task_struct *t : list_items(&sig->thread_head, &task_struct::thread_node))
            add_task_counts(&u, t);
    }
    u.maxrss = mm_maxrss(p, sig->maxrss);
    fill(ru, u);
}

long getrusage_syscall(int who, user_rusage *uru)
{
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    user_rusage ru;
    rusage_collect(get_current(), who, &ru);
    return _copy_to_user(uru, &ru, sizeof(ru)) ? -EFAULT : 0;
}
