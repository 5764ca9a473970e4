// IPv4 interface records and addresses with the routes that follow them:
// primaries and secondaries, promotion, duplicate and scope checks, the
// address requests over netlink, the interface ioctls, relabelling on
// rename, MTU changes, source selection and address confirmation.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/sock.h>
#include <morvu/errno.h>
#include <net/dev_ioctl.h>
#include <uapi/in.h>

namespace {

// Drives IPv4 addresses on registered test devices and checks what follows from them. Requests are
// built as netlink messages and passed to the handlers under the rtnl lock; the address notifier
// then updates the routes, which the tests read straight from the tables. Notifications are read
// back from the log of sent messages. TearDown removes the devices while the notifiers are still
// registered, then requires that no route and no logged warning is left, so each test also checks
// its own cleanup.
struct alias_view {
    u8 type;
    u8 scope;
    u8 protocol;
    __be32 prefsrc;
    // Table the entry belongs to, taken from the alias itself and not from the lookup argument.
    u32 tb_id;
};

class InDevice : public ::testing::Test {
public:
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        // All three are in place before a device exists: the first two act on device events, the
        // last one on address changes.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        // The count restarts with each test; a test that expects an exact number of notifications
        // zeroes it again just before the step it measures.
        seam_rtnl_sent_count = 0;
        // The request handlers take their namespace from the socket of the packet, so this bare
        // socket needs nothing more.
        ksk.sk_net = &init_net;
    }
    void TearDown() override
    {
        // Goes first, because the removal events handled by the notifiers are what delete the
        // addresses and routes.
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        // Waits for deferred frees before the callbacks are unregistered.
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        // The devices took their routes with them.
        for (u32 id : {RT_TABLE_LOCAL, RT_TABLE_MAIN}) {
            fib_table *tb = fib_table_by_id(&init_net, id);
            if (tb) {
                // An empty trie has no child under its root. A table that was never created passes
                // as well.
                EXPECT_EQ(tb->tb_trie->kv.tnode[0], nullptr) << "routes left in table " << id;
            }
        }
        rcu_barrier();
        // The address lifetime work was queued by the inserts: run it here.
        while (seam_workqueue_run())
            ;
        // Checked last, so a warning raised during the teardown itself fails the test too.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // Registers a device and, unless told otherwise, brings it up. A refused registration gives
    // nullptr with the device already freed; otherwise the fixture removes it in TearDown.
    net_device *add_dev(const char *name, bool up = true)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, fib_fixture_setup, 1, 1);
        dev->nd_net = &init_net;
        rtnl_lock();
        const int err = register_netdevice(dev);
        if (!err && up) {
            EXPECT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
        if (err) {
            free_netdev(dev);
            return nullptr;
        }
        // Listed after registration has succeeded, so TearDown never unregisters a device that was
        // not registered.
        devs.push_back(dev);
        return dev;
    }
    // An address request with the given header and attributes.
    int addr_request(int type, net_device *dev, u8 plen, std::vector<std::pair<int, std::vector<u8>>> attrs,
                     u16 flags = NLM_F_CREATE | NLM_F_EXCL, u8 scope = 0, u8 ifa_flags = 0)
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        // The netlink header is followed by the 8-byte address header: family, prefix length,
        // flags, scope, then the 32-bit interface index.
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, NLMSG_HDRLEN + 8));
        memset(h, 0, NLMSG_HDRLEN + 8);
        u8 *ifm = static_cast<u8 *>(nlmsg_data(h));
        ifm[0] = AF_INET;
        ifm[1] = plen;
        ifm[2] = ifa_flags;
        ifm[3] = scope;
        put_unaligned<u32>((u32)dev->ifindex, ifm + 4);
        for (auto &a : attrs) {
            // The space taken includes padding to four bytes, while nla->len does not: a 9-byte
            // label has length 13 and takes up 16. Using the padded size for both would make the
            // label look longer than it is.
            auto *nla = static_cast<netlink_attribute *>(skb_put(skb, (unsigned int)nla_total_size((int)a.second.size())));
            memset(nla, 0, (size_t)nla_total_size((int)a.second.size()));
            nla->type = (u16)a.first;
            nla->len = (u16)nla_attr_size((int)a.second.size());
            memcpy(nla_data(nla), a.second.data(), a.second.size());
        }
        // Set after the last attribute, since each skb_put above lengthens the message.
        h->nlmsg_len = skb->len;
        h->nlmsg_type = (u16)type;
        h->nlmsg_flags = flags | NLM_F_REQUEST;
        netlink_ack_info ack;
        // Takes the lock here, so a caller must not already hold it.
        rtnl_lock();
        const int err = type == RTM_NEWADDR ? inet_addr_new_request(skb, h, &ack) : inet_addr_del_request(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    // Copies the bytes as they lie in memory. Nothing is swapped, so addresses must already be in
    // network order.
    static std::vector<u8> be(u32 v)
    {
        std::vector<u8> b(4);
        memcpy(b.data(), &v, 4);
        return b;
    }
    // Sends the address as both the local one and the prefix one, and attaches a broadcast address
    // on prefixes shorter than 31.
    int add_addr(net_device *dev, u32 local, u8 plen, bool with_brd = true)
    {
        std::vector<std::pair<int, std::vector<u8>>> a = {{2, be(local)}, {1, be(local)}};
        if (with_brd && plen < 31)
            a.push_back({4, be(local | ~inet_make_mask(plen))});
        return addr_request(RTM_NEWADDR, dev, plen, a);
    }
    // Deletes by local address and prefix length, without the create flags that addr_request adds
    // by default.
    int del_addr(net_device *dev, u32 local, u8 plen)
    {
        return addr_request(RTM_DELADDR, dev, plen, {{2, be(local)}}, 0);
    }
    // The route of exactly this prefix in a table, if any.
    static bool route(u32 tb_id, u32 dst, u8 len, alias_view *out = nullptr)
    {
        fib_table *tb = fib_table_by_id(&init_net, tb_id);
        if (!tb)
            return false;
        fib_trie_node *tp;
        // The trie is keyed in host order, so the address is converted first.
        fib_trie_node *l = fib_trie_leaf_find(tb->tb_trie, be32_to_cpu(dst), &tp);
        if (!l)
            return false;
        ip_fib_alias *fa;
        list_for_each_entry(fa, &l->leaf, fa_list) {
            if (fa->fa_slen != 32 - len || fa->tb_id != tb_id)
                continue;
            if (out)
                *out = {fa->fa_type, fa->fa_info->fib_scope, fa->fa_info->fib_protocol, fa->fa_info->fib_prefsrc,
                        fa->tb_id};
            return true;
        }
        return false;
    }
    static in_device *idev(net_device *dev) { return __in_dev_get_rtnl(dev); }
    // Message types of the address notifications sent so far.
    std::vector<std::pair<int, u8>> addr_notes()
    {
        std::vector<std::pair<int, u8>> v;
        // The counter can run past the end of the log, so the walk stops at whichever is smaller.
        for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++) {
            // Route changes are logged as well; just the IPv4 address group counts here.
            if (seam_rtnl_log[i].group != RTNLGRP_IPV4_IFADDR)
                continue;
            const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[i].bytes);
            // Byte 2 of the address header holds the flags, the same place addr_request writes
            // them.
            v.push_back({h->nlmsg_type, static_cast<const u8 *>(nlmsg_data(h))[2]});
        }
        return v;
    }
    sock ksk{};
    // Devices for TearDown to remove, in the order they were added.
    std::vector<net_device *> devs;
};

