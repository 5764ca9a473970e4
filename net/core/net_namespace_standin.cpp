// Stand-in for the network name spaces of the networking batches: only the
// initial one exists, it is never torn down, and its per-name-space
// operations run once, at registration.
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/nsproxy.h>
#include <morvu/proc_fs.h>
#include <morvu/proc_ns.h>
#include <morvu/sched.h>

constinit net init_net = {
    .count = REFCOUNT_INIT(1),
    .user_ns = &init_user_ns,
    .ns = {0, &net_ns_file_ops, 0},
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
};

net *maybe_get_net(net *ns) { return refcount_inc_not_zero(&ns->count) ? ns : nullptr; }

// The initial name space's last reference is never dropped.
void __put_net(net *) {}

int register_pernet_subsys(const pernet_operations *ops)
{
    // The networking start-up that numbers init_net is a later batch: the
    // first registration does it.
    if (!init_net.ns.inum) {
        int err = proc_inum_alloc(&init_net.ns.inum);
        if (err)
            return err;
    }
    return ops->init ? ops->init(&init_net) : 0;
}

namespace {

ns_core *net_ns_file_get(task_struct *task)
{
    net *ns = nullptr;
    {
        irq_save_guard irq;
        if (task->ns_proxy && task->ns_proxy->net_ns)
            ns = maybe_get_net(task->ns_proxy->net_ns);
    }
    return ns ? &ns->ns : nullptr;
}

void net_ns_file_put(ns_core *ns) { put_net(container_of(ns, net, ns)); }
user_namespace *net_ns_file_owner(ns_core *ns) { return container_of(ns, net, ns)->user_ns; }
int net_ns_file_install(void *, ns_core *) { return capable(CAP_SYS_ADMIN) ? 0 : -EPERM; }

} // namespace

constinit const ns_kind_ops net_ns_file_ops = {
    .name = "net",
    .type = 0x40000000,
    .get = net_ns_file_get,
    .put = net_ns_file_put,
    .install = net_ns_file_install,
    .owner = net_ns_file_owner,
};
