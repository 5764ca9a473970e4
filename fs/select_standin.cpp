// Stand-in for what select and poll read of the network core until it
// exists: busy polling is off.
#include <morvu/poll.h>

constinit int busy_poll = 0;
