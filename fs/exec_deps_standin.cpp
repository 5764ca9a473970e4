// Stand-ins for services the exec path calls whose owners are still being
// written: asynchronous rings. Each owner deletes its
// part when the real code lands.
#include <morvu/fs.h>
#include <morvu/sched.h>
#include "exec_internal.h"

// No task has asynchronous ring state.
void io_uring_cancel_on_exit() {}
