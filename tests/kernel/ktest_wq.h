// Background work runs in kworkers: a case that checks its effect waits for
// what was queued on the system queues so far. The idle task cannot sleep:
// there a helper thread flushes while it idles.
#pragma once
#include <morvu/workqueue.h>
#include "ktest_threads.h"

namespace ktest {

inline void wq_flush_direct()
{
    flush_workqueue(system_wq);
    flush_workqueue(system_unbound_wq);
}

inline int wq_flush_thread(void *done)
{
    wq_flush_direct();
    mark_done(static_cast<int *>(done));
    do_exit(0);
}

inline void wq_flush()
{
    if (!task_is_idle_thread(get_current())) {
        wq_flush_direct();
        return;
    }
    int done = 0;
    if (!thread_start(wq_flush_thread, &done, "ktest-flush"))
        return;
    idle_until(&done, 1);
}

} // namespace ktest
