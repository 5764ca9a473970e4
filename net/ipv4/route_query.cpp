// The user-visible side of the IPv4 route layer: the get-route request,
// route messages describing cached routes and exceptions, the route
// /proc files, the "net/ipv4/route" settings with "flush", and the
// start-up of the route layer.
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/mroute.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include <morvu/sysctl.h>
#include <morvu/slab.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/cred.h>
#include <morvu/jiffies.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/init.h>
#include <uapi/socket.h>
#include <uapi/in6.h>
#include <uapi/route_msg.h>

// The protocol check of route queries belongs to the metrics code.

namespace {

constexpr int RTM_GETROUTE_TYPE = 26;
// These three are the only rtm_flags bits that inet_route_get_valid_req lets through in a strict
// request. RTM_F_NOTIFY is also sent back in the reply.
constexpr u32 RTM_F_NOTIFY = 0x100;
constexpr u32 RTM_F_LOOKUP_TABLE = 0x1000;
constexpr u32 RTM_F_FIB_MATCH = 0x2000;
// Metrics are numbered from 1, and the locks are a bit mask held in the first metric slot, where
// the bit position is the number of the locked metric.
constexpr u32 RTAX_LOCK_MTU = 1u << RTAX_MTU;

// Matches on the top four bits: 0xef010203 masks to 0xe0000000 and is multicast, 0xc0000201 masks
// to 0xc0000000 and is not. The argument is in network order, so it is converted before masking.
bool ipv4_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }
// Only the lowest 256 multicast addresses match: 0xe0000005 does, 0xe0000101 does not because its
// third byte survives the mask.
bool ipv4_is_local_multicast(__be32 a) { return (be32_to_cpu(a) & 0xffffff00u) == 0xe0000000u; }

void set_msg(netlink_ack_info *extack, const char *msg)
{
    // A request may come without an ack structure, so the message is dropped in that case and the
    // caller's error code alone reports the failure.
    if (extack)
        extack->msg = msg;
}

// The address is already in network order and goes into the attribute unchanged. A nonzero result
// means the message has no room left.
int put_in_addr(skbuff *skb, int type, __be32 addr) { return nla_put(skb, type, 4, &addr); }

} // namespace

// ---------------------------------------------------------------------------
// Route messages

