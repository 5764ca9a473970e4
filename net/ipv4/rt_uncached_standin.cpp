// Stand-in for the IPv4 route entries until destination entries exist: no
// uncached route is ever made, so none hangs on a device.
#include <net/route.h>

void rtable_uncached_flush_dev(net_device *) {}
