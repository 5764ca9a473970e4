// Stand-ins for services the exec path calls whose owners are still being
// written: the signal-side steps of an exec and the vDSO mapping. Each owner
// deletes its part when the real code lands.
#include <morvu/fs.h>
#include <morvu/uio.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/signal_deliver_standin.h>
#include <asm/current.h>
#include "exec_internal.h"

// Handlers other than "ignore" go back to the default.
void signal_handlers_reset(task_struct *t)
{
    for (auto &ka : t->sighand->action) {
        if (ka.handler != 1)
            ka.handler = 0;
        ka.flags = 0;
        ka.mask = 0;
    }
}

void signal_force_segv() { force_sig(11); }

// No task has asynchronous ring state.
void io_uring_cancel_on_exit() {}

// No vDSO is mapped into programs yet; the auxiliary vector reads base 0.
int vdso_map_into_process(bprm *, int) { return 0; }
unsigned long vdso_base_get(const mm_struct *) { return 0; }
