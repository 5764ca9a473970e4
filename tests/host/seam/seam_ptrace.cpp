// Host stand-ins for what tracing calls in exit and the address-space
// code: host tests have no exiting tasks and no other address spaces.
#include <morvu/sched.h>
#include <morvu/mm_gup.h>

bool parent_notify_exit(task_struct *, int) { return false; }
void parent_wait_wake(task_struct *, task_struct *) {}
void task_reap(task_struct *) {}
int remote_vm_transfer(task_struct *, mm_struct *, unsigned long, void *, int, unsigned int) { return 0; }
