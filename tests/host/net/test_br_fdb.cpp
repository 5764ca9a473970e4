// The bridge forwarding database on the host with a fake clock: learning,
// moves and sticky entries, the bridge's own addresses, ageing by ageing
// time and by forward delay in a topology change, activity notification,
// handing a local entry over, the dynamic-entry limit, the legacy copy and
// the notification message.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "br_host.h"
#include <net/br_private.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>

namespace {

void plain_setup(net_device *dev)
{
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
}

struct mac_t {
    u8 a[6];
};
mac_t mac(u8 last, u8 first = 0x02) { return {{first, 0x00, 0x00, 0x00, 0x00, last}}; }

class BrFdb : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;
    mac_t bridge_mac = mac(0xb0);

    void SetUp() override
    {
        net_host_start();
        br_host_fdb_cache();
        seam_jiffies_set(100000);
        brdev = alloc_netdev(sizeof(bridge_priv), "br0", NET_NAME_USER, plain_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->ifindex = 40;
        brdev->priv_flags |= IFF_EBRIDGE;
        memcpy(brdev->dev_addr, bridge_mac.a, 6);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        memset(static_cast<void *>(br), 0, sizeof(*br));
        INIT_LIST_HEAD(&br->port_list);
        br->dev = brdev;
        br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
        br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
        ASSERT_EQ(br_fdb_table_init(br), 0);
        for (int i = 0; i < 3; i++)
            add_port(mac(0x10 + i));
        seam_rtnl_sent_count = 0;
    }
    void TearDown() override
    {
        rtnl_lock();
        // As in teardown: a port leaves the list before its entries go.
        for (bridge_port *p : ports) {
            if (p->list.next && !list_empty(&p->list))
                list_del_init(&p->list);
            br_fdb_remove_port_entries(br, p, 0, true);
        }
        br_fdb_delete_bridge_own(br);
        rtnl_unlock();
        seam_rcu_quiescent();
        br_fdb_table_fini(br);
        for (bridge_port *p : ports)
            delete p;
        for (net_device *d : pdevs)
            free_netdev(d);
        free_netdev(brdev);
    }
    bridge_port *add_port(mac_t addr)
    {
        char name[IFNAMSIZ];
        snprintf(name, sizeof name, "eth%zu", pdevs.size());
        net_device *d = alloc_netdev(0, name, NET_NAME_USER, plain_setup);
        d->ifindex = 50 + (int)pdevs.size();
        memcpy(d->dev_addr, addr.a, 6);
        auto *p = new bridge_port{};
        p->br = br;
        p->dev = d;
        p->port_no = (u16)(ports.size() + 1);
        p->flags = BR_PORT_DEFAULT_FLAGS | BR_PROMISC; // promiscuous: no unicast filter to program
        br_mcast_port_init(p);
        list_add(&p->list, &br->port_list);
        pdevs.push_back(d);
        ports.push_back(p);
        return p;
    }
    bridge_fdb_entry *find(mac_t m, u16 vid = 0) { return br_fdb_lookup(br, m.a, vid); }
    void advance_s(unsigned int s) { seam_jiffies_advance(s * BR_HZ); }
};

TEST_F(BrFdb, learns_source_and_notifies_once)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    bridge_fdb_entry *f = find(mac(1));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, ports[0]);
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    // Same port, same tick: nothing written, nothing sent.
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    // A station move is a modification.
    br_fdb_learn(br, ports[1], mac(1).a, 0, 0);
    EXPECT_EQ(f->dst, ports[1]);
    EXPECT_EQ(seam_rtnl_sent_count, 2);
    // VLANs are separate keys.
    EXPECT_EQ(find(mac(1), 5), nullptr);
}

