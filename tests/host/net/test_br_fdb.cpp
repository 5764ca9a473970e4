// The bridge forwarding database on the host with a fake clock: learning,
// moves and sticky entries, the bridge's own addresses, ageing by ageing
// time and by forward delay in a topology change, activity notification,
// handing a local entry over, the dynamic-entry limit, the legacy copy and
// the notification message. Then the neighbour requests of the bridge
// family through the network core's handlers on a registered bridge with
// two enslaved ports: every refusal with its error and text leaving the
// dump as it was, the steps of an add, VLAN expansion, delete's result,
// get, the segmentation features of double-tagged frames, and the
// requests iproute2 sent in the emulator replayed.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include "br_host.h"
#include "recorded_requests.h"
#include <net/br_private.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/sprintf.h>
#include <morvu/rcupdate.h>
#include <net/dev_path.h>
#include <net/if_vlan.h>
#include <net/sock.h>

namespace {

// Setup callback for the bridge and port devices of BrFdb. It fills in just the Ethernet basics;
// these devices are never registered and carry no operations, so nothing here may lead the core to
// transmit on them.
void plain_setup(net_device *dev)
{
    dev->type = 1;
    dev->addr_len = 6;
    dev->mtu = 1500;
}

// The array sits in a struct so that an address can be returned, copied and passed by value; the
// bridge functions get the bare bytes through .a.
struct mac_t {
    u8 a[6];
};
// Gives first:00:00:00:00:last, so mac(0x10) is 02:00:00:00:00:10, a locally administered unicast
// address. Passing first = 0x01 sets the group bit, which the local insertion test uses to get a
// refusal.
mac_t mac(u8 last, u8 first = 0x02) { return {{first, 0x00, 0x00, 0x00, 0x00, last}}; }

// Fixture for calling the database functions directly. The bridge is put together by hand and not
// registered, its private area zeroed and filled with just the fields these functions read, so the
// tests need neither netlink nor the enslaving path.
class BrFdb : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    // Runs parallel to ports: pdevs[i] is the device of ports[i]. Both are filled by add_port and
    // released by TearDown, so a port a test adds for itself is cleaned up as well.
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;
    mac_t bridge_mac = mac(0xb0);

    void SetUp() override
    {
        net_host_start();
        br_host_fdb_cache();
        // The fake clock starts each test at the same tick and moves only when a test advances it,
        // which is why ages can be compared exactly.
        seam_jiffies_set(100000);
        brdev = alloc_netdev(sizeof(bridge_priv), "br0", NET_NAME_USER, plain_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->ifindex = 40;
        brdev->priv_flags |= IFF_EBRIDGE;
        memcpy(brdev->dev_addr, bridge_mac.a, 6);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // Nothing has initialised the private area for this device, so it is cleared first. The
        // port list head must follow before add_port links anything to it.
        memset(static_cast<void *>(br), 0, sizeof(*br));
        INIT_LIST_HEAD(&br->port_list);
        br->dev = brdev;
        // The ageing tests count with these two times: 300 s for a dynamic entry normally, 15 s
        // while a topology change is flagged.
        br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
        br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
        ASSERT_EQ(br_fdb_table_init(br), 0);
        for (int i = 0; i < 3; i++)
            add_port(mac(0x10 + i));
        // Messages sent while setting up are forgotten here, so a test can expect the count to
        // start from zero.
        seam_rtnl_sent_count = 0;
    }
    void TearDown() override
    {
        rtnl_lock();
        // As in teardown: a port leaves the list before its entries go.
        for (bridge_port *p : ports) {
            // A port whose node was never linked has a null next pointer, and one already taken
            // off with list_del_init points to itself. Both are passed over, as unlinking them
            // would go through bad or pointless links.
            if (p->list.next && !list_empty(&p->list))
                list_del_init(&p->list);
            // With the last argument true, static and local entries go too; with false they would
            // stay behind and keep pointing to a port that is about to be deleted.
            br_fdb_remove_port_entries(br, p, 0, true);
        }
        // Entries without a port are reached by none of the per-port removals above, so they are
        // taken out separately.
        br_fdb_delete_bridge_own(br);
        rtnl_unlock();
        // Removed entries can still be waiting for a grace period. It has to pass before the
        // table, the ports and the devices they refer to are freed.
        seam_rcu_quiescent();
        br_fdb_table_fini(br);
        for (bridge_port *p : ports)
            delete p;
        for (net_device *d : pdevs)
            free_netdev(d);
        free_netdev(brdev);
    }
    // Builds a port without enslaving it. The numbers come from how many exist already, so they
    // must be read before the push_back calls: the third port is eth2 with ifindex 52, port number
    // 3 and, from SetUp, an address ending in 0x12.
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
        // list_add links at the head, so the bridge's list runs from the newest port to the
        // oldest, the reverse of the ports vector.
        list_add(&p->list, &br->port_list);
        pdevs.push_back(d);
        ports.push_back(p);
        return p;
    }
    // Returns null when the pair of address and VLAN is unknown. The entry is not pinned: a test
    // may keep the pointer only as long as nothing removes that entry.
    bridge_fdb_entry *find(mac_t m, u16 vid = 0) { return br_fdb_lookup(br, m.a, vid); }
    // Takes seconds and moves the clock by that many times BR_HZ ticks. No ageing runs by itself;
    // a test calls br_fdb_age_pass when it wants a sweep.
    void advance_s(unsigned int s) { seam_jiffies_advance(s * BR_HZ); }
};

TEST_F(BrFdb, learns_source_and_notifies_once)
{
    // The arguments are the port the frame came in on, its source address, the VLAN and a mask of
    // entry flag bits; a mask of 0 makes a plain dynamic entry.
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
    // Read through the pointer found before the move: the entry is changed in place and not
    // replaced by a new one, so readers holding it see the new port.
    EXPECT_EQ(f->dst, ports[1]);
    EXPECT_EQ(seam_rtnl_sent_count, 2);
    // VLANs are separate keys.
    EXPECT_EQ(find(mac(1), 5), nullptr);
}

TEST_F(BrFdb, notification_is_an_88_byte_bridge_neighbour_message)
{
    // A VLAN other than 0 is used so that the message has a VLAN attribute for the walk below to
    // find.
    br_fdb_learn(br, ports[2], mac(7).a, 9, 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const seam_rtnl_sent &m = seam_rtnl_log[0];
    EXPECT_EQ(m.group, 3u);
    auto *nlh = reinterpret_cast<const nlmsghdr *>(m.bytes);
    EXPECT_EQ(nlh->nlmsg_type, RTM_NEWNEIGH);
    // This message takes 76 bytes: 16 of netlink header, 12 of ndmsg, 12 for the address, 8 for
    // the master, 20 for the cache information and 8 for the VLAN. The nested activity attribute
    // would add 12 more and reach the bound of 88.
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
        // The length and type are copied out byte by byte, so the walk does not depend on how the
        // logged bytes are aligned.
        memcpy(&len, a, 2);
        memcpy(&type, a + 2, 2);
        types.push_back(type);
        if (type == NDA_MASTER) {
            u32 idx;
            memcpy(&idx, a + 4, 4);
            EXPECT_EQ(idx, 40u);
        }
        // An attribute's length counts its 4-byte header but not its padding, so the step is
        // rounded up to 4: the address attribute has length 10 and the next one starts 12 bytes
        // on.
        a += (len + 3) & ~3;
    }
    EXPECT_EQ(types, (std::vector<int>{NDA_LLADDR, NDA_MASTER, NDA_CACHEINFO, NDA_VLAN}));
    EXPECT_EQ(seam_rtnl_last_error, 0);
}

