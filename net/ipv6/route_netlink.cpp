// IPv6 routes from routing netlink: a new-route or delete-route request of
// family 10 becomes a configuration, which builds a route with its next
// hop and inserts it into its table, or names the routes (or the
// exception clone) to delete. Requests run under the configuration lock;
// tree changes take the table lock with soft interrupts off.
#include <net/ip6_route_netlink.h>
#include <net/ip6_route.h>
#include <net/ip6_core_calls.h>
#include <net/ipv6_stubs.h>
#include <net/nexthop.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <uapi/in6.h>

namespace {

// Turns netlink route requests into changes of the routing trees. rtm_to_fib6_route_config parses
// a message into a configuration; for an add, fib6_info_from_config builds the route and
// tree_add_locked inserts it, and for a delete, fib6_route_config_delete searches the table and
// removes the match. Multipath requests expand into one configuration per entry and reuse the same
// steps. A built route comes with one reference for its caller; adding leaves that reference in
// place, and the delete functions that take a route consume it. Parsed configurations point into
// the request message and must not outlive it.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
// Attributes numbered RTA_NH_ID and above are validated strictly even when the request itself is
// parsed leniently.
constexpr nla_policy first_entry()
{
    nla_policy p{};
    p.strict_start_type = RTA_NH_ID;
    return p;
}

} // namespace

// Indexed by attribute number, so the order of entries must not change. An empty entry gets no
// check here, and the code that reads such an attribute has to test its length, as is done for the
// destination and source. The UNSPEC entries of 16 demand at least that many bytes, which lets the
// gateway and preferred source be copied whole.
constinit const nla_policy rtm_ipv6_policy[RTA_ROUTE_MAX + 1] = {
    first_entry(),
    {},                        // 1 destination
    {},                        // 2 source
    pol(NLA_TYPE_U32),         // 3 input interface
    pol(NLA_TYPE_U32),         // 4 output interface
    pol(NLA_TYPE_UNSPEC, 16),  // 5 gateway
    pol(NLA_TYPE_U32),         // 6 priority
    pol(NLA_TYPE_UNSPEC, 16),  // 7 preferred source
    pol(NLA_TYPE_NESTED),      // 8 metrics
    pol(NLA_TYPE_UNSPEC, 8),   // 9 multipath
    {},                        // 10
    {},                        // 11
    {},                        // 12
    {},                        // 13
    {},                        // 14
    pol(NLA_TYPE_U32),         // 15 table
    pol(NLA_TYPE_U32),         // 16 mark
    {},                        // 17
    {},                        // 18 via (refused)
    {},                        // 19
    pol(NLA_TYPE_U8),          // 20 preference
    pol(NLA_TYPE_U16),         // 21 encapsulation type
    pol(NLA_TYPE_NESTED),      // 22 encapsulation
    pol(NLA_TYPE_U32),         // 23 expires
    {},                        // 24
    pol(NLA_TYPE_U32),         // 25 uid
    {},                        // 26
    pol(NLA_TYPE_U8),          // 27 IP protocol
    pol(NLA_TYPE_U16),         // 28 source port
    pol(NLA_TYPE_U16),         // 29 destination port
    pol(NLA_TYPE_U32),         // 30 next-hop object id
};

namespace {

constexpr u8 ICMPV6_ROUTER_PREF_LOW = 3;
constexpr u8 ICMPV6_ROUTER_PREF_HIGH = 1;

const u8 *nla_bytes(const netlink_attribute *a) { return static_cast<const u8 *>(nla_data(a)); }

// The prefix of len bits of src, the rest zero.
void prefix_copy(u8 *out, const u8 *src, int len)
{
    memset(out, 0, 16);
    // Whole bytes first, then the top bits of the next one. For len 60 that is 7 bytes and a mask
    // of 0xf0, the low byte of 0xff00 >> 4. len must lie in 0 to 128, which fib6_info_from_config
    // checks; at 128 no 17th byte is touched.
    const int full = len / 8;
    memcpy(out, src, (size_t)full);
    if (len % 8)
        out[full] = (u8)(src[full] & (0xff00 >> (len % 8)));
}

bool is_loopback_addr(const u8 *a)
{
    static constexpr u8 lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return !memcmp(a, lo, 16);
}

bool addr_any(const u8 *a)
{
    static constexpr u8 any[16] = {};
    return !memcmp(a, any, 16);
}

// A reject route goes through the loopback device: one asked for, or one
// through the loopback device to anything but the loopback address.
bool must_be_reject(const fib6_route_config *cfg, const net_device *dev)
{
    if (cfg->fc_flags & RTF_REJECT)
        return true;
    // RTF_LOCAL and RTF_ANYCAST are exempt so that the routes of the device's own addresses, made
    // by ip6_local_route_alloc, do not turn into rejects.
    return dev && (dev->flags & IFF_LOOPBACK) && !is_loopback_addr(cfg->fc_dst) &&
           !(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST));
}

