// Stand-ins for the tracing calls of creation and exit, until tracing
// exists. No task can be traced yet, so nothing reaches them with a tracer
// or a tracee.
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/list.h>

void ptrace_link_tracer(task_struct *tracee, task_struct *tracer, const credentials *cred)
{
    list_add(&tracee->ptrace_entry, &tracer->ptraced);
    tracee->parent = tracer;
    tracee->ptracer_cred = get_cred(cred);
}

void ptrace_unlink_task(task_struct *child)
{
    list_del_init(&child->ptrace_entry);
    child->parent = child->real_parent;
    child->ptrace = 0;
    if (const credentials *c = child->ptracer_cred) {
        child->ptracer_cred = nullptr;
        put_cred(c);
    }
}

void ptrace_exit_tracer(task_struct *tracer, list_head *)
{
    task_struct *t, *n;
    list_for_each_entry_safe(t, n, &tracer->ptraced, ptrace_entry)
        ptrace_unlink_task(t);
}

// An event stop needs a tracer to resume the task; without tracing there is
// none, so the report is dropped.
void ptrace_trap_notify(int) {}