// The frame path's lookup against the table's general one, over enough
// entries to grow the table, from even and odd addresses.
TEST_F(BrFdb, lookup_agrees_with_the_tables_general_lookup)
{
    // The last value is the largest a 12-bit VLAN number can have.
    const u16 vids[] = {0, 1, 10, 0x0fff};
    // Byte 4 holds the low byte of i and byte 2 the rest, so the 300 addresses are distinct. For i
    // = 258 the result is 02:0e:01:1a:02:58.
    auto addr_of = [](unsigned int i) {
        return mac_t{{0x02, (u8)(i * 7), (u8)(i >> 8), (u8)(i * 13), (u8)i, (u8)(i ^ 0x5a)}};
    };
    constexpr unsigned int N = 300;
    for (unsigned int i = 0; i < N; i++)
        br_fdb_learn(br, ports[i % 3], addr_of(i).a, vids[i % 4], 0);
    // Aligned to 4 on purpose: buf + 1 is then certain to be an odd address, and the 7 bytes left
    // from there hold the 6 of the address.
    alignas(4) u8 buf[8];
    for (unsigned int i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        const mac_t m = addr_of(i);
        const u16 vid = vids[i % 4];
        bridge_fdb_key key{};
        memcpy(key.addr, m.a, 6);
        key.vlan_id = vid;
        // Both lookups walk the table under RCU. Holding one read section over them also means the
        // two pointers compared belong to the same state of the table.
        rcu_read_lock();
        auto *general = static_cast<bridge_fdb_entry *>(rhashtable_lookup(&br->fdb_table, &key, br->fdb_table.p));
        ASSERT_NE(general, nullptr);
        EXPECT_EQ(find(m, vid), general);
        memcpy(buf + 1, m.a, 6); // an odd address
        EXPECT_EQ(br_fdb_lookup(br, buf + 1, vid), general);
        // Another VLAN, or any one byte changed, is another key.
        EXPECT_EQ(find(m, (u16)(vid + 2)), nullptr);
        // Bytes 1, 3, 4 and 5 all follow from the low byte of i, so changing one alone fits no
        // other station. Byte 2 is 0 or 1 for the stations learnt, and flipping 0x80 leads away
        // from both.
        for (int b = 1; b < 6; b++) {
            mac_t other = m;
            other.a[b] ^= 0x80;
            EXPECT_EQ(find(other, vid), nullptr) << b;
        }
        rcu_read_unlock();
    }
}

// Keys a byte or a VLAN apart, as a rack of stations shows them, spread
// over the buckets whichever byte or halfword differs, in either byte order.
TEST_F(BrFdb, near_identical_keys_spread_over_the_buckets)
{
    // One way in which a group of keys differs: a single byte of the address, or the VLAN with the
    // address held constant.
    struct family {
        const char *name;
        int byte; // the address byte that counts, or -1 for the VLAN
    };
    const family families[] = {{"last byte", 5}, {"fifth byte", 4}, {"second byte", 1}, {"VLAN", -1}};
    // As many keys as a byte has values, so each address family runs its byte through 0 to 255 and
    // the VLAN family runs through VLANs 1 to 256.
    constexpr unsigned int N = 256;
    // Adds up over the families because their entries stay in the table: the last check covers
    // 1024 keys.
    unsigned int learnt = 0;
    for (unsigned int f = 0; f < 4; f++) {
        SCOPED_TRACE(families[f].name);
        for (unsigned int i = 0; i < N; i++) {
            // With family 1 and i = 0x1f the key is 02:00:41:00:1f:00 in VLAN 1. For the VLAN
            // family the address stays 02:00:43:00:00:00 and only the VLAN moves.
            mac_t m = mac(0, 0x02);
            m.a[2] = (u8)(0x40 + f); // each family its own keys
            u16 vid = 1;
            if (families[f].byte < 0)
                vid = (u16)(i + 1);
            else
                m.a[families[f].byte] = (u8)i;
            br_fdb_learn(br, ports[0], m.a, vid, 0);
        }
        learnt += N;
        // The table grows, a step per grace period, until it fits.
        for (int k = 0; k < 16 && seam_workqueue_run(); k++)
            seam_rcu_quiescent();
        rcu_read_lock();
        const rht_table *tbl = rcu_dereference(br->fdb_table.tbl);
        ASSERT_EQ(tbl->nest, 0u);
        // While a next table is pending, entries are split over two tables and the walk below
        // would count just one. These two checks also catch a resize that did not finish within
        // the 16 rounds.
        ASSERT_EQ(rcu_dereference(tbl->future_tbl), nullptr);
        unsigned int longest = 0, total = 0;
        for (unsigned int b = 0; b < tbl->size; b++) {
            unsigned int n = 0;
            // The bucket head carries a lock bit that rht_ptr strips, and a chain ends in a nulls
            // marker and not in a null pointer, hence the special end test.
            for (rhash_link *he = rht_ptr(rht_bucket(tbl, b)); !rht_is_a_nulls(he); he = he->next)
                n++;
            total += n;
            longest = n > longest ? n : longest;
        }
        rcu_read_unlock();
        EXPECT_EQ(total, learnt);
        // A hash that ignored the differing byte would put a whole family of 256 into one bucket.
        // A limit of 8 leaves room for ordinary chance collisions while showing such a failure
        // clearly.
        EXPECT_LE(longest, 8u) << "of " << learnt << " entries in " << tbl->size << " buckets";
    }
}

TEST_F(BrFdb, ageing_time_zero_learns_nothing)
{
    // Only the time in force is zeroed; bridge_ageing_time keeps its 300 s and has no say in
    // whether an address is learnt.
    br->ageing_time = 0;
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    EXPECT_EQ(find(mac(1)), nullptr);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
}

TEST_F(BrFdb, own_address_as_source_changes_nothing)
{
    // A null port makes the entry the bridge's own: its dst is null, and that must still be so
    // after the frame below claims the address from a port.
    ASSERT_EQ(br_fdb_local_insert_locked(br, nullptr, bridge_mac.a, 0), 0);
    bridge_fdb_entry *f = find(bridge_mac);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(br_fdb_nud_state(br, f), NUD_PERMANENT);
    // Counted from here because the insertion may have been announced; only what the learning
    // attempt sends matters.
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
    // Time has to pass between the two calls, otherwise the refreshed updated stamp could not be
    // told from the original one.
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
    // This brings the clock to 299 s after mac(1) was learnt, one second short of the limit, so
    // the pass must still keep it.
    advance_s(199);
    br_fdb_age_pass(br);
    EXPECT_NE(find(mac(1)), nullptr);
    advance_s(1);
    // At 300 s mac(1) goes. mac(2) was learnt at 100 s and is due at 400 s, so the pass returns
    // the 100 s that remain until then.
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
    // With the change flagged, forward_delay replaces the 300 s as the limit: 14 s is too early to
    // expire, 15 s is enough.
    advance_s(14);
    br_fdb_age_pass(br);
    EXPECT_NE(find(mac(1)), nullptr);
    advance_s(1);
    br_fdb_age_pass(br);
    EXPECT_EQ(find(mac(1)), nullptr);
}

