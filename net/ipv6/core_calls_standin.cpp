// Until the IPv6 core exists no device has an IPv6 record.
#include <net/ip6_core_calls.h>
#include <net/neighbour.h>

// Never set up: nothing routes IPv6 before the core starts.
constinit neigh_table nd_tbl = {};

inet6_dev *__in6_dev_get(const net_device *) { return nullptr; }
bool ip6_ignore_linkdown(const net_device *) { return false; }
