// IPv6 routes over routing netlink: requests turned into configurations
// (with the refusals and their texts, which leave the table as it was),
// routes added and deleted by messages, the route message of a multipath
// route and the get-route request's header checks.
#include "fib_fixture.h"
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include "seam/seam_rtnl.h"
#include <net/ip6_route_netlink.h>
#include <net/sock.h>
#include <morvu/jiffies.h>

namespace {

struct rt_request {
    std::vector<u8> body;
    explicit rt_request(u8 dst_len = 64, u8 type = RTN_UNICAST, u32 flags = 0)
    {
        rtmsg m{};
        m.rtm_family = AF_INET6;
        m.rtm_dst_len = dst_len;
        m.rtm_type = type;
        m.rtm_flags = flags;
        body.assign(reinterpret_cast<const u8 *>(&m), reinterpret_cast<const u8 *>(&m) + sizeof m);
    }
    rtmsg *hdr() { return reinterpret_cast<rtmsg *>(body.data()); }
    rt_request &attr(int type, const void *data, size_t len)
    {
        const size_t at = body.size();
        body.resize(at + (size_t)nla_total_size((int)len));
        auto *nla = reinterpret_cast<netlink_attribute *>(body.data() + at);
        nla->type = (u16)type;
        nla->len = (u16)nla_attr_size((int)len);
        if (len)
            memcpy(nla_data(nla), data, len);
        return *this;
    }
    rt_request &u32attr(int type, u32 v) { return attr(type, &v, 4); }
    rt_request &u8attr(int type, u8 v) { return attr(type, &v, 1); }
    rt_request &addr(int type, const addr6 &a) { return attr(type, a.data(), 16); }
};

// One multipath entry with a gateway.
std::vector<u8> mp_entry(int ifindex, const addr6 &gw, u8 hops = 0)
{
    std::vector<u8> e(sizeof(route_nexthop_entry) + (size_t)nla_total_size(16));
    auto *rtnh = reinterpret_cast<route_nexthop_entry *>(e.data());
    rtnh->rtnh_len = (u16)e.size();
    rtnh->rtnh_hops = hops;
    rtnh->rtnh_ifindex = ifindex;
    auto *nla = reinterpret_cast<netlink_attribute *>(e.data() + sizeof(route_nexthop_entry));
    nla->type = RTA_GATEWAY;
    nla->len = (u16)nla_attr_size(16);
    memcpy(nla_data(nla), gw.data(), 16);
    return e;
}

const addr6 prefix2 = a6({0x20, 0x01, 0x0d, 0xb8, 0, 2});
const addr6 gw1 = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const addr6 gw2 = a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});

