// Stand-in for futexes until they exist: no task has a robust list, a PI
// state or a waiter to wake.
#include <morvu/types.h>

struct task_struct;

int futex_op_dispatch(u32 *, int, u32, void *, u32 *, u32, u32) { return 0; }
void futex_release_on_exit(task_struct *) {}
void futex_release_on_exec(task_struct *) {}
