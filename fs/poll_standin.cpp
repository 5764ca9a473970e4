// Stand-in for the poll and select calls: no poll table exists yet, so a
// poll operation has nothing to register its queue with.
#include <morvu/poll.h>
#include <morvu/errno.h>

void poll_wait(file *, wait_queue *, poll_request *) {}

// No select body yet: every file would report itself not ready forever.
long select_syscall(int, u32 *, u32 *, u32 *, void *) { return -ENOSYS; }
