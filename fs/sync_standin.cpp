// Emergency sync until the sync calls exist: nothing to write back yet, so
// the work only reports that it ran.
#include <morvu/fs.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/workqueue.h>

static void sync_emergency_work(work_item *work)
{
    pr_info("Emergency Sync complete\n");
    kfree(work);
}

void sync_emergency_queue()
{
    auto *work = static_cast<work_item *>(kzalloc(sizeof(work_item), GFP_ATOMIC));
    if (!work)
        return;
    INIT_WORK(work, sync_emergency_work);
    (void)queue_work(system_wq, work);
}
