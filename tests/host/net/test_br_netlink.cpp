// The "bridge" link kind on the host: bridge and port attributes through
// validate, changelink and the fills, the size estimates against the
// fills, a bridge made by newlink whose attributes fail, and the extended
// statistics with a dump that resumes.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "net_start.h"
#include "br_host.h"
#include "base/device_fixture_bus.h"
#include "support/percpu_fixture.h"
#include <morvu/rcupdate.h>
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

int port_xmit(skbuff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
constexpr netdev_ops port_ops = {.ndo_start_xmit = port_xmit};

void port_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &port_ops;
}

// Attributes built into one buffer and indexed by type, as a parse leaves them.
struct attrs {
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    const netlink_attribute *tb[64] = {};
    ~attrs() { kfree_skb(skb); }
    attrs &put(int type, const void *v, int len)
    {
        tb[type] = reinterpret_cast<const netlink_attribute *>(skb->tail);
        EXPECT_EQ(nla_put(skb, type, len, v), 0);
        return *this;
    }
    template <typename T> attrs &put(int type, T v) { return put(type, &v, sizeof(v)); }
};

// The top-level attributes of a filled buffer, in order.
std::vector<std::pair<int, const netlink_attribute *>> walk(const skbuff *skb)
{
    std::vector<std::pair<int, const netlink_attribute *>> out;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(skb->data), (int)skb->len, rem)
        out.emplace_back(nla_type(a), a);
    return out;
}

std::vector<int> types_of(const skbuff *skb)
{
    std::vector<int> t;
    for (auto &e : walk(skb))
        t.push_back(e.first);
    return t;
}

const netlink_attribute *find(const skbuff *skb, int type)
{
    for (auto &e : walk(skb))
        if (e.first == type)
            return e.second;
    return nullptr;
}

// A buffer with exactly room bytes of tail room (a multiple of 4, so the
// attributes stay aligned).
skbuff *room_of(size_t room)
{
    skbuff *skb = alloc_skb((unsigned)room + 64, GFP_KERNEL);
    skb_reserve(skb, (int)(skb_tailroom(skb) - room));
    return skb;
}

class BrNetlink : public ::testing::Test {
protected:
    net_device *brdev = nullptr;
    bridge_priv *br = nullptr;
    std::vector<net_device *> pdevs;
    std::vector<bridge_port *> ports;

    void SetUp() override
    {
        br_host_start();
        rtnl_lock();
        brdev = alloc_netdev(sizeof(bridge_priv), "brn%d", NET_NAME_USER, br_dev_setup);
        ASSERT_NE(brdev, nullptr);
        brdev->nd_net = &init_net;
        ASSERT_EQ(register_netdevice(brdev), 0);
        br = static_cast<bridge_priv *>(netdev_priv(brdev));
        ASSERT_EQ(br_vlan_bridge_event_handler(brdev, NETDEV_REGISTER, nullptr), 0);
        for (u8 i = 0; i < 2; i++) {
            net_device *d = alloc_netdev(0, "np%d", NET_NAME_USER, port_setup);
            ASSERT_NE(d, nullptr);
            const u8 mac[6] = {0x02, 0, 0, 0, 0x30, i};
            memcpy(d->dev_addr, mac, 6);
            d->nd_net = &init_net;
            ASSERT_EQ(register_netdevice(d), 0);
            d->flags |= IFF_UP;
            d->state |= 1ul << __LINK_STATE_START;
            ASSERT_EQ(br_port_enslave(br, d, nullptr), 0);
            pdevs.push_back(d);
            ports.push_back(br_port_get_rtnl(d));
        }
        rtnl_unlock();
    }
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
        // An ageing-time change queued the ageing work.
        cancel_delayed_work_sync(&br->gc_timer);
        unregister_netdevice(brdev);
        rtnl_unlock();
        rcu_barrier();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }
    int changelink(attrs &a)
    {
        rtnl_lock();
        int err = br_link_changelink(brdev, nullptr, a.tb, nullptr);
        rtnl_unlock();
        return err;
    }
    int port_change(int i, attrs &a)
    {
        rtnl_lock();
        int err = br_port_changelink(brdev, pdevs[i], nullptr, a.tb, nullptr);
        rtnl_unlock();
        return err;
    }
};

