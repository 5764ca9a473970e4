// The family-independent multicast routing routines on an IPv4-keyed
// table: the cache hash with several entries per key, the parent and
// wildcard lookups ((*,G) through a (*,*) proxy), and the multicast part
// of route messages; also the record layouts user space reads.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "support/skb_caches.h"
#include <net/mroute.h>
#include <net/netlink.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <uapi/route_msg.h>

namespace {

constexpr __be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

constexpr rhashtable_params test_params = {
    .nelem_hint = 3,
    .key_len = 8,
    .key_offset = offsetof(ipmr_mfc_entry, cmparg),
    .head_offset = offsetof(ipmr_mfc_entry, _c.mnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};
constexpr u8 any_key[8] = {};
constexpr mr_table_ops test_ops = {&test_params, any_key};

list_head tables = LIST_HEAD_INIT(tables);
void link_table(mr_table *mrt, net_namespace *) { list_add_tail(&mrt->list, &tables); }
void no_expiry(wheel_timer *) {}

struct key {
    __be32 grp, origin;
};

class MrTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skb_host_caches(); }
    void SetUp() override
    {
        mrt = mr_table_alloc(nullptr, 253, &test_ops, no_expiry, link_table);
        ASSERT_FALSE(IS_ERR(mrt));
        for (int i = 0; i < 4; i++) {
            devs[i] = {};
            devs[i].ifindex = 10 + i;
            mrt->vif_table[i].dev = &devs[i];
        }
        mrt->maxvif = 4;
    }
    void TearDown() override
    {
        for (ipmr_mfc_entry *c : entries) {
            EXPECT_EQ(rhltable_remove(&mrt->mfc_hash, &c->_c.mnode), 0);
            kfree(c);
        }
        rhltable_destroy(&mrt->mfc_hash);
        list_del(&mrt->list);
        kfree(mrt);
    }
    // An entry forwarding to the given (slot, threshold) pairs.
    ipmr_mfc_entry *add(__be32 origin, __be32 grp, u16 parent, std::vector<std::pair<int, u8>> oifs)
    {
        auto *c = static_cast<ipmr_mfc_entry *>(kzalloc(sizeof(ipmr_mfc_entry), GFP_KERNEL));
        c->mfc_origin = origin;
        c->mfc_mcastgrp = grp;
        c->_c.mfc_parent = parent;
        memset(c->_c.mfc_un.res.ttls, 255, MAXVIFS);
        c->_c.mfc_un.res.minvif = MAXVIFS;
        for (auto [v, t] : oifs) {
            c->_c.mfc_un.res.ttls[v] = t;
            c->_c.mfc_un.res.minvif = std::min(c->_c.mfc_un.res.minvif, v);
            c->_c.mfc_un.res.maxvif = std::max(c->_c.mfc_un.res.maxvif, v + 1);
        }
        EXPECT_EQ(rhltable_insert(&mrt->mfc_hash, &c->_c.mnode), 0);
        entries.push_back(c);
        return c;
    }
    mr_mfc *find(__be32 origin, __be32 grp, int parent)
    {
        key k = {grp, origin};
        return mr_mfc_find_parent(mrt, &k, parent);
    }
    mr_mfc *find_any(__be32 grp, int vifi)
    {
        key k = {grp, 0};
        return mr_mfc_find_any(mrt, vifi, &k);
    }
    mr_table *mrt = nullptr;
    net_device devs[4];
    std::vector<ipmr_mfc_entry *> entries;
};

const __be32 G = ip4(239, 1, 1, 1), S = ip4(192, 0, 2, 2);

TEST_F(MrTable, entries_with_one_key_are_found_newest_first_or_by_parent)
{
    ipmr_mfc_entry *a = add(S, G, 0, {{1, 1}});
    ipmr_mfc_entry *b = add(S, G, 2, {{1, 1}});
    add(S, ip4(239, 1, 1, 2), 0, {{1, 1}});
    EXPECT_EQ(find(S, G, -1), &b->_c);
    EXPECT_EQ(find(S, G, 0), &a->_c);
    EXPECT_EQ(find(S, G, 2), &b->_c);
    EXPECT_EQ(find(S, G, 1), nullptr);
    EXPECT_EQ(find(ip4(192, 0, 2, 3), G, -1), nullptr);
    EXPECT_EQ(find(G, S, -1), nullptr); // the two halves of the key are not interchangeable
}

TEST_F(MrTable, a_star_g_entry_serves_the_slots_it_forwards_to)
{
    ipmr_mfc_entry *sg = add(0, G, 0, {{0, 1}, {2, 1}});
    EXPECT_EQ(find_any(G, 0), &sg->_c);
    EXPECT_EQ(find_any(G, 2), &sg->_c);
    EXPECT_EQ(find_any(G, 1), nullptr);
    EXPECT_EQ(find_any(G, 32), nullptr);
    EXPECT_EQ(find_any(G, -1), nullptr);
}

