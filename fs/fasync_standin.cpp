// Stand-in for asynchronous notification: an empty list does nothing, and
// no file can be put on one yet.
#include <morvu/fasync_standin.h>
#include <morvu/errno.h>

void kill_fasync(fasync_struct **, int, int) {}

int fasync_helper(int, file *, int, fasync_struct **) { return 0; }