TEST_F(BrFdb, inactive_static_entry_reported_once_and_kept)
{
    // The same notify bit on a static and on a dynamic entry. It asks for a report when an address
    // falls silent but does not protect the dynamic one from being aged out.
    br_fdb_learn(br, ports[0], mac(4).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_NOTIFY));
    br_fdb_learn(br, ports[0], mac(5).a, 0, 1ul << BR_FDB_NOTIFY);
    int sent = seam_rtnl_sent_count;
    advance_s(301);
    br_fdb_age_pass(br);
    bridge_fdb_entry *f = find(mac(4));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    EXPECT_EQ(find(mac(5)), nullptr); // the dynamic one is deleted
    // One message reports mac(4) as inactive and one the deletion of mac(5). The next pass sends
    // nothing, since the inactive bit remembers that the report was made.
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
    // A fourth port beside the three of SetUp. It goes through add_port, so it is on the bridge's
    // list for the search and TearDown releases it.
    bridge_port *twin = add_port(mac(0x10)); // same address as port 0
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[0], mac(0x10).a, 0), 0);
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[1], mac(0x11).a, 0), 0);
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    // The same order as in TearDown: first off the list, then its entries. What remains on the
    // list are the ports that can take the address over.
    list_del(&ports[0]->list);
    br_fdb_remove_port_entries(br, ports[0], 0, true);
    bridge_fdb_entry *f = find(mac(0x10));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, twin);
    EXPECT_EQ(find(mac(1)), nullptr);
    // Back on the list for TearDown's sake: list_del leaves links in the node that must not be
    // followed, and TearDown would unlink the port again through them.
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
    // With false, only the dynamic entries of this one port go: mac(2) is static and mac(3)
    // belongs to another port.
    br_fdb_remove_port_entries(br, ports[0], 0, false);
    EXPECT_EQ(find(mac(1)), nullptr);
    EXPECT_NE(find(mac(2)), nullptr);
    EXPECT_NE(find(mac(3)), nullptr);
    // The dynamic flush covers the whole bridge, so mac(3) goes although no call named its port;
    // the static entry survives again.
    br_fdb_flush_dynamic(br);
    EXPECT_EQ(find(mac(3)), nullptr);
    EXPECT_NE(find(mac(2)), nullptr);
}

TEST_F(BrFdb, learning_stops_at_the_dynamic_limit_but_not_for_static_entries)
{
    for (unsigned int i = 0; i < BR_FDB_DYNAMIC_MAX; i++) {
        // The counter is spread over three bytes, so i = 0x0102 gives 02:11:00:01:02:01. The 0x11
        // in the second byte keeps these apart from the addresses mac() makes.
        u8 a[6] = {0x02, 0x11, (u8)(i >> 16), (u8)(i >> 8), (u8)i, 0x01};
        br_fdb_learn(br, ports[0], a, 0, 0);
    }
    EXPECT_EQ(br_fdb_count(br), BR_FDB_DYNAMIC_MAX);
    // Learning returns nothing, so an address refused at the limit shows only by its absence from
    // the table.
    br_fdb_learn(br, ports[1], mac(1).a, 0, 0);
    EXPECT_EQ(find(mac(1)), nullptr);
    br_fdb_learn(br, ports[1], mac(2).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
    EXPECT_NE(find(mac(2)), nullptr);
    // A local entry is exempt from the limit like the static one; otherwise a crowd of stations
    // could keep the bridge from accepting its own ports' addresses.
    ASSERT_EQ(br_fdb_local_insert_locked(br, ports[1], mac(0x11).a, 0), 0);
    // Ageing one out makes room again.
    br_fdb_remove_port_entries(br, ports[0], 0, false);
    // The flush above took out all the entries learnt on ports[0], so the count is well below the
    // limit when mac(1) tries again.
    br_fdb_learn(br, ports[1], mac(1).a, 0, 0);
    EXPECT_NE(find(mac(1)), nullptr);
}

TEST_F(BrFdb, dynamic_count_follows_entries_whose_flags_changed)
{
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    // The count is taken when the entry is created and must be given back exactly once, whatever
    // its flags have become by then.
    EXPECT_EQ(br->fdb_dynamic_count, 1u);
    // Confirmed by the user and then learnt externally: still one counted.
    br_fdb_learn(br, ports[0], mac(1).a, 0, 1ul << BR_FDB_ADDED_BY_USER);
    EXPECT_EQ(br_fdb_external_learn(br, ports[0], mac(1).a, 0, false), 0);
    br_fdb_remove_port_entries(br, ports[0], 0, true);
    // By now the flags no longer look like those of a learnt entry. Deciding from them at removal
    // would leave the count at 1 for good, and such leaks would slowly use up the limit.
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
    // An entry made by the external learner never counted.
    EXPECT_EQ(br_fdb_external_learn(br, ports[1], mac(2).a, 0, false), 0);
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
}

TEST_F(BrFdb, legacy_copy_fills_capacity_skips_and_splits_port_numbers)
{
    // A number wider than 8 bits, because the legacy record stores it in two fields: 0x123 becomes
    // 0x23 in port_no and 0x01 in port_hi.
    ports[2]->port_no = 0x123;
    br_fdb_learn(br, ports[0], mac(1).a, 0, 0);
    advance_s(2);
    br_fdb_learn(br, ports[2], mac(2).a, 0, 0);
    br_fdb_learn(br, ports[1], mac(3).a, 0, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
    ASSERT_EQ(br_fdb_local_insert_locked(br, nullptr, bridge_mac.a, 0), 0); // no port: never copied
    advance_s(1);
    bridge_fdb_legacy rec[4];
    // Filled with a pattern so that a byte the copy fails to write shows up; in particular the
    // unused fourth record must come back zeroed.
    memset(rec, 0xee, sizeof rec);
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 4, 0), 3);
    // Newest first: the static one, mac(2), mac(1).
    EXPECT_EQ(rec[0].mac_addr[5], 3);
    EXPECT_EQ(rec[0].ageing_timer_value, 0u);
    EXPECT_EQ(rec[1].mac_addr[5], 2);
    EXPECT_EQ(rec[1].port_no, 0x23);
    EXPECT_EQ(rec[1].port_hi, 0x01);
    // The age is in hundredths of a second: mac(2) was seen 1 s ago and gives 100, mac(1) 3 s ago
    // and gives 300. The static entry is as old as mac(2) but reports 0.
    EXPECT_EQ(rec[1].ageing_timer_value, 100u);
    EXPECT_EQ(rec[2].ageing_timer_value, 300u);
    const u8 zero[16] = {};
    EXPECT_EQ(memcmp(&rec[3], zero, 16), 0);
    // Room for one record after skipping one. The entry passed over is the static mac(3), so the
    // copy starts with mac(2).
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 1, 1), 1);
    EXPECT_EQ(rec[0].mac_addr[5], 2);
    // Expired entries are passed over.
    advance_s(400);
    // 400 s is beyond the ageing time, yet no pass has run: both dynamic entries are still in the
    // table and the copy itself leaves them out. Only the static one remains.
    EXPECT_EQ(br_fdb_copy_entries(br, rec, 4, 0), 1);
}

// Neighbour requests of the bridge family on a registered bridge "brq0"
// with ports "fq0" (promiscuous) and "fq1" (filtering unicast), both
// forwarding, each in VLAN 1 as every new port is.

int fq_xmit(skbuff *skb, net_device *)
{
    // A transmit function that answers NETDEV_TX_OK has taken over the frame, so it must free it
    // here.
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops fq_ops = {.ndo_start_xmit = fq_xmit};
// Ports that segment and checksum in software, as the bridge offers.
void fq_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &fq_ops;
    dev->hw_features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_GSO_SOFTWARE;
    dev->features = dev->hw_features;
}

