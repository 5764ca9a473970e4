// The spanning tree on the host: bridges joined by simulated links that
// carry the BPDUs they send, on a fake clock whose expired timers the
// test fires itself. Election, a two-link loop and a triangle with one
// blocked port, loss of the designated bridge, topology-change
// notification with short ageing, root_block, crafted BPDUs through the
// receive checks, switching the mode, the setters and the timers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_umh.h"
#include "net_start.h"
#include "br_host.h"
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>

namespace {

// Frames the port devices sent, in order.
struct sent_frame {
    // The queue entry owns its skb: deliver hands it to the receiving end or frees it, and
    // drop_wire frees whatever is still queued.
    net_device *dev;
    skbuff *skb;
};
// Shared by the transmit hook and the fixture. SetUp only clears it without freeing, so a test
// must leave no frame behind; TearDown sees to that through drop_wire.
std::vector<sent_frame> wire;

int capture_xmit(skbuff *skb, net_device *dev)
{
    // The frame is kept rather than freed, and NETDEV_TX_OK tells the sender it is consumed.
    // Delivery waits for deliver, so a bridge never receives a frame while it is still inside its
    // own send path with its lock held.
    wire.push_back({dev, skb});
    return NETDEV_TX_OK;
}
int ok_op(net_device *) { return 0; }
constexpr netdev_ops port_ops = {.ndo_open = ok_op, .ndo_stop = ok_op, .ndo_start_xmit = capture_xmit};

void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

// Sets both marks of a running device by hand, the administrative flag and the state bit, because
// the fixture neither registers nor opens its devices.
void set_up(net_device *dev)
{
    dev->flags |= IFF_UP;
    dev->state |= 1ul << __LINK_STATE_START;
}

// br points into the private area of dev, so it lives exactly as long as dev does. The ports come
// from add_port's new and are deleted one by one in TearDown.
struct sim_bridge {
    net_device *dev;
    bridge_priv *br;
    std::vector<bridge_port *> ports;
};

bool fwd(const bridge_port *p) { return p->state == BR_STATE_FORWARDING; }

// A test builds its topology with add_bridge, add_port and connect, starts it with start_all and
// then moves time with run_for. Time passes one jiffy per tick: due timers fire, the frames they
// send collect in wire, and deliver carries them across the links. Tests with crafted frames skip
// the links and call receive directly.
class BrStp : public ::testing::Test {
protected:
    std::vector<sim_bridge> bridges;
    // Pairs of port devices joined by a link; a cut link drops frames.
    struct link_t {
        // The order of the two ends has no meaning, as deliver matches a sender against either
        // one. Setting cut loses frames silently in both directions, and neither device sees a
        // carrier change.
        net_device *a, *b;
        bool cut;
    };
    // Kept in the order of the connect calls, which is why a test can cut its first link as
    // links[0].
    std::vector<link_t> links;
    // Bridges and ports draw from the same counter, so indexes stay unique although no
    // registration assigns them.
    int next_ifindex = 60;

    void SetUp() override
    {
        net_host_start();
        br_host_fdb_cache();
        seam_jiffies_set(100000);
        seam_log_clear();
        // The default answer of the user-space helper. With -ENOENT, switching the protocol on
        // ends in kernel mode, as the first case of switching_the_mode shows.
        seam_umh_status = -ENOENT;
        wire.clear();
        // Eight bridges is the limit for one test: a ninth push_back would reallocate the vector
        // and leave the references returned by add_bridge dangling.
        bridges.reserve(8); // tests keep references to them
    }

    // The order matters. Queued frames go first, then the timers, which are embedded in the ports
    // and the bridge and must not stay armed in freed memory. Forwarding entries go before the
    // table and the ports they refer to, and each bridge device goes last because br lies inside
    // it.
    void TearDown() override
    {
        drop_wire();
        rtnl_lock();
        for (sim_bridge &b : bridges) {
            for (bridge_port *p : b.ports)
                stop_port_timers(p);
            stop_bridge_timers(b.br);
            for (bridge_port *p : b.ports)
                br_fdb_remove_port_entries(b.br, p, 0, true);
            br_fdb_delete_bridge_own(b.br);
        }
        rtnl_unlock();
        // Stands between unlinking the forwarding entries and freeing the table and ports, so that
        // work deferred through RCU gets its turn while those still exist.
        seam_rcu_quiescent();
        for (sim_bridge &b : bridges) {
            br_fdb_table_fini(b.br);
            for (bridge_port *p : b.ports) {
                // The device is reached through the port, so it has to be freed before the port is
                // deleted.
                free_netdev(p->dev);
                delete p;
            }
            free_netdev(b.dev);
        }
        seam_umh_status = 0;
    }

    // Plain del_timer is enough here: handlers run on the test's own thread, called from
    // fire_if_due, so none can be in progress while this runs.
    static void stop_port_timers(bridge_port *p)
    {
        (void)del_timer(&p->forward_delay_timer);
        (void)del_timer(&p->hold_timer);
        (void)del_timer(&p->message_age_timer);
    }
    static void stop_bridge_timers(bridge_priv *br)
    {
        (void)del_timer(&br->hello_timer);
        (void)del_timer(&br->tcn_timer);
        (void)del_timer(&br->topology_change_timer);
    }

    // Besides cleaning up, tests call this to discard earlier traffic, so that a later check of
    // wire sees just the frames sent since. Clearing after freeing keeps a second call from
    // freeing the same frames again.
    void drop_wire()
    {
        for (sent_frame &f : wire)
            kfree_skb(f.skb);
        wire.clear();
    }

    // A bridge with the given priority and last MAC byte, up, its
    // spanning tree in kernel mode.
    sim_bridge &add_bridge(u16 prio, u8 mac_last, bool stp = true)
    {
        char name[IFNAMSIZ];
        // Numbered by creation order from zero, so the first bridge is br0 and the second br1. The
        // expected log lines rely on these names.
        snprintf(name, sizeof name, "br%zu", bridges.size());
        net_device *dev = alloc_netdev(sizeof(bridge_priv), name, NET_NAME_USER, br_dev_setup);
        EXPECT_NE(dev, nullptr);
        dev->ifindex = next_ifindex++;
        auto *br = static_cast<bridge_priv *>(netdev_priv(dev));
        EXPECT_EQ(br_fdb_table_init(br), 0);
        // The simulation does not snoop: no port query timers to run.
        br_opt_toggle(br, BROPT_MULTICAST_ENABLED, false);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, mac_last};
        memcpy(dev->dev_addr, mac, 6);
        // The identifier takes its address from the device's MAC, so comparing addresses as a
        // tie-break between equal priorities comes down to mac_last.
        memcpy(br->bridge_id_.addr, mac, 6);
        // Stored high byte first: priority 0x1000 becomes 10 00. A byte-wise comparison of the
        // eight bytes then ranks priority before address.
        br->bridge_id_.prio[0] = (u8)(prio >> 8);
        br->bridge_id_.prio[1] = (u8)prio;
        // A bridge that has heard nothing takes itself for the root. Better information received
        // later replaces this value.
        br->root_id = br->bridge_id_;
        set_up(dev);
        if (stp)
            br->stp_state = BR_KERNEL_STP;
        bridges.push_back({dev, br, {}});
        // The reference stays valid because SetUp reserved the room; see there for the limit.
        return bridges.back();
    }

