// The system-core list, in registration order; shut down newest first.
#include <morvu/syscore_ops.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/init.h>
#include <morvu/kernel.h>

namespace {
DEFINE_MUTEX(syscore_ops_lock);
constinit LIST_HEAD(syscore_ops_list);
} // namespace

void register_syscore_ops(syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    // Tail insertion keeps registration order, which the backward walk in syscore_run_shutdown
    // relies on: after A, B and C register, shutdown runs C, B, A.
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

void syscore_run_shutdown()
{
    // Held for the whole walk, so a shutdown callback must not register or unregister ops: it
    // would block on this mutex.
    mutex_lock(&syscore_ops_lock);
    for (list_head *pos = syscore_ops_list.prev; pos != &syscore_ops_list; pos = pos->prev) {
        syscore_ops *ops = container_of(pos, syscore_ops, node);
        // An entry may leave shutdown null.
        if (!ops->shutdown)
            continue;
        if (initcall_debug)
            pr_info("PM: Calling %pS\n", reinterpret_cast<void *>(ops->shutdown));
        ops->shutdown();
    }
    mutex_unlock(&syscore_ops_lock);
}
