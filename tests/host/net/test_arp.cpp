// ARP on Ethernet test devices with real interface records and addresses:
// the packets built, what receive refuses, the table updates by arp_accept
// and the lock time, duplicate-address probes, the multicast link
// addresses and the legacy request record.
#include "fib_fixture.h"
#include "seam/seam_workqueue.h"
#include <net/arp.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/neighbour.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/seq_file.h>
#include <algorithm>
#include <string>

// What the capability check answers. With false, the legacy set and delete requests are refused
// with -EPERM.
extern bool seam_capable;

namespace {

// /proc/net/arp as a reader starting at a position sees it.
std::string arp_listing(loff_t from)
{
    std::vector<char> buf(1 << 14);
    seq_file m;
    m.buf = buf.data();
    m.size = buf.size();
    m.count = 0;
    // The iterator keeps its place in this state, so it starts zeroed and has to outlive the walk
    // from start to stop.
    neigh_seq_state st = {};
    st.net = &init_net;
    m.private_data = &st;
    loff_t pos = from;
    void *v = arp_seq_ops.start(&m, &pos);
    // One show for each element; next moves both the element and pos, and null ends the listing. A
    // start position past the last line gives null at once and an empty text.
    while (v) {
        EXPECT_EQ(arp_seq_ops.show(&m, v), 0);
        v = arp_seq_ops.next(&m, v, &pos);
    }
    // stop pairs with start even when v is null, because start may have taken locks that only stop
    // gives back.
    arp_seq_ops.stop(&m, v);
    return std::string(m.buf, m.count);
}

// Frames that the test devices transmitted, oldest first. The list owns them until TearDown frees
// them.
std::vector<skbuff *> arp_sent;

int arp_t_open(net_device *) { return 0; }
int arp_t_stop(net_device *) { return 0; }
// NETDEV_TX_OK means that the driver has taken the buffer, so keeping the pointer is right and the
// caller does not free it.
int arp_t_xmit(skbuff *skb, net_device *)
{
    arp_sent.push_back(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops arp_t_ops = {.ndo_open = arp_t_open, .ndo_stop = arp_t_stop, .ndo_start_xmit = arp_t_xmit};

void arp_t_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &arp_t_ops;
}

// The first byte, 0x02, marks a locally administered unicast address.
const u8 PEER_MAC[6] = {0x02, 0xaa, 0, 0, 0, 0x02};
const u8 OTHER_MAC[6] = {0x02, 0xbb, 0, 0, 0, 0x03};

// What a sent ARP frame said.
struct arp_seen {
    u8 eth_dst[6];
    u16 op;
    u8 sha[6];
    u32 sip;
    u8 tha[6];
    u32 tip;
};

class Arp : public ::testing::Test {
public:
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        // The notifiers come before the device: its registration and its address have to reach
        // them, and the in_device fetched at the end of SetUp exists only because one of them made
        // it.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        ASSERT_EQ(register_netdevice_notifier(&fib_netdev_notifier), 0);
        ASSERT_EQ(register_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        seam_log_clear();
        ksk.sk_net = &init_net;
        arp_sent.clear();
        // A fixed start for the clock; the lock-time test moves it forward by hand.
        jiffies_64 = 500000;
        dev = add_dev("arp0", 1);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(add_addr(dev, ip4(192, 0, 2, 1), 24), 0);
        in_dev = __in_dev_get_rtnl(dev);
        ASSERT_NE(in_dev, nullptr);
    }
    void TearDown() override
    {
        seam_capable = true;
        // The devices go while the notifiers are still registered, so the records that those made
        // for them are taken down as well.
        for (net_device *d : devs) {
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        devs.clear();
        // A null device means the entries of all devices, so nothing learned in one test is found
        // by the next.
        neigh_ifdown(&arp_tbl, nullptr);
        // Waits for the frees that were put off until readers are done; the second wait below
        // covers those started by removing the notifiers.
        rcu_barrier();
        EXPECT_EQ(unregister_netdevice_notifier(&fib_netdev_notifier), 0);
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        EXPECT_EQ(unregister_inetaddr_notifier(&fib_ifaddr_notifier), 0);
        rcu_barrier();
        while (seam_workqueue_run())
            ;
        for (skbuff *s : arp_sent)
            kfree_skb(s);
        arp_sent.clear();
        // Checked last, so that warnings raised during the teardown count as well.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }

    // Makes an Ethernet device, registers it and brings it up. The last byte of its address tells
    // the devices apart. A failure is reported but the device is still returned and remembered for
    // TearDown.
    net_device *add_dev(const char *name, u8 last)
    {
        net_device *d = alloc_netdev_mqs(0, name, NET_NAME_USER, arp_t_setup, 1, 1);
        d->nd_net = &init_net;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(d->dev_addr, mac, 6);
        // Registration and the change of flags both need the rtnl lock held, so one section covers
        // the two.
        rtnl_lock();
        int err = register_netdevice(d);
        if (!err)
            err = dev_change_flags(d, d->flags | IFF_UP, nullptr);
        rtnl_unlock();
        EXPECT_EQ(err, 0);
        devs.push_back(d);
        return d;
    }

    // Adds the address the way a user tool would, by a new-address request with its header, an
    // 8-byte address record and attributes, so the notifiers run as they do for a real request.
    int add_addr(net_device *d, u32 local, u8 plen)
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        auto *h = static_cast<nlmsghdr *>(skb_put(skb, NLMSG_HDRLEN + 8));
        memset(h, 0, NLMSG_HDRLEN + 8);
        u8 *ifm = static_cast<u8 *>(nlmsg_data(h));
        ifm[0] = AF_INET;
        ifm[1] = plen;
        // The interface index sits at byte 4 of the address record, after family, prefix length,
        // flags and scope.
        put_unaligned<u32>((u32)d->ifindex, ifm + 4);
        const u32 brd = local | ~inet_make_mask(plen);
        // Attribute 2 is the local address, 1 the interface address and 4 the broadcast address.
        const std::pair<int, u32> attrs[] = {{2, local}, {1, local}, {4, brd}};
        for (auto &a : attrs) {
            auto *nla = static_cast<netlink_attribute *>(skb_put(skb, (unsigned int)nla_total_size(4)));
            memset(nla, 0, (size_t)nla_total_size(4));
            nla->type = (u16)a.first;
            nla->len = (u16)nla_attr_size(4);
            memcpy(nla_data(nla), &a.second, 4);
        }
        // Filled in only now, when the attributes have been added and the total is known.
        h->nlmsg_len = skb->len;
        h->nlmsg_type = RTM_NEWADDR;
        h->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL | NLM_F_REQUEST;
        netlink_ack_info ack;
        rtnl_lock();
        const int err = inet_addr_new_request(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }

    static void set_conf(in_device *idev, int index, int val)
    {
        // The setting numbers start at 1 and the array at 0. Writing the array directly skips
        // whatever a sysctl write would do besides.
        idev->cnf.data[index - 1] = val;
    }

    // An ARP packet as eth_type_trans leaves it, data at the ARP header.
    skbuff *arp_frame(u16 op, const u8 *sha, u32 sip, const u8 *tha, u32 tip, u8 pkttype = PACKET_HOST,
                      u8 hln = 6, u8 pln = 4, u16 hrd = 1, u16 pro = 0x0800, unsigned int cut = 0)
    {
        // 8 fixed bytes and two pairs of a 6-byte hardware and a 4-byte IP address make 28. The
        // layout stays that way whatever hln and pln say, so a wrong length is a false claim in
        // the header and not a different packet.
        std::vector<u8> b(8 + 2 * (6 + 4));
        const u16 f[] = {cpu_to_be16(hrd), cpu_to_be16(pro)};
        memcpy(b.data(), f, 4);
        b[4] = hln;
        b[5] = pln;
        const u16 opn = cpu_to_be16(op);
        memcpy(&b[6], &opn, 2);
        memcpy(&b[8], sha, 6);
        memcpy(&b[14], &sip, 4);
        if (tha)
            memcpy(&b[18], tha, 6);
        memcpy(&b[24], &tip, 4);
        // Cut after filling, so only the tail is lost: a cut of 1 leaves 27 bytes, with the target
        // IP incomplete.
        b.resize(b.size() - cut);
        skbuff *skb = alloc_skb(128 + (unsigned int)b.size(), GFP_KERNEL);
        skb_reserve(skb, 64);
        memcpy(skb_put(skb, (unsigned int)b.size()), b.data(), b.size());
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x0806);
        skb->pkttype = pkttype;
        return skb;
    }

    // Runs the handler as the network core does, inside an RCU read section and with bottom halves
    // off. The frame belongs to the handler from then on; the tests do not touch it again.
    int receive(skbuff *skb)
    {
        rcu_read_lock();
        local_bh_disable();
        const int r = arp_receive(skb, skb->dev, &arp_packet_type, skb->dev);
        local_bh_enable();
        rcu_read_unlock();
        return r;
    }

    // A found entry comes with a reference that the caller must release. That is why the tests
    // release it even where they expected null: a failed expectation should not also keep the
    // device from going away.
    static neighbour *entry(u32 ip, net_device *d) { return neigh_lookup(&arp_tbl, &ip, d); }

    // Decodes a sent frame and answers false if it is shorter than 42 bytes or its type is not
    // ARP. out may be partly filled in that case, so a test has to check the result first.
    static bool seen(const skbuff *skb, arp_seen *out)
    {
        if (skb->len < 14 + 28)
            return false;
        const u8 *p = skb->data;
        memcpy(out->eth_dst, p, 6);
        if (p[12] != 0x08 || p[13] != 0x06)
            return false;
        p += 14;
        out->op = (u16)(p[6] << 8 | p[7]);
        memcpy(out->sha, p + 8, 6);
        memcpy(&out->sip, p + 14, 4);
        memcpy(out->tha, p + 18, 6);
        memcpy(&out->tip, p + 24, 4);
        return true;
    }

    sock ksk{};
    std::vector<net_device *> devs;
    net_device *dev = nullptr;
    in_device *in_dev = nullptr;
};

TEST_F(Arp, request_is_built_with_broadcast_and_empty_target)
{
    // With no hardware addresses given, the frame goes to the broadcast address, the sender is the
    // device's own address and the target stays zero, as a request does not know it yet.
    skbuff *skb = arp_create(ARPOP_REQUEST, ETH_P_ARP, ip4(192, 0, 2, 2), dev, ip4(192, 0, 2, 1), nullptr,
                             nullptr, nullptr);
    ASSERT_NE(skb, nullptr);
    ASSERT_EQ(skb->len, 14u + 28u);
    arp_seen s;
    ASSERT_TRUE(seen(skb, &s));
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 zero[6] = {};
    EXPECT_EQ(memcmp(s.eth_dst, bcast, 6), 0);
    EXPECT_EQ(memcmp(skb->data + 6, dev->dev_addr, 6), 0);
    // Hardware type 1, protocol 0x0800, address lengths 6 and 4, operation 1, all in network
    // order.
    const u8 fixed[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    EXPECT_EQ(memcmp(skb->data + 14, fixed, 8), 0);
    EXPECT_EQ(memcmp(s.sha, dev->dev_addr, 6), 0);
    EXPECT_EQ(s.sip, ip4(192, 0, 2, 1));
    EXPECT_EQ(memcmp(s.tha, zero, 6), 0);
    EXPECT_EQ(s.tip, ip4(192, 0, 2, 2));
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_ARP));
    kfree_skb(skb);
}

TEST_F(Arp, multicast_addresses_map_by_device_type)
{
    u8 ha[MAX_ADDR_LEN];
    ASSERT_EQ(arp_multicast_hwaddr(ip4(239, 129, 2, 3), ha, dev, 0), 0);
    // The second byte of the group is 129, or 0x81. Its top bit is dropped, which leaves 0x01
    // after the fixed 01:00:5e.
    const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(memcmp(ha, want, 6), 0);
    // Only the low 23 bits go over.
    ASSERT_EQ(arp_multicast_hwaddr(ip4(224, 255, 255, 255), ha, dev, 0), 0);
    // Here 255 becomes 0x7f for the same reason, while the last two bytes pass unchanged.
    const u8 want2[6] = {0x01, 0x00, 0x5e, 0x7f, 0xff, 0xff};
    EXPECT_EQ(memcmp(ha, want2, 6), 0);

    // A type without a mapping: its broadcast address when resolving, else refused.
    const unsigned short saved = dev->type;
    dev->type = 512;
    EXPECT_EQ(arp_multicast_hwaddr(ip4(239, 1, 1, 1), ha, dev, 0), -EINVAL);
    memset(ha, 0, sizeof(ha));
    EXPECT_EQ(arp_multicast_hwaddr(ip4(239, 1, 1, 1), ha, dev, 1), 0);
    EXPECT_EQ(memcmp(ha, dev->broadcast, dev->addr_len), 0);
    // GRE without a broadcast address carries the group itself.
    dev->type = ARPHRD_IPGRE;
    u8 saved_bc[4];
    memcpy(saved_bc, dev->broadcast, 4);
    // Four zero bytes are enough, because a GRE link address is an IPv4 address of 4 bytes.
    memset(dev->broadcast, 0, 4);
    ASSERT_EQ(arp_multicast_hwaddr(ip4(239, 1, 2, 3), ha, dev, 0), 0);
    const u32 grp = ip4(239, 1, 2, 3);
    EXPECT_EQ(memcmp(ha, &grp, 4), 0);
    memcpy(dev->broadcast, saved_bc, 4);
    dev->type = saved;
}

TEST_F(Arp, damaged_or_foreign_packets_are_dropped_and_learn_nothing)
{
    // With arp_accept on, the well-formed gratuitous reply of the last row
    // creates an entry; none of the damaged ones may.
    set_conf(in_dev, IPV4_DEVCONF_ARP_ACCEPT, 1);
    const u32 sip = ip4(192, 0, 2, 7);
    struct row {
        const char *what;
        u8 hln, pln;
        u16 hrd, pro, op;
        u32 tip;
        u8 pkttype;
        unsigned int cut;
        bool learns;
    } rows[] = {
        {"hardware length 7 on Ethernet", 7, 4, 1, 0x0800, 1, sip, PACKET_HOST, 0, false},
        {"protocol length 6", 6, 6, 1, 0x0800, 1, sip, PACKET_HOST, 0, false},
        {"cut short", 6, 4, 1, 0x0800, 1, sip, PACKET_HOST, 1, false},
        {"operation 3", 6, 4, 1, 0x0800, 3, sip, PACKET_HOST, 0, false},
        {"protocol not IPv4", 6, 4, 1, 0x86dd, 1, sip, PACKET_HOST, 0, false},
        {"hardware type AX.25 on Ethernet", 6, 4, 3, 0x0800, 1, sip, PACKET_HOST, 0, false},
        {"for another host", 6, 4, 1, 0x0800, 1, sip, PACKET_OTHERHOST, 0, false},
        {"looped back", 6, 4, 1, 0x0800, 1, sip, PACKET_LOOPBACK, 0, false},
        {"gratuitous (well formed)", 6, 4, 1, 0x0800, 2, sip, PACKET_BROADCAST, 0, true},
    };
    // All rows use the same sender and the same table, so the row that learns has to stay last:
    // its entry would remain and make a later row look as if it had learned too.
    for (const row &r : rows) {
        skbuff *skb = arp_frame(r.op, PEER_MAC, sip, PEER_MAC, r.tip, r.pkttype, r.hln, r.pln, r.hrd, r.pro, r.cut);
        (void)receive(skb);
        neighbour *n = entry(sip, dev);
        EXPECT_EQ(n != nullptr, r.learns) << r.what;
        if (n) {
            EXPECT_EQ(n->nud_state, NUD_STALE) << r.what;
            EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0) << r.what;
            neigh_release(n);
        }
        // The accepted packet is a reply, so it is not answered either.
        EXPECT_TRUE(arp_sent.empty()) << r.what;
    }
}

TEST_F(Arp, multicast_and_loopback_targets_are_dropped_unless_route_localnet)
{
    set_conf(in_dev, IPV4_DEVCONF_ARP_ACCEPT, 1);
    // A reply to a multicast or loopback target learns nothing.
    const u32 sip = ip4(192, 0, 2, 9);
    // The sender is a normal neighbour and arp_accept is on, so the target address alone decides
    // about the drop.
    EXPECT_EQ(receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(224, 0, 0, 1))), NET_RX_DROP);
    EXPECT_EQ(receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(127, 0, 0, 1))), NET_RX_DROP);
    neighbour *n = entry(sip, dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
    // route_localnet lets the loopback target through.
    set_conf(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
    // The same frame as the one just dropped; only the setting differs.
    EXPECT_EQ(receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(127, 0, 0, 1))), NET_RX_SUCCESS);
    n = entry(sip, dev);
    EXPECT_NE(n, nullptr);
    if (n)
        neigh_release(n);
}

