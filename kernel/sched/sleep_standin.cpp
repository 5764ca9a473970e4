// Without a scheduler there is nobody to switch to: a timed sleep ends at
// once, as if the time-out had passed.
#include <morvu/wait_standin.h>

long io_schedule_timeout(long) { return 0; }