int rt_route_msg_fill(net_namespace *net, __be32 dst, __be32 src, ipv4_route *rt, u32 table_id,
                      const ipv4_flow_key *fl4, skbuff *skb, u32 portid, u32 seq, unsigned int flags)
{
    // The message is built in place: header and rtmsg first, then attributes one by one. When any
    // of them does not fit, the whole message is cancelled, so the buffer never keeps half a
    // route. fl4 is null when an exception is dumped, and everything taken from the query is then
    // left out.
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    rtmsg *r = static_cast<rtmsg *>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = src ? 32 : 0;
    r->rtm_tos = fl4 ? fl4->flowi4_tos : 0;
    // The header field has one byte. Table 254 is stored as it is, while table 1000 becomes
    // RT_TABLE_COMPAT and the reader has to take the real number from RTA_TABLE, which is added in
    // both cases.
    r->rtm_table = table_id < 256 ? (u8)table_id : RT_TABLE_COMPAT;
    r->rtm_type = (u8)rt->rt_type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = 0;
    // Only the upper sixteen bits of the route flags are passed on; the lower ones are dropped.
    // RTM_F_CLONED marks the message as a cached route and not a table entry.
    r->rtm_flags = (rt->rt_flags & 0xffff0000u) | RTM_F_CLONED;
    if (rt->rt_flags & RTCF_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    // Read from the control block of the reply buffer itself. In a get-route request that buffer
    // was the routed probe, so the input lookup's mark is still there.
    if (IPCB(skb)->flags & IPSKB_DOREDIRECT)
        r->rtm_flags |= RTCF_DOREDIRECT;
    if (nla_put_u32(skb, RTA_TABLE, table_id))
        goto nla_put_failure;
    if (put_in_addr(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (src && put_in_addr(skb, RTA_SRC, src))
        goto nla_put_failure;
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
        goto nla_put_failure;
    // The preferred source is reported only for output routes and only when it tells the reader
    // something new: a query with source 0 for which the lookup filled in fl4->saddr shows it, a
    // query that named that same source does not.
    if (fl4 && !rt_is_input_route(rt) && fl4->saddr != src && put_in_addr(skb, RTA_PREFSRC, fl4->saddr))
        goto nla_put_failure;
    if (rt->rt_uses_gateway) {
        if (rt->rt_gw_family == AF_INET) {
            if (put_in_addr(skb, RTA_GATEWAY, rt->rt_gw4))
                goto nla_put_failure;
        } else if (rt->rt_gw_family == AF_INET6) {
            // The attribute is a two-byte family in host order followed directly by the sixteen
            // address bytes, 18 in all. It is needed because RTA_GATEWAY here carries a four-byte
            // IPv4 address.
            u8 via[18];
            const u16 family = AF_INET6;
            memcpy(via, &family, 2);
            memcpy(via + 2, rt->rt_gw6, 16);
            if (nla_put(skb, RTA_VIA, sizeof(via), via))
                goto nla_put_failure;
        }
    }
    {
        // The stored value is an absolute jiffies time, and zero means no expiry. It is turned
        // into the time left: at jiffies 1000 an expiry of 1500 gives 500, and one that has passed
        // gives 0. From here on zero covers both "none" and "over".
        long expires = rt->dst.expires;
        if (expires) {
            const unsigned long now = jiffies;
            expires = time_before((unsigned long)now, (unsigned long)expires) ? (long)(expires - now) : 0;
        }
        u32 metrics[RTAX_MAX_METRICS];
        // The metrics are changed below for this message only, so they are copied first; writing
        // through the pointer would change the route's own metrics.
        memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
        // A learned path MTU replaces the metric only while it has time left. The array starts at
        // 0 and the metric numbers at 1, hence the minus one.
        if (rt->rt_pmtu && expires)
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        if (rt->rt_mtu_locked && expires)
            metrics[0] |= RTAX_LOCK_MTU;
        if (rtnetlink_put_metrics(skb, metrics) < 0)
            goto nla_put_failure;
        if (fl4) {
            if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
                goto nla_put_failure;
            // The uid is shown as the reader's user namespace sees it. Queries for an input
            // interface carry INVALID_FLOW_UID unless they name a uid, and then have no RTA_UID.
            if (fl4->flowi4_uid != INVALID_FLOW_UID &&
                nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
                goto nla_put_failure;
            if (rt_is_input_route(rt)) {
                const in_device_conf *all = ipv4_devconf_all(net);
                const bool mc_fwd = all && all->data[IPV4_DEVCONF_MC_FORWARDING - 1];
                // Only multicast that may be forwarded goes to the multicast router, and only with
                // the namespace-wide forwarding setting on. Other input routes simply report the
                // input interface.
                if (ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) && mc_fwd) {
                    // The multicast router answers, or holds the query
                    // until the flow resolves.
                    const int err = ipmr_route_fill(net, skb, fl4->saddr, fl4->daddr, r, portid);
                    // A positive result means the entry was added and filling goes on. Zero
                    // returns at once, before nlmsg_end, and a negative one cancels the message.
                    if (err <= 0) {
                        if (err == 0)
                            return 0;
                        goto nla_put_failure;
                    }
                } else if (nla_put_u32(skb, RTA_IIF, (u32)fl4->flowi4_iif)) {
                    goto nla_put_failure;
                }
            }
        }
        // Receives the time left as computed above, not the absolute expiry, together with the
        // route's error.
        if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    // Cuts the buffer back to where this message began, so messages a dump placed before it stay
    // whole and can still be sent.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// ---------------------------------------------------------------------------
// Exceptions in dumps

namespace {
// The number of chain heads walked for each nexthop. It has to agree with the size of the table
// behind nhc_exceptions, since the loop has no other bound.
constexpr int FNHE_HASH_SIZE = 2048;

// Walks one hash chain and writes a message for each live exception. *fa_index counts every entry
// passed, shown or skipped, across all buckets and paths. A dump that ran out of room therefore
// resumes by passing the count it reached as fa_start.
int fnhe_dump_bucket(net_namespace *net, skbuff *skb, netlink_callback *cb, u32 table_id, nh_exception *bucket,
                     int genid, long *fa_index, long fa_start, unsigned int flags)
{
    for (nh_exception *fnhe = bucket; fnhe; fnhe = READ_ONCE(fnhe->fnhe_next)) {
        // Already handled by an earlier part of the dump. With fa_start 3, entries 0 to 2 are only
        // counted.
        if (*fa_index < fa_start)
            goto next;
        // A flush raises the generation and leaves the entries in place, so an entry with an older
        // number counts as gone.
        if (fnhe->fnhe_genid != genid)
            goto next;
        // Zero means the exception does not expire, so it must be tested before the comparison
        // with jiffies.
        if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
            goto next;
        {
            // Each pointer is read once into rt, because it may be cleared between a test and a
            // second read. The input route is preferred, and an exception with neither route has
            // nothing to describe.
            ipv4_route *rt = READ_ONCE(fnhe->fnhe_rth_input);
            if (!rt)
                rt = READ_ONCE(fnhe->fnhe_rth_output);
            if (!rt)
                goto next;
            const int err = rt_route_msg_fill(net, fnhe->fnhe_daddr, 0, rt, table_id, nullptr, skb,
                                              cb->skb ? netlink_cb(cb->skb)->portid : 0, cb->nlh->nlmsg_seq, flags);
            // Leaves before the count is raised, so the entry that did not fit is the first one
            // tried when the dump resumes.
            if (err)
                return err;
        }
    next:
        (*fa_index)++;
    }
    return 0;
}
} // namespace

// Dumps the exceptions of all paths of one fib_info. The generation is read once, so every path is
// judged against the same value. A nonzero result stops the dump with *fa_index at the entry that
// failed.
int fnhe_dump_entries(skbuff *skb, netlink_callback *cb, u32 table_id, fib_info *fi, long *fa_index, long fa_start,
                      unsigned int flags)
{
    net_namespace *net = fi->fib_net;
    const int genid = fnhe_genid(net);
    for (int i = 0; i < fib_info_num_path(fi); i++) {
        fib_nh_common *nhc = fib_info_nhc(fi, i);
        // The entries of a dead path are not counted either, so the index covers only paths that
        // were alive during the walk.
        if (nhc->nhc_flags & RTNH_F_DEAD)
            continue;
        // The chains and their routes are read without a lock, so the read section has to span the
        // whole walk of this path's table, including the filling of messages.
        rcu_read_lock();
        auto *hash = static_cast<nh_exception **>(READ_ONCE(nhc->nhc_exceptions));
        int err = 0;
        if (hash) {
            for (int b = 0; b < FNHE_HASH_SIZE && !err; b++)
                err = fnhe_dump_bucket(net, skb, cb, table_id, READ_ONCE(hash[b]), genid, fa_index, fa_start,
                                       flags);
        }
        rcu_read_unlock();
        if (err)
            return err;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Get-route request

namespace {

// Parses the attributes into tb and, for sockets that asked for strict checking, refuses whatever
// the request handler would not use. Older senders get the plain parse only, so their stray header
// values are tolerated. Returns 0 or a negative error with a message in extack.
int inet_route_get_valid_req(skbuff *skb, const nlmsg_header *nlh, const netlink_attribute **tb,
                             netlink_ack_info *extack)
{
    // Has to come first: the rtmsg read below would otherwise lie beyond the end of a short
    // message.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        set_msg(extack, "ipv4: Invalid header for route get request");
        return -EINVAL;
    }
    const rtmsg *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    const netlink_attribute *attrs = nlmsg_attrdata(nlh, sizeof(rtmsg));
    const int attrlen = nlmsg_attrlen(nlh, sizeof(rtmsg));
    if (!netlink_strict_get_check(skb))
        return __nla_parse(tb, RTA_ROUTE_MAX, attrs, attrlen, rtm_ipv4_policy, 0, extack);

    // An address is either absent, with length 0, or a full host address with length 32. Table,
    // protocol, scope and type are results of a lookup and must be zero in a question.
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        set_msg(extack, "ipv4: Invalid values in header for route get request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
        set_msg(extack, "ipv4: Unsupported rtm_flags for route get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_ROUTE_MAX, attrs, attrlen, rtm_ipv4_policy, NLV_STRICT, extack);
    if (err)
        return err;
    // The reverse is allowed: a length of 32 without the attribute passes, and the handler then
    // uses address 0.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        set_msg(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    // The parser accepts every attribute the policy knows, including those that only make sense
    // when a route is added. This list keeps the ones the request handler reads.
    for (int i = 0; i <= RTA_ROUTE_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_IIF:
        case RTA_OIF:
        case RTA_SRC:
        case RTA_DST:
        case RTA_IP_PROTO:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_MARK:
        case RTA_UID:
            break;
        default:
            set_msg(extack, "ipv4: Unsupported attribute in route get request");
            return -EINVAL;
        }
    }
    return 0;
}

// Folds a 32-bit sum into the 16-bit Internet checksum. One fold is not enough, as it can carry
// again: 0x1ffff becomes 0x10000, then 1, and the complement returned is 0xfffe.
u32 csum_fold_sum(u32 sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return ~sum & 0xffff;
}

// Stores a value in network order. The copy by bytes makes any position in a header usable,
// whatever its alignment.
void put16(u8 *p, u16 v)
{
    const __be16 b = cpu_to_be16(v);
    memcpy(p, &b, 2);
}

// The packet a query pretends to route: an IPv4 header and, for UDP, TCP
// or ICMP, the start of the transport header.
skbuff *inet_route_probe_build(__be32 src, __be32 dst, u8 ip_proto, __be16 sport, __be16 dport)
{
    skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    u8 *iph = static_cast<u8 *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    // Version 4 in the upper half and a header length of five 32-bit words in the lower one, which
    // matches the 20 bytes put above.
    iph[0] = 0x45;
    iph[9] = ip_proto;
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &dst, 4);
    skb_set_transport_header(skb, 20);
    switch (ip_proto) {
    case 17: {
        u8 *uh = static_cast<u8 *>(skb_put(skb, 8));
        memset(uh, 0, 8);
        memcpy(uh, &sport, 2);
        memcpy(uh + 2, &dport, 2);
        // The UDP length counts its own header, and no data follows, so it is 8.
        put16(uh + 4, 8);
        break;
    }
    case 6: {
        u8 *th = static_cast<u8 *>(skb_put(skb, 20));
        memset(th, 0, 20);
        memcpy(th, &sport, 2);
        memcpy(th + 2, &dport, 2);
        // The header length in words sits in the upper four bits: 5 words are 20 bytes, a header
        // without options.
        th[12] = 5 << 4;
        th[13] = 0x04; // reset
        const u32 s = be32_to_cpu(src), d = be32_to_cpu(dst);
        // Sum of the pseudo-header: both addresses as 16-bit halves, protocol 6 and TCP length 20.
        // For 0x0a000001 and 0x0a000002 this is 0x141d, and the value stored is 0xebe2.
        const u32 sum = (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + 6 + 20;
        put16(th + 16, (u16)csum_fold_sum(sum));
        break;
    }
    case 1: {
        u8 *icmph = static_cast<u8 *>(skb_put(skb, 8));
        memset(icmph, 0, 8);
        // Type 8 is an echo request. The ports of the query are not used for ICMP.
        icmph[0] = 8;
        break;
    }
    default:
        break;
    }
    return skb;
}

} // namespace

// Answers a get-route request by really routing a made-up packet. With an input interface the
// probe takes the receive path, otherwise an output lookup is made from the flow key. The same
// buffer is then emptied and filled with the answer. Once the lookup begins, every failure leaves
// through errout_rcu, which ends the read section and frees the buffer.
int inet_route_get_request(skbuff *in_skb, nlmsg_header *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net(in_skb->sk);
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1];
    int err = inet_route_get_valid_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    const rtmsg *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    const __be32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    const __be32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    const int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    const u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    u32 uid;
    // A named uid is translated from the caller's user namespace. Without one, an output query is
    // made as the caller, and an input query has no owner because a received packet belongs to no
    // user.
    if (tb[RTA_UID])
        uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else
        uid = iif ? INVALID_FLOW_UID : current_uid();
    // UDP unless the request says otherwise, so plain queries still give the lookup a transport
    // header.
    u8 ip_proto = 17;
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, AF_INET, extack);
        if (err)
            return err;
    }
    const __be16 sport = tb[RTA_SPORT] ? nla_get_u16(tb[RTA_SPORT]) : 0;
    const __be16 dport = tb[RTA_DPORT] ? nla_get_u16(tb[RTA_DPORT]) : 0;

    // Built before the read section starts, because its GFP_KERNEL allocation may sleep.
    skbuff *skb = inet_route_probe_build(src, dst, ip_proto, sport, dport);
    if (!skb)
        return -ENOBUFS;

    ipv4_flow_key fl4{};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos & IPTOS_RT_MASK;
    fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    fl4.flowi4_mark = mark;
    fl4.flowi4_uid = uid;
    // The ports share the union fl4.uli with other protocols' fields, so they are written only
    // when given.
    if (sport)
        fl4.uli.ports.sport = sport;
    if (dport)
        fl4.uli.ports.dport = dport;
    fl4.flowi4_proto = ip_proto;

    fib_result res{};
    ipv4_route *rt = nullptr;
    u32 table_id;
    // Held from the lookup until the message is filled, since the device, the fib_result and the
    // alias list are used without references taken here.
    rcu_read_lock();
    if (iif) {
        net_device *dev = dev_get_by_index_rcu(net, iif);
        if (!dev) {
            err = -ENODEV;
            goto errout_rcu;
        }
        fl4.flowi4_iif = iif;
        skb->dev = dev;
        skb->mark = mark;
        err = ip_route_input_resolve(skb, dst, src, rtm->rtm_tos & IPTOS_RT_MASK, dev, &res);
        rt = skb_rtable(skb);
        // The lookup can succeed and still hand back a route that stands for an error. The route
        // stores it as a positive number, so it is negated.
        if (!err && rt->dst.error)
            err = -rt->dst.error;
    } else {
        fl4.flowi4_iif = 1;
        skb->dev = net->loopback_dev;
        rt = ip_route_output_resolve(net, &fl4, &res, skb);
        err = 0;
        // A failed lookup returns its code inside the pointer, so rt must not be attached to the
        // probe or read before this test.
        if (IS_ERR(rt))
            err = (int)PTR_ERR(rt);
        else
            skb_dst_set(skb, &rt->dst);
    }
    if (err)
        goto errout_rcu;

    // Must precede the filling, which turns this route flag back into RTM_F_NOTIFY in the reply.
    if (rtm->rtm_flags & RTM_F_NOTIFY)
        rt->rt_flags |= RTCF_NOTIFY;
    // Without this flag the reply names the main table, whichever table matched. With it, a lookup
    // that recorded no table reports 0.
    if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
        table_id = res.table ? res.table->tb_id : 0;
    else
        table_id = RT_TABLE_MAIN;

    // The probe becomes the reply; its route stays attached until it is
    // freed, so the flags read from its control block stay valid.
    skb_trim(skb, 0);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_reset_mac_header(skb);
    if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
        // A route can be found without a table entry behind it, and then there is nothing to show
        // for a FIB match. The error of the route type is used, or -EHOSTUNREACH for types that
        // have none, so that the request does not end as a success without a reply.
        if (!res.fi) {
            err = fib_props[res.type].error;
            if (!err)
                err = -EHOSTUNREACH;
            goto errout_rcu;
        }
        fib_route_info fri{};
        fri.fi = res.fi;
        fri.tb_id = table_id;
        fri.dst = res.prefix;
        fri.dst_len = res.prefixlen;
        fri.tos = fl4.flowi4_tos;
        fri.type = (u8)rt->rt_type;
        fri.offload = 0;
        fri.trap = 0;
        if (res.fa_head) {
            // Aliases store the number of host bits, not the prefix length: a /24 is looked for
            // with 32 - 24 = 8.
            const u8 slen = (u8)(32 - fri.dst_len);
            ip_fib_alias *fa;
            list_for_each_entry(fa, res.fa_head, fa_list) {
                // Several aliases can share one list, so table, TOS, type and fib_info must all
                // agree before the offload marks are taken. When none does, both stay 0.
                if (fa->fa_slen == slen && fa->tb_id == fri.tb_id && fa->fa_tos == fri.tos &&
                    fa->fa_info == res.fi && fa->fa_type == fri.type) {
                    fri.offload = fa->offload;
                    fri.trap = fa->trap;
                    break;
                }
            }
        }
        err = fib_route_msg_fill(skb, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWROUTE, &fri, 0);
    } else {
        err = rt_route_msg_fill(net, dst, src, rt, table_id, &fl4, skb, netlink_cb(in_skb)->portid,
                                nlh->nlmsg_seq, 0);
    }
    if (err < 0)
        goto errout_rcu;
    rcu_read_unlock();
    // The route was only needed to describe it.
    skb_dst_drop(skb);
    // The reply is handed over here, which is why this path has no kfree_skb.
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);

errout_rcu:
    rcu_read_unlock();
    kfree_skb(skb);
    return err;
}

// ---------------------------------------------------------------------------
// /proc files

namespace {

// Yields one item, the header token at position 0. There are no cache entries to list, so the file
// consists of its title line.
void *rt_cache_seq_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *rt_cache_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
void rt_cache_seq_stop(seq_file *, void *) {}
int rt_cache_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_printf(seq, "%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\t"
                   "TOS\tHHRef\tHHUptod\tSpecDst");
    return 0;
}
constexpr seq_operations rt_cache_seq_ops = {
    .start = rt_cache_seq_start,
    .stop = rt_cache_seq_stop,
    .next = rt_cache_seq_next,
    .show = rt_cache_seq_show,
};

// One processor: the header, then its line.
void *rt_cpu_seq_start(seq_file *, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return *pos == 1 ? &rt_cache_stats : nullptr;
}
// Position 0 is the title and position 1 the counters; any later position ends the file. Start
// applies the same mapping, so a read can resume at either line.
void *rt_cpu_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos == 1 ? &rt_cache_stats : nullptr;
}
void rt_cpu_seq_stop(seq_file *, void *) {}
int rt_cpu_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
                      "out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
                      "in_hlist_search out_hlist_search\n");
        return 0;
    }
    const rt_cache_stat *st = static_cast<const rt_cache_stat *>(v);
    // Seventeen values in the order of the title. Columns without a counter here are printed as 0
    // so that readers which split by position keep working.
    seq_printf(seq,
               "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
               (unsigned int)atomic64_read(&ipv4_dst_ops.entries), 0u, st->in_slow_tot, st->in_slow_mc,
               st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, 0u, st->out_slow_tot,
               st->out_slow_mc, 0u, 0u, 0u, 0u, 0u, 0u);
    return 0;
}
constexpr seq_operations rt_cpu_seq_ops = {
    .start = rt_cpu_seq_start,
    .stop = rt_cpu_seq_stop,
    .next = rt_cpu_seq_next,
    .show = rt_cpu_seq_show,
};

