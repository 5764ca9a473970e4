// The IPv4 interface settings: forwarding through "all", "default" values
// reaching devices that never set them, the route-cache generation on
// accept_local, netconf replies and dump checks, and the settings carried
// in link messages.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/sock.h>
#include <morvu/errno.h>
#include <uapi/in.h>

namespace {

// Fixture for the settings tests, which all work on the shared init_net. SetUp therefore keeps
// copies of the "all" and "default" records and TearDown writes them back, so that one test's
// values do not leak into the next. Devices made by add_dev collect in devs and are destroyed in
// TearDown, even after a failed assertion. Tests change a setting through write(), read the stored
// number with conf(), and collect the notifications it caused with netconf_sent().
class DevConf : public ::testing::Test {
public:
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        // Registered before any device of the test, so that the notifier sees those devices come
        // up; TearDown removes it after they are gone.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        seam_log_clear();
        seam_rtnl_sent_count = 0;
        ksk.sk_net = &init_net;
        saved_all = *ipv4_devconf_all(&init_net);
        saved_dflt = *ipv4_devconf_dflt(&init_net);
    }
    void TearDown() override
    {
        // Devices go while the notifier is still registered, so it sees them leave as well.
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        // Waits for the RCU callbacks queued by the removals before the notifier is unregistered
        // and the records are rewritten.
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        restore(ipv4_devconf_all(&init_net), saved_all);
        restore(ipv4_devconf_dflt(&init_net), saved_dflt);
        // Runs deferred work until the queue reports nothing left. This comes before the log
        // check, so a warning raised by late work still fails the test that caused it.
        while (seam_workqueue_run())
            ;
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // Copies back the values and the explicit-set bits and leaves the other members alone, such as
    // the sysctl pointer that write() goes through.
    static void restore(in_device_conf *c, const in_device_conf &saved)
    {
        memcpy(c->data, saved.data, sizeof c->data);
        c->state = saved.state;
    }
    net_device *add_dev(const char *name)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, fib_fixture_setup, 1, 1);
        // The namespace must be in place before registration, which would otherwise have none to
        // put the device in.
        dev->nd_net = &init_net;
        rtnl_lock();
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // method returns the device.
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        devs.push_back(dev);
        return dev;
    }
    // Writes a value through the record's own file.
    static int write(in_device_conf *cnf, const char *name, const char *value)
    {
        auto *t = reinterpret_cast<ipv4_devconf_sysctl_table *>(cnf->sysctl);
        for (sysctl_entry &e : t->devinet_vars) {
            // Slots without a name are skipped before strcmp, which must not get a null pointer.
            if (!e.name || strcmp(e.name, name))
                continue;
            // The handler takes a writable buffer, so the literal is copied. A value may have at
            // most 15 characters plus its terminator.
            char buf[16];
            strcpy(buf, value);
            size_t len = strlen(buf);
            loff_t pos = 0;
            // The 1 marks a write and pos starts at the beginning, as for a fresh write to the
            // file. The handler's own result goes back to the test; a name that is not in the
            // table gives -ENOENT.
            return e.proc_handler(&e, 1, buf, &len, &pos);
        }
        return -ENOENT;
    }
    // Settings are numbered from 1 while the array starts at 0, so setting 1 is data[0]. The bits
    // of state are shifted by one in the same way.
    static int conf(const in_device_conf *c, int i) { return c->data[i - 1]; }
    // Index and attribute types of the netconf messages sent so far.
    std::vector<std::pair<int, std::vector<int>>> netconf_sent()
    {
        std::vector<std::pair<int, std::vector<int>>> v;
        // Stops at the log's capacity as well as at the count, so a count above SEAM_RTNL_LOG does
        // not read past the array.
        for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++) {
            if (seam_rtnl_log[i].group != RTNLGRP_IPV4_NETCONF)
                continue;
            v.push_back(parse(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[i].bytes)));
        }
        return v;
    }
    static std::pair<int, std::vector<int>> parse(const nlmsghdr *h)
    {
        std::vector<int> types;
        int index = 0;
        // The attributes begin 4 bytes into the payload, after the one-byte family and its
        // padding; the request built further down has the same layout.
        const netlink_attribute *a = nlmsg_attrdata(h, 4);
        int rem = nlmsg_attrlen(h, 4);
        for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
            types.push_back(nla_type(a));
            if (nla_type(a) == 1)
                index = nla_get_s32(a);
        }
        return {index, types};
    }
    sock ksk{};
    std::vector<net_device *> devs;
    in_device_conf saved_all{}, saved_dflt{};
};