// A reject route's next hop: the namespace's loopback device, no gateway.
int reject_nexthop_init(net_namespace *net, fib6_nexthop *nh)
{
    net_device *lo = net->loopback_dev;
    if (!lo || !__in6_dev_get(lo))
        return -ENODEV;
    fib_nh_common *nhc = &nh->nh_common;
    nhc->nhc_family = AF_INET6;
    nhc->nhc_weight = 1;
    dev_hold(lo);
    nhc->nhc_dev = lo;
    nhc->nhc_oif = lo->ifindex;
    nh->rt6i_pcpu = nullptr;
    nh->rt6i_exception_bucket = 0;
    return 0;
}

// Sets up the built-in next hop in one of three ways: the loopback device for a reject route, a
// direct setup for address routes on a device that is down, and fib6_nexthop_init for the rest. On
// failure nothing may stay allocated or held in nh, because fib6_info_from_config then frees the
// route without releasing a next hop.
int route_nexthop_init(net_namespace *net, fib6_nexthop *nh, const fib6_route_config *cfg, gfp_t gfp,
                       netlink_ack_info *extack)
{
    fib6_nh_config nc{};
    nc.fc_table = cfg->fc_table;
    nc.fc_ifindex = cfg->fc_ifindex;
    ipv6_addr_copy(nc.fc_gateway, cfg->fc_gateway);
    nc.fc_flags = cfg->fc_flags;
    nc.fc_encap = cfg->fc_encap;
    nc.fc_encap_type = cfg->fc_encap_type;
    nc.fc_is_fdb = cfg->fc_is_fdb;
    nc.fc_nlinfo = &cfg->fc_nlinfo;
    net_device *dev = cfg->fc_ifindex ? __dev_get_by_index(net, cfg->fc_ifindex) : nullptr;
    if (!cfg->fc_is_fdb && must_be_reject(cfg, dev)) {
        if (cfg->fc_ifindex && (!dev || !__in6_dev_get(dev)))
            return -ENODEV;
        if ((cfg->fc_flags & RTNH_F_ONLINK) && dev && !(dev->flags & IFF_UP)) {
            extack->msg = "Nexthop device is not up";
            return -ENETDOWN;
        }
        return reject_nexthop_init(net, nh);
    }
    // Local and anycast routes of addresses stand on devices not yet up.
    if (cfg->fc_ignore_dev_down && dev && !(dev->flags & IFF_UP) && !(cfg->fc_flags & RTF_GATEWAY)) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            return -ENODEV;
        if (idev->settings.disable_ipv6) {
            extack->msg = "IPv6 is disabled on nexthop device";
            return -EACCES;
        }
        fib_nh_common *nhc = &nh->nh_common;
        nhc->nhc_family = AF_INET6;
        nhc->nhc_weight = 1;
        // The device reference is taken only after this call succeeds, so its failure leaves no
        // reference to drop here.
        int err = fib_nh_common_init(net, nhc, cfg->fc_encap, cfg->fc_encap_type, &nc, gfp, extack);
        if (err)
            return err;
        dev_hold(dev);
        nhc->nhc_dev = dev;
        nhc->nhc_oif = dev->ifindex;
        nh->rt6i_pcpu = nullptr;
        nh->rt6i_exception_bucket = 0;
        return 0;
    }
    return fib6_nexthop_init(net, nh, &nc, gfp, extack);
}

// Without NLM_F_CREATE an existing table is used, and a missing one is still created after a
// warning. Configurations with no message behind them, from the ioctl or the kernel, go straight
// to fib6_new_table.
fib6_table *config_table(fib6_route_config *cfg)
{
    net_namespace *net = cfg->fc_nlinfo.nl_net;
    const nlmsghdr *nlh = cfg->fc_nlinfo.nlh;
    if (nlh && !(nlh->nlmsg_flags & NLM_F_CREATE)) {
        fib6_table *table = fib6_get_table(net, cfg->fc_table);
        if (table)
            return table;
        pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
    }
    return fib6_new_table(net, cfg->fc_table);
}

// Inserts rt into the table it was built for. Soft interrupts go off before the lock is taken and
// come back after it is dropped, since one that wanted the same lock on this CPU would spin
// forever. The caller still has its own reference to drop, on success and failure alike.
int tree_add_locked(fib6_info *rt, fib6_request_info *info, netlink_ack_info *extack)
{
    fib6_table *table = rt->fib6_table;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    const int err = fib6_tree_add(&table->tb6_root, rt, info, extack);
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    return err;
}

} // namespace

