// Poll registration of terminals: the line discipline's queues go to the
// caller's poll request.
#include "tty_internal.h"
#include <morvu/poll.h>

void tty_poll_wait(file *f, wait_queue *q, poll_request *req) { poll_wait(f, q, req); }
