// Bridge VLAN filtering on the host over a registered bridge with three
// enslaved ports: the ingress, egress and learning rules over tables of
// frames, memberships with their bridge entries, the counters options,
// the default PVID, the protocol change, per-VLAN options, tunnel maps,
// the announcements and the VLAN message handlers.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "br_host.h"
#include "base/device_fixture_bus.h"
#include "support/percpu_fixture.h"
#include <net/proc_net.h>
#include <morvu/rcupdate.h>
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Both protocols are kept in host byte order. Code that fills or compares skb and bridge fields
// passes them through be(), while put_unaligned_be16 takes them as they are.
constexpr u16 Q = 0x8100, AD = 0x88a8;
constexpr u16 F_PVID = BRIDGE_VLAN_INFO_PVID, F_UNTAGGED = BRIDGE_VLAN_INFO_UNTAGGED;

struct sent_frame {
    int ifindex;
    bool tagged;
    u16 proto, tci;
};
std::vector<sent_frame> sent;

// The transmit hook owns the skb it is given, so it records what it needs and then frees the
// frame. Returning NETDEV_TX_OK tells the stack that the frame was consumed.
int port_xmit(skbuff *skb, net_device *dev)
{
    sent.push_back({dev->ifindex, (bool)skb->vlan_tag_present, be16_to_cpu(skb->vlan_proto), skb->vlan_tci});
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};

// This runs as the setup callback of alloc_netdev, so the operations are in place before the
// device is registered. They are assigned after ether_setup, which fills in the generic Ethernet
// defaults.
void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

u16 be(u16 v) { return cpu_to_be16(v); }

// The fixture gives each test a new bridge and three ports in forwarding state, with RTNL released
// when the test body starts. Tests take the lock themselves around calls that need it. What a test
// changes on the bridge or its ports goes away with them in TearDown.
class BrVlan : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;

    void SetUp() override
    {
        br_host_start();
        seam_dst_real_release = true; // tunnel metadata is freed for real
        sent.clear();
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "brv%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // The register event is handed to the VLAN code directly. It comes before any port is
        // enslaved, because the bridge's VLAN group and its default PVID have to exist when the
        // ports receive their own VLAN 1.
        ASSERT_EQ(br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr), 0);
        brdev->flags |= IFF_UP;
        for (u8 i = 0; i < 3; i++) {
            net_device *d = alloc_netdev(0, "vp%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x10, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            d->flags |= IFF_UP;
            // The device is marked up and started by setting the bits, without going through an
            // open call, and this is done before the port joins the bridge.
            d->state |= 1ul << __LINK_STATE_START;
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            bridge_port *p = br_port_get_rtnl(d);
            p->state = BR_STATE_FORWARDING;
            pdevs.push_back(d);
            ports.push_back(p);
        }
        rtnl_unlock();
        // Building the bridge may send announcements of its own. Restarting the count here means a
        // test finds only what it caused, beginning at log entry 0.
        seam_rtnl_sent_count = 0;
    }
    // Teardown runs in the reverse order of SetUp: ports leave while the bridge's VLAN state still
    // exists, then the bridge gets its unregister event, and its own forwarding entries go before
    // the device does. The wait for RCU callbacks comes after RTNL is released.
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *d : pdevs) {
            EXPECT_EQ(br_port_release(br, d), 0);
            unregister_netdevice(d);
            free_netdev(d);
        }
        (void)br_vlan_bridge_event_handler(brdev, NETDEV_UNREGISTER, nullptr);
        br_fdb_delete_bridge_own(br);
        unregister_netdevice(brdev);
        rtnl_unlock();
        rcu_barrier();
        // Released destinations go after a grace period: two of them.
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        // The switch is turned back only after the grace periods above, since the deferred
        // releases run there and still have to free the tunnel metadata.
        seam_dst_real_release = false;
    }
    bridge_vlan_group *pvg(int i) { return ports[i]->vlan_group; }
    bridge_vlan_group *bvg() { return br->vlan_group; }
    // This helper and port_del take RTNL themselves, so code that already holds the lock calls
    // br_vlan_port_add or br_vlan_port_delete directly. Adding an id the port already has updates
    // its flags, which several tests use to move the PVID or to make a VLAN tagged.
    int port_add(int i, u16 vid, u16 flags)
    {
        bool changed;
        rtnl_lock();
        int err = br_vlan_port_add(ports[i], vid, flags, &changed, nullptr);
        rtnl_unlock();
        return err;
    }
    int port_del(int i, u16 vid)
    {
        rtnl_lock();
        int err = br_vlan_port_delete(ports[i], vid);
        rtnl_unlock();
        return err;
    }
    // A received frame as the receive core leaves it: the Ethernet header
    // pulled, an outer tag held out of band when tag_proto is set.
    skbuff *frame(int port, u8 src_last, u16 tag_proto, u16 tci, u16 type = 0x0800, int inband_tag = -1)
    {
        // The 64 reserved bytes are headroom, needed when a tag has to be pushed back into the
        // frame. The largest frame uses 64 + 14 + 4 + 46 = 128 bytes, well within the 256
        // allocated.
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 64);
        u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN));
        const u8 dst[6] = {0x02, 0, 0, 0, 0x77, 0x01}, src[6] = {0x02, 0, 0, 0, 0x20, src_last};
        memcpy(h, dst, 6);
        memcpy(h + 6, src, 6);
        // For an in-band tag the type field of the Ethernet header says 802.1Q, and the four bytes
        // after the header hold the TCI and the real type. Any value from 0 up is a TCI; -1 means
        // no such tag.
        if (inband_tag >= 0) {
            put_unaligned_be16(Q, h + 12);
            u8 *t = static_cast<u8 *>(skb_put(skb, 4));
            put_unaligned_be16((u16)inband_tag, t);
            put_unaligned_be16(type, t + 2);
        } else {
            put_unaligned_be16(type, h + 12);
        }
        memset(skb_put(skb, 46), 0x5a, 46);
        skb_reset_mac_header(skb);
        // The MAC header offset is recorded before the pull, so the addresses can still be reached
        // through skb_mac_header although data now points behind them.
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        // The protocol follows the type field in the header. An in-band tag therefore shows as
        // 802.1Q here, whereas an out-of-band tag leaves the inner type in place.
        skb->protocol = be(inband_tag >= 0 ? Q : type);
        if (tag_proto)
            __vlan_hwaccel_put_tag(skb, be(tag_proto), tci);
        skb->dev = pdevs[port];
        return skb;
    }
};

