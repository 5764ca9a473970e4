// IPv6 route messages: a route (or one of its per-destination copies)
// written as a family-10 route message, notifications to the IPv6 route
// group, the get-route request and the route dump over every table.
#include <net/ip6_route_netlink.h>
#include <net/ip6_route.h>
#include <net/ip6_core_calls.h>
#include <net/addrconf.h>
#include <net/nexthop.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/ip.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <uapi/in6.h>

namespace {

// Writes IPv6 routes as netlink messages and answers the requests that read them. Notifications,
// single lookups and dumps all end in ipv6_route_msg_fill, which either completes a message or
// removes what it began. Notifications size their buffer with ipv6_route_msg_size, so the two
// functions must change together. A dump runs over several calls: tree_dump_cb picks the routes,
// fib6_route_dump_one writes a route and its exceptions, and the position goes into the callback's
// args for the next call.
constexpr unsigned int RTNLGRP_IPV6_ROUTE = 11;
constexpr u32 RTM_F_FIB_MATCH = 0x2000;

net_namespace *request_net(skbuff *skb) { return skb->sk->sk_net; }

size_t nexthop_part_size(const fib_nh_common *nhc)
{
    size_t n = 32;
    if (nhc->nhc_lwtstate)
        n += (size_t)lwtunnel_get_encap_size(nhc->nhc_lwtstate) + 8;
    return n;
}

// Opens the multipath attribute with an empty payload and returns its place in the buffer.
// nla_nest_end later sets the length to cover the entries written after it. Null means no room.
netlink_attribute *multipath_start(skbuff *skb)
{
    auto *start = reinterpret_cast<netlink_attribute *>(skb->tail);
    return nla_put(skb, RTA_MULTIPATH, 0, nullptr) ? nullptr : start;
}

bool compat_mode(net_namespace *net)
{
    const ipv4_net_state *st = ipv4_net_if_ready(net);
    return !st || st->sysctl_nexthop_compat_mode;
}

} // namespace

// Estimates the room ipv6_route_msg_fill needs. Too small a result makes inet6_route_notify warn
// and lose the notification, so an attribute added there needs room here. Paths are counted one by
// one: three plain paths of a next-hop object give 324 + 8 + 3 * 32 = 428 bytes.
size_t ipv6_route_msg_size(fib6_info *rt)
{
    size_t size = 324;
    if (rt->nh) {
        size += 8;
        const int n = nexthop_num_path(rt->nh);
        for (int i = 0; i < n; i++)
            size += nexthop_part_size(nexthop_fib_nhc(rt->nh, i));
        return size;
    }
    const fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
    if (rt->fib6_nsiblings) {
        size += nexthop_part_size(nhc);
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
            size += nexthop_part_size(&s->fib6_nh[0].nh_common);
    }
    if (nhc->nhc_lwtstate)
        size += (size_t)lwtunnel_get_encap_size(nhc->nhc_lwtstate);
    return size;
}