    // Assembles a port by hand instead of enslaving a registered device, so each step the spanning
    // tree code depends on is done here. The default cost of 100 is the figure that appears in the
    // expected root path costs: one hop from the root gives 100.
    bridge_port *add_port(sim_bridge &b, u32 cost = 100)
    {
        char name[IFNAMSIZ];
        // Port numbers start at 1, so the names run br0.1, br0.2 and so on, and a root_port of 0
        // is left to mean that there is none.
        snprintf(name, sizeof name, "%s.%zu", b.dev->name, b.ports.size() + 1);
        net_device *d = alloc_netdev(0, name, NET_NAME_USER, port_setup);
        EXPECT_NE(d, nullptr);
        d->ifindex = next_ifindex++;
        // The fifth byte repeats the bridge's last MAC byte and the sixth is the port number,
        // which keeps port addresses distinct across bridges whose mac_last differs.
        const u8 mac[6] = {0x02, 0, 0, 1, b.dev->dev_addr[5], (u8)(b.ports.size() + 1)};
        memcpy(d->dev_addr, mac, 6);
        set_up(d);
        auto *p = new bridge_port{};
        p->br = b.br;
        p->dev = d;
        p->priority = BR_PORT_DEFAULT_PRIORITY;
        p->port_no = (u16)(b.ports.size() + 1);
        p->flags = BR_PORT_DEFAULT_FLAGS;
        p->path_cost = cost;
        br_stp_init_port_timers(p);
        br_mcast_port_init(p);
        br_stp_init_port(p);
        // Set after br_stp_init_port so that the port ends up disabled whatever that call left,
        // and takes no part until it is brought up.
        p->state = BR_STATE_DISABLED;
        list_add_tail(&p->list, &b.br->port_list);
        // The handler data and the flag are what mark the device as a bridge port. The stray
        // device in filter_guard_and_mode_stop_bpdus lacks them and its BPDU is refused.
        d->rx_handler = br_rx_handler;
        d->rx_handler_data = p;
        d->priv_flags |= IFF_BRIDGE_PORT;
        b.ports.push_back(p);
        return p;
    }

    // For a port added after start_all, which covers just the ports that exist when it runs. The
    // state change has to happen under the bridge lock.
    void port_up(bridge_port *p)
    {
        br_lock_bh(p->br);
        br_stp_port_up(p);
        br_unlock_bh(p->br);
    }

    // Each port belongs on one link. If a device appeared on two uncut links, the later one would
    // win in deliver.
    void connect(bridge_port *a, bridge_port *b) { links.push_back({a->dev, b->dev, false}); }

    // Brings every bridge and its ports up, as opening the devices does.
    void start_all()
    {
        for (sim_bridge &b : bridges) {
            br_stp_bridge_up(b.br);
            // Without a real wheel the bridge's ageing work stays queued.
            (void)cancel_delayed_work(&b.br->gc_timer);
        }
    }

    static bridge_port *port_of(net_device *dev) { return static_cast<bridge_port *>(dev->rx_handler_data); }

    // Hands every sent frame to the far end of its link.
    void deliver()
    {
        // Frames sent in reply during one round are delivered in the next, so an exchange
        // completes within the same jiffy. The cap of 100 rounds keeps two bridges that go on
        // answering each other from hanging the test; what is left stays queued for the next call.
        for (int rounds = 0; !wire.empty() && rounds < 100; rounds++) {
            std::vector<sent_frame> now;
            // Receiving a frame may send others, which appends to wire. Swapping the batch out
            // first keeps the loop below from iterating over a vector that grows.
            now.swap(wire);
            for (sent_frame &f : now) {
                net_device *to = nullptr;
                for (link_t &l : links) {
                    if (l.cut)
                        continue;
                    if (l.a == f.dev)
                        to = l.b;
                    else if (l.b == f.dev)
                        to = l.a;
                }
                // No link, or a cut one: the frame is lost, and since nobody receives it, it has
                // to be freed here.
                if (!to) {
                    kfree_skb(f.skb);
                    continue;
                }
                // Ownership passes on with the frame; it must not be touched after this call.
                receive(to, f.skb);
            }
        }
    }

    // A sent frame arriving on dev as the 802.2 layer passes it on.
    static void receive(net_device *dev, skbuff *skb)
    {
        skb->dev = dev;
        // The link-layer header is marked before the pull, so the sender's address can still be
        // found afterwards. The over-age log line prints it.
        skb_reset_mac_header(skb);
        // Skips 14 bytes of Ethernet header and 3 of LLC, so the data starts at the BPDU's
        // protocol identifier.
        ASSERT_NE(skb_pull(skb, ETH_HLEN + 3), nullptr);
        local_bh_disable();
        br_stp_receive(&br_stp_proto, skb, dev);
        local_bh_enable();
    }

    static void fire_if_due(wheel_timer *t)
    {
        // The signed 32-bit difference stays correct when the counter wraps. With jiffies at
        // 100200, a timer set for 100200 gives 0 and fires, while one set for 100201 gives -1 and
        // waits.
        if (timer_pending(t) && (s32)((u32)jiffies - t->expires) >= 0) {
            (void)del_timer(t);
            // The timer is already off the pending state when its handler runs, as with a real
            // wheel, so a handler that arms it again leaves it pending.
            local_bh_disable();
            t->function(t);
            local_bh_enable();
        }
    }

    // One jiffy: due timers fire, then frames cross the links.
    void tick()
    {
        // Advancing by a single jiffy means each timer fires on the jiffy it was set for, and the
        // tests can reason about exact times.
        seam_jiffies_advance(1);
        for (sim_bridge &b : bridges) {
            fire_if_due(&b.br->hello_timer);
            fire_if_due(&b.br->tcn_timer);
            fire_if_due(&b.br->topology_change_timer);
            for (bridge_port *p : b.ports) {
                fire_if_due(&p->forward_delay_timer);
                fire_if_due(&p->hold_timer);
                fire_if_due(&p->message_age_timer);
            }
        }
        // Delivered after all bridges have had their timers run, so frames sent on this jiffy also
        // arrive on it, and the order of bridges does not decide who hears whom first.
        deliver();
    }

