// Stand-ins for the owners of what the process files show: control groups,
// user-name-space maps and the out-of-memory killer's score. Each owner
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

// User name spaces: no map records and no map writes yet.
static void *id_map_start_standin(seq_file *, loff_t *) { return nullptr; }
static void *id_map_next_standin(seq_file *, void *, loff_t *) { return nullptr; }
static void id_map_stop_standin(seq_file *, void *) {}
static int id_map_show_standin(seq_file *, void *) { return 0; }
const seq_operations user_ns_uid_map_seq_ops = {
    id_map_start_standin, id_map_stop_standin, id_map_next_standin, id_map_show_standin};
const seq_operations user_ns_gid_map_seq_ops = user_ns_uid_map_seq_ops;
const seq_operations user_ns_projid_map_seq_ops = user_ns_uid_map_seq_ops;
ssize_t user_ns_uid_map_write(kiocb *, iov_iter *) { return -EPERM; }
ssize_t user_ns_gid_map_write(kiocb *, iov_iter *) { return -EPERM; }
ssize_t user_ns_projid_map_write(kiocb *, iov_iter *) { return -EPERM; }
// The initial name space always allows setgroups.
int user_ns_setgroups_show(seq_file *m, void *)
{
    seq_puts(m, "allow\n");
    return 0;
}
ssize_t user_ns_setgroups_write(kiocb *, iov_iter *) { return -EPERM; }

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