// Writes rt, or its per-destination copy d when one is given, as one message. With d the prefixes,
// flags, metrics, gateway and device come from the copy, while type, protocol, table and priority
// still come from rt. dst and src, when not null, are full 16-byte addresses that replace the
// prefixes. Returns 0 or -EMSGSIZE, which a dump takes as the sign of a full buffer.
int ipv6_route_msg_fill(net_namespace *net, skbuff *skb, fib6_info *rt, ipv6_route *d, const u8 *dst,
                        const u8 *src, int iif, int type, u32 portid, u32 seq, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    const rt6key *rt6_dst = d ? &d->rt6i_dst : &rt->fib6_dst;
    const rt6key *rt6_src = d ? &d->rt6i_src : &rt->fib6_src;
    const u32 rt6_flags = d ? d->rt6i_flags : rt->fib6_flags;
    const u32 table = rt->fib6_table ? rt->fib6_table->tb6_id : 0;
    auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = (u8)rt6_dst->plen;
    rtm->rtm_src_len = (u8)rt6_src->plen;
    rtm->rtm_tos = 0;
    // The header has only 8 bits for the table. Table 1000 is written as RT_TABLE_COMPAT here and
    // as 1000 in RTA_TABLE, which carries the real number in both cases.
    rtm->rtm_table = table < 256 ? (u8)table : (u8)RT_TABLE_COMPAT;
    rtm->rtm_type = rt->fib6_type;
    rtm->rtm_flags = 0;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = rt->fib6_protocol;
    if (rt6_flags & RTF_CACHE)
        rtm->rtm_flags |= RTM_F_CLONED;
    long expires = 0;
    if (nla_put_u32(skb, RTA_TABLE, table))
        goto fail;
    if (dst) {
        if (nla_put(skb, RTA_DST, 16, dst))
            goto fail;
        rtm->rtm_dst_len = 128;
    } else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, 16, rt6_dst->addr)) {
        goto fail;
    }
    if (src) {
        if (nla_put(skb, RTA_SRC, 16, src))
            goto fail;
        rtm->rtm_src_len = 128;
    } else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, 16, rt6_src->addr)) {
        goto fail;
    }
    // An input lookup reports its interface. Only an output lookup for a given destination works
    // out the source address that would be used.
    if (iif) {
        // Multicast routing answers for multicast destinations; it keeps
        // no routes here, so the interface is written as for any other.
        if (nla_put_u32(skb, RTA_IIF, (u32)iif))
            goto fail;
    } else if (dst) {
        in6_addr saddr;
        bool have = false;
        if (rt->fib6_prefsrc.plen) {
            ipv6_addr_copy(saddr.s6_addr, rt->fib6_prefsrc.addr);
            have = true;
        } else {
            const net_device *dev = rt->nh ? nullptr : rt->fib6_nh[0].nh_common.nhc_dev;
            in6_addr daddr;
            ipv6_addr_copy(daddr.s6_addr, dst);
            have = ipv6_dev_get_saddr(net, dev, &daddr, 0, &saddr) == 0;
        }
        if (have && nla_put(skb, RTA_PREFSRC, 16, saddr.s6_addr))
            goto fail;
    }
    if (rt->fib6_prefsrc.plen && nla_put(skb, RTA_PREFSRC, 16, rt->fib6_prefsrc.addr))
        goto fail;
    if (rtnetlink_put_metrics(skb, d ? dst_metrics_ptr(&d->dst) : rt->fib6_metrics->metrics) < 0)
        goto fail;
    if (nla_put_u32(skb, RTA_PRIORITY, rt->fib6_metric))
        goto fail;
    // Next hops take one of four forms: a copy has a single gateway and device, a sibling group
    // becomes one multipath attribute, a next-hop object is named by id, and a plain route writes
    // its built-in next hop. The copy is tested first because rt may have siblings while d uses
    // just one path.
    if (d) {
        if ((d->rt6i_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, 16, d->rt6i_gateway))
            goto fail;
        if (d->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)d->dst.dev->ifindex))
            goto fail;
    } else if (rt->fib6_nsiblings) {
        netlink_attribute *mp = multipath_start(skb);
        if (!mp)
            goto fail;
        const fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
        if (fib_add_nexthop(skb, nhc, nhc->nhc_weight, AF_INET6, 0) < 0)
            goto fail;
        for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings)) {
            const fib_nh_common *snhc = &s->fib6_nh[0].nh_common;
            if (fib_add_nexthop(skb, snhc, snhc->nhc_weight, AF_INET6, 0) < 0)
                goto fail;
        }
        nla_nest_end(skb, mp);
    } else if (rt->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, rt->nh->id))
            goto fail;
        if (nexthop_is_blackhole(rt->nh))
            rtm->rtm_type = RTN_BLACKHOLE;
        // The id is enough for programs that know next-hop objects; compat mode repeats the paths
        // in the older attributes for the rest.
        if (compat_mode(net)) {
            if (nexthop_is_multipath(rt->nh)) {
                netlink_attribute *mp = multipath_start(skb);
                if (!mp || nexthop_mpath_fill_node(skb, rt->nh, AF_INET6) < 0)
                    goto fail;
                nla_nest_end(skb, mp);
            } else {
                unsigned char nh_flags = 0;
                if (fib_nexthop_info(skb, nexthop_fib_nhc(rt->nh, 0), AF_INET6, &nh_flags, false) < 0)
                    goto fail;
                rtm->rtm_flags |= nh_flags;
            }
        }
    } else {
        unsigned char nh_flags = 0;
        if (fib_nexthop_info(skb, &rt->fib6_nh[0].nh_common, AF_INET6, &nh_flags, false) < 0)
            goto fail;
        rtm->rtm_flags |= nh_flags;
    }
    if (rt6_flags & RTF_EXPIRES) {
        const unsigned long when = d ? (unsigned long)d->dst.expires : rt->expires;
        // The time left in jiffies. The unsigned difference is read as signed, so a time already
        // past comes out negative: when 1000 and jiffies 1300 give -300.
        expires = (long)(when - jiffies);
    }
    if (!d) {
        if (rt->offload)
            rtm->rtm_flags |= RTM_F_OFFLOAD;
        if (rt->trap)
            rtm->rtm_flags |= RTM_F_TRAP;
    }
    if (rtnl_put_cacheinfo(skb, d ? &d->dst : nullptr, 0, expires, d ? (u32)(int)d->dst.error : 0) < 0)
        goto fail;
    // The preference sits in the flags from bit 27 up, where rtm_to_fib6_route_config puts it: 3
    // << 27 comes back as 3.
    if (nla_put_u8(skb, RTA_PREF, (u8)((rt6_flags & RTF_PREF_MASK) >> 27)))
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Cuts the buffer back to where this message began, so messages written earlier in a dump stay
    // whole.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells the IPv6 route group about a change to rt. The allocation flags follow the context,
