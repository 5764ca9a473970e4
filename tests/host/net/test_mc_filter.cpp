// Socket multicast memberships and their source filters on a registered
// device: the join and leave refusals, the per-socket limits of
// memberships and sources, include-mode rules, the filter read with less
// room than sources, what a datagram's source is allowed by each mode, and
// the drop of every membership when the socket goes.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/dev_path.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/raw.h>
#include <net/sock.h>
#include <morvu/errno.h>
#include <algorithm>
#include <vector>

namespace {

constexpr __be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

const __be32 G = ip4(239, 1, 1, 1), S1 = ip4(192, 0, 2, 2), S2 = ip4(192, 0, 2, 3), LOCAL = ip4(192, 0, 2, 1);
constexpr u32 IN = MCAST_INCLUDE, EX = MCAST_EXCLUDE;

class McFilter : public ::testing::Test {
public:
    static int drop_xmit(skbuff *skb, net_device *)
    {
        kfree_skb(skb);
        return NETDEV_TX_OK;
    }
    static constexpr netdev_ops ops = {
        .ndo_open = fib_fixture_open, .ndo_stop = fib_fixture_stop, .ndo_start_xmit = drop_xmit};
    static void setup(net_device *d)
    {
        fib_fixture_setup(d);
        d->dev_ops = &ops;
    }
    static void SetUpTestSuite()
    {
        fib_host_register();
        route_host_start();
        seam_dst_real_release = true;
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&ipv4_mib_ops);
        seam_dst_real_release = false;
        fib_host_unregister();
    }
    void SetUp() override
    {
        ipv4_net_state *st = ipv4_net(&init_net);
        st->sysctl_igmp_qrv = 2;
        st->sysctl_igmp_max_memberships = 20;
        st->sysctl_igmp_max_msf = 10;
        saved_optmem = sysctl_optmem_max;
        sysctl_optmem_max = 20480;
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        dev = alloc_netdev_mqs(0, "mcf0", NET_NAME_USER, setup, 1, 1);
        dev->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(dev), 0);
        ASSERT_EQ(dev_change_flags(dev, dev->flags | IFF_UP, nullptr), 0);
        in_dev = __in_dev_get_rtnl(dev);
        ASSERT_NE(in_dev, nullptr);
        // 192.0.2.1/24, by which a request may name the device.
        in_ifaddr *ifa = inet_ifaddr_alloc();
        ifa->ifa_local = ifa->ifa_address = LOCAL;
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_broadcast = LOCAL | ~ifa->ifa_mask;
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        ASSERT_EQ(inet_ifaddr_insert(ifa, nullptr, 0, nullptr), 0);
        rtnl_unlock();
        prot.obj_size = sizeof(raw_sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
    }
    void TearDown() override
    {
        ip_mc_socket_drop_all(sk);
        EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
        sock_put(sk);
        rtnl_lock();
        unregister_netdevice(dev);
        free_netdev(dev);
        rtnl_unlock();
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        sysctl_optmem_max = saved_optmem;
        // The address lifetime work was queued by the insert: run it here.
        while (seam_workqueue_run())
            ;
    }
    int join(__be32 g, u32 mode = EX, int ifindex = -1)
    {
        ip_mc_request r = {g, 0, ifindex < 0 ? dev->ifindex : ifindex};
        rtnl_lock();
        const int err = ip_mc_join_group_mode(sk, &r, mode);
        rtnl_unlock();
        return err;
    }
    int leave(__be32 g)
    {
        ip_mc_request r = {g, 0, dev->ifindex};
        rtnl_lock();
        const int err = ip_mc_leave_group(sk, &r);
        rtnl_unlock();
        return err;
    }
    int source(int add, u32 mode, __be32 g, __be32 s)
    {
        const ip_mc_source_request r = {g, 0, s};
        rtnl_lock();
        const int err = ip_mc_socket_source_change(add, mode, sk, &r, dev->ifindex);
        rtnl_unlock();
        return err;
    }
    // The device's group record for g, or null.
    igmp_group *group(__be32 g)
    {
        for (igmp_group *im = in_dev->mc_list; im; im = im->next_rcu)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }
    bool allows(__be32 s) { return ip_mc_source_filter_allows(sk, G, s, dev->ifindex, 0) == 1; }
    net_device *dev = nullptr;
    in_device *in_dev = nullptr;
    proto prot{};
    sock *sk = nullptr;
    int saved_optmem = 0;
};