constexpr size_t RT_ACCT_BYTES = 256 * sizeof(ip_rt_acct);
// Readers get the table as raw binary, so its size is part of the interface: 256 entries of 16
// bytes.
static_assert(RT_ACCT_BYTES == 4096);

// Writes from a zeroed copy, so the file has its full length, all zeros, even when the table has
// not been allocated.
int rt_acct_proc_show(seq_file *m, void *)
{
    auto *dst = static_cast<ip_rt_acct *>(kzalloc(RT_ACCT_BYTES, GFP_KERNEL));
    if (!dst)
        return -ENOMEM;
    if (ip_rt_acct_table)
        memcpy(dst, ip_rt_acct_table, RT_ACCT_BYTES);
    seq_write(m, dst, RT_ACCT_BYTES);
    kfree(dst);
    return 0;
}

// Creates the three files of a namespace or none: each label removes what was made before the
// failing step, in reverse order. The two files called rt_cache are different ones in different
// directories.
int rt_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("rt_cache", 0444, net->proc_net, &rt_cache_seq_ops, sizeof(net_seq_private_area), nullptr))
        goto err1;
    if (!proc_create_net_data("rt_cache", 0444, net->proc_net_stat, &rt_cpu_seq_ops, sizeof(net_seq_private_area), nullptr))
        goto err2;
    if (!proc_create_net_single("rt_acct", 0444, net->proc_net, rt_acct_proc_show, nullptr))
        goto err3;
    return 0;