TEST_F(InDevice, an_address_brings_its_local_prefix_and_broadcast_routes)
{
    net_device *dev = add_dev("ind0");
    ASSERT_NE(idev(dev), nullptr);
    ASSERT_EQ(add_addr(dev, ip4(192, 168, 1, 1), 24), 0);
    alias_view v;
    ASSERT_TRUE(route(RT_TABLE_LOCAL, ip4(192, 168, 1, 1), 32, &v));
    EXPECT_EQ(v.type, RTN_LOCAL);
    EXPECT_EQ(v.scope, RT_SCOPE_HOST);
    EXPECT_EQ(v.protocol, RTPROT_KERNEL);
    EXPECT_EQ(v.prefsrc, ip4(192, 168, 1, 1));
    ASSERT_TRUE(route(RT_TABLE_MAIN, ip4(192, 168, 1, 0), 24, &v));
    EXPECT_EQ(v.type, RTN_UNICAST);
    EXPECT_EQ(v.scope, RT_SCOPE_LINK);
    EXPECT_EQ(v.prefsrc, ip4(192, 168, 1, 1));
    // Both ends of the subnet get a broadcast route: the all-zeros host address as well as the
    // all-ones one.
    for (u32 b : {ip4(192, 168, 1, 0), ip4(192, 168, 1, 255)}) {
        ASSERT_TRUE(route(RT_TABLE_LOCAL, b, 32, &v));
        EXPECT_EQ(v.type, RTN_BROADCAST);
        EXPECT_EQ(v.scope, RT_SCOPE_LINK);
    }
    // Deleting the address takes all four away.
    ASSERT_EQ(del_addr(dev, ip4(192, 168, 1, 1), 24), 0);
    EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(192, 168, 1, 1), 32));
    EXPECT_FALSE(route(RT_TABLE_MAIN, ip4(192, 168, 1, 0), 24));
    EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(192, 168, 1, 255), 32));
    EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(192, 168, 1, 0), 32));
}

