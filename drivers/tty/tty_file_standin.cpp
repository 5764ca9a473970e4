// Stand-in for poll registration until the poll layer exists: a poll only
// reports the current events.
#include "tty_internal.h"

void tty_poll_wait(file *, wait_queue *, poll_request *) {}