TEST_F(Arp, probe_for_our_address_is_answered_to_the_prober_and_learns_nothing)
{
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(192, 0, 2, 1), PACKET_BROADCAST));
    // A sender address of 0 marks a probe from a host that checks whether an address is in use.
    // The reply has to go to its hardware address, as it has no IP address to look up.
    ASSERT_EQ(arp_sent.size(), 1u);
    arp_seen s;
    ASSERT_TRUE(seen(arp_sent[0], &s));
    EXPECT_EQ(s.op, ARPOP_REPLY);
    EXPECT_EQ(memcmp(s.eth_dst, PEER_MAC, 6), 0);
    EXPECT_EQ(memcmp(s.tha, PEER_MAC, 6), 0);
    EXPECT_EQ(memcmp(s.sha, dev->dev_addr, 6), 0);
    EXPECT_EQ(s.sip, ip4(192, 0, 2, 1));
    EXPECT_EQ(s.tip, 0u);
    // An entry for address 0 would come from taking the probe's empty sender field for a real
    // neighbour.
    neighbour *n = entry(0, dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);

    // A probe for an address that is not ours is not answered.
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(192, 0, 2, 50), PACKET_BROADCAST));
    // The count is still the one reply from above; the next check relies on this as well.
    EXPECT_EQ(arp_sent.size(), 1u);
    // arp_ignore 8 answers nothing at all.
    set_conf(in_dev, IPV4_DEVCONF_ARP_IGNORE, 8);
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(192, 0, 2, 1), PACKET_BROADCAST));
    EXPECT_EQ(arp_sent.size(), 1u);
}