TEST_F(InDevice, point_to_point_sized_prefixes_get_no_network_broadcasts)
{
    net_device *dev = add_dev("ind0");
    ASSERT_EQ(add_addr(dev, ip4(10, 9, 0, 0), 31), 0);
    ASSERT_EQ(add_addr(dev, ip4(10, 8, 0, 1), 32), 0);
    EXPECT_TRUE(route(RT_TABLE_MAIN, ip4(10, 9, 0, 0), 31));
    EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(10, 9, 0, 1), 32));
    EXPECT_TRUE(route(RT_TABLE_LOCAL, ip4(10, 8, 0, 1), 32));
    // A /32 equal to its local address has no prefix route.
    EXPECT_FALSE(route(RT_TABLE_MAIN, ip4(10, 8, 0, 1), 32));
}

TEST_F(InDevice, duplicates_and_scope_mismatches_are_refused)
{
    net_device *dev = add_dev("ind0");
    ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), 0);
    EXPECT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), -EEXIST);
    // A request refused by the insert's scope check marks no setting as set.
    idev(dev)->cnf.state = 0;
    EXPECT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 0, 0, 2))}}, NLM_F_CREATE, RT_SCOPE_HOST),
              -EINVAL);
    EXPECT_EQ(idev(dev)->cnf.state, 0u);
    EXPECT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{1, be(ip4(10, 0, 0, 3))}}), -EINVAL) << "no local address";
    EXPECT_EQ(addr_request(RTM_NEWADDR, dev, 33, {{2, be(ip4(10, 0, 0, 3))}}), -EINVAL);
    // Refused pairs: a valid lifetime of zero, and a preferred lifetime longer than the valid one.
    struct {
        u32 preferred, valid;
    } const bad_cache[] = {{0, 0}, {300, 200}};
    for (const auto &c : bad_cache) {
        // Lifetimes in seconds, preferred first and valid second; the remaining eight bytes stay
        // zero.
        std::vector<u8> ci(16, 0);
        memcpy(ci.data(), &c.preferred, 4);
        memcpy(ci.data() + 4, &c.valid, 4);
        EXPECT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 0, 0, 4))}, {6, ci}}), -EINVAL);
    }
    // Only the first address is listed.
    int n = 0;
    // The refused requests must leave no half-added entry behind, so the list is counted and not
    // just its head looked at.
    for (in_ifaddr *ifa = idev(dev)->ifa_list; ifa; ifa = ifa->ifa_next)
        n++;
    EXPECT_EQ(n, 1);
    // Local address 0 adds nothing and succeeds.
    EXPECT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(0)}}), 0);
    EXPECT_EQ(idev(dev)->ifa_list->ifa_next, nullptr);
}

