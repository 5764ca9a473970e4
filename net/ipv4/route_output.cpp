// Output route resolution: the route a locally generated packet takes,
// from its flow key: source checks, the output device, loopback, limited
// broadcast and multicast, the path of multipath routes, and reuse of the
// routes cached in next hops and exceptions.
#include <net/route.h>
#include "route_alloc.h"
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/mroute.h>
#include <net/l3mdev.h>
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/rcupdate.h>
#include <uapi/socket.h>

namespace {

u32 h(__be32 a) { return be32_to_cpu(a); }
bool ipv4_is_multicast(__be32 a) { return (h(a) & 0xf0000000u) == 0xe0000000u; }
bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }
bool ipv4_is_zeronet(__be32 a) { return (h(a) & 0xff000000u) == 0; }
bool ipv4_is_loopback(__be32 a) { return (h(a) & 0xff000000u) == 0x7f000000u; }
bool ipv4_is_local_multicast(__be32 a) { return (h(a) & 0xffffff00u) == 0xe0000000u; }


__be32 loopback_addr() { return cpu_to_be32(0x7f000001u); }

[[gnu::always_inline]] inline ipv4_route *mkroute_output(const fib_result *res, const ipv4_flow_key *fl4, int orig_oif, net_device *dev_out,
                           unsigned int flags)
{
    fib_info *fi = res->fi;
    in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return ERR_PTR<ipv4_route>(-EINVAL);
    if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) &&
        !in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) && !netif_is_l3_master(dev_out))
        return ERR_PTR<ipv4_route>(-EINVAL);

    u16 type = res->type;
    if (ipv4_is_lbcast(fl4->daddr))
        type = RTN_BROADCAST;
    else if (ipv4_is_multicast(fl4->daddr))
        type = RTN_MULTICAST;
    else if (ipv4_is_zeronet(fl4->daddr))
        return ERR_PTR<ipv4_route>(-EINVAL);

    if (dev_out->flags & IFF_LOOPBACK)
        flags |= RTCF_LOCAL;

    bool do_cache = true;
    if (type == RTN_BROADCAST) {
        flags |= RTCF_BROADCAST | RTCF_LOCAL;
        fi = nullptr;
    } else if (type == RTN_MULTICAST) {
        flags |= RTCF_MULTICAST | RTCF_LOCAL;
        if (!ip_mc_group_joined_for(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
            flags &= ~RTCF_LOCAL;
        else
            do_cache = false;
        // A default or very short route gives no gateway for multicast.
        if (fi && res->prefixlen < 4)
            fi = nullptr;
    } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
        do_cache = false;
    }

    nh_exception *fnhe = nullptr;
    do_cache = do_cache && fi;
    ipv4_route **prth = nullptr;
    if (fi) {
        fib_nh_common *nhc = res->nhc;
        // Most next hops have no exception table: no call for them.
        if (READ_ONCE(nhc->nhc_exceptions))
            fnhe = fnhe_lookup(nhc, fl4->daddr);
        if (do_cache) {
            if (fnhe) {
                prth = &fnhe->fnhe_rth_output;
            } else if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
                       !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK)) {
                do_cache = false;
            } else {
                prth = &nhc->nhc_pcpu_rth_output;
            }
            if (prth) {
                ipv4_route *rth = READ_ONCE(*prth);
                if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst))
                    return rth;
            }
        }
    }

    // The namespace's "all" settings, found once for the route's several.
    const in_device_conf *all = ipv4_devconf_all(in_dev->dev->nd_net);
    auto conf_all = [all](int index) { return all ? all->data[index - 1] : 0; };
    // Either setting on gives the flag: both read, their words or'd, no branch.
    ipv4_route *rth = rt_dst_alloc_plain(dev_out, flags, type,
                                   (conf_all(IPV4_DEVCONF_NOPOLICY) | in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY)) != 0,
                                   (conf_all(IPV4_DEVCONF_NOXFRM) | in_dev_conf(in_dev, IPV4_DEVCONF_NOXFRM)) != 0);
    if (!rth)
        return ERR_PTR<ipv4_route>(-ENOBUFS);
    rth->rt_iif = orig_oif;
    rt_cache_stat_inc(&rt_cache_stat::out_slow_tot);

    if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
        if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
            rth->dst.output = ip_mc_output_packet;
            rt_cache_stat_inc(&rt_cache_stat::out_slow_mc);
        }
        if (type == RTN_MULTICAST && conf_all(IPV4_DEVCONF_MC_FORWARDING) &&
            in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING) &&
            !ipv4_is_local_multicast(fl4->daddr)) {
            rth->dst.input = ipmr_input;
            rth->dst.output = ip_mc_output_packet;
        }
    }
    // A route entry's binding called at once, not through the test of fi.
    if (fi)
        rt_nexthop_bind_fib(rth, fl4->daddr, res, fnhe, fi, 0, do_cache);
    else
        rt_nexthop_bind(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
    // Only an encapsulating next hop gives a route a tunnel state.
    if (rth->dst.lwtstate)
        rt_lwtunnel_set_redirect(&rth->dst);
    return rth;
}