TEST_F(BrVlan, ports_start_with_untagged_default_pvid_and_the_bridge_is_member)
{
    for (int i = 0; i < 3; i++) {
        bridge_vlan *v = br_vlan_find_entry(pvg(i), 1);
        ASSERT_NE(v, nullptr);
        // The PVID is not a flag of the entry: it is stored once in the group, so an entry added
        // as PVID and untagged reads back as untagged alone.
        EXPECT_EQ(v->flags, F_UNTAGGED);
        EXPECT_EQ(pvg(i)->pvid, 1);
        EXPECT_EQ(v->state, BR_STATE_FORWARDING);
    }
    bridge_vlan *b = br_vlan_find_entry(bvg(), 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->flags, BRIDGE_VLAN_INFO_MASTER | F_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY);
    EXPECT_EQ(b->master_refs, 4u); // the bridge and three ports
    EXPECT_EQ(bvg()->pvid, 1);
    // Every membership is in the port device's id list.
    rtnl_lock();
    u16 pvid = 0;
    EXPECT_EQ(br_vlan_get_pvid(pdevs[0], &pvid), 0);
    EXPECT_EQ(pvid, 1);
    rtnl_unlock();
}

TEST_F(BrVlan, ingress_rule_over_frames)
{
    // Port 0: PVID 10 untagged, member of 20; port 1: no PVID, member of 20.
    ASSERT_EQ(port_add(0, 10, F_PVID | F_UNTAGGED), 0);
    ASSERT_EQ(port_add(0, 20, 0), 0);
    // VLAN 1 was this port's PVID, and deleting it leaves the port with none. Untagged frames then
    // have no VLAN to go to.
    ASSERT_EQ(port_del(1, 1), 0);
    ASSERT_EQ(port_add(1, 20, 0), 0);
    // Two rows need working out. TCI 0xa000 has priority 5 in its top three bits and VLAN id 0, so
    // the frame takes PVID 10 and its tag becomes 0xa00a. The 802.1ad tag is foreign to a bridge
    // running 802.1Q: it counts as payload, the frame is treated as untagged, and its protocol
    // afterwards is 802.1ad. With filtering off the reported vid is 0 even if a tag is present.
    struct {
        const char *what;
        bool filtering;
        int port;
        u16 tag_proto, tci;
        int inband; // an in-band 802.1Q tag the core did not move
        bool admit;
        u16 vid, tci_after, proto_after;
        bool tag_after;
    } cases[] = {
        {"filtering off admits untagged", false, 1, 0, 0, -1, true, 0, 0, 0x0800, false},
        {"filtering off leaves a tag", false, 1, Q, 30, -1, true, 0, 30, 0x0800, true},
        {"untagged to PVID", true, 0, 0, 0, -1, true, 10, 10, 0x0800, true},
        {"untagged without PVID", true, 1, 0, 0, -1, false, 0, 0, 0, false},
        {"priority tag keeps PCP 5", true, 0, Q, 0xa000, -1, true, 10, 0xa00a, 0x0800, true},
        {"member VLAN", true, 1, Q, 20, -1, true, 20, 20, 0x0800, true},
        {"VLAN 30 not a member", true, 0, Q, 30, -1, false, 0, 0, 0, false},
        {"802.1ad tag goes to the PVID", true, 0, AD, 7, -1, true, 10, 10, AD, true},
        {"802.1ad tag without PVID", true, 1, AD, 7, -1, false, 0, 0, 0, false},
        {"in-band tag moved out", true, 1, 0, 0, 20, true, 20, 20, 0x0800, true},
    };
    for (const auto &c : cases) {
        // The option bit is flipped directly, so only the ingress decision changes between rows
        // and the memberships set up above stay as they are.
        br_opt_toggle(br, BROPT_VLAN_ENABLED, c.filtering);
        skbuff *skb = frame(c.port, 1, c.tag_proto, c.tci, 0x0800, c.inband);
        u16 vid = 0;
        // The state goes in as the port's own and may come back lowered to that of the VLAN, so it
        // has to be set again before each call.
        u8 state = BR_STATE_FORWARDING;
        // The check takes the address of the skb pointer because it can free the frame. After a
        // refusal the pointer is null and the caller has nothing left to release; an admitted
        // frame still belongs to the caller.
        const bool ok = br_vlan_ingress_check(br, ports[c.port], pvg(c.port), &skb, &vid, &state);
        EXPECT_EQ(ok, c.admit) << c.what;
        if (!ok) {
            EXPECT_EQ(skb, nullptr) << c.what;
            continue;
        }
        EXPECT_EQ(BR_INPUT_SKB_CB(skb)->vlan_filtered, c.filtering) << c.what;
        EXPECT_EQ(vid, c.vid) << c.what;
        EXPECT_EQ((bool)skb->vlan_tag_present, c.tag_after) << c.what;
        if (c.tag_after) {
            EXPECT_EQ(skb->vlan_tci, c.tci_after) << c.what;
        }
        EXPECT_EQ(be16_to_cpu(skb->protocol), c.proto_after) << c.what;
        // The two addresses take 12 bytes, so the restored tag has its protocol at offset 12 and
        // its TCI at 14, and the original type has moved to 16. Data again stands 14 bytes after
        // the MAC header, and the out-of-band tag is now the bridge's own with PVID 10.
        if (c.tag_proto == AD && c.filtering) {
            // The 802.1ad tag went back into the frame after the addresses.
            const u8 *m = skb_mac_header(skb);
            EXPECT_EQ(get_unaligned_be16(m + 12), AD) << c.what;
            EXPECT_EQ(get_unaligned_be16(m + 14), 7) << c.what;
            EXPECT_EQ(get_unaligned_be16(m + 16), 0x0800) << c.what;
            EXPECT_EQ(skb->data, m + ETH_HLEN) << c.what;
            EXPECT_EQ(be16_to_cpu(skb->vlan_proto), Q) << c.what;
        }
        kfree_skb(skb);
    }
}

// A blocking VLAN refuses the frame, and a learning one admits it but lowers the state handed
// back, which tells the caller to learn the address without forwarding.
TEST_F(BrVlan, vlan_state_blocks_or_only_learns)
{
    ASSERT_EQ(port_add(0, 10, F_PVID), 0);
    br_opt_toggle(br, BROPT_VLAN_ENABLED, true);
    bridge_vlan *v = br_vlan_find_entry(pvg(0), 10);
    struct {
        u8 vlan_state;
        bool stats;
        bool tagged;
        bool admit;
        u8 state_out;
    } cases[] = {
        {BR_STATE_BLOCKING, false, true, false, 0},
        {BR_STATE_LEARNING, false, true, true, BR_STATE_LEARNING},
        {BR_STATE_FORWARDING, false, true, true, BR_STATE_FORWARDING},
        // Untagged frames use the copy of the PVID's state without lookup.
        {BR_STATE_BLOCKING, false, false, false, 0},
        {BR_STATE_LEARNING, false, false, true, BR_STATE_LEARNING},
        {BR_STATE_BLOCKING, true, false, false, 0},
        {BR_STATE_LEARNING, true, false, true, BR_STATE_LEARNING},
    };
    for (const auto &c : cases) {
        // The state is written in two places because the group keeps a copy for its PVID. Setting
        // just one of them would make the tagged and untagged rows disagree.
        v->state = c.vlan_state;
        pvg(0)->pvid_stp_state = c.vlan_state;
        // Counting must not alter the decision: the untagged rows are repeated with statistics on
        // and expect the same answers.
        br_opt_toggle(br, BROPT_VLAN_STATS_ENABLED, c.stats);
        skbuff *skb = frame(0, 1, c.tagged ? Q : 0, c.tagged ? 10 : 0);
        u16 vid = 0;
        u8 state = BR_STATE_FORWARDING;
        EXPECT_EQ(br_vlan_ingress_check(br, ports[0], pvg(0), &skb, &vid, &state), c.admit)
            << (int)c.vlan_state << c.stats << c.tagged;
        // The pointer is null after a refusal, so the state is compared only for admitted frames.
        if (skb) {
            EXPECT_EQ(state, c.state_out);
            kfree_skb(skb);
        }
    }
    // A port in learning state keeps its own state: the VLAN's is not used.
    v->state = BR_STATE_BLOCKING;
    br_opt_toggle(br, BROPT_VLAN_STATS_ENABLED, false);
    skbuff *skb = frame(0, 1, Q, 10);
    u16 vid = 0;
    u8 state = BR_STATE_LEARNING;
    EXPECT_TRUE(br_vlan_ingress_check(br, ports[0], pvg(0), &skb, &vid, &state));
    EXPECT_EQ(state, BR_STATE_LEARNING);
    kfree_skb(skb);
}

