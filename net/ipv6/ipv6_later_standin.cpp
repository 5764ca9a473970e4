// Stand-in for the IPv6 raw sockets until they exist: no raw socket can
// be bound, so none takes a copy of a received packet or error.
#include <net/icmpv6.h>

void raw6_deliver_icmp_error(skbuff *, int, u8, u8, int, __be32) {}
bool raw6_deliver_local(skbuff *, int) { return false; }