TEST_F(BrFdb, notification_is_an_88_byte_bridge_neighbour_message)
{
    br_fdb_learn(br, ports[2], mac(7).a, 9, 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const seam_rtnl_sent &m = seam_rtnl_log[0];
    EXPECT_EQ(m.group, 3u);
    auto *nlh = reinterpret_cast<const nlmsghdr *>(m.bytes);
    EXPECT_EQ(nlh->nlmsg_type, RTM_NEWNEIGH);
    EXPECT_LE(nlh->nlmsg_len, 88u);
    auto *ndm = reinterpret_cast<const ndmsg *>(m.bytes + NLMSG_HDRLEN);
    EXPECT_EQ(ndm->ndm_family, 7);
    EXPECT_EQ(ndm->ndm_ifindex, pdevs[2]->ifindex);
    EXPECT_EQ(ndm->ndm_state, NUD_REACHABLE);
    // Attributes in order: address, master, cache information, VLAN.
    const u8 *a = m.bytes + NLMSG_HDRLEN + sizeof(ndmsg);
    std::vector<int> types;
    while (a < m.bytes + nlh->nlmsg_len) {
        u16 len, type;
        memcpy(&len, a, 2);
        memcpy(&type, a + 2, 2);
        types.push_back(type);
        if (type == NDA_MASTER) {
            u32 idx;
            memcpy(&idx, a + 4, 4);
            EXPECT_EQ(idx, 40u);
        }
        a += (len + 3) & ~3;
    }
    EXPECT_EQ(types, (std::vector<int>{NDA_LLADDR, NDA_MASTER, NDA_CACHEINFO, NDA_VLAN}));
    EXPECT_EQ(seam_rtnl_last_error, 0);
}

TEST_F(BrFdb, ageing_time_zero_learns_nothing)
{
    br->ageing_time = 0;
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    EXPECT_EQ(find(mac(1)), nullptr);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
}

TEST_F(BrFdb, own_address_as_source_changes_nothing)
{
    ASSERT_EQ(br_fdb_local_insert_locked(br, nullptr, bridge_mac.a, 0), 0);
    bridge_fdb_entry *f = find(bridge_mac);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(br_fdb_nud_state(br, f), NUD_PERMANENT);
    int sent = seam_rtnl_sent_count;
    br_fdb_learn(br, ports[1], bridge_mac.a, 0, 0);
    EXPECT_EQ(f->dst, nullptr);
    EXPECT_EQ(seam_rtnl_sent_count, sent);
    // Local insertion refuses group and zero addresses.
    EXPECT_EQ(br_fdb_local_insert_locked(br, nullptr, mac(1, 0x01).a, 0), -EINVAL);
    u8 zero[6] = {};
    EXPECT_EQ(br_fdb_local_insert_locked(br, nullptr, zero, 0), -EINVAL);
}

TEST_F(BrFdb, sticky_entry_keeps_its_port_but_refreshes)
{
    br_fdb_learn(br, ports[0], mac(3).a, 0, 1ul << BR_FDB_STICKY);
    bridge_fdb_entry *f = find(mac(3));
    ASSERT_NE(f, nullptr);
    advance_s(5);
    br_fdb_learn(br, ports[1], mac(3).a, 0, 0);
    EXPECT_EQ(f->dst, ports[0]);
    EXPECT_EQ(f->updated, (unsigned long)jiffies);
}

TEST_F(BrFdb, dynamic_entries_age_after_ageing_time)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    advance_s(100);
    br_fdb_learn(br, ports[0], mac(2).a, 0, 0);
    // mac(1) is due in 200 s: that is the next pass.
    EXPECT_EQ(br_fdb_age_pass(br), 200 * BR_HZ);
    advance_s(199);
    br_fdb_age_pass(br);
    EXPECT_NE(find(mac(1)), nullptr);
    advance_s(1);
    EXPECT_EQ(br_fdb_age_pass(br), 100 * BR_HZ);
    EXPECT_EQ(find(mac(1)), nullptr);
    EXPECT_NE(find(mac(2)), nullptr);
    // The deletion was announced.
    auto *nlh = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[(seam_rtnl_sent_count - 1) % SEAM_RTNL_LOG].bytes);
    EXPECT_EQ(nlh->nlmsg_type, RTM_DELNEIGH);
}

TEST_F(BrFdb, topology_change_ages_after_forward_delay)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    br->topology_change = 1;
    advance_s(14);
    br_fdb_age_pass(br);
    EXPECT_NE(find(mac(1)), nullptr);
    advance_s(1);
    br_fdb_age_pass(br);
    EXPECT_EQ(find(mac(1)), nullptr);
}

TEST_F(BrFdb, inactive_static_entry_reported_once_and_kept)
{
    br_fdb_learn(br, ports[0], mac(4).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_NOTIFY));
    br_fdb_learn(br, ports[0], mac(5).a, 0, 1ul << BR_FDB_NOTIFY);
    int sent = seam_rtnl_sent_count;
    advance_s(301);
    br_fdb_age_pass(br);
    bridge_fdb_entry *f = find(mac(4));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    EXPECT_EQ(find(mac(5)), nullptr); // the dynamic one is deleted
    EXPECT_EQ(seam_rtnl_sent_count, sent + 2);
    br_fdb_age_pass(br);
    EXPECT_EQ(seam_rtnl_sent_count, sent + 2);
    // Seen again: active, reported as modified.
    br_fdb_learn(br, ports[0], mac(4).a, 0, 0);
    EXPECT_FALSE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    EXPECT_EQ(seam_rtnl_sent_count, sent + 3);
}

