// Route attributes and the routing-netlink route requests: multipath
// bounds and their change when a device goes down, the checks on route
// types, scopes, gateways and next-hop ids, metrics conversion, route
// messages for large table ids, the legacy route entry conversion, and
// the /proc/net/route and fib_trie listings.
#include "fib_fixture.h"
#include "seam/seam_netlink.h"
#include "seam/seam_workqueue.h"
#include <net/sock.h>
#include <morvu/errno.h>
#include <morvu/seq_file.h>
#include <uapi/in.h>
#include <net/tcp_cong.h>
#include <uapi/in6.h>
#include <net/proc_net.h>
#include <morvu/err.h>


namespace {

// A request of one routing-netlink message with attributes.
struct nl_request {
    std::vector<u8> body;
    explicit nl_request(const void *hdr, size_t len) : body(static_cast<const u8 *>(hdr), static_cast<const u8 *>(hdr) + len)
    {
        body.resize((len + 3) & ~3u);
    }
    nl_request &attr(int type, const void *data, size_t len)
    {
        const size_t at = body.size();
        body.resize(at + (size_t)nla_total_size((int)len));
        auto *nla = reinterpret_cast<netlink_attribute *>(body.data() + at);
        nla->type = (u16)type;
        nla->len = (u16)nla_attr_size((int)len);
        memcpy(nla_data(nla), data, len);
        return *this;
    }
    nl_request &u32attr(int type, u32 v) { return attr(type, &v, 4); }
    // Opens a nested attribute; close() fixes its length.
    size_t open(int type)
    {
        const size_t at = body.size();
        body.resize(at + NLA_HDRLEN);
        auto *nla = reinterpret_cast<netlink_attribute *>(body.data() + at);
        nla->type = (u16)type;
        return at;
    }
    void close(size_t at) { reinterpret_cast<netlink_attribute *>(body.data() + at)->len = (u16)(body.size() - at); }
};

rtmsg route_hdr(u8 dst_len, u8 type = RTN_UNICAST, u8 scope = RT_SCOPE_UNIVERSE, u8 table = RT_TABLE_MAIN)
{
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = dst_len;
    r.rtm_table = table;
    r.rtm_protocol = RTPROT_BOOT;
    r.rtm_scope = scope;
    r.rtm_type = type;
    return r;
}

class FibInfo : public ::testing::Test {
public:
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        seam_rtnl_sent_count = 0;
        ksk.sk_net = &init_net;
        d0 = add_dev("fii0", ip4(192, 168, 1, 1));
        d1 = add_dev("fii1", ip4(192, 168, 2, 1));
    }
    void TearDown() override
    {
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        // Reject routes have no device: the tests remove their own.
        rtnl_lock();
        for (u32 id : {RT_TABLE_MAIN, 1000u}) {
            fib_table *tb = fib_table_by_id(&init_net, id);
            if (tb)
                fib_trie_flush_dead(&init_net, tb, true);
        }
        rtnl_unlock();
        rcu_barrier();
        // The address lifetime work was queued by the inserts: run it here.
        while (seam_workqueue_run())
            ;
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
        if (tables_split) {
            // A split without rules is no state later cases may meet:
            // make init_net's tables again, merged as they start.
            fib_host_unregister();
            fib_host_register();
        }
    }
    // Set by a case that splits init_net's local table.
    bool tables_split = false;
    net_device *add_dev(const char *name, u32 addr)
    {
        net_device *dev = fib_test_dev_with_addr(name, addr);
        devs.push_back(dev);
        return dev;
    }
    int send(int type, const nl_request &r, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        skbuff *skb = alloc_skb((unsigned int)(NLMSG_HDRLEN + r.body.size() + 64), GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 55;
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, (unsigned int)(NLMSG_HDRLEN + r.body.size())));
        memset(h, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(h), r.body.data(), r.body.size());
        h->nlmsg_len = skb->len;
        h->nlmsg_type = (u16)type;
        h->nlmsg_flags = flags | NLM_F_REQUEST;
        h->nlmsg_seq = 9;
        netlink_ack_info ack;
        rtnl_lock();
        const int err = type == RTM_NEWROUTE ? fib_route_msg_add(skb, h, &ack) : fib_route_msg_delete(skb, h, &ack);
        rtnl_unlock();
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    fib_info *lookup_fi(u32 dst, fib_result *res = nullptr)
    {
        fib_result r{};
        ipv4_flow_key fl{};
        fl.daddr = dst;
        if (fib_route_lookup(&init_net, &fl, &r, 0))
            return nullptr;
        if (res)
            *res = r;
        return r.fi;
    }
    net_device *d0 = nullptr, *d1 = nullptr;
    std::vector<net_device *> devs;
    sock ksk{};
    std::string msg;
};