// Many memberships in varied states, so the id table grows and chains:
// each tagged frame's ingress answer and egress entry agree with the
// membership found by the table's own lookup. The bridge's own group
// holds the ports' VLANs as master entries it may not use.
TEST_F(BrVlan, tagged_rules_over_a_grown_table)
{
    br_opt_toggle(br, BROPT_VLAN_ENABLED, true);
    // Ids 2 to 129 make 128 memberships beside VLAN 1. The remainder by 3 then spreads the states:
    // 9 forwards, 10 learns and 11 blocks.
    for (u16 vid = 2; vid < 130; vid++)
        ASSERT_EQ(port_add(0, vid, 0), 0);
    for (u16 vid = 2; vid < 130; vid++)
        br_vlan_find_entry(pvg(0), vid)->state =
            vid % 3 == 0 ? BR_STATE_FORWARDING : vid % 3 == 1 ? BR_STATE_LEARNING : BR_STATE_BLOCKING;
    // The loop runs on to 159, so 30 ids that were not added test the failed lookup in the same
    // filled table.
    for (u16 vid = 2; vid < 160; vid++) {
        const bridge_vlan *v = br_vlan_find_entry(pvg(0), vid);
        ASSERT_EQ(v != nullptr, vid < 130) << vid;
        // 0x6000 is priority 3. The bits above the id must not disturb the lookup and must still
        // be there afterwards, so VLAN 9 enters and leaves as 0x6009.
        skbuff *skb = frame(0, 1, Q, (u16)(0x6000 | vid));
        u16 got = 0;
        u8 state = BR_STATE_FORWARDING;
        const bool admit = v && v->state != BR_STATE_BLOCKING;
        ASSERT_EQ(br_vlan_ingress_check(br, ports[0], pvg(0), &skb, &got, &state), admit) << vid;
        if (!admit) {
            EXPECT_EQ(skb, nullptr) << vid;
            continue;
        }
        EXPECT_EQ(got, vid);
        EXPECT_EQ(state, v->state) << vid;
        EXPECT_EQ(BR_INPUT_SKB_CB(skb)->vlan_filtered, 1);
        EXPECT_EQ(skb->vlan_tci, 0x6000 | vid);
        // Egress is stricter than ingress: a learning VLAN lets the frame in but has no usable
        // egress entry. VLAN 10 is therefore admitted above and gets null here.
        EXPECT_EQ(br_vlan_egress_entry(pvg(0), skb), v->state == BR_STATE_FORWARDING ? v : nullptr) << vid;
        EXPECT_EQ(br_vlan_egress_allowed(pvg(0), skb), v->state == BR_STATE_FORWARDING) << vid;
        // Port 1 is no member of these VLANs.
        EXPECT_EQ(br_vlan_egress_entry(pvg(1), skb), nullptr) << vid;
        kfree_skb(skb);
        // The bridge's master entry without its own membership is unusable.
        skb = frame(0, 1, Q, vid);
        state = BR_STATE_FORWARDING;
        // A null port with the bridge's own group stands for traffic of the bridge device itself.
        // The ids are present there because port 0 uses them, but the bridge did not join them, so
        // finding an entry is not enough to admit the frame.
        EXPECT_FALSE(br_vlan_ingress_check(br, nullptr, bvg(), &skb, &got, &state)) << vid;
        EXPECT_EQ(skb, nullptr);
    }
    // A learning port keeps its state whatever the VLAN's: 5 is blocking.
    skbuff *skb = frame(0, 1, Q, 5);
    u16 got = 0;
    u8 state = BR_STATE_LEARNING;
    EXPECT_TRUE(br_vlan_ingress_check(br, ports[0], pvg(0), &skb, &got, &state));
    EXPECT_EQ(state, BR_STATE_LEARNING);
    kfree_skb(skb);
}

// Permission depends on membership only if ingress filtered the frame. The last row shows this:
// port 0 has no VLAN 10, yet an unfiltered frame may leave with its tag unchanged.
TEST_F(BrVlan, egress_permission_and_tagging)
{
    ASSERT_EQ(port_add(1, 10, F_UNTAGGED), 0);
    ASSERT_EQ(port_add(2, 10, 0), 0);
    struct {
        int port;
        u16 vid;
        bool filtered;
        bool allowed;
        bool sent_tagged;
    } cases[] = {
        {1, 10, true, true, false}, // untagged member
        {2, 10, true, true, true},  // tagged member
        {0, 10, true, false, false}, // not a member
        {0, 10, false, true, true},  // not filtered: unchanged
    };
    for (const auto &c : cases) {
        skbuff *skb = frame(0, 1, Q, c.vid);
        // These frames did not pass the ingress check, so the mark it would leave in the control
        // block is set by hand.
        BR_INPUT_SKB_CB(skb)->vlan_filtered = c.filtered;
        EXPECT_EQ(br_vlan_egress_allowed(pvg(c.port), skb), c.allowed) << c.port;
        if (c.filtered) {
            // The entry form finds the port's own entry, and tags alike.
            bridge_vlan *v = br_vlan_egress_entry(pvg(c.port), skb);
            EXPECT_EQ(v, c.allowed ? br_vlan_find_entry(pvg(c.port), c.vid) : nullptr) << c.port;
            if (v) {
                // Tagging may strip the tag and takes over the frame it is given. The entry form
                // works on a clone so that the original still has its tag for br_vlan_egress_tag
                // below.
                skbuff *copy = skb_clone(skb, GFP_KERNEL);
                ASSERT_NE(copy, nullptr);
                copy = br_vlan_egress_tag_entry(br, ports[c.port], v, copy);
                ASSERT_NE(copy, nullptr);
                EXPECT_EQ((bool)copy->vlan_tag_present, c.sent_tagged) << c.port;
                kfree_skb(copy);
            }
        }
        skb = br_vlan_egress_tag(br, ports[c.port], pvg(c.port), skb);
        // A refused frame has already been freed by the tagging call, which returns null, so this
        // branch must not free it again.
        if (!c.allowed) {
            EXPECT_EQ(skb, nullptr);
            continue;
        }
        ASSERT_NE(skb, nullptr);
        EXPECT_EQ((bool)skb->vlan_tag_present, c.sent_tagged) << c.port;
        kfree_skb(skb);
    }
    // A VLAN whose state is not forwarding may not leave.
    br_vlan_find_entry(pvg(2), 10)->state = BR_STATE_LEARNING;
    skbuff *skb = frame(0, 1, Q, 10);
    BR_INPUT_SKB_CB(skb)->vlan_filtered = 1;
    EXPECT_FALSE(br_vlan_egress_allowed(pvg(2), skb));
    EXPECT_EQ(br_vlan_egress_entry(pvg(2), skb), nullptr);
    kfree_skb(skb);
}

