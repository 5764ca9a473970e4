// Route configuration from outside: routing-netlink add, delete and dump,
// the legacy route-entry ioctl, the kernel routes that follow interface
// addresses, and the reactions to device and address events.
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <net/lwtunnel.h>
#include <net/inetdevice.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <morvu/cred.h>
#include <net/arp.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <uapi/in.h>

namespace {
// Turns route requests from netlink messages, the legacy ioctl and interface addresses into a
// fib_route_config, picks the table and hands both to the trie to insert or delete. Dumps go the
// other way and keep their position in the callback between calls. The two notifiers at the end
// drive the kernel's own routes: address events add or remove them through fib_add_ifaddr and
// fib_del_ifaddr, while device events mark nexthops dead or alive. Marking and removing are
// separate steps, so after a sync call reports dead routes, fib_flush_dead_routes has to sweep
// them out. The paths that change routes expect the RTNL lock to be held.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constexpr nla_policy p_u8 = pol(NLA_TYPE_U8);
constexpr nla_policy p_u16 = pol(NLA_TYPE_U16);
constexpr nla_policy p_u32 = pol(NLA_TYPE_U32);
constexpr nla_policy p_nested = pol(NLA_TYPE_NESTED);
constexpr nla_policy p_binary = pol(NLA_TYPE_BINARY);

// Attribute type 0 carries no data, so its slot holds the table-wide setting instead: types from
// RTA_NH_ID upwards are validated strictly even when the parse itself is lenient.
constexpr nla_policy rtm_ipv4_policy_first()
{
    nla_policy p{};
    p.strict_start_type = RTA_NH_ID;
    return p;
}
} // namespace

// Indexed by attribute number, so the empty entries must stay to keep the later ones in place. An
// empty entry sets no type or length for its attribute.
constinit const nla_policy rtm_ipv4_policy[RTA_ROUTE_MAX + 1] = {
    rtm_ipv4_policy_first(),
    p_u32,    // 1 destination
    p_u32,    // 2 source
    p_u32,    // 3 input interface
    p_u32,    // 4 output interface
    p_u32,    // 5 gateway
    p_u32,    // 6 priority
    p_u32,    // 7 preferred source
    p_nested, // 8 metrics
    p_binary, // 9 multipath
    {},       // 10
    p_u32,    // 11 flow
    {},       // 12
    {},       // 13
    {},       // 14
    p_u32,    // 15 table
    p_u32,    // 16 mark
    {},       // 17
    p_binary, // 18 via
    {},       // 19
    {},       // 20
    p_u16,    // 21 encapsulation type
    p_nested, // 22 encapsulation
    {},       // 23
    {},       // 24
    p_u32,    // 25 user id
    {},       // 26
    p_u8,     // 27 IP protocol
    p_u16,    // 28 source port
    p_u16,    // 29 destination port
    p_u32,    // 30 next-hop object id
};