err3:
    remove_proc_entry("rt_cache", net->proc_net_stat);
err2:
    remove_proc_entry("rt_cache", net->proc_net);
err1:
    return -ENOMEM;
}

void rt_proc_net_exit(net_namespace *net)
{
    remove_proc_entry("rt_cache", net->proc_net);
    remove_proc_entry("rt_cache", net->proc_net_stat);
    remove_proc_entry("rt_acct", net->proc_net);
}

constinit pernet_ops rt_proc_ops = {
    .init = rt_proc_net_init,
    .exit = rt_proc_net_exit,
};

// ---------------------------------------------------------------------------
// Settings

int rt_flush_sysctl_handler(const sysctl_entry *e, int write, void *, size_t *, loff_t *)
{
    // The file is write-only in effect: a read is refused, and for a write the value is not looked
    // at, so writing 0 flushes as well.
    if (!write)
        return -EINVAL;
    net_namespace *net = static_cast<net_namespace *>(e->handler_arg1);
    // Nothing is freed here. Cached routes and exceptions become stale through their generations;
    // fnhe_dump_bucket, for one, then passes over the old exceptions.
    rt_cache_invalidate_all(net);
    fnhe_genid_bump(net);
    return 0;
}

// Used directly by the initial namespace and copied for each other one, because handler_arg1 has
// to name the namespace to flush.
constinit sysctl_entry ipv4_route_flush_table[] = {
    {.name = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200, .child_table = nullptr,
     .proc_handler = rt_flush_sysctl_handler, .poll_record = nullptr, .handler_arg1 = nullptr,
     .handler_arg2 = nullptr},
    {},
};