TEST_F(BrVlan, learning_permission)
{
    ASSERT_EQ(port_add(0, 10, F_PVID), 0);
    ASSERT_EQ(port_add(0, 20, 0), 0);
    br_opt_toggle(br, BROPT_VLAN_ENABLED, true);
    br_vlan_find_entry(pvg(0), 20)->state = BR_STATE_BLOCKING;
    // The id is reported even when learning is refused: VLAN 20 is blocked and VLAN 30 is not a
    // member, and both come back in vid. Id 0 and the foreign 802.1ad tag both resolve to PVID 10,
    // so the 20 inside the latter is ignored.
    struct {
        u16 tag_proto, tci;
        bool allowed;
        u16 vid;
    } cases[] = {
        {0, 0, true, 10}, {Q, 0, true, 10}, {Q, 20, false, 20}, {Q, 30, false, 30}, {AD, 20, true, 10},
    };
    for (const auto &c : cases) {
        skbuff *skb = frame(0, 1, c.tag_proto, c.tci);
        // The value 99 matches no expected id, so a call that left vid unwritten would show up.
        u16 vid = 99;
        EXPECT_EQ(br_vlan_learn_allowed(br, pvg(0), skb, &vid), c.allowed) << c.tci;
        EXPECT_EQ(vid, c.vid) << c.tci;
        // Unlike the ingress check, this one leaves the frame with the caller, so it is freed here
        // for refused rows too.
        kfree_skb(skb);
    }
    // No usable membership at all: nothing is learnt.
    ASSERT_EQ(port_del(0, 10), 0);
    ASSERT_EQ(port_del(0, 20), 0);
    ASSERT_EQ(port_del(0, 1), 0);
    skbuff *skb = frame(0, 1, 0, 0);
    u16 vid;
    EXPECT_FALSE(br_vlan_learn_allowed(br, pvg(0), skb, &vid));
    // With filtering off the missing memberships no longer matter: learning is allowed and the
    // address goes under id 0.
    br_opt_toggle(br, BROPT_VLAN_ENABLED, false);
    EXPECT_TRUE(br_vlan_learn_allowed(br, pvg(0), skb, &vid));
    EXPECT_EQ(vid, 0);
    kfree_skb(skb);
}

TEST_F(BrVlan, master_flag_makes_bridge_entry_that_outlives_the_port_entry)
{
    ASSERT_EQ(port_add(0, 5, BRIDGE_VLAN_INFO_MASTER), 0);
    bridge_vlan *b = br_vlan_find_entry(bvg(), 5);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->flags & BRIDGE_VLAN_INFO_BRENTRY);
    // One reference is the bridge's own membership and the other belongs to the port entry.
    // Deleting the port entry drops the count to 1 and the bridge entry stays.
    EXPECT_EQ(b->master_refs, 2u);
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 5)->master, b);
    ASSERT_EQ(port_del(0, 5), 0);
    b = br_vlan_find_entry(bvg(), 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->master_refs, 1u);
    // Without the master flag a port's id gives a context entry only.
    ASSERT_EQ(port_add(1, 6, 0), 0);
    b = br_vlan_find_entry(bvg(), 6);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->flags & BRIDGE_VLAN_INFO_BRENTRY);
    // An entry that exists only for a port is not a membership of the bridge, so deleting it
    // through the bridge reports -ENOENT. It disappears together with the last port that uses it.
    rtnl_lock();
    EXPECT_EQ(br_vlan_bridge_delete(br, 6), -ENOENT);
    rtnl_unlock();
    ASSERT_EQ(port_del(1, 6), 0);
    EXPECT_EQ(br_vlan_find_entry(bvg(), 6), nullptr);
    EXPECT_EQ(port_del(1, 6), -ENOENT);
}

// The order of calls matters. The per-port option can change only while no port holds a VLAN, so
// it is refused first and accepted once VLAN 1 is gone from all three ports. The default PVID is
// refused with -EPERM while filtering is on, though storing the current value still succeeds.
TEST_F(BrVlan, counters_options_and_default_pvid_store)
{
    rtnl_lock();
    EXPECT_EQ(br_vlan_stats_per_port_set(br, 1), -EBUSY); // ports hold VLAN 1
    EXPECT_EQ(br_vlan_stats_set(br, 2), -EINVAL);
    EXPECT_EQ(br_vlan_stats_set(br, 1), 0);
    EXPECT_TRUE(br_opt_get(br, BROPT_VLAN_STATS_ENABLED));
    EXPECT_EQ(br_vlan_default_pvid_store(br, 4095, nullptr), -EINVAL);
    EXPECT_EQ(br_vlan_filter_set(br, 1), 0);
    EXPECT_EQ(br_vlan_default_pvid_store(br, 1, nullptr), 0); // unchanged
    EXPECT_EQ(br_vlan_default_pvid_store(br, 2, nullptr), -EPERM);
    EXPECT_EQ(br->default_pvid, 1);
    for (int i = 0; i < 3; i++)
        (void)br_vlan_port_delete(ports[i], 1);
    EXPECT_EQ(br_vlan_stats_per_port_set(br, 2), -EINVAL);
    EXPECT_EQ(br_vlan_stats_per_port_set(br, 1), 0);
    rtnl_unlock();
    // Per-port counters: the port entry owns its own.
    ASSERT_EQ(port_add(0, 9, 0), 0);
    bridge_vlan *v = br_vlan_find_entry(pvg(0), 9);
    EXPECT_TRUE(v->own_flags & BR_VLFLAG_PER_PORT_STATS);
    // The port entry has counters of its own here, so traffic on one port is not added to what the
    // bridge entry counts.
    EXPECT_NE(v->counters, v->master->counters);
}