TEST_F(InDevice, deleting_a_primary_removes_or_promotes_its_secondaries)
{
    for (int promote : {0, 1}) {
        SCOPED_TRACE(promote);
        // The first device stays registered until TearDown, so the second round needs another
        // name.
        net_device *dev = add_dev(promote ? "ind1" : "ind0");
        // Setting numbers start at 1 and the array at 0, hence the subtraction.
        idev(dev)->cnf.data[IPV4_DEVCONF_PROMOTE_SECONDARIES - 1] = promote;
        ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), 0);
        ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 2), 24), 0);
        // Same subnet as the first address, so it is listed after it and marked secondary.
        in_ifaddr *second = idev(dev)->ifa_list->ifa_next;
        ASSERT_NE(second, nullptr);
        EXPECT_TRUE(second->ifa_flags & IFA_F_SECONDARY);
        // A secondary adds only its local route.
        alias_view v;
        ASSERT_TRUE(route(RT_TABLE_LOCAL, ip4(10, 0, 0, 2), 32, &v));
        // Until it is promoted, a secondary's local route carries the primary's address as
        // preferred source.
        EXPECT_EQ(v.prefsrc, ip4(10, 0, 0, 1));
        // Drops the notifications of the two additions, so that the counts below cover the
        // deletion alone.
        seam_rtnl_sent_count = 0;
        ASSERT_EQ(del_addr(dev, ip4(10, 0, 0, 1), 24), 0);
        const auto notes = addr_notes();
        if (!promote) {
            // One request, two deletions: the secondary goes with its primary and is announced as
            // well.
            ASSERT_EQ(notes.size(), 2u);
            EXPECT_EQ(notes[0].first, RTM_DELADDR);
            EXPECT_EQ(notes[1].first, RTM_DELADDR);
            EXPECT_EQ(idev(dev)->ifa_list, nullptr);
            EXPECT_FALSE(route(RT_TABLE_MAIN, ip4(10, 0, 0, 0), 24));
        } else {
            ASSERT_EQ(notes.size(), 2u);
            EXPECT_EQ(notes[0].first, RTM_DELADDR);
            // The promotion is announced as a new address, with the secondary flag already
            // cleared.
            EXPECT_EQ(notes[1].first, RTM_NEWADDR);
            EXPECT_EQ(notes[1].second & IFA_F_SECONDARY, 0);
            ASSERT_NE(idev(dev)->ifa_list, nullptr);
            EXPECT_EQ(idev(dev)->ifa_list->ifa_local, ip4(10, 0, 0, 2));
            // The promoted address now owns the subnet's routes.
            ASSERT_TRUE(route(RT_TABLE_MAIN, ip4(10, 0, 0, 0), 24, &v));
            EXPECT_EQ(v.prefsrc, ip4(10, 0, 0, 2));
            ASSERT_TRUE(route(RT_TABLE_LOCAL, ip4(10, 0, 0, 2), 32, &v));
            // The local route was made again on promotion; before it, the preferred source was the
            // deleted 10.0.0.1.
            EXPECT_EQ(v.prefsrc, ip4(10, 0, 0, 2));
            EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(10, 0, 0, 1), 32));
        }
    }
}

TEST_F(InDevice, host_scope_primaries_go_before_universe_ones)
{
    net_device *dev = add_dev("ind0");
    ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), 0);
    ASSERT_EQ(addr_request(RTM_NEWADDR, dev, 8, {{2, be(ip4(127, 1, 0, 1))}}, NLM_F_CREATE, RT_SCOPE_HOST), 0);
    // Added second but listed first, so the order of the list follows scope and not just time of
    // arrival.
    EXPECT_EQ(idev(dev)->ifa_list->ifa_local, ip4(127, 1, 0, 1));
}