    // The callback runs after every jiffy, once frames are delivered, so a condition that holds
    // for just one jiffy is still noticed. A second is BR_HZ jiffies, 100 here: the received times
    // below turn 30 s into 3000.
    template <typename Each> void run_for(unsigned long jiffies_, Each each)
    {
        for (unsigned long i = 0; i < jiffies_; i++) {
            tick();
            each();
        }
    }
    void run_for(unsigned long jiffies_)
    {
        run_for(jiffies_, [] {});
    }

    // Searches everything logged since the last seam_log_clear, so a test clears the log first
    // when an earlier occurrence of the text would also match.
    static bool log_has(const char *text) { return strstr(seam_log(), text) != nullptr; }
};

// A configuration BPDU body with the LLC header in front, as a test writes
// it by hand: root and sender, cost, port and the four times in 1/256 s.
struct crafted {
    // Three bytes of LLC header come first, so offset n of the BPDU is b[3 + n]. A test cuts the
    // message short by lowering len and leaves the bytes as they are.
    u8 b[3 + BPDU_CONFIG_LEN];
    unsigned int len = sizeof b;
};
// Ages and times are in units of 1/256 s, so the default of 20 * 256 is 20 seconds. Nothing is
// checked here, which lets tests write messages that the receive path must refuse.
crafted config_frame(bridge_id root, u32 cost, bridge_id sender, u16 port, u16 age, u16 max_age = 20 * 256,
                     u8 flags = 0)
{
    // Zeroing leaves offsets 0 to 3 at the values of a valid configuration message: protocol 0,
    // version 0 and type 0. Tests spoil single bytes of these afterwards.
    crafted c{};
    c.b[0] = c.b[1] = LLC_SAP_BSPAN;
    c.b[2] = LLC_UI_CONTROL;
    u8 *d = c.b + 3;
    d[4] = flags;
    // Identifiers are held in wire order already, priority high byte first, so they are copied as
    // they are. The plain integers below have to be split into bytes.
    memcpy(d + 5, &root, 8);
    d[13] = (u8)(cost >> 24);
    d[14] = (u8)(cost >> 16);
    d[15] = (u8)(cost >> 8);
    d[16] = (u8)cost;
    memcpy(d + 17, &sender, 8);
    d[25] = (u8)(port >> 8);
    d[26] = (u8)port;
    d[27] = (u8)(age >> 8);
    d[28] = (u8)age;
    d[29] = (u8)(max_age >> 8);
    d[30] = (u8)max_age;
    d[31] = 2, d[32] = 0;  // hello 2 s
    d[33] = 15, d[34] = 0; // forward delay 15 s
    return c;
}

const u8 stp_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};

// A frame as the wire brings it: Ethernet header, then the given bytes.
skbuff *frame_to(const u8 *dst, const u8 *bytes, unsigned int len)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + len, GFP_KERNEL);
    skb_reserve(skb, 64);
    auto *eh = static_cast<ethhdr *>(skb_put(skb, ETH_HLEN));
    memcpy(eh->h_dest, dst, 6);
    // A fixed sender that is none of the simulated ports; the over-age log line is expected to
    // show this address.
    const u8 src[6] = {0x02, 0xaa, 0, 0, 0, 1};
    memcpy(eh->h_source, src, 6);
    // An 802.3 frame carries its length here instead of a protocol number. The count includes the
    // LLC header but not the Ethernet header.
    eh->h_proto = cpu_to_be16((u16)(len));
    memcpy(skb_put(skb, len), bytes, len);
    return skb;
}

// Uses the same byte layout and MAC pattern as add_bridge, so the results can be compared with
// real bridge identifiers by memcmp.
bridge_id id_of(u16 prio, u8 last) { return {{(u8)(prio >> 8), (u8)prio}, {0x02, 0, 0, 0, 0, last}}; }

TEST_F(BrStp, lone_bridge_is_root_with_carrier_off)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    add_port(a);
    start_all();
    // Its port has no carrier-bearing peer but is up: the port starts
    // listening, and until it forwards the bridge has no carrier.
    EXPECT_TRUE(br_is_root(a.br));
    EXPECT_EQ(a.br->root_port, 0);
    EXPECT_EQ(a.br->root_path_cost, 0u);
    EXPECT_EQ(a.ports[0]->state, BR_STATE_LISTENING);
    EXPECT_FALSE(netif_carrier_ok(a.dev));
    // The forward delay is 15 s, or 1500 jiffies. The timer armed when the port came up fires on
    // the last of these ticks, so the port has just moved on one state.
    run_for(15 * BR_HZ);
    EXPECT_EQ(a.ports[0]->state, BR_STATE_LEARNING);
    EXPECT_FALSE(netif_carrier_ok(a.dev));
    run_for(15 * BR_HZ);
    // Leaving learning switches the carrier on, even for one port.
    EXPECT_EQ(a.ports[0]->state, BR_STATE_FORWARDING);
    EXPECT_TRUE(netif_carrier_ok(a.dev));
    EXPECT_EQ(a.ports[0]->stp_counters[BR_STP_FORWARDING_ENTRIES], 1u);
    // All ports disabled: still root, carrier off.
    br_lock_bh(a.br);
    br_stp_port_down(a.ports[0]);
    br_unlock_bh(a.br);
    EXPECT_TRUE(br_is_root(a.br));
    EXPECT_FALSE(netif_carrier_ok(a.dev));
}

TEST_F(BrStp, two_links_between_two_bridges_block_one_port)
{
    // Both bridges have the same priority, so the address decides and a, ending in 0a, becomes the
    // root.
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    bridge_port *a1 = add_port(a), *a2 = add_port(a);
    bridge_port *b1 = add_port(b), *b2 = add_port(b);
    // Crossed, so that b2 hears the better designated port (a1).
    connect(a1, b2);
    connect(a2, b1);
    start_all();
    run_for(35 * BR_HZ);
    EXPECT_TRUE(br_is_root(a.br));
    EXPECT_FALSE(br_is_root(b.br));
    EXPECT_EQ(memcmp(&b.br->root_id, &a.br->bridge_id_, 8), 0);
    // Both ports of b hear the same root, cost and sender. The sender's port identifier breaks the
    // tie, and it favours the link from a1 even though b's own lower-numbered port is b1.
    EXPECT_EQ(b.br->root_port, b2->port_no);
    EXPECT_EQ(b.br->root_path_cost, 100u);
    EXPECT_TRUE(fwd(a1) && fwd(a2) && fwd(b2));
    EXPECT_EQ(b1->state, BR_STATE_BLOCKING);
    EXPECT_TRUE(log_has("br1: port 1(br1.1) entered blocking state"));
    EXPECT_TRUE(netif_carrier_ok(b.dev));
    // Hellos keep coming in on the blocked port; it sends none.
    u64 rx = b1->stp_counters[BR_STP_CONFIG_RX], tx = b1->stp_counters[BR_STP_CONFIG_TX];
    run_for(10 * BR_HZ);
    // With a hello every 2 s about five arrive in 10 s. Asking for four leaves room for where the
    // window falls between two hellos.
    EXPECT_GE(b1->stp_counters[BR_STP_CONFIG_RX], rx + 4);
    EXPECT_EQ(b1->stp_counters[BR_STP_CONFIG_TX], tx);
}

