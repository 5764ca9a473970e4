// Emergency sync and thaw until the sync calls exist: nothing to write back
// yet, so the work only reports that it ran; a thaw undoes device freezes.
#include <morvu/blkdev.h>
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

// Undoes every freeze of the device, reporting each.
void bdev_thaw_emergency(block_device *bdev)
{
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    while (bdev->bd_fsfreeze_count > 0) {
        bdev->bd_fsfreeze_count--;
        char name[disk_name_len];
        printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(bdev, name));
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
}
