// Whether the current task is the only user of its address space, as
// unshare needs before separating it.
#include <morvu/atomic.h>
#include <morvu/mm_types.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>

bool current_mm_single_user()
{
    task_struct *curr = get_current();
    mm_struct *mm = curr->mm;
    if (atomic_read(&curr->signal->live) > 1)
        return false;
    if (atomic_read(&mm->mm_users) <= 1)
        return true;
    // Another process may map it (a vfork child, or a CLONE_VM one).
    bool found = false;
    rcu_read_lock();
    for (task_struct *p : list_items(&init_task.tasks, &task_struct::tasks)) {
        if ((p->flags & PF_KTHREAD) || p == curr->group_leader)
            continue;
        for (task_struct *t : list_items(&p->signal->thread_head, &task_struct::thread_node)) {
            if (t->mm == mm) {
                found = true;
                break;
            }
            if (t->mm)
                break;
        }
        if (found)
            break;
    }
    rcu_read_unlock();
    return !found;
}
