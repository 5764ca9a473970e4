// The IPv6 operation table as it stands before IPv6 starts, or when it is
// disabled: lookups and next-hop set-up refuse the family, fragmenting
// frees the packet, and the rest is absent.
#include <net/ipv6_stubs.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/skbuff.h>

namespace {

dst *eafnosupport_dst_lookup_flow(net_namespace *, const sock *, ipv6_flow_key *, const in6_addr *)
{
    return ERR_PTR<dst>(-EAFNOSUPPORT);
}
int eafnosupport_route_input(skbuff *) { return -EAFNOSUPPORT; }
fib6_table *eafnosupport_get_table(net_namespace *, u32) { return nullptr; }
int eafnosupport_fib6_lookup(net_namespace *, int, ipv6_flow_key *, fib6_result *, int) { return -EAFNOSUPPORT; }
int eafnosupport_table_lookup(net_namespace *, fib6_table *, int, ipv6_flow_key *, fib6_result *, int)
{
    return -EAFNOSUPPORT;
}
// Leaves the result as the caller passed it.
void eafnosupport_select_path(const net_namespace *, fib6_result *, ipv6_flow_key *, int, bool, const skbuff *, int)
{
}
u32 eafnosupport_mtu_from_fib6(const fib6_result *, const in6_addr *, const in6_addr *) { return 0; }
int eafnosupport_fib6_nexthop_init(net_namespace *, fib6_nexthop *, const fib6_nh_config *, gfp_t,
                                   netlink_ack_info *extack)
{
    // The message record is optional, but the error is returned either way.
    if (extack)
        extack->msg = "IPv6 support not enabled in kernel";
    return -EAFNOSUPPORT;
}
int eafnosupport_fib6_route_delete(fib6_info *, const fib_nl_info *) { return -EAFNOSUPPORT; }
int eafnosupport_ipv6_fragment(net_namespace *, sock *, skbuff *skb, int (*)(net_namespace *, sock *, skbuff *))
{
    // The packet is consumed although the call fails, so the caller must not free or use it
    // afterwards.
    kfree_skb(skb);
    return -EAFNOSUPPORT;
}

} // namespace

// A caller has to test the null entries before calling them; the others can be called directly.
constinit const ipv6_stub_ops ipv6_stub_fallback = {
    .ipv6_sock_mc_join = nullptr,
    .ipv6_sock_mc_drop = nullptr,
    .ipv6_dst_lookup_flow = eafnosupport_dst_lookup_flow,
    .ipv6_route_input = eafnosupport_route_input,
    .fib6_get_table = eafnosupport_get_table,
    .fib6_lookup = eafnosupport_fib6_lookup,
    .fib6_table_lookup = eafnosupport_table_lookup,
    .fib6_select_path = eafnosupport_select_path,
    .ip6_mtu_from_fib6 = eafnosupport_mtu_from_fib6,
    .fib6_nexthop_init = eafnosupport_fib6_nexthop_init,
    .fib6_nexthop_release = nullptr,
    .fib6_nexthop_release_routes = nullptr,
    .fib6_route_delete = eafnosupport_fib6_route_delete,
    .fib6_route_replace_notify = nullptr,
    .fib6_route_sernum_bump_locked = nullptr,
    .udpv6_encap_enable = nullptr,
    .ndisc_send_na = nullptr,
    .xfrm6_local_rxpmtu = nullptr,
    .xfrm6_udp_encap_rcv = nullptr,
    .xfrm6_rcv_encap = nullptr,
    .nd_tbl = nullptr,
    .ipv6_fragment = eafnosupport_ipv6_fragment,
};

// Constant initialisation makes the pointer valid before any constructor runs.
constinit const ipv6_stub_ops *ipv6_stub = &ipv6_stub_fallback;

// Starts null, so it needs a test before a call.
constinit fib6_flush_fn __fib6_flush_trees = nullptr;