// because the caller may have soft interrupts off and a table lock held. rtnl_notify takes over
// the buffer; when no message could be built, the error is set on the group's sockets so that
// listeners learn they missed something.
void inet6_route_notify(int event, fib6_info *rt, fib6_request_info *info, unsigned int nlm_flags)
{
    net_namespace *net = info->nl_net;
    const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    skbuff *skb = nlmsg_new(ipv6_route_msg_size(rt), in_softirq() || in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = ipv6_route_msg_fill(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
        if (err < 0) {
            // The size was computed for this message.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh,
                        in_softirq() || in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

void fib6_route_replace_notify(net_namespace *net, fib6_info *rt, fib6_request_info *info)
{
    (void)fib6_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, rt, nullptr);
    inet6_route_notify(RTM_NEWROUTE, rt, info, NLM_F_REPLACE);
}

namespace {

// Parses the attributes into tb and, for sockets that asked for strict checking, refuses header
// fields and attributes that a lookup has no use for. Other sockets get just the length test and
// the policy.
int get_request_check(skbuff *skb, const nlmsghdr *nlh, const netlink_attribute **tb, netlink_ack_info *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        extack->msg = "ipv6: Invalid header for get route request";
        return -EINVAL;
    }
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    if (!netlink_strict_get_check(skb))
        return __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                           rtm_ipv6_policy, 0, extack);
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 128) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 128) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        extack->msg = "ipv6: Invalid values in header for get route request";
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~RTM_F_FIB_MATCH) {
        extack->msg = "ipv6: Invalid flags for get route request";
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv6_policy, NLV_TRAILING | NLV_MAXTYPE, extack);
    if (err)
        return err;
    // An address needs its length in the header too: RTA_DST with rtm_dst_len 0 is refused.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        extack->msg = "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6";
        return -EINVAL;
    }
    for (int i = 0; i <= RTA_ROUTE_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_SRC:
        case RTA_DST:
        case RTA_IIF:
        case RTA_OIF:
        case RTA_MARK:
        case RTA_UID:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_IP_PROTO:
            break;
        default:
            extack->msg = "ipv6: Unsupported attribute in get route request";
            return -EINVAL;
        }
    }
    return 0;
}

} // namespace

