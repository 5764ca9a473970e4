// Bridge port numbering and path cost on the host: the lowest free number
// is reused, the 1024th port is refused, and the cost follows the link
// speed with the device name as the fallback; the bridge's settings
// answers over ports with link settings.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "br_host.h"
#include <net/br_private.h>
#include <net/ethtool.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <net/dev_path.h>
#include <morvu/skbuff.h>
#include "seam/seam.h"
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

// A bridge reduced to what the number search reads: a zeroed bridge_priv whose list links ports
// with the given numbers. The list nodes live inside the vector's elements, so the vector gets its
// full size before the first port is linked. Growing it afterwards, or copying the object, would
// leave the list pointing into other memory.
struct numbered_bridge {
    bridge_priv br{};
    std::vector<bridge_port> ports;
    explicit numbered_bridge(std::initializer_list<u16> numbers) : ports(numbers.size())
    {
        INIT_LIST_HEAD(&br.port_list);
        size_t i = 0;
        for (u16 n : numbers) {
            ports[i].port_no = n;
            // list_add inserts at the head, so {1, 2, 3} is walked as 3, 2, 1. The expected
            // numbers therefore do not rest on a list in ascending order.
            list_add(&ports[i].list, &br.port_list);
            i++;
        }
    }
};

TEST(BrIf, port_number_is_the_lowest_free_one)
{
    struct {
        std::initializer_list<u16> used;
        int expect;
    } cases[] = {
        {{}, 1},
        {{1}, 2},
        {{1, 2, 3}, 4},
        {{2, 3}, 1},       // number 1 freed by a release is reused first
        {{1, 3, 4}, 2},
        {{1, 2, 1023}, 3},
    };
    for (const auto &c : cases) {
        numbered_bridge b(c.used);
        EXPECT_EQ(br_port_number_find(&b.br), c.expect);
    }
}

TEST(BrIf, port_number_map_full_at_1023_ports)
{
    std::vector<u16> all;
    // Number 0 is left out because ports are numbered from 1, which leaves BR_MAX_PORTS - 1 = 1023
    // usable numbers.
    for (u16 n = 1; n < BR_MAX_PORTS; n++)
        all.push_back(n);
    numbered_bridge b{std::initializer_list<u16>{}};
    // The size comes from a vector filled at run time, so the bridge starts empty and is filled
    // here. The resize has to precede the linking loop, as a reallocation would move nodes that
    // are already linked.
    b.ports.resize(all.size());
    for (size_t i = 0; i < all.size(); i++) {
        b.ports[i].port_no = all[i];
        list_add(&b.ports[i].list, &b.br.port_list);
    }
    EXPECT_EQ(br_port_number_find(&b.br), -EXFULL);
    list_del(&b.ports[500].list); // port 501 leaves
    EXPECT_EQ(br_port_number_find(&b.br), 501);
}

TEST(BrIf, port_no_pick_skips_set_bits_across_words)
{
    unsigned long map[BR_MAX_PORTS / (8 * sizeof(unsigned long))] = {};
    memset(map, 0xff, sizeof map);
    EXPECT_EQ(br_port_no_pick(map, BR_MAX_PORTS), -EXFULL);
    // Words 0 to 2 are still full, so the search has to carry on past them. With 64-bit words the
    // one free bit is 3 * 64 + 5 = 197.
    map[3] &= ~(1ul << 5);
    EXPECT_EQ(br_port_no_pick(map, BR_MAX_PORTS), (int)(3 * 8 * sizeof(unsigned long) + 5));
}

