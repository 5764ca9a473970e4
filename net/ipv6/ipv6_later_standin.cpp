// Stand-in for the IPv6 raw sockets until they exist: no raw socket can
// be bound, so none takes a copy of a received packet or error.
#include <net/icmpv6.h>

void raw6_deliver_icmp_error(skbuff *, int, u8, u8, int, __be32) {}
bool raw6_deliver_local(skbuff *, int) { return false; }

// Until reassembly, the netfilter glue and the statistics files exist
// their start-up steps register nothing.
#include <net/ipv6_later.h>

int ip6_frag_subsys_init() { return 0; }
void ip6_frag_subsys_exit() {}
int ip6_netfilter_subsys_init() { return 0; }
void ip6_netfilter_subsys_exit() {}
int ip6_proc_subsys_init() { return 0; }
void ip6_proc_subsys_exit() {}