// One request through the core: header, link-layer address, optional VLAN
// and attribute 14 records.
struct nd_request {
    // Two sockets are needed: ksk stands for the kernel end that received the message and usk for
    // the sender. Both have to name a network namespace.
    sock ksk{};
    sock usk{};
    skbuff *skb;
    netlink_ack_info ack{};
    // Writes the header, the ndmsg and, when given, the address. The methods that return *this
    // append further attributes, and add, del or get must come last because run() fixes the
    // length.
    nd_request(int type, int ifindex, u16 state, u8 flags, const u8 *lladdr, u16 nlflags = 0)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        netlink_cb(skb)->portid = 55;
        // Port id 55 and sequence 9 are constants the get test looks for in the reply.
        nlmsghdr *h = nlmsg_put(skb, 55, 9, type, sizeof(ndmsg), NLM_F_REQUEST | nlflags);
        auto *ndm = static_cast<ndmsg *>(nlmsg_data(h));
        *ndm = {};
        ndm->ndm_family = 7;
        ndm->ndm_ifindex = ifindex;
        ndm->ndm_state = state;
        ndm->ndm_flags = flags;
        if (lladdr) {
            EXPECT_EQ(nla_put(skb, NDA_LLADDR, 6, lladdr), 0);
        }
    }
    // The buffer lives as long as the object. For a temporary chained in one expression that is
    // until the expression ends, after the handler has returned.
    ~nd_request() { kfree_skb(skb); }
    nd_request &vlan(u16 vid)
    {
        EXPECT_EQ(nla_put_u16(skb, NDA_VLAN, vid), 0);
        return *this;
    }
    nd_request &master(u32 ifindex)
    {
        EXPECT_EQ(nla_put_u32(skb, NDA_MASTER, ifindex), 0);
        return *this;
    }
    // Attribute 14: notify value (< 0: none), do-not-refresh, the nested
    // flag, and a stray attribute 3 inside.
    nd_request &ext(int notify, bool dont_refresh = false, bool nested = true, bool stray = false)
    {
        netlink_attribute *n = nla_nest_start(skb, NDA_FDB_EXT_ATTRS);
        // nla_nest_start sets the nested flag in the type. Writing the bare type back removes it
        // and so makes the malformed attribute the refusal test needs.
        if (!nested)
            n->type = NDA_FDB_EXT_ATTRS;
        if (notify >= 0) {
            EXPECT_EQ(nla_put_u8(skb, NFEA_ACTIVITY_NOTIFY, (u8)notify), 0);
        }
        if (dont_refresh) {
            EXPECT_EQ(nla_put_flag(skb, NFEA_DONT_REFRESH), 0);
        }
        if (stray) {
            EXPECT_EQ(nla_put_u8(skb, 3, 1), 0);
        }
        nla_nest_end(skb, n);
        return *this;
    }
    int run(int (*fn)(skbuff *, nlmsghdr *, netlink_ack_info *))
    {
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
        // nlmsg_put counted only the ndmsg; attributes added later lengthen the buffer but not the
        // header's length. With just an address it must become 16 + 12 + 12 = 40, or the handler
        // would not see the attribute.
        h->nlmsg_len = skb->len;
        // The handlers expect the caller to hold the rtnl lock, as rtnetlink does. A test must
        // therefore not hold it when it calls add, del or get.
        rtnl_lock();
        const int err = fn(skb, h, &ack);
        rtnl_unlock();
        return err;
    }
    int add() { return run(rtnl_fdb_add_request); }
    int del() { return run(rtnl_fdb_del_request); }
    int get() { return run(rtnl_fdb_get_request); }
};

const u8 sta[6] = {0x02, 0, 0, 0, 0, 0x99};

// Fixture for requests through the core. In contrast to BrFdb, the bridge and its ports are
// registered and enslaved by the real functions, so every port has its VLAN membership and the
// core finds devices by index.
class BrFdbRequest : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    // Zeroed so that TearDown can tell which devices exist when an assertion ends SetUp early.
    net_device *pdev[2] = {};
    bridge_port *port[2] = {};

    void SetUp() override
    {
        br_host_start();
        seam_jiffies_set(200000);
        seam_rtnl_sender_capable = true;
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "brq%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        // The VLAN part learns of the new bridge through a device event, which is delivered by
        // hand here; TearDown delivers the matching unregister event.
        ASSERT_EQ(br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr), 0);
        for (int i = 0; i < 2; i++) {
            net_device *d = alloc_netdev(0, "fq%d", NET_NAME_USER, fq_setup);
            ASSERT_NE(d, nullptr);
            const u8 a[6] = {0x02, 0, 0, 0, 0x20, (u8)i};
            memcpy(d->dev_addr, a, 6);
            d->nd_net = &init_net;
            d->priv_flags |= IFF_UNICAST_FLT;
            ASSERT_EQ(register_netdevice(d), 0);
            // The device is marked up and started directly, without opening it, and this happens
            // before it is enslaved.
            d->flags |= IFF_UP;
            d->state |= 1ul << __LINK_STATE_START;
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            pdev[i] = d;
            port[i] = br_port_get_rtnl(d);
            // Set directly instead of waiting for the port to get there by itself; the tests that
            // need a refusal on a port that is not forwarding switch it to blocking.
            port[i]->state = BR_STATE_FORWARDING;
        }
        // fq1 filters: its static addresses go into its unicast list.
        ASSERT_EQ(br_fdb_port_static_sync(br, port[1]), 0);
        // The order matters: the static addresses went into the unicast list first, and only then
        // does the port give up promiscuous mode. The other way round it would for a moment miss
        // frames for those addresses.
        ASSERT_EQ(dev_set_promiscuity(pdev[1], -1), 0);
        // Clears the one bit in a single atomic step and leaves the port's other flags as they
        // are. From here on the database code treats this port as filtering.
        __atomic_fetch_and(&port[1]->flags, ~(unsigned long)BR_PROMISC, __ATOMIC_RELAXED);
        rtnl_unlock();
        seam_rtnl_sent_count = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        rtnl_lock();
        for (net_device *d : pdev) {
            if (!d)
                continue;
            // The port leaves the bridge while its device is still registered. Its entries go with
            // it, so only those without a port are left for the call after the loop.
            EXPECT_EQ(br_port_release(br, d), 0);
            unregister_netdevice(d);
            free_netdev(d);
        }
        (void)br_vlan_bridge_event_handler(brdev, NETDEV_UNREGISTER, nullptr);
        br_fdb_delete_bridge_own(br);
        unregister_netdevice(brdev);
        rtnl_unlock();
        // Waits for callbacks already queued; the quiescent rounds after it let grace periods pass
        // for what is still to be freed, before the next test sets up.
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        seam_rtnl_sender_capable = true;
    }
    bridge_fdb_entry *find(const u8 *a, u16 vid = 0) { return br_fdb_lookup(br, a, vid); }
    // Takes the rtnl lock itself, so callers must not hold it. Whether the VLAN was newly added is
    // of no interest to the tests and is dropped.
    int vlan_add(int i, u16 vid)
    {
        bool changed;
        rtnl_lock();
        const int err = br_vlan_port_add(port[i], vid, 0, &changed, nullptr);
        rtnl_unlock();
        return err;
    }
    // Every entry as the core's dump gives it: the bridge's own lists and
    // entries, then each port's.
    std::string dump()
    {
        // Collects raw message bytes, so two dumps can be compared as strings. That needs the
        // clock to stand still between them, as the messages carry the entries' ages.
        std::string out;
        skbuff *req = alloc_skb(64, GFP_KERNEL);
        netlink_cb(req)->portid = 55;
        nlmsghdr rq{};
        rq.nlmsg_seq = 3;
        net_device *filters[] = {nullptr, pdev[0], pdev[1]};
        for (net_device *filter : filters) {
            netlink_callback cb{};
            cb.skb = req;
            cb.nlh = &rq;
            // Large enough for the few entries of these tests to fit into one buffer per filter; a
            // dump that had to stop for lack of room would fail the check for 0.
            skbuff *o = alloc_skb(16384, GFP_KERNEL);
            int idx = 0;
            EXPECT_EQ(br_fdb_netlink_dump(o, &cb, brdev, filter, &idx), 0);
            out.append(reinterpret_cast<const char *>(o->data), o->len);
            kfree_skb(o);
        }
        kfree_skb(req);
        return out;
    }
    // How often the address is on the device's unicast list.
    int uc_refs(net_device *d, const u8 *a)
    {
        // The list holds an address once with a count of its users. Returning that count instead
        // of a yes or no lets a test see an address being added twice.
        const hw_addr_entry *ha;
        list_for_each_entry(ha, &d->uc.list, list)
            if (!memcmp(ha->addr, a, 6))
                return ha->refcount;
        return 0;
    }
};