TEST_F(BrStp, triangle_elects_lowest_id_and_blocks_one_port)
{
    // Priorities decide before addresses: c has the lowest MAC but the
    // highest priority value.
    sim_bridge &a = add_bridge(0x1000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    sim_bridge &c = add_bridge(0x9000, 0x01);
    bridge_port *ab = add_port(a), *ac = add_port(a);
    bridge_port *ba = add_port(b), *bc = add_port(b);
    bridge_port *ca = add_port(c), *cb = add_port(c);
    connect(ab, ba);
    connect(ac, ca);
    connect(bc, cb);
    start_all();
    // Every port must not forward before two forward delays.
    bool early = false;
    // Listening and learning take 15 s each, so 29 s ends just short of the earliest possible
    // forwarding. Looking after every jiffy also catches a port that forwards briefly.
    run_for(29 * BR_HZ, [&] {
        for (sim_bridge &s : bridges)
            for (bridge_port *p : s.ports)
                early |= fwd(p);
    });
    EXPECT_FALSE(early);
    run_for(10 * BR_HZ);
    for (sim_bridge *s : {&a, &b, &c})
        EXPECT_EQ(memcmp(&s->br->root_id, &a.br->bridge_id_, 8), 0) << s->dev->name;
    // b and c both reach a directly at cost 100, so neither gains by going through the other. On
    // their shared segment the costs are equal and b's lower identifier, 0x8000 against 0x9000,
    // makes it designated.
    EXPECT_EQ(b.br->root_port, ba->port_no);
    EXPECT_EQ(c.br->root_port, ca->port_no);
    // On the b-c segment b is designated; c's port there blocks.
    EXPECT_TRUE(fwd(ab) && fwd(ac) && fwd(ba) && fwd(ca) && fwd(bc));
    EXPECT_EQ(cb->state, BR_STATE_BLOCKING);
    EXPECT_TRUE(br_is_designated_port(bc));
    EXPECT_FALSE(br_is_designated_port(cb));
}

TEST_F(BrStp, better_priority_set_later_moves_the_root)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    bridge_port *a1 = add_port(a), *b1 = add_port(b);
    connect(a1, b1);
    start_all();
    run_for(35 * BR_HZ);
    ASSERT_TRUE(br_is_root(a.br));
    br_set_bridge_priority(b.br, 0x1000);
    EXPECT_TRUE(br_is_root(b.br));
    // Better information is accepted as soon as it arrives, so a few seconds suffice; a does not
    // have to wait for anything to age out.
    run_for(5 * BR_HZ);
    EXPECT_FALSE(br_is_root(a.br));
    EXPECT_EQ(a.br->root_port, a1->port_no);
    EXPECT_EQ(memcmp(&a.br->root_id, &b.br->bridge_id_, 8), 0);
    char text[32];
    // The length is four digits of priority, a dot, twelve digits of address and the newline: 4 +
    // 1 + 12 + 1 = 18.
    EXPECT_EQ(br_format_bridge_id(text, &b.br->bridge_id_), 18);
    EXPECT_STREQ(text, "1000.02000000000b\n");
}

TEST_F(BrStp, lost_designated_bridge_moves_the_root_port)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    bridge_port *a1 = add_port(a), *a2 = add_port(a);
    bridge_port *b1 = add_port(b), *b2 = add_port(b);
    connect(a1, b1);
    connect(a2, b2);
    start_all();
    run_for(35 * BR_HZ);
    ASSERT_EQ(b.br->root_port, b1->port_no);
    ASSERT_EQ(b2->state, BR_STATE_BLOCKING);
    // The a1-b1 link goes silent without either end seeing a carrier
    // change: b1's stored information ages out after max age.
    links[0].cut = true;
    seam_log_clear();
    // The last hello before the cut was at most 2 s old, and max age is 20 s, so the information
    // expires 18 to 20 s after the cut. At 17 s nothing may have changed yet; at 21 s it must
    // have.
    run_for(17 * BR_HZ);
    EXPECT_EQ(b.br->root_port, b1->port_no);
    run_for(4 * BR_HZ);
    EXPECT_TRUE(log_has("br1: port 1(br1.1) neighbor 8000.02:00:00:00:00:0a lost"));
    EXPECT_EQ(b.br->root_port, b2->port_no);
    EXPECT_EQ(b2->state, BR_STATE_LISTENING);
    // b2 started listening at the latest 20 s after the cut and needs 30 s to forward. This run
    // reaches 52 s.
    run_for(31 * BR_HZ);
    EXPECT_TRUE(fwd(b2));
    // b1 is now designated for its silent segment and forwards there.
    EXPECT_TRUE(br_is_designated_port(b1));
}

TEST_F(BrStp, tcn_reaches_root_and_ageing_shortens_on_both)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    bridge_port *a1 = add_port(a), *b1 = add_port(b);
    connect(a1, b1);
    start_all();
    run_for(35 * BR_HZ);
    // Let the start-up topology changes run out.
    run_for(40 * BR_HZ);
    // The root keeps a change up for max age plus forward delay, 20 + 15 = 35 s. The ports first
    // forwarded at about 30 s, so by 75 s the start-up change is over.
    ASSERT_EQ(a.br->topology_change, 0);
    ASSERT_EQ(b.br->ageing_time, 300 * BR_HZ);
    seam_log_clear();
    // A new edge port on b comes up and after two delays forwards: b is
    // designated there, so it notifies the root.
    bridge_port *b2 = add_port(b);
    port_up(b2);
    // b2 forwards 3000 jiffies after it came up. The run of 3150 leaves 1.5 s for the notification
    // and its acknowledgement.
    run_for(31 * BR_HZ + 50);
    ASSERT_TRUE(fwd(b2));
    EXPECT_TRUE(log_has("br1: topology change detected, sending tcn bpdu"));
    EXPECT_TRUE(log_has("br0: port 1(br0.1) received tcn bpdu"));
    EXPECT_TRUE(log_has("br0: topology change detected, propagating"));
    EXPECT_EQ(b1->stp_counters[BR_STP_TCN_TX], 1u) << "acknowledged before the first repeat";
    EXPECT_EQ(a1->stp_counters[BR_STP_TCN_RX], 1u);
    EXPECT_EQ(b.br->topology_change_detected, 0) << "the root's acknowledgement clears it";
    EXPECT_FALSE(timer_pending(&b.br->tcn_timer));
    EXPECT_EQ(a.br->topology_change, 1);
    EXPECT_EQ(b.br->topology_change, 1);
    // Twice the forward delay is 3000 jiffies in place of the configured 30000, so addresses that
    // may have moved are forgotten sooner.
    EXPECT_EQ(a.br->ageing_time, 2 * a.br->forward_delay);
    EXPECT_EQ(b.br->ageing_time, 2 * b.br->forward_delay);
    EXPECT_EQ(br_fdb_hold_time(b.br), b.br->forward_delay);
    // Forward delay + max age later the root ends it, and b follows.
    run_for(38 * BR_HZ);
    // The change began about 1.5 s before this last run, so the root drops it some 33.5 s in. b
    // learns of it from the next hello, at most 2 s later, which 38 s covers.
    EXPECT_EQ(a.br->topology_change, 0);
    EXPECT_EQ(b.br->topology_change, 0);
    EXPECT_EQ(a.br->ageing_time, 300 * BR_HZ);
    EXPECT_EQ(b.br->ageing_time, 300 * BR_HZ);
}

