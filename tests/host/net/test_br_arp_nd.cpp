// The bridge's ARP and neighbour-discovery proxy over a registered bridge
// with three ports, real interface records and the ARP table: what is
// answered, with which addresses and tags, and which ports still see the
// request. Also the placeholder route, the bridge's forward-path step and
// the sysfs files' stores.
#include "fib_fixture.h"
#include "br_host.h"
#include "ipv6_core_fake.h"
#include "support/percpu_fixture.h"
#include "seam/seam_sched.h"
#include <net/br_private.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/ipv6_stubs.h>
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/dev_path.h>
#include <morvu/device.h>
#include <morvu/checksum.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <uapi/route_msg.h>

namespace {

// Feeds hand-built ARP and IPv6 neighbour frames to the bridge's receive handler and judges the
// bridge by what its ports transmit. port_xmit() appends each transmitted frame to the global list
// sent, and the tests count copies per port or pick the replies out of it, clearing the list
// between cases. The BrArpNd fixture builds a bridge with three forwarding ports under the rtnl
// lock, and its teardown removes them and restores the shared state it replaced. BrSysfs reuses
// that bridge but calls the attribute stores and shows directly; the stores take the rtnl lock
// themselves, so the caller must not hold it unless the refusal is what is being tested.
struct sent_frame {
    int ifindex;
    bool tagged;
    u16 tci;
    std::vector<u8> bytes;
};
// In order of transmission. Pointers into this list, such as those arp_replies() returns, stop
// being valid when it is cleared or grows.
std::vector<sent_frame> sent;

// Transmit hook of the test ports. It owns the buffer it is given and reports NETDEV_TX_OK, so it
// has to free it.
int port_xmit(skbuff *skb, net_device *dev)
{
    sent_frame f{dev->ifindex, (bool)skb->vlan_tag_present, skb->vlan_tci, {}};
    f.bytes.resize(skb->len);
    // skb_copy_bits also gathers page fragments, so a frame that is not linear is recorded whole.
    EXPECT_EQ(skb_copy_bits(skb, 0, f.bytes.data(), (int)skb->len), 0);
    // A tag the core put in-band counts as the tag; the frame is kept as without it.
    if (!f.tagged && f.bytes.size() >= 18 && get_unaligned_be16(&f.bytes[12]) == 0x8100) {
        f.tagged = true;
        f.tci = get_unaligned_be16(&f.bytes[14]);
        // Dropping bytes 12 to 15 moves the inner protocol back to offset 12. A tagged ARP frame
        // with 0x8100, the tag and 0x0806 then has 0x0806 where arp_replies() looks for it.
        f.bytes.erase(f.bytes.begin() + 12, f.bytes.begin() + 16);
    }
    sent.push_back(std::move(f));
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
int port_open(net_device *) { return 0; }
// Opening and stopping share one function, as neither has work to do and both report success.
constexpr netdev_ops port_ops = {.ndo_open = port_open, .ndo_stop = port_open, .ndo_start_xmit = port_xmit};
void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

constexpr u8 R_MAC[6] = {0x02, 0, 0, 0, 0x0a, 0x01}; // requester behind port 0
constexpr u8 S_MAC[6] = {0x02, 0, 0, 0, 0x0b, 0x01}; // station behind port 1
// Differs from R_MAC so that the destination of a neighbour reply tells whether the option or the
// frame's source was used. It also serves as an address the bridge has not learnt.
constexpr u8 SLLA_MAC[6] = {0x02, 0, 0, 0, 0x0c, 0x01};
const u32 R_IP = ip4(192, 0, 2, 10), S_IP = ip4(192, 0, 2, 51);
constexpr u16 Q = 0x8100;

// Gives 2001:db8::last, an address in the prefix reserved for documentation.
in6_addr v6(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[2] = 0x0d;
    a.s6_addr[3] = 0xb8;
    a.s6_addr[15] = last;
    return a;
}

// ND through a table that has the neighbour-discovery table, as IPv6 leaves it.
ipv6_stub_ops nd_stub;

// The vectors pdevs and ports are filled together, so one index names a device and its bridge
// port. VLAN devices made during a test go into vlans, from which TearDown unregisters them.
class BrArpNd : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;
    std::vector<net_device *> vlans;
    const ipv6_stub_ops *saved_stub = nullptr;
    decltype(softnet.processed) processed_before = 0;

    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }

    void SetUp() override
    {
        percpu_lasting_memory();
        arp_host_table_start();
        // The fake discovery table is started once per process, because TearDown empties it but
        // does not shut it down.
        static bool nd_started;
        if (!nd_started) {
            nd_started = true;
            ipv6_fake_nd_start();
        }
        br_host_fdb_cache();
        // Registered ahead of the devices so that their events reach it. The bridge's IPv4 record,
        // which snooper_users() reads, depends on these events.
        ASSERT_EQ(register_netdevice_notifier(&in_device_netdev_event), 0);
        // Frames delivered up the bridge count as processed; later suites
        // read the count from zero.
        processed_before = softnet.processed;
        saved_stub = ipv6_stub;
        // The changes go into a private copy and the pointer is swapped, so the table found at the
        // start stays untouched and TearDown can simply put its address back.
        nd_stub = *ipv6_stub;
        nd_stub.nd_tbl = &nd_tbl;
        ipv6_stub = &nd_stub;
        sent.clear();
        seam_log_clear();
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "bra%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // The bridge's VLAN handler is called by hand, after the device is registered and before
        // it is brought up or gets ports. TearDown makes the matching NETDEV_UNREGISTER call.
        ASSERT_EQ(br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr), 0);
        ASSERT_EQ(dev_change_flags(brdev, brdev->flags | IFF_UP, nullptr), 0);
        for (u8 i = 0; i < 3; i++) {
            net_device *d = alloc_netdev(0, "bap%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x10, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            ASSERT_EQ(dev_change_flags(d, d->flags | IFF_UP, nullptr), 0);
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            bridge_port *p = br_port_get_rtnl(d);
            // Set by hand so that frames pass at once, without waiting for the forward delay.
            p->state = BR_STATE_FORWARDING;
            pdevs.push_back(d);
            ports.push_back(p);
        }
        rtnl_unlock();
        // Cleared a second time, because bringing the bridge and its ports up may already have
        // sent frames.
        sent.clear();
    }