// Ports 0 and 1 still have the default as it was given, untagged PVID 1, and follow it to 2. Port
// 2 has the same PVID but tagged, which counts as a user's choice, so it keeps VLAN 1 and does not
// receive VLAN 2.
TEST_F(BrVlan, default_pvid_moves_only_ports_still_on_the_old_untagged_pvid)
{
    ASSERT_EQ(port_add(2, 1, F_PVID), 0); // user made VLAN 1 tagged on port 2
    rtnl_lock();
    ASSERT_EQ(br_vlan_default_pvid_store(br, 2, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(br->default_pvid, 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pvg(i)->pvid, 2) << i;
        EXPECT_EQ(br_vlan_find_entry(pvg(i), 1), nullptr) << i;
        EXPECT_EQ(br_vlan_find_entry(pvg(i), 2)->flags, F_UNTAGGED) << i;
    }
    EXPECT_EQ(pvg(2)->pvid, 1);
    EXPECT_EQ(br_vlan_find_entry(pvg(2), 2), nullptr);
    EXPECT_EQ(bvg()->pvid, 2);
    // Announced on the bridge VLAN group.
    int vlan_msgs = 0;
    // The sent count can exceed the number of messages the log has room for, so the loop is
    // bounded by both.
    for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++)
        vlan_msgs += seam_rtnl_log[i].group == RTNLGRP_BRVLAN;
    EXPECT_EQ(vlan_msgs, 6); // bridge and two ports: one delete, one add each
    // A new port gets the new default.
    rtnl_lock();
    // Zero means no default PVID. The old default is taken off the ports that follow it, and once
    // no member is left the bridge's entry for VLAN 2 goes as well.
    EXPECT_EQ(br_vlan_default_pvid_set(br, 0, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(pvg(0)->pvid, 0);
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 2), nullptr);
    EXPECT_EQ(br_vlan_find_entry(bvg(), 2), nullptr);
}

TEST_F(BrVlan, provider_protocol_group_address_and_mask)
{
    rtnl_lock();
    EXPECT_EQ(br_vlan_proto_set(br, be(0x0800)), -EPROTONOSUPPORT);
    EXPECT_EQ(br_vlan_filter_set(br, 1), 0);
    // An 802.1Q bridge has no required forwarding mask even while filtering. The mask appears only
    // when filtering and 802.1ad are both in force, and disabling filtering at the end clears it
    // again.
    EXPECT_EQ(br->required_fwd_mask, 0);
    EXPECT_EQ(br_vlan_proto_set(br, be(AD)), 0);
    rtnl_unlock();
    // The group address ends in 08 for a provider bridge and in 00 otherwise. The protocol change
    // takes effect at once because filtering is already on.
    EXPECT_EQ(br->group_addr[5], 0x08);
    EXPECT_EQ(br->required_fwd_mask, 0xb801);
    // Bit n of the mask stands for the link-local address ending in n. Bit 8 is the provider
    // bridge's own group address, which it must keep for itself and not forward.
    EXPECT_FALSE(br->required_fwd_mask & 0x100);
    // Ids are registered for the new protocol only.
    const vlan_real_info *info = vlan_info_of(pdevs[0]);
    ASSERT_NE(info, nullptr);
    // Port 0 has just VLAN 1, so exactly one id is expected. A leftover 802.1Q entry would mean
    // the old registration was not removed when the new one was made.
    int q = 0, ad = 0;
    for (const vlan_vid_entry *e : list_items(const_cast<list_head *>(&info->id_list), &vlan_vid_entry::list)) {
        q += e->proto == be(Q);
        ad += e->proto == be(AD);
    }
    EXPECT_EQ(q, 0);
    EXPECT_EQ(ad, 1);
    rtnl_lock();
    EXPECT_EQ(br_vlan_filter_set(br, 0), 0);
    rtnl_unlock();
    EXPECT_EQ(br->group_addr[5], 0x00);
    EXPECT_EQ(br->required_fwd_mask, 0);
}

TEST_F(BrVlan, tunnel_maps_and_packet_steps)
{
    ASSERT_EQ(port_add(0, 10, 0), 0);
    ASSERT_EQ(port_add(0, 11, 0), 0);
    rtnl_lock();
    EXPECT_EQ(br_vlan_tunnel_map_add(ports[0], 10, 100), 0);
    // The mapping is one to one within a port: VLAN 10 cannot take a second tunnel id, and id 100
    // cannot serve a second VLAN. The failed attempt must also leave VLAN 11 without metadata.
    EXPECT_EQ(br_vlan_tunnel_map_add(ports[0], 10, 101), -EEXIST);
    EXPECT_EQ(br_vlan_tunnel_map_add(ports[0], 11, 100), -EEXIST);
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 11)->tunnel_meta, nullptr);
    // Adding a mapping needs an existing membership and fails with -EINVAL for VLAN 12, while
    // deleting from the same missing VLAN gives -ENOENT.
    EXPECT_EQ(br_vlan_tunnel_map_add(ports[0], 12, 200), -EINVAL);
    EXPECT_EQ(br_vlan_tunnel_map_delete(ports[0], 12), -ENOENT);
    EXPECT_EQ(br_vlan_tunnel_map_delete(ports[0], 11), 0); // unmapped: no error
    rtnl_unlock();
    bridge_vlan *v = br_vlan_find_entry(pvg(0), 10);
    ASSERT_NE(v->tunnel_meta, nullptr);
    EXPECT_EQ(br_vlan_tunnel_id(v), 100u);
    EXPECT_EQ(v->tunnel_meta->u.tun_info.mode, 0x5);

    // The frame takes over the reference to the new metadata, so freeing the frame or dropping its
    // destination releases it. The tunnel id is stored as a 64-bit big-endian value.
    auto with_id = [&](skbuff *skb, u32 id) {
        metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
        md->u.tun_info.tun_id = cpu_to_be64(id);
        skb_dst_set(skb, &md->dst);
        return skb;
    };
    // Untagged with id 100: tagged 10. Already tagged or unmapped: untouched.
    skbuff *skb = with_id(frame(0, 1, 0, 0), 100);
    // On a match the id has done its work: the frame gets the tag of VLAN 10 and its destination
    // is dropped. The return value is 0 for the two frames left alone as well, so the tag and the
    // destination tell the cases apart.
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, ports[0], pvg(0)), 0);
    EXPECT_TRUE(skb->vlan_tag_present);
    EXPECT_EQ(skb->vlan_tci, 10);
    EXPECT_EQ(skb_dst(skb), nullptr);
    kfree_skb(skb);
    skb = with_id(frame(0, 1, Q, 30), 100);
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, ports[0], pvg(0)), 0);
    EXPECT_EQ(skb->vlan_tci, 30);
    EXPECT_NE(skb_dst(skb), nullptr);
    kfree_skb(skb);
    skb = with_id(frame(0, 1, 0, 0), 555);
    EXPECT_EQ(br_vlan_tunnel_ingress(skb, ports[0], pvg(0)), 0);
    EXPECT_FALSE(skb->vlan_tag_present);
    kfree_skb(skb);
    // Egress of VLAN 10 pops the tag and carries id 100.
    skb = frame(0, 1, Q, 10);
    // The frame helper leaves data behind the Ethernet header, as on receive. Transmit works from
    // the MAC header, so the 14 bytes are pushed back first.
    skb_push(skb, ETH_HLEN);
    EXPECT_EQ(br_vlan_tunnel_egress(skb, v), 0);
    EXPECT_FALSE(skb->vlan_tag_present);
    ASSERT_NE(skb_dst(skb), nullptr);
    EXPECT_EQ(reinterpret_cast<metadata_dst *>(skb_dst(skb))->u.tun_info.tun_id, cpu_to_be64(100));
    kfree_skb(skb);
    // Deleting the VLAN removes its mapping.
    ASSERT_EQ(port_del(0, 10), 0);
    ASSERT_EQ(port_add(0, 10, 0), 0);
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 10)->tunnel_meta, nullptr);
    rtnl_lock();
    EXPECT_EQ(br_vlan_tunnel_map_add(ports[0], 11, 100), 0); // the key is free again
    rtnl_unlock();
}

