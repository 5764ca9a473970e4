// Received packet-too-big and redirect messages turned into route
// exceptions: the lookups that find the route a quoted flow uses, and the
// redirect slot that checks the message, updates the target's neighbour
// entry and records the better first hop for the destination.
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_sock.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/netns_ipv6.h>
#include <net/nexthop.h>
#include <net/arp.h>
#include <net/sock.h>
#include <net/l3mdev.h>
#include <net/loopback.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

// The redirect lookup's flow: the announcing router travels with it.
struct redirect_flow {
    ipv6_flow_key fl6; // first: the table function gets its address
    u8 gateway[16];
};

// A next hop the redirect may be about: alive, through a router on the
// flow's interface that is the announcer, or whose exception for the flow
// already names it (that clone is then the answer).
bool fib6_nexthop_redirect_match(const fib6_result *res, const redirect_flow *rf, ipv6_route **clone)
{
    const fib_nh_common *nhc = &res->nh->nh_common;
    if ((nhc->nhc_flags & RTNH_F_DEAD) || !nhc->nhc_gw_family || !nhc->nhc_dev ||
        nhc->nhc_dev->ifindex != rf->fl6.flowi6_oif)
        return false;
    ipv6_route *rt = ipv6_exception_route_find(res, rf->fl6.daddr, rf->fl6.saddr);
    if (rt && !memcmp(rt->rt6i_gateway, rf->gateway, 16)) {
        *clone = rt;
        return true;
    }
    return !memcmp(nhc->nhc_gw.ipv6, rf->gateway, 16);
}

struct redirect_nh_arg {
    fib6_result *res;
    const redirect_flow *rf;
    ipv6_route *clone;
};

int redirect_nh_cb(fib6_nexthop *nh, void *a)
{
    auto *arg = static_cast<redirect_nh_arg *>(a);
    arg->res->nh = nh;
    return fib6_nexthop_redirect_match(arg->res, arg->rf, &arg->clone) ? 1 : 0;
}

ipv6_route *held_or_null(net_namespace *net, ipv6_route *rt)
{
    if (!dst_hold_safe(&rt->dst)) {
        rt = fib6_net(net)->ip6_null_entry;
        dst_hold(&rt->dst);
    }
    return rt;
}

ipv6_route *ip6_route_redirect_table(net_namespace *net, fib6_table *table, ipv6_flow_key *fl6,
                                     const skbuff *skb, int)
{
    const auto *rf = reinterpret_cast<const redirect_flow *>(fl6);
    fib6_net_state *st = fib6_net(net);
    if ((fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF) && skb && skb->dev)
        fl6->flowi6_oif = skb->dev->ifindex;
    rcu_read_lock();
    fib6_node *fn = fib6_tree_lookup(&table->tb6_root, fl6->daddr, fl6->saddr);
    fib6_result res{};
    ipv6_route *answer = nullptr;
    for (;;) {
        bool matched = false, rejected = false;
        for (fib6_info *rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->fib6_next)) {
            if (fib6_check_expired(rt))
                continue;
            if (rt->fib6_flags & RTF_REJECT) {
                rejected = true;
                break;
            }
            if (rt->nh && nexthop_is_blackhole(rt->nh))
                continue;
            res.f6i = rt;
            res.fib6_flags = rt->fib6_flags;
            res.fib6_type = rt->fib6_type;
            if (rt->nh) {
                redirect_nh_arg arg{&res, rf, nullptr};
                matched = nexthop_for_each_fib6_nh(rt->nh, redirect_nh_cb, &arg) != 0;
                answer = arg.clone;
            } else {
                res.nh = &rt->fib6_nh[0];
                matched = fib6_nexthop_redirect_match(&res, rf, &answer);
            }
            if (matched)
                break;
        }
        if (matched)
            break;
        if (rejected) {
            answer = st->ip6_null_entry;
            break;
        }
        fn = fib6_lookup_backtrack(fn, fl6->saddr);
        if (!fn) {
            answer = st->ip6_null_entry;
            break;
        }
    }
    ipv6_route *out = answer ? held_or_null(net, answer) : ipv6_route_from_result(&res);
    rcu_read_unlock();
    return out;
}

} // namespace

dst *ip6_route_redirect_lookup(net_namespace *net, const ipv6_flow_key *fl6, const skbuff *skb, const u8 *gateway)
{
    redirect_flow rf{};
    rf.fl6 = *fl6;
    ipv6_addr_copy(rf.gateway, gateway);
    return fib6_policy_lookup(net, &rf.fl6, skb, RT6_LOOKUP_F_HAS_SADDR, ip6_route_redirect_table);
}

