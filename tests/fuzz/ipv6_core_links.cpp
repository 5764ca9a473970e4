// What ICMPv6 and bridge snooping call of the IPv6 core, whose input, output and neighbour
// discovery the fuzz library does not build: no address is ours, no output
// route exists, neighbour discovery messages are ignored. Weak: a target may define its own.
#include "host_names.h"
#include <net/ip6_core_calls.h>
#include <net/ndisc.h>
#include <net/ipv6_mcast.h>
#include <net/addrconf.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/err.h>
#include <net/ipv6_sock.h>
#include <net/neighbour.h>

__attribute__((weak)) int ipv6_chk_addr(net_namespace *, const u8 *, const net_device *, int) { return 0; }
__attribute__((weak)) int ipv6_chk_addr_and_flags(net_namespace *, const u8 *, const net_device *, bool, int, u32)
{
    return 0;
}
__attribute__((weak)) int ipv6_rpl_loop_check(net_namespace *, const in6_addr *, unsigned int) { return 0; }
__attribute__((weak)) int ip6_dst_lookup(net_namespace *, const sock *, dst **dstp, ipv6_flow_key *)
{
    *dstp = nullptr;
    return -ENETUNREACH;
}
__attribute__((weak)) int ip6_xmit(const sock *, skbuff *skb, ipv6_flow_key *, u32, u8, int)
{
    kfree_skb(skb);
    return 0;
}
__attribute__((weak)) void ndisc_receive(skbuff *) {}
// IPsec's IPv6 receive re-routes a decapsulated packet; here none is routed.
__attribute__((weak)) void ip6_route_input(skbuff *) {}
__attribute__((weak)) int ipv6_dev_get_saddr(net_namespace *, const net_device *, const in6_addr *, unsigned int,
                                             in6_addr *)
{
    return -EADDRNOTAVAIL;
}
// The route code that the socket layer's path MTU and hop limit reads bring
// in names the packet handlers and the neighbour table; none is reached.
__attribute__((weak)) neigh_table nd_tbl = {};
__attribute__((weak)) int ip6_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
__attribute__((weak)) int ip6_mc_input(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
__attribute__((weak)) int ip6_forward(skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
__attribute__((weak)) int ip6_output(net_namespace *, sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 0;
}
__attribute__((weak)) dst *ip6_dst_lookup_flow(net_namespace *, const sock *, ipv6_flow_key *, const in6_addr *)
{
    return ERR_PTR<dst>(-ENETUNREACH);
}
__attribute__((weak)) dst *ip6_sk_dst_lookup_flow(sock *, ipv6_flow_key *, const in6_addr *, bool)
{
    return ERR_PTR<dst>(-ENETUNREACH);
}
// MLD's sender, the link-layer group mapping and the link-local source.
__attribute__((weak)) void mld_xmit(inet6_dev *, skbuff *skb, u8) { kfree_skb(skb); }
__attribute__((weak)) int ndisc_mc_map(const in6_addr *, u8 *, net_device *, int) { return -EINVAL; }
__attribute__((weak)) int ipv6_idev_lladdr_get(inet6_dev *, in6_addr *, u32) { return -EADDRNOTAVAIL; }
// The address ioctls of IPv6 sockets: no address can be added here.
__attribute__((weak)) int inet6_addr_add(net_device *, const in6_addr *, unsigned int, u32) { return -ENODEV; }
__attribute__((weak)) int inet6_addr_del(net_device *, const in6_addr *, unsigned int) { return -EADDRNOTAVAIL; }