TEST_F(BrFdbRequest, refusals_answer_their_error_and_text_and_change_nothing)
{
    // One entry there already, on fq0 in VLANs 0 and 1.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).add(), 0);
    // Needed by one row of the table alone, the dynamic entry on fq1, which must be refused with
    // -EPERM.
    port[1]->state = BR_STATE_BLOCKING;
    const u8 zero[6] = {};
    const u8 other[6] = {0x02, 0, 0, 0, 0, 0x98};
    struct refusal {
        const char *what;
        int ifindex; // 0: the bridge, 1 and 2: the ports
        u16 state;
        u8 flags;
        const u8 *addr;
        u16 nlflags;
        // A vid of 0 sends no VLAN attribute, and a negative notify value no attribute 14; in that
        // case nested and stray have no effect.
        int vid, notify;
        bool nested, stray;
        int want;
        // ack is the text expected in the extended answer, logged the line expected in the kernel
        // log. Null means that the text is not checked for that row.
        const char *ack, *logged;
    } cases[] = {
        {"a stale state", 1, NUD_STALE, NTF_MASTER, other, NLM_F_CREATE, 0, -1, true, false, -EINVAL, nullptr,
         "bridge: RTM_NEWNEIGH with invalid state 0x4\n"},
        {"a zero address", 1, NUD_NOARP, NTF_MASTER, zero, NLM_F_CREATE, 0, -1, true, false, -EINVAL, nullptr,
         "bridge: RTM_NEWNEIGH with invalid ether address\n"},
        {"attribute 14 not nested", 1, NUD_NOARP, NTF_MASTER, other, NLM_F_CREATE, 0, 1, false, false, -EINVAL,
         "NLA_F_NESTED is missing", nullptr},
        {"attribute 14 with a stray attribute", 1, NUD_NOARP, NTF_MASTER, other, NLM_F_CREATE, 0, 1, true, true,
         -EINVAL, nullptr, nullptr},
        {"an unconfigured VLAN", 1, NUD_NOARP, NTF_MASTER, other, NLM_F_CREATE, 20, -1, true, false, -EINVAL, nullptr,
         "bridge: RTM_NEWNEIGH with unconfigured vlan 20 on fq0\n"},
        {"the use flag on the bridge", 0, NUD_PERMANENT, NTF_SELF | NTF_USE, other, NLM_F_CREATE, 0, -1, true, false,
         -EINVAL, nullptr, "bridge: RTM_NEWNEIGH brq0 with NTF_USE is not supported\n"},
        {"externally learnt towards the bridge", 0, NUD_NOARP, NTF_SELF | NTF_EXT_LEARNED, other, NLM_F_CREATE, 0,
         -1, true, false, -EINVAL, "bridge: FDB entry towards bridge must be permanent", nullptr},
        {"a dynamic entry on a blocking port", 2, NUD_REACHABLE, NTF_MASTER, other, NLM_F_CREATE, 0, -1, true,
         false, -EPERM, nullptr, nullptr},
        {"a static entry towards the bridge", 0, NUD_NOARP, NTF_SELF, other, NLM_F_CREATE, 0, -1, true, false,
         -EINVAL, nullptr, "bridge: RTM_NEWNEIGH brq0 without NUD_PERMANENT\n"},
        {"sticky and permanent", 1, NUD_PERMANENT, NTF_MASTER | NTF_STICKY, other, NLM_F_CREATE, 0, -1, true, false,
         -EINVAL, nullptr, nullptr},
        {"notify value 2", 1, NUD_NOARP, NTF_MASTER, other, NLM_F_CREATE, 0, 2, true, false, -EINVAL, nullptr,
         nullptr},
        {"notify value 4", 1, NUD_NOARP, NTF_MASTER, other, NLM_F_CREATE, 0, 4, true, false, -EINVAL, nullptr,
         nullptr},
        {"a missing entry without create", 1, NUD_NOARP, NTF_MASTER, other, 0, 0, -1, true, false, -ENOENT, nullptr,
         nullptr},
        {"an existing entry, exclusive", 1, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE | NLM_F_EXCL, 0, -1, true,
         false, -EEXIST, nullptr, nullptr},
    };
    // Taken after the first entry was added and the port blocked, so it is the state that each
    // refusal must leave untouched.
    const std::string before = dump();
    const unsigned int entries = br_fdb_count(br);
    for (const refusal &c : cases) {
        const int ifindex = c.ifindex ? pdev[c.ifindex - 1]->ifindex : brdev->ifindex;
        nd_request r(RTM_NEWNEIGH, ifindex, c.state, c.flags, c.addr, c.nlflags);
        if (c.vid)
            r.vlan((u16)c.vid);
        if (c.notify >= 0)
            r.ext(c.notify, false, c.nested, c.stray);
        // Cleared for each row, so that a text logged by an earlier refusal cannot satisfy a later
        // one.
        seam_log_clear();
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(r.add(), c.want) << c.what;
        if (c.ack) {
            EXPECT_STREQ(r.ack.msg, c.ack) << c.what;
        }
        if (c.logged) {
            EXPECT_NE(strstr(seam_log(), c.logged), nullptr) << c.what << ": " << seam_log();
        }
        EXPECT_EQ(seam_rtnl_sent_count, 0) << c.what;
        EXPECT_EQ(br_fdb_count(br), entries) << c.what;
        // A request without a VLAN runs over VLANs 0 and 1, so a refusal has to come before the
        // first of them is written; an entry left in VLAN 0 would show here.
        EXPECT_EQ(dump(), before) << c.what;
    }
    // A device that is neither the bridge nor a port never gets here
    // through the core; asked directly it is refused.
    ndmsg ndm = {7, 0, 0, pdev[0]->ifindex, NUD_NOARP, 0, 0};
    // All null, as if the request carried no attributes.
    void *tb[NDA_MAX + 1] = {};
    net_device *lone = alloc_netdev(0, "fql0", NET_NAME_USER, fq_setup);
    rtnl_lock();
    seam_log_clear();
    EXPECT_EQ(br_fdb_netlink_add(&ndm, tb, lone, other, 0, NLM_F_CREATE, nullptr), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "bridge: RTM_NEWNEIGH fql0 not a bridge port\n"), nullptr) << seam_log();
    seam_log_clear();
    EXPECT_EQ(br_fdb_netlink_del(&ndm, tb, lone, other, 0), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "bridge: RTM_DELNEIGH fql0 not a bridge port\n"), nullptr) << seam_log();
    rtnl_unlock();
    free_netdev(lone);
    EXPECT_EQ(dump(), before);
}