TEST_F(BrStp, root_block_port_never_forwards_while_a_better_root_is_heard)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    sim_bridge &b = add_bridge(0x8000, 0x0b);
    bridge_port *a1 = add_port(a), *b1 = add_port(b);
    b1->flags |= BR_ROOT_BLOCK;
    connect(a1, b1);
    start_all();
    bool forwarded = false;
    // 90 s is three times what an unhindered port needs to forward, and the flag accumulates, so
    // even one jiffy of forwarding would fail the test.
    run_for(90 * BR_HZ, [&] { forwarded |= fwd(b1); });
    EXPECT_FALSE(forwarded);
    EXPECT_TRUE(log_has("br1: port 1(br1.1) tried to become root port (blocked)"));
    EXPECT_TRUE(br_is_root(b.br)) << "the blocked port is never the root port";
    EXPECT_EQ(b.br->root_port, 0);
    // Once the better root falls silent the port goes on to forward.
    links[0].cut = true;
    // The stored information needs up to 20 s to age out and the two delays another 30 s, so 60 s
    // is enough.
    run_for(60 * BR_HZ);
    EXPECT_TRUE(fwd(b1));
}

TEST_F(BrStp, forward_delay_zero_goes_straight_to_forwarding)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *a1 = add_port(a);
    // Applied directly, because br_set_forward_delay refuses values below 200 while the protocol
    // is on. It must come before start_all, which reads the delay when the port comes up.
    br_apply_forward_delay(a.br, 0);
    start_all();
    EXPECT_TRUE(fwd(a1));
    EXPECT_FALSE(timer_pending(&a1->forward_delay_timer));
    EXPECT_TRUE(netif_carrier_ok(a.dev));
}

TEST_F(BrStp, repeated_information_refreshes_message_age)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    drop_wire();
    const bridge_id root = id_of(0x1000, 0x01);
    crafted c = config_frame(root, 10, root, 0x8001, 0);
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(memcmp(&a.br->root_id, &root, 8), 0);
    // The advertised cost of 10 plus the port's own 100.
    EXPECT_EQ(a.br->root_path_cost, 110u);
    u32 first = p->message_age_timer.expires;
    // Moves the clock without tick, so no timer fires and the second copy is the one event that
    // can move the expiry. The message has age 0 both times, hence a shift of exactly 500.
    seam_jiffies_advance(500);
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(p->message_age_timer.expires, first + 500);
    // A worse sender on the designated segment is answered; information
    // of its own sent back is not taken.
    EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_RX], 2u);
    drop_wire();
}

TEST_F(BrStp, root_path_cost_saturates_instead_of_wrapping)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    const bridge_id root = id_of(0x1000, 0x01);
    // 0xffffffc0 is 64 short of the 32-bit range, so adding the port's 100 would wrap to 36 and
    // make the most expensive path look almost free.
    crafted c = config_frame(root, 0xffffffc0, root, 0x8001, 0);
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(a.br->root_port, p->port_no);
    EXPECT_EQ(a.br->root_path_cost, 0xffffffffu);
    drop_wire();
}

TEST_F(BrStp, equal_offers_on_two_ports_pick_the_smaller_port_id)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p1 = add_port(a), *p2 = add_port(a);
    // p2's priority makes its identifier the smaller one.
    ASSERT_EQ(br_set_port_priority(p2, 16), 0);
    start_all();
    const bridge_id root = id_of(0x1000, 0x01);
    // The same bytes go to both ports, so root, cost, sender and sender port are all equal. What
    // remains to decide is the receiving port's own identifier, in which priority stands above the
    // number.
    crafted c = config_frame(root, 10, root, 0x8001, 0);
    receive(p1->dev, frame_to(stp_group, c.b, c.len));
    receive(p2->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(a.br->root_port, p2->port_no);
    EXPECT_EQ(p1->state, BR_STATE_BLOCKING);
    drop_wire();
}

TEST_F(BrStp, crafted_bpdus_through_the_receive_checks)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    drop_wire();
    const bridge_id better = id_of(0x1000, 0x01);
    const u8 other_group[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
    struct {
        const char *what;
        crafted c;
        const u8 *dst;
        bool taken;
    } cases[] = {
        {"valid", config_frame(better, 0, better, 0x8001, 0), stp_group, true},
        {"version 2", config_frame(better, 0, better, 0x8001, 0), stp_group, false},
        {"31 bytes", config_frame(better, 0, better, 0x8001, 0), stp_group, false},
        {"32 bytes", config_frame(better, 0, better, 0x8001, 0), stp_group, true},
        {"age equals max age", config_frame(better, 0, better, 0x8001, 20 * 256), stp_group, true},
        {"age above max age", config_frame(better, 0, better, 0x8001, 20 * 256 + 256), stp_group, false},
        {"other group", config_frame(better, 0, better, 0x8001, 0), other_group, false},
        {"protocol 1", config_frame(better, 0, better, 0x8001, 0), stp_group, false},
    };
    // These lines address the cases by position, so a case inserted in the table shifts the
    // indexes here and has to be matched.
    cases[1].c.b[3 + 2] = 2;
    // The lengths in the case names count from the type byte, after 3 bytes of LLC and 3 of
    // protocol and version. 32 is thus the complete message of 38 bytes, and 31 lacks its last
    // byte.
    cases[2].c.len = 3 + 3 + 31;
    cases[3].c.len = 3 + 3 + 32;
    cases[7].c.b[3 + 1] = 1;
    for (auto &k : cases) {
        // The port is not reset between cases, so each one is judged by the change in the counter,
        // not by its value.
        u64 before = p->stp_counters[BR_STP_CONFIG_RX];
        seam_log_clear();
        receive(p->dev, frame_to(k.dst, k.c.b, k.c.len));
        EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_RX], before + (k.taken ? 1 : 0)) << k.what;
    }
    // The dropped over-age message was logged with its times in jiffies.
    crafted old = config_frame(better, 0, better, 0x8001, 21 * 256);
    seam_log_clear();
    receive(p->dev, frame_to(stp_group, old.b, old.len));
    // 21 * 256 units are 21 s, or 2100 jiffies, against a max age of 20 s, or 2000.
    EXPECT_TRUE(log_has("br0: port 1 config from 02:aa:00:00:00:01 (message_age 2100l > max_age 2000l)"))
        << seam_log();
    drop_wire();
}