// Answers one lookup. It is registered to run without the configuration lock, so the device and
// the route behind the result are read under RCU. The answer describes the per-destination copy
// with the asked addresses, or the tree route when RTM_F_FIB_MATCH is set.
int inet6_route_get_request(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(in_skb);
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1];
    int err = get_request_check(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    const bool fibmatch = rtm->rtm_flags & RTM_F_FIB_MATCH;
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    // The traffic class lies above the 20-bit flow label: tos 0x10 gives 0x01000000 before the
    // byte order is changed.
    fl6.flowlabel = cpu_to_be32((u32)rtm->rtm_tos << 20);
    bool has_src = false, has_dst = false;
    if (tb[RTA_SRC]) {
        // The policy table sets no length for addresses, so it is tested before 16 bytes are
        // copied.
        if (nla_len(tb[RTA_SRC]) < 16)
            return -EINVAL;
        ipv6_addr_copy(fl6.saddr, nla_data(tb[RTA_SRC]));
        has_src = true;
    }
    if (tb[RTA_DST]) {
        if (nla_len(tb[RTA_DST]) < 16)
            return -EINVAL;
        ipv6_addr_copy(fl6.daddr, nla_data(tb[RTA_DST]));
        has_dst = true;
    }
    const int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    const int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    if (tb[RTA_MARK])
        fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);
    // A packet arriving on an interface has no local owner, so without RTA_UID an input lookup
    // gets the invalid uid and an output lookup the caller's.
    if (tb[RTA_UID])
        fl6.flowi6_uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else
        fl6.flowi6_uid = iif ? INVALID_FLOW_UID : current_uid();
    // Ports stay in network order, as they came.
    if (tb[RTA_SPORT])
        memcpy(&fl6.uli.ports.sport, nla_data(tb[RTA_SPORT]), 2);
    if (tb[RTA_DPORT])
        memcpy(&fl6.uli.ports.dport, nla_data(tb[RTA_DPORT]), 2);
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &fl6.flowi6_proto, AF_INET6, extack);
        if (err)
            return err;
    }
    dst *d;
    // The device pointer is good only inside the RCU section, so the input lookup finishes before
    // it ends. Either lookup returns a dst with a reference that this function must drop or hand
    // on.
    if (iif) {
        rcu_read_lock();
        net_device *dev = dev_get_by_index_rcu(net, iif);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        fl6.flowi6_iif = iif;
        d = ip6_route_input_lookup(net, dev, &fl6, nullptr, has_src ? RT6_LOOKUP_F_HAS_SADDR : 0);
        rcu_read_unlock();
    } else {
        fl6.flowi6_oif = oif;
        d = ip6_route_output_flags(net, nullptr, &fl6, 0);
    }
    auto *rt = container_of(d, ipv6_route, dst);
    if (d->error) {
        err = d->error;
        dst_release(d);
        return err;
    }
    if (rt == fib6_net(net)->ip6_null_entry) {
        err = rt->dst.error;
        dst_release(d);
        return err;
    }
    skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb) {
        dst_release(d);
        return -ENOBUFS;
    }
    // The buffer now owns the reference to d, so the later exits free it through the buffer and
    // must not call dst_release. It also keeps rt alive while the message is written.
    skb_dst_set(skb, d);
    rcu_read_lock();
    // The tree route is valid only until the RCU section ends, so the message is filled inside it.
    fib6_info *from = rcu_dereference(rt->from);
    if (!from) {
        rcu_read_unlock();
        kfree_skb(skb);
        return -ENETUNREACH;
    }
    if (fibmatch)
        err = ipv6_route_msg_fill(net, skb, from, nullptr, nullptr, nullptr, iif, RTM_NEWROUTE,
                                  netlink_cb(in_skb)->portid, nlh->nlmsg_seq, 0);
    else
        err = ipv6_route_msg_fill(net, skb, from, rt, has_dst ? fl6.daddr : nullptr, has_src ? fl6.saddr : nullptr,
                                  iif, RTM_NEWROUTE, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, 0);
    rcu_read_unlock();
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

// ---------------------------------------------------------------------------
// Dumps.

