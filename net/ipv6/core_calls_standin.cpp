// Until IPv6 addresses, neighbour discovery and the IPv6 input and output
// paths exist, no address is local and no packet reaches an IPv6 route.
#include <net/ip6_core_calls.h>
#include <net/neighbour.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

// Never set up: nothing routes IPv6 before the core starts.
constinit neigh_table nd_tbl = {};

int ip6_input(skbuff *skb)
{
    kfree_skb(skb);
    return -EAFNOSUPPORT;
}
int ip6_mc_input(skbuff *skb) { return ip6_input(skb); }
int ip6_forward(skbuff *skb) { return ip6_input(skb); }
int ip6_output(net_namespace *, sock *, skbuff *skb) { return ip6_input(skb); }
int ipv6_chk_addr_and_flags(net_namespace *, const u8 *, const net_device *, bool, int, u32) { return 0; }
int ipv6_chk_addr(net_namespace *, const u8 *, const net_device *, int) { return 0; }