TEST_F(BrStp, received_times_are_taken_on_the_root_port)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    const bridge_id better = id_of(0x1000, 0x01);
    crafted c = config_frame(better, 0, better, 0x8001, 0, 30 * 256);
    c.b[3 + 31] = 0x02, c.b[3 + 32] = 0x00; // hello 512 units
    c.b[3 + 33] = 0x00, c.b[3 + 34] = 0x01; // forward delay 1 unit
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(a.br->root_port, p->port_no);
    EXPECT_EQ(a.br->hello_time, 200u);
    EXPECT_EQ(a.br->max_age, 3000u);
    // One unit is 1/256 s, about 0.4 of a jiffy, and is rounded up. Rounded down it would be 0,
    // which sends ports straight to forwarding.
    EXPECT_EQ(a.br->forward_delay, 1u);
    // Configured values stay as set.
    EXPECT_EQ(a.br->bridge_hello_time, 200u);
    EXPECT_EQ(a.br->bridge_forward_delay, 1500u);
    drop_wire();
}

TEST_F(BrStp, filter_guard_and_mode_stop_bpdus)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a), *q = add_port(a);
    start_all();
    drop_wire();
    const bridge_id better = id_of(0x1000, 0x01);
    crafted c = config_frame(better, 0, better, 0x8001, 0);
    const u8 tcn[3 + 4] = {LLC_SAP_BSPAN, LLC_SAP_BSPAN, LLC_UI_CONTROL, 0, 0, 0, BPDU_TYPE_TCN};

    // A filtering port neither takes nor sends.
    p->flags |= BR_BPDU_FILTER;
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_RX], 0u);
    // Sending expects the bridge lock to be held. The hook merely queues the frame, so nothing is
    // received under it.
    br_lock_bh(a.br);
    br_send_config_on_port(p);
    br_unlock_bh(a.br);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_TX], 0u);
    p->flags &= ~(unsigned long)BR_BPDU_FILTER;

    // A guarding port is disabled by a notification as by a config.
    q->flags |= BR_BPDU_GUARD;
    seam_log_clear();
    receive(q->dev, frame_to(stp_group, tcn, sizeof tcn));
    EXPECT_TRUE(log_has("br0: BPDU received on blocked port 2(br0.2)"));
    EXPECT_EQ(q->state, BR_STATE_DISABLED);
    // The guard acts before the message is counted, so the port is disabled while its receive
    // counter stays at zero.
    EXPECT_EQ(q->stp_counters[BR_STP_TCN_RX], 0u);

    // With the kernel engine off nothing is taken.
    a.br->stp_state = BR_NO_STP;
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_RX], 0u);
    a.br->stp_state = BR_KERNEL_STP;

    // A device that is no bridge port is refused.
    net_device *stray = alloc_netdev(0, "stray0", NET_NAME_USER, port_setup);
    receive(stray, frame_to(stp_group, c.b, c.len));
    free_netdev(stray);
    // With the filter cleared and the kernel engine back on, the same port takes a BPDU again.
    // This shows that the refusals above came from those settings.
    receive(p->dev, frame_to(stp_group, tcn, sizeof tcn));
    EXPECT_EQ(p->stp_counters[BR_STP_TCN_RX], 1u);
    drop_wire();
}

TEST_F(BrStp, sent_bpdus_are_llc_ui_frames)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    br_lock_bh(a.br);
    br_send_config_on_port(p);
    br_unlock_bh(a.br);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].dev, p->dev);
    EXPECT_EQ(p->stp_counters[BR_STP_CONFIG_TX], 1u);
    skbuff *skb = wire[0].skb;
    // 14 bytes of Ethernet header, then 3 of LLC and 35 of configuration message. The length field
    // at offsets 12 and 13 holds the last two parts together, 38.
    ASSERT_EQ(skb->len, 14u + 38u);
    const u8 *f = skb->data;
    EXPECT_EQ(memcmp(f, stp_group, 6), 0);
    EXPECT_EQ(memcmp(f + 6, p->dev->dev_addr, 6), 0);
    EXPECT_EQ(f[12], 0);
    EXPECT_EQ(f[13], 38);
    EXPECT_EQ(f[14], 0x42);
    EXPECT_EQ(f[15], 0x42);
    EXPECT_EQ(f[16], 0x03);
    // The message body starts at offset 17, after 14 + 3 bytes of headers; the offsets added to 17
    // are those used in config_frame.
    EXPECT_EQ(f[17 + 3], BPDU_TYPE_CONFIG);
    EXPECT_EQ(memcmp(f + 17 + 5, &a.br->bridge_id_, 8), 0);
    EXPECT_EQ(f[17 + 31], 0x02); // hello 2 s = 0x0200
    EXPECT_EQ(f[17 + 32], 0x00);
    EXPECT_EQ(skb->priority, 7u);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_802_2));
    drop_wire();
    // A notification goes out on the root port as 7 bytes of 802.2.
    const bridge_id better = id_of(0x1000, 0x01);
    crafted c = config_frame(better, 0, better, 0x8001, 0);
    // Hearing a better root turns p into the root port. Until then the bridge is root itself and
    // has no port to send a notification on.
    receive(p->dev, frame_to(stp_group, c.b, c.len));
    drop_wire();
    br_lock_bh(a.br);
    br_send_tcn_to_root(a.br);
    br_unlock_bh(a.br);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].skb->len, 14u + 7u);
    EXPECT_EQ(wire[0].skb->data[13], 7);
    EXPECT_EQ(wire[0].skb->data[17 + 3], BPDU_TYPE_TCN);
    drop_wire();
}