TEST_F(McFilter, joins_and_leaves_refuse_what_they_cannot_do)
{
    EXPECT_EQ(join(G), 0);
    EXPECT_EQ(join(G), -EADDRINUSE);
    EXPECT_EQ(join(ip4(10, 0, 0, 1)), -EINVAL);
    EXPECT_EQ(join(ip4(239, 1, 1, 2), EX, 9999), -ENODEV);
    EXPECT_EQ(leave(ip4(239, 9, 9, 9)), -EADDRNOTAVAIL);
    for (unsigned i = 2; i <= 20; i++)
        ASSERT_EQ(join(ip4(239, 2, 0, i)), 0) << i;
    EXPECT_EQ(join(ip4(239, 2, 1, 1)), -ENOBUFS); // the 21st
    ASSERT_NE(group(G), nullptr);
    EXPECT_EQ(group(G)->users, 1);
    EXPECT_EQ(leave(G), 0);
    EXPECT_EQ(group(G), nullptr);
}

TEST_F(McFilter, an_exclude_membership_blocks_up_to_the_source_limit)
{
    ASSERT_EQ(join(G), 0);
    for (unsigned i = 1; i <= 10; i++)
        ASSERT_EQ(source(1, EX, G, ip4(192, 0, 2, 100 + i)), 0) << i;
    EXPECT_EQ(source(1, EX, G, ip4(192, 0, 2, 111)), -ENOBUFS);
    ipv4_net(&init_net)->sysctl_igmp_max_msf = 15;
    EXPECT_EQ(source(1, EX, G, ip4(192, 0, 2, 111)), 0); // the list grows past its first size
    EXPECT_FALSE(allows(ip4(192, 0, 2, 111)));
    EXPECT_TRUE(allows(S1));
    // Once a membership has sources, the options of the other mode are
    // refused; without any, a membership takes the mode of the option.
    EXPECT_EQ(source(1, IN, G, S1), -EINVAL);
    const __be32 g2 = ip4(239, 1, 1, 2);
    ASSERT_EQ(join(g2, IN), 0);
    ASSERT_EQ(source(1, IN, g2, S2), 0);
    EXPECT_EQ(source(1, EX, g2, S1), -EINVAL);
    const __be32 g3 = ip4(239, 1, 1, 3);
    ASSERT_EQ(join(g3, IN), 0);
    EXPECT_EQ(source(1, EX, g3, S1), 0);
    EXPECT_EQ(inet_sk(sk)->mc_list->sfmode, EX);
}

TEST_F(McFilter, include_sources_pass_alone_and_the_last_one_dropped_leaves)
{
    ASSERT_EQ(join(G, IN), 0);
    ASSERT_EQ(source(1, IN, G, S1), 0);
    EXPECT_TRUE(allows(S1));
    EXPECT_FALSE(allows(S2));
    ASSERT_NE(group(G), nullptr);
    EXPECT_EQ(source(0, IN, G, S1), 0);
    EXPECT_EQ(inet_sk(sk)->mc_list, nullptr);
    EXPECT_EQ(group(G), nullptr);
    // Without a membership only the socket's all-groups switch lets it in.
    EXPECT_FALSE(allows(S1));
    inet_sk(sk)->mc_all = 1;
    EXPECT_TRUE(allows(S1));
    inet_sk(sk)->mc_all = 0;
}

// The list scan takes sources four at a time after the odd ones: every
// length up to the limit, a hit at every place and a miss, in both modes.
TEST_F(McFilter, each_listed_source_is_found_at_every_place_of_every_length)
{
    for (const u32 mode : {IN, EX}) {
        ASSERT_EQ(join(G, mode), 0);
        for (unsigned n = 1; n <= 10; n++) {
            ASSERT_EQ(source(1, mode, G, ip4(192, 0, 2, 100 + n)), 0) << n;
            for (unsigned i = 1; i <= n; i++)
                EXPECT_EQ(allows(ip4(192, 0, 2, 100 + i)), mode == IN) << "mode " << mode << " of " << n << " at " << i;
            EXPECT_EQ(allows(ip4(192, 0, 2, 100 + n + 1)), mode == EX) << "mode " << mode << " of " << n;
            EXPECT_EQ(allows(S1), mode == EX) << "mode " << mode << " of " << n;
        }
        ASSERT_EQ(leave(G), 0);
    }
}

