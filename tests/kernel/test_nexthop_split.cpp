// A route through a weighted next-hop group, counted on the wire: the near
// end of the crossed ktnet pair holds 192.0.2.1/24 with two gateways whose
// link addresses are fixed, 10.20.0.0/16 uses the group 1/2,3, and 1,000
// UDP flows leave a kernel socket. The far end counts the frames by the
// gateway address they were sent to.
#include <morvu/ktest.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/udp.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>
#include "ktest_assert.h"
#include "ktest_ipv4.h"
#include "ktest_netdev.h"

namespace {

using ktest::ip4;

constexpr u32 nh_a = 8101, nh_b = 8102, nh_group = 8110;
constexpr unsigned flows = 1000;
constexpr u8 mac_a[6] = {0x02, 0, 0, 0, 0x81, 0x02};
constexpr u8 mac_b[6] = {0x02, 0, 0, 0, 0x81, 0x03};

struct far_count {
    ptype_handler ip;
    int to_a, to_b, other;
};
far_count far;

int far_ip_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    const u8 *eth_dst = skb_mac_header(skb);
    if (!memcmp(eth_dst, mac_a, 6))
        far.to_a++;
    else if (!memcmp(eth_dst, mac_b, 6))
        far.to_b++;
    else
        far.other++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

void run_softirqs()
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
}

// Until the far end's backlog is empty: once a softirq pass ran out of time
// (a host that holds the emulator back makes that likely) the receive waits
// for ksoftirqd, which runs only when this thread sleeps. False when it
// never empties.
bool backlog_drained()
{
    for (int i = 0; i < 1000; i++) {
        run_softirqs();
        softnet_counters now{};
        softnet_counters_read(0, &now);
        if (!now.backlog_len)
            return true;
        msleep(1);
    }
    return false;
}

// A next-hop request as the netlink core hands it over from process 1.
int nexthop_request(int type, u32 id, int ifindex, __be32 gw, const nexthop_grp *grp, unsigned n)
{
    static sock sender;
    sender.sk_net = &init_net;
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    skb->sk = &sender;
    netlink_cb(skb)->sk = &sender;
    netlink_cb(skb)->flags = NETLINK_SKB_DST;
    const u16 flags = type == RTM_NEWNEXTHOP ? NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL : NLM_F_REQUEST;
    nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(nexthop_msg), flags);
    memset(nlmsg_data(nlh), 0, sizeof(nexthop_msg));
    static_cast<nexthop_msg *>(nlmsg_data(nlh))->nh_family = grp || type != RTM_NEWNEXTHOP ? 0 : AF_INET;
    int err = nla_put_u32(skb, NHA_ID, id);
    if (!err && ifindex)
        err = nla_put_u32(skb, NHA_OIF, (u32)ifindex);
    if (!err && gw)
        err = nla_put(skb, NHA_GATEWAY, 4, &gw);
    if (!err && grp)
        err = nla_put(skb, NHA_GROUP, (int)(n * sizeof(*grp)), grp);
    if (!err) {
        nlmsg_end(skb, nlh);
        netlink_ack_info ack{};
        err = rtnl_dispatch_request(skb, nlh, &ack);
    }
    kfree_skb(skb);
    return err;
}

fib_route_config group_route()
{
    fib_route_config c{};
    c.fc_dst = ip4(10, 20, 0, 0);
    c.fc_dst_len = 16;
    c.fc_type = RTN_UNICAST;
    c.fc_scope = RT_SCOPE_UNIVERSE;
    c.fc_nh_id = nh_group;
    c.fc_table = RT_TABLE_MAIN;
    c.fc_protocol = RTPROT_BOOT;
    c.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    c.fc_nlinfo.nl_net = &init_net;
    return c;
}

// A permanent entry, so that every flow leaves at once.
bool fixed_neighbour(net_device *dev, __be32 ip, const u8 *mac)
{
    neighbour *n = neigh_create(&arp_tbl, &ip, dev);
    if (IS_ERR(n))
        return false;
    const int err = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
    neigh_release(n);
    return !err;
}

int send_to(socket *so, __be32 dst)
{
    static const char payload[8] = "flow";
    sockaddr_in to = {AF_INET, cpu_to_be16(9), {dst}, {}};
    kvec v = {const_cast<char *>(payload), sizeof payload};
    msg_header m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    iov_iter_kvec(&m.msg_iter, ITER_SOURCE, &v, 1, sizeof payload);
    return sock_sendmsg(so, &m);
}

} // namespace