TEST_F(BrStp, aged_information_is_not_passed_on)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *up = add_port(a), *down = add_port(a);
    start_all();
    const bridge_id better = id_of(0x1000, 0x01);
    crafted c = config_frame(better, 0, better, 0x8001, 0);
    receive(up->dev, frame_to(stp_group, c.b, c.len));
    drop_wire();
    ASSERT_EQ(a.br->root_port, up->port_no);
    // Message age now - designated_age + 1 reaches max age exactly.
    up->designated_age = (unsigned long)jiffies - a.br->max_age + 1;
    down->change_ack = 1;
    down->config_pending = 1;
    (void)del_timer(&down->hold_timer);
    // The hold timer was stopped above, so nothing but the age can hold the message back. With max
    // age 2000 the information is 1999 jiffies old, and the added one makes 2000, which is too old
    // to pass on. The two flags have to survive, as the acknowledgement is still owed.
    br_lock_bh(a.br);
    br_send_config_on_port(down);
    br_unlock_bh(a.br);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(down->change_ack, 1);
    EXPECT_EQ(down->config_pending, 1);
    // One jiffy younger it goes out and clears both.
    up->designated_age += 1;
    // Now 1998 + 1 = 1999 is below the limit of 2000, and the message goes out.
    br_lock_bh(a.br);
    br_send_config_on_port(down);
    br_unlock_bh(a.br);
    EXPECT_EQ(wire.size(), 1u);
    EXPECT_EQ(down->change_ack, 0);
    EXPECT_EQ(down->config_pending, 0);
    EXPECT_TRUE(timer_pending(&down->hold_timer));
    // Within the hold time a second one is only marked pending.
    br_lock_bh(a.br);
    br_send_config_on_port(down);
    br_unlock_bh(a.br);
    EXPECT_EQ(wire.size(), 1u);
    EXPECT_EQ(down->config_pending, 1);
    drop_wire();
}

TEST_F(BrStp, switching_the_mode)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a, false);
    bridge_port *p = add_port(a);
    start_all();
    ASSERT_TRUE(fwd(p)) << "without a spanning tree a usable port forwards at once";
    ASSERT_EQ(br_set_forward_delay(a.br, 100), 0) << "any value with the protocol off";
    // helper is what running the program yields: a negative errno if it could not start, otherwise
    // a wait status with the exit code in the second byte. So 3 << 8 is logged as 3, and -EACCES
    // as -13.
    struct {
        int helper;
        u32 mode;
        const char *log;
    } cases[] = {
        {-ENOENT, BR_KERNEL_STP, nullptr},
        {0, BR_USER_STP, nullptr},
        {3 << 8, BR_KERNEL_STP, "br0: failed to start userspace STP (3)"},
        {-EACCES, BR_KERNEL_STP, "br0: failed to start userspace STP (-13)"},
    };
    for (const auto &c : cases) {
        rtnl_lock();
        // Switches off first so that each case starts from the same mode. The helper result is
        // still the previous case's at this point, which is why the new one is set, and the log
        // cleared, after it.
        ASSERT_EQ(br_stp_set_mode(a.br, 0, nullptr), 0);
        seam_umh_status = c.helper;
        seam_log_clear();
        ASSERT_EQ(br_stp_set_mode(a.br, 1, nullptr), 0);
        rtnl_unlock();
        EXPECT_EQ(a.br->stp_state, c.mode) << c.helper;
        EXPECT_STREQ(seam_umh_last_request(), "/sbin/bridge-stp\nbr0\nstart\n\n");
        if (c.log)
            EXPECT_TRUE(log_has(c.log)) << seam_log();
        else
            EXPECT_FALSE(log_has("userspace STP")) << seam_log();
        // The 100 jiffies accepted while the protocol was off lie below its minimum of 2 s, so
        // switching it on raises them to 200.
        EXPECT_EQ(a.br->bridge_forward_delay, 200u) << "clamped on switching on";
    }
    // On again while on: no second run.
    unsigned int runs = seam_umh_started();
    rtnl_lock();
    // Any non-zero value means on, and the last case left the bridge in kernel mode, so this
    // request changes nothing.
    EXPECT_EQ(br_stp_set_mode(a.br, 2, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(seam_umh_started(), runs);
    EXPECT_EQ(br_set_forward_delay(a.br, 100), -ERANGE);
    EXPECT_EQ(br_set_forward_delay(a.br, 3001), -ERANGE);
    EXPECT_EQ(br_set_forward_delay(a.br, 3000), 0);
    EXPECT_EQ(a.br->bridge_forward_delay, 3000u);
    // Off from kernel mode: ports keep their states.
    br_lock_bh(a.br);
    // The port still forwards from the time without a protocol. Taking it down and up under the
    // kernel engine puts it into listening, a state that differs from what a reselection with the
    // protocol off would give.
    br_stp_port_down(p);
    br_stp_port_up(p);
    br_unlock_bh(a.br);
    ASSERT_EQ(p->state, BR_STATE_LISTENING);
    rtnl_lock();
    EXPECT_EQ(br_stp_set_mode(a.br, 0, nullptr), 0);
    rtnl_unlock();
    EXPECT_EQ(a.br->stp_state, BR_NO_STP);
    EXPECT_EQ(p->state, BR_STATE_LISTENING);
    EXPECT_EQ(seam_umh_started(), runs) << "stopping kernel mode runs nothing";
    // Off from user mode runs the program with "stop" and reselects.
    seam_umh_status = 0;
    rtnl_lock();
    EXPECT_EQ(br_stp_set_mode(a.br, 1, nullptr), 0);
    EXPECT_EQ(a.br->stp_state, BR_USER_STP);
    // A stop that exits with 1 is logged, but the bridge still leaves user mode.
    seam_umh_status = 1 << 8;
    seam_log_clear();
    EXPECT_EQ(br_stp_set_mode(a.br, 0, nullptr), 0);
    rtnl_unlock();
    EXPECT_STREQ(seam_umh_last_request(), "/sbin/bridge-stp\nbr0\nstop\n\n");
    EXPECT_TRUE(log_has("br0: failed to stop userspace STP (1)"));
    EXPECT_EQ(a.br->stp_state, BR_NO_STP);
}

TEST_F(BrStp, outside_the_initial_namespace_the_program_never_runs)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a, false);
    static net_namespace other;
    net_namespace *home = a.dev->nd_net;
    // Set by hand on the unregistered device, and restored before teardown frees it.
    a.dev->nd_net = &other;
    seam_umh_status = 0; // would give user mode if it ran
    unsigned int runs = seam_umh_started();
    netlink_ack_info ack{};
    rtnl_lock();
    EXPECT_EQ(br_stp_set_mode(a.br, 1, &ack), 0);
    rtnl_unlock();
    a.dev->nd_net = home;
    EXPECT_EQ(seam_umh_started(), runs);
    EXPECT_EQ(a.br->stp_state, BR_KERNEL_STP);
    // The call succeeds and the mode is kernel STP, so this message is a warning that accompanies
    // success.
    ASSERT_NE(ack.msg, nullptr);
    EXPECT_STREQ(ack.msg, "bridge: STP does not work in non-root netns");
    (void)del_timer(&a.br->hello_timer);
}