TEST_F(DevConf, forwarding_on_all_reaches_default_and_every_device_with_netconf)
{
    net_device *a = add_dev("dvc0");
    net_device *b = add_dev("dvc1");
    // Drops whatever was sent while the two devices were being added, so the list below holds the
    // effects of the write alone.
    seam_rtnl_sent_count = 0;
    in_device_conf *all = ipv4_devconf_all(&init_net);
    ASSERT_EQ(write(all, "forwarding", "1"), 0);
    EXPECT_EQ(conf(all, IPV4_DEVCONF_FORWARDING), 1);
    // Turning forwarding on is expected to leave the "all" record not accepting redirects.
    EXPECT_EQ(conf(all, IPV4_DEVCONF_ACCEPT_REDIRECTS), 0);
    EXPECT_EQ(conf(ipv4_devconf_dflt(&init_net), IPV4_DEVCONF_FORWARDING), 1);
    for (net_device *d : {a, b}) {
        const in_device *id = __in_dev_get_rtnl(d);
        EXPECT_EQ(conf(&id->cnf, IPV4_DEVCONF_FORWARDING), 1);
        // The bit says that the setting was set explicitly on this device; a later write to
        // "default" then passes the device by.
        EXPECT_TRUE(id->cnf.state & (1u << (IPV4_DEVCONF_FORWARDING - 1)));
    }
    std::vector<int> indexes;
    for (const auto &m : netconf_sent()) {
        indexes.push_back(m.first);
        EXPECT_EQ(m.second, (std::vector<int>{1, 2}));
    }
    // "all", "default", then every device with IPv4 settings: lo first.
    std::vector<int> want{-1, -2};
    // The loopback device is expected only if it exists and has IPv4 settings, so the test holds
    // with or without it.
    if (init_net.loopback_dev && __in_dev_get_rtnl(init_net.loopback_dev))
        want.push_back(init_net.loopback_dev->ifindex);
    want.push_back(a->ifindex);
    want.push_back(b->ifindex);
    EXPECT_EQ(indexes, want);
}

TEST_F(DevConf, default_values_reach_devices_that_never_set_them)
{
    net_device *a = add_dev("dvc0");
    net_device *b = add_dev("dvc1");
    in_device_conf *dflt = ipv4_devconf_dflt(&init_net);
    // This write sets the explicit bit on b, so the following write of 2 to "default" reaches a
    // but leaves b at 1.
    ASSERT_EQ(write(&__in_dev_get_rtnl(b)->cnf, "rp_filter", "1"), 0);
    ASSERT_EQ(write(dflt, "rp_filter", "2"), 0);
    EXPECT_EQ(conf(&__in_dev_get_rtnl(a)->cnf, IPV4_DEVCONF_RP_FILTER), 2);
    EXPECT_EQ(conf(&__in_dev_get_rtnl(b)->cnf, IPV4_DEVCONF_RP_FILTER), 1);
    // A new device starts from the default with its explicit bits.
    net_device *c = add_dev("dvc2");
    EXPECT_EQ(conf(&__in_dev_get_rtnl(c)->cnf, IPV4_DEVCONF_RP_FILTER), 2);
    ASSERT_EQ(write(dflt, "rp_filter", "0"), 0);
    // The default already had its rp_filter bit set when c copied it, so c counts as having chosen
    // 2 and ignores the 0. Device a has no such bit and follows.
    EXPECT_EQ(conf(&__in_dev_get_rtnl(c)->cnf, IPV4_DEVCONF_RP_FILTER), 2);
    EXPECT_EQ(conf(&__in_dev_get_rtnl(a)->cnf, IPV4_DEVCONF_RP_FILTER), 0);
    // A flushing setting does not propagate.
    ASSERT_EQ(write(dflt, "route_localnet", "1"), 0);
    EXPECT_EQ(conf(&__in_dev_get_rtnl(a)->cnf, IPV4_DEVCONF_ROUTE_LOCALNET), 0);
}

