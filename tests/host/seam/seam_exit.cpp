// Host stand-ins for the exit and wait calls that the pid name-space
// tear-down and reboot make: the host has no task that exits or children
// to reap.
#include <morvu/pid_wait.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

void do_exit(long) { BUG(); }
long wait4_syscall(int, int *, unsigned int, void *) { return -ECHILD; }