// Fills cfg from a route message for both adding and deleting. fc_nlinfo.nlh, fc_mx, fc_mp and
// fc_encap point into the message instead of copying it. Mostly the form is checked here; whether
// the values make a valid route is left to fib6_info_from_config.
int rtm_to_fib6_route_config(skbuff *skb, nlmsghdr *nlh, fib6_route_config *cfg, netlink_ack_info *extack)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(rtmsg))) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    const netlink_attribute *tb[RTA_ROUTE_MAX + 1];
    int err = __nla_parse(tb, RTA_ROUTE_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)),
                          rtm_ipv6_policy, 0, extack);
    if (err < 0)
        return err;
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nlh));
    *cfg = fib6_route_config{};
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_src_len = rtm->rtm_src_len;
    cfg->fc_flags = RTF_UP;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_nlinfo.portid = netlink_cb(skb)->portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = skb->sk->sk_net;
    switch (rtm->rtm_type) {
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
    case RTN_POLICY_FAILED:
        cfg->fc_flags |= RTF_REJECT;
        break;
    case RTN_LOCAL:
        cfg->fc_flags |= RTF_LOCAL;
        break;
    default:
        break;
    }
    // For a delete this selects cached clones in place of routes; for an add fib6_info_from_config
    // refuses the flag.
    if (rtm->rtm_flags & RTM_F_CLONED)
        cfg->fc_flags |= RTF_CACHE;
    cfg->fc_flags |= rtm->rtm_flags & RTNH_F_ONLINK;
    // A next-hop object brings its own device, gateway, paths and encapsulation, so none of them
    // may come with an id.
    if (tb[RTA_NH_ID]) {
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            extack->msg = "Nexthop device or gateway and nexthop id are mutually exclusive";
            return -EINVAL;
        }
        cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);
    }
    if (tb[RTA_GATEWAY]) {
        ipv6_addr_copy(cfg->fc_gateway, nla_data(tb[RTA_GATEWAY]));
        cfg->fc_flags |= RTF_GATEWAY;
    }
    if (tb[RTA_VIA]) {
        extack->msg = "IPv6 does not support RTA_VIA attribute";
        return -EINVAL;
    }
    if (tb[RTA_DST]) {
        // Prefix bits rounded up to bytes: 60 needs 8 bytes, 0 needs none, and 129 gives 17 and is
        // refused. Senders may leave out the bytes behind the prefix; the cleared cfg supplies
        // zeros.
        const int plen = (cfg->fc_dst_len + 7) >> 3;
        if (nla_len(tb[RTA_DST]) < plen || plen > 16)
            return -EINVAL;
        memcpy(cfg->fc_dst, nla_data(tb[RTA_DST]), (size_t)plen);
    }
    if (tb[RTA_SRC]) {
        const int plen = (cfg->fc_src_len + 7) >> 3;
        if (nla_len(tb[RTA_SRC]) < plen || plen > 16)
            return -EINVAL;
        memcpy(cfg->fc_src, nla_data(tb[RTA_SRC]), (size_t)plen);
    }
    if (tb[RTA_PREFSRC])
        ipv6_addr_copy(cfg->fc_prefsrc, nla_data(tb[RTA_PREFSRC]));
    if (tb[RTA_OIF])
        cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = nla_data(tb[RTA_METRICS]);
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = nla_data(tb[RTA_MULTIPATH]);
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
        err = lwtunnel_valid_encap_type_attr(static_cast<netlink_attribute *>(const_cast<void *>(cfg->fc_mp)),
                                             cfg->fc_mp_len, extack);
        if (err < 0)
            return err;
    }
    if (tb[RTA_PREF]) {
        u8 pref = *nla_bytes(tb[RTA_PREF]);
        // Low is 3 and high is 1; anything else, such as 2, becomes 0. The two bits then go into
        // the flags from bit 27, so 1 becomes 0x08000000.
        if (pref != ICMPV6_ROUTER_PREF_LOW && pref != ICMPV6_ROUTER_PREF_HIGH)
            pref = 0;
        cfg->fc_flags |= (u32)pref << 27;
    }
    if (tb[RTA_ENCAP])
        cfg->fc_encap = tb[RTA_ENCAP];
    if (tb[RTA_ENCAP_TYPE]) {
        cfg->fc_encap_type = nla_get_u16(tb[RTA_ENCAP_TYPE]);
        err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack);
        if (err < 0)
            return err;
    }
    if (tb[RTA_EXPIRES]) {
        u32 secs = nla_get_u32(tb[RTA_EXPIRES]);
        // All ones means no expiry. The clamp keeps the tick count small: with USER_HZ at 100,
        // 21474836 seconds make 2147483600 ticks, which is below 2^31 and survives the u32 cast in
        // fib6_info_from_config.
        if (secs != 0xffffffffu) {
            if (secs > 21474836u)
                secs = 21474836u;
            cfg->fc_expires = (unsigned long)secs * USER_HZ;
            cfg->fc_flags |= RTF_EXPIRES;
        }
    }
    return 0;
}