TEST_F(BrFdbRequest, add_creates_a_users_entry_and_announces_only_changes)
{
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).add(), 0);
    // VLAN 0 and the port's VLAN 1, each announced once.
    EXPECT_EQ(seam_rtnl_sent_count, 2);
    for (u16 vid : {0, 1}) {
        bridge_fdb_entry *f = find(sta, vid);
        ASSERT_NE(f, nullptr) << vid;
        EXPECT_EQ(f->dst, port[0]);
        // The flags are compared as a whole, so an unexpected extra bit such as local or counted
        // fails the test too.
        EXPECT_EQ(f->flags, (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER));
        EXPECT_EQ(br_fdb_nud_state(br, f), NUD_NOARP);
    }
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
    // The same again as a replace, in iproute2's form of "static": nothing
    // changed, nothing announced, only used moves.
    seam_rtnl_sent_count = 0;
    // Moves the clock so that the stamps written by the next request differ from those of the
    // first one.
    seam_jiffies_advance(500);
    const unsigned long updated = find(sta)->updated;
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP | NUD_REACHABLE, NTF_MASTER, sta,
                         NLM_F_CREATE | NLM_F_REPLACE)
                  .add(),
              0);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(find(sta)->updated, updated);
    // used moves even when nothing changed, while updated does not. The two stamps answer
    // different questions: when the entry was last referred to and when it was last refreshed.
    EXPECT_EQ(find(sta)->used, (unsigned long)jiffies);
    // Another port takes it over, sticky: modified, announced, refreshed.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[1]->ifindex, NUD_NOARP, NTF_MASTER | NTF_STICKY, sta, 0).vlan(1).add(),
              0);
    // Naming VLAN 1 limits the request to one entry, hence a single message; the entry in VLAN 0
    // stays with fq0. No create flag is needed, as the entry exists.
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(find(sta, 1)->dst, port[1]);
    EXPECT_TRUE(fdb_test(find(sta, 1), BR_FDB_STICKY));
    EXPECT_EQ(find(sta, 1)->updated, (unsigned long)jiffies);
    EXPECT_EQ(find(sta, 0)->dst, port[0]);
    // Permanent towards the bridge: a local, static entry of no port.
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x97};
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, brdev->ifindex, NUD_PERMANENT, NTF_SELF, own, NLM_F_CREATE).add(), 0);
    bridge_fdb_entry *f = find(own);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, nullptr);
    EXPECT_EQ(br_fdb_nud_state(br, f), NUD_PERMANENT);
}

TEST_F(BrFdbRequest, static_to_dynamic_and_back_moves_the_address_in_filtering_ports_once)
{
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(1).add(), 0);
    // The address goes into the filter of fq1, not of fq0 where the station is: fq1 must accept
    // frames addressed to that station for the bridge to be able to forward them.
    EXPECT_EQ(uc_refs(pdev[1], sta), 1);
    EXPECT_EQ(uc_refs(pdev[0], sta), 0); // promiscuous: no filter
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_REACHABLE, NTF_MASTER, sta, 0).vlan(1).add(), 0);
    EXPECT_EQ(uc_refs(pdev[1], sta), 0);
    EXPECT_FALSE(fdb_test(find(sta, 1), BR_FDB_STATIC));
    EXPECT_EQ(br_fdb_nud_state(br, find(sta, 1)), NUD_REACHABLE);
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, 0).vlan(1).add(), 0);
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, 0).vlan(1).add(), 0);
    // The static request was made twice, but only the change from dynamic to static may add the
    // address. A count of 2 would leave it in the filter after the delete below.
    EXPECT_EQ(uc_refs(pdev[1], sta), 1);
    // Deleting the static entry takes it off again.
    ASSERT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).vlan(1).del(), 0);
    EXPECT_EQ(uc_refs(pdev[1], sta), 0);
}

TEST_F(BrFdbRequest, vlan_expansion_adds_each_vlan_in_use_and_delete_ands_the_results)
{
    ASSERT_EQ(vlan_add(0, 10), 0);
    const unsigned int entries = br_fdb_count(br);
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).add(), 0);
    for (u16 vid : {0, 1, 10})
        EXPECT_NE(find(sta, vid), nullptr) << vid;
    EXPECT_EQ(br_fdb_count(br), entries + 3);
    EXPECT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).del(), 0);
    for (u16 vid : {0, 1, 10})
        EXPECT_EQ(find(sta, vid), nullptr) << vid;
    // Nothing is left in any of the three VLANs, so no part of the expansion succeeds and the
    // error comes through.
    EXPECT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).del(), -ENOENT);
    // Only VLAN 10's entry: a delete without a VLAN still succeeds.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(10).add(),
              0);
    // VLANs 0 and 1 each give -ENOENT and VLAN 10 gives 0. Combined with a bitwise and, one
    // success is enough to make the result 0.
    EXPECT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).del(), 0);
    EXPECT_EQ(find(sta, 10), nullptr);
    // An entry of another port is not this port's to delete.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[1]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(1).add(), 0);
    EXPECT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).vlan(1).del(), -ENOENT);
    EXPECT_NE(find(sta, 1), nullptr);
    seam_log_clear();
    // A VLAN the port is not a member of is a bad request and gives -EINVAL, as distinct from the
    // -ENOENT of a VLAN that merely has no such entry.
    EXPECT_EQ(nd_request(RTM_DELNEIGH, pdev[0]->ifindex, 0, NTF_MASTER, sta).vlan(20).del(), -EINVAL);
    EXPECT_NE(strstr(seam_log(), "bridge: RTM_DELNEIGH with unconfigured vlan 20 on fq0\n"), nullptr) << seam_log();
}

TEST_F(BrFdbRequest, an_expansion_failing_at_vlan_10_keeps_vlan_0_and_1)
{
    ASSERT_EQ(vlan_add(0, 10), 0);
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(10).add(),
              0);
    // VLANs 0 and 1 are free and get their entries, then VLAN 10 collides with the existing one.
    // The error is returned but the earlier steps are not undone, so a caller seeing -EEXIST may
    // still find new entries.
    EXPECT_EQ(
        nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE | NLM_F_EXCL).add(),
        -EEXIST);
    EXPECT_NE(find(sta, 0), nullptr);
    EXPECT_NE(find(sta, 1), nullptr);
}

TEST_F(BrFdbRequest, a_users_entry_is_accepted_with_the_learnt_entries_at_their_limit)
{
    // Learning normally runs in the receive path, with bottom halves off and inside an RCU read
    // section; the loop is given the same surroundings.
    local_bh_disable();
    rcu_read_lock();
    for (unsigned int i = 0; i < BR_FDB_DYNAMIC_MAX; i++) {
        u8 a[6] = {0x02, 0x33, (u8)(i >> 16), (u8)(i >> 8), (u8)i, 0x01};
        br_fdb_learn(br, port[0], a, 0, 0);
    }
    rcu_read_unlock();
    local_bh_enable();
    ASSERT_EQ(br->fdb_dynamic_count, BR_FDB_DYNAMIC_MAX);
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[1]->ifindex, NUD_REACHABLE, NTF_MASTER, sta, NLM_F_CREATE).vlan(1).add(),
              0);
    bridge_fdb_entry *f = find(sta, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fdb_test(f, BR_FDB_ADDED_BY_USER));
    // The entry is dynamic, but as the user's it is neither held to the limit nor counted against
    // it, which keeps the count at the maximum and not one above.
    EXPECT_FALSE(fdb_test(f, BR_FDB_COUNTED));
    EXPECT_EQ(br->fdb_dynamic_count, BR_FDB_DYNAMIC_MAX);
    rtnl_lock();
    br_fdb_remove_port_entries(br, port[0], 0, false);
    rtnl_unlock();
    // Only the learnt entries of fq0 were counted. The user's entry on fq1 is still there and must
    // not show in the number.
    EXPECT_EQ(br->fdb_dynamic_count, 0u);
}