TEST_F(Arp, probe_for_another_interfaces_address_obeys_arp_ignore)
{
    net_device *dev2 = add_dev("arp1", 2);
    ASSERT_EQ(add_addr(dev2, ip4(198, 51, 100, 1), 24), 0);
    // Default: any local address is answered on any interface.
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(198, 51, 100, 1), PACKET_BROADCAST));
    // arp_frame() puts each frame on arp0, so the request arrives on one interface and asks for
    // the address of the other.
    EXPECT_EQ(arp_sent.size(), 1u);
    // arp_ignore 1: only addresses of the receiving interface.
    set_conf(in_dev, IPV4_DEVCONF_ARP_IGNORE, 1);
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(198, 51, 100, 1), PACKET_BROADCAST));
    EXPECT_EQ(arp_sent.size(), 1u);
    (void)receive(arp_frame(ARPOP_REQUEST, PEER_MAC, 0, nullptr, ip4(192, 0, 2, 1), PACKET_BROADCAST));
    // The address of arp0 itself is still answered, so the setting narrows the choice and does not
    // silence the interface.
    EXPECT_EQ(arp_sent.size(), 2u);
}

TEST_F(Arp, arp_accept_decides_whether_unsolicited_packets_create_entries)
{
    // Requests take a route lookup; the in-kernel suite sends those. Here
    // the gratuitous packets are replies (target hardware = sender's).
    const u32 sip = ip4(192, 0, 2, 20);
    // Off: neither an unsolicited reply nor a gratuitous one creates one.
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(192, 0, 2, 1)));
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, PEER_MAC, sip, PACKET_BROADCAST));
    neighbour *n = entry(sip, dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);

    // On: a gratuitous reply to the broadcast address creates a stale entry.
    set_conf(in_dev, IPV4_DEVCONF_ARP_ACCEPT, 1);
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, PEER_MAC, sip, PACKET_BROADCAST));
    n = entry(sip, dev);
    ASSERT_NE(n, nullptr);
    // A broadcast reply shows only that the neighbour exists, so its address is kept but has to be
    // confirmed before it counts as reachable.
    EXPECT_EQ(n->nud_state, NUD_STALE);
    EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
    neigh_release(n);

    // On: a reply addressed to us from a unicast sender creates a reachable one.
    const u32 sip2 = ip4(192, 0, 2, 21);
    (void)receive(arp_frame(ARPOP_REPLY, OTHER_MAC, sip2, dev->dev_addr, ip4(192, 0, 2, 1)));
    n = entry(sip2, dev);
    ASSERT_NE(n, nullptr);
    // This reply was addressed to this host, which is enough to make the entry reachable at once.
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    neigh_release(n);

    // A gratuitous reply for a broadcast sender is not accepted.
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, ip4(192, 0, 2, 255), PEER_MAC, ip4(192, 0, 2, 255),
                            PACKET_BROADCAST));
    n = entry(ip4(192, 0, 2, 255), dev);
    // Either outcome is fine: an entry for the subnet's broadcast address may exist in its own
    // no-ARP state. What must not appear is the stale state that learning from the packet would
    // give.
    if (n) {
        EXPECT_NE(n->nud_state, NUD_STALE) << "a broadcast address learned from the wire";
        neigh_release(n);
    }
}