// Builds a route from cfg without inserting it. Returns it with a reference for the caller or an
// ERR_PTR, never null. A failed metrics block or built-in next hop means freeing the pieces by
// hand, while later failures go through fib6_info_release. cfg is changed too: a zero protocol
// becomes RTPROT_BOOT, which multipath_add relies on when it undoes its work.
fib6_info *fib6_info_from_config(fib6_route_config *cfg, gfp_t gfp, netlink_ack_info *extack)
{
    net_namespace *net = cfg->fc_nlinfo.nl_net;
    if (cfg->fc_flags & RTF_PCPU) {
        extack->msg = "Userspace can not set RTF_PCPU";
        return ERR_PTR<fib6_info>(-EINVAL);
    }
    if (cfg->fc_flags & RTF_CACHE) {
        extack->msg = "Userspace can not set RTF_CACHE";
        return ERR_PTR<fib6_info>(-EINVAL);
    }
    if (cfg->fc_type > RTN_MAX) {
        extack->msg = "Invalid route type";
        return ERR_PTR<fib6_info>(-EINVAL);
    }
    if (cfg->fc_dst_len > 128) {
        extack->msg = "Invalid prefix length";
        return ERR_PTR<fib6_info>(-EINVAL);
    }
    if (cfg->fc_src_len > 128) {
        extack->msg = "Invalid source address length";
        return ERR_PTR<fib6_info>(-EINVAL);
    }
    nexthop *nh = nullptr;
    if (cfg->fc_nh_id) {
        // This pointer is borrowed; the route's own reference is taken further down, right before
        // it is stored.
        nh = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nh) {
            extack->msg = "Nexthop id does not exist";
            return ERR_PTR<fib6_info>(-EINVAL);
        }
        const int err = fib6_check_nexthop(nh, cfg->fc_src_len ? cfg->fc_src : nullptr, extack);
        if (err)
            return ERR_PTR<fib6_info>(err);
    }
    fib6_table *table = config_table(cfg);
    if (!table)
        return ERR_PTR<fib6_info>(-ENOBUFS);
    fib6_info *rt = fib6_info_new(gfp, !nh);
    if (!rt)
        return ERR_PTR<fib6_info>(-ENOMEM);
    int err = 0;
    if (cfg->fc_mx) {
        fib_metrics_block *m = ip_fib_metrics_init(net, cfg->fc_mx, cfg->fc_mx_len, extack);
        if (IS_ERR(m)) {
            // Freed without a next hop to release.
            kfree(rt);
            return ERR_PTR<fib6_info>((int)PTR_ERR(m));
        }
        // The block is used through the other type from here on, reference count included, so the
        // two layouts must match; the assertion covers the size.
        static_assert(sizeof(fib_metrics_block) == sizeof(dst_metrics));
        if (m)
            rt->fib6_metrics = reinterpret_cast<dst_metrics *>(m);
    }
    if (cfg->fc_flags & RTF_ADDRCONF)
        rt->dst_nocount = 1;
    if (cfg->fc_flags & RTF_EXPIRES)
        fib6_set_expires(rt, jiffies + clock_t_to_jiffies((u32)cfg->fc_expires));
    else
        fib6_clean_expires(rt);
    if (!cfg->fc_protocol)
        cfg->fc_protocol = RTPROT_BOOT;
    rt->fib6_protocol = (u8)cfg->fc_protocol;
    rt->fib6_table = table;
    rt->fib6_metric = cfg->fc_metric;
    rt->fib6_type = cfg->fc_type ? (u8)cfg->fc_type : (u8)RTN_UNICAST;
    // RTF_GATEWAY stays out because the gateway belongs to the next hop. RTF_EXPIRES is kept from
    // the route itself, where the expiry calls just above left it.
    rt->fib6_flags = (cfg->fc_flags & ~RTF_GATEWAY) | (rt->fib6_flags & RTF_EXPIRES);
    prefix_copy(rt->fib6_dst.addr, cfg->fc_dst, cfg->fc_dst_len);
    rt->fib6_dst.plen = cfg->fc_dst_len;
    prefix_copy(rt->fib6_src.addr, cfg->fc_src, cfg->fc_src_len);
    rt->fib6_src.plen = cfg->fc_src_len;
    if (nh) {
        if (cfg->fc_src_len) {
            extack->msg = "Nexthops can not be used with source routing";
            err = -EINVAL;
            goto out_free;
        }
        // The object may be on its way out with its count at zero, in which case no reference can
        // be had.
        if (!nexthop_get(nh)) {
            extack->msg = "Nexthop has been deleted";
            err = -EINVAL;
            goto out_free;
        }
        rt->nh = nh;
    } else {
        net_device *dev = cfg->fc_ifindex ? __dev_get_by_index(net, cfg->fc_ifindex) : nullptr;
        const bool reject = must_be_reject(cfg, dev);
        err = route_nexthop_init(net, &rt->fib6_nh[0], cfg, gfp, extack);
        if (err) {
            // Nothing of the next hop to release.
            dst_metrics *m = rt->fib6_metrics;
            // The default metrics are shared and must not be freed; a block of the route's own
            // goes with its last reference.
            if (m != &dst_default_metrics && refcount_dec_and_test(&m->refcnt))
                kfree(m);
            kfree(rt);
            return ERR_PTR<fib6_info>(err);
        }
        // All other flags are dropped, RTF_UP and the preference bits among them; just the expiry
        // survives.
        if (reject)
            rt->fib6_flags = RTF_REJECT | RTF_NONEXTHOP | (rt->fib6_flags & RTF_EXPIRES);
    }
    if (!addr_any(cfg->fc_prefsrc)) {
        net_device *dev = rt->nh ? nullptr : rt->fib6_nh[0].nh_common.nhc_dev;
        if (!ipv6_chk_addr(net, cfg->fc_prefsrc, dev, 0)) {
            extack->msg = "Invalid source address";
            err = -EINVAL;
            goto out_free;
        }
        ipv6_addr_copy(rt->fib6_prefsrc.addr, cfg->fc_prefsrc);
        rt->fib6_prefsrc.plen = 128;
    }
    return rt;
