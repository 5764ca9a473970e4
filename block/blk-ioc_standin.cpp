// Stand-in for I/O contexts until they exist: none can be made (the
// submission checks carry on without one) and no queue has links.
#include <morvu/blkdev.h>
#include <morvu/errno.h>

int ioc_create_for_task(task_struct *, gfp_t, int) { return -ENOMEM; }
void ioc_put(io_context *) {}
void ioc_unlink_queue(request_queue *) {}