TEST_F(Arp, within_the_lock_time_the_first_reply_wins_unless_the_second_is_gratuitous)
{
    const u32 sip = ip4(192, 0, 2, 30);
    // Creates the entry beforehand, because arp_accept is off and replies then update existing
    // entries but make no new ones.
    neighbour *n = neigh_create(&arp_tbl, &sip, dev);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_NE(n, nullptr);

    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(192, 0, 2, 1)));
    EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);

    // 0.1 s later a different answer: the first stands.
    jiffies_64 += 10;
    (void)receive(arp_frame(ARPOP_REPLY, OTHER_MAC, sip, dev->dev_addr, ip4(192, 0, 2, 1)));
    EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);

    // A gratuitous reply (sender = target, target hardware = sender's) overrides.
    (void)receive(arp_frame(ARPOP_REPLY, OTHER_MAC, sip, OTHER_MAC, sip, PACKET_BROADCAST));
    EXPECT_EQ(memcmp(n->ha, OTHER_MAC, 6), 0);

    // Past the lock time an ordinary reply overrides too.
    jiffies_64 += 101;
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, sip, dev->dev_addr, ip4(192, 0, 2, 1)));
    EXPECT_EQ(memcmp(n->ha, PEER_MAC, 6), 0);
    neigh_release(n);
}

