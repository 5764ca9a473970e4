// Stand-in for timer file descriptors: none can be opened yet.
#include <morvu/timerfd_standin.h>

void timerfd_notify_clock_set() {}
