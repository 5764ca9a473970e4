// Stand-in for the futex exit states until their owner exists.
#include <morvu/sched.h>

// The futex exit states are not tracked yet: only the final one is set.
void futex_exit_state_dead_recursive(task_struct *tsk) { tsk->futex_state = 2; }