    void TearDown() override
    {
        // Put back here as well, in case a test stopped at a failed assertion after taking the
        // right away.
        seam_capable = true;
        rtnl_lock();
        // The VLAN devices have brdev as their real device, so they must go while it is still
        // registered.
        for (net_device *v : vlans)
            vlan_dev_unregister(v, nullptr);
        vlans.clear();
        for (net_device *d : pdevs) {
            // A port leaves the bridge before its device is unregistered and freed; the other
            // order would leave the bridge with a port on a dead device.
            EXPECT_EQ(br_port_release(br, d), 0);
            unregister_netdevice(d);
            free_netdev(d);
        }
        // Entries made by neigh_add() name the bridge or a VLAN device, so they are dropped before
        // brdev is unregistered.
        neigh_ifdown(&arp_tbl, nullptr);
        neigh_ifdown(&nd_tbl, nullptr);
        ipv6_fake_attach(brdev, false);
        (void)br_vlan_bridge_event_handler(brdev, NETDEV_UNREGISTER, nullptr);
        br_fdb_delete_bridge_own(br);
        unregister_netdevice(brdev);
        rtnl_unlock();
        // Entries and ports removed above may be freed by RCU callbacks; these are run out before
        // the shared state is put back.
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        ipv6_fake_reset();
        EXPECT_EQ(unregister_netdevice_notifier(&in_device_netdev_event), 0);
        ipv6_stub = saved_stub;
        softnet.processed = processed_before;
        // A kernel warning logged during the test fails it even when its own checks passed, unless
        // the test cleared the log afterwards.
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }

    // Takes the rtnl lock itself, so it must be called without it.
    void set_flags(int port, u32 mask, bool on)
    {
        rtnl_lock();
        // The mask is widened to the type of flags before it is inverted. An inverted 32-bit value
        // would be zero-extended and would clear the upper half of a 64-bit flags word too.
        if (on)
            ports[port]->flags |= mask;
        else
            ports[port]->flags &= ~(unsigned long)mask;
        // Changing the bits alone does not update the bridge-wide option; this call, told which
        // bits changed, brings it into line with the ports.
        br_port_flags_changed(ports[port], mask);
        rtnl_unlock();
    }

    // Enters an address as if a frame from it had come in on the port, then confirms it is there,
    // since a silently missing entry would make the "not answered" cases pass for the wrong
    // reason.
    void learn(int port, const u8 *mac, u16 vid = 0)
    {
        rcu_read_lock();
        br_fdb_learn(br, ports[port], mac, vid, 0);
        rcu_read_unlock();
        ASSERT_NE(br_fdb_lookup(br, mac, vid), nullptr);
    }

