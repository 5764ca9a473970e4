// Stand-in for IPv4 forwarding until it exists: its TOS-to-priority table,
// which the TOS socket option and control message read too.
#include <net/ip.h>

constinit const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