namespace {

bool route_uses_dev(fib6_info *rt, const net_device *dev)
{
    if (rt->nh)
        return nexthop_uses_dev(rt->nh, dev);
    if (rt->fib6_nh[0].nh_common.nhc_dev == dev)
        return true;
    for (fib6_info *s : list_items(&rt->fib6_siblings, &fib6_info::fib6_siblings))
        if (s->fib6_nh[0].nh_common.nhc_dev == dev)
            return true;
    return false;
}

// State for one pass over a route's exceptions, shared by all its next hops, so skip and count run
// on from one next hop to the next.
struct exception_dump {
    fib6_route_dump_arg *arg;
    fib6_info *rt;
    unsigned int flags;
    unsigned int skip;
    // Exceptions passed in this call after skip ran out, expired ones included.
    unsigned int count;
};

// Writes the live exceptions of one next hop. A non-zero return means that the buffer is full and
// ends the walk over a next-hop object.
int nexthop_exceptions_dump(fib6_nexthop *nh, void *a)
{
    auto *w = static_cast<exception_dump *>(a);
    auto *buckets = reinterpret_cast<ipv6_exception_bucket *>(READ_ONCE(nh->rt6i_exception_bucket) & ~1ul);
    if (!buckets)
        return 0;
    netlink_callback *cb = w->arg->cb;
    for (unsigned int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++) {
        for (ipv6_route_exception *e = READ_ONCE(buckets[i].chain); e; e = READ_ONCE(e->next)) {
            if (w->skip) {
                w->skip--;
                continue;
            }
            // Counted even when expired, so a resumed dump skips the same.
            if (ipv6_route_expired(e->rt6i)) {
                w->count++;
                continue;
            }
            const int err = ipv6_route_msg_fill(w->arg->net, w->arg->skb, w->rt, e->rt6i, nullptr, nullptr, 0,
                                                RTM_NEWROUTE, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq,
                                                w->flags);
            if (err)
                return err;
            w->count++;
        }
    }
    return 0;
}

} // namespace

// Returns -1 when nothing of rt is left to write, which includes a route the filter drops, or else
// how many entries this call got through before the buffer filled. skip covers the route message
// as well as the exceptions. If the route and 3 exceptions fit, the result is 4; the next call
// gets skip 4, uses 1 on the route and 3 on the exceptions, and goes on with the fourth.
int fib6_route_dump_one(fib6_info *rt, fib6_route_dump_arg *arg, unsigned int skip)
{
    const fib_route_dump_filter *filter = &arg->filter;
    if (rt == fib6_net(arg->net)->fib6_null_entry)
        return -1;
    if ((filter->flags & RTM_F_PREFIX) && !(rt->fib6_flags & RTF_PREFIX_RT))
        return -1;
    if (filter->filter_set &&
        ((filter->rt_type && rt->fib6_type != filter->rt_type) || (filter->dev && !route_uses_dev(rt, filter->dev)) ||
         (filter->protocol && rt->fib6_protocol != filter->protocol)))
        return -1;
    unsigned int flags = NLM_F_MULTI;
    // A strict request leaves just one of the two dump switches on, so its messages are marked as
    // filtered even without other criteria.
    if (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions)
        flags |= NLM_F_DUMP_FILTERED;
    int count = 0;
    netlink_callback *cb = arg->cb;
    if (filter->dump_routes) {
        if (skip) {
            skip--;
        } else {
            if (ipv6_route_msg_fill(arg->net, arg->skb, rt, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE,
                                    netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, flags) < 0)
                return 0;
            count++;
        }
    }
    if (filter->dump_exceptions) {
        exception_dump w{arg, rt, flags, skip, 0};
        int err;
        rcu_read_lock();
        if (rt->nh)
            err = nexthop_for_each_fib6_nh(rt->nh, nexthop_exceptions_dump, &w);
        else
            err = nexthop_exceptions_dump(&rt->fib6_nh[0], &w);
        rcu_read_unlock();
        if (err)
            return count + (int)w.count;
    }
    return -1;
}