    // Creates an entry in the given table and puts it straight into the wanted state. The table
    // keeps the entry after the local reference is released.
    void neigh_add(neigh_table *tbl, const void *key, net_device *dev, const u8 *mac, u8 state, u8 flags = 0)
    {
        neighbour *n = neigh_create(tbl, key, dev);
        ASSERT_FALSE(IS_ERR(n));
        if (tbl == &nd_tbl) {
            // The fake discovery table has no output operations to update through.
            memcpy(n->ha, mac, ETH_ALEN);
            n->nud_state = state;
        } else {
            // The administrative override lets a case set states such as NUD_FAILED directly,
            // without a resolution having to take place.
            ASSERT_EQ(neigh_update(n, mac, state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
        }
        n->flags |= flags;
        neigh_release(n);
    }

    // A frame arriving on a port as the receive core hands it over.
    void receive(int port, std::vector<u8> frame, int tci = -1)
    {
        // The 64 extra bytes give 32 in front of the frame, for headers or a tag to be pushed, and
        // 32 behind it.
        skbuff *skb = alloc_skb((unsigned int)frame.size() + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        memcpy(skb_put(skb, (unsigned int)frame.size()), frame.data(), frame.size());
        skb->dev = pdevs[port];
        // eth_type_trans() takes the Ethernet header off the front, so the network header set next
        // points at the ARP or IPv6 header.
        skb->protocol = eth_type_trans(skb, pdevs[port]);
        skb_reset_network_header(skb);
        // A tag is handed over beside the frame and not inside it. The test is for 0 or more, so
        // that tag value 0 stays distinct from -1, which means untagged.
        if (tci >= 0)
            __vlan_hwaccel_put_tag(skb, cpu_to_be16(Q), (u16)tci);
        rcu_read_lock();
        local_bh_disable();
        // The handler gets the address of the pointer, as it may change it. On RX_HANDLER_PASS the
        // buffer is still the caller's and is freed here; otherwise the bridge has taken it.
        if (br_rx_handler(&skb) == RX_HANDLER_PASS)
            kfree_skb(skb);
        local_bh_enable();
        rcu_read_unlock();
    }

    // Builds a 42-byte broadcast frame, 14 of Ethernet and 28 of ARP. The target hardware address
    // at offset 18 stays zero, and op also allows a reply to be built.
    std::vector<u8> arp_request(u16 op, const u8 *sha, u32 sip, u32 tip)
    {
        std::vector<u8> f(14 + 28);
        memset(f.data(), 0xff, 6);
        memcpy(&f[6], sha, 6);
        put_unaligned_be16(ETH_P_ARP, &f[12]);
        u8 *a = &f[14];
        put_unaligned_be16(1, a);
        put_unaligned_be16(ETH_P_IP, a + 2);
        a[4] = 6;
        a[5] = 4;
        put_unaligned_be16(op, a + 6);
        memcpy(a + 8, sha, 6);
        // Stored without a byte swap, in the same form in which these addresses are used as ARP
        // table keys.
        put_unaligned<u32>(sip, a + 14);
        put_unaligned<u32>(tip, a + 24);
        return f;
    }

    // Counts frames of whatever kind. A flood does not go back out of the port it came in on, so a
    // frame on the asking port is an answer.
    int copies_on(int port) const
    {
        int n = 0;
        for (const sent_frame &f : sent)
            n += f.ifindex == pdevs[port]->ifindex;
        return n;
    }

    // The ARP replies sent, by port.
    std::vector<const sent_frame *> arp_replies() const
    {
        // The operation field lies at 14 + 6 = 20; the size test comes first so that short frames
        // are not read past their end.
        std::vector<const sent_frame *> r;
        for (const sent_frame &f : sent)
            if (f.bytes.size() >= 42 && get_unaligned_be16(&f.bytes[12]) == ETH_P_ARP &&
                get_unaligned_be16(&f.bytes[20]) == ARPOP_REPLY)
                r.push_back(&f);
        return r;
    }

    // Makes a VLAN device on the bridge, such as "bra.10" for 10. It takes the rtnl lock itself
    // and leaves the removal to TearDown.
    net_device *add_vlan_dev(u16 vid)
    {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "bra.%u", vid);
        net_device *dev = alloc_netdev((int)sizeof(vlan_dev_info), name, NET_NAME_USER, vlan_dev_setup);
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_NE(dev, nullptr);
        dev->nd_net = &init_net;
        vlan_dev_info *v = vlan_dev_priv(dev);
        v->vlan_proto = cpu_to_be16(Q);
        v->vlan_id = vid;
        v->real_dev = brdev;
        v->flags = VLAN_FLAG_REORDER_HDR;
        rtnl_lock();
        EXPECT_EQ(vlan_dev_register(dev, nullptr), 0);
        rtnl_unlock();
        vlans.push_back(dev);
        return dev;
    }
};

TEST_F(BrArpNd, suppression_follows_the_ports_flags)
{
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    set_flags(2, BR_NEIGH_SUPPRESS, true);
    set_flags(1, BR_NEIGH_SUPPRESS, true);
    EXPECT_TRUE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    // Port 1 still suppresses, so the option has to outlive this change; it falls with the last
    // port's flag.
    set_flags(2, BR_NEIGH_SUPPRESS, false);
    EXPECT_TRUE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    set_flags(1, BR_NEIGH_SUPPRESS, false);
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    // The last suppressing port leaving takes suppression with it.
    set_flags(2, BR_NEIGH_SUPPRESS, true);
    rtnl_lock();
    ASSERT_EQ(br_port_release(br, pdevs[2]), 0);
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    ASSERT_EQ(br_port_enslave(br, pdevs[2], nullptr), 0);
    // Enslaving again creates a new port record, so the stored pointer has to be replaced.
    ports[2] = br_port_get_rtnl(pdevs[2]);
    rtnl_unlock();
}

TEST_F(BrArpNd, probes_and_announcements_are_not_answered_nor_flooded_to_suppressing_ports)
{
    // The station is known, so only the suppression rule keeps it quiet.
    learn(1, S_MAC);
    neigh_add(&arp_tbl, &S_IP, brdev, S_MAC, NUD_REACHABLE);
    set_flags(2, BR_NEIGH_SUPPRESS, true);
    struct {
        const char *what;
        u32 sip;
    } cases[] = {{"announcement", S_IP}, {"probe", 0}};
    // An announcement names its own address as sender and target, a probe has sender 0. Port 1
    // does not suppress and gets the flood, port 2 suppresses and gets nothing.
    for (const auto &c : cases) {
        sent.clear();
        receive(0, arp_request(ARPOP_REQUEST, R_MAC, c.sip, S_IP));
        EXPECT_TRUE(arp_replies().empty()) << c.what;
        EXPECT_EQ(copies_on(1), 1) << c.what;
        EXPECT_EQ(copies_on(2), 0) << c.what;
    }
    // Without suppression the same announcement floods everywhere.
    set_flags(2, BR_NEIGH_SUPPRESS, false);
    sent.clear();
    receive(0, arp_request(ARPOP_REQUEST, R_MAC, S_IP, S_IP));
    EXPECT_EQ(copies_on(1), 1);
    EXPECT_EQ(copies_on(2), 1);
}

TEST_F(BrArpNd, requests_answered_from_the_arp_table)
{
    learn(1, S_MAC);
    // flag_port says where the flag goes: the wifi and suppression flags on the station's port 1,
    // plain proxying on the asking port 0. In the last case of the first kind an answer also keeps
    // the request off port 1, while an answer through port 0's flag does not, hence the copy count
    // of 1 there.
    struct {
        const char *what;
        int flag_port;
        u32 flag;
        u8 nud;
        bool known_in_fdb;
        bool replied;
        int copies_port1;
    } cases[] = {
        {"wifi station reachable", 1, BR_PROXYARP_WIFI, NUD_REACHABLE, true, true, 0},
        {"wifi station stale is still valid", 1, BR_PROXYARP_WIFI, NUD_STALE, true, true, 0},
        {"wifi station failed", 1, BR_PROXYARP_WIFI, NUD_FAILED, true, false, 1},
        {"suppressing station port", 1, BR_NEIGH_SUPPRESS, NUD_REACHABLE, true, true, 0},
        {"proxyarp on the asking port", 0, BR_PROXYARP, NUD_REACHABLE, true, true, 1},
        {"no proxy flag", 1, 0, NUD_REACHABLE, true, false, 1},
        {"station unknown to the bridge", 1, BR_PROXYARP_WIFI, NUD_REACHABLE, false, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.flag)
            set_flags(c.flag_port, c.flag, true);
        // For the unknown station the ARP entry is valid but names an address no port has learnt,
        // so the bridge cannot place it behind a port and does not answer.
        const u8 *mac = c.known_in_fdb ? S_MAC : SLLA_MAC;
        neigh_add(&arp_tbl, &S_IP, brdev, mac, c.nud);
        sent.clear();
        receive(0, arp_request(ARPOP_REQUEST, R_MAC, R_IP, S_IP));
        auto replies = arp_replies();
        ASSERT_EQ(replies.size(), c.replied ? 1u : 0u);
        if (c.replied) {
            const sent_frame &f = *replies[0];
            EXPECT_EQ(f.ifindex, pdevs[0]->ifindex);
            EXPECT_FALSE(f.tagged);
            // In the reply the roles are swapped: offsets 8 and 14 hold the station's addresses as
            // sender, 18 and 24 the requester's as target.
            const u8 *e = f.bytes.data(), *a = e + 14;
            EXPECT_EQ(memcmp(e, R_MAC, 6), 0);     // to the requester
            EXPECT_EQ(memcmp(e + 6, S_MAC, 6), 0); // from the station
            EXPECT_EQ(memcmp(a + 8, S_MAC, 6), 0);
            EXPECT_EQ(get_unaligned<u32>(a + 14), S_IP);
            EXPECT_EQ(memcmp(a + 18, R_MAC, 6), 0);
            EXPECT_EQ(get_unaligned<u32>(a + 24), R_IP);
        }
        EXPECT_EQ(copies_on(1), c.copies_port1);
        // Port 2 carries no flag, so it sees the request whether or not it was answered.
        EXPECT_EQ(copies_on(2), 1);
        if (c.flag)
            set_flags(c.flag_port, c.flag, false);
        rtnl_lock();
        // Drops the entry, so that the next case starts with a new one and not with a leftover
        // state.
        neigh_ifdown(&arp_tbl, brdev);
        rtnl_unlock();
    }
}

TEST_F(BrArpNd, a_unicast_request_whose_arp_header_lies_in_a_fragment_is_still_forwarded)
{
    // Pulling the header reallocates the linear area under the receive path;
    // a unicast request (a renewal) is then looked up by its destination.
    learn(1, S_MAC);
    auto f = arp_request(ARPOP_REQUEST, R_MAC, R_IP, S_IP);
    // Replaces the broadcast destination with the station's address, which makes the request
    // unicast.
    memcpy(f.data(), S_MAC, 6);
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    // Leaves 14 bytes of tailroom, which the Ethernet header then fills. The 28 ARP bytes in the
    // fragment cannot be pulled in without a new linear area.
    skb_reserve(skb, (int)skb_tailroom(skb) - 14); // no room left behind the header
    memcpy(skb_put(skb, 14), f.data(), 14);
    struct page *pg = alloc_page(GFP_KERNEL);
    memcpy(page_address(pg), &f[14], f.size() - 14);
    skb_add_rx_frag(skb, 0, pg, 0, (int)(f.size() - 14), PAGE_SIZE);
    skb->dev = pdevs[0];
    skb->protocol = eth_type_trans(skb, pdevs[0]);
    skb_reset_network_header(skb);
    // The steps of receive() are repeated by hand because that helper builds linear buffers.
    rcu_read_lock();
    local_bh_disable();
    if (br_rx_handler(&skb) == RX_HANDLER_PASS)
        kfree_skb(skb);
    local_bh_enable();
    rcu_read_unlock();
    ASSERT_EQ(copies_on(1), 1);
    // Port 1 is known for the destination, so the frame goes there and is not flooded.
    EXPECT_EQ(copies_on(2), 0);
    EXPECT_EQ(memcmp(sent[0].bytes.data(), f.data(), f.size()), 0);
    // The sender was learnt correctly as well, although the header it is read from may have moved.
    EXPECT_NE(br_fdb_lookup(br, R_MAC, 0), nullptr);
}

TEST_F(BrArpNd, loopback_multicast_and_replies_are_left_alone)
{
    learn(1, S_MAC);
    set_flags(1, BR_PROXYARP_WIFI, true);
    const u32 lo = ip4(127, 0, 0, 1), mc = ip4(224, 0, 0, 5);
    // These entries exist and are permanent, so the missing answer is due to the kind of address
    // and not to a failed lookup. Likewise S_IP would be answered if the last frame were a
    // request.
    neigh_add(&arp_tbl, &lo, brdev, S_MAC, NUD_PERMANENT);
    neigh_add(&arp_tbl, &mc, brdev, S_MAC, NUD_PERMANENT);
    neigh_add(&arp_tbl, &S_IP, brdev, S_MAC, NUD_REACHABLE);
    for (auto req : {arp_request(ARPOP_REQUEST, R_MAC, R_IP, lo), arp_request(ARPOP_REQUEST, R_MAC, R_IP, mc),
                     arp_request(ARPOP_REPLY, R_MAC, R_IP, S_IP)}) {
        sent.clear();
        receive(0, req);
        EXPECT_EQ(copies_on(0), 0); // no answer
        EXPECT_EQ(copies_on(1), 1); // and the wifi port still sees it
    }
}

TEST_F(BrArpNd, the_request_arriving_in_the_default_vlan_gets_an_untagged_reply)
{
    // Filtering is switched on first. Ports 0 to 2 join VLAN 10 tagged, and the bridge itself
    // joins so that this VLAN also reaches the device above it.
    rtnl_lock();
    ASSERT_EQ(br_vlan_filter_set(br, 1), 0);
    bool changed;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(br_vlan_port_add(ports[i], 10, 0, &changed, nullptr), 0);
    ASSERT_EQ(br_vlan_bridge_add(br, 10, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
    rtnl_unlock();
    // Within a VLAN the neighbour is looked up on that VLAN's device, so each one gets its own
    // entry. VLAN 20 has no device and so gets no answer.
    net_device *v1 = add_vlan_dev(1), *v10 = add_vlan_dev(10);
    set_flags(1, BR_PROXYARP_WIFI, true);
    learn(1, S_MAC, 1);
    learn(1, S_MAC, 10);
    neigh_add(&arp_tbl, &S_IP, v1, S_MAC, NUD_REACHABLE);
    neigh_add(&arp_tbl, &S_IP, v10, S_MAC, NUD_REACHABLE);

    // 0x200a is priority 1 (top three bits) with VLAN 10 (low twelve bits). The reply must repeat
    // the whole value, so losing the priority would give 0x000a and fail.
    struct {
        const char *what;
        int tci; // -1: untagged, into the port's PVID 1
        bool replied, tagged;
    } cases[] = {
        {"untagged into the default vlan", -1, true, false},
        {"tagged with the default vlan", 1, true, false},
        {"tagged vlan 10", 0x200a, true, true},
        {"vlan 20 has no vlan device", 20, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        receive(0, arp_request(ARPOP_REQUEST, R_MAC, R_IP, S_IP), c.tci);
        auto replies = arp_replies();
        ASSERT_EQ(replies.size(), c.replied ? 1u : 0u);
        if (c.replied) {
            EXPECT_EQ(replies[0]->ifindex, pdevs[0]->ifindex);
            EXPECT_EQ(replies[0]->tagged, c.tagged);
            if (c.tagged) {
                EXPECT_EQ(replies[0]->tci, (u16)c.tci); // the request's whole tag, priority too
            }
        }
    }
}

// An IPv6 neighbour message in an Ethernet frame.
std::vector<u8> nd_frame(u8 type, const in6_addr &src, const in6_addr &dst, const in6_addr &target, u32 flags,
                         const u8 *slla)
{
    // 24 bytes are the 4-byte ICMPv6 header, 4 bytes of flags and the 16-byte target; the optional
    // address option adds 8. With it the whole frame is 14 + 40 + 32 = 86 bytes.
    const size_t icmp_len = 24 + (slla ? 8 : 0);
    std::vector<u8> f(14 + 40 + icmp_len);
    // The Ethernet destination is the multicast form for the target, 33:33:ff:00:00:xx, with the
    // target's last byte at the end. It stays that way for advertisements too, so these are also
    // flooded.
    f[0] = 0x33;
    f[1] = 0x33;
    f[2] = 0xff;
    f[5] = target.s6_addr[15];
    memcpy(&f[6], R_MAC, 6);
    put_unaligned_be16(ETH_P_IPV6, &f[12]);
    u8 *ip = &f[14];
    ip[0] = 0x6a; // traffic class 0xa0 in the low nibble and the next
    ip[1] = 0x00;
    put_unaligned_be16((u16)icmp_len, ip + 4);
    ip[6] = IPPROTO_ICMPV6;
    ip[7] = 255;
    memcpy(ip + 8, &src, 16);
    memcpy(ip + 24, &dst, 16);
    u8 *m = ip + 40;
    m[0] = type;
    // The checksum bytes before this stay 0; the cases below show a solicitation being answered
    // all the same.
    put_unaligned_be32(flags, m + 4);
    memcpy(m + 8, &target, 16);
    if (slla) {
        // Option type 1 is the source link-layer address. Its length counts units of 8 bytes, so 1
        // covers type, length and the six address bytes.
        m[24] = 1;
        m[25] = 1;
        memcpy(m + 26, slla, 6);
    }
    return f;
}

TEST_F(BrArpNd, neighbour_solicitations_answered_for_suppressing_ports)
{
    learn(1, S_MAC);
    set_flags(1, BR_NEIGH_SUPPRESS, true);
    const in6_addr s = v6(0x51), r = v6(0x10), local = v6(0x99);
    // The router mark on the entry is what puts the router bit into the advertisement checked
    // below.
    neigh_add(&nd_tbl, &s, brdev, S_MAC, NUD_REACHABLE, NTF_ROUTER);
    // Gives the bridge device this address of its own, for the case in which the host itself has
    // to answer.
    ipv6_fake_conf(brdev)->addrs.push_back({});
    memcpy(ipv6_fake_conf(brdev)->addrs.back().data(), &local, 16);
    in6_addr any{}, group = v6(0x51);
    group.s6_addr[0] = 0xff;

    // reply_to is the expected Ethernet destination: the option's address if the solicitation has
    // one, else the frame's source. copies_port1 tells whether suppression applied; a solicited
    // advertisement and an unknown target pass through it.
    struct {
        const char *what;
        u8 type;
        in6_addr src, target;
        u32 flags;
        const u8 *slla;
        bool answered;
        int copies_port1;
        const u8 *reply_to;
    } cases[] = {
        {"solicitation with a source option", 135, r, s, 0, SLLA_MAC, true, 0, SLLA_MAC},
        {"solicitation without options", 135, r, s, 0, nullptr, true, 0, R_MAC},
        {"duplicate address detection", 135, any, s, 0, SLLA_MAC, false, 0, nullptr},
        {"the host's own address", 135, r, local, 0, nullptr, false, 0, nullptr},
        {"unsolicited advertisement", 136, r, s, 1u << 29, nullptr, false, 0, nullptr},
        {"solicited advertisement", 136, r, s, 1u << 30, nullptr, false, 1, nullptr},
        {"unknown target", 135, r, v6(0x77), 0, nullptr, false, 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        // A solicitation is addressed to the multicast group, an advertisement to the requester's
        // address.
        receive(0, nd_frame(c.type, c.src, c.type == 135 ? group : r, c.target, c.flags, c.slla));
        const sent_frame *na = nullptr;
        for (const sent_frame &f : sent)
            if (f.ifindex == pdevs[0]->ifindex)
                na = &f;
        // Exactly the answered cases may show a frame on the asking port.
        ASSERT_EQ(na != nullptr, c.answered);
        EXPECT_EQ(copies_on(1), c.copies_port1);
        EXPECT_EQ(copies_on(2), 1);
        if (!na)
            continue;
        // The advertisement carries an address option of its own, so it is 32 bytes long even when
        // the solicitation had none and was only 24.
        ASSERT_EQ(na->bytes.size(), 14u + 40 + 32);
        const u8 *e = na->bytes.data(), *ip = e + 14, *m = ip + 40;
        EXPECT_EQ(memcmp(e, c.reply_to, 6), 0);
        EXPECT_EQ(memcmp(e + 6, S_MAC, 6), 0);
        EXPECT_EQ(get_unaligned_be16(e + 12), ETH_P_IPV6);
        // The traffic class is taken over from the solicitation, where 0x6a holds version 6 and
        // the upper half of 0xa0.
        EXPECT_EQ(ip[0], 0x6a);
        EXPECT_EQ(get_unaligned_be16(ip + 4), 32);
        EXPECT_EQ(ip[6], IPPROTO_ICMPV6);
        EXPECT_EQ(ip[7], 255);
        EXPECT_EQ(memcmp(ip + 8, &s, 16), 0);
        EXPECT_EQ(memcmp(ip + 24, &r, 16), 0);
        EXPECT_EQ(m[0], 136);
        EXPECT_EQ(m[1], 0);
        // Bits 31, 30 and 29, which add up to 0xe0000000.
        EXPECT_EQ(get_unaligned_be32(m + 4), 0xe0000000u); // router, solicited, override
        EXPECT_EQ(memcmp(m + 8, &s, 16), 0);
        EXPECT_EQ(m[24], 2);
        EXPECT_EQ(m[25], 1);
        EXPECT_EQ(memcmp(m + 26, S_MAC, 6), 0);
        // The checksum over the pseudo-header comes out right.
        EXPECT_EQ(csum_ipv6_magic(ip + 8, ip + 24, 32, IPPROTO_ICMPV6, csum_partial(m, 32, 0)), 0);
    }
}

TEST_F(BrArpNd, a_zero_length_option_ends_the_walk_without_an_answer)
{
    learn(1, S_MAC);
    set_flags(1, BR_NEIGH_SUPPRESS, true);
    const in6_addr s = v6(0x51), r = v6(0x10);
    neigh_add(&nd_tbl, &s, brdev, S_MAC, NUD_REACHABLE);
    in6_addr group = s;
    group.s6_addr[0] = 0xff;
    auto f = nd_frame(135, r, group, s, 0, SLLA_MAC);
    // This is the option's length byte: 14 of Ethernet, 40 of IPv6, then 24 + 1. A walk that
    // advances by the length would not move on from a zero.
    f[14 + 40 + 25] = 0;
    receive(0, f);
    EXPECT_EQ(copies_on(0), 0);
    EXPECT_EQ(copies_on(1), 0); // suppression still keeps the request away
}

TEST_F(BrArpNd, nd_message_check_copies_from_a_fragmented_buffer)
{
    auto f = nd_frame(135, v6(1), v6(2), v6(3), 0, nullptr);
    // Header in the linear area, the message in a page fragment.
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 16);
    // The linear area ends after 14 + 40 = 54 bytes, so no part of the 24-byte message lies in it.
    memcpy(skb_put(skb, 54), f.data(), 54);
    struct page *pg = alloc_page(GFP_KERNEL);
    memcpy(page_address(pg), &f[54], 24);
    skb_add_rx_frag(skb, 0, pg, 0, 24, PAGE_SIZE);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);
    skb_reset_network_header(skb);
    br_nd_msg scratch;
    const br_nd_msg *m = br_nd_msg_check(skb, &scratch);
    // Getting the address of scratch back proves that the message was copied. The result is
    // therefore valid only as long as the caller's scratch is.
    ASSERT_EQ(m, &scratch);
    EXPECT_EQ(m->type, 135);
    EXPECT_EQ(m->target.s6_addr[15], 3);
    // Code not 0, or any other type: not a neighbour message.
    ASSERT_EQ(skb_store_bits(skb, 40 + 1, "\x01", 1), 0);
    EXPECT_EQ(br_nd_msg_check(skb, &scratch), nullptr);
    kfree_skb(skb);
}

TEST_F(BrArpNd, fake_route_reports_the_device_mtu_and_keeps_its_metrics)
{
    // The route is embedded in the bridge record and shares its lifetime.
    dst *d = &br->fake_rtable.dst;
    EXPECT_EQ(d->dev, brdev);
    EXPECT_EQ(d->flags, 0x0012);
    EXPECT_EQ(atomic_read(&d->__refcnt), 1);
    EXPECT_TRUE(dst_metrics_read_only(d));
    rtnl_lock();
    ASSERT_EQ(dev_set_mtu(brdev, 9000), 0);
    rtnl_unlock();
    // The reported MTU follows the device at once, while the stored metric keeps 1500. The two are
    // read by different paths and may differ.
    EXPECT_EQ(d->ops->mtu(d), 9000u);
    EXPECT_EQ(dst_metric_raw(d, RTAX_MTU), 1500u);
    EXPECT_EQ(dst_metrics_write_ptr(d), nullptr); // a metric write has nowhere to go
    EXPECT_EQ(dst_metric_raw(d, RTAX_MTU), 1500u);
    EXPECT_EQ(dst_metric_raw(d, 1), 0u);
    EXPECT_EQ(d->ops->neigh_lookup(d, nullptr, &S_IP), nullptr);
    // A path MTU of 1280 is offered and ignored; the device's 9000 is still reported.
    d->ops->update_pmtu(d, nullptr, nullptr, 1280, false);
    EXPECT_EQ(d->ops->mtu(d), 9000u);
    EXPECT_EQ(d->ops->family, 2);
}

TEST_F(BrArpNd, forward_path_through_the_bridge_and_its_vlan_modes)
{
    learn(1, S_MAC);
    net_device_path_stack stack;
    ASSERT_EQ(dev_fill_forward_path(brdev, S_MAC, &stack), 0);
    // One step for the bridge and one for the port behind which the address was learnt.
    ASSERT_EQ(stack.num_paths, 2);
    EXPECT_EQ(stack.path[0].type, BR_DEV_PATH_BRIDGE);
    EXPECT_EQ(stack.path[0].dev, brdev);
    EXPECT_EQ(stack.path[1].dev, pdevs[1]);
    EXPECT_EQ(br_path_vlan_of(&stack.path[0])->mode, BR_PATH_VLAN_KEEP);
    EXPECT_EQ(dev_fill_forward_path(brdev, SLLA_MAC, &stack), -1); // not learnt

    rtnl_lock();
    ASSERT_EQ(br_vlan_filter_set(br, 1), 0);
    bool changed;
    // VLAN 10 leaves port 1 tagged and port 2 untagged, so the destination address alone selects
    // the tag handling in the cases.
    ASSERT_EQ(br_vlan_port_add(ports[1], 10, 0, &changed, nullptr), 0);
    ASSERT_EQ(br_vlan_port_add(ports[2], 10, BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr), 0);
    rtnl_unlock();
    learn(1, S_MAC, 1);
    learn(1, S_MAC, 10);
    learn(2, R_MAC, 10);

    // vlans_after follows the mode: adding a tag turns 0 into 1, removing one turns 1 into 0,
    // keeping leaves 1. With two tags already present a third has no room, so the call reports
    // -ENOSPC and the count stays 2.
    struct {
        const char *what;
        int num_vlans;
        u16 ctx_vid;
        const u8 *dst;
        int ret;
        u8 mode;
        int vlans_after;
    } cases[] = {
        {"untagged into the default vlan, tagged on the way out", 0, 0, S_MAC, 0, BR_PATH_VLAN_TAG, 1},
        {"vlan 10 tagged on the way out", 1, 10, S_MAC, 0, BR_PATH_VLAN_KEEP, 1},
        {"vlan 10 untagged on the way out", 1, 10, R_MAC, 0, BR_PATH_VLAN_UNTAG, 0},
        {"vlan 20 is not a member", 1, 20, S_MAC, -1, 0, 1},
        {"two vlans already on the path", 2, 0x999, S_MAC, -ENOSPC, BR_PATH_VLAN_TAG, 2},
    };
    // The station's port takes the default VLAN tagged, so the bridge must add a tag.
    rtnl_lock();
    ASSERT_EQ(br_vlan_port_add(ports[1], 1, 0, &changed, nullptr), 0);
    rtnl_unlock();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        net_device_path_ctx ctx = {};
        ctx.dev = brdev;
        memcpy(ctx.daddr, c.dst, 6);
        ctx.num_vlans = c.num_vlans;
        for (int i = 0; i < c.num_vlans; i++) {
            ctx.vlan[i].id = c.ctx_vid;
            // The outer of two is a provider tag: the bridge tags into its own.
            ctx.vlan[i].proto = cpu_to_be16(c.num_vlans == 2 ? 0x88a8 : Q);
        }
        net_device_path path = {};
        rcu_read_lock();
        const int ret = br_dev_forward_path(&ctx, &path);
        rcu_read_unlock();
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(ctx.num_vlans, c.vlans_after);
        // On -ENOSPC the chosen mode has already been written, so it is checked there too; for -1
        // it is not looked at.
        if (ret == 0 || ret == -ENOSPC) {
            EXPECT_EQ(br_path_vlan_of(&path)->mode, c.mode);
        }
    }
}

// sysfs stores and shows, called as the attribute operations are.
// Members of 224.0.0.106 on the bridge device.
int snooper_users(net_device *dev)
{
    // The result is -1 without an IPv4 record, 0 when the group is not joined, and otherwise the
    // number of users. Two members can thus be told from one. The list is walked under the rtnl
    // lock.
    const in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -1;
    for (const igmp_group *g = in_dev->mc_list; g; g = g->next_rcu)
        if (g->multiaddr == cpu_to_be32(0xe000006au))
            return g->users;
    return 0;
}

// A running, snooping bridge is a member of the all-snoopers group, so
// multicast routers' announcements reach it; it leaves with snooping or
// when it stops, and a second leave takes nobody else's membership.
TEST_F(BrArpNd, snooper_group_follows_snooping_and_the_device)
{
    rtnl_lock();
    EXPECT_EQ(snooper_users(brdev), 1) << "joined on opening";
    EXPECT_EQ(br_mcast_set_snooping(br, 0), 0);
    EXPECT_EQ(snooper_users(brdev), 0);
    EXPECT_EQ(br_mcast_set_snooping(br, 1), 0);
    EXPECT_EQ(snooper_users(brdev), 1);
    // The device is taken down with snooping still on, so the membership must go because of the
    // stop itself.
    ASSERT_EQ(dev_change_flags(brdev, brdev->flags & ~IFF_UP, nullptr), 0);
    EXPECT_EQ(snooper_users(brdev), 0) << "left on stopping";
    // Another member of the group; switching snooping off while stopped
    // leaves it alone.
    __ip_mc_inc_group(__in_dev_get_rtnl(brdev), cpu_to_be32(0xe000006au), GFP_KERNEL);
    EXPECT_EQ(br_mcast_set_snooping(br, 0), 0);
    // The remaining user is the one added by hand; a second leave by the bridge would have brought
    // this to 0.
    EXPECT_EQ(snooper_users(brdev), 1);
    __ip_mc_dec_group(__in_dev_get_rtnl(brdev), cpu_to_be32(0xe000006au), GFP_KERNEL);
    // Snooping comes back while the device is down, and the join follows on opening. The final
    // count of 1 shows that it was not made twice.
    EXPECT_EQ(br_mcast_set_snooping(br, 1), 0);
    ASSERT_EQ(dev_change_flags(brdev, brdev->flags | IFF_UP, nullptr), 0);
    EXPECT_EQ(snooper_users(brdev), 1);
    rtnl_unlock();
}

// Finds attributes by name in the bridge's own tables and calls them as a file access would.
// Writes return the count consumed or a negative error, reads return the text.
class BrSysfs : public BrArpNd {
protected:
    const brport_attribute *port_file(const char *name)
    {
        size_t n;
        const brport_attribute *files = br_port_sysfs_files(&n);
        for (size_t i = 0; i < n; i++)
            if (!strcmp(files[i].attr.name, name))
                return &files[i];
        ADD_FAILURE() << name;
        return nullptr;
    }
    const dev_attribute *bridge_file(const char *name)
    {
        size_t n;
        const dev_attribute *files = br_bridge_sysfs_files(&n);
        for (size_t i = 0; i < n; i++)
            if (!strcmp(files[i].attr.name, name))
                return &files[i];
        ADD_FAILURE() << name;
        return nullptr;
    }
    ssize_t port_write(int port, const char *name, const char *text)
    {
        attribute *a = const_cast<attribute *>(&port_file(name)->attr);
        // strlen() leaves out the terminating zero, so a fully accepted write returns the text's
        // length: "bap2\n" gives 5.
        return brport_ktype.sysfs_ops->store(&ports[port]->kobj, a, text, strlen(text));
    }
    std::string port_read(int port, const char *name)
    {
        char buf[4096];
        attribute *a = const_cast<attribute *>(&port_file(name)->attr);
        ssize_t n = brport_ktype.sysfs_ops->show(&ports[port]->kobj, a, buf);
        // An error is turned into text such as "error -22", so a failing read can be compared in
        // the same way as a value.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
    }
    ssize_t br_write(const char *name, const char *text)
    {
        const dev_attribute *a = bridge_file(name);
        return a->store(&brdev->dev, const_cast<dev_attribute *>(a), text, strlen(text));
    }
    std::string br_read(const char *name)
    {
        char buf[4096];
        const dev_attribute *a = bridge_file(name);
        ssize_t n = a->show(&brdev->dev, const_cast<dev_attribute *>(a), buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
    }
};

TEST_F(BrSysfs, port_files_parse_check_and_store)
{
    // The rows run in order on one port and build on each other: after a refused write the file
    // must still read what the last accepted one stored. Numbers take their base from the prefix,
    // so "0x20" reads back as 32 and "010" is octal 8, which a flag file stores as 1. An empty
    // line clears the backup port.
    struct {
        const char *file, *text;
        ssize_t ret;
        const char *reads;
    } cases[] = {
        {"priority", "0x20", 4, "32\n"},
        {"priority", "64", -ERANGE, "32\n"},
        {"priority", "zz", -EINVAL, "32\n"},
        {"path_cost", "65535", 5, "65535\n"},
        {"path_cost", "0", -ERANGE, "65535\n"},
        {"group_fwd_mask", "2", -EINVAL, "0x0\n"},
        {"group_fwd_mask", "0x4", 3, "0x4\n"},
        {"hairpin_mode", "7", 1, "1\n"},
        {"hairpin_mode", "0", 1, "0\n"},
        {"bpdu_filter", "010", 3, "1\n"},
        {"backup_port", "bap2\n", 5, "bap2\n"},
        {"backup_port", "nosuch", -ENOENT, "bap2\n"},
        {"backup_port", "\n", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
        EXPECT_EQ(port_write(0, c.file, c.text), c.ret);
        EXPECT_EQ(port_read(0, c.file), c.reads);
    }
    // The expected text joins "0x" with decimal digits, which equals the hexadecimal form for port
    // numbers below 10.
    EXPECT_EQ(port_read(0, "port_no"), "0x" + std::to_string(ports[0]->port_no) + "\n");
    // The flush file can be written but has no value to read.
    EXPECT_EQ(port_read(0, "flush"), "error " + std::to_string(-EINVAL));
}

TEST_F(BrSysfs, port_flag_writes_run_the_reaction_only_on_change)
{
    EXPECT_EQ(port_write(1, "neigh_suppress", "1"), 1);
    EXPECT_TRUE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    // Writing the same value again changes nothing but is accepted.
    br_opt_toggle(br, BROPT_NEIGH_SUPPRESS_ENABLED, false);
    // The option was switched off by hand behind the port's back. If the reaction ran for an
    // unchanged flag, it would see the suppressing port and switch the option on again.
    EXPECT_EQ(port_write(1, "neigh_suppress", "1"), 1);
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
    EXPECT_EQ(port_write(1, "neigh_suppress", "0"), 1);
    EXPECT_FALSE(br_opt_get(br, BROPT_NEIGH_SUPPRESS_ENABLED));
}

TEST_F(BrSysfs, port_flush_keeps_static_entries)
{
    learn(1, S_MAC);
    rtnl_lock();
    // A local entry on the same port, so the flush has one entry to remove and one to keep.
    ASSERT_EQ(br_fdb_local_insert(br, ports[1], SLLA_MAC, 0), 0);
    rtnl_unlock();
    EXPECT_EQ(port_write(1, "flush", "1"), 1);
    EXPECT_EQ(br_fdb_lookup(br, S_MAC, 0), nullptr);
    EXPECT_NE(br_fdb_lookup(br, SLLA_MAC, 0), nullptr);
}

TEST_F(BrSysfs, writes_need_the_right_and_the_free_lock)
{
    seam_capable = false;
    // The value 1 would otherwise be valid, so the refusal comes from the missing right.
    EXPECT_EQ(port_write(0, "priority", "1"), -EPERM);
    EXPECT_EQ(br_write("priority", "1"), -EPERM);
    EXPECT_EQ(br_write("group_addr", "01:80:c2:00:00:0e"), -EPERM);
    EXPECT_EQ(port_read(0, "priority"), "32\n"); // reads still work
    seam_capable = true;

    rtnl_lock(); // held elsewhere: the call is restarted, not waited for
    task_struct *t = get_current();
    // The restart path marks a signal as pending on the current task. The flags are put back after
    // each attempt so that the mark does not leak into later calls.
    const unsigned long saved = t->thread_flags;
    EXPECT_EQ(port_write(0, "priority", "1"), -ERESTARTNOINTR);
    EXPECT_TRUE(t->thread_flags & TIF_SIGPENDING_MASK);
    t->thread_flags = saved;
    EXPECT_EQ(br_write("priority", "1"), -ERESTARTNOINTR);
    t->thread_flags = saved;
    rtnl_unlock();
    // Both refused writes left the earlier values in place.
    EXPECT_EQ(port_read(0, "priority"), "32\n");
    EXPECT_EQ(br_read("priority"), "32768\n");
}

TEST_F(BrSysfs, bridge_files_parse_check_and_store)
{
    // Rows run in order and keep their effect. The priority is cut to 16 bits, so 65541 = 65536 +
    // 5 reads back as 5. The hash_elasticity write is accepted but has no effect on the 16 that is
    // read, and an on/off file turns 5 into 1.
    struct {
        const char *file, *text;
        ssize_t ret;
        const char *reads;
    } cases[] = {
        {"group_fwd_mask", "0x8", 3, "0x8\n"},
        {"group_fwd_mask", "0x3", -EINVAL, "0x8\n"},
        {"group_addr", "01:80:c2:00:00:03", -EINVAL, "01:80:c2:00:00:00\n"},
        {"group_addr", "01:80:c2:00:00:10", -EINVAL, "01:80:c2:00:00:00\n"},
        {"group_addr", "01:80:c2:00:00:0e", 17, "01:80:c2:00:00:0e\n"},
        {"priority", "65541", 5, "5\n"},
        {"hash_elasticity", "4", 1, "16\n"},
        {"forward_delay", "200", 3, "200\n"},
        {"vlan_protocol", "0x88a8", 6, "0x88a8\n"},
        {"vlan_protocol", "0x0800", -EPROTONOSUPPORT, "0x88a8\n"},
        {"multicast_query_interval", "1000", 4, "1000\n"},
        {"nf_call_iptables", "5", 1, "1\n"},
        {"no_linklocal_learn", "1", 1, "1\n"},
        {"offload_cache_size", "12", 2, "12\n"},
        {"ageing_time", "", -EINVAL, "30000\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
        EXPECT_EQ(br_write(c.file, c.text), c.ret);
        EXPECT_EQ(br_read(c.file), c.reads);
    }
    // An accepted group address is also marked as set by hand.
    EXPECT_TRUE(br_opt_get(br, BROPT_GROUP_ADDR_SET));
    EXPECT_NE(strstr(seam_log(), "bra0: the hash_elasticity option has been deprecated and is always 16"), nullptr)
        << seam_log();
    EXPECT_TRUE(br_opt_get(br, BROPT_NO_LL_LEARN));
    // Only the length is compared: four digits, a dot, twelve digits and a newline make 18
    // characters.
    EXPECT_EQ(br_read("bridge_id").size(), strlen("8000.001122334455\n"));
}

TEST_F(BrSysfs, forward_delay_against_the_spanning_tree)
{
    // Accepted while the spanning tree is off and kept when it is switched on. With it on, 100 is
    // refused and the stored 200 stays.
    EXPECT_EQ(br_write("forward_delay", "200"), 3);
    rtnl_lock();
    ASSERT_EQ(br_stp_set_mode(br, 1, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(br_read("forward_delay"), "200\n");
    EXPECT_EQ(br_write("forward_delay", "100"), -ERANGE);
    EXPECT_EQ(br_read("forward_delay"), "200\n");
    rtnl_lock();
    ASSERT_EQ(br_stp_set_mode(br, 0, nullptr), 0);
    rtnl_unlock();
}

TEST_F(BrSysfs, brforward_reads_whole_records_from_a_record_boundary)
{
    const u8 macs[3][6] = {{2, 0, 0, 0, 0x30, 1}, {2, 0, 0, 0, 0x30, 2}, {2, 0, 0, 0, 0x30, 3}};
    for (const auto &m : macs)
        learn(1, m);
    // The legacy table lists entries of ports only: three learnt, three port addresses.
    unsigned int total = 0;
    // The bridge's own entries have no port and are not listed by the file, so they are left out
    // of the expected total.
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        total += f->dst != nullptr;
    ASSERT_GE(total, 6u);
    char buf[256];
    // A record is 16 bytes, so offset 8 falls inside one and is refused.
    EXPECT_EQ(br_sysfs_read_fdb(brdev, buf, 8, sizeof buf), -EINVAL);
    // Room for 39 bytes holds two whole records; the 7 bytes left over are not used, and the
    // result is 32.
    EXPECT_EQ(br_sysfs_read_fdb(brdev, buf, 0, 2 * 16 + 7), 32);
    // Starting at 16 skips one record. With a total of 6 this gives 5 * 16 = 80 bytes, which fits
    // into the buffer; reading from the very end gives 0.
    EXPECT_EQ(br_sysfs_read_fdb(brdev, buf, 16, sizeof buf), (ssize_t)(total - 1) * 16);
    EXPECT_EQ(br_sysfs_read_fdb(brdev, buf, (loff_t)total * 16, sizeof buf), 0);
    bridge_fdb_legacy rec;
    ASSERT_EQ(br_sysfs_read_fdb(brdev, buf, 0, 16), 16);
    memcpy(&rec, buf, 16);
    EXPECT_NE(br_fdb_lookup(br, rec.mac_addr, 0), nullptr);
}

// A port's link under "brif" follows the device's name; when the new name
// is taken there the link and the recorded name stay as they were.
TEST_F(BrSysfs, port_rename_moves_the_brif_link_or_keeps_it)
{
    rtnl_lock();
    // The "brif" directory has to exist before the port is added, as the link is created on
    // enslaving. The fixture's ports joined earlier, so the test brings a device of its own.
    ASSERT_EQ(br_sysfs_addbr(brdev), 0);
    net_device *d = alloc_netdev(0, "baren0", NET_NAME_USER, port_setup);
    ASSERT_NE(d, nullptr);
    const u8 mac[6] = {0x02, 0, 0, 0, 0x11, 0x77};
    memcpy(d->dev_addr, mac, 6);
    d->nd_net = &init_net;
    ASSERT_EQ(register_netdevice(d), 0);
    ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
    bridge_port *p = br_port_get_rtnl(d);
    EXPECT_STREQ(p->link_name, "baren0");
    // The new name is already a link in "brif".
    ASSERT_EQ(sysfs_create_link(br->brif_dir, &brdev->dev.kobj, "baren1"), 0);
    // Cleared so that the message searched for below can only come from this rename attempt.
    seam_log_clear();
    (void)strscpy(d->name, "baren1", IFNAMSIZ);
    EXPECT_NE(br_sysfs_port_rename(p), 0);
    EXPECT_STREQ(p->link_name, "baren0");
    EXPECT_NE(strstr(seam_log(), "unable to rename link baren0 to baren1"), nullptr) << seam_log();
    EXPECT_EQ(seam_log_last_level(), 5);
    // With the name free again the same call succeeds, which shows that the failed attempt left
    // the port in a state that can be retried.
    sysfs_remove_link(br->brif_dir, "baren1");
    EXPECT_EQ(br_sysfs_port_rename(p), 0);
    EXPECT_STREQ(p->link_name, "baren1");
    EXPECT_EQ(br_sysfs_port_rename(p), 0) << "same name: nothing to do";
    // The port leaves while "brif" still exists, so that its link can be removed; the bridge's own
    // sysfs entries go last.
    EXPECT_EQ(br_port_release(br, d), 0);
    unregister_netdevice(d);
    free_netdev(d);
    br_sysfs_bridge_remove(brdev);
    rtnl_unlock();
}

} // namespace
