// Stand-ins for the timer and futex calls of exit, until their owners
// exist.
#include <morvu/sched.h>

// No POSIX timers can be created yet.
void posix_timers_delete_all(task_struct *) {}

// The futex exit states are not tracked yet: only the final one is set.
void futex_exit_state_dead_recursive(task_struct *tsk) { tsk->futex_state = 2; }
