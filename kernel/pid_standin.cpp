// Stand-in for process ids until pid objects exist: a task's number is its
// pid field, and lookups walk the task list.
#include <morvu/pid_standin.h>
#include <morvu/sched.h>

int __task_pid_nr_ns(const task_struct *task, int, void *) { return task ? task->pid : 0; }

task_struct *task_lookup_by_vnr(int nr)
{
    task_struct *g = &init_task;
    do {
        task_struct *t = g;
        do {
            if (t->pid == nr)
                return t;
            t = list_entry(t->thread_group.next, task_struct, thread_group);
        } while (t != g);
        g = list_entry(g->tasks.next, task_struct, tasks);
    } while (g != &init_task);
    return nullptr;
}
