// Asynchronous calls until the worker pool exists: one kernel thread per
// call, counted so that a full synchronisation can wait for the last one.
#include <morvu/async.h>
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/wait.h>
#include <morvu/slab.h>
#include <morvu/atomic.h>
#include <morvu/err.h>

namespace {
DECLARE_WAIT_QUEUE_HEAD(async_done);
atomic_t async_running = ATOMIC_INIT(0);
u64 next_cookie = 1;

struct async_entry {
    async_func_t func;
    void *data;
    async_cookie_t cookie;
};

int async_run(void *arg)
{
    auto *e = static_cast<async_entry *>(arg);
    e->func(e->data, e->cookie);
    kfree(e);
    if (atomic_dec_and_test(&async_running))
        wake_up_all(&async_done);
    do_exit(0);
}
} // namespace

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    auto *e = static_cast<async_entry *>(kmalloc(sizeof(async_entry), GFP_KERNEL));
    async_cookie_t cookie = next_cookie++;
    if (e) {
        *e = {func, data, cookie};
        atomic_inc(&async_running);
        task_struct *t = kthread_create_on_node(async_run, e, node, "async-%llu", (unsigned long long)cookie);
        if (!IS_ERR(t))
            return cookie;
        atomic_dec(&async_running);
        kfree(e);
    }
    // No thread: run it here, as a synchronous call would.
    func(data, cookie);
    return cookie;
}

void async_synchronize_full()
{
    wait_entry w;
    init_wait_entry(&w, 0);
    for (;;) {
        prepare_to_wait(&async_done, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&async_running))
            break;
        schedule();
    }
    finish_wait(&async_done, &w);
}