TEST_F(DevConf, accept_local_switched_off_invalidates_the_route_cache)
{
    in_device_conf *all = ipv4_devconf_all(&init_net);
    int gen = rt_genid_ipv4(&init_net);
    ASSERT_EQ(write(all, "accept_local", "1"), 0);
    // Switching on, 0 to 1, keeps the generation; the step from 1 to 0 below must change it.
    EXPECT_EQ(rt_genid_ipv4(&init_net), gen);
    ASSERT_EQ(write(all, "accept_local", "0"), 0);
    EXPECT_NE(rt_genid_ipv4(&init_net), gen);
    gen = rt_genid_ipv4(&init_net);
    // Writing 0 over 0 changes nothing, so the new generation read just above has to hold.
    ASSERT_EQ(write(all, "accept_local", "0"), 0);
    EXPECT_EQ(rt_genid_ipv4(&init_net), gen);
}

TEST_F(DevConf, netconf_get_answers_in_order_and_checks_its_request)
{
    net_device *a = add_dev("dvc0");
    // Builds one request and hands it straight to the handler. The length is 16 + 4 bytes of
    // headers, plus 8 for the index attribute, so 28 or 20. The socket carries init_net, and the
    // handler is called under the rtnl lock.
    auto get = [&](int index, bool with_index = true) {
        skbuff *skb = alloc_skb(128, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 31;
        const unsigned int len = NLMSG_HDRLEN + 4 + (with_index ? 8 : 0);
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, len));
        memset(h, 0, len);
        h->nlmsg_len = len;
        h->nlmsg_type = 82;
        static_cast<u8 *>(nlmsg_data(h))[0] = AF_INET;
        if (with_index) {
            auto *nla = reinterpret_cast<netlink_attribute *>(static_cast<u8 *>(nlmsg_data(h)) + 4);
            nla->type = 1;
            nla->len = 8;
            memcpy(nla_data(nla), &index, 4);
        }
        netlink_ack_info ack;
        rtnl_lock();
        const int err = ipv4_netconf_get(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    };
    seam_rtnl_sent_count = 0;
    // Index -2 addresses the "default" record, as -1 addresses "all".
    ASSERT_EQ(get(-2), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1);
    // The types are compared in the order in which they were put, so 8 before 5 and 6 is part of
    // the expectation.
    EXPECT_EQ(parse(reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes)),
              (std::pair<int, std::vector<int>>{-2, {1, 2, 3, 4, 8, 5, 6}}));
    EXPECT_EQ(get(a->ifindex), 0);
    EXPECT_EQ(get(9999), -EINVAL);
    EXPECT_EQ(get(0, false), -EINVAL);
    // A strict dump with data after the header.
    netlink_callback cb{};
    skbuff *req = alloc_skb(64, GFP_KERNEL);
    // 24 bytes are the 16-byte message header, the 4-byte family header and 4 bytes too many;
    // strict checking must refuse that rest.
    auto *h = static_cast<nlmsghdr *>(skb_put(req, 24));
    memset(h, 0, 24);
    h->nlmsg_len = 24;
    cb.skb = req;
    cb.nlh = h;
    cb.strict_check = true;
    netlink_ack_info ack;
    cb.extack = reinterpret_cast<netlink_ack_details *>(&ack);
    skbuff *out = alloc_skb(1024, GFP_KERNEL);
    out->sk = &ksk;
    EXPECT_EQ(ipv4_netconf_dump(out, &cb), -EINVAL);
    EXPECT_STREQ(ack.msg, "ipv4: Invalid data after header in netconf dump request");
    kfree_skb(out);
    kfree_skb(req);
}