TEST_F(InDevice, rename_relabels_the_aliases)
{
    net_device *dev = add_dev("ktnet0");
    // Sent without a label, so the address takes the device name as its label.
    ASSERT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 0, 0, 1))}}), 0);
    std::vector<u8> l1(8, 0), l3(8, 0);
    // The eight characters fill the vector exactly; the terminating zero is appended as a ninth
    // byte.
    memcpy(l1.data(), "ktnet0:1", 8);
    l1.push_back(0);
    ASSERT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 1, 0, 1))}, {3, l1}}), 0);
    ASSERT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 2, 0, 1))}}), 0);
    rtnl_lock();
    // The device is taken down before the rename; its addresses stay listed, so there is something
    // to relabel.
    ASSERT_EQ(dev_change_flags(dev, dev->flags & ~IFF_UP, nullptr), 0);
    ASSERT_EQ(dev_rename(dev, "wan"), 0);
    rtnl_unlock();
    std::vector<std::string> labels;
    for (in_ifaddr *ifa = idev(dev)->ifa_list; ifa; ifa = ifa->ifa_next)
        labels.push_back(ifa->ifa_label);
    // The first address takes the bare new name and the second keeps its :1 suffix. The third had
    // no suffix and gets its position in the list, giving :3 and not :2.
    EXPECT_EQ(labels, (std::vector<std::string>{"wan", "wan:1", "wan:3"}));
}

TEST_F(InDevice, a_too_small_mtu_drops_the_record_and_a_big_one_makes_a_fresh_one)
{
    net_device *dev = add_dev("ind0");
    ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), 0);
    // Lowers the device's own limit, so that 67 gets past the device check and reaches the IPv4
    // code.
    dev->min_mtu = 60;
    rtnl_lock();
    // One below 68, the smallest MTU allowed for IPv4.
    ASSERT_EQ(dev_set_mtu(dev, 67), 0);
    rtnl_unlock();
    EXPECT_EQ(idev(dev), nullptr);
    EXPECT_FALSE(route(RT_TABLE_LOCAL, ip4(10, 0, 0, 1), 32));
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(dev, 1500), 0);
    rtnl_unlock();
    ASSERT_NE(idev(dev), nullptr);
    // The new record starts empty; addresses lost with the old one do not come back.
    EXPECT_EQ(idev(dev)->ifa_list, nullptr);
}

TEST_F(InDevice, devices_named_all_or_default_get_no_record)
{
    // Both names belong to the shared IPv4 settings. Making the record fails, which fails the
    // registration, and add_dev returns nullptr.
    EXPECT_EQ(add_dev("all"), nullptr);
    EXPECT_EQ(add_dev("default"), nullptr);
}

TEST_F(InDevice, ioctls_derive_prefix_broadcast_and_refuse_bad_values)
{
    ASSERT_NE(add_dev("ind0"), nullptr);
    // Sends one ioctl and returns its error with the address field, which the get commands
    // overwrite with their answer. The label defaults to the device name.
    auto req = [&](unsigned int cmd, u32 addr, const char *name = "ind0") {
        ifreq_record ifr{};
        strcpy(ifr.ifr_name, name);
        auto *sin = reinterpret_cast<sockaddr_in *>(ifr.ifr_data);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = addr;
        const int err = inet_ifaddr_ioctl(&init_net, cmd, &ifr);
        return std::make_pair(err, sin->sin_addr.s_addr);
    };
    constexpr unsigned int SET_ADDR = 0x8916, GET_BRD = 0x8919, GET_MASK = 0x891B, SET_MASK = 0x891C,
                           SET_BRD = 0x891A;
    struct {
        u32 addr;
        int err;
        u32 mask, brd;
    } const set_cases[] = {
        {ip4(192, 168, 1, 5), 0, ip4(255, 255, 255, 0), ip4(192, 168, 1, 255)},
        {ip4(10, 1, 1, 1), 0, ip4(255, 0, 0, 0), ip4(10, 255, 255, 255)},
        {ip4(224, 0, 0, 5), -EINVAL, 0, 0},
    };
    for (const auto &c : set_cases) {
        EXPECT_EQ(req(SET_ADDR, c.addr).first, c.err);
        // After a refusal the device still holds the previous address, so there is no new mask or
        // broadcast to compare.
        if (c.err)
            continue;
        EXPECT_EQ(req(GET_MASK, 0).second, c.mask);
        EXPECT_EQ(req(GET_BRD, 0).second, c.brd);
    }
    // 10.1.1.1/8 with its derived broadcast: a new mask moves it.
    EXPECT_EQ(req(SET_MASK, ip4(255, 0, 255, 0)).first, -EINVAL);
    EXPECT_EQ(req(SET_MASK, ip4(255, 255, 255, 0)).first, 0);
    EXPECT_EQ(req(GET_BRD, 0).second, ip4(10, 1, 1, 255));
    // A hand-set broadcast stays through a mask change.
    EXPECT_EQ(req(SET_BRD, ip4(10, 1, 1, 77)).first, 0);
    EXPECT_EQ(req(SET_MASK, ip4(255, 255, 0, 0)).first, 0);
    EXPECT_EQ(req(GET_BRD, 0).second, ip4(10, 1, 1, 77));
    // An unknown label on an existing device and an unknown device give different errors.
    EXPECT_EQ(req(GET_MASK, 0, "ind0:9").first, -EADDRNOTAVAIL);
    EXPECT_EQ(req(GET_MASK, 0, "nodev").first, -ENODEV);
}

