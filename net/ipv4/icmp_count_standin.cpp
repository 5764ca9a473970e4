// Stand-in for ICMP's message counters until they exist: sent types are
// not counted yet.
#include <net/ip.h>

void icmp_count_out(net_namespace *, u8) {}