class Ip6RouteMsg : public Ip6FibTest {
protected:
    void SetUp() override
    {
        fib_host_start();
        Ip6FibTest::SetUp();
        ipv6_fake_reset();
        dev = fib_test_dev_add("r6m0");
        ipv6_fake_conf(dev.dev);
        ksk.sk_net = net;
        seam_rtnl_sent_count = 0;
        seam_rtnl_strict = false;
    }
    void TearDown() override
    {
        // Routes built here hold their device: deleted with it kept.
        walk_quiet([](fib6_info *, void *) { return -1; });
        ip6_rcu_settle();
        Ip6FibTest::TearDown();
        // The fake IPv6 state is not the device's to free.
        ipv6_fake_attach(dev.dev, false);
        fib_test_dev_del(dev);
        ip6_rcu_settle();
        seam_rtnl_strict = false;
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    skbuff *make_skb(int type, const rt_request &r, u16 flags)
    {
        skbuff *skb = alloc_skb((unsigned int)(NLMSG_HDRLEN + r.body.size() + 64), GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, (unsigned int)(NLMSG_HDRLEN + r.body.size())));
        memset(h, 0, NLMSG_HDRLEN);
        memcpy(nlmsg_data(h), r.body.data(), r.body.size());
        h->nlmsg_len = skb->len;
        h->nlmsg_type = (u16)type;
        h->nlmsg_flags = flags | NLM_F_REQUEST;
        h->nlmsg_seq = 5;
        return skb;
    }
    // A request of this test's table.
    rt_request req(const addr6 &dst, u8 len, u8 type = RTN_UNICAST, u32 flags = 0)
    {
        rt_request r(len, type, flags);
        r.u32attr(RTA_TABLE, tb->tb6_id).addr(RTA_DST, dst);
        return r;
    }
    int send(int type, const rt_request &r, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        skbuff *skb = make_skb(type, r, flags);
        auto *h = reinterpret_cast<nlmsghdr *>(skb->data);
        netlink_ack_info ack;
        rtnl_lock();
        int err;
        if (type == RTM_NEWROUTE)
            err = inet6_route_new_request(skb, h, &ack);
        else if (type == RTM_DELROUTE)
            err = inet6_route_del_request(skb, h, &ack);
        else
            err = inet6_route_get_request(skb, h, &ack);
        rtnl_unlock();
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    int parse(const rt_request &r, fib6_route_config *cfg, int len_cut = 0)
    {
        skbuff *skb = make_skb(RTM_NEWROUTE, r, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(skb->data);
        h->nlmsg_len -= (u32)len_cut;
        netlink_ack_info ack;
        const int err = rtm_to_fib6_route_config(skb, h, cfg, &ack);
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    std::vector<fib6_info *> routes()
    {
        std::vector<fib6_info *> v;
        walk_quiet(
            [](fib6_info *rt, void *a) {
                static_cast<std::vector<fib6_info *> *>(a)->push_back(rt);
                return 0;
            },
            &v);
        return v;
    }
    fib_test_dev dev;
    sock ksk{};
    std::string msg;
};

TEST_F(Ip6RouteMsg, request_becomes_configuration)
{
    fib6_route_config cfg;
    rt_request r = req(prefix2, 64);
    r.u32attr(RTA_EXPIRES, 300).u8attr(RTA_PREF, 1).addr(RTA_GATEWAY, gw1).u32attr(RTA_OIF, 7);
    ASSERT_EQ(parse(r, &cfg), 0) << msg;
    EXPECT_EQ(cfg.fc_table, tb->tb6_id);
    EXPECT_EQ(cfg.fc_dst_len, 64);
    EXPECT_EQ(0, memcmp(cfg.fc_dst, prefix2.data(), 16));
    EXPECT_EQ(cfg.fc_ifindex, 7);
    EXPECT_EQ(cfg.fc_expires, 300ul * USER_HZ);
    EXPECT_EQ(cfg.fc_flags, RTF_UP | RTF_GATEWAY | RTF_EXPIRES | (1u << 27));
    EXPECT_EQ(0, memcmp(cfg.fc_gateway, gw1.data(), 16));

    // Infinite lifetime, an unknown preference, a very long lifetime.
    rt_request inf = req(prefix2, 64);
    inf.u32attr(RTA_EXPIRES, 0xffffffffu).u8attr(RTA_PREF, 2);
    ASSERT_EQ(parse(inf, &cfg), 0);
    EXPECT_EQ(cfg.fc_flags, RTF_UP);
    rt_request longer = req(prefix2, 64);
    longer.u32attr(RTA_EXPIRES, 0xfffffffeu);
    ASSERT_EQ(parse(longer, &cfg), 0);
    EXPECT_EQ(cfg.fc_expires, 21474836ul * USER_HZ);

    // The type sets the reject and local flags; the cloned flag asks for a clone.
    ASSERT_EQ(parse(req(prefix2, 64, RTN_POLICY_FAILED), &cfg), 0);
    EXPECT_TRUE(cfg.fc_flags & RTF_REJECT);
    ASSERT_EQ(parse(req(prefix2, 128, RTN_LOCAL), &cfg), 0);
    EXPECT_TRUE(cfg.fc_flags & RTF_LOCAL);
    ASSERT_EQ(parse(req(prefix2, 128, RTN_UNICAST, RTM_F_CLONED), &cfg), 0);
    EXPECT_TRUE(cfg.fc_flags & RTF_CACHE);
}

TEST_F(Ip6RouteMsg, refused_requests_name_their_reason_and_change_nothing)
{
    struct row {
        const char *what;
        rt_request r;
        int err;
        const char *text;
    };
    rt_request via = req(prefix2, 64);
    via.attr(RTA_VIA, gw1.data(), 16);
    rt_request both = req(prefix2, 64);
    both.u32attr(RTA_NH_ID, 3).u32attr(RTA_OIF, (u32)dev.dev->ifindex);
    rt_request short_dst(64);
    short_dst.u32attr(RTA_TABLE, tb->tb6_id).attr(RTA_DST, prefix2.data(), 4);
    rt_request pcpu = req(prefix2, 64);
    pcpu.u32attr(RTA_OIF, (u32)dev.dev->ifindex);
    rt_request local_gw = req(prefix2, 64);
    local_gw.addr(RTA_GATEWAY, gw1).u32attr(RTA_OIF, (u32)dev.dev->ifindex);
    rt_request no_hops = req(prefix2, 64);
    std::vector<u8> dev_only(sizeof(route_nexthop_entry));
    reinterpret_cast<route_nexthop_entry *>(dev_only.data())->rtnh_len = sizeof(route_nexthop_entry);
    reinterpret_cast<route_nexthop_entry *>(dev_only.data())->rtnh_ifindex = dev.dev->ifindex;
    no_hops.attr(RTA_MULTIPATH, dev_only.data(), dev_only.size());
    // A destination too short for its length is refused while parsing,
    // without a message: the length check itself is seen without one.
    rt_request long_prefix(129);
    long_prefix.u32attr(RTA_TABLE, tb->tb6_id);
    rt_request bad_src = req(prefix2, 64);
    bad_src.u32attr(RTA_OIF, (u32)dev.dev->ifindex).addr(RTA_PREFSRC, gw2);
    ipv6_fake_conf(dev.dev)->addrs.push_back(gw1);
    std::vector<row> rows = {
        {"type 13", req(prefix2, 64, 13), -EINVAL, "Invalid route type"},
        {"cloned", req(prefix2, 128, RTN_UNICAST, RTM_F_CLONED), -EINVAL, "Userspace can not set RTF_CACHE"},
        {"via", via, -EINVAL, "IPv6 does not support RTA_VIA attribute"},
        {"object id and device", both, -EINVAL, "Nexthop device or gateway and nexthop id are mutually exclusive"},
        {"destination shorter than its length", short_dst, -EINVAL, ""},
        {"prefix length 129", long_prefix, -EINVAL, "Invalid prefix length"},
        {"prefix length 129 with a 16-byte destination", req(prefix2, 129), -EINVAL, ""},
        {"no device", req(prefix2, 64), -ENODEV, ""},
        {"gateway is ours", local_gw, -EINVAL, "Gateway can not be a local address"},
        {"multipath of a device only", no_hops, -EINVAL,
         "Device only routes can not be added for IPv6 using the multipath API."},
        {"preferred source not ours", bad_src, -EINVAL, "Invalid source address"},
    };
    for (row &r : rows) {
        EXPECT_EQ(send(RTM_NEWROUTE, r.r), r.err) << r.what;
        EXPECT_EQ(msg, r.text) << r.what;
        EXPECT_TRUE(routes().empty()) << r.what;
    }
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(ipv6_fake_route_refs(dev.dev), 0) << "a refusal kept the IPv6 record";
}

TEST_F(Ip6RouteMsg, add_without_metric_gets_1024_and_delete_without_metric_takes_the_first)
{
    const u32 oif = (u32)dev.dev->ifindex;
    rt_request a = req(prefix2, 64);
    a.u32attr(RTA_OIF, oif);
    ASSERT_EQ(send(RTM_NEWROUTE, a), 0) << msg;
    rt_request b = req(prefix2, 64);
    b.u32attr(RTA_OIF, oif).u32attr(RTA_PRIORITY, 5);
    ASSERT_EQ(send(RTM_NEWROUTE, b), 0) << msg;
    EXPECT_EQ(send(RTM_NEWROUTE, b), -EEXIST);
    auto v = routes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->fib6_metric, 5u);
    EXPECT_EQ(v[1]->fib6_metric, IP6_RT_PRIO_USER);
    EXPECT_EQ(v[1]->fib6_protocol, RTPROT_BOOT);
    EXPECT_EQ(v[1]->fib6_nh[0].nh_common.nhc_dev, dev.dev);
    // Each addition was announced to the IPv6 route group.
    ASSERT_EQ(seam_rtnl_sent_count, 2);
    EXPECT_EQ(seam_rtnl_log[0].group, 11u);
    EXPECT_EQ(reinterpret_cast<nlmsghdr *>(seam_rtnl_log[0].bytes)->nlmsg_type, RTM_NEWROUTE);

    ASSERT_EQ(send(RTM_DELROUTE, req(prefix2, 64), 0), 0) << msg;
    v = routes();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->fib6_metric, IP6_RT_PRIO_USER);
    EXPECT_EQ(send(RTM_DELROUTE, b, 0), -ESRCH);
    rt_request other_table(64);
    other_table.u32attr(RTA_TABLE, 77777).addr(RTA_DST, prefix2);
    EXPECT_EQ(send(RTM_DELROUTE, other_table, 0), -ESRCH);
    EXPECT_EQ(msg, "FIB table does not exist");
}

TEST_F(Ip6RouteMsg, reject_types_and_loopback_routes_become_reject_routes)
{
    // A loopback device of the test's own, with an IPv6 record.
    fib_test_dev lo = fib_test_dev_add("r6lo");
    lo.dev->flags |= IFF_LOOPBACK;
    ipv6_fake_conf(lo.dev);
    net_device *saved = net->loopback_dev;
    net->loopback_dev = lo.dev;
    ASSERT_EQ(send(RTM_NEWROUTE, req(prefix2, 64, RTN_POLICY_FAILED)), 0) << msg;
    rt_request via_lo = req(a6({0x20, 0x01, 0x0d, 0xb8, 0, 3}), 64);
    via_lo.u32attr(RTA_OIF, (u32)lo.dev->ifindex);
    ASSERT_EQ(send(RTM_NEWROUTE, via_lo), 0) << msg;
    auto v = routes();
    ASSERT_EQ(v.size(), 2u);
    for (fib6_info *rt : v) {
        EXPECT_EQ(rt->fib6_flags & (RTF_REJECT | RTF_NONEXTHOP), RTF_REJECT | RTF_NONEXTHOP);
        EXPECT_EQ(rt->fib6_nh[0].nh_common.nhc_dev, lo.dev);
    }
    EXPECT_EQ(v[0]->fib6_type == RTN_POLICY_FAILED || v[1]->fib6_type == RTN_POLICY_FAILED, true);
    walk_quiet([](fib6_info *, void *) { return -1; });
    ip6_rcu_settle();
    net->loopback_dev = saved;
    ipv6_fake_attach(lo.dev, false);
    fib_test_dev_del(lo);
}

TEST_F(Ip6RouteMsg, multipath_route_is_one_message_and_loses_one_gateway_on_delete)
{
    std::vector<u8> mp = mp_entry(dev.dev->ifindex, gw1);
    std::vector<u8> e2 = mp_entry(dev.dev->ifindex, gw2, 2);
    mp.insert(mp.end(), e2.begin(), e2.end());
    rt_request r = req(prefix2, 64);
    r.attr(RTA_MULTIPATH, mp.data(), mp.size());
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    auto v = routes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->fib6_nsiblings, 1u);
    EXPECT_EQ(v[1]->fib6_nh[0].nh_common.nhc_weight, 3);
    // One announcement, attribute 9 with both next hops.
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    auto *h = reinterpret_cast<nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_LE(h->nlmsg_len, NLMSG_HDRLEN + ipv6_route_msg_size(v[0]));
    const netlink_attribute *mpa = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)),
                                            RTA_MULTIPATH);
    ASSERT_NE(mpa, nullptr);
    int entries = 0;
    const u8 *p = static_cast<const u8 *>(nla_data(mpa));
    for (int left = nla_len(mpa); left >= (int)sizeof(route_nexthop_entry);) {
        const auto *rtnh = reinterpret_cast<const route_nexthop_entry *>(p);
        EXPECT_EQ(rtnh->rtnh_ifindex, dev.dev->ifindex);
        entries++;
        p += RTNH_ALIGN(rtnh->rtnh_len);
        left -= RTNH_ALIGN(rtnh->rtnh_len);
    }
    EXPECT_EQ(entries, 2);

    // A gateway-qualified delete takes one sibling.
    rt_request d = req(prefix2, 64);
    d.addr(RTA_GATEWAY, gw2);
    ASSERT_EQ(send(RTM_DELROUTE, d, 0), 0) << msg;
    v = routes();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(0, memcmp(v[0]->fib6_nh[0].nh_common.nhc_gw.ipv6, gw1.data(), 16));
    EXPECT_EQ(v[0]->fib6_nsiblings, 0u);
}