namespace {

int fib_route_msg_to_config(net_namespace *net, skbuff *skb, const nlmsghdr *nlh, fib_route_config *cfg,
                            netlink_ack_info *extack)
{
    // Must come first: the header is read below without a further length check.
    if (nlmsg_len(nlh) < (int)sizeof(rtmsg))
        return -EINVAL;
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1];
    int err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv4_policy, 0, extack);
    if (err < 0)
        return err;
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    *cfg = fib_route_config{};
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    // The header field has 8 bits. A larger id such as 1000 comes in RTA_TABLE, which overwrites
    // this value in the loop below.
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    cfg->fc_nlinfo.portid = netlink_cb(skb)->portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = net;
    if (cfg->fc_type > RTN_MAX) {
        extack->msg = "Invalid route type";
        return -EINVAL;
    }
    bool has_gw = false, has_via = false;
    for (int i = 1; i <= RTA_ROUTE_MAX; i++) {
        const netlink_attribute *attr = tb[i];
        if (!attr)
            continue;
        switch (i) {
        case RTA_DST:
            cfg->fc_dst = nla_get_u32(attr);
            break;
        case RTA_OIF:
            cfg->fc_oif = (int)nla_get_u32(attr);
            break;
        case RTA_GATEWAY:
            // Records that the attribute was present, even with address 0. A zero gateway leaves
            // fc_gw_family unset and so does not clash with a nexthop id, but it still clashes
            // with RTA_VIA.
            has_gw = true;
            cfg->fc_gw4 = nla_get_u32(attr);
            if (cfg->fc_gw4)
                cfg->fc_gw_family = AF_INET;
            break;
        case RTA_VIA:
            has_via = true;
            err = fib_route_via_parse(attr, cfg, extack);
            if (err)
                return err;
            break;
        case RTA_PRIORITY:
            cfg->fc_priority = nla_get_u32(attr);
            break;
        case RTA_PREFSRC:
            cfg->fc_prefsrc = nla_get_u32(attr);
            break;
        case RTA_METRICS:
            cfg->fc_mx = nla_data(attr);
            cfg->fc_mx_len = nla_len(attr);
            break;
        case RTA_MULTIPATH:
            // There must be room for at least one nexthop entry before the list is walked.
            if (nla_len(attr) < (int)sizeof(route_nexthop_entry)) {
                extack->msg = "Invalid nexthop configuration - extra data after nexthops";
                return -EINVAL;
            }
            // Each hop's encapsulation type must be a known one.
            if (int err = lwtunnel_valid_encap_type_attr(static_cast<netlink_attribute *>(nla_data(attr)),
                                                         nla_len(attr), extack))
                return err;
            cfg->fc_mp = static_cast<const route_nexthop_entry *>(nla_data(attr));
            cfg->fc_mp_len = nla_len(attr);
            break;
        case RTA_FLOW:
            cfg->fc_flow = nla_get_u32(attr);
            break;
        case RTA_TABLE:
            cfg->fc_table = nla_get_u32(attr);
            break;
        case RTA_ENCAP:
            cfg->fc_encap = attr;
            break;
        case RTA_ENCAP_TYPE:
            cfg->fc_encap_type = nla_get_u16(attr);
            if (int err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack))
                return err;
            break;
        case RTA_NH_ID:
            cfg->fc_nh_id = nla_get_u32(attr);
            break;
        default:
            break;
        }
    }
    // A nexthop object already describes device, gateway and encapsulation, so giving them again
    // would be ambiguous. Id 0 counts as not given.
    if (cfg->fc_nh_id && (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp)) {
        extack->msg = "Nexthop specification and nexthop id are mutually exclusive";
        return -EINVAL;
    }
    if (has_gw && has_via) {
        extack->msg = "Nexthop configuration can not contain both GATEWAY and VIA";
        return -EINVAL;
    }
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    return 0;
}

net_namespace *sock_net_of(skbuff *skb) { return skb->sk->sk_net; }

} // namespace

// Creates the table on demand, so the first route to table 100 also makes table 100. The table
// stays even if the insert then fails.
int fib_route_msg_add(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net_of(skb);
    fib_route_config cfg;
    int err = fib_route_msg_to_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    fib_table *tb = fib_new_table(net, cfg.fc_table);
    if (!tb)
        return -ENOBUFS;
    err = fib_trie_route_insert(net, tb, &cfg, extack);
    // Set for local routes that come in by netlink. The kernel's own, made by
    // fib_addr_route_apply, bypass this function and leave the flag alone.
    if (!err && cfg.fc_type == RTN_LOCAL)
        fib_net(net)->fib_has_custom_local_routes = true;
    return err;
}