namespace {

// The routes of every table in walk order; a resumed dump skips the
// routes done and the messages of the route it stopped in. A change
// between two calls may repeat or skip a route, as for any dump.
struct tree_dump {
    fib6_route_dump_arg *arg;
    u32 table_id; // 0: every table
    long route;   // routes seen
    long done_routes;
    long skip_in_route;
    bool full;
};

// Counts and writes one route of the walk. next is returned on every path, also for routes passed
// over, so groups are counted the same way in each call.
int tree_dump_cb(fib6_info *rt, void *a)
{
    auto *t = static_cast<tree_dump *>(a);
    // One message covers a route and its siblings.
    const int next = rt->fib6_nsiblings ? -2 : 0;
    if (t->full || (t->table_id && (!rt->fib6_table || rt->fib6_table->tb6_id != t->table_id)))
        return next;
    if (t->route < t->done_routes) {
        t->route++;
        return next;
    }
    const int r = fib6_route_dump_one(rt, t->arg, (unsigned int)t->skip_in_route);
    if (r < 0) {
        t->route++;
        t->skip_in_route = 0;
    } else {
        // Added, not stored, because the route may have been resumed already: 4 entries before and
        // 2 more now make 6.
        t->skip_in_route += r;
        t->full = true;
    }
    return next;
}

// Checks a strict dump request and fills the filter from it. It runs again for each buffer of the
// dump, since the filter is not kept in the callback.
int valid_dump_request(net_namespace *net, const nlmsghdr *nlh, fib_route_dump_filter *filter, netlink_callback *cb)
{
    auto *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        if (extack)
            extack->msg = "Invalid header for FIB dump request";
        return -EINVAL;
    }
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
        if (extack)
            extack->msg = "Invalid values in header for FIB dump request";
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
        if (extack)
            extack->msg = "Invalid flags for FIB dump request";
        return -EINVAL;
    }
    // RTM_F_CLONED asks for the exceptions instead of the routes, so a strict dump writes one kind
    // and never both.
    if (rtm->rtm_flags & RTM_F_CLONED)
        filter->dump_routes = false;
    else
        filter->dump_exceptions = false;
    filter->flags = rtm->rtm_flags;
    filter->protocol = rtm->rtm_protocol;
    filter->rt_type = rtm->rtm_type;
    filter->table_id = rtm->rtm_table;
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1];
    int err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv6_policy, NLV_TRAILING | NLV_MAXTYPE, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= RTA_ROUTE_MAX; i++) {
        if (!tb[i])
            continue;
        // The attribute overrides the 8-bit table from the header, so tables above 255 can be
        // chosen.
        if (i == RTA_TABLE) {
            filter->table_id = nla_get_u32(tb[i]);
        } else if (i == RTA_OIF) {
            filter->dev = __dev_get_by_index(net, (int)nla_get_u32(tb[i]));
            if (!filter->dev)
                return -ENODEV;
        } else {
            if (extack)
                extack->msg = "Unsupported attribute in dump request";
            return -EINVAL;
        }
    }
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}

} // namespace

// Fills one buffer of the dump and returns its length. The netlink core calls again until a call
// adds nothing, so the position is kept in cb->args and the filter is rebuilt every time.
int inet6_route_dump_request(skbuff *skb, netlink_callback *cb)
{
    net_namespace *net = request_net(skb);
    const nlmsghdr *nlh = cb->nlh;
    fib6_route_dump_arg arg{};
    arg.net = net;
    arg.skb = skb;
    arg.cb = cb;
    arg.filter.dump_routes = true;
    arg.filter.dump_exceptions = true;
    if (cb->strict_check) {
        const int err = valid_dump_request(net, nlh, &arg.filter, cb);
        if (err < 0)
            return err;
    } else if (nlh->nlmsg_len >= (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
        if (rtm->rtm_flags & RTM_F_PREFIX)
            arg.filter.flags = RTM_F_PREFIX;
    }
    // A table id is set only by valid_dump_request, which has checked the header length, so the
    // header can be read again. A missing table is an error for an IPv6 request, while a dump of
    // another family just ends here without one.
    if (arg.filter.table_id && !fib6_get_table(net, arg.filter.table_id)) {
        const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
        if (rtm->rtm_family == AF_INET6) {
            if (cb->extack)
                reinterpret_cast<netlink_ack_info *>(cb->extack)->msg = "FIB table does not exist";
            return -ENOENT;
        }
        return (int)skb->len;
    }
    // args[0]: the dump ended; args[1], args[2]: where it stopped.
    if (cb->args[0])
        return (int)skb->len;
    // The walk starts from the first route every time; the counters decide where writing resumes.
    tree_dump t{&arg, arg.filter.table_id, 0, cb->args[1], cb->args[2], false};
    fib6_tree_walk_all_quiet(net, tree_dump_cb, &t);
    if (t.full) {
        cb->args[1] = t.route;
        cb->args[2] = t.skip_in_route;
    } else {
        cb->args[0] = 1;
    }
    return (int)skb->len;
}

void ip6_route_netlink_register()
{
    rtnl_register_builtin(AF_INET6, RTM_NEWROUTE, inet6_route_new_request, nullptr, 0);
    rtnl_register_builtin(AF_INET6, RTM_DELROUTE, inet6_route_del_request, nullptr, 0);
    rtnl_register_builtin(AF_INET6, RTM_GETROUTE, inet6_route_get_request, inet6_route_dump_request,
                          RTNL_FLAG_DOIT_UNLOCKED);
}