TEST_F(InDevice, source_selection_and_confirmation)
{
    net_device *a = add_dev("ind0");
    net_device *b = add_dev("ind1");
    ASSERT_EQ(addr_request(RTM_NEWADDR, a, 8, {{2, be(ip4(127, 0, 0, 9))}}, NLM_F_CREATE, RT_SCOPE_HOST), 0);
    ASSERT_EQ(add_addr(b, ip4(10, 0, 0, 1), 24), 0);
    ASSERT_EQ(add_addr(b, ip4(172, 16, 0, 1), 16), 0);
    struct {
        net_device *dev;
        u32 dst;
        int scope;
        u32 want;
    } const sel[] = {
        {b, ip4(172, 16, 9, 9), RT_SCOPE_UNIVERSE, ip4(172, 16, 0, 1)},
        {b, ip4(8, 8, 8, 8), RT_SCOPE_UNIVERSE, ip4(10, 0, 0, 1)},
        {b, 0, RT_SCOPE_LINK, ip4(10, 0, 0, 1)},
        // Host scope only on a: another device's universe address serves.
        {a, 0, RT_SCOPE_LINK, ip4(10, 0, 0, 1)},
        {a, 0, RT_SCOPE_HOST, ip4(127, 0, 0, 9)},
    };
    for (const auto &c : sel)
        EXPECT_EQ(inet_select_addr(c.dev, c.dst, c.scope), c.want) << std::hex << be32_to_cpu(c.dst);
    idev(a)->cnf.data[IPV4_DEVCONF_ROUTE_LOCALNET - 1] = 1;
    EXPECT_EQ(inet_select_addr(a, 0, RT_SCOPE_LINK), ip4(127, 0, 0, 9));
    struct {
        u32 dst, local;
        int scope;
        u32 want;
    } const conf[] = {
        {ip4(10, 0, 0, 7), ip4(10, 0, 0, 1), RT_SCOPE_LINK, ip4(10, 0, 0, 1)},
        {ip4(10, 0, 0, 7), 0, RT_SCOPE_LINK, ip4(10, 0, 0, 1)},
        {ip4(172, 16, 3, 3), 0, RT_SCOPE_LINK, ip4(172, 16, 0, 1)},
        {ip4(10, 0, 0, 7), ip4(172, 16, 0, 1), RT_SCOPE_LINK, 0},
        {ip4(99, 0, 0, 7), 0, RT_SCOPE_LINK, 0},
    };
    for (const auto &c : conf)
        EXPECT_EQ(inet_confirm_addr(&init_net, idev(b), c.dst, c.local, c.scope), c.want)
            << std::hex << be32_to_cpu(c.dst) << " " << be32_to_cpu(c.local);
    EXPECT_EQ(__ip_dev_find(&init_net, ip4(172, 16, 0, 1), false), b);
    EXPECT_EQ(__ip_dev_find(&init_net, ip4(172, 16, 0, 2), false), nullptr);
}