TEST(BrIf, path_cost_by_speed_then_name)
{
    // A speed other than 0 decides alone, even when it has no table entry: plip0 at 1000 costs 4
    // and not 2500, and 2500 gives the default 100. Only speed 0 lets the name decide, and an
    // unlisted name such as eth1 ends at 100 too.
    struct {
        u32 speed;
        const char *name;
        u32 cost;
    } cases[] = {
        {10, "eth0", 100},   {100, "eth0", 19},   {1000, "eth0", 4},  {10000, "eth0", 2},
        {2500, "eth0", 100}, // no table entry
        {0, "plip0", 2500},  {0, "lec3", 7},      {0, "eth1", 100},   {1000, "plip0", 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(br_port_cost_for_speed(c.speed, c.name), c.cost) << c.speed << " " << c.name;
}

TEST(BrIf, bridge_id_text_is_priority_dot_mac)
{
    bridge_id id = {{0x80, 0x00}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    char buf[32];
    // Four hex digits, the dot, twelve hex digits and the newline make 18; the terminating zero is
    // not counted.
    EXPECT_EQ(br_format_bridge_id(buf, &id), 18);
    EXPECT_STREQ(buf, "8000.001122334455\n");
}

// Ports whose link settings report the speed their name ends in (in
// units of 10 Mb/s after "sp"), or none.
int speed_settings(net_device *dev, link_mode_settings *s)
{
    const char *sp = strstr(dev->name, "sp");
    if (!sp)
        return -EOPNOTSUPP;
    // For "esp250" the digits after "sp" give 250, reported as 2500. A name without "sp", such as
    // plip0, has already failed above, which leaves its cost to the name.
    u32 v = 0;
    for (const char *c = sp + 2; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (u32)(*c - '0');
    s->base.speed = v * 10;
    return 0;
}
constexpr ethtool_ops speed_ops = [] {
    ethtool_ops o{};
    o.read_link_settings = speed_settings;
    return o;
}();
int quiet_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops speed_port_ops = {.ndo_start_xmit = quiet_xmit};
void speed_port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &speed_port_ops;
    dev->ethtool_table = &speed_ops;
}

TEST(BrIf, link_settings_give_port_costs_and_the_bridge_speed)
{
    br_host_start();
    rtnl_lock();
    net_device *brdev = alloc_netdev(sizeof(bridge_priv), "bre%d", NET_NAME_USER, br_dev_setup);
    ASSERT_NE(brdev, nullptr);
    brdev->nd_net = &init_net;
    ASSERT_EQ(register_netdevice(brdev), 0);
    auto *br = static_cast<bridge_priv *>(netdev_priv(brdev));
    ioc_driver_info info = {};
    brdev->ethtool_table->read_driver_info(brdev, &info);
    EXPECT_STREQ(info.driver, "bridge");
    EXPECT_STREQ(info.version, "2.3");
    EXPECT_STREQ(info.fw_version, "N/A");
    EXPECT_STREQ(info.bus_info, "N/A");
    link_mode_settings s;
    ASSERT_EQ(__ethtool_get_link_ksettings(brdev, &s), 0);
    EXPECT_EQ(s.base.speed, ETHTOOL_SPEED_UNKNOWN) << "no ports";
    EXPECT_EQ(s.base.duplex, 0xff);
    EXPECT_EQ(s.base.port, 0xff);

    const struct {
        const char *name;
        u32 cost;
    } ports[] = {{"esp250", 100}, {"esp1000", 2}, {"plip0", 2500}};
    std::vector<net_device *> devs;
    for (const auto &c : ports) {
        net_device *d = alloc_netdev(0, c.name, NET_NAME_USER, speed_port_setup);
        ASSERT_NE(d, nullptr);
        const u8 mac[6] = {0x02, 0, 0, 0, 0x60, (u8)devs.size()};
        memcpy(d->dev_addr, mac, 6);
        d->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(d), 0);
        // The port is marked up and started by hand instead of being opened, so the steps below
        // can take one condition away at a time.
        d->flags |= IFF_UP;
        d->state |= 1ul << __LINK_STATE_START;
        ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
        EXPECT_EQ(br_port_get_rtnl(d)->path_cost, c.cost) << c.name;
        devs.push_back(d);
    }
    ASSERT_EQ(__ethtool_get_link_ksettings(brdev, &s), 0);
    EXPECT_EQ(s.base.speed, 10000u) << "the fastest running port";
    // Two different ways of not running are tried in turn. Taking the 10000 port's operational
    // state down leaves 2500 as the maximum; clearing the start bit of the 2500 port leaves only
    // plip0, which has no speed to report.
    devs[1]->operstate = IF_OPER_DOWN;
    ASSERT_EQ(__ethtool_get_link_ksettings(brdev, &s), 0);
    EXPECT_EQ(s.base.speed, 2500u) << "a port that is not up does not count";
    devs[0]->state &= ~(1ul << __LINK_STATE_START);
    ASSERT_EQ(__ethtool_get_link_ksettings(brdev, &s), 0);
    EXPECT_EQ(s.base.speed, ETHTOOL_SPEED_UNKNOWN) << "the remaining port reports no speed";

    // Each port leaves the bridge before its device is unregistered and freed, and the bridge goes
    // last, so no list still names a freed device.
    for (net_device *d : devs) {
        EXPECT_EQ(br_port_release(br, d), 0);
        unregister_netdevice(d);
        free_netdev(d);
    }
    br_fdb_delete_bridge_own(br);
    unregister_netdevice(brdev);
    rtnl_unlock();
    // Waits for the callbacks the removals queued, after the lock is dropped.
    rcu_barrier();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace
