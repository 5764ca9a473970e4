// The family-independent multicast routing routines on an IPv4-keyed
// table: the cache hash with several entries per key, the parent and
// wildcard lookups ((*,G) through a (*,*) proxy), and the multicast part
// of route messages; also the record layouts user space reads and the
// upcalls as the daemon and netlink listeners receive them.
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_rtnl.h"
#include "support/skb_caches.h"
#include <net/mroute.h>
#include <net/netlink.h>
#include <morvu/netdevice.h>
#include <morvu/slab.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <net/net_namespace.h>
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
            EXPECT_EQ(a->type, RTA_MULTIPATH); // read by its plain type: no nested flag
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

// --- Upcalls ---------------------------------------------------------------------

class MrUpcall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { skb_host_caches(); }
    void SetUp() override
    {
        mrt = mr_table_alloc(&init_net, 77, &test_ops, no_expiry, link_table);
        ASSERT_FALSE(IS_ERR(mrt));
        prot.obj_size = sizeof(sock);
        sk = sk_alloc(&init_net, 2, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        sock_init_data(nullptr, sk);
        mrt->mroute_sk = sk;
        seam_rtnl_sent_count = 0;
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_receive_queue);
        sock_put(sk);
        rhltable_destroy(&mrt->mfc_hash);
        list_del(&mrt->list);
        kfree(mrt);
    }
    // A datagram from S to G as it stands at the router: IPv4 header
    // (with a 4-byte option when ihl is 6), then payload bytes 0xd0, 0xd1...
    static skbuff *datagram(unsigned ihl, unsigned plen)
    {
        skbuff *skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        u8 *h = static_cast<u8 *>(skb_put(skb, ihl * 4 + plen));
        memset(h, 0, ihl * 4);
        h[0] = (u8)(0x40 | ihl);
        h[1] = 0x10;
        h[2] = (u8)((ihl * 4 + plen) >> 8);
        h[3] = (u8)(ihl * 4 + plen);
        h[8] = 9;
        h[9] = 17;
        h[10] = 0xab;
        h[11] = 0xcd;
        memcpy(h + 12, &S, 4);
        memcpy(h + 16, &G, 4);
        if (ihl == 6)
            memcpy(h + 20, "\x94\x04\x00\x00", 4);
        for (unsigned i = 0; i < plen; i++)
            h[ihl * 4 + i] = (u8)(0xd0 + i);
        return skb;
    }
    // The attributes of the one netlink copy sent, by type.
    struct report {
        bool sent = false;
        u16 type = 0;
        u32 group = 0;
        u8 family = 0;
        std::vector<std::vector<u8>> attr = std::vector<std::vector<u8>>(8);
        std::vector<bool> has = std::vector<bool>(8);
    };
    static report netlink_copy()
    {
        report r;
        if (seam_rtnl_sent_count != 1)
            return r;
        const seam_rtnl_sent &e = seam_rtnl_log[0];
        r.sent = e.kind == 0;
        r.group = e.group;
        u32 len;
        memcpy(&len, e.bytes, 4);
        memcpy(&r.type, e.bytes + 4, 2);
        r.family = e.bytes[16];
        for (u32 off = 20; off + 4 <= len;) {
            u16 alen, atype;
            memcpy(&alen, e.bytes + off, 2);
            memcpy(&atype, e.bytes + off + 2, 2);
            if (alen < 4 || off + alen > len)
                break;
            if (atype < 8) {
                r.has[atype] = true;
                r.attr[atype].assign(e.bytes + off + 4, e.bytes + off + alen);
            }
            off += (alen + 3u) & ~3u;
        }
        return r;
    }
    static u32 u32_of(const std::vector<u8> &v)
    {
        u32 x = 0;
        if (v.size() == 4)
            memcpy(&x, v.data(), 4);
        return x;
    }
    proto prot{};
    sock *sk = nullptr;
    mr_table *mrt = nullptr;
};

