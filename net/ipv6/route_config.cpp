// IPv6 next hops: building one from a configuration (device, on-link and
// gateway checks) and releasing it, for routes and next-hop objects; the
// operation table IPv6 installs for them once it starts.
#include <net/ipv6_mcast.h>
#include <net/ip6_route.h>
#include <net/udp6.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6_stubs.h>
#include <net/l3mdev.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <uapi/route_msg.h>
#include <uapi/in6.h>
#include <net/lwtunnel.h>

namespace {

constexpr u32 IFA_F_TENTATIVE = 0x40;

int gateway_table_lookup(net_namespace *net, const fib6_nh_config *cfg, const u8 *gw, u32 tbid, int flags,
                         fib6_result *res)
{
    fib6_table *table = fib6_get_table(net, tbid);
    if (!table)
        return -EINVAL;
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_oif = cfg->fc_ifindex;
    ipv6_addr_copy(fl6.daddr, gw);
    fib6_table_route_select(net, table, cfg->fc_ifindex, &fl6, res, flags | RT6_LOOKUP_F_IGNORE_LINKSTATE);
    return 0;
}

// The route to an on-link gateway may not point elsewhere.
int onlink_check(net_namespace *net, const fib6_nh_config *cfg, const u8 *gw, net_device *dev,
                 netlink_ack_info *extack)
{
    const u32 tbid = l3mdev_fib_table_rcu(dev) ? l3mdev_fib_table_rcu(dev) : RT_TABLE_MAIN;
    fib6_result res{};
    static constexpr u8 any[16] = {};
    if (!gateway_table_lookup(net, cfg, gw, tbid, 0, &res) && res.f6i != fib6_net(net)->fib6_null_entry &&
        !(res.fib6_flags & RTF_REJECT) && memcmp(res.f6i->fib6_dst.addr, any, 16) &&
        (res.fib6_type != RTN_UNICAST || dev != res.nh->nh_common.nhc_dev)) {
        extack->msg = "Nexthop has invalid gateway or device mismatch";
        return -EINVAL;
    }
    return 0;
}

// A gateway must be reached directly: through the given device when there
// is one, else the device found becomes the next hop's.
int gateway_route_check(net_namespace *net, const fib6_nh_config *cfg, const u8 *gw, net_device **devp,
                        inet6_dev **idevp)
{
    net_device *dev = *devp;
    fib6_info *null_entry = fib6_net(net)->fib6_null_entry;
    fib6_result res{};
    int err = -EHOSTUNREACH;
    if (cfg->fc_table && !gateway_table_lookup(net, cfg, gw, cfg->fc_table, RT6_LOOKUP_F_IFACE, &res) &&
        res.f6i != null_entry && !(res.fib6_flags & RTF_REJECT) && !res.nh->nh_common.nhc_gw_family &&
        (!dev || dev == res.nh->nh_common.nhc_dev))
        err = 0;
    if (err) {
        ipv6_flow_key fl6;
        ipv6_record_clear(&fl6);
        fl6.flowi6_oif = cfg->fc_ifindex;
        ipv6_addr_copy(fl6.daddr, gw);
        err = fib6_result_lookup(net, cfg->fc_ifindex, &fl6, &res, RT6_LOOKUP_F_IFACE);
        if (err || (res.fib6_flags & RTF_REJECT) || res.nh->nh_common.nhc_gw_family)
            return -EHOSTUNREACH;
    }
    net_device *found = res.nh->nh_common.nhc_dev;
    if (dev)
        return dev == found ? 0 : -EHOSTUNREACH;
    if (!found)
        return -EHOSTUNREACH;
    dev_hold(found);
    *devp = found;
    inet6_dev *idev = __in6_dev_get(found);
    if (idev)
        in6_dev_hold(idev);
    *idevp = idev;
    return 0;
}

int validate_gateway(net_namespace *net, const fib6_nh_config *cfg, net_device **devp, inet6_dev **idevp,
                     netlink_ack_info *extack)
{
    const u8 *gw = cfg->fc_gateway;
    in6_addr gw_addr;
    memcpy(&gw_addr, gw, sizeof(gw_addr));
    const int type = ipv6_addr_type(&gw_addr);
    const bool skip_dev = !(type & IPV6_ADDR_LINKLOCAL);
    net_device *dev = *devp;
    if (dev && ipv6_chk_addr_and_flags(net, gw, dev, skip_dev, 0, IFA_F_TENTATIVE)) {
        extack->msg = "Gateway can not be a local address";
        return -EINVAL;
    }
    if (type != (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST)) {
        if (!(type & (IPV6_ADDR_UNICAST | IPV6_ADDR_MAPPED))) {
            extack->msg = "Invalid gateway address";
            return -EINVAL;
        }
        rcu_read_lock();
        int err;
        if (cfg->fc_flags & RTNH_F_ONLINK)
            err = onlink_check(net, cfg, gw, dev, extack);
        else
            err = gateway_route_check(net, cfg, gw, devp, idevp);
        rcu_read_unlock();
        if (err)
            return err;
    }
    net_device *found = *devp;
    if (!found) {
        extack->msg = "Egress device not specified";
        return -EINVAL;
    }
    if (found->flags & IFF_LOOPBACK) {
        extack->msg = "Egress device can not be loopback device for this route";
        return -EINVAL;
    }
    if (!dev && ipv6_chk_addr_and_flags(net, gw, found, skip_dev, 0, IFA_F_TENTATIVE)) {
        extack->msg = "Gateway can not be a local address";
        return -EINVAL;
    }
    return 0;
}

} // namespace

