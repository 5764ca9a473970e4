// Stand-ins for the tracing calls creation makes, until tracing exists. No
// task can be traced yet, so creation never reaches them with a tracer.
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/list.h>

void ptrace_link_tracer(task_struct *tracee, task_struct *tracer, const credentials *cred)
{
    list_add(&tracee->ptrace_entry, &tracer->ptraced);
    tracee->parent = tracer;
    tracee->ptracer_cred = get_cred(cred);
}

// An event stop needs a tracer to resume the task; without tracing there is
// none, so the report is dropped.
void ptrace_trap_notify(int) {}