TEST_F(BrFdbRequest, use_and_externally_learnt_flags)
{
    // The use flag learns on a forwarding port, as the user's, and does
    // nothing on a blocking one.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_REACHABLE, NTF_MASTER | NTF_USE, sta, 0).vlan(1).add(),
              0);
    bridge_fdb_entry *f = find(sta, 1);
    ASSERT_NE(f, nullptr);
    // The request had no create flag: with the use flag the address is learnt as if a frame had
    // come in, so a missing entry is made anyway.
    EXPECT_EQ(f->dst, port[0]);
    EXPECT_TRUE(fdb_test(f, BR_FDB_ADDED_BY_USER));
    port[1]->state = BR_STATE_BLOCKING;
    const u8 other[6] = {0x02, 0, 0, 0, 0, 0x98};
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[1]->ifindex, NUD_REACHABLE, NTF_MASTER | NTF_USE, other, 0).vlan(1).add(),
              0);
    // The request itself succeeded; on a blocking port the use flag has no effect and no error
    // tells the caller so.
    EXPECT_EQ(find(other, 1), nullptr);
    // Externally learnt: on a port, and towards the bridge when permanent.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_REACHABLE, NTF_MASTER | NTF_EXT_LEARNED, other, 0)
                  .vlan(1)
                  .add(),
              0);
    f = find(other, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->flags, (1ul << BR_FDB_ADDED_BY_USER) | (1ul << BR_FDB_ADDED_BY_EXT_LEARN));
    // The same address as the entry on fq0, but in VLAN 0 and not VLAN 1. It is another key, so
    // both entries can exist side by side.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, brdev->ifindex, NUD_PERMANENT, NTF_SELF | NTF_EXT_LEARNED, other, 0).add(), 0);
    f = find(other);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dst, nullptr);
    EXPECT_TRUE(fdb_test(f, BR_FDB_LOCAL));
}

TEST_F(BrFdbRequest, activity_notification_bits_and_do_not_refresh)
{
    ASSERT_EQ(
        nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(1).ext(1).add(), 0);
    bridge_fdb_entry *f = find(sta, 1);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY));
    EXPECT_FALSE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    // Reported inactive by the sweep, then an add without attribute 14
    // clears both bits.
    seam_jiffies_advance(301 * BR_HZ);
    br_fdb_age_pass(br);
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    seam_rtnl_sent_count = 0;
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, 0).vlan(1).add(), 0);
    EXPECT_FALSE(fdb_test(f, BR_FDB_NOTIFY));
    EXPECT_FALSE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    // Clearing both bits is one change and gives one message.
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    // Value 3: both bits; the message carries them.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER, sta, 0).vlan(1).ext(3).add(), 0);
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY));
    EXPECT_TRUE(fdb_test(f, BR_FDB_NOTIFY_INACTIVE));
    // A change that asks not to refresh: announced, updated kept, used now.
    const unsigned long updated = f->updated;
    seam_jiffies_advance(700);
    seam_rtnl_sent_count = 0;
    // The sticky flag is the change here. Attribute 14 repeats value 3 because leaving it out
    // would clear the bits, which would be a change of its own.
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[0]->ifindex, NUD_NOARP, NTF_MASTER | NTF_STICKY, sta, 0)
                  .vlan(1)
                  .ext(3, true)
                  .add(),
              0);
    EXPECT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(f->updated, updated);
    EXPECT_EQ(f->used, (unsigned long)jiffies);
}

