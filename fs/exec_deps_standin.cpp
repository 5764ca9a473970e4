// Stand-ins for services the exec path calls whose owners are still being
// written: asynchronous rings and the vDSO mapping. Each owner deletes its
// part when the real code lands.
#include <morvu/fs.h>
#include <morvu/sched.h>
#include "exec_internal.h"

// No task has asynchronous ring state.
void io_uring_cancel_on_exit() {}

// No vDSO is mapped into programs yet; the auxiliary vector reads base 0.
int vdso_map_into_process(bprm *, int) { return 0; }
unsigned long vdso_base_get(const mm_struct *) { return 0; }