TEST_F(BrNetlink, validate_refuses_bad_addresses_protocols_and_pvids)
{
    const u8 mcast[6] = {0x01, 0, 0x5e, 0, 0, 1}, good[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct {
        const char *what;
        int addr_len;
        const u8 *addr;
        int data_type;
        u16 value;
        int result;
    } cases[] = {
        {"unicast address", 6, good, 0, 0, 0},
        {"short address", 5, good, 0, 0, -EINVAL},
        {"group address", 6, mcast, 0, 0, -EADDRNOTAVAIL},
        {"802.1ad", 0, nullptr, 8, cpu_to_be16(0x88A8), 0},
        {"protocol in host order", 0, nullptr, 8, 0x8100 == cpu_to_be16(0x8100) ? 0x0081 : 0x8100, -EPROTONOSUPPORT},
        {"pvid 4094", 0, nullptr, 39, 4094, 0},
        {"pvid 4095", 0, nullptr, 39, 4095, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        attrs link, data;
        if (c.addr)
            link.put(IFLA_ADDRESS, c.addr, c.addr_len);
        if (c.data_type)
            data.put(c.data_type, c.value);
        EXPECT_EQ(br_link_validate(link.tb, c.data_type ? data.tb : nullptr, nullptr), c.result);
    }
}

TEST_F(BrNetlink, changelink_refusals_keep_the_earlier_changes)
{
    const u8 grp_bad[6] = {0x01, 0x80, 0xc2, 0, 0, 0x02}, grp_ok[6] = {0x01, 0x80, 0xc2, 0, 0, 0x0e};
    // Attribute values are in host order.
    const u16 lacp_mask = 1u << 2;
    const u8 *lacp = reinterpret_cast<const u8 *>(&lacp_mask);
    struct {
        const char *what;
        int type;
        std::vector<u8> payload;
        int result;
    } cases[] = {
        {"group mask with LACP", 9, {lacp, lacp + 2}, -EINVAL},
        {"group address 02", 20, {grp_bad, grp_bad + 6}, -EINVAL},
        {"group address of five bytes", 20, {grp_ok, grp_ok + 5}, -EINVAL},
        {"IGMP version 4", 43, {4}, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const u16 old_mask = br->group_fwd_mask;
        u8 old_addr[6];
        memcpy(old_addr, br->group_addr, 6);
        attrs a;
        a.put(4, 12345u);
        a.put(c.type, c.payload.data(), (int)c.payload.size());
        EXPECT_EQ(changelink(a), c.result);
        EXPECT_EQ(br->ageing_time, 12345ul) << "applied before the refusal";
        EXPECT_EQ(br->group_fwd_mask, old_mask);
        EXPECT_EQ(memcmp(br->group_addr, old_addr, 6), 0);
        br->ageing_time = 30000;
    }
    attrs ok;
    ok.put(9, (u16)0x4000).put(20, grp_ok, 6).put(38, (u8)1);
    const br_boolopt_multi bm = {0x3, 0x3}; // id 1 does not exist
    ok.put(46, &bm, 8);
    EXPECT_EQ(changelink(ok), 0);
    EXPECT_EQ(br->group_fwd_mask, 0x4000);
    EXPECT_EQ(br->group_addr[5], 0x0e);
    EXPECT_TRUE(br_opt_get(br, BROPT_GROUP_ADDR_SET));
    EXPECT_TRUE(br_opt_get(br, BROPT_NF_CALL_ARPTABLES));
    EXPECT_TRUE(br_opt_get(br, BROPT_NO_LL_LEARN));
    EXPECT_FALSE(br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING)) << "unknown option ids change nothing";
}

TEST_F(BrNetlink, bridge_fill_fits_its_estimate_in_the_stated_order)
{
    attrs set;
    set.put(9, (u16)0x4000).put(27, 1024u).put(33, (u64)5000);
    const br_boolopt_multi bm = {1, 1};
    set.put(46, &bm, 8);
    ASSERT_EQ(changelink(set), 0);
    const size_t size = br_link_get_size(brdev);
    EXPECT_EQ(size, 408u);
    skbuff *skb = room_of(size);
    ASSERT_EQ(br_link_fill(skb, brdev), 0);
    EXPECT_EQ(skb->len, size) << "the estimate is exact on this platform";
    const std::vector<int> order = {16, 17, 18, 19, 1,  2,  3,  4,  5,  6,  7,  9,  11, 10, 12, 13, 14, 15, 20, 46,
                                    8,  39, 41, 45, 22, 23, 24, 25, 42, 26, 27, 28, 29, 43, 44, 30, 31, 32, 33, 34,
                                    35, 36, 37, 38};
    EXPECT_EQ(types_of(skb), order);
    EXPECT_EQ(nla_get_u16(find(skb, 9)), 0x4000);
    EXPECT_EQ(nla_get_u32(find(skb, 26)), 16u);
    EXPECT_EQ(nla_get_u32(find(skb, 27)), 1024u);
    EXPECT_EQ(nla_get_u64(find(skb, 33)), 5000u);
    br_boolopt_multi got;
    memcpy(&got, nla_data(find(skb, 46)), 8);
    EXPECT_EQ(got.optval, 1u);
    EXPECT_EQ(got.optmask, 1u);
    EXPECT_EQ(nla_get_u16(find(skb, 8)), br->vlan_proto);
    EXPECT_EQ(memcmp(nla_data(find(skb, 11)), &br->bridge_id_, 8), 0);
    kfree_skb(skb);
    // One attribute's worth short of the estimate fails.
    skb = room_of(size - 4);
    EXPECT_EQ(br_link_fill(skb, brdev), -EMSGSIZE);
    kfree_skb(skb);
}

TEST_F(BrNetlink, port_changelink_checks_and_keeps_the_flag_reaction)
{
    bridge_port *p = ports[0];
    // Learning and flooding off on both ports leaves no automatic port.
    attrs off;
    off.put(8, (u8)0).put(9, (u8)0);
    ASSERT_EQ(port_change(1, off), 0);
    EXPECT_EQ(br->auto_port_count, 1u);
    // A later attribute fails: the flags stay changed and the count follows.
    attrs fail;
    fail.put(8, (u8)0).put(9, (u8)0).put(5, (u8)1).put(3, 0u);
    EXPECT_EQ(port_change(0, fail), -ERANGE);
    EXPECT_FALSE(br_port_has(p, BR_LEARNING));
    EXPECT_TRUE(br_port_has(p, BR_BPDU_GUARD));
    EXPECT_EQ(br->auto_port_count, 0u);

    struct {
        const char *what;
        int type;
        u32 value;
        int len;
        int result;
    } cases[] = {
        {"group mask with MAC control", 31, 0x2, 2, -EINVAL},
        {"group mask with STP", 31, 0x1, 2, 0},
        {"unknown backup device", 34, 99999, 4, -ENOENT},
        {"no backup", 34, 0, 4, 0},
        {"state above blocking", 1, 5, 1, -EINVAL},
        {"priority 64", 2, 64, 2, -ERANGE},
        {"priority 63", 2, 63, 2, 0},
        {"cost 65536", 3, 65536, 4, -ERANGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        attrs a;
        if (c.len == 1)
            a.put(c.type, (u8)c.value);
        else if (c.len == 2)
            a.put(c.type, (u16)c.value);
        else
            a.put(c.type, c.value);
        EXPECT_EQ(port_change(0, a), c.result);
    }
    EXPECT_EQ(p->group_fwd_mask, 0x1);
    EXPECT_EQ(p->priority, 63);

    // States: the kernel engine owns them; no carrier refuses forwarding.
    attrs fwd;
    fwd.put(1, (u8)BR_STATE_FORWARDING);
    br->stp_state = BR_KERNEL_STP;
    EXPECT_EQ(port_change(0, fwd), -EBUSY);
    br->stp_state = BR_NO_STP;
    pdevs[0]->operstate = IF_OPER_DOWN;
    EXPECT_EQ(port_change(0, fwd), -ENETDOWN);
    attrs dis;
    dis.put(1, (u8)BR_STATE_DISABLED);
    EXPECT_EQ(port_change(0, dis), 0);
    EXPECT_EQ(p->state, BR_STATE_DISABLED);
    pdevs[0]->operstate = IF_OPER_UNKNOWN;
}

TEST_F(BrNetlink, port_fill_shows_low_cost_bits_and_fits_with_a_backup_port)
{
    bridge_port *p = ports[0];
    p->designated_cost = 70000;
    rtnl_lock();
    const size_t plain = br_port_get_slave_size(brdev, pdevs[0]);
    ASSERT_EQ(br_port_set_backup(p, pdevs[1]), 0);
    const size_t with_backup = br_port_get_slave_size(brdev, pdevs[0]);
    rtnl_unlock();
    EXPECT_EQ(plain, 284u);
    EXPECT_EQ(with_backup, 292u);
    skbuff *skb = room_of(with_backup);
    ASSERT_EQ(br_port_fill_attrs(skb, p), 0);
    EXPECT_EQ(skb->len, with_backup);
    const std::vector<int> order = {1,  2,  3,  4,  5,  6,  7,  28, 8,  9,  27, 30, 10, 12, 13, 14, 15, 16, 17,
                                    18, 19, 20, 29, 31, 32, 35, 36, 33, 37, 21, 22, 23, 25, 34};
    EXPECT_EQ(types_of(skb), order);
    EXPECT_EQ(nla_get_u16(find(skb, 16)), 4464) << "low 16 bits of 70000";
    EXPECT_EQ(nla_get_u32(find(skb, 34)), (u32)pdevs[1]->ifindex);
    EXPECT_EQ(nla_get_u8(find(skb, 8)), 1);
    kfree_skb(skb);
    rtnl_lock();
    ASSERT_EQ(br_port_set_backup(p, nullptr), 0);
    rtnl_unlock();
}

TEST_F(BrNetlink, xstats_resume_at_the_vlan_that_did_not_fit)
{
    rtnl_lock();
    for (u16 vid = 1; vid <= 5; vid++) {
        bool changed = false;
        ASSERT_EQ(br_vlan_bridge_add(br, (u16)(100 + vid), BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
    }
    const size_t vlans = br_link_xstats_size(brdev, 2);
    rtnl_unlock();
    int n = 0;
    for (const bridge_vlan *v : list_items(&br->vlan_group->sorted_list, &bridge_vlan::list)) {
        (void)v;
        n++;
    }
    EXPECT_EQ(vlans, 44u * n + 244 + 4);
    // Room for the nest and three VLAN records only.
    int idx = 0;
    skbuff *skb = room_of(4 + 3 * 44 + 20);
    rtnl_lock();
    EXPECT_EQ(br_link_xstats_fill(skb, brdev, &idx, 2), -EMSGSIZE);
    rtnl_unlock();
    EXPECT_EQ(idx, 4);
    const netlink_attribute *nest = reinterpret_cast<const netlink_attribute *>(skb->data);
    EXPECT_EQ(nla_type(nest), 1);
    EXPECT_EQ(nla_len(nest), 3 * 44);
    kfree_skb(skb);
    skb = alloc_skb(2048, GFP_KERNEL);
    rtnl_lock();
    ASSERT_EQ(br_link_xstats_fill(skb, brdev, &idx, 2), 0);
    rtnl_unlock();
    EXPECT_EQ(idx, 0);
    nest = reinterpret_cast<const netlink_attribute *>(skb->data);
    std::vector<int> inner;
    std::vector<u16> vids;
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), rem)
    {
        inner.push_back(nla_type(a));
        if (nla_type(a) == 1) {
            u16 vid;
            memcpy(&vid, static_cast<const u8 *>(nla_data(a)) + 32, 2);
            vids.push_back(vid);
            EXPECT_EQ(nla_len(a), 40);
        } else {
            EXPECT_EQ(nla_len(a), 240);
        }
    }
    std::vector<int> want(n - 3, 1);
    want.push_back(2);
    EXPECT_EQ(inner, want);
    ASSERT_FALSE(vids.empty());
    u16 fourth = 0;
    int i = 0;
    for (const bridge_vlan *v : list_items(&br->vlan_group->sorted_list, &bridge_vlan::list))
        if (++i == 4)
            fourth = v->vid;
    EXPECT_EQ(vids[0], fourth);
    kfree_skb(skb);

    // A port adds its spanning-tree counters; a device that is no port adds
    // nothing; other kinds are refused.
    ports[0]->stp_counters[BR_STP_CONFIG_TX] = 7;
    skb = alloc_skb(2048, GFP_KERNEL);
    idx = 0;
    rtnl_lock();
    ASSERT_EQ(br_link_xstats_fill(skb, pdevs[0], &idx, 3), 0);
    EXPECT_EQ(br_link_xstats_fill(skb, brdev, &idx, 3), 0);
    EXPECT_EQ(br_link_xstats_fill(skb, brdev, &idx, 1), -EINVAL);
    rtnl_unlock();
    nest = reinterpret_cast<const netlink_attribute *>(skb->data);
    EXPECT_EQ(nla_total_size(nla_len(nest)), (int)skb->len) << "one nest only";
    const netlink_attribute *last = nullptr;
    nla_for_each_attr(a, static_cast<const netlink_attribute *>(nla_data(nest)), nla_len(nest), rem)
        last = a;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(nla_type(last), 4);
    u64 counters[6];
    memcpy(counters, nla_data(last), sizeof counters);
    EXPECT_EQ(counters[BR_STP_CONFIG_TX], 7u);
    kfree_skb(skb);
}

// A bridge whose creation attributes fail is deleted again; the caller's
// free of the device must not free it twice.
TEST_F(BrNetlink, newlink_with_a_refused_attribute_leaves_no_bridge)
{
    rtnl_lock();
    net_device *dev = alloc_netdev(sizeof(bridge_priv), "brbad%d", NET_NAME_USER, br_dev_setup);
    ASSERT_NE(dev, nullptr);
    dev->nd_net = &init_net;
    dev->rtnl_link_ops = &br_link_kind;
    char name[IFNAMSIZ];
    attrs data;
    data.put(9, (u16)0x0004);
    EXPECT_EQ(br_link_newlink(&init_net, dev, nullptr, data.tb, nullptr), -EINVAL);
    memcpy(name, dev->name, IFNAMSIZ);
    free_netdev(dev); // as routing netlink does after a failed newlink
    rtnl_unlock();
    rcu_barrier();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(__dev_get_by_name(&init_net, name), nullptr);

    // With good attributes and an address the bridge takes both.
    rtnl_lock();
    dev = alloc_netdev(sizeof(bridge_priv), "brgood%d", NET_NAME_USER, br_dev_setup);
    ASSERT_NE(dev, nullptr);
    dev->nd_net = &init_net;
    dev->rtnl_link_ops = &br_link_kind;
    const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    attrs link, good;
    link.put(IFLA_ADDRESS, mac, 6);
    good.put(9, (u16)0x4000);
    ASSERT_EQ(br_link_newlink(&init_net, dev, link.tb, good.tb, nullptr), 0);
    auto *nbr = static_cast<bridge_priv *>(netdev_priv(dev));
    EXPECT_EQ(nbr->group_fwd_mask, 0x4000);
    EXPECT_EQ(memcmp(nbr->bridge_id_.addr, mac, 6), 0);
    char id[32];
    br_format_bridge_id(id, &nbr->bridge_id_);
    EXPECT_STREQ(id, "8000.021122334455\n");
    br_bridge_destroy(dev, nullptr);
    rtnl_unlock();
    rcu_barrier();
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
}

} // namespace