out_free:
    fib6_info_release(rt);
    return ERR_PTR<fib6_info>(err);
}

// The tree holds its own reference once the route is in, so the one from building is dropped
// either way, and on failure that frees the route.
int ip6_route_config_add(fib6_route_config *cfg, gfp_t gfp, netlink_ack_info *extack)
{
    fib6_info *rt = fib6_info_from_config(cfg, gfp, extack);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    const int err = tree_add_locked(rt, &cfg->fc_nlinfo, extack);
    fib6_info_release(rt);
    return err;
}

int fib6_route_insert(net_namespace *net, fib6_info *rt)
{
    fib6_request_info info{};
    info.nl_net = net;
    netlink_ack_info ack{};
    return tree_add_locked(rt, &info, &ack);
}

// Builds, but does not insert, the /128 route for one of the device's own addresses. It works
// while the device is still down, because fc_ignore_dev_down selects the direct setup in
// route_nexthop_init. The caller must be in an RCU section for the table lookup, and has to test
// the result with IS_ERR.
fib6_info *ip6_local_route_alloc(net_namespace *net, inet6_dev *idev, const in6_addr *addr, bool anycast, gfp_t gfp)
{
    net_device *dev = idev->ifdev;
    fib6_route_config cfg{};
    const u32 l3 = l3mdev_fib_table_rcu(dev);
    cfg.fc_table = l3 ? l3 : RT_TABLE_LOCAL;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
    ipv6_addr_copy(cfg.fc_dst, addr->s6_addr);
    cfg.fc_dst_len = 128;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = anycast ? RTN_ANYCAST : RTN_LOCAL;
    cfg.fc_ignore_dev_down = 1;
    cfg.fc_nlinfo.nl_net = net;
    netlink_ack_info ack{};
    fib6_info *rt = fib6_info_from_config(&cfg, gfp, &ack);
    if (!IS_ERR(rt))
        rt->dst_nocount = 1;
    return rt;
}

// Removes rt from its table. The caller must hold a reference, and it is used up on every path,
// also when the null entry is refused with -ENOENT or the removal fails.
int fib6_route_delete_locked(fib6_info *rt, fib6_request_info *info)
{
    int err = -ENOENT;
    if (rt != fib6_net(info->nl_net)->fib6_null_entry) {
        fib6_table *table = rt->fib6_table;
        local_bh_disable();
        spin_lock(&table->tb6_lock);
        err = fib6_tree_del(rt, info);
        spin_unlock(&table->tb6_lock);
        local_bh_enable();
    }
    fib6_info_release(rt);
    return err;
}

int fib6_route_delete(net_namespace *net, fib6_info *rt, bool skip_notify)
{
    fib6_request_info info{};
    info.nl_net = net;
    info.skip_notify = skip_notify;
    return fib6_route_delete_locked(rt, &info);
}

namespace {

constexpr unsigned int RTNLGRP_IPV6_ROUTE = 11;

// Deletes rt and, without a gateway in the request, its siblings with one
// message for all.
int delete_with_siblings(fib6_info *rt, fib6_route_config *cfg)
{
    fib6_request_info *info = &cfg->fc_nlinfo;
    net_namespace *net = info->nl_net;
    if (rt == fib6_net(net)->fib6_null_entry) {
        fib6_info_release(rt);
        return -ENOENT;
    }
    skbuff *skb = nullptr;
    int err = 0;
    fib6_table *table = rt->fib6_table;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    // Only inet6_route_del_request sets fc_delete_all_nh. A delete from the ioctl, or for one
    // multipath entry, takes out just the matched route and leaves its siblings.
    if (rt->fib6_nsiblings && cfg->fc_delete_all_nh) {
        const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
        // Written while the group is still linked, so that the one message lists every path; the
        // table lock is held, hence GFP_ATOMIC.
        skb = nlmsg_new(ipv6_route_msg_size(rt), GFP_ATOMIC);
        if (skb && ipv6_route_msg_fill(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq,
                                       0) < 0) {
            kfree_skb(skb);
            skb = nullptr;
        }
        // Without a message the separate deletes are not silenced, so listeners can still learn of
        // the change piece by piece.
        if (skb)
            info->skip_notify = 1;
        info->skip_notify_kernel = 1;
        // Kernel listeners are told only when the group heads its node. They get the route behind
        // the group as a replacement, or a delete when none follows.
        if (rt->node && rt->node->leaf == rt) {
            fib6_info *last = list_last_entry(&rt->fib6_siblings, fib6_info, fib6_siblings);
            if (last->fib6_next)
                fib6_entry_replace_notify(net, last->fib6_next);
            else
                (void)fib6_multipath_entry_notify(net, FIB_EVENT_ENTRY_DEL, rt, rt->fib6_nsiblings, nullptr);
        }
        fib6_info *sibling, *next;
        // Each delete unlinks the sibling, so the next one is fetched beforehand. rt goes last
        // because the list is walked from its own head.
        list_for_each_entry_safe(sibling, next, &rt->fib6_siblings, fib6_siblings) {
            err = fib6_tree_del(sibling, info);
            if (err)
                break;
        }
    }
    if (!err)
        err = fib6_tree_del(rt, info);
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    fib6_info_release(rt);
    if (skb)
        rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_KERNEL);
    return err;
}