// Unlike the add path, this looks the table up without creating it; a missing table is -ESRCH. The
// nexthop id is checked beforehand so that the sender gets a precise message.
int fib_route_msg_delete(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = sock_net_of(skb);
    fib_route_config cfg;
    int err = fib_route_msg_to_config(net, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (cfg.fc_nh_id && !nexthop_find_by_id(net, cfg.fc_nh_id)) {
        extack->msg = "Nexthop id does not exist";
        return -EINVAL;
    }
    fib_table *tb = fib_table_by_id(net, cfg.fc_table);
    if (!tb) {
        extack->msg = "FIB table does not exist";
        return -ESRCH;
    }
    return fib_trie_route_delete(net, tb, &cfg, extack);
}

// Checks a strict dump request and turns it into a filter. The caller presets dump_routes and
// dump_exceptions to true, and exactly one of them is cleared here. RTNL is needed for the device
// lookup, whose result is stored without a reference.
int ip_valid_fib_dump_req(net_namespace *net, const nlmsghdr *nlh, fib_route_dump_filter *filter,
                          netlink_callback *cb)
{
    netlink_ack_info *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
    if (!rtnl_is_locked())
        pr_warn("RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);
    if (nlh->nlmsg_len < nlmsg_msg_size(sizeof(rtmsg))) {
        if (extack)
            extack->msg = "Invalid header for FIB dump request";
        return -EINVAL;
    }
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    // The dump cannot filter on these fields, so a nonzero value is refused rather than silently
    // ignored.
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
    // RTM_F_CLONED asks for the cached exceptions instead of the routes; without it only the
    // routes are dumped.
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
                          rtm_ipv4_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    // Table and output device are the two attributes accepted; whichever other one is present ends
    // the request with -EINVAL.
    for (int i = 0; i <= RTA_ROUTE_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_TABLE:
            filter->table_id = nla_get_u32(tb[i]);
            break;
        case RTA_OIF: {
            const int ifindex = (int)nla_get_u32(tb[i]);
            filter->dev = __dev_get_by_index(net, ifindex);
            if (!filter->dev)
                return -ENODEV;
            break;
        }
        default:
            if (extack)
                extack->msg = "Unsupported attribute in dump request";
            return -EINVAL;
        }
    }
    // Zero in a field means no restriction. The flag tells the receiver that the answer is a
    // selection and not the full set of routes.
    if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
        filter->filter_set = true;
        cb->answer_flags = NLM_F_DUMP_FILTERED;
    }
    return 0;
}

// Called repeatedly until it returns 0. Between calls args[0] holds the hash bucket, args[1] the
// number of tables finished in that bucket, and the remaining args belong to the trie dump. The
// walk over the buckets uses the first two; a dump of a single table leaves them alone.
int fib_route_dump_all(skbuff *skb, netlink_callback *cb)
{
    fib_route_dump_filter filter{};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsghdr *nlh = cb->nlh;
    net_namespace *net = sock_net_of(skb);
    // A non-strict request may carry a header shorter than rtmsg, so its flags are read only if
    // they are there. The other header fields are ignored, which leaves table_id at 0 and leads to
    // the walk over the tables.
    if (cb->strict_check) {
        const int err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
        if (err < 0)
            return err;
    } else if (nlmsg_len(nlh) >= (int)sizeof(rtmsg)) {
        const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
        filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
    }
    // Prefix routes are an IPv6 notion.
    if (filter.flags & RTM_F_PREFIX)
        return skb->len;
    if (filter.table_id) {
        fib_table *tb = fib_table_by_id(net, filter.table_id);
        if (!tb) {
            // A request made for AF_INET gets an error for a missing table. One for another family
            // just gets nothing from IPv4.
            if (nlmsg_len(nlh) >= (int)sizeof(rtmsg) &&
                static_cast<const rtmsg *>(nlmsg_data(nlh))->rtm_family == AF_INET) {
                if (cb->extack)
                    reinterpret_cast<netlink_ack_info *>(cb->extack)->msg = "ipv4: FIB table does not exist";
                return -ENOENT;
            }
            return skb->len;
        }
        rcu_read_lock();
        const int err = fib_trie_route_dump(tb, skb, cb, &filter);
        rcu_read_unlock();
        // Data already in the buffer takes precedence over an error, so that it is delivered
        // first.
        return skb->len ? skb->len : err;
    }
    fib_net_state *fn = fib_net(net);
    const unsigned int s_h = (unsigned int)cb->args[0];
    const long s_e = cb->args[1];
    int err = 0;
    unsigned int h;
    long e = 0;
    rcu_read_lock();
    for (h = s_h; h < FIB_TABLE_HASHSZ; h++, e = 0) {
        e = 0;
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            // Skips tables finished in earlier calls. With args[0] = 3 and args[1] = 1 the walk
            // starts in bucket 3, passes over its first table and resumes in the second.
            if (h == s_h && e < s_e) {
                e++;
                continue;
            }
            // The saved trie position belongs to the table where the last call stopped. For the
            // next table it must be wiped, or that dump would start in the middle.
            if (h != s_h || e != s_e)
                memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
            err = fib_trie_route_dump(tb, skb, cb, &filter);
            // A full buffer ends up here too. If something was written, its length is returned and
            // the next call resumes at h and e; an error is passed on only when the buffer is
            // empty.
            if (err < 0) {
                if (skb->len)
                    goto out;
                goto out_err;
            }
            e++;
        }
    }
