// Stand-in for the socket side of IPv6 multicast until memberships exist:
// every join and filter is refused, and a socket holds none to close.
#include <net/ipv6_mcast.h>
#include <morvu/errno.h>

int ipv6_sock_mc_join(sock *, int, const in6_addr *) { return -ENOPROTOOPT; }
int ipv6_sock_mc_drop(sock *, int, const in6_addr *) { return -ENOPROTOOPT; }
int ip6_mc_source(int, int, sock *, const group_source_req *) { return -ENOPROTOOPT; }
int ip6_mc_msfilter(sock *, const group_filter *) { return -ENOPROTOOPT; }
int ip6_mc_msfget(sock *, group_filter *, int *) { return -ENOPROTOOPT; }
void ipv6_sock_mc_close(sock *) {}