TEST_F(Arp, solicitation_broadcasts_then_the_entry_follows_the_answer)
{
    const u32 target = ip4(192, 0, 2, 40);
    neighbour *n = neigh_create(&arp_tbl, &target, dev);
    ASSERT_FALSE(IS_ERR(n));
    // A packet waiting for the entry starts resolution: one who-has.
    skbuff *pkt = alloc_skb(128, GFP_KERNEL);
    // Leaves room in front for the Ethernet header, which is added when the packet finally goes
    // out.
    skb_reserve(pkt, 64);
    // Set while the buffer is still empty, so that it marks the place where the IP header is about
    // to be written; resolution reads the source address from there.
    skb_reset_network_header(pkt);
    u8 *iph = static_cast<u8 *>(skb_put(pkt, 20));
    memset(iph, 0, 20);
    // Version 4 with a header of five 32-bit words, the 20 bytes reserved above. Source and
    // destination go to offsets 12 and 16.
    iph[0] = 0x45;
    const u32 src = ip4(192, 0, 2, 1);
    memcpy(iph + 12, &src, 4);
    memcpy(iph + 16, &target, 4);
    pkt->dev = dev;
    pkt->protocol = cpu_to_be16(0x0800);
    local_bh_disable();
    // 1 means that the caller must not send the packet now: the entry has taken it and keeps it
    // until an answer comes.
    EXPECT_EQ(neigh_event_send(n, pkt), 1);
    local_bh_enable();
    ASSERT_EQ(arp_sent.size(), 1u);
    arp_seen s;
    ASSERT_TRUE(seen(arp_sent[0], &s));
    EXPECT_EQ(s.op, ARPOP_REQUEST);
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(memcmp(s.eth_dst, bcast, 6), 0);
    EXPECT_EQ(s.sip, src) << "the waiting packet's local source";
    EXPECT_EQ(s.tip, target);

    // The answer makes the entry reachable and lets the packet go.
    (void)receive(arp_frame(ARPOP_REPLY, PEER_MAC, target, dev->dev_addr, src));
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // The first frame is the request, the second the waiting packet itself. Its destination is now
    // the learned address and its type 0x0800, so it is not one more ARP frame.
    ASSERT_EQ(arp_sent.size(), 2u);
    EXPECT_EQ(memcmp(arp_sent[1]->data, PEER_MAC, 6), 0);
    EXPECT_EQ(arp_sent[1]->data[12], 0x08);
    EXPECT_EQ(arp_sent[1]->data[13], 0x00);
    neigh_release(n);
}