TEST_F(Ip6RouteMsg, deleting_without_gateway_takes_every_sibling_with_one_message)
{
    std::vector<u8> mp = mp_entry(dev.dev->ifindex, gw1);
    std::vector<u8> e2 = mp_entry(dev.dev->ifindex, gw2);
    mp.insert(mp.end(), e2.begin(), e2.end());
    rt_request r = req(prefix2, 64);
    r.attr(RTA_MULTIPATH, mp.data(), mp.size());
    ASSERT_EQ(send(RTM_NEWROUTE, r), 0) << msg;
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(send(RTM_DELROUTE, req(prefix2, 64), 0), 0) << msg;
    EXPECT_TRUE(routes().empty());
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    auto *h = reinterpret_cast<nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_DELROUTE);
    EXPECT_NE(nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)), RTA_MULTIPATH), nullptr);
}

TEST_F(Ip6RouteMsg, strict_get_requests_are_checked)
{
    seam_rtnl_strict = true;
    struct row {
        const char *what;
        rt_request r;
        const char *text;
    };
    rt_request zero_len(0, 0);
    zero_len.addr(RTA_DST, prefix2);
    rt_request table(128, 0);
    table.u32attr(RTA_TABLE, 254);
    rt_request flags(128, 0, RTM_F_CLONED);
    rt_request typed(128, RTN_UNICAST);
    std::vector<row> rows = {
        {"destination length 64", rt_request(64, 0), "ipv6: Invalid values in header for get route request"},
        {"a route type", typed, "ipv6: Invalid values in header for get route request"},
        {"cloned flag", flags, "ipv6: Invalid flags for get route request"},
        {"destination without length", zero_len, "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6"},
        {"table attribute", table, "ipv6: Unsupported attribute in get route request"},
    };
    for (row &r : rows) {
        EXPECT_EQ(send(RTM_GETROUTE, r.r, 0), -EINVAL) << r.what;
        EXPECT_EQ(msg, r.text) << r.what;
    }
    EXPECT_EQ(seam_rtnl_sent_count, 0);
}

} // namespace