void ipv6_route_redirect(dst *d, sock *, skbuff *skb)
{
    auto *rt = container_of(d, ipv6_route, dst);
    net_device *dev = skb->dev;
    if (!dev)
        return;
    const u8 *msg = skb_transport_header(skb);
    const int optlen = (int)(skb->tail - msg) - 40;
    if (optlen < 0)
        return;
    const u8 *target = msg + 8;
    const u8 *dest = msg + 24;
    if (ipv6_addr_is_multicast(as_in6(dest)))
        return;
    const bool on_link = !memcmp(dest, target, 16);
    if (!on_link && ipv6_addr_type(as_in6(target)) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
        return;
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev || idev->settings.forwarding || !idev->settings.accept_redirects)
        return;
    ndisc_options ndopts;
    if (!ndisc_option_table_fill(dev, msg + 40, optlen, &ndopts))
        return;
    const u8 *lladdr = nullptr;
    if (const u8 *opt = ndopts.opt[ND_OPT_TARGET_LL_ADDR]) {
        const unsigned int pad = dev->type == ARPHRD_INFINIBAND ? 2 : 0;
        const unsigned int want = (dev->addr_len + pad + 2 + 7) & ~7u;
        if ((unsigned int)(opt[1] << 3) != want)
            return;
        lladdr = opt + 2 + pad;
    }
    if (rt->rt6i_flags & RTF_REJECT)
        return;
    if (d->ops && d->ops->confirm_neigh)
        d->ops->confirm_neigh(d, ipv6_hdr(skb)->saddr.s6_addr);
    neighbour *neigh = neigh_lookup(&nd_tbl, target, dev);
    if (!neigh) {
        neigh = neigh_create(&nd_tbl, target, dev);
        if (IS_ERR(neigh))
            return;
    }
    u32 uflags = NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_WEAK_OVERRIDE;
    if (!on_link)
        uflags |= NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER;
    ndisc_neigh_entry_update(dev, neigh, lladdr, NUD_STALE, uflags, NDISC_REDIRECT, &ndopts);

    rcu_read_lock();
    fib6_info *from = rcu_dereference(rt->from);
    fib6_nexthop *nh = from ? fib6_copy_nexthop(from, rt) : nullptr;
    if (nh) {
        fib6_result res{nh, from, from->fib6_flags, from->fib6_type, nullptr};
        ipv6_route *nrt = ipv6_route_clone(&res, dest, nullptr);
        if (nrt) {
            nrt->rt6i_flags = RTF_CACHE | RTF_DYNAMIC | RTF_UP | (on_link ? 0 : RTF_GATEWAY);
            ipv6_addr_copy(nrt->rt6i_gateway, neigh->primary_key);
            if (ipv6_exception_insert(nrt, &res)) {
                dst_release_immediate(&nrt->dst);
            } else {
                netevent_redirect ev{d, &nrt->dst, neigh, dest};
                (void)call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
            }
        }
    }
    rcu_read_unlock();
    neigh_release(neigh);
}

void ip6_redirect(skbuff *skb, net_namespace *net, int oif, u32 mark, u32 uid)
{
    const auto *iph = reinterpret_cast<const ipv6hdr *>(skb->data);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_iif = LOOPBACK_IFINDEX;
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    ipv6_addr_copy(fl6.daddr, iph->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, iph->saddr.s6_addr);
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst *d = ip6_route_redirect_lookup(net, &fl6, skb, ipv6_hdr(skb)->saddr.s6_addr);
    ipv6_route_redirect(d, nullptr, skb);
    dst_release(d);
}

void ip6_sk_redirect(skbuff *skb, sock *sk)
{
    ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark, sk->sk_uid);
}

void ip6_redirect_from_ndisc(skbuff *skb, net_namespace *net, int oif)
{
    const u8 *msg = skb_transport_header(skb);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_iif = LOOPBACK_IFINDEX;
    fl6.flowi6_oif = oif;
    ipv6_addr_copy(fl6.daddr, msg + 24);
    ipv6_addr_copy(fl6.saddr, ipv6_hdr(skb)->daddr.s6_addr);
    fl6.flowi6_uid = make_kuid(net->user_ns ? net->user_ns : &init_user_ns, 0);
    dst *d = ip6_route_redirect_lookup(net, &fl6, skb, ipv6_hdr(skb)->saddr.s6_addr);
    ipv6_route_redirect(d, nullptr, skb);
    dst_release(d);
}

void ip6_update_pmtu(skbuff *skb, net_namespace *net, __be32 mtu, int oif, u32 mark, u32 uid)
{
    const auto *iph = reinterpret_cast<const ipv6hdr *>(skb->data);
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    if (!mark) {
        const ipv6_net_state *st = ipv6_net_if_ready(net);
        if (st && st->fwmark_reflect)
            fl6.flowi6_mark = skb->mark;
    }
    ipv6_addr_copy(fl6.daddr, iph->daddr.s6_addr);
    ipv6_addr_copy(fl6.saddr, iph->saddr.s6_addr);
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst *d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    if (!d)
        return;
    if (!d->error)
        ip6_pmtu_apply(container_of(d, ipv6_route, dst), iph->daddr.s6_addr, iph->saddr.s6_addr, be32_to_cpu(mtu),
                       true);
    dst_release(d);
}

void ip6_sk_update_pmtu(skbuff *skb, sock *sk, __be32 mtu)
{
    int oif = sk->sk_bound_dev_if;
    if (!oif && skb->dev)
        oif = l3mdev_master_ifindex_rcu(skb->dev);
    ip6_update_pmtu(skb, sock_net(sk), mtu, oif, sk->sk_mark, sk->sk_uid);
    // A connected socket whose route the new exception made stale routes
    // again now, unless its owner is inside a call that will.
    dst *d = READ_ONCE(sk->sk_dst_cache);
    if (!d || !d->obsolete || d->ops->check(d, inet6_sk(sk)->dst_cookie))
        return;
    local_bh_disable();
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(as_in6(sk->sk_v6_daddr)))
        (void)ip6_datagram_route_refresh(sk, false);
    spin_unlock(&sk->sk_lock.slock);
    local_bh_enable();
}