// The lower limit of min_pmtu: writing 67 is refused, 68 is accepted.
int ip_min_valid_pmtu = 68;

// These rows point at system-wide variables and are registered for the initial namespace only. The
// two gc_min_interval rows change one variable in different units, so a write to either shows in
// both.
constinit sysctl_entry ipv4_route_table[] = {
    {"gc_thresh", &ip_rt_gc_thresh, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", &ip_rt_max_size, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr,
     nullptr, nullptr},
    {"gc_timeout", &ip_rt_gc_timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", &ip_rt_gc_interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"redirect_load", &ip_rt_redirect_load, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"redirect_number", &ip_rt_redirect_number, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"redirect_silence", &ip_rt_redirect_silence, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"error_cost", &ip_rt_error_cost, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"error_burst", &ip_rt_error_burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_elasticity", &ip_rt_gc_elasticity, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", &ip_rt_mtu_expires, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr,
     nullptr},
    {"min_pmtu", &ip_rt_min_pmtu, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &ip_min_valid_pmtu,
     nullptr},
    {"min_adv_mss", &ip_rt_min_advmss, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};
// Fifteen settings and the empty row that ends the table. The count must be changed along with the
// rows.
static_assert(sizeof(ipv4_route_table) / sizeof(ipv4_route_table[0]) == 16);

// Per-namespace record of the flush registration. flush_table is either the static table or a copy
// this namespace owns and must free.
struct rt_sysctl_net {
    sysctl_table_header *flush_hdr;
    sysctl_entry *flush_table;
};
constinit unsigned int rt_sysctl_net_id = 0;
rt_sysctl_net *rt_sysctl_of(net_namespace *net)
{
    return static_cast<rt_sysctl_net *>(net_generic(net, rt_sysctl_net_id));
}

int rt_sysctl_net_init(net_namespace *net)
{
    rt_sysctl_net *rn = rt_sysctl_of(net);
    sysctl_entry *tbl = ipv4_route_flush_table;
    if (net != &init_net) {
        tbl = static_cast<sysctl_entry *>(kmemdup(ipv4_route_flush_table, sizeof(ipv4_route_flush_table),
                                                  GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
    }
    // Must be set before the registration, as a write may reach the handler as soon as the file
    // exists.
    tbl[0].handler_arg1 = net;
    rn->flush_hdr = register_net_sysctl(net, "net/ipv4/route", tbl);
    if (!rn->flush_hdr) {
        if (tbl != ipv4_route_flush_table)
            kfree(tbl);
        return -ENOMEM;
    }
    rn->flush_table = tbl;
    return 0;
}

void rt_sysctl_net_exit(net_namespace *net)
{
    rt_sysctl_net *rn = rt_sysctl_of(net);
    // The table is in use until it is unregistered, so a copy may be freed only afterwards. The
    // static table is never freed.
    unregister_net_sysctl_table(rn->flush_hdr);
    rn->flush_hdr = nullptr;
    if (rn->flush_table != ipv4_route_flush_table)
        kfree(rn->flush_table);
    rn->flush_table = nullptr;
}

constinit pernet_ops rt_sysctl_ops = {
    .init = rt_sysctl_net_init,
    .exit = rt_sysctl_net_exit,
    .id = &rt_sysctl_net_id,
    .size = sizeof(rt_sysctl_net),
};

} // namespace

int ip_static_route_sysctl_init()
{
    // The header is not kept, so these rows stay for the life of the system.
    return register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table) ? 0 : -ENOMEM;
}

// ---------------------------------------------------------------------------
// Start-up

int ip_rt_init()
{
    // Passes the size of memory in bytes, the page count shifted by the page size. The tables set
    // up by this function's first steps are required, so a failed allocation stops the system.
    int err = ip_idents_init(_totalram_pages << PAGE_SHIFT);
    if (err)
        panic("IP: failed to allocate ip_idents\n");
    rt_uncached_start();
    ip_rt_acct_table = static_cast<ip_rt_acct *>(kzalloc(RT_ACCT_BYTES, GFP_KERNEL));
    if (!ip_rt_acct_table)
        panic("IP: failed to allocate ip_rt_acct\n");
    kmem_cache *cache = kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!cache)
        panic("IP: failed to create ip_dst_cache\n");
    // Both kinds of destination entry take their memory from one cache, so it must exist before
    // either can be allocated.
    ipv4_dst_ops.kmem_cachep = cache;
    ipv4_dst_blackhole_ops.kmem_cachep = cache;
    atomic64_set(&ipv4_dst_ops.entries, 0);
    atomic64_set(&ipv4_dst_blackhole_ops.entries, 0);
    ipv4_dst_ops.gc_thresh = ~0u;
    ip_rt_gc_thresh = -1;
    ip_rt_max_size = 2147483647;

    err = inet_ifaddr_subsys_init();
    if (!err)
        err = fib4_subsys_init();
    if (!err)
        err = nexthop_subsys_init();
    // The later steps build on addresses, tables and nexthops, so the first failure among these
    // ends the start-up.
    if (err)
        return err;
    // Missing /proc files cost only information, so this failure is logged and the start-up goes
    // on.
    if (register_pernet_subsys(&rt_proc_ops))
        pr_err("IPv4: Unable to create route proc files\n");
    xfrm_subsys_init();
    xfrm4_subsys_init();
    // The flag lets the request run without the rtnl lock, which is why inet_route_get_request
    // does its lookup in an RCU read section.
    rtnl_register_builtin(AF_INET, RTM_GETROUTE_TYPE, inet_route_get_request, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    err = register_pernet_subsys(&rt_sysctl_ops);
    if (!err)
        err = register_pernet_subsys(&rt_genid_ops);
    // The peer records start with their own code.
    return err;
}