TEST_F(Arp, entries_of_a_loopback_or_noarp_device_need_no_resolution)
{
    const u32 mc = ip4(239, 129, 2, 3);
    // Both entries are on the Ethernet device. The kind of address is what settles them at
    // creation: a multicast group gets its mapped address and the subnet's broadcast address gets
    // the device's, so no request is needed.
    neighbour *n = neigh_create(&arp_tbl, &mc, dev);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(n->nud_state, NUD_NOARP);
    const u8 want[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    EXPECT_EQ(memcmp(n->ha, want, 6), 0);
    neigh_release(n);
    const u32 bc = ip4(192, 0, 2, 255);
    n = neigh_create(&arp_tbl, &bc, dev);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_EQ(n->nud_state, NUD_NOARP);
    EXPECT_EQ(memcmp(n->ha, dev->broadcast, 6), 0);
    neigh_release(n);
}

// The legacy request record, as the ioctl copies it from the user.
arpreq make_req(u32 ip, int flags, const char *devname, const u8 *mac = nullptr, u32 mask = 0)
{
    arpreq r;
    // Fields that a caller leaves out have to read as zero, in particular the hardware family when
    // mac is null and the device name when devname is.
    memset(&r, 0, sizeof(r));
    auto *pa = reinterpret_cast<sockaddr_in *>(&r.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = ip;
    if (mac) {
        r.arp_ha.sa_family = ARPHRD_ETHER;
        memcpy(r.arp_ha.sa_data, mac, 6);
    }
    r.arp_flags = flags;
    // Written even when ATF_NETMASK is not among the flags; the mask has a meaning only together
    // with that flag.
    reinterpret_cast<sockaddr_in *>(&r.arp_netmask)->sin_addr.s_addr = mask;
    if (devname)
        strncpy(r.arp_dev, devname, sizeof(r.arp_dev));
    return r;
}

TEST_F(Arp, legacy_requests_check_rights_and_arguments)
{
    // Each row spoils one thing in an otherwise usable request, so the error tells which check
    // refused it.
    struct row {
        const char *what;
        unsigned int cmd;
        arpreq r;
        bool capable;
        int err;
    } rows[] = {
        {"unknown command", 0x8956, make_req(ip4(192, 0, 2, 5), 0, "arp0"), true, -EINVAL},
        {"delete unprivileged", SIOCDARP, make_req(ip4(192, 0, 2, 5), 0, "arp0"), false, -EPERM},
        {"set unprivileged", SIOCSARP, make_req(ip4(192, 0, 2, 5), ATF_PERM, "arp0", PEER_MAC), false, -EPERM},
        {"not IPv4", SIOCGARP, [] {
             arpreq r = make_req(ip4(192, 0, 2, 5), 0, "arp0");
             r.arp_pa.sa_family = 10;
             return r;
         }(),
         true, -EPFNOSUPPORT},
        {"netmask without publish", SIOCSARP, make_req(ip4(192, 0, 2, 5), ATF_NETMASK, "arp0", PEER_MAC), true,
         -EINVAL},
        {"published /24", SIOCSARP,
         make_req(ip4(192, 0, 2, 0), ATF_PUBL | ATF_NETMASK, "arp0", PEER_MAC, ip4(255, 255, 255, 0)), true,
         -EINVAL},
        {"get without device", SIOCGARP, make_req(ip4(192, 0, 2, 5), 0, nullptr), true, -ENODEV},
        {"no such device", SIOCGARP, make_req(ip4(192, 0, 2, 5), 0, "nosuch0"), true, -ENODEV},
        {"complete with the wrong family", SIOCSARP, [] {
             arpreq r = make_req(ip4(192, 0, 2, 5), ATF_COM, "arp0", PEER_MAC);
             // ATF_COM says that the hardware address is filled in, so its family has to match the
             // type of the device, which is Ethernet.
             r.arp_ha.sa_family = 24;
             return r;
         }(),
         true, -EINVAL},
        {"get of an absent entry", SIOCGARP, make_req(ip4(192, 0, 2, 5), 0, "arp0"), true, -ENXIO},
    };
    // Not const, because a get request writes its answer into the record.
    for (row &r : rows) {
        // Set for this one call and restored right after it, so that a refused row does not change
        // the rights of the next.
        seam_capable = r.capable;
        EXPECT_EQ(arp_legacy_ioctl(&init_net, r.cmd, &r.r), r.err) << r.what;
        seam_capable = true;
    }
    // Nothing of the refused requests reached the table.
    neighbour *n = entry(ip4(192, 0, 2, 5), dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
}

TEST_F(Arp, a_permanent_entry_set_reads_back_with_its_flags_and_is_deleted)
{
    arpreq set = make_req(ip4(192, 0, 2, 6), ATF_PERM, "arp0", PEER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &set), 0);
    arpreq get = make_req(ip4(192, 0, 2, 6), 0, "arp0");
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCGARP, &get), 0);
    // ATF_COM comes back although only ATF_PERM was set: a permanent entry has a usable hardware
    // address, so it reads as complete. Together they are the 0x6 seen in the proc listing.
    EXPECT_EQ(get.arp_flags, ATF_PERM | ATF_COM);
    EXPECT_EQ(get.arp_ha.sa_family, ARPHRD_ETHER);
    EXPECT_EQ(memcmp(get.arp_ha.sa_data, PEER_MAC, 6), 0);
    EXPECT_STREQ(get.arp_dev, "arp0");
    neighbour *n = entry(ip4(192, 0, 2, 6), dev);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    neigh_release(n);

    // A complete, not permanent entry is stale and reads back as 0x2.
    arpreq set2 = make_req(ip4(192, 0, 2, 8), ATF_COM, "arp0", OTHER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &set2), 0);
    arpreq get2 = make_req(ip4(192, 0, 2, 8), 0, "arp0");
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCGARP, &get2), 0);
    EXPECT_EQ(get2.arp_flags, ATF_COM);

    arpreq del = make_req(ip4(192, 0, 2, 6), 0, "arp0");
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &del), 0);
    n = entry(ip4(192, 0, 2, 6), dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
    // The second delete finds nothing, which shows that the first one removed the entry and did
    // not just mark it.
    EXPECT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &del), -ENXIO);
}