TEST_F(BrFdb, removing_a_port_hands_a_shared_local_address_over)
{
    bridge_port *twin = add_port(mac(0x10)); // same address as port 0
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[0], mac(0x10).a, 0), 0);
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[1], mac(0x11).a, 0), 0);
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    list_del(&ports[0]->list);
    br_fdb_remove_port_entries(br, ports[0], 0, true);
    bridge_fdb_entry *f = find(mac(0x10));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, twin);
    EXPECT_EQ(find(mac(1)), nullptr);
    list_add(&ports[0]->list, &br->port_list);
    // A local entry of a port whose address nobody else has goes away.
    list_del(&ports[1]->list);
    br_fdb_remove_port_entries(br, ports[1], 0, true);
    EXPECT_EQ(find(mac(0x11)), nullptr);
    list_add(&ports[1]->list, &br->port_list);
}

TEST_F(BrFdb, port_flush_keeps_static_entries_unless_all)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    br_fdb_learn(br, ports[0], mac(2).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
    br_fdb_learn(br, ports[1], mac(3).a, 0, 0);
    br_fdb_remove_port_entries(br, ports[0], 0, false);
    EXPECT_EQ(find(mac(1)), nullptr);
    EXPECT_NE(find(mac(2)), nullptr);
    EXPECT_NE(find(mac(3)), nullptr);
    br_fdb_flush_dynamic(br);
    EXPECT_EQ(find(mac(3)), nullptr);
    EXPECT_NE(find(mac(2)), nullptr);
}

TEST_F(BrFdb, learning_stops_at_the_dynamic_limit_but_not_for_static_entries)
{
    for (unsigned int i = 0; i < BR_FDB_DYNAMIC_MAX; i++) {
        u8 a[6] = {0x02, 0x11, (u8)(i >> 16), (u8)(i >> 8), (u8)i, 0x01};
        br_fdb_learn(br, ports[0], a, 0, 0);
    }
    EXPECT_EQ(br_fdb_count(br), BR_FDB_DYNAMIC_MAX);
    br_fdb_learn(br, ports[1], mac(1).a, 0, 0);
    EXPECT_EQ(find(mac(1)), nullptr);
    br_fdb_learn(br, ports[1], mac(2).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
    EXPECT_NE(find(mac(2)), nullptr);
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[1], mac(0x11).a, 0), 0);
    // Ageing one out makes room again.
    br_fdb_remove_port_entries(br, ports[0], 0, false);
    br_fdb_learn(br, ports[1], mac(1).a, 0, 0);
    EXPECT_NE(find(mac(1)), nullptr);
}

TEST_F(BrFdb, dynamic_count_follows_entries_whose_flags_changed)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    EXPECT_EQ(br->fdb_dynamic_count, 1u);
    // Confirmed by the user and then learnt externally: still one counted.
    br_fdb_learn(br, ports[0], mac(1).a, 0, 1ul << BR_FDB_ADDED_BY_USER);
    EXPECT_EQ(br_fdb_external_learn(br, ports[0], mac(1).a, 0, false), 0);
    br_fdb_remove_port_entries(br, ports[0], 0, true);
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
    // An entry made by the external learner never counted.
    EXPECT_EQ(br_fdb_external_learn(br, ports[1], mac(2).a, 0, false), 0);
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
}

TEST_F(BrFdb, legacy_copy_fills_capacity_skips_and_splits_port_numbers)
{
    ports[2]->port_no = 0x123;
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    advance_s(2);
    br_fdb_learn(br, ports[2], mac(2).a, 0, 0);
    br_fdb_learn(br, ports[1], mac(3).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
    ASSERT_EQ(br_fdb_local_insert_locked(br, nullptr, bridge_mac.a, 0), 0); // no port: never copied
    advance_s(1);
    bridge_fdb_legacy rec[4];
    memset(rec, 0xee, sizeof rec);
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 4, 0), 3);
    // Newest first: the static one, mac(2), mac(1).
    EXPECT_EQ(rec[0].mac_addr[5], 3);
    EXPECT_EQ(rec[0].ageing_timer_value, 0u);
    EXPECT_EQ(rec[1].mac_addr[5], 2);
    EXPECT_EQ(rec[1].port_no, 0x23);
    EXPECT_EQ(rec[1].port_hi, 0x01);
    EXPECT_EQ(rec[1].ageing_timer_value, 100u);
    EXPECT_EQ(rec[2].ageing_timer_value, 300u);
    const u8 zero[16] = {};
    EXPECT_EQ(memcmp(&rec[3], zero, 16), 0);
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 1, 1), 1);
    EXPECT_EQ(rec[0].mac_addr[5], 2);
    // Expired entries are passed over.
    advance_s(400);
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 4, 0), 1);
}

} // namespace