// One bridge VLAN request through the registered handler.
struct vlan_request {
    // The request holds the sockets its skb points to and frees that skb at the end, so it must
    // not be copied: a copy would free the same buffer twice and leave skb->sk pointing into the
    // first object.
    sock ksk{};
    sock usk{};
    skbuff *skb;
    netlink_ack_info ack{};
    vlan_request(int type, int ifindex)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(1024, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        nlmsghdr *h = nlmsg_put(skb, 55, 4, type, 8, NLM_F_REQUEST);
        // The body header is eight bytes: the family in byte 0, the same 7 under which run() finds
        // the handler, and the interface index in bytes 4 to 7. The rest is zero, so no stray
        // values reach the handler.
        u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
        memset(hdr, 0, 8);
        hdr[0] = 7;
        memcpy(hdr + 4, &ifindex, 4);
    }
    ~vlan_request() { kfree_skb(skb); }
    // An entry nest: info, then optional range end, state and tunnel id.
    void entry(u16 flags, u16 vid, u16 range = 0, int state = -1, long tunnel = -1, bool nested = true)
    {
        netlink_attribute *n = nla_nest_start(skb, 1);
        // Writing the bare type over the one set by nla_nest_start removes the nested flag, which
        // produces the malformed entry that one test needs.
        if (!nested)
            n->type = 1;
        bridge_vlan_info info = {flags, vid};
        EXPECT_EQ(nla_put(skb, 1, 4, &info), 0);
        // Zero stands for no range attribute, so a single VLAN is sent without one. State and
        // tunnel id use negative values for the same purpose, because 0 is a valid number for
        // both.
        if (range) {
            EXPECT_EQ(nla_put_u16(skb, 2, range), 0);
        }
        if (state >= 0) {
            EXPECT_EQ(nla_put_u8(skb, 3, (u8)state), 0);
        }
        if (tunnel >= 0) {
            netlink_attribute *t = nla_nest_start(skb, 4);
            EXPECT_EQ(nla_put_u32(skb, 1, (u32)tunnel), 0);
            EXPECT_EQ(nla_put_u32(skb, 2, 19), 0);
            nla_nest_end(skb, t);
        }
        nla_nest_end(skb, n);
    }
    int run()
    {
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
        // Entries are appended after the header was written, so the message length is set here,
        // once the contents are final. The handler is then called with RTNL held, and its error
        // code goes straight back to the test.
        h->nlmsg_len = skb->len;
        rtnl_lock();
        int err = seam_rtnl_doit(7, h->nlmsg_type)(skb, h, &ack);
        rtnl_unlock();
        return err;
    }
};

// The (first, last) ids of each RTM_NEWVLAN or RTM_DELVLAN announcement.
std::vector<std::pair<int, int>> announced(int type)
{
    // The function reads the log without clearing it. A test that wants the effect of a single
    // step sets seam_rtnl_sent_count to 0 before that step.
    std::vector<std::pair<int, int>> out;
    for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++) {
        const seam_rtnl_sent &m = seam_rtnl_log[i];
        const auto *h = reinterpret_cast<const nlmsghdr *>(m.bytes);
        if (m.group != RTNLGRP_BRVLAN || h->nlmsg_type != type)
            continue;
        // Only the first entry of each message is read. An entry without a range attribute stands
        // for one VLAN and is reported as (vid, vid).
        const netlink_attribute *e = nla_find(nlmsg_attrdata(h, 8), nlmsg_attrlen(h, 8), 1);
        if (!e)
            continue;
        const netlink_attribute *info = nla_find(static_cast<const netlink_attribute *>(nla_data(e)), nla_len(e), 1);
        const netlink_attribute *range = nla_find(static_cast<const netlink_attribute *>(nla_data(e)), nla_len(e), 2);
        bridge_vlan_info vi;
        memcpy(&vi, nla_data(info), 4);
        out.push_back({vi.vid, range ? nla_get_u16(range) : vi.vid});
    }
    return out;
}

class BrVlanMsg : public BrVlan {
protected:
    void SetUp() override
    {
        BrVlan::SetUp();
        // Handler registration outlasts a single test, so the static flag keeps it to one call per
        // process, however many tests use this fixture.
        static bool registered;
        if (!registered) {
            br_vlan_rtm_register();
            registered = true;
        }
    }
};

TEST_F(BrVlanMsg, new_vlan_untagged_pvid_and_ranges)
{
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(F_PVID | F_UNTAGGED, 10);
        ASSERT_EQ(r.run(), 0);
    }
    EXPECT_EQ(pvg(0)->pvid, 10);
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 10)->flags, F_UNTAGGED);
    EXPECT_EQ(announced(RTM_NEWVLAN), (std::vector<std::pair<int, int>>{{10, 10}}));
    seam_rtnl_sent_count = 0;
    // These two VLANs already have the flags the next request asks for. The range 11 to 20
    // therefore changes nothing at 14 and 15, and the announcement breaks there into 11 to 13 and
    // 16 to 20.
    ASSERT_EQ(port_add(0, 14, 0), 0);
    ASSERT_EQ(port_add(0, 15, 0), 0);
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(0, 11, 20);
        ASSERT_EQ(r.run(), 0);
    }
    for (u16 vid = 11; vid <= 20; vid++)
        EXPECT_NE(br_vlan_find_entry(pvg(0), vid), nullptr) << vid;
    EXPECT_EQ(announced(RTM_NEWVLAN), (std::vector<std::pair<int, int>>{{11, 13}, {16, 20}}));

    // A range of 0 means the attribute is left out. The end must be greater than the start, so 30
    // to 30 is refused, and 4095 is not a usable id at either end. VLAN 30 must be absent after
    // each row, so a refusal leaves nothing half done.
    struct {
        u16 flags, vid, range;
        const char *msg;
    } refused[] = {
        {F_PVID, 30, 40, "bridge: Pvid isn't allowed in a range"},
        {0, 30, 30, "bridge: End vlan id is less than or equal to start vlan id"},
        {0, 0, 0, "bridge: Vlan id is invalid"},
        {0, 4095, 0, "bridge: Vlan id is invalid"},
        {0, 30, 4095, "bridge: Vlan id is invalid"},
        {BRIDGE_VLAN_INFO_RANGE_BEGIN, 30, 0, "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls"},
    };
    for (const auto &c : refused) {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(c.flags, c.vid, c.range);
        EXPECT_EQ(r.run(), -EINVAL) << c.msg;
        EXPECT_STREQ(r.ack.msg, c.msg);
        EXPECT_EQ(br_vlan_find_entry(pvg(0), 30), nullptr);
    }
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(0, 30, 0, -1, -1, false);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "NLA_F_NESTED is missing");
    }
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "bridge: No vlans found to process");
    }
    // Deleting a range removes it and says so.
    seam_rtnl_sent_count = 0;
    {
        vlan_request r(RTM_DELVLAN, pdevs[0]->ifindex);
        r.entry(0, 11, 20);
        ASSERT_EQ(r.run(), 0);
    }
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 15), nullptr);
    // All ten VLANs are really removed here, so nothing interrupts the range, including at 14 and
    // 15, which were added separately.
    EXPECT_EQ(announced(RTM_DELVLAN), (std::vector<std::pair<int, int>>{{11, 20}}));
}