TEST_F(InDevice, lifetimes_deprecate_then_remove_an_address_on_the_tick_count)
{
    net_device *dev = add_dev("ind0");
    // Runs work left queued by earlier steps, so that it does not act on the clock set below.
    while (seam_workqueue_run())
        ;
    seam_jiffies_set(100000);
    std::vector<u8> ci(16, 0);
    // Seconds, while the clock moves in ticks. The results below fit 100 ticks to the second.
    const u32 preferred = 5, valid = 10;
    memcpy(ci.data(), &preferred, 4);
    memcpy(ci.data() + 4, &valid, 4);
    ASSERT_EQ(addr_request(RTM_NEWADDR, dev, 24, {{2, be(ip4(10, 0, 0, 1))}, {6, ci}}), 0);
    in_ifaddr *ifa = idev(dev)->ifa_list;
    ASSERT_NE(ifa, nullptr);
    EXPECT_FALSE(ifa->ifa_flags & IFA_F_PERMANENT);
    // A dump-style fill in between reports the seconds left.
    seam_jiffies_advance(300);
    // At 300 ticks three seconds have passed, so 5 and 10 should be reported as 2 and 7.
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    inet_fill_args args{};
    args.event = RTM_NEWADDR;
    args.netnsid = -1;
    ASSERT_EQ(inet_ifaddr_fill(skb, ifa, &args), 0);
    const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
    // The 8 is the size of the address header that stands between the netlink header and the
    // attributes.
    const netlink_attribute *cinfo = nla_find(nlmsg_attrdata(h, 8), nlmsg_attrlen(h, 8), 6);
    ASSERT_NE(cinfo, nullptr);
    u32 left[2];
    memcpy(left, nla_data(cinfo), 8);
    EXPECT_EQ(left[0], 2u);
    EXPECT_EQ(left[1], 7u);
    kfree_skb(skb);
    // Running the work before the preferred lifetime is over must change nothing.
    while (seam_workqueue_run())
        ;
    EXPECT_FALSE(ifa->ifa_flags & IFA_F_DEPRECATED);
    // Now 550 ticks in: past the preferred 5 seconds but short of the valid 10.
    seam_jiffies_advance(250);
    seam_rtnl_sent_count = 0;
    // Has the lifetime check queued now, as moving the clock by hand does not run it.
    inet_ifaddr_lifetime_kick();
    while (seam_workqueue_run())
        ;
    EXPECT_TRUE(ifa->ifa_flags & IFA_F_DEPRECATED);
    auto notes = addr_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, RTM_NEWADDR);
    EXPECT_TRUE(notes[0].second & IFA_F_DEPRECATED);
    // Now 1050 ticks in, past the valid lifetime, so the address itself has to go.
    seam_jiffies_advance(500);
    seam_rtnl_sent_count = 0;
    inet_ifaddr_lifetime_kick();
    while (seam_workqueue_run())
        ;
    // Reads the list afresh; ifa points to a removed address by now and must not be used.
    EXPECT_EQ(idev(dev)->ifa_list, nullptr);
    notes = addr_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, RTM_DELADDR);
}

TEST_F(InDevice, a_permanent_address_reports_infinite_lifetimes)
{
    net_device *dev = add_dev("ind0");
    ASSERT_EQ(add_addr(dev, ip4(10, 0, 0, 1), 24), 0);
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    inet_fill_args args{};
    args.event = RTM_NEWADDR;
    args.netnsid = -1;
    ASSERT_EQ(inet_ifaddr_fill(skb, idev(dev)->ifa_list, &args), 0);
    const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
    const netlink_attribute *cinfo = nla_find(nlmsg_attrdata(h, 8), nlmsg_attrlen(h, 8), 6);
    ASSERT_NE(cinfo, nullptr);
    u32 left[2];
    memcpy(left, nla_data(cinfo), 8);
    // All bits set means a lifetime without end, which must not be counted down or converted like
    // an ordinary number of seconds.
    EXPECT_EQ(left[0], 0xFFFFFFFFu);
    EXPECT_EQ(left[1], 0xFFFFFFFFu);
    kfree_skb(skb);
}

} // namespace