TEST_F(MrTable, the_star_star_entry_of_the_parent_widens_a_star_g_entry)
{
    // (*,G) rooted at slot 0 does not forward to 3, but (*,*) of slot 0 does.
    ipmr_mfc_entry *sg = add(0, G, 0, {{1, 1}});
    ipmr_mfc_entry *all = add(0, 0, 2, {{0, 1}, {3, 1}});
    EXPECT_EQ(find_any(G, 3), &sg->_c);
    EXPECT_EQ(mr_mfc_find_any_parent(mrt, 0), &all->_c);
    EXPECT_EQ(mr_mfc_find_any_parent(mrt, 1), nullptr);
    // Another group falls back to (*,*) for the slots it serves.
    EXPECT_EQ(find_any(ip4(239, 9, 9, 9), 3), &all->_c);
    EXPECT_EQ(find_any(ip4(239, 9, 9, 9), 1), nullptr);
}

struct filled {
    int ret;
    rtmsg rtm;
    bool has_iif;
    u32 iif;
    bool has_mp;
    std::vector<std::pair<u8, int>> hops; // (threshold, ifindex)
    bool has_stats;
};

filled fill(mr_table *mrt, mr_mfc *c)
{
    filled f{};
    skbuff *skb = alloc_skb(1024, GFP_KERNEL);
    f.ret = mr_fill_mroute(mrt, skb, c, &f.rtm);
    const netlink_attribute *a;
    int rem;
    nla_for_each_attr(a, reinterpret_cast<const netlink_attribute *>(skb->data), (int)skb->len, rem) {
        switch (nla_type(a)) {
        case RTA_IIF:
            f.has_iif = true;
            f.iif = nla_get_u32(a);
            break;
        case RTA_MULTIPATH:
            f.has_mp = true;
            for (int off = 0; off + 8 <= nla_len(a); off += 8) {
                route_nexthop_entry nh;
                memcpy(&nh, static_cast<const u8 *>(nla_data(a)) + off, 8);
                EXPECT_EQ(nh.rtnh_len, 8);
                EXPECT_EQ(nh.rtnh_flags, 0);
                f.hops.push_back({nh.rtnh_hops, nh.rtnh_ifindex});
            }
            break;
        case RTA_MFC_STATS:
            f.has_stats = nla_len(a) == 24;
            break;
        default:
            break;
        }
    }
    kfree_skb(skb);
    return f;
}

TEST_F(MrTable, route_message_part_lists_the_output_slots_in_use)
{
    ipmr_mfc_entry *c = add(S, G, 1, {{0, 3}, {2, 1}, {3, 9}});
    mrt->vif_table[3].dev = nullptr; // a slot no longer in use is left out
    c->_c.mfc_un.res.pkt = 7;
    filled f = fill(mrt, &c->_c);
    EXPECT_EQ(f.ret, 1);
    EXPECT_EQ(f.rtm.rtm_type, RTN_MULTICAST);
    ASSERT_TRUE(f.has_iif);
    EXPECT_EQ(f.iif, 11u);
    ASSERT_TRUE(f.has_mp);
    EXPECT_EQ(f.hops, (std::vector<std::pair<u8, int>>{{3, 10}, {1, 12}}));
    EXPECT_TRUE(f.has_stats);

    // Every threshold 255: an empty multipath attribute.
    ipmr_mfc_entry *none = add(S, ip4(239, 1, 1, 3), 0, {});
    filled e = fill(mrt, &none->_c);
    EXPECT_EQ(e.ret, 1);
    EXPECT_TRUE(e.has_mp);
    EXPECT_TRUE(e.hops.empty());

    // Unresolved: flagged, nothing written.
    ipmr_mfc_entry *u = add(S, ip4(239, 1, 1, 4), 65535, {});
    filled un = fill(mrt, &u->_c);
    EXPECT_EQ(un.ret, -ENOENT);
    EXPECT_EQ(un.rtm.rtm_flags & 0x20, 0x20u);
    EXPECT_FALSE(un.has_iif || un.has_mp);
}

TEST(MrouteRecords, layouts_match_what_the_daemon_reads)
{
    EXPECT_EQ(sizeof(mroute_vif_request), 16u);
    EXPECT_EQ(offsetof(mroute_vif_request, vifc_lcl_addr), 8u);
    EXPECT_EQ(sizeof(mroute_mfc_request), 60u);
    EXPECT_EQ(offsetof(mroute_mfc_request, mfcc_ttls), 10u);
    EXPECT_EQ(offsetof(mroute_mfc_request, mfcc_pkt_cnt), 44u);
    EXPECT_EQ(offsetof(mroute_upcall_msg, im_msgtype), 8u);
    EXPECT_EQ(offsetof(mroute_upcall_msg, im_vif), 10u);
    EXPECT_EQ(offsetof(mroute_upcall_msg, im_src), 12u);
    EXPECT_EQ(offsetof(mroute_upcall_msg, im_dst), 16u);
    EXPECT_EQ(sizeof(mroute_sg_counters), 20u);
    EXPECT_EQ(offsetof(mroute_vif_counters, icount), 4u);
}

} // namespace