out:
    err = (int)skb->len;
out_err:
    rcu_read_unlock();
    // Stored on both exits. After a complete walk h equals FIB_TABLE_HASHSZ, so the next call
    // skips the loop, returns 0 for an empty buffer and ends the dump.
    cb->args[1] = e;
    cb->args[0] = h;
    return err;
}

namespace {
constexpr u16 RTF_GATEWAY_FLAG = 0x0002;
constexpr u16 RTF_HOST_FLAG = 0x0004;
constexpr u16 RTF_MTU_FLAG = 0x0040;
constexpr u16 RTF_WINDOW_FLAG = 0x0080;
constexpr u16 RTF_IRTT_FLAG = 0x0100;
constexpr u16 RTF_REJECT_FLAG = 0x0200;
constexpr unsigned int SIOCADDRT_CMD = 0x890B;
constexpr unsigned int SIOCDELRT_CMD = 0x890C;

__be32 sk_extract_addr(const sockaddr_in *addr) { return addr->sin_addr.s_addr; }

// Writes a 4-byte metric at offset len and returns the offset for the next one. Header and value
// take 8 bytes, so three metrics sit at 0, 8 and 16 and fill the 24 bytes that
// fib_rtentry_to_config allocates.
int put_rtax(netlink_attribute *mx, int len, int type, u32 value)
{
    auto *nla = reinterpret_cast<netlink_attribute *>(reinterpret_cast<u8 *>(mx) + len);
    nla->type = (u16)type;
    nla->len = (u16)nla_attr_size(4);
    memcpy(nla_data(nla), &value, 4);
    return len + nla_total_size(4);
}
} // namespace