KTEST(nexthop_split, weighted_group_splits_flows_one_to_three_on_the_wire)
{
    net_device *near = nullptr, *far_dev = nullptr;
    KT_ASSERT(ktnet_pair(&near, &far_dev));
    near->header_ops = &eth_header_ops;
    far_dev->header_ops = &eth_header_ops;
    rtnl_lock();
    int err = dev_open(near, nullptr);
    if (!err)
        err = dev_open(far_dev, nullptr);
    if (!err)
        err = ktest::add_addr(near, ip4(192, 0, 2, 1), 24);
    rtnl_unlock();
    KT_ASSERT(!err);
    far = {};
    far.ip.type = cpu_to_be16(ETH_P_IP);
    far.ip.dev = far_dev;
    far.ip.func = far_ip_rx;
    dev_add_pack(&far.ip);
    KT_EXPECT(fixed_neighbour(near, ip4(192, 0, 2, 2), mac_a));
    KT_EXPECT(fixed_neighbour(near, ip4(192, 0, 2, 3), mac_b));

    KT_EXPECT_EQ(nexthop_request(RTM_NEWNEXTHOP, nh_a, near->ifindex, ip4(192, 0, 2, 2), nullptr, 0), 0);
    KT_EXPECT_EQ(nexthop_request(RTM_NEWNEXTHOP, nh_b, near->ifindex, ip4(192, 0, 2, 3), nullptr, 0), 0);
    nexthop_grp grp[2]{};
    grp[0].id = nh_a;
    grp[1].id = nh_b;
    grp[1].weight = 2; // weight 3, stored less one
    KT_EXPECT_EQ(nexthop_request(RTM_NEWNEXTHOP, nh_group, 0, 0, grp, 2), 0);
    fib_table *main = fib_new_table(&init_net, RT_TABLE_MAIN);
    KT_ASSERT(main);
    fib_route_config c = group_route();
    netlink_ack_info ack{};
    rtnl_lock();
    err = fib_trie_route_insert(&init_net, main, &c, &ack);
    rtnl_unlock();
    KT_ASSERT(!err);

    socket *so = nullptr;
    KT_ASSERT(!sock_create_kern(&init_net, AF_INET, DGRAM_SOCKET_TYPE, IPPROTO_UDP_PROTO, &so));
    softnet_counters before{};
    softnet_counters_read(0, &before);
    unsigned sent = 0;
    bool drained = true;
    for (unsigned i = 0; i < flows; i++) {
        sent += send_to(so, ip4(10, 20, i / 250, i % 250 + 1)) == 8;
        // The far end's backlog takes a bounded number at a time: each
        // batch is received before the next leaves.
        if (i % 32 == 31 || i == flows - 1)
            drained = backlog_drained() && drained;
    }
    KT_EXPECT(drained);
    for (int i = 0; i < 100 && far.to_a + far.to_b + far.other < (int)flows; i++) {
        run_softirqs();
        msleep(10);
    }
    sock_release(so);
    if (far.to_a + far.to_b + far.other != (int)flows) {
        // Where a missing frame went, if anything counted it.
        softnet_counters after{};
        softnet_counters_read(0, &after);
        printk("nexthop_split: seen %d; backlog drops %u, far receive drops %d, near queue drops %u\n",
               far.to_a + far.to_b + far.other, after.dropped - before.dropped, atomic_read(&far_dev->rx_dropped),
               near->root_qdisc ? near->root_qdisc->queue_stats.drops : 0u);
    }
    KT_EXPECT_EQ(sent, flows);
    KT_EXPECT_EQ(far.to_a + far.to_b, (int)flows);
    KT_EXPECT_EQ(far.other, 0);
    // Weights 1 and 3: about a quarter of the flows take the first.
    KT_EXPECT(far.to_a >= 170 && far.to_a <= 330);
    printk("nexthop_split: %d flows to the weight-1 gateway, %d to the weight-3 one\n", far.to_a, far.to_b);

    c.fc_nlflags = 0;
    rtnl_lock();
    KT_EXPECT_EQ(fib_trie_route_delete(&init_net, main, &c, &ack), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(nexthop_request(RTM_DELNEXTHOP, nh_group, 0, 0, nullptr, 0), 0);
    KT_EXPECT_EQ(nexthop_request(RTM_DELNEXTHOP, nh_a, 0, 0, nullptr, 0), 0);
    KT_EXPECT_EQ(nexthop_request(RTM_DELNEXTHOP, nh_b, 0, 0, nullptr, 0), 0);
    dev_remove_pack(&far.ip);
    ktnet_unregister(near);
    ktnet_unregister(far_dev);
}