TEST_F(DevConf, link_message_settings_are_validated_before_any_is_set)
{
    net_device *a = add_dev("dvc0");
    // Builds the nest that a link message carries: an outer attribute of type 2 around one of type
    // 1, which holds one attribute per entry of (setting, payload size). For a single 4-byte entry
    // the lengths are 8 inside, 12 around it and 16 outermost.
    auto container = [](std::vector<std::pair<int, int>> entries) {
        std::vector<u8> inner;
        for (auto &e : entries) {
            const size_t at = inner.size();
            inner.resize(at + (size_t)nla_total_size(e.second));
            auto *nla = reinterpret_cast<netlink_attribute *>(inner.data() + at);
            nla->type = (u16)e.first;
            nla->len = (u16)nla_attr_size(e.second);
            // The payload bytes are all 1, so a 4-byte setting reads as 0x01010101 in either byte
            // order; that is the number expected after the set.
            memset(nla_data(nla), 1, (size_t)e.second);
        }
        std::vector<u8> out(NLA_HDRLEN * 2 + inner.size());
        auto *outer = reinterpret_cast<netlink_attribute *>(out.data());
        outer->type = 2;
        outer->len = (u16)out.size();
        auto *conf_attr = reinterpret_cast<netlink_attribute *>(out.data() + NLA_HDRLEN);
        conf_attr->type = 1;
        conf_attr->len = (u16)(NLA_HDRLEN + inner.size());
        memcpy(out.data() + 2 * NLA_HDRLEN, inner.data(), inner.size());
        return out;
    };
    // The first entry is valid and the second is out of range, so validation has to look beyond
    // the first. A payload of 2 bytes is too short for an integer.
    const auto bad_type = container({{IPV4_DEVCONF_RP_FILTER, 4}, {33, 4}});
    const auto short_one = container({{IPV4_DEVCONF_RP_FILTER, 2}});
    const auto good = container({{IPV4_DEVCONF_TAG, 4}});
    EXPECT_EQ(inet_af_ops.validate_link_af(a, reinterpret_cast<const netlink_attribute *>(bad_type.data())), -EINVAL);
    EXPECT_EQ(inet_af_ops.validate_link_af(a, reinterpret_cast<const netlink_attribute *>(short_one.data())), -EINVAL);
    ASSERT_EQ(inet_af_ops.validate_link_af(a, reinterpret_cast<const netlink_attribute *>(good.data())), 0);
    ASSERT_EQ(inet_af_ops.set_link_af(a, reinterpret_cast<const netlink_attribute *>(good.data())), 0);
    const in_device *id = __in_dev_get_rtnl(a);
    EXPECT_EQ(conf(&id->cnf, IPV4_DEVCONF_TAG), 0x01010101);
    EXPECT_TRUE(id->cnf.state & (1u << (IPV4_DEVCONF_TAG - 1)));
    // A setting that the message did not mention keeps the value taken from "default".
    EXPECT_EQ(conf(&id->cnf, IPV4_DEVCONF_RP_FILTER), conf(ipv4_devconf_dflt(&init_net), IPV4_DEVCONF_RP_FILTER));
    // 132 is a 4-byte attribute header plus 128 bytes, which is 32 settings of 4 bytes and agrees
    // with 33 being refused above.
    EXPECT_EQ(inet_af_ops.get_link_af_size(a, 0), 132u);
}

} // namespace