// In line in the socket's output lookup as well, which then keeps no
// frame of its own around it.
[[gnu::always_inline]] inline ipv4_route *output_resolve(net_namespace *net, ipv4_flow_key *fl4, fib_result *res,
                                                         const skbuff *skb)
{
    net_device *dev_out = nullptr;
    int orig_oif = fl4->flowi4_oif;
    unsigned int flags = 0;
    int err;

    if (fl4->saddr) {
        if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr))
            return ERR_PTR<ipv4_route>(-EINVAL);
        if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
            dev_out = __ip_dev_find(net, fl4->saddr, false);
            if (!dev_out)
                return ERR_PTR<ipv4_route>(-ENETUNREACH);
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
            return ERR_PTR<ipv4_route>(-ENETUNREACH);
    }

    if (fl4->flowi4_oif) {
        dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
        if (!dev_out)
            return ERR_PTR<ipv4_route>(-ENODEV);
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
            return ERR_PTR<ipv4_route>(-ENETUNREACH);
        if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) || fl4->flowi4_proto == 2) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        if (!fl4->saddr) {
            if (ipv4_is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }

    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = loopback_addr();
        dev_out = net->loopback_dev;
        fl4->flowi4_oif = dev_out->ifindex;
        res->type = RTN_LOCAL;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    err = fib_route_lookup(net, fl4, res, 0);
    if (err) {
        res->fi = nullptr;
        res->table = nullptr;
        if (fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || !netif_is_l3_master(dev_out))) {
            // No route, but the caller named the interface: the
            // destination is taken to be on its link.
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            res->type = RTN_UNICAST;
            goto make_route;
        }
        return ERR_PTR<ipv4_route>(err);
    }

    if (res->type == RTN_LOCAL) {
        if (!fl4->saddr) {
            if (res->fi->fib_prefsrc)
                fl4->saddr = res->fi->fib_prefsrc;
            else
                fl4->saddr = fl4->daddr;
        }
        net_device *nhdev = res->nhc->nhc_dev;
        dev_out = (nhdev && (netif_is_l3_master(nhdev) || netif_is_l3_slave(nhdev))) ? nhdev : net->loopback_dev;
        orig_oif = res->nhc->nhc_oif;
        fl4->flowi4_oif = dev_out->ifindex;
        flags |= RTCF_LOCAL;
        goto make_route;
    }

    fib_route_select_path(net, res, fl4, skb);
    dev_out = res->nhc->nhc_dev;

make_route:
    return mkroute_output(res, fl4, orig_oif, dev_out, flags);
}

} // namespace

ipv4_route *ip_route_output_resolve(net_namespace *net, ipv4_flow_key *fl4, fib_result *res, const skbuff *skb)
{
    return output_resolve(net, fl4, res, skb);
}

