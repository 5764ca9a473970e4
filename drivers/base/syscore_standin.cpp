// Stand-in for system subsystems and system-core operations: subsystems
// are accepted without sysfs, operations are kept on one list.
#include <morvu/syscore_standin.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>

namespace {
constinit LIST_HEAD(syscore_ops_list);
}

int subsys_system_register(bus_type *, const void *) { return 0; }

void register_syscore_ops(syscore_ops *ops) { list_add_tail(&ops->node, &syscore_ops_list); }

int syscore_suspend()
{
    for (list_head *pos = syscore_ops_list.prev; pos != &syscore_ops_list; pos = pos->prev) {
        auto *ops = container_of(pos, syscore_ops, node);
        if (!ops->suspend)
            continue;
        int ret = ops->suspend();
        if (!ret)
            continue;
        for (pos = pos->next; pos != &syscore_ops_list; pos = pos->next) {
            auto *done = container_of(pos, syscore_ops, node);
            if (done->resume)
                done->resume();
        }
        return ret;
    }
    return 0;
}

void syscore_resume()
{
    for (list_head *pos = syscore_ops_list.next; pos != &syscore_ops_list; pos = pos->next) {
        auto *ops = container_of(pos, syscore_ops, node);
        if (ops->resume)
            ops->resume();
    }
}