TEST_F(BrFdbRequest, get_answers_the_entry_or_not_found)
{
    ASSERT_EQ(nd_request(RTM_NEWNEIGH, pdev[1]->ifindex, NUD_NOARP, NTF_MASTER, sta, NLM_F_CREATE).vlan(1).add(), 0);
    seam_rtnl_sent_count = 0;
    nd_request hit(RTM_GETNEIGH, 0, 0, 0, sta);
    // With no device index in the header, the master attribute tells the core which bridge to ask.
    hit.vlan(1).master((u32)brdev->ifindex);
    ASSERT_EQ(hit.get(), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const seam_rtnl_sent &m = seam_rtnl_log[0];
    EXPECT_EQ(m.kind, 1);
    EXPECT_EQ(m.pid, 55u);
    auto *nlh = reinterpret_cast<const nlmsghdr *>(m.bytes);
    EXPECT_EQ(nlh->nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(nlh->nlmsg_seq, 9u);
    auto *ndm = reinterpret_cast<const ndmsg *>(m.bytes + NLMSG_HDRLEN);
    // The reply names the port the entry belongs to, although the request named only the bridge.
    EXPECT_EQ(ndm->ndm_ifindex, pdev[1]->ifindex);
    EXPECT_EQ(ndm->ndm_state, NUD_NOARP);
    // Through a port, the master answers.
    nd_request via(RTM_GETNEIGH, pdev[0]->ifindex, 0, 0, sta);
    via.vlan(1);
    // Asked through fq0 while the station is on fq1: the port only leads to its bridge, and the
    // lookup then covers the whole database.
    EXPECT_EQ(via.get(), 0);
    nd_request miss(RTM_GETNEIGH, 0, 0, 0, sta);
    miss.master((u32)brdev->ifindex);
    // Without a VLAN the lookup is for VLAN 0 alone. Unlike add and delete, get does not run over
    // the configured VLANs, so the entry in VLAN 1 does not count.
    EXPECT_EQ(miss.get(), -ENOENT);
    EXPECT_STREQ(miss.ack.msg, "Fdb entry not found");
}

TEST_F(BrFdbRequest, a_double_tagged_frame_keeps_the_bridges_segmentation_features)
{
    ASSERT_EQ(brdev->features & NETIF_F_GSO_SOFTWARE, NETIF_F_GSO_SOFTWARE);
    EXPECT_TRUE(brdev->features & NETIF_F_HW_VLAN_STAG_TX);
    EXPECT_TRUE(brdev->hw_features & NETIF_F_HW_VLAN_STAG_TX);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8 *d = static_cast<u8 *>(skb_put(skb, 64));
    memset(d, 0, 64);
    // Bytes 12 and 13 are the type field of the Ethernet header, 14 and 15 the tag's contents,
    // left zero, and 16 and 17 the type behind the tag, here IPv4.
    d[12] = 0x81; // an inner 802.1Q tag in the data under the outer one
    d[13] = 0x00;
    d[16] = 0x08;
    d[17] = 0x00;
    // The check for several tags reads the headers from the MAC header's position, so this has to
    // be set before the features are asked for.
    skb_reset_mac_header(skb);
    skb->dev = brdev;
    skb->protocol = cpu_to_be16(0x8100);
    // The outer tag is kept in the buffer's metadata, not in its data. Together with the inner one
    // in the data the frame counts as double-tagged.
    __vlan_hwaccel_put_tag(skb, cpu_to_be16(0x88a8), 100);
    const netdev_features_t f = netif_skb_features(skb);
    // The general check cuts the offered features down for frames with more than one tag. Losing
    // these would have large frames segmented before they reach the bridge, so the whole mask must
    // come back and not just a part of it.
    EXPECT_EQ(f & NETIF_F_GSO_SOFTWARE, NETIF_F_GSO_SOFTWARE);
    kfree_skb(skb);
}

// The bridge requests iproute2's bridge sent in the emulator
// (tools/record-netlink.py, br0 over ktnet0) replayed on brq0 over fq0:
// each gets the answer the guest gave it.
TEST_F(BrFdbRequest, recorded_bridge_requests_answer_as_in_the_guest)
{
    // The handlers are registered for the whole process while the fixture is rebuilt for each
    // test, so a repeated run must not register them again.
    static bool registered;
    if (!registered) {
        registered = true;
        br_mdb_netlink_register();
    }
    // Running and snooping, as the guest's bridge was.
    brdev->flags |= IFF_UP;
    brdev->state |= 1ul << __LINK_STATE_START;
    recorded_requests rec;
    rec.load("bridge_requests.nl");
    // Guards against a recording that is empty or cut short, with which the loop would check
    // little or nothing and still pass.
    ASSERT_GE(rec.requests.size(), 25u);
    sock ksk{};
    ksk.sk_net = &init_net;
    seam_rtnl_strict = true;
    for (recorded_request &r : rec.requests) {
        // The recorded interface indexes belong to the guest. They are translated by name to the
        // devices here, and a name that is not known becomes index 0.
        rec.map_indexes(r, [&](const std::string &name) {
            return name == "br0" ? brdev->ifindex : name == "ktnet0" ? pdev[0]->ifindex : 0;
        });
        skbuff *skb = recorded_skb(r, &ksk);
        auto *nh = reinterpret_cast<nlmsghdr *>(skb->data);
        netlink_ack_info ack{};
        // NLM_F_DUMP consists of two bits and both must be set. In add requests the same bits mean
        // replace and exclusive, so the result is used for RTM_GETNEIGH alone.
        const bool dump = (nh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
        // The answer for a message type the switch does not handle, so that such a request is
        // still compared with what was recorded.
        int err = -EOPNOTSUPP;
        rtnl_lock();
        switch (nh->nlmsg_type) {
        case RTM_NEWNEIGH: err = rtnl_fdb_add_request(skb, nh, &ack); break;
        case RTM_DELNEIGH: err = rtnl_fdb_del_request(skb, nh, &ack); break;
        case RTM_GETNEIGH:
            err = dump ? recorded_dump(rtnl_fdb_dump_request, skb, &ksk, false) : rtnl_fdb_get_request(skb, nh, &ack);
            break;
        case RTM_NEWMDB:
        case RTM_DELMDB: err = br_mdb_request(skb, nh, &ack); break;
        case RTM_GETMDB: err = recorded_dump(seam_rtnl_dumpit(7, RTM_GETMDB), skb, &ksk, false); break;
        }
        rtnl_unlock();
        // The socket is a local variable and was only lent to the buffer, so it is detached before
        // the buffer is freed.
        skb->sk = nullptr;
        kfree_skb(skb);
        EXPECT_EQ(err, r.expected) << r.command << (ack.msg ? std::string(": ") + ack.msg : std::string());
    }
    // The strict setting is global and must not carry over into the tests that follow.
    seam_rtnl_strict = false;
    // What the scenario left: the port's static entry is gone, the
    // bridge's permanent one and the source group are there.
    const u8 gone[6] = {0x02, 0, 0, 0, 0, 0x99}, kept[6] = {0x02, 0, 0, 0, 0, 0x97};
    EXPECT_EQ(find(gone), nullptr);
    ASSERT_NE(find(kept), nullptr);
    EXPECT_EQ(find(kept)->dst, nullptr);
    // The recorded requests leave multicast groups behind. They are taken down here under the
    // multicast lock, before the fixture removes the ports they refer to.
    br_mcast_lock_bh(br);
    while (!list_empty(&br->mc.mdb_groups)) {
        br_mdb_group *mp = list_first_entry(&br->mc.mdb_groups, br_mdb_group, mdb_node);
        // Always removes the first member, passing the link that leads to it, so that the group's
        // head pointer moves on to the next one by itself.
        while (mp->members)
            br_mdb_member_remove(mp, mp->members, &mp->members);
        // Removing the last member may already have taken the group off the list; its node is then
        // empty and removing it a second time would be wrong. Reading mp here relies on the memory
        // being released only by the collection after the unlock.
        if (!list_empty(&mp->mdb_node))
            br_mdb_group_remove(br, mp);
    }
    br_mcast_unlock_bh(br);
    br_mcast_gc_run(br);
    // Puts the bridge back to the state SetUp left it in, as TearDown expects a bridge that was
    // never brought up.
    brdev->flags &= ~IFF_UP;
    brdev->state &= ~(1ul << __LINK_STATE_START);
}

} // namespace

// The bridge's own lookup answers as the table's general one for learnt
// keys and keys never learnt, while the table grows: stations learnt past
// its size before the resize runs go into the next table, which only a
// lookup that walks on past the first one finds.
TEST_F(BrFdb, own_lookup_answers_as_the_general_one_while_the_table_grows)
{
    // The stations that get learnt, and a further 40 keys that never are, so that misses are
    // checked at every stage too.
    constexpr unsigned int N = 300, MISSES = 40;
    // Gives the same key for the same number each time, so no list of keys is needed. Number 299
    // is 02:00:00:00:01:2b in VLAN 2.
    auto key_of = [](unsigned int i) {
        bridge_fdb_key k{};
        mac_t m = mac((u8)i);
        m.a[4] = (u8)(i >> 8);
        memcpy(k.addr, m.a, ETH_ALEN);
        k.vlan_id = (u16)(i % 3);
        return k;
    };
    bool saw_next_table = false;
    auto check = [&](unsigned int learnt) {
        rcu_read_lock();
        // Notes whether any check ran while a resize was pending. The next table is visible only
        // then, and without such a moment the test would not have covered the case it is for.
        saw_next_table |= rcu_dereference(rcu_dereference(br->fdb_table.tbl)->future_tbl) != nullptr;
        for (unsigned int i = 0; i < N + MISSES; i++) {
            const bridge_fdb_key k = key_of(i);
            bridge_fdb_entry *own = br_fdb_lookup(br, k.addr, k.vlan_id);
            EXPECT_EQ(own, rhashtable_lookup(&br->fdb_table, &k)) << "key " << i << " of " << learnt;
            // Keys from learnt upwards are not in the table yet, or never will be, and both
            // lookups must say so. This keeps the comparison above from passing with two equally
            // wrong answers.
            EXPECT_EQ(own != nullptr, i < learnt) << "key " << i << " of " << learnt;
        }
        rcu_read_unlock();
    };
    for (unsigned int i = 0; i < N; i++) {
        const bridge_fdb_key k = key_of(i);
        br_fdb_learn(br, ports[0], k.addr, k.vlan_id, 0);
        // Checks after 25, 50 and so on up to 300 stations. The queued resize work is not run in
        // between, which is what lets entries pile up in a next table.
        if (i % 25 == 24)
            check(i + 1);
    }
    check(N);
    EXPECT_TRUE(saw_next_table) << "no lookup met a resize's next table";
    // Now the resize is carried out a step at a time, with a full check after each, so that
    // entries are also looked up while they are being moved. The bound of 16 keeps a resize that
    // never settles from hanging the test.
    for (int k = 0; k < 16 && seam_workqueue_run(); k++) {
        seam_rcu_quiescent();
        check(N);
    }
}