// Translates a legacy route entry. It needs RTNL for the device and address lookups. On success
// fc_mx may point to memory allocated here, which the caller has to free; cfg is cleared first, so
// after an early return fc_mx is null.
int fib_rtentry_to_config(net_namespace *net, int cmd, const rtentry_legacy *rt, fib_route_config *cfg,
                          const char *devname)
{
    *cfg = fib_route_config{};
    cfg->fc_nlinfo.nl_net = net;
    if (rt->rt_dst.sin_family != AF_INET)
        return -EAFNOSUPPORT;
    __be32 addr = sk_extract_addr(&rt->rt_dst);
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST_FLAG)) {
        const __be32 mask = sk_extract_addr(&rt->rt_genmask);
        // An entirely empty mask is tolerated with family 0, which allows a default route with its
        // mask left blank.
        if (rt->rt_genmask.sin_family != AF_INET) {
            if (mask || rt->rt_genmask.sin_family)
                return -EAFNOSUPPORT;
        }
        if (bad_mask(mask, addr))
            return -EINVAL;
        plen = inet_mask_len(mask);
    }
    cfg->fc_dst_len = (u8)plen;
    cfg->fc_dst = addr;
    if (cmd != (int)SIOCDELRT_CMD) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    // The legacy metric is one higher than the priority: metric 1 becomes priority 0, and metric
    // 0, meaning unset, also leaves 0.
    if (rt->rt_metric)
        cfg->fc_priority = (u32)(rt->rt_metric - 1);
    // A reject route needs neither device nor gateway. fc_table stays 0 here, which
    // fib_table_by_id and fib_new_table read as main.
    if (rt->rt_flags & RTF_REJECT_FLAG) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    // Serves as a mark for a scope not yet settled. A gateway that proves reachable turns it into
    // universe, and otherwise an add falls back to link further down. A delete may keep it.
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (devname) {
        char devn[16];
        (void)strscpy(devn, devname, sizeof(devn));
        // A name such as eth0:1 denotes an address label. It is cut at the colon to find device
        // eth0, then restored to find the address labelled eth0:1, whose local address becomes the
        // preferred source.
        char *colon = strchr(devn, ':');
        if (colon)
            *colon = 0;
        net_device *dev = __dev_get_by_name(net, devn);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        cfg->fc_table = l3mdev_fib_table_rcu(dev);
        if (colon) {
            *colon = ':';
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            const in_ifaddr *ifa;
            for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
                if (!strcmp(ifa->ifa_label, devn))
                    break;
            if (!ifa)
                return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    addr = sk_extract_addr(&rt->rt_gateway);
    if (rt->rt_gateway.sin_family == AF_INET && addr) {
        cfg->fc_gw4 = addr;
        cfg->fc_gw_family = AF_INET;
        // Universe scope requires that the gateway be an ordinary unicast address in the chosen
        // table. If fc_table is still 0, the check runs against main.
        if ((rt->rt_flags & RTF_GATEWAY_FLAG) && inet_addr_type_table(net, addr, cfg->fc_table) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    // What follows concerns adding only: a delete is neither refused for a missing gateway nor
    // given metrics.
    if (cmd == (int)SIOCDELRT_CMD)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY_FLAG) && !cfg->fc_gw_family)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU_FLAG | RTF_WINDOW_FLAG | RTF_IRTT_FLAG)) {
        auto *mx = static_cast<netlink_attribute *>(kzalloc(3 * nla_total_size(4), GFP_KERNEL));
        if (!mx)
            return -ENOMEM;
        int len = 0;
        // The entry gives an MTU but the route stores a segment size, so 40 bytes of IPv4 and TCP
        // headers come off: 1500 becomes 1460.
        if (rt->rt_flags & RTF_MTU_FLAG)
            len = put_rtax(mx, len, RTAX_ADVMSS, rt->rt_mtu - 40);
        if (rt->rt_flags & RTF_WINDOW_FLAG)
            len = put_rtax(mx, len, RTAX_WINDOW, rt->rt_window);
        // The round-trip metric is kept in eighths, so 100 is stored as 800.
        if (rt->rt_flags & RTF_IRTT_FLAG)
            len = put_rtax(mx, len, RTAX_RTT, (u32)rt->rt_irtt << 3);
        cfg->fc_mx = mx;
        cfg->fc_mx_len = len;
    }
    return 0;
}

int ipv4_route_ioctl(net_namespace *net, unsigned int cmd, rtentry_legacy *rt)
{
    switch (cmd) {
    case SIOCADDRT_CMD:
    case SIOCDELRT_CMD:
        break;
    default:
        return -EINVAL;
    }
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    char devname[16];
    const char *dev = nullptr;
    // Copied before RTNL is taken, because reading user memory can fault and sleep. The limit of
    // 15 characters leaves room for the terminator written at index n.
    if (rt->rt_dev) {
        const long n = strncpy_from_user(devname, reinterpret_cast<const char *>((uintptr_t)rt->rt_dev),
                                         sizeof(devname) - 1);
        if (n < 0)
            return -EFAULT;
        devname[n] = 0;
        dev = devname;
    }
    rtnl_lock();
    fib_route_config cfg;
    // The checks write their texts somewhere even though an ioctl shows none.
    netlink_ack_info ack;
    int err = fib_rtentry_to_config(net, (int)cmd, rt, &cfg, dev);
    if (err == 0) {
        if (cmd == SIOCDELRT_CMD) {
            fib_table *tb = fib_table_by_id(net, cfg.fc_table);
            err = tb ? fib_trie_route_delete(net, tb, &cfg, &ack) : -ESRCH;
        } else {
            fib_table *tb = fib_new_table(net, cfg.fc_table);
            err = tb ? fib_trie_route_insert(net, tb, &cfg, &ack) : -ENOBUFS;
        }
    }
    // Frees the metrics block on success and failure alike; null is fine for kfree.
    kfree(const_cast<void *>(cfg.fc_mx));
    rtnl_unlock();
    return err;
}