// The output lookup of a flow key as the caller filled it: the key's
// input, class and scope fields set from its tos, the result in *res.
template <bool IN_LINE = false>
[[gnu::always_inline]] static inline ipv4_route *route_output_of_key(net_namespace *net, ipv4_flow_key *fl4,
                                                                     fib_result *res, const skbuff *skb)
{
    res->type = RTN_UNSPEC;
    fl4->flowi4_iif = 1;
    const u8 tos = fl4->flowi4_tos;
    fl4->flowi4_tos = tos & IPTOS_RT_MASK;
    fl4->flowi4_scope = (tos & RTO_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rcu_read_lock();
    ipv4_route *rth = IN_LINE ? output_resolve(net, fl4, res, skb) : ip_route_output_resolve(net, fl4, res, skb);
    rcu_read_unlock();
    return rth;
}

// An output look-up's result, not zeroed whole: a successful look-up
// writes every field but the class tag, which the look-up clears first; a
// route made without one (or after a failed one) reads only the type,
// which the resolution sets, the info, and the class tag.
static inline void output_result_clear(fib_result *res)
{
    res->tclassid = 0;
    res->fi = nullptr;
}

ipv4_route *ip_route_output_key_hash(net_namespace *net, ipv4_flow_key *fl4, const skbuff *skb)
{
    fib_result res;
    output_result_clear(&res);
    return route_output_of_key(net, fl4, &res, skb);
}

// The lookup result on the stack (the resolution in line) is a record of
// words and pointers.
__unguarded ipv4_route *ip_route_output_mc_resolve(net_namespace *net, ipv4_flow_key *fl4, bool *fixed)
{
    fib_result res{};
    ipv4_route *rt = route_output_of_key(net, fl4, &res, nullptr);
    // A multicast route keeps no route entry when none matched or the
    // match was a default or very short one (mkroute_output's rule): then
    // it carries no gateway or exception. A match of several paths chose
    // one, which may choose otherwise later.
    *fixed = !IS_ERR(rt) && (rt->rt_flags & RTCF_MULTICAST) &&
             (!res.fi || (res.prefixlen < 4 && !res.fi->nh && res.fi->fib_nhs == 1));
    return rt;
}

__unguarded ipv4_route *ip_route_output_flow(net_namespace *net, ipv4_flow_key *fl4, const sock *sk)
{
    // As ip_route_output_key_hash, with the resolution in line.
    fib_result res;
    output_result_clear(&res);
    ipv4_route *rt = route_output_of_key<true>(net, fl4, &res, nullptr);
    if (IS_ERR(rt))
        return rt;
    if (fl4->flowi4_proto) {
        fl4->flowi4_oif = rt->dst.dev->ifindex;
        // Most sends meet no policy: the route itself, without the call.
        if (xfrm_lookup_passes(net, &rt->dst, sk, 0, 0))
            return rt;
        dst *d = xfrm_lookup_route(net, &rt->dst, route_flow_of(fl4), sk, 0);
        rt = IS_ERR(d) ? ERR_PTR<ipv4_route>(PTR_ERR(d)) : dst_rtable(d);
    }
    return rt;
}

ipv4_route *ip_route_output_tunnel(skbuff *skb, net_device *dev, net_namespace *net, __be32 *saddr,
                                   const tunnel_info_record *info, u8 protocol, bool use_cache)
{
    dst_cache *cache = const_cast<dst_cache *>(&info->dst_cache);
    if (use_cache) {
        if (dst *d = dst_cache_get_ip4(cache, saddr))
            return dst_rtable(d);
    }
    ipv4_flow_key fl4{};
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_proto = protocol;
    fl4.daddr = info->u.ipv4.dst;
    fl4.saddr = info->u.ipv4.src;
    fl4.flowi4_tos = info->tos & 0x1e;
    ipv4_route *rt = ip_route_output_flow(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return ERR_PTR<ipv4_route>(-ENETUNREACH);
    if (rt->dst.dev == dev) {
        ip_rt_put(rt);
        return ERR_PTR<ipv4_route>(-ELOOP);
    }
    if (use_cache)
        dst_cache_set_ip4(cache, &rt->dst, fl4.saddr);
    *saddr = fl4.saddr;
    return rt;
}
