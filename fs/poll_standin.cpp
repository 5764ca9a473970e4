// Stand-in for the poll and select calls: no poll table exists yet, so a
// poll operation has nothing to register its queue with.
#include <morvu/poll.h>

void poll_wait(file *, wait_queue *, poll_request *) {}