namespace {
// Kernel routes of an address: never reported, never fatal.
void fib_addr_route_apply(int cmd, u8 type, __be32 dst, int dst_len, in_ifaddr *ifa, u32 rt_priority)
{
    net_device *dev = ifa->ifa_dev->dev;
    net_namespace *net = dev_net(dev);
    u32 tb_id = l3mdev_fib_table_rcu(dev);
    // A device in an L3 domain keeps its routes in that domain's table. Otherwise subnet routes go
    // to main, while local and broadcast routes go to local.
    if (!tb_id)
        tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    fib_table *tb = fib_new_table(net, tb_id);
    if (!tb)
        return;
    fib_route_config cfg{};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_priority = rt_priority;
    // The preferred source comes from the address passed in, which for a secondary is its primary.
    // fib_del_ifaddr has to pass the same one so that add and delete describe the same route.
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = dev->ifindex;
    // Append lets two devices carry the same subnet: the second route joins the first instead of
    // failing or replacing it.
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_table = tb_id;
    cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    netlink_ack_info ack;
    if (cmd == RTM_NEWROUTE)
        (void)fib_trie_route_insert(net, tb, &cfg, &ack);
    else
        (void)fib_trie_route_delete(net, tb, &cfg, &ack);
}

in_ifaddr *inet_ifaddr_primary_of(in_device *in_dev, const in_ifaddr *ifa)
{
    for (in_ifaddr *p = in_dev->ifa_list; p; p = p->ifa_next) {
        if (!(p->ifa_flags & IFA_F_SECONDARY) && p->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, p))
            return p;
    }
    return nullptr;
}
} // namespace

