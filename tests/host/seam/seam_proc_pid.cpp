// Host controls for the process directories: the tracing rule answers what
// a test sets, no address space has an executable file, and the command
// name is the task record's own field (exec is not on the host).
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/string.h>

struct file;
struct mm_struct;

bool seam_ptrace_allowed = true;

bool ptrace_access_allowed(task_struct *, unsigned int) { return seam_ptrace_allowed; }
file *get_mm_exe_file(mm_struct *) { return nullptr; }

char *__get_task_comm(char *buf, size_t size, task_struct *t)
{
    (void)strscpy_pad(buf, t->comm, size);
    return buf;
}

void task_set_comm(task_struct *t, const char *name) { (void)strscpy_pad(t->comm, name, sizeof(t->comm)); }