// The list's summary lets a miss skip the scan: after every way a list
// changes (sources added one by one past a regrowth, removed from the
// middle, a full-state list put in place) each listed source is still
// found, and addresses sharing a listed one's low bits or not are judged
// by the list alone, in both modes.
TEST_F(McFilter, the_summary_never_hides_a_listed_source)
{
    ipv4_net(&init_net)->sysctl_igmp_max_msf = 25;
    std::vector<__be32> listed;
    auto agrees = [&](u32 mode, const char *step) {
        for (unsigned net = 0; net < 2; net++)
            for (unsigned last = 0; last < 72; last++) {
                const __be32 a = ip4(192, 0, 2 + net, last);
                const bool in = std::find(listed.begin(), listed.end(), a) != listed.end();
                EXPECT_EQ(allows(a), in == (mode == IN)) << step << " mode " << mode << " ." << net << "." << last;
            }
    };
    for (const u32 mode : {IN, EX}) {
        listed.clear();
        ASSERT_EQ(join(G, mode), 0);
        // 64 apart share their low bits; the 21st makes the list regrow.
        for (unsigned i = 0; i < 24; i++) {
            const __be32 a = ip4(192, 0, 2, (i * 37 + 3) % 72);
            ASSERT_EQ(source(1, mode, G, a), 0) << i;
            listed.push_back(a);
            agrees(mode, "add");
        }
        for (unsigned k : {5u, 0u, 20u, 7u}) {
            ASSERT_EQ(source(0, mode, G, listed[k]), 0);
            listed.erase(listed.begin() + k);
            agrees(mode, "remove");
        }
        alignas(ip_msfilter_record) u8 buf[ip_msfilter_size(4)] = {};
        auto *msf = reinterpret_cast<ip_msfilter_record *>(buf);
        msf->imsf_multiaddr = G;
        msf->imsf_fmode = mode;
        msf->imsf_numsrc = 4;
        listed = {ip4(192, 0, 2, 64), ip4(192, 0, 3, 1), ip4(192, 0, 2, 31), ip4(192, 0, 2, 0)};
        memcpy(msf->imsf_slist, listed.data(), 4 * sizeof(__be32));
        rtnl_lock();
        const int err = ip_mc_socket_filter_set(sk, msf, dev->ifindex);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        agrees(mode, "replace");
        ASSERT_EQ(leave(G), 0);
    }
}

TEST_F(McFilter, a_filter_read_with_room_for_two_of_five_reports_all_five)
{
    ASSERT_EQ(join(G, IN), 0);
    for (unsigned i = 1; i <= 5; i++)
        ASSERT_EQ(source(1, IN, G, ip4(192, 0, 2, i)), 0);
    // The read names the device by its address and has room for two.
    u8 out[40];
    memset(out, 0xa5, sizeof out);
    ip_msfilter_record msf = {};
    msf.imsf_multiaddr = G;
    msf.imsf_interface = LOCAL;
    msf.imsf_numsrc = 2;
    int len = 0;
    rtnl_lock();
    const int err = ip_mc_socket_filter_get(sk, &msf, out, &len);
    rtnl_unlock();
    ASSERT_EQ(err, 0);
    EXPECT_EQ(len, 24);
    u32 mode, count;
    memcpy(&mode, out + 8, 4);
    memcpy(&count, out + 12, 4);
    EXPECT_EQ(mode, IN);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(out[16 + 3], 1);
    EXPECT_EQ(out[20 + 3], 2);
    EXPECT_EQ(out[24], 0xa5);
}

TEST_F(McFilter, dropping_the_socket_leaves_each_group_once)
{
    const __be32 g2 = ip4(239, 1, 1, 2);
    ASSERT_EQ(join(G), 0);
    ASSERT_EQ(join(g2, IN), 0);
    ASSERT_EQ(source(1, IN, g2, S1), 0);
    // Another user of G on the device stays joined.
    rtnl_lock();
    ip_mc_inc_group(in_dev, G);
    rtnl_unlock();
    ASSERT_EQ(group(G)->users, 2);
    ip_mc_socket_drop_all(sk);
    EXPECT_EQ(inet_sk(sk)->mc_list, nullptr);
    ASSERT_NE(group(G), nullptr);
    EXPECT_EQ(group(G)->users, 1);
    EXPECT_EQ(group(g2), nullptr);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    rtnl_lock();
    __ip_mc_dec_group(in_dev, G, GFP_KERNEL);
    rtnl_unlock();
}

} // namespace