TEST_F(MrUpcall, a_new_flow_or_wrong_slot_gives_the_header_and_an_igmp_message)
{
    struct upcall_case {
        u8 kind;
        int vif;
        unsigned ihl;
    };
    const upcall_case cases[] = {{IGMPMSG_NOCACHE, 0, 5}, {IGMPMSG_WRONGVIF, 31, 5}, {IGMPMSG_NOCACHE, 2, 6}};
    for (const upcall_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " ihl " << c.ihl);
        seam_rtnl_sent_count = 0;
        skbuff *pkt = datagram(c.ihl, 28);
        ASSERT_EQ(ipmr_upcall(mrt, pkt, c.vif, c.kind), 0);
        kfree_skb(pkt);
        skbuff *up = skb_dequeue(&sk->sk_receive_queue);
        ASSERT_NE(up, nullptr);
        const unsigned hl = c.ihl * 4;
        ASSERT_EQ(up->len, hl + 8);
        const u8 *b = up->data;
        mroute_upcall_msg m;
        memcpy(&m, b, sizeof m);
        EXPECT_EQ(m.im_msgtype, c.kind);
        EXPECT_EQ(m.im_mbz, 0);
        EXPECT_EQ(m.im_vif | m.im_vif_hi << 8, c.vif);
        EXPECT_EQ(m.im_src, S);
        EXPECT_EQ(m.im_dst, G);
        EXPECT_EQ(b[0], (u8)(0x40 | c.ihl)); // the header as it came, options kept
        EXPECT_EQ((b[2] << 8) | b[3], (int)(hl + 8));
        if (c.ihl == 6) {
            EXPECT_EQ(b[20], 0x94);
        }
        // An IGMP message of the upcall's kind, nothing of the payload.
        const u8 igmp[8] = {c.kind, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(memcmp(b + hl, igmp, 8), 0);
        EXPECT_EQ(skb_transport_header(up), up->data + hl);
        EXPECT_EQ(up->dev, nullptr);
        kfree_skb(up);

        report r = netlink_copy();
        ASSERT_TRUE(r.sent);
        EXPECT_EQ(r.type, 96);
        EXPECT_EQ(r.group, 30u);
        EXPECT_EQ(r.family, RTNL_FAMILY_IPMR);
        EXPECT_EQ(r.attr[1], std::vector<u8>{c.kind});
        EXPECT_EQ(u32_of(r.attr[2]), (u32)c.vif);
        EXPECT_EQ(u32_of(r.attr[3]), S);
        EXPECT_EQ(u32_of(r.attr[4]), G);
        EXPECT_EQ(u32_of(r.attr[6]), 77u);
        // The copy carries what follows the 20-byte header.
        EXPECT_EQ(r.attr[5].size(), hl + 8 - 20);
    }
}

TEST_F(MrUpcall, a_whole_packet_upcall_wraps_the_packet_in_a_new_header)
{
    mrt->mroute_reg_vif_num = 3;
    const u8 kinds[] = {IGMPMSG_WHOLEPKT, IGMPMSG_WRVIFWHOLE};
    for (u8 kind : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)kind);
        seam_rtnl_sent_count = 0;
        skbuff *pkt = datagram(6, 12);
        ASSERT_EQ(ipmr_upcall(mrt, pkt, 5, kind), 0);
        skbuff *up = skb_dequeue(&sk->sk_receive_queue);
        ASSERT_NE(up, nullptr);
        ASSERT_EQ(up->len, 20u + 24 + 12);
        const u8 *b = up->data;
        mroute_upcall_msg m;
        memcpy(&m, b, sizeof m);
        EXPECT_EQ(m.im_msgtype, kind);
        EXPECT_EQ(m.im_mbz, 0);
        // The register slot for a register's packet, the arrival slot else.
        EXPECT_EQ(m.im_vif, kind == IGMPMSG_WHOLEPKT ? 3 : 5);
        EXPECT_EQ(m.im_src, S);
        EXPECT_EQ(m.im_dst, G);
        EXPECT_EQ(b[0], 0x45);                             // the new header carries no options
        EXPECT_EQ((b[2] << 8) | b[3], 20 + 24 + 12);      // and counts the packet
        EXPECT_EQ(memcmp(b + 20, pkt->data, pkt->len), 0); // which follows whole, unchanged
        kfree_skb(up);
        kfree_skb(pkt);

        report r = netlink_copy();
        ASSERT_TRUE(r.sent);
        EXPECT_EQ(r.type, 96);
        EXPECT_EQ(r.attr[1], std::vector<u8>{kind});
        ASSERT_EQ(r.attr[5].size(), 24u + 12);
        EXPECT_EQ(r.attr[5][0], 0x46);
        EXPECT_EQ(r.attr[5][24], 0xd0);
    }
}

TEST_F(MrUpcall, without_a_daemon_nothing_is_queued_or_announced)
{
    mrt->mroute_sk = nullptr;
    skbuff *pkt = datagram(5, 8);
    EXPECT_EQ(ipmr_upcall(mrt, pkt, 0, IGMPMSG_NOCACHE), -EINVAL);
    EXPECT_EQ(ipmr_upcall(mrt, pkt, 0, IGMPMSG_WHOLEPKT), -EINVAL);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
    // A full table takes no new flow: no entry, no upcall, the packet freed.
    mrt->mroute_sk = sk;
    atomic_set(&mrt->cache_resolve_queue_len, MFC_UNRES_LIMIT);
    EXPECT_EQ(ipmr_unres_enqueue(mrt, 0, pkt, nullptr), -ENOBUFS);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_EQ(skb_queue_len(&sk->sk_receive_queue), 0u);
    EXPECT_TRUE(list_empty(&mrt->mfc_unres_queue));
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