int fib6_nexthop_init(net_namespace *net, fib6_nexthop *fib6_nh, const fib6_nh_config *cfg, gfp_t gfp,
                      netlink_ack_info *extack)
{
    fib_nh_common *nhc = &fib6_nh->nh_common;
    nhc->nhc_family = AF_INET6;
    if (cfg->fc_is_fdb) {
        ipv6_addr_copy(nhc->nhc_gw.ipv6, cfg->fc_gateway);
        nhc->nhc_gw_family = AF_INET6;
        return 0;
    }
    net_device *dev = nullptr;
    inet6_dev *idev = nullptr;
    int err = -ENODEV;
    if (cfg->fc_ifindex) {
        dev = dev_get_by_index(net, cfg->fc_ifindex);
        if (!dev)
            goto out;
        idev = __in6_dev_get(dev);
        if (!idev)
            goto out;
        in6_dev_hold(idev);
    }
    if (cfg->fc_flags & RTNH_F_ONLINK) {
        if (!dev) {
            extack->msg = "Nexthop device required for onlink";
            goto out;
        }
        if (!(dev->flags & IFF_UP)) {
            extack->msg = "Nexthop device is not up";
            err = -ENETDOWN;
            goto out;
        }
        nhc->nhc_flags |= RTNH_F_ONLINK;
    }
    nhc->nhc_weight = 1;
    if (cfg->fc_flags & RTF_GATEWAY) {
        err = validate_gateway(net, cfg, &dev, &idev, extack);
        if (err)
            goto out;
        ipv6_addr_copy(nhc->nhc_gw.ipv6, cfg->fc_gateway);
        nhc->nhc_gw_family = AF_INET6;
    }
    err = -ENODEV;
    if (!dev)
        goto out;
    if (!idev || idev->settings.disable_ipv6) {
        extack->msg = "IPv6 is disabled on nexthop device";
        err = -EACCES;
        goto out;
    }
    if (!(dev->flags & IFF_UP)) {
        extack->msg = "Nexthop device is not up";
        err = -ENETDOWN;
        goto out;
    }
    if (!netif_carrier_ok(dev))
        nhc->nhc_flags |= RTNH_F_LINKDOWN;
    err = fib_nh_common_init(net, nhc, cfg->fc_encap, cfg->fc_encap_type, const_cast<fib6_nh_config *>(cfg), gfp,
                             extack);
    if (err)
        goto out;
    fib6_nh->rt6i_pcpu = nullptr;
    fib6_nh->rt6i_exception_bucket = 0;
    nhc->nhc_dev = dev;
    nhc->nhc_oif = dev->ifindex;
    dev = nullptr; // the next hop keeps the reference
    err = 0;
out:
    if (err) {
        lwtstate_put(nhc->nhc_lwtstate);
        nhc->nhc_lwtstate = nullptr;
    }
    if (idev)
        in6_dev_put(idev);
    dev_put(dev);
    return err;
}

namespace {

int fib6_route_delete_stub(fib6_info *rt, const fib_nl_info *info)
{
    net_namespace *net = info->nl_net;
    int err = -ENOENT;
    if (rt != fib6_net(net)->fib6_null_entry) {
        fib6_table *table = rt->fib6_table;
        fib6_request_info i = *info;
        local_bh_disable();
        spin_lock(&table->tb6_lock);
        err = fib6_tree_del(rt, &i);
        spin_unlock(&table->tb6_lock);
        local_bh_enable();
    }
    fib6_info_release(rt);
    return err;
}

void fib6_route_replace_notify_stub(fib6_info *rt, const fib_nl_info *info)
{
    fib6_entry_replace_notify(info->nl_net, rt);
    fib6_request_info i = *info;
    inet6_route_notify(RTM_NEWROUTE, rt, &i, NLM_F_REPLACE);
}

} // namespace

// What next-hop objects and IPv4 use of IPv6 once IPv6 is up; IPv6's
// start-up points ipv6_stub here.
namespace {

void fib6_path_select_stub(const net_namespace *net, fib6_result *res, ipv6_flow_key *fl6, int oif, bool oif_match,
                           const skbuff *skb, int strict)
{
    fib6_path_select(const_cast<net_namespace *>(net), res, fl6, oif, oif_match, skb, strict);
}

u32 ip6_mtu_from_fib6_stub(const fib6_result *res, const in6_addr *daddr, const in6_addr *saddr)
{
    return ip6_fib_result_mtu(res, daddr->s6_addr, saddr ? saddr->s6_addr : nullptr);
}

} // namespace

constinit const ipv6_stub_ops ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .fib6_get_table = fib6_get_table,
    .fib6_lookup = fib6_result_lookup,
    .fib6_table_lookup = fib6_table_route_select,
    .fib6_select_path = fib6_path_select_stub,
    .ip6_mtu_from_fib6 = ip6_mtu_from_fib6_stub,
    .fib6_nexthop_init = fib6_nexthop_init,
    .fib6_nexthop_release = fib6_nexthop_release,
    .fib6_nexthop_release_routes = fib6_nexthop_release_routes,
    .fib6_route_delete = fib6_route_delete_stub,
    .fib6_route_replace_notify = fib6_route_replace_notify_stub,
    .fib6_route_sernum_bump_locked = fib6_route_sernum_bump_locked,
    .udpv6_encap_enable = udpv6_encap_enable,
    .nd_tbl = &nd_tbl,
};