TEST_F(BrStp, port_state_requests)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a, false);
    bridge_port *p = add_port(a);
    start_all();
    ASSERT_TRUE(fwd(p));
    br_lock_bh(a.br);
    EXPECT_EQ(br_port_state_request(p, 5), -EINVAL);
    // The mode is written directly so that no helper runs. In kernel mode the engine owns the port
    // states and a request is refused; in user mode the daemon owns them and requests are carried
    // out.
    a.br->stp_state = BR_KERNEL_STP;
    EXPECT_EQ(br_port_state_request(p, BR_STATE_BLOCKING), -EBUSY);
    a.br->stp_state = BR_USER_STP;
    EXPECT_EQ(br_port_state_request(p, BR_STATE_LEARNING), 0);
    EXPECT_EQ(p->state, BR_STATE_LEARNING);
    // The bridge's one port has left forwarding, so the bridge loses its carrier.
    EXPECT_FALSE(netif_carrier_ok(a.dev));
    // Operationally down (no carrier): only "disabled" is taken.
    p->dev->operstate = IF_OPER_DOWN;
    EXPECT_EQ(br_port_state_request(p, BR_STATE_FORWARDING), -ENETDOWN);
    EXPECT_EQ(br_port_state_request(p, BR_STATE_DISABLED), 0);
    EXPECT_EQ(p->state, BR_STATE_DISABLED);
    br_unlock_bh(a.br);
}

TEST_F(BrStp, user_mode_leaves_port_states_and_the_hello_timer_lapses)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    ASSERT_EQ(p->state, BR_STATE_LISTENING);
    a.br->stp_state = BR_USER_STP;
    br_lock_bh(a.br);
    br_select_port_states(a.br);
    br_unlock_bh(a.br);
    EXPECT_EQ(p->state, BR_STATE_LISTENING);
    EXPECT_FALSE(netif_carrier_ok(a.dev));
    // The daemon moves the port; a selection then switches the carrier.
    p->state = BR_STATE_FORWARDING;
    br_lock_bh(a.br);
    br_select_port_states(a.br);
    br_unlock_bh(a.br);
    EXPECT_TRUE(netif_carrier_ok(a.dev));
    ASSERT_TRUE(timer_pending(&a.br->hello_timer));
    // The hello timer was armed in kernel mode and is due within 2 s. In 3 s it has fired once,
    // and in user mode its handler does not arm it again.
    run_for(3 * BR_HZ);
    EXPECT_FALSE(timer_pending(&a.br->hello_timer));
}

TEST_F(BrStp, message_age_expiry_on_a_disabled_port_does_nothing)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    start_all();
    br_lock_bh(a.br);
    br_stp_port_down(p);
    br_unlock_bh(a.br);
    seam_log_clear();
    bridge_id before = p->designated_root;
    // Calls the handler directly, since fire_if_due would skip a timer that is not pending. It
    // stands for an expiry that was already under way when the port went down.
    p->message_age_timer.function(&p->message_age_timer);
    EXPECT_STREQ(seam_log(), "");
    EXPECT_EQ(memcmp(&p->designated_root, &before, 8), 0);
    EXPECT_EQ(p->state, BR_STATE_DISABLED);
}

TEST_F(BrStp, setters_check_their_ranges)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    bridge_port *p = add_port(a);
    struct {
        int (*set)(bridge_priv *, unsigned long);
        unsigned long value;
        int err;
    } br_cases[] = {
        {br_set_hello_time, 99, -ERANGE},  {br_set_hello_time, 100, 0}, {br_set_hello_time, 1000, 0},
        {br_set_hello_time, 1001, -ERANGE}, {br_set_max_age, 599, -ERANGE}, {br_set_max_age, 600, 0},
        {br_set_max_age, 4000, 0},          {br_set_max_age, 4001, -ERANGE},
    };
    // The settings carry over from row to row. A refused value leaves the previous one in place,
    // so the last accepted ones, 1000 and 4000, are what the checks below find.
    for (const auto &c : br_cases)
        EXPECT_EQ(c.set(a.br, c.value), c.err) << c.value;
    EXPECT_EQ(a.br->bridge_max_age, 4000u);
    EXPECT_EQ(a.br->max_age, 4000u) << "root: the value in use follows";
    EXPECT_EQ(a.br->hello_time, 1000u);

    EXPECT_EQ(br_set_port_priority(p, 63), 0);
    // The priority occupies the six bits above a ten-bit port number: 63 << 10 | 1 is 64513. A
    // priority of 64 would give 65536 and no longer fit in 16 bits.
    EXPECT_EQ(p->port_id, (63 << 10) | 1);
    EXPECT_EQ(br_set_port_priority(p, 64), -ERANGE);
    EXPECT_EQ(p->priority, 63);
    struct {
        unsigned long cost;
        int err;
    } costs[] = {{65535, 0}, {0, -ERANGE}, {65536, -ERANGE}, {1, 0}};
    for (const auto &c : costs)
        EXPECT_EQ(br_set_port_path_cost(p, c.cost), c.err) << c.cost;
    // The last accepted cost stands. Setting it explicitly also marks the port with BR_ADMIN_COST,
    // which records that the cost was configured.
    EXPECT_EQ(p->path_cost, 1u);
    EXPECT_TRUE(br_port_has(p, BR_ADMIN_COST));

    (void)cancel_delayed_work(&a.br->gc_timer);
    EXPECT_EQ(br_set_ageing_time(a.br, 0), 0);
    EXPECT_EQ(a.br->ageing_time, 0u);
    EXPECT_EQ(a.br->bridge_ageing_time, 0u);
    (void)cancel_delayed_work(&a.br->gc_timer);
}

TEST_F(BrStp, timer_remaining_never_wraps)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    EXPECT_EQ(br_timer_remaining(&a.br->hello_timer), 0u);
    (void)mod_timer(&a.br->hello_timer, (u32)jiffies + 250);
    EXPECT_EQ(br_timer_remaining(&a.br->hello_timer), 250u);
    seam_jiffies_advance(300); // due, but nothing fired it
    EXPECT_TRUE(timer_pending(&a.br->hello_timer));
    // The expiry lies 50 jiffies back. A plain unsigned subtraction would report 4294967246
    // jiffies left instead of none.
    EXPECT_EQ(br_timer_remaining(&a.br->hello_timer), 0u);
}

TEST_F(BrStp, new_port_with_smaller_address_changes_the_bridge_id)
{
    sim_bridge &a = add_bridge(0x8000, 0x0a);
    a.dev->addr_assign_type = 1; // random, as created
    bridge_port *p = add_port(a);
    // Lower than the bridge's own 02:00:00:00:00:0a, so the recomputation has to pick it.
    const u8 small[6] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(p->dev->dev_addr, small, 6);
    br_lock_bh(a.br);
    EXPECT_TRUE(br_recompute_bridge_address(a.br));
    br_unlock_bh(a.br);
    EXPECT_EQ(memcmp(a.br->bridge_id_.addr, small, 6), 0);
    EXPECT_EQ(memcmp(a.dev->dev_addr, small, 6), 0);
    EXPECT_TRUE(br_is_root(a.br));
    // The port stored the old identifier as its designated bridge when it was added. It has to
    // follow the change, or the bridge would take its own former identity for another bridge.
    EXPECT_EQ(memcmp(p->designated_bridge.addr, small, 6), 0);
}

} // namespace
