// Stand-ins for the owners of what the process files show: control groups
// and the out-of-memory killer's score. Each owner
// replaces its block.
#include "pid_dir.h"
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/mm_types.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/uio.h>

// Control groups: no hierarchy, so no membership lines.
int cgroup_membership_show(seq_file *, pid_namespace *, pid_object *, task_struct *) { return 0; }

// Out-of-memory badness: resident, swapped and page-table pages, moved by
// the adjustment in thousandths of the total; kernel threads, process 1 and
// a fully disabled adjustment are never chosen.
long oom_task_badness(task_struct *t, unsigned long totalpages)
{
    if ((t->flags & PF_KTHREAD) || t->tgid == 1)
        return LONG_MIN;
    long adj = t->signal->oom_score_adj;
    if (adj == -1000)
        return LONG_MIN;
    mm_struct *mm = t->mm;
    if (!mm)
        return LONG_MIN;
    long points = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                  get_mm_counter(mm, MM_SHMEMPAGES) + get_mm_counter(mm, MM_SWAPENTS) +
                  __atomic_load_n(&mm->pgtables_bytes, __ATOMIC_RELAXED) / 4096;
    points += adj * (long)(totalpages / 1000);
    return points;
}