void fib_add_ifaddr(in_ifaddr *ifa)
{
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    in_ifaddr *prim = ifa;
    const __be32 mask = ifa->ifa_mask;
    const __be32 addr = ifa->ifa_local;
    const __be32 prefix = ifa->ifa_address & mask;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifaddr_primary_of(in_dev, ifa);
        if (!prim) {
            pr_warn("%s: bug: prim == NULL\n", "fib_add_ifaddr");
            return;
        }
    }
    fib_addr_route_apply(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
    // The local route above exists even while the device is down. The others wait for NETDEV_UP,
    // where fib_netdev_event calls this function again.
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu) {
        fib_addr_route_apply(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
        arp_entry_invalidate(dev, ifa->ifa_broadcast, false);
    }
    if (prefix && !(ifa->ifa_flags & IFA_F_SECONDARY) && (prefix != addr || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_addr_route_apply(RTM_NEWROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                                 ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
        // A /31 or /32 has no addresses to spare for broadcast.
        if (ifa->ifa_prefixlen < 31) {
            fib_addr_route_apply(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim, 0);
            fib_addr_route_apply(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
            arp_entry_invalidate(dev, prefix | ~mask, false);
        }
    }
}

// The new route goes in before the old one comes out, so the subnet stays reachable throughout.
// The caller must change ifa_rt_priority only afterwards, because it still names the old route
// here.
void fib_prefix_route_metric_update(in_ifaddr *ifa, u32 new_metric)
{
    const __be32 prefix = ifa->ifa_address & ifa->ifa_mask;
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    if (!(dev->flags & IFF_UP) || (ifa->ifa_flags & (IFA_F_SECONDARY | IFA_F_NOPREFIXROUTE)) ||
        (prefix == ifa->ifa_local && ifa->ifa_prefixlen == 32) || !prefix)
        return;
    fib_addr_route_apply(RTM_NEWROUTE, RTN_UNICAST, prefix, ifa->ifa_prefixlen, ifa, new_metric);
    fib_addr_route_apply(RTM_DELROUTE, RTN_UNICAST, prefix, ifa->ifa_prefixlen, ifa, ifa->ifa_rt_priority);
}

// Removes an address's routes, except those another address on the device still needs. With iprim
// null this is a plain removal; otherwise iprim is the primary whose subnet is being rearranged,
// and a secondary belonging to another primary is refused.
void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim)
{
    in_device *in_dev = ifa->ifa_dev;
    net_device *dev = in_dev->dev;
    in_ifaddr *prim = ifa;
    const __be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
    const __be32 any = ifa->ifa_address & ifa->ifa_mask;
    // Each bit means that a remaining address still needs a route: the local one, the configured
    // broadcast, the low subnet broadcast (BRD0) or the high one (BRD1).
    constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    unsigned int ok = 0;
    int subnet = 0;
    int gone = 1;
    if (ifa->ifa_flags & IFA_F_SECONDARY) {
        prim = inet_ifaddr_primary_of(in_dev, ifa);
        if (!prim) {
            // On a dying device the primary may already have gone, so its absence deserves no
            // warning there.
            if (!in_dev->dead)
                pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (any && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_addr_route_apply(RTM_DELROUTE, (dev->flags & IFF_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, any,
                                 ifa->ifa_prefixlen, prim, ifa->ifa_rt_priority);
        subnet = 1;
    }
    // A dying device keeps nothing: the scan is skipped, ok stays 0 and no route is spared.
    if (in_dev->dead)
        goto no_promotions;
    {
        // Routes carry their primary's local address as preferred source, so only addresses whose
        // routes share it can keep one alive. The flag records that another primary with that same
        // address has been passed, which lets its secondaries further down the list count as well.
        bool same_prefsrc = false;
        for (in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
            if (ifa1 == ifa) {
                // Still listed: only being promoted.
                gone = 0;
                continue;
            }
            // Addresses of the promoted primary's subnet are re-added later.
            if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
                continue;
            if (ifa1->ifa_flags & IFA_F_SECONDARY) {
                if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
                    if (!same_prefsrc)
                        continue;
                    const in_ifaddr *p1 = inet_ifaddr_primary_of(in_dev, ifa1);
                    if (!p1 || p1->ifa_local != prim->ifa_local)
                        continue;
                }
            } else {
                // This primary's routes have a different preferred source and are separate
                // entries, even if the destination is the same.
                if (prim->ifa_local != ifa1->ifa_local)
                    continue;
                if (ifa1 != prim)
                    same_prefsrc = true;
            }
            if (ifa->ifa_local == ifa1->ifa_local)
                ok |= LOCAL_OK;
            if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
                ok |= BRD_OK;
            if (brd == ifa1->ifa_broadcast)
                ok |= BRD1_OK;
            if (any == ifa1->ifa_broadcast)
                ok |= BRD0_OK;
            // A primary also owns the two broadcasts of its subnet, as made in fib_add_ifaddr, so
            // these are compared besides its configured broadcast. A zero prefix is skipped
            // because no subnet routes were made for it.
            if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_prefixlen < 31) {
                const __be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
                const __be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;
                if (!any1)
                    continue;
                if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
                    ok |= BRD_OK;
                if (brd == brd1 || brd == any1)
                    ok |= BRD1_OK;
                if (any == brd1 || any == any1)
                    ok |= BRD0_OK;
            }
        }
    }
no_promotions:
    if (!(ok & BRD_OK))
        fib_addr_route_apply(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    if (subnet && ifa->ifa_prefixlen < 31) {
        if (!(ok & BRD1_OK))
            fib_addr_route_apply(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
        if (!(ok & BRD0_OK))
            fib_addr_route_apply(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
    }
    if (!(ok & LOCAL_OK)) {
        fib_addr_route_apply(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim, 0);
        // Asked after the local route is gone. If no other device in the table holds the address
        // either, routes using it as preferred source are marked dead and then swept out.
        if (gone && inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local) != RTN_LOCAL) {
            if (fib_sync_prefsrc_removed(dev, ifa->ifa_local))
                fib_flush_dead_routes(dev_net(dev));
        }
    }
}

void fib_flush_dead_routes(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    int flushed = 0;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &fn->fib_table_hash[h]) {
            fib_table *tb = hlist_entry(pos, fib_table, tb_hlist);
            flushed += fib_trie_flush_dead(net, tb, false);
        }
    }
    // Cached routes are dropped only when something was removed. Callers that need it regardless
    // do so themselves.
    if (flushed)
        rt_cache_invalidate_all(net);
}

// Gives the local table a trie of its own, so that rules can treat local and main separately. No
// local table, or one already separate, counts as success. On -ENOMEM the old table stays in use.
int fib_tables_split(net_namespace *net)
{
    fib_net_state *fn = fib_net(net);
    fib_table *oldtb = fib_table_by_id(net, RT_TABLE_LOCAL);
    if (!oldtb)
        return 0;
    fib_table *newtb = fib_trie_split_local(oldtb);
    if (!newtb)
        return -ENOMEM;
    if (newtb == oldtb)
        return 0;
    hlist_head *head = &fn->fib_table_hash[RT_TABLE_LOCAL & (FIB_TABLE_HASHSZ - 1)];
    // Readers see either table, both complete.
    hlist_add_before(&newtb->tb_hlist, &oldtb->tb_hlist);
    hlist_del(&oldtb->tb_hlist);
    (void)head;
    fib_trie_table_free(oldtb);
    // Main still carries the local entries from the time the trie was shared. They go last, once
    // the new table is in the hash, so local addresses can be found throughout.
    if (fn->fib_main)
        fib_trie_drop_foreign_aliases(fn->fib_main);
    return 0;
}

namespace {
void fib_device_disable(net_device *dev, unsigned long event, bool force)
{
    net_namespace *net = dev_net(dev);
    // The flush invalidates the route cache itself when it removes something; when no nexthop was
    // affected, it is done directly.
    if (fib_sync_device_down(dev, event, force))
        fib_flush_dead_routes(net);
    else
        rt_cache_invalidate_all(net);
    arp_flush_device(dev);
}

int fib_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    net_namespace *net = dev_net(dev);
    // Handled before the in_device lookup, because an unregistering device may have lost its IPv4
    // state and its routes must go all the same.
    if (event == NETDEV_UNREGISTER) {
        fib_device_disable(dev, event, true);
        rtable_uncached_flush_dev(dev);
        return NOTIFY_DONE;
    }
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        // Puts back the routes that were skipped or removed while the device was down, before
        // nexthops marked dead are revived.
        for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            fib_add_ifaddr(ifa);
        fib_sync_device_up(dev, RTNH_F_DEAD);
        atomic_inc(&fib_net(net)->dev_addr_genid);
        rt_cache_invalidate_all(net);
        break;
    case NETDEV_DOWN:
        fib_device_disable(dev, event, false);
        break;
    case NETDEV_CHANGE: {
        const unsigned int flags = dev_get_flags(dev);
        // Losing carrier marks nexthops but does not flush, so the routes remain and recover when
        // the link returns.
        if (flags & (IFF_RUNNING | IFF_LOWER_UP))
            fib_sync_device_up(dev, RTNH_F_LINKDOWN);
        else
            fib_sync_device_down(dev, event, false);
        rt_cache_invalidate_all(net);
        break;
    }
    case NETDEV_CHANGEMTU: {
        // This event passes the larger info structure, so the cast holds in this case alone.
        const auto *mtu_info = static_cast<const netdev_notifier_info_ext *>(ptr);
        fib_sync_device_mtu(dev, mtu_info->ext.mtu);
        rt_cache_invalidate_all(net);
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

// Address events reuse the device codes: NETDEV_UP means an address was added, NETDEV_DOWN that
// one was removed. The device itself may stay up in both cases.
int fib_inetaddr_event(notifier_entry *, unsigned long event, void *ptr)
{
    auto *ifa = static_cast<in_ifaddr *>(ptr);
    net_device *dev = ifa->ifa_dev->dev;
    net_namespace *net = dev_net(dev);
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        fib_sync_device_up(dev, RTNH_F_DEAD);
        atomic_inc(&fib_net(net)->dev_addr_genid);
        rt_cache_invalidate_all(net);
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&fib_net(net)->dev_addr_genid);
        // Without its last address the device no longer takes part in IPv4, so its routes are
        // taken down by force even though the device may still be up.
        if (!ifa->ifa_dev->ifa_list)
            fib_device_disable(dev, NETDEV_DOWN, true);
        else
            rt_cache_invalidate_all(net);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}
} // namespace

notifier_entry fib_netdev_notifier = {.notifier_call = fib_netdev_event, .next = nullptr, .priority = 0};
notifier_entry fib_ifaddr_notifier = {.notifier_call = fib_inetaddr_event, .next = nullptr, .priority = 0};
