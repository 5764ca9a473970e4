// The IPv6 operation table as it stands before IPv6 starts: building a
// next hop refuses the family, and what would release one has nothing to do.
#include <net/ipv6_stubs.h>
#include <morvu/errno.h>

namespace {

int eafnosupport_fib6_nexthop_init(net_namespace *, fib6_nexthop *, const fib6_nh_config *, gfp_t,
                                   netlink_ack_info *)
{
    return -EAFNOSUPPORT;
}
void eafnosupport_fib6_nexthop_release(fib6_nexthop *) {}
void eafnosupport_release_routes(net_namespace *, fib6_nexthop *) {}
int eafnosupport_fib6_route_delete(fib6_info *, const fib_nl_info *) { return -EAFNOSUPPORT; }
void eafnosupport_replace_notify(fib6_info *, const fib_nl_info *) {}
void eafnosupport_sernum_bump(net_namespace *, fib6_info *) {}

constexpr ipv6_stub_ops ipv6_stub_absent = {
    .fib6_nexthop_init = eafnosupport_fib6_nexthop_init,
    .fib6_nexthop_release = eafnosupport_fib6_nexthop_release,
    .fib6_nexthop_release_routes = eafnosupport_release_routes,
    .fib6_route_delete = eafnosupport_fib6_route_delete,
    .fib6_route_replace_notify = eafnosupport_replace_notify,
    .fib6_route_sernum_bump_locked = eafnosupport_sernum_bump,
    .nd_tbl = nullptr,
};

} // namespace

constinit const ipv6_stub_ops *ipv6_stub = &ipv6_stub_absent;