TEST_F(Arp, published_requests_make_and_remove_proxy_entries_and_the_proxy_setting)
{
    const u32 ip = ip4(192, 0, 2, 77);
    arpreq pub = make_req(ip, ATF_PUBL, "arp0", PEER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &pub), 0);
    // Published addresses live in a proxy table of their own, separate from the neighbour entries.
    // The final 0 asks for a lookup only; otherwise the check could create what it is looking for.
    EXPECT_NE(pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 0), nullptr);
    // The same record deletes it, because ATF_PUBL in its flags directs the request to the proxy
    // table.
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &pub), 0);
    EXPECT_EQ(pneigh_lookup(&arp_tbl, &init_net, &ip, dev, 0), nullptr);

    // Netmask 0 switches proxy_arp of the interface on and off.
    arpreq all = make_req(ip, ATF_PUBL | ATF_NETMASK, "arp0", PEER_MAC, 0);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &all), 0);
    EXPECT_EQ(in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1], 1);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &all), 0);
    EXPECT_EQ(in_dev->cnf.data[IPV4_DEVCONF_PROXY_ARP - 1], 0);
}

TEST_F(Arp, invalidation_keeps_valid_entries_unless_forced)
{
    arpreq set = make_req(ip4(192, 0, 2, 12), ATF_COM, "arp0", PEER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &set), 0);
    // The entry is stale but still holds a valid address, so the unforced call leaves it in place
    // and still returns 0; the lookup below is what tells the difference.
    EXPECT_EQ(arp_entry_invalidate(dev, ip4(192, 0, 2, 12), false), 0);
    neighbour *n = entry(ip4(192, 0, 2, 12), dev);
    ASSERT_NE(n, nullptr);
    neigh_release(n);
    EXPECT_EQ(arp_entry_invalidate(dev, ip4(192, 0, 2, 12), true), 0);
    n = entry(ip4(192, 0, 2, 12), dev);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
    // An address that has no entry is an error even when forced.
    EXPECT_EQ(arp_entry_invalidate(dev, ip4(192, 0, 2, 13), true), -ENXIO);
}