TEST_F(FibInfo, multipath_weights_give_upper_bounds_and_a_down_device_drops_its_share)
{
    const rtmsg h = route_hdr(8);
    nl_request r(&h, sizeof h);
    r.u32attr(RTA_DST, ip4(10, 0, 0, 0));
    const size_t mp = r.open(RTA_MULTIPATH);
    const std::pair<net_device *, u32> hops[] = {{d0, ip4(192, 168, 1, 254)}, {d1, ip4(192, 168, 2, 254)}};
    const u8 weights[] = {1, 3};
    for (int i = 0; i < 2; i++) {
        const size_t at = r.body.size();
        route_nexthop_entry e{};
        e.rtnh_hops = (u8)(weights[i] - 1);
        e.rtnh_ifindex = hops[i].first->ifindex;
        r.body.resize(at + sizeof e);
        u32 gw = hops[i].second;
        r.attr(RTA_GATEWAY, &gw, 4);
        e.rtnh_len = (u16)(r.body.size() - at);
        memcpy(r.body.data() + at, &e, sizeof e);
    }
    r.close(mp);
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    fib_info *fi = lookup_fi(ip4(10, 1, 2, 3));
    ASSERT_NE(fi, nullptr);
    ASSERT_EQ(fi->fib_nhs, 2);
    EXPECT_EQ(atomic_read(&fi->fib_nh[0].nh_common.nhc_upper_bound), 536870911);
    EXPECT_EQ(atomic_read(&fi->fib_nh[1].nh_common.nhc_upper_bound), 2147483647);
    EXPECT_EQ(fi->fib_nh[0].nh_common.nhc_scope, RT_SCOPE_LINK);
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(d1, d1->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(atomic_read(&fi->fib_nh[1].nh_common.nhc_upper_bound), -1);
    EXPECT_EQ(atomic_read(&fi->fib_nh[0].nh_common.nhc_upper_bound), 2147483647);
    fib_result res{};
    res.fi = fi;
    fib_multipath_choose(&res, 0x7ffffff0);
    EXPECT_EQ(res.nh_sel, 0);
}

// The lookup's path of a two-path route: the first usable one, by the
// flow's interface and by the paths' state.
TEST_F(FibInfo, lookup_takes_the_first_usable_path_of_a_multipath_route)
{
    const rtmsg h = route_hdr(8);
    nl_request r(&h, sizeof h);
    r.u32attr(RTA_DST, ip4(10, 0, 0, 0));
    const size_t mp = r.open(RTA_MULTIPATH);
    const std::pair<net_device *, u32> hops[] = {{d0, ip4(192, 168, 1, 254)}, {d1, ip4(192, 168, 2, 254)}};
    for (const auto &hop : hops) {
        const size_t at = r.body.size();
        route_nexthop_entry e{};
        e.rtnh_ifindex = hop.first->ifindex;
        r.body.resize(at + sizeof e);
        u32 gw = hop.second;
        r.attr(RTA_GATEWAY, &gw, 4);
        e.rtnh_len = (u16)(r.body.size() - at);
        memcpy(r.body.data() + at, &e, sizeof e);
    }
    r.close(mp);
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    // The path and its index for a flow out of oif, or -1 for no route.
    auto path = [](int oif) {
        fib_result res{};
        ipv4_flow_key fl{};
        fl.daddr = ip4(10, 9, 8, 7);
        fl.flowi4_oif = oif;
        if (fib_route_lookup(&init_net, &fl, &res, 0))
            return -1;
        EXPECT_EQ(res.nhc, &res.fi->fib_nh[res.nh_sel].nh_common);
        return (int)res.nh_sel;
    };
    struct {
        int oif;
        int sel;
    } const up[] = {{0, 0}, {d0->ifindex, 0}, {d1->ifindex, 1}}, first_down[] = {{0, 1}, {d1->ifindex, 1}};
    for (const auto &c : up)
        EXPECT_EQ(path(c.oif), c.sel) << c.oif;
    rtnl_lock();
    ASSERT_EQ(dev_change_flags(d0, d0->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    for (const auto &c : first_down)
        EXPECT_EQ(path(c.oif), c.sel) << "first path down, " << c.oif;
}

TEST_F(FibInfo, refused_route_requests_name_their_reason)
{
    const u32 gw = ip4(192, 168, 1, 254);
    struct {
        const char *name;
        rtmsg h;
        std::vector<std::pair<int, u32>> attrs;
        int err;
        const char *text;
    } const cases[] = {
        {"gateway on unreachable", route_hdr(8, RTN_UNREACHABLE), {{RTA_DST, ip4(10, 0, 0, 0)}, {RTA_GATEWAY, gw}},
         -EINVAL, "Gateway, device and multipath can not be specified for this route type"},
        {"host scope with gateway", route_hdr(8, RTN_UNICAST, RT_SCOPE_HOST),
         {{RTA_DST, ip4(10, 0, 0, 0)}, {RTA_GATEWAY, gw}, {RTA_OIF, 0}}, -EINVAL,
         "Route with host scope can not have a gateway"},
        {"host bits", route_hdr(8), {{RTA_DST, ip4(10, 0, 0, 1)}, {RTA_GATEWAY, gw}}, -EINVAL,
         "Invalid prefix for given prefix length"},
        {"next-hop id with gateway", route_hdr(8), {{RTA_DST, ip4(10, 0, 0, 0)}, {RTA_GATEWAY, gw}, {RTA_NH_ID, 4}},
         -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"},
        {"next-hop id alone", route_hdr(8), {{RTA_DST, ip4(10, 0, 0, 0)}, {RTA_NH_ID, 4}}, -EINVAL,
         "Nexthop id does not exist"},
        {"unreachable gateway", route_hdr(8), {{RTA_DST, ip4(10, 0, 0, 0)}, {RTA_GATEWAY, ip4(8, 8, 8, 8)}},
         -ENETUNREACH, "Nexthop has invalid gateway"},
        {"type 13", route_hdr(8, 13), {{RTA_DST, ip4(10, 0, 0, 0)}}, -EINVAL, "Invalid route type"},
        {"scope below type", route_hdr(32, RTN_LOCAL, RT_SCOPE_LINK), {{RTA_DST, ip4(10, 0, 0, 9)}}, -EINVAL,
         "Invalid scope"},
    };
    for (const auto &c : cases) {
        nl_request r(&c.h, sizeof c.h);
        for (const auto &a : c.attrs)
            r.u32attr(a.first, a.first == RTA_OIF ? (u32)d0->ifindex : a.second);
        EXPECT_EQ(send(RTM_NEWROUTE, r), c.err) << c.name;
        EXPECT_EQ(msg, c.text) << c.name;
    }
    // On-link with scope link.
    rtmsg h = route_hdr(8, RTN_UNICAST, RT_SCOPE_LINK);
    h.rtm_flags = RTNH_F_ONLINK;
    nl_request r(&h, sizeof h);
    r.u32attr(RTA_DST, ip4(10, 0, 0, 0)).u32attr(RTA_GATEWAY, ip4(1, 2, 3, 4)).u32attr(RTA_OIF, (u32)d0->ifindex);
    EXPECT_EQ(send(RTM_NEWROUTE, r), -EINVAL);
    EXPECT_EQ(msg, "Nexthop has invalid scope");
    // An IPv6 gateway has no IPv6 routes to check against.
    const rtmsg h6 = route_hdr(8);
    nl_request r6(&h6, sizeof h6);
    u8 via[18] = {};
    put_unaligned<u16>((u16)AF_INET6, via);
    via[2] = 0xfe;
    via[3] = 0x80;
    via[17] = 1;
    r6.u32attr(RTA_DST, ip4(10, 0, 0, 0)).attr(RTA_VIA, via, sizeof via).u32attr(RTA_OIF, (u32)d0->ifindex);
    EXPECT_EQ(send(RTM_NEWROUTE, r6), -EAFNOSUPPORT);
    // Nothing of it stayed.
    EXPECT_EQ(lookup_fi(ip4(10, 0, 0, 5)), nullptr);
}

TEST_F(FibInfo, host_scope_route_takes_its_device_with_nowhere_scope)
{
    const rtmsg h = route_hdr(32, RTN_LOCAL, RT_SCOPE_HOST, RT_TABLE_LOCAL);
    nl_request r(&h, sizeof h);
    r.u32attr(RTA_DST, ip4(10, 7, 7, 7)).u32attr(RTA_OIF, (u32)d0->ifindex);
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    fib_table *local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    fib_result res{};
    ipv4_flow_key fl{};
    fl.daddr = ip4(10, 7, 7, 7);
    ASSERT_EQ(fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF), 0);
    EXPECT_EQ(res.type, RTN_LOCAL);
    EXPECT_EQ(res.nhc->nhc_scope, RT_SCOPE_NOWHERE);
    EXPECT_EQ(res.nhc->nhc_dev, d0);
    EXPECT_TRUE(fib_net(&init_net)->fib_has_custom_local_routes);
    EXPECT_EQ(send(RTM_DELROUTE, r, 0), 0);
}

TEST_F(FibInfo, metrics_are_clamped_checked_and_keyed)
{
    struct mx {
        int type;
        std::vector<u8> val;
    };
    auto u32v = [](u32 v) {
        std::vector<u8> b(4);
        memcpy(b.data(), &v, 4);
        return b;
    };
    auto str = [](const char *s) { return std::vector<u8>(s, s + strlen(s) + 1); };
    struct {
        std::vector<mx> attrs;
        int err;
        const char *text;
        int slot;
        u32 want;
    } const cases[] = {
        {{{RTAX_MTU, u32v(70000)}}, 0, "", RTAX_MTU, 65520},
        {{{RTAX_ADVMSS, u32v(70000)}}, 0, "", RTAX_ADVMSS, 65495},
        {{{RTAX_HOPLIMIT, u32v(300)}}, 0, "", RTAX_HOPLIMIT, 255},
        {{{RTAX_FEATURES, u32v(0x10)}}, -EINVAL, "Unknown flag set in feature mask in metrics attribute", 0, 0},
        {{{RTAX_CC_ALGO, str("cubic")}}, -EINVAL, "Unknown tcp congestion algorithm", 0, 0},
        {{{18, u32v(1)}}, -EINVAL, "Invalid metric type", 0, 0},
        {{{RTAX_WINDOW, std::vector<u8>(2, 0)}}, -EINVAL, "Invalid attribute in metrics", 0, 0},
        {{{RTAX_MTU, u32v(1000)}, {RTAX_MTU, u32v(1200)}}, 0, "", RTAX_MTU, 1200},
    };
    for (const auto &c : cases) {
        std::vector<u8> buf;
        for (const auto &a : c.attrs) {
            const size_t at = buf.size();
            buf.resize(at + (size_t)nla_total_size((int)a.val.size()));
            auto *nla = reinterpret_cast<netlink_attribute *>(buf.data() + at);
            nla->type = (u16)a.type;
            nla->len = (u16)nla_attr_size((int)a.val.size());
            memcpy(nla_data(nla), a.val.data(), a.val.size());
        }
        netlink_ack_info ack;
        fib_metrics_block *m = ip_fib_metrics_init(&init_net, buf.data(), (int)buf.size(), &ack);
        if (c.err) {
            ASSERT_TRUE(IS_ERR(m));
            EXPECT_EQ(PTR_ERR(m), c.err);
            EXPECT_STREQ(ack.msg, c.text);
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(m));
        EXPECT_EQ(m->metrics[c.slot - 1], c.want);
        kfree(m);
    }
    // "reno" is known and keyed; its key names it again.
    std::vector<u8> buf(8 + 8);
    auto *nla = reinterpret_cast<netlink_attribute *>(buf.data());
    nla->type = RTAX_CC_ALGO;
    nla->len = (u16)nla_attr_size(5);
    memcpy(nla_data(nla), "reno", 5);
    netlink_ack_info ack;
    fib_metrics_block *m = ip_fib_metrics_init(&init_net, buf.data(), nla_total_size(5), &ack);
    ASSERT_FALSE(IS_ERR_OR_NULL(m));
    EXPECT_NE(m->metrics[RTAX_CC_ALGO - 1], 0u);
    EXPECT_STREQ(tcp_ca_get_name_by_key(m->metrics[RTAX_CC_ALGO - 1]), "reno");
    kfree(m);
}

TEST_F(FibInfo, a_large_table_id_reads_back_as_252_with_the_full_id_attribute)
{
    rtmsg h = route_hdr(16, RTN_UNREACHABLE);
    nl_request r(&h, sizeof h);
    r.u32attr(RTA_DST, ip4(10, 5, 0, 0)).u32attr(RTA_TABLE, 1000);
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const auto *nh = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
    const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(nh));
    EXPECT_EQ(nh->nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(nh->nlmsg_flags, NLM_F_CREATE | NLM_F_EXCL);
    EXPECT_EQ(nh->nlmsg_seq, 9u);
    EXPECT_EQ(rtm->rtm_table, RT_TABLE_COMPAT);
    const netlink_attribute *t = nla_find(nlmsg_attrdata(nh, sizeof(rtmsg)), nlmsg_attrlen(nh, sizeof(rtmsg)), RTA_TABLE);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nla_get_u32(t), 1000u);
    // Deleting from a table that does not exist.
    rtmsg hd = route_hdr(16, 0);
    nl_request rd(&hd, sizeof hd);
    rd.u32attr(RTA_DST, ip4(10, 5, 0, 0)).u32attr(RTA_TABLE, 1001);
    EXPECT_EQ(send(RTM_DELROUTE, rd, 0), -ESRCH);
    EXPECT_EQ(msg, "FIB table does not exist");
    rd.body.resize(rd.body.size() - 8);
    rd.u32attr(RTA_TABLE, 1000);
    EXPECT_EQ(send(RTM_DELROUTE, rd, 0), 0);
}

TEST_F(FibInfo, legacy_route_entries_convert_to_configurations)
{
    auto sin = [](u32 a, u16 fam = AF_INET) {
        sockaddr_in s{};
        s.sin_family = fam;
        s.sin_addr.s_addr = a;
        return s;
    };
    struct {
        const char *name;
        int cmd;
        u32 dst, mask, gw;
        u16 flags;
        s16 metric;
        int err;
        u8 len, type, scope;
        u32 prio;
    } const cases[] = {
        {"host with reject", 0x890B, ip4(10, 0, 0, 1), 0, 0, 0x0205, 1, 0, 32, RTN_UNREACHABLE, RT_SCOPE_HOST, 0},
        {"network", 0x890B, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0001, 3, 0, 8, RTN_UNICAST, RT_SCOPE_LINK, 2},
        {"host bits outside mask", 0x890B, ip4(10, 0, 0, 1), ip4(255, 0, 0, 0), 0, 0x0001, 0, -EINVAL, 0, 0, 0, 0},
        {"holey mask", 0x890B, ip4(10, 0, 0, 0), ip4(255, 0, 255, 0), 0, 0x0001, 0, -EINVAL, 0, 0, 0, 0},
        {"gateway flag without gateway", 0x890B, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0003, 0, -EINVAL, 0,
         0, 0, 0},
        {"unicast gateway", 0x890B, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), ip4(192, 168, 1, 254), 0x0003, 0, 0, 8,
         RTN_UNICAST, RT_SCOPE_UNIVERSE, 0},
    };
    for (const auto &c : cases) {
        rtentry_legacy rt{};
        rt.rt_dst = sin(c.dst);
        rt.rt_genmask = sin(c.mask);
        rt.rt_gateway = sin(c.gw);
        rt.rt_flags = c.flags;
        rt.rt_metric = c.metric;
        fib_route_config cfg;
        const int err = fib_rtentry_to_config(&init_net, c.cmd, &rt, &cfg, nullptr);
        EXPECT_EQ(err, c.err) << c.name;
        if (err)
            continue;
        EXPECT_EQ(cfg.fc_dst_len, c.len) << c.name;
        EXPECT_EQ(cfg.fc_type, c.type) << c.name;
        EXPECT_EQ(cfg.fc_scope, c.scope) << c.name;
        EXPECT_EQ(cfg.fc_priority, c.prio) << c.name;
        EXPECT_EQ(cfg.fc_nlflags, NLM_F_CREATE) << c.name;
        EXPECT_EQ(cfg.fc_protocol, RTPROT_BOOT) << c.name;
    }
    rtentry_legacy rt{};
    rt.rt_dst = sin(ip4(10, 0, 0, 0), 7);
    fib_route_config cfg;
    EXPECT_EQ(fib_rtentry_to_config(&init_net, 0x890B, &rt, &cfg, nullptr), -EAFNOSUPPORT);
    // The MTU, window and round-trip flags become metrics.
    rt = rtentry_legacy{};
    rt.rt_dst = sin(ip4(10, 0, 0, 0));
    rt.rt_genmask = sin(ip4(255, 0, 0, 0));
    rt.rt_flags = 0x0001 | 0x0040 | 0x0080 | 0x0100;
    rt.rt_mtu = 1500;
    rt.rt_window = 7;
    rt.rt_irtt = 3;
    ASSERT_EQ(fib_rtentry_to_config(&init_net, 0x890B, &rt, &cfg, "fii0"), 0);
    EXPECT_EQ(cfg.fc_oif, d0->ifindex);
    netlink_ack_info ack;
    fib_metrics_block *m = ip_fib_metrics_init(&init_net, cfg.fc_mx, cfg.fc_mx_len, &ack);
    ASSERT_FALSE(IS_ERR_OR_NULL(m));
    EXPECT_EQ(m->metrics[RTAX_ADVMSS - 1], 1460u);
    EXPECT_EQ(m->metrics[RTAX_WINDOW - 1], 7u);
    EXPECT_EQ(m->metrics[RTAX_RTT - 1], 24u);
    kfree(m);
    kfree(const_cast<void *>(cfg.fc_mx));
    EXPECT_EQ(fib_rtentry_to_config(&init_net, 0x890B, &rt, &cfg, "nodev"), -ENODEV);
}

std::string read_seq(const seq_operations *ops, unsigned int priv_size)
{
    std::vector<char> buf(1 << 16);
    std::vector<u8> priv(priv_size, 0);
    seq_file m;
    m.buf = buf.data();
    m.size = buf.size();
    m.private_data = priv.data();
    reinterpret_cast<net_seq_private_area *>(priv.data())->net = &init_net;
    loff_t pos = 0;
    void *v = ops->start(&m, &pos);
    while (v) {
        EXPECT_EQ(ops->show(&m, v), 0);
        v = ops->next(&m, v, &pos);
    }
    ops->stop(&m, v);
    return std::string(m.buf, m.count);
}

TEST_F(FibInfo, proc_route_lists_main_routes_with_flags_in_fixed_width_lines)
{
    const rtmsg hu = route_hdr(16, RTN_UNREACHABLE);
    nl_request ru(&hu, sizeof hu);
    ru.u32attr(RTA_DST, ip4(10, 9, 0, 0));
    ASSERT_EQ(send(RTM_NEWROUTE, ru), 0);
    const rtmsg hg = route_hdr(32);
    nl_request rg(&hg, sizeof hg);
    rg.u32attr(RTA_DST, ip4(10, 8, 0, 1)).u32attr(RTA_GATEWAY, ip4(192, 168, 1, 254)).u32attr(RTA_PRIORITY, 5);
    ASSERT_EQ(send(RTM_NEWROUTE, rg), 0) << msg;
    const std::string text = read_seq(&fib_route_seq_ops, fib_route_seq_private_size);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_GE(lines.size(), 5u);
    for (const auto &l : lines)
        EXPECT_EQ(l.size(), 127u) << l;
    EXPECT_EQ(lines[0].rfind("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT", 0), 0u);
    auto row = [](const char *dev, u32 dst, u32 gw, unsigned flags, int metric, u32 mask) {
        char b[200];
        snprintf(b, sizeof b, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", dev, dst, gw, flags, 0, 0, metric,
                 mask, 0, 0, 0);
        return std::string(b);
    };
    std::vector<std::string> want = {
        row("fii0", ip4(10, 8, 0, 1), ip4(192, 168, 1, 254), 0x0007, 5, ip4(255, 255, 255, 255)),
        row("*", ip4(10, 9, 0, 0), 0, 0x0201, 0, ip4(255, 255, 0, 0)),
        row("fii0", ip4(192, 168, 1, 0), 0, 0x0001, 0, ip4(255, 255, 255, 0)),
        row("fii1", ip4(192, 168, 2, 0), 0, 0x0001, 0, ip4(255, 255, 255, 0)),
    };
    std::vector<std::string> got;
    for (size_t i = 1; i < lines.size(); i++) {
        std::string l = lines[i];
        l.erase(l.find_last_not_of(' ') + 1);
        got.push_back(l);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(send(RTM_DELROUTE, ru, 0), 0);
}

TEST_F(FibInfo, proc_fib_trie_shows_headings_leaves_and_aliases)
{
    const std::string text = read_seq(&fib_trie_seq_ops, fib_trie_seq_private_size);
    // The merged local table lists the shared trie under both headings.
    EXPECT_NE(text.find("Main:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Local:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("|-- 192.168.1.0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/24 link UNICAST\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/32 host LOCAL\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/32 link BROADCAST\n"), std::string::npos) << text;
}

TEST_F(FibInfo, the_lookup_protocol_answers_its_sender_and_drops_short_requests)
{
    const rtmsg hu = route_hdr(16, RTN_UNREACHABLE);
    nl_request ru(&hu, sizeof hu);
    ru.u32attr(RTA_DST, ip4(10, 9, 0, 0));
    ASSERT_EQ(send(RTM_NEWROUTE, ru), 0);
    sock *fibnl = fib_net(&init_net)->fibnl;
    ASSERT_NE(fibnl, nullptr);
    struct {
        u32 addr;
        u8 table;
        int err;
        u8 plen, type;
    } const cases[] = {
        {ip4(192, 168, 1, 7), 0, 0, 24, RTN_UNICAST},
        {ip4(10, 9, 1, 1), 0, -EHOSTUNREACH, 0, 0},
        {ip4(11, 0, 0, 1), 0, -EAGAIN, 0, 0},
        {ip4(192, 168, 1, 7), 77, -ENOENT, 0, 0},
    };
    for (const auto &c : cases) {
        seam_netlink_clear();
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        netlink_cb(skb)->portid = 4242;
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, NLMSG_HDRLEN + 20));
        memset(h, 0, NLMSG_HDRLEN + 20);
        h->nlmsg_len = NLMSG_HDRLEN + 20;
        u8 *req = static_cast<u8 *>(nlmsg_data(h));
        memcpy(req, &c.addr, 4);
        req[10] = c.table;
        seam_netlink_kernel_input(fibnl, skb);
        ASSERT_EQ(seam_netlink_count, 1);
        EXPECT_EQ(seam_netlink_log[0].portid, 4242u);
        const u8 *ans = seam_netlink_log[0].bytes + NLMSG_HDRLEN;
        int err;
        memcpy(&err, ans + 16, 4);
        EXPECT_EQ(err, c.err);
        if (!c.err) {
            EXPECT_EQ(ans[11], RT_TABLE_MAIN);
            EXPECT_EQ(ans[12], c.plen);
            EXPECT_EQ(ans[14], c.type);
        }
        kfree_skb(skb);
    }
    // A request shorter than its record gets no answer.
    seam_netlink_clear();
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    auto *h = static_cast<nlmsghdr *>(skb_put(skb, NLMSG_HDRLEN + 8));
    memset(h, 0, NLMSG_HDRLEN + 8);
    h->nlmsg_len = NLMSG_HDRLEN + 8;
    seam_netlink_kernel_input(fibnl, skb);
    EXPECT_EQ(seam_netlink_count, 0);
    kfree_skb(skb);
    EXPECT_EQ(send(RTM_DELROUTE, ru, 0), 0);
}

TEST_F(FibInfo, strict_route_dumps_refuse_what_they_cannot_filter)
{
    auto dump = [&](rtmsg h, std::vector<std::pair<int, u32>> attrs, std::string *text) {
        nl_request r(&h, sizeof h);
        for (auto &a : attrs)
            r.u32attr(a.first, a.second);
        skbuff *req = alloc_skb(256, GFP_KERNEL);
        auto *nh = static_cast<nlmsghdr *>(skb_put(req, (unsigned int)(NLMSG_HDRLEN + r.body.size())));
        memset(nh, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(nh), r.body.data(), r.body.size());
        nh->nlmsg_len = req->len;
        netlink_callback cb{};
        cb.skb = req;
        cb.nlh = nh;
        cb.strict_check = true;
        netlink_ack_info ack;
        cb.extack = reinterpret_cast<netlink_ack_details *>(&ack);
        skbuff *out = alloc_skb(4096, GFP_KERNEL);
        out->sk = &ksk;
        rtnl_lock();
        const int ret = fib_route_dump_all(out, &cb);
        rtnl_unlock();
        *text = ack.msg ? ack.msg : "";
        kfree_skb(out);
        kfree_skb(req);
        return ret;
    };
    std::string text;
    rtmsg h{};
    h.rtm_family = AF_INET;
    h.rtm_scope = 1;
    EXPECT_EQ(dump(h, {}, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid values in header for FIB dump request");
    h.rtm_scope = 0;
    EXPECT_EQ(dump(h, {{RTA_PRIORITY, 3}}, &text), -EINVAL);
    EXPECT_EQ(text, "Unsupported attribute in dump request");
    EXPECT_EQ(dump(h, {{RTA_TABLE, 4000}}, &text), -ENOENT);
    EXPECT_EQ(text, "ipv4: FIB table does not exist");
    EXPECT_EQ(dump(h, {{RTA_OIF, 9999}}, &text), -ENODEV);
    h.rtm_flags = RTM_F_PREFIX;
    EXPECT_EQ(dump(h, {}, &text), 0);
    h.rtm_flags = 0x4;
    EXPECT_EQ(dump(h, {}, &text), -EINVAL);
    EXPECT_EQ(text, "Invalid flags for FIB dump request");
    h.rtm_flags = 0;
    EXPECT_GT(dump(h, {}, &text), 0);
}

TEST_F(FibInfo, source_validation_by_reverse_path_mode)
{
    fib_net(&init_net)->fib_has_custom_local_routes = false;
    in_device *id0 = __in_dev_get_rtnl(d0);
    struct {
        int rp_filter, accept_local;
        u32 src;
        int want;
    } const cases[] = {
        {0, 0, ip4(192, 168, 2, 1), -EINVAL}, // one of our own addresses
        {0, 1, ip4(192, 168, 2, 1), 0},
        {0, 0, ip4(8, 8, 8, 8), 0},           // no route: mode 0 accepts
        {1, 0, ip4(8, 8, 8, 8), -EXDEV},
        {2, 0, ip4(8, 8, 8, 8), -EXDEV},
        {1, 0, ip4(192, 168, 1, 5), 1},        // on this link
        {2, 0, ip4(192, 168, 1, 5), 1},
        {1, 0, ip4(192, 168, 2, 5), -EXDEV},   // routed through the other device
        {2, 0, ip4(192, 168, 2, 5), 0},
        {1, 0, ip4(192, 168, 2, 1), -EINVAL},  // a local address in the full check
    };
    for (const auto &c : cases) {
        id0->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = c.rp_filter;
        id0->cnf.data[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = c.accept_local;
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        u32 itag = 7;
        EXPECT_EQ(fib_source_validate(skb, c.src, ip4(192, 168, 1, 1), 0, 0, d0, id0, &itag), c.want)
            << "rp_filter " << c.rp_filter << " accept_local " << c.accept_local << " src " << std::hex
            << be32_to_cpu(c.src);
        if (c.want >= 0) {
            EXPECT_EQ(itag, 0u);
        }
        // The one-word form answers as the pointer form with a tag from 0.
        u32 from_zero = 0;
        const int ref = fib_source_validate(skb, c.src, ip4(192, 168, 1, 1), 0, 0, d0, id0, &from_zero);
        const u64 w = fib_source_validate_word(skb, c.src, ip4(192, 168, 1, 1), 0, 0, d0, id0);
        EXPECT_EQ(fib_source_word_err(w), ref) << "rp_filter " << c.rp_filter << " src " << std::hex
                                               << be32_to_cpu(c.src);
        EXPECT_EQ(fib_source_word_tag(w), from_zero);
        kfree_skb(skb);
    }
    // Custom local routes send the quick answers to the full check: both
    // forms take it alike.
    fib_net(&init_net)->fib_has_custom_local_routes = true;
    id0->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = 0;
    id0->cnf.data[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = 0;
    for (const u32 src : {ip4(192, 168, 2, 1), ip4(8, 8, 8, 8), ip4(192, 168, 1, 5)}) {
        skbuff *skb = alloc_skb(64, GFP_KERNEL);
        u32 from_zero = 0;
        const int ref = fib_source_validate(skb, src, ip4(192, 168, 1, 1), 0, 0, d0, id0, &from_zero);
        const u64 w = fib_source_validate_word(skb, src, ip4(192, 168, 1, 1), 0, 0, d0, id0);
        EXPECT_EQ(fib_source_word_err(w), ref) << std::hex << be32_to_cpu(src);
        EXPECT_EQ(fib_source_word_tag(w), from_zero);
        kfree_skb(skb);
    }
    fib_net(&init_net)->fib_has_custom_local_routes = false;
    id0->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = 0;
    id0->cnf.data[IPV4_DEVCONF_ACCEPT_LOCAL - 1] = 0;
}

TEST_F(FibInfo, splitting_the_local_table_keeps_local_answers_and_empties_main_of_them)
{
    tables_split = true;
    fib_table *local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    fib_table *main_tb = fib_table_by_id(&init_net, RT_TABLE_MAIN);
    ASSERT_NE(local, nullptr);
    ASSERT_EQ(local->tb_trie, main_tb->tb_trie) << "the local table starts merged";
    const u32 probes[] = {ip4(192, 168, 1, 1), ip4(192, 168, 1, 255), ip4(192, 168, 2, 1), ip4(192, 168, 1, 9)};
    int before[4];
    u8 types_before[4];
    for (int i = 0; i < 4; i++) {
        ipv4_flow_key fl{};
        fl.daddr = probes[i];
        fib_result res{};
        before[i] = fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF);
        types_before[i] = res.type;
    }
    rtnl_lock();
    ASSERT_EQ(fib_tables_split(&init_net), 0);
    rtnl_unlock();
    local = fib_table_by_id(&init_net, RT_TABLE_LOCAL);
    ASSERT_NE(local->tb_trie, main_tb->tb_trie);
    EXPECT_EQ(fib_trie_check(local), 6u); // per device: its address and two broadcasts
    for (int i = 0; i < 3; i++) {
        ipv4_flow_key fl{};
        fl.daddr = probes[i];
        fib_result res{};
        EXPECT_EQ(fib_table_lookup(local, &fl, &res, FIB_LOOKUP_NOREF), before[i]) << i;
        EXPECT_EQ(res.type, types_before[i]) << i;
    }
    // The main trie keeps only its own aliases.
    fib_trie_node *tp = &main_tb->tb_trie->kv, *l;
    u32 key = 0;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        ip_fib_alias *fa;
        list_for_each_entry(fa, &l->leaf, fa_list)
            EXPECT_EQ(fa->tb_id, RT_TABLE_MAIN);
        key = l->key + 1;
        if (!key)
            break;
    }
    fib_trie_check(main_tb);
    // Splitting again changes nothing.
    rtnl_lock();
    ASSERT_EQ(fib_tables_split(&init_net), 0);
    rtnl_unlock();
    EXPECT_EQ(fib_table_by_id(&init_net, RT_TABLE_LOCAL), local);
}

} // namespace