TEST_F(BrVlanMsg, options_only_state_and_tunnel)
{
    for (u16 vid = 10; vid <= 12; vid++)
        ASSERT_EQ(port_add(0, vid, 0), 0);
    seam_rtnl_sent_count = 0;
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        // With this flag the request changes options of existing memberships and adds none. The
        // check on VLAN 11 looks at the middle of the range, not at an end that might be handled
        // apart.
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, BR_STATE_LEARNING);
        ASSERT_EQ(r.run(), 0);
    }
    EXPECT_EQ(announced(RTM_NEWVLAN), (std::vector<std::pair<int, int>>{{10, 12}}));
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 11)->state, BR_STATE_LEARNING);
    seam_rtnl_sent_count = 0;
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, BR_STATE_LEARNING);
        ASSERT_EQ(r.run(), 0);
    }
    // The request repeats the state the VLANs already have. Nothing changes, so nothing is
    // announced.
    EXPECT_TRUE(announced(RTM_NEWVLAN).empty());
    // The PVID splits the announcement.
    ASSERT_EQ(port_add(0, 11, F_PVID), 0);
    seam_rtnl_sent_count = 0;
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, BR_STATE_FORWARDING);
        ASSERT_EQ(r.run(), 0);
    }
    // VLANs 10 to 12 have equal options again, but an announced range cannot include the PVID, so
    // 11 stands alone and its neighbours become single entries. The group's copy of the PVID state
    // has to follow the change too.
    EXPECT_EQ(announced(RTM_NEWVLAN), (std::vector<std::pair<int, int>>{{10, 10}, {11, 11}, {12, 12}}));
    EXPECT_EQ(pvg(0)->pvid_stp_state, BR_STATE_FORWARDING);
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 0, 5);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "bridge: Invalid vlan state");
    }
    // The STP mode is set as a plain field, so no protocol starts. While it says kernel STP, users
    // may not set VLAN states, and the check after the reset confirms that VLAN 10 was left alone.
    br->stp_state = BR_KERNEL_STP;
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 0, BR_STATE_BLOCKING);
        EXPECT_EQ(r.run(), -EBUSY);
        EXPECT_STREQ(r.ack.msg, "bridge: Can't modify vlan state when using kernel STP");
    }
    br->stp_state = BR_NO_STP;
    EXPECT_EQ(br_vlan_find_entry(pvg(0), 10)->state, BR_STATE_FORWARDING);
    // Tunnel options need a port with the tunnel flag.
    {
        vlan_request r(RTM_NEWVLAN, brdev->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 1, 0, -1, 5000);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "bridge: Can't modify tunnel mapping of non-port vlans");
    }
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, -1, 5000);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "bridge: Port doesn't have tunnel flag set");
    }
    ports[0]->flags |= BR_VLAN_TUNNEL;
    {
        vlan_request r(RTM_NEWVLAN, pdevs[0]->ifindex);
        // The tunnel id advances with the VLAN id over a range: 10 gets 5000, 11 gets 5001 and 12
        // gets 5002.
        r.entry(BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, -1, 5000);
        EXPECT_EQ(r.run(), 0);
    }
    for (u16 vid = 10; vid <= 12; vid++)
        EXPECT_EQ(br_vlan_tunnel_id(br_vlan_find_entry(pvg(0), vid)), 5000u + vid - 10);
    // The arguments are the candidate and then the current end of the range. VLAN 12 follows 11
    // and 5002 follows 5001, so they merge. This test does not look at the PVID, which is 11 here.
    EXPECT_TRUE(br_vlan_range_mergeable(pvg(0), br_vlan_find_entry(pvg(0), 12), br_vlan_find_entry(pvg(0), 11)));
    ports[0]->flags &= ~(unsigned long)BR_VLAN_TUNNEL;
    {
        vlan_request r(RTM_NEWVLAN, 9999);
        r.entry(0, 10);
        EXPECT_EQ(r.run(), -ENODEV);
    }
}