// The clone of one next hop that the request names; -ESRCH when it is not
// that clone.
int delete_clone(fib6_info *rt, fib6_nexthop *nh, const fib6_route_config *cfg)
{
    fib6_result res{};
    res.f6i = rt;
    res.nh = nh;
    ipv6_route *clone = ipv6_exception_route_find(&res, cfg->fc_dst, cfg->fc_src_len ? cfg->fc_src : nullptr);
    // For a route with a built-in next hop, 0 ends the search in fib6_route_config_delete, also
    // when there was no clone. -ESRCH, for a clone with another interface or gateway, lets it go
    // on to the next route.
    if (!clone || IS_ERR(clone))
        return 0;
    if (cfg->fc_ifindex && (!clone->dst.dev || clone->dst.dev->ifindex != cfg->fc_ifindex))
        return -ESRCH;
    if ((cfg->fc_flags & RTF_GATEWAY) && memcmp(cfg->fc_gateway, clone->rt6i_gateway, 16))
        return -ESRCH;
    return ipv6_exception_route_remove(clone);
}

struct clone_walk {
    fib6_info *rt;
    const fib6_route_config *cfg;
    int result;
};

// Tries each next hop of an object. Neither a removed clone nor -ESRCH stops the walk, so clones
// on several paths all go; another error is kept in result and ends it.
int clone_walk_cb(fib6_nexthop *nh, void *a)
{
    auto *w = static_cast<clone_walk *>(a);
    const int err = delete_clone(w->rt, nh, w->cfg);
    if (err && err != -ESRCH) {
        w->result = err;
        return 1;
    }
    return 0;
}

} // namespace

// Finds the first route that fits the request and deletes it. Zero in interface, metric, protocol
// or next-hop id means any. Returns -ESRCH when the table, the prefix or a fitting route is
// missing. The search runs under RCU alone, and a reference is taken on the match before the table
// lock is.
int fib6_route_config_delete(fib6_route_config *cfg, netlink_ack_info *extack)
{
    net_namespace *net = cfg->fc_nlinfo.nl_net;
    fib6_table *table = fib6_get_table(net, cfg->fc_table);
    if (!table) {
        extack->msg = "FIB table does not exist";
        return -ESRCH;
    }
    int err = -ESRCH;
    rcu_read_lock();
    fib6_node *fn = fib6_tree_locate(&table->tb6_root, cfg->fc_dst, cfg->fc_dst_len, cfg->fc_src, cfg->fc_src_len,
                                     !(cfg->fc_flags & RTF_CACHE));
    if (!fn) {
        rcu_read_unlock();
        return err;
    }
    for (fib6_info *rt = READ_ONCE(fn->leaf); rt; rt = READ_ONCE(rt->fib6_next)) {
        if (rt->nh && cfg->fc_nh_id && rt->nh->id != cfg->fc_nh_id)
            continue;
        if (cfg->fc_flags & RTF_CACHE) {
            if (!rt->nh) {
                if (cfg->fc_nh_id)
                    continue;
                const int r = delete_clone(rt, &rt->fib6_nh[0], cfg);
                if (r == -ESRCH)
                    continue;
                rcu_read_unlock();
                return r;
            }
            clone_walk w{rt, cfg, 0};
            (void)nexthop_for_each_fib6_nh(rt->nh, clone_walk_cb, &w);
            rcu_read_unlock();
            return w.result;
        }
        if (cfg->fc_metric && cfg->fc_metric != rt->fib6_metric)
            continue;
        if (cfg->fc_protocol && cfg->fc_protocol != rt->fib6_protocol)
            continue;
        // For a route with a next-hop object the interface and gateway of the request are not
        // compared, only the id tested above.
        if (rt->nh) {
            // Fails when the last reference is already gone, so a dying route is passed over. On
            // success the reference lets the RCU section end before the delete, which then uses it
            // up.
            if (!fib6_info_hold_safe(rt))
                continue;
            rcu_read_unlock();
            return fib6_route_delete_locked(rt, &cfg->fc_nlinfo);
        }
        if (cfg->fc_nh_id)
            continue;
        const fib_nh_common *nhc = &rt->fib6_nh[0].nh_common;
        if (cfg->fc_ifindex && (!nhc->nhc_dev || nhc->nhc_dev->ifindex != cfg->fc_ifindex))
            continue;
        if ((cfg->fc_flags & RTF_GATEWAY) && memcmp(cfg->fc_gateway, nhc->nhc_gw.ipv6, 16))
            continue;
        if (!fib6_info_hold_safe(rt))
            continue;
        rcu_read_unlock();
        // A gateway names one path, so its siblings stay.
        if (cfg->fc_flags & RTF_GATEWAY)
            return fib6_route_delete_locked(rt, &cfg->fc_nlinfo);
        return delete_with_siblings(rt, cfg);
    }
    rcu_read_unlock();
    return err;
}

