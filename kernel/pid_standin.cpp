// Stand-in for process ids: one number for every task until the process
// core assigns them.
#include <morvu/pid_standin.h>

constinit int pid_standin_nr;

int __task_pid_nr_ns(const task_struct *, int, void *) { return pid_standin_nr; }