TEST_F(Arp, proc_lists_entries_and_proxies_in_fixed_columns)
{
    arpreq perm = make_req(ip4(192, 0, 2, 6), ATF_PERM, "arp0", PEER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &perm), 0);
    const u32 sip = ip4(192, 0, 2, 2);
    // The entry is made first so that the reply has something to update, since arp_accept is off.
    neighbour *n = neigh_create(&arp_tbl, &sip, dev);
    ASSERT_FALSE(IS_ERR(n));
    (void)receive(arp_frame(ARPOP_REPLY, OTHER_MAC, sip, dev->dev_addr, ip4(192, 0, 2, 1)));
    neigh_release(n);
    // No-ARP entries and entries in no state are left out; unresolved ones
    // show no flags.
    const u32 pending = ip4(192, 0, 2, 3), mc = ip4(239, 1, 1, 1), idle = ip4(192, 0, 2, 4);
    neighbour *p1 = neigh_create(&arp_tbl, &pending, dev);
    neighbour *p2 = neigh_create(&arp_tbl, &mc, dev);
    neighbour *p3 = neigh_create(&arp_tbl, &idle, dev);
    // Written directly, so no request goes out and no timer is started; for the same reason it is
    // put back to NUD_NONE before the release at the end. p3 is left as created, in no state.
    p1->nud_state = NUD_INCOMPLETE;
    arpreq pub = make_req(ip4(192, 0, 2, 99), ATF_PUBL, "arp0", PEER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &pub), 0);

    const std::string text = arp_listing(0);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // heading is the first line.
    EXPECT_EQ(text.rfind("IP address       HW type     Flags       HW address            Mask     Device\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("192.0.2.6        0x1         0x6         02:aa:00:00:00:02     *        arp0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("192.0.2.2        0x1         0x2         02:bb:00:00:00:03     *        arp0\n"),
              std::string::npos)
        << text;
    // 0xc is published and permanent together. The hardware column is zero although the request
    // named an address, because a proxy entry stores none.
    EXPECT_NE(text.find("192.0.2.99       0x1         0xc         00:00:00:00:00:00     *        arp0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("192.0.2.3        0x1         0x0         00:00:00:00:00:00     *        arp0\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("239.1.1.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("192.0.2.4 "), std::string::npos) << text;
    // The heading, three neighbour entries and one proxy entry.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    // A reader resuming at a position sees the rest, from that line on.
    for (loff_t from = 1; from <= 5; from++) {
        // Finds the start of the line with number from by passing that many line ends. At 1 the
        // heading is gone; at 5 the offset equals the length of the text, so the expected rest is
        // empty.
        size_t at = 0;
        for (loff_t i = 0; i < from; i++)
            at = text.find('\n', at) + 1;
        EXPECT_EQ(arp_listing(from), text.substr(at)) << from;
    }
    p1->nud_state = NUD_NONE;
    neigh_release(p1);
    neigh_release(p2);
    neigh_release(p3);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &pub), 0);
}

} // namespace

TEST_F(Arp, requests_on_a_point_to_point_link_address_its_one_entry)
{
    net_device *p2p = add_dev("arp1", 2);
    // Set before any entry exists on the device, as it decides under which address entries are
    // stored.
    p2p->flags |= IFF_POINTOPOINT;
    ASSERT_EQ(add_addr(p2p, ip4(198, 51, 100, 1), 24), 0);
    arpreq a = make_req(ip4(198, 51, 100, 7), ATF_PERM, "arp1", PEER_MAC);
    arpreq b = make_req(ip4(198, 51, 100, 9), ATF_PERM, "arp1", OTHER_MAC);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &a), 0);
    ASSERT_EQ(arp_legacy_ioctl(&init_net, SIOCSARP, &b), 0);
    // Both requests landed on the link's entry, found where transmit looks.
    neighbour *n = entry(0, p2p);
    ASSERT_NE(n, nullptr);
    // The second request replaced the address that the first had set, since both ended at the same
    // entry under address 0.
    EXPECT_EQ(memcmp(n->ha, OTHER_MAC, 6), 0);
    neigh_release(n);
    // Walks all 1 << hash_shift buckets and counts the entries of this device, since a lookup by
    // address could miss an extra one stored under .7 or .9.
    size_t on_link = 0;
    neigh_hash_table *nht = arp_tbl.nht;
    for (u32 c = 0; c < (1u << nht->hash_shift); c++)
        for (neighbour *e = nht->hash_buckets[c]; e; e = e->next)
            on_link += e->dev == p2p;
    EXPECT_EQ(on_link, 1u);
    // Names .7 although .9 was set last; on this link either address leads to the one entry, so it
    // is gone afterwards.
    arpreq del = make_req(ip4(198, 51, 100, 7), 0, "arp1");
    EXPECT_EQ(arp_legacy_ioctl(&init_net, SIOCDARP, &del), 0);
    n = entry(0, p2p);
    EXPECT_EQ(n, nullptr);
    if (n)
        neigh_release(n);
}