namespace {

struct pending_route {
    // Owned by the list until insertion starts, then null so that the final cleanup does not
    // release it a second time.
    fib6_info *rt;
    // Kept so that an inserted route can be found and deleted again if a later one fails.
    fib6_route_config cfg;
    pending_route *next;
};

// Weights are not compared, so the same device, gateway and encapsulation twice is a duplicate
// even with different weights.
bool same_nexthop(const fib6_info *a, const fib6_info *b)
{
    if (a->nh || b->nh)
        return a->nh == b->nh;
    const fib_nh_common *x = &a->fib6_nh[0].nh_common, *y = &b->fib6_nh[0].nh_common;
    return x->nhc_dev == y->nhc_dev && !memcmp(x->nhc_gw.ipv6, y->nhc_gw.ipv6, 16) &&
           !lwtunnel_cmp_encap(x->nhc_lwtstate, y->nhc_lwtstate);
}

// One entry's configuration: a copy of cfg with its interface, gateway
// and encapsulation; -EINVAL for a short gateway.
int entry_config(const fib6_route_config *cfg, const route_nexthop_entry *rtnh, fib6_route_config *out,
                 netlink_ack_info *extack)
{
    *out = *cfg;
    if (rtnh->rtnh_ifindex)
        out->fc_ifindex = rtnh->rtnh_ifindex;
    const int attrlen = rtnh->rtnh_len - (int)sizeof(route_nexthop_entry);
    if (attrlen > 0) {
        const auto *attrs = reinterpret_cast<const netlink_attribute *>(reinterpret_cast<const u8 *>(rtnh) +
                                                                         sizeof(route_nexthop_entry));
        if (const netlink_attribute *gw = nla_find(attrs, attrlen, RTA_GATEWAY)) {
            // These nested attributes have not been through the policy table, so the length is
            // tested here.
            if (nla_len(gw) < 16) {
                extack->msg = "Invalid IPv6 address in RTA_GATEWAY";
                return -EINVAL;
            }
            ipv6_addr_copy(out->fc_gateway, nla_data(gw));
            out->fc_flags |= RTF_GATEWAY;
        }
        out->fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
        if (const netlink_attribute *et = nla_find(attrs, attrlen, RTA_ENCAP_TYPE))
            out->fc_encap_type = nla_len(et) >= 2 ? nla_get_u16(et) : 0;
    }
    out->fc_flags |= rtnh->rtnh_flags & RTNH_F_ONLINK;
    return 0;
}

// Walks the entries of attribute 9; fn returns non-zero to stop.
template <typename F> int for_each_entry(const fib6_route_config *cfg, F fn)
{
    const auto *p = static_cast<const u8 *>(cfg->fc_mp);
    int remaining = cfg->fc_mp_len;
    while (remaining >= (int)sizeof(route_nexthop_entry)) {
        const auto *rtnh = reinterpret_cast<const route_nexthop_entry *>(p);
        // An entry shorter than its header or longer than what is left ends the walk without an
        // error, so the entries before it still count.
        if (rtnh->rtnh_len < sizeof(route_nexthop_entry) || rtnh->rtnh_len > remaining)
            break;
        const int r = fn(rtnh);
        if (r)
            return r;
        // Lengths are rounded up to 4 bytes, 30 to 32; remaining may drop below zero after the
        // last entry, which is why it is signed.
        const int step = RTNH_ALIGN(rtnh->rtnh_len);
        p += step;
        remaining -= step;
    }
    return 0;
}

// Adds one route per entry in three stages: build and check all, insert them one by one, then send
// one notification for the group. No route goes into the tree until every entry is built, so a bad
// entry costs only the cleanup. If an insertion or a listener fails, the routes that went in are
// deleted again.
int multipath_add(fib6_route_config *cfg, netlink_ack_info *extack)
{
    fib6_request_info *info = &cfg->fc_nlinfo;
    const u16 nlflags = info->nlh ? info->nlh->nlmsg_flags : 0;
    // Read now, since the flags in the message are changed during insertion.
    const bool replace = nlflags & NLM_F_REPLACE;
    unsigned int announce = replace ? NLM_F_REPLACE : NLM_F_CREATE;
    if (nlflags & NLM_F_APPEND)
        announce |= NLM_F_APPEND;
    pending_route *head = nullptr, **tail = &head;
    int count = 0;
    int err = for_each_entry(cfg, [&](const route_nexthop_entry *rtnh) {
        fib6_route_config r;
        int e = entry_config(cfg, rtnh, &r, extack);
        if (e)
            return e;
        fib6_info *rt = fib6_info_from_config(&r, GFP_KERNEL, extack);
        if (IS_ERR(rt))
            return (int)PTR_ERR(rt);
        if (!fib6_qualify_for_ecmp(rt)) {
            extack->msg = "Device only routes can not be added for IPv6 using the multipath API.";
            fib6_info_release(rt);
            return -EINVAL;
        }
        // rtnh_hops holds the weight less one, so 0 means weight 1.
        rt->fib6_nh[0].nh_common.nhc_weight = rtnh->rtnh_hops + 1;
        for (pending_route *p = head; p; p = p->next) {
            if (same_nexthop(p->rt, rt)) {
                fib6_info_release(rt);
                return -EEXIST;
            }
        }
        auto *p = static_cast<pending_route *>(kzalloc(sizeof(pending_route), GFP_KERNEL));
        if (!p) {
            fib6_info_release(rt);
            return -ENOMEM;
        }
        p->rt = rt;
        // Taken after building, so it has the protocol that fib6_info_from_config filled in and
        // the undo matches the stored route.
        p->cfg = r;
        *tail = p;
        tail = &p->next;
        count++;
        return 0;
    });
    if (!err && !head) {
        extack->msg = "Invalid nexthop configuration - no valid nexthops";
        err = -EINVAL;
    }
    fib6_info *first = nullptr, *last = nullptr;
    int inserted = 0;
    pending_route *failed = nullptr;
    nlmsghdr *nlh = const_cast<nlmsghdr *>(info->nlh);
    if (!err) {
        // The single inserts stay silent, both to netlink and to kernel listeners; the group is
        // announced as one below.
        info->skip_notify = 1;
        info->skip_notify_kernel = 1;
        for (pending_route *p = head; p; p = p->next) {
            fib6_info *rt = p->rt;
            p->rt = nullptr;
            err = tree_add_locked(rt, info, extack);
            if (err) {
                fib6_info_release(rt);
                if (replace && inserted)
                    extack->msg = "ipv6: multipath route replace failed (check consistency of installed routes)";
                failed = p;
                break;
            }
            if (!first)
                first = rt;
            last = rt;
            inserted++;
            fib6_info_release(rt);
            if (nlh) {
                // Only the first entry may replace or insist on being new. With the flags left on,
                // the second of three paths would replace the first instead of joining it, or fail
                // because a route is already there.
                nlh->nlmsg_flags &= (u16) ~(NLM_F_EXCL | NLM_F_REPLACE);
                nlh->nlmsg_flags |= NLM_F_CREATE;
            }
        }
        if (!err && first && first->node &&
            (first->node->leaf == first ||
             (first->node->leaf && first->node->leaf->fib6_metric == first->fib6_metric &&
              fib6_qualify_for_ecmp(first->node->leaf)))) {
            // Three inserted routes with 2 siblings on the first are a group of their own, so
            // REPLACE; 4 siblings mean they joined an older group of 2, so APPEND.
            const fib_event_type ev =
                first->fib6_nsiblings != (u32)(inserted - 1) ? FIB_EVENT_ENTRY_APPEND : FIB_EVENT_ENTRY_REPLACE;
            err = fib6_multipath_entry_notify(info->nl_net, ev, first, (unsigned int)(inserted - 1), extack);
            if (err)
                failed = nullptr; // every inserted route goes
        }
        // Sent even after a failed insert, so that the delete messages from the undo follow an add
        // that listeners were told of.
        if (first) {
            fib6_info *rt = first;
            if ((announce & NLM_F_APPEND) && last->fib6_nsiblings)
                rt = list_first_entry(&last->fib6_siblings, fib6_info, fib6_siblings);
            inet6_route_notify(RTM_NEWROUTE, rt, info, announce);
        }
        if (err) {
            // Undo what went in, up to the entry that failed.
            for (pending_route *p = head; p && p != failed; p = p->next) {
                p->cfg.fc_nlinfo.skip_notify = 0;
                netlink_ack_info ack{};
                (void)fib6_route_config_delete(&p->cfg, &ack);
            }
        }
    }
    while (head) {
        pending_route *p = head;
        head = p->next;
        if (p->rt)
            fib6_info_release(p->rt);
        kfree(p);
    }
    (void)count;
    return err;
}

// Deletes entry by entry and does not stop at a failure; the caller gets the last error, or 0 when
// every delete worked.
int multipath_delete(fib6_route_config *cfg, netlink_ack_info *extack)
{
    int last_err = 0;
    (void)for_each_entry(cfg, [&](const route_nexthop_entry *rtnh) {
        fib6_route_config r;
        int e = entry_config(cfg, rtnh, &r, extack);
        if (!e)
            e = fib6_route_config_delete(&r, extack);
        if (e)
            last_err = e;
        return 0;
    });
    return last_err;
}

} // namespace

// The default metric is set before the split, so every multipath entry copies it and the undo can
// match on it.
int inet6_route_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    fib6_route_config cfg;
    int err = rtm_to_fib6_route_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (!cfg.fc_metric)
        cfg.fc_metric = IP6_RT_PRIO_USER;
    if (cfg.fc_mp)
        return multipath_add(&cfg, extack);
    return ip6_route_config_add(&cfg, GFP_KERNEL, extack);
}

// The metric stays zero if not given and then matches any. Without a multipath attribute the whole
// sibling group goes, unless a gateway picks one path.
int inet6_route_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    fib6_route_config cfg;
    int err = rtm_to_fib6_route_config(skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (cfg.fc_nh_id && !nexthop_find_by_id(cfg.fc_nlinfo.nl_net, cfg.fc_nh_id)) {
        extack->msg = "Nexthop id does not exist";
        return -EINVAL;
    }
    if (cfg.fc_mp)
        return multipath_delete(&cfg, extack);
    cfg.fc_delete_all_nh = 1;
    return fib6_route_config_delete(&cfg, extack);
}