TEST_F(BrVlanMsg, dump_compresses_equal_ranges_and_resumes)
{
    // VLAN 1 is deleted and added again without flags, so it is no longer the untagged PVID and
    // can share one range with 2 to 100.
    ASSERT_EQ(port_del(0, 1), 0);
    for (u16 vid = 1; vid <= 100; vid++)
        ASSERT_EQ(port_add(0, vid, 0), 0);
    ASSERT_EQ(port_add(0, 200, F_UNTAGGED), 0);
    // The helper plays the part of the netlink core: it calls the dump handler with a new buffer
    // of the given room until the dump ends, collects the ranges and returns the number of rounds.
    auto dump = [&](unsigned int room, u32 flags, std::vector<std::pair<int, int>> *ranges) {
        sock ksk{}, usk{};
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skbuff *req = alloc_skb(256, GFP_KERNEL);
        req->sk = &ksk;
        netlink_cb(req)->sk = &usk;
        nlmsghdr *h = nlmsg_put(req, 66, 8, RTM_GETVLAN, 8, NLM_F_REQUEST | NLM_F_DUMP);
        u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
        memset(hdr, 0, 8);
        hdr[0] = 7;
        const int ifindex = pdevs[0]->ifindex;
        memcpy(hdr + 4, &ifindex, 4);
        if (flags) {
            EXPECT_EQ(nla_put_u32(req, 1, flags), 0);
        }
        nlmsg_end(req, h);
        netlink_ack_info ack{};
        // One callback serves all rounds, because the handler keeps its position in it between
        // calls. A new one for each round would start the dump from the beginning again.
        netlink_callback cb = {};
        cb.skb = req;
        cb.nlh = h;
        cb.extack = &ack;
        int rounds = 0;
        for (;;) {
            skbuff *out = alloc_skb(room, GFP_KERNEL);
            out->sk = &ksk;
            rcu_read_lock();
            const int ret = seam_rtnl_dumpit(7, RTM_GETVLAN)(out, &cb);
            rcu_read_unlock();
            // A buffer can hold several messages, each starting at an aligned offset, and a
            // message can hold several entries, so both levels are walked.
            for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;) {
                const auto *m = reinterpret_cast<const nlmsghdr *>(out->data + off);
                const netlink_attribute *e;
                int rem;
                nla_for_each_attr(e, nlmsg_attrdata(m, 8), nlmsg_attrlen(m, 8), rem)
                {
                    const auto *in = static_cast<const netlink_attribute *>(nla_data(e));
                    const netlink_attribute *info = nla_find(in, nla_len(e), 1);
                    const netlink_attribute *range = nla_find(in, nla_len(e), 2);
                    bridge_vlan_info vi;
                    memcpy(&vi, nla_data(info), 4);
                    ranges->push_back({vi.vid, range ? nla_get_u16(range) : vi.vid});
                }
                off += (unsigned int)nlmsg_align((int)m->nlmsg_len);
            }
            const unsigned int len = out->len;
            kfree_skb(out);
            rounds++;
            // A positive return means there is more to fetch. Zero is the normal end; an error, an
            // empty buffer with a positive return or more than 200 rounds also stop the loop, and
            // the check then fails.
            if (ret <= 0 || !len || rounds > 200) {
                EXPECT_EQ(ret, 0);
                break;
            }
        }
        kfree_skb(req);
        return rounds;
    };
    std::vector<std::pair<int, int>> ranges;
    dump(4096, 0, &ranges);
    EXPECT_EQ(ranges, (std::vector<std::pair<int, int>>{{1, 100}, {200, 200}}));
    ranges.clear();
    // With this flag the entries are not merged, so each VLAN is listed alone: 100 from the first
    // block and VLAN 200 make 101.
    dump(8192, 1, &ranges);
    EXPECT_EQ(ranges.size(), 101u);
    // A small buffer: each round resumes with the next unwritten range.
    ranges.clear();
    EXPECT_GT(dump(200, 1, &ranges), 2);
    // The exact total with consecutive first ids shows that nothing was lost or repeated where one
    // buffer ended and the next began.
    ASSERT_EQ(ranges.size(), 101u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(ranges[(size_t)i].first, i + 1);
}

TEST_F(BrVlanMsg, not_a_bridge_or_port_is_refused)
{
    rtnl_lock();
    // This device is registered, so the lookup by index succeeds, but it is neither a bridge nor
    // enslaved to one. That gives -EINVAL, unlike the unknown index, which gives -ENODEV.
    net_device *d = alloc_netdev(0, "plain%d", NET_NAME_USER, port_setup);
    d->nd_net = &init_net;
    ASSERT_EQ(register_netdevice(d), 0);
    rtnl_unlock();
    {
        vlan_request r(RTM_NEWVLAN, d->ifindex);
        r.entry(0, 10);
        EXPECT_EQ(r.run(), -EINVAL);
        EXPECT_STREQ(r.ack.msg, "bridge: The device is not a valid bridge or bridge port");
    }
    rtnl_lock();
    unregister_netdevice(d);
    free_netdev(d);
    rtnl_unlock();
}

TEST_F(BrVlan, compressed_link_list_and_range_step)
{
    // VLANs 1 (PVID, untagged), 2, 3, 4 and 10 on port 0.
    for (u16 vid : {2, 3, 4, 10})
        ASSERT_EQ(port_add(0, vid, 0), 0);
    skbuff *skb = alloc_skb(2048, GFP_KERNEL);
    rtnl_lock();
    ASSERT_EQ(br_fill_link_msg(skb, ports[0], 0, 0, RTM_NEWLINK, 0, 0x4, pdevs[0]), 0);
    rtnl_unlock();
    const auto *h = reinterpret_cast<const nlmsghdr *>(skb->data);
    const netlink_attribute *af = nla_find(nlmsg_attrdata(h, sizeof(ifinfomsg)), nlmsg_attrlen(h, sizeof(ifinfomsg)), IFLA_AF_SPEC);
    ASSERT_NE(af, nullptr);
    std::vector<std::pair<int, int>> got;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(af)), nla_len(af), rem)
    {
        bridge_vlan_info vi;
        memcpy(&vi, nla_data(a), 4);
        // The pairs here are (flags, vid), not the (first, last) pairs of the other tests.
        got.push_back({vi.flags, vi.vid});
    }
    // Flags 0x6 are PVID and untagged together. VLANs 2 to 4 shrink to a begin entry (0x8) for 2
    // and an end entry (0x10) for 4, with 3 left out. VLAN 10 has no neighbour and stays a plain
    // entry.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0x6, 1}, {0x8, 2}, {0x10, 4}, {0x0, 10}}));
    kfree_skb(skb);

    // Old-style range entries: a missing end flag is refused, and a
    // range over existing ids announces around them.
    bridge_vlan_info start = {BRIDGE_VLAN_INFO_RANGE_BEGIN | F_UNTAGGED, 10};
    bridge_vlan_info end = {F_UNTAGGED, 20};
    // This pointer carries the open start of a range from one step to the next, so the start entry
    // has to stay alive until its end has been processed.
    const bridge_vlan_info *pending = nullptr;
    bool changed = false;
    netlink_ack_info ack{};
    rtnl_lock();
    EXPECT_EQ(br_vlan_range_step(br, ports[1], RTM_SETLINK, &start, &pending, &changed, &ack), 0);
    EXPECT_EQ(br_vlan_range_step(br, ports[1], RTM_SETLINK, &end, &pending, &changed, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "bridge: Vlan range end flag is missing");
    bool c2;
    // RTNL is already held here, so the VLANs are added directly and not through port_add. They
    // get the same untagged flag as the range, which makes them unchanged when it is applied.
    ASSERT_EQ(br_vlan_port_add(ports[1], 14, F_UNTAGGED, &c2, nullptr), 0);
    ASSERT_EQ(br_vlan_port_add(ports[1], 15, F_UNTAGGED, &c2, nullptr), 0);
    seam_rtnl_sent_count = 0;
    end.flags |= BRIDGE_VLAN_INFO_RANGE_END;
    // The range is begun anew after the refused end. The first step only records the start, and
    // the second, now with the end flag, applies 10 to 20.
    EXPECT_EQ(br_vlan_range_step(br, ports[1], RTM_SETLINK, &start, &pending, &changed, &ack), 0);
    EXPECT_EQ(br_vlan_range_step(br, ports[1], RTM_SETLINK, &end, &pending, &changed, &ack), 0);
    rtnl_unlock();
    EXPECT_TRUE(changed);
    EXPECT_EQ(announced(RTM_NEWVLAN), (std::vector<std::pair<int, int>>{{10, 13}, {16, 20}}));
}

} // namespace
