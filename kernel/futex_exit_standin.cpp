// Stand-in for the exit and exec clean-up of futexes until robust lists
// and PI states exist: no task has either yet, so there is nothing to
// release.
#include <morvu/futex.h>

void futex_release_on_exit(task_struct *) {}
void futex_release_on_exec(task_struct *) {}
