// The EDAC framework: the "edac" bus whose root is /sys/devices/system/edac,
// the ordered "edac-poller" queue that runs every controller's poll, and the
// start-up that makes both before any error driver probes.
#include <morvu/edac.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

// Start-up registers the bus, clears old PCI status, sets up the memory controller part of sysfs
// and creates the queue last, undoing the finished steps if a later one fails. The work helpers
// pass delayed work to that one queue, so they may be called only after edac_init has succeeded.
constinit int edac_op_state = EDAC_OPSTATE_INVAL;

namespace {

constinit bus_type edac_subsys = {.name = "edac", .dev_name = "edac"};
constinit workqueue *edac_workqueue = nullptr;

} // namespace

const char *edac_op_state_to_string(u32 state)
{
    switch (state) {
    case OP_ALLOC:
        return "ALLOC";
    case OP_RUNNING_POLL:
        return "POLLED";
    case OP_RUNNING_INTERRUPT:
        return "INTERRUPT";
    case OP_RUNNING_POLL_INTR:
        return "POLL-INTR";
    case OP_OFFLINE:
        return "OFFLINE";
    }
    return "UNKNOWN";
}

bus_type *edac_get_sysfs_subsys() { return &edac_subsys; }

bool edac_queue_work(delayed_work_item *work, unsigned long delay)
{
    return queue_delayed_work(edac_workqueue, work, delay);
}

bool edac_mod_work(delayed_work_item *work, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, edac_workqueue, work, delay);
}

bool edac_stop_work(delayed_work_item *work)
{
    // The cancel waits for a running callback, and the flush waits for other work already on the
    // shared queue. A caller must not hold a lock that those callbacks take, or it deadlocks.
    bool pending = cancel_delayed_work_sync(work);
    flush_workqueue(edac_workqueue);
    return pending;
}

int __init edac_init()
{
    pr_info("EDAC MC: Ver: 3.0.0\n");
    int err = subsys_system_register(&edac_subsys, nullptr);
    if (err) {
        pr_err("Error registering toplevel EDAC sysfs dir\n");
        return err;
    }
    edac_pci_clear_parity_errors();
    err = edac_mc_sysfs_init();
    if (err)
        goto unregister;
    edac_workqueue = alloc_ordered_workqueue("edac-poller", WQ_MEM_RECLAIM);
    if (!edac_workqueue) {
        pr_err("EDAC MC: Failure initializing workqueue\n");
        err = -ENODEV;
        // The jump below only unregisters the bus, so the sysfs step is undone here first.
        edac_mc_sysfs_exit();
        goto unregister;
    }
    return 0;
unregister:
    bus_unregister(&edac_subsys);
    return err;
}

subsys_startup_call(edac_init);
