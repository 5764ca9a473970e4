// The IPv6 output route lookup: the policy lookup over the output tables,
// strict for a bound socket and for scoped destinations.
#include <net/ipv6_netfilter.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/flow.h>
#include <net/sock.h>
#include <morvu/string.h>

dst *ip6_route_output_flags(net_namespace *net, const sock *sk, ipv6_flow_key *fl6, int flags)
{
    const int type = ipv6_addr_type(reinterpret_cast<const in6_addr *>(fl6->daddr));
    if ((sk && sk->sk_bound_dev_if) ||
        (fl6->flowi6_oif && (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK))))
        flags |= RT6_LOOKUP_F_IFACE;
    static constexpr u8 any[16] = {};
    if (memcmp(fl6->saddr, any, 16))
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    return fib6_policy_lookup(net, fl6, nullptr, flags, ip6_pol_route_out);
}
