// Helpers on what a packet carries beside its bytes: the checksum level and
// complete-sum update, the ECN mark through VLAN tags and its checksums,
// the IPsec state record, and the socket's cgroup against a cgroup array.
#include <cstdlib>
#include <vector>
#include <gtest/gtest.h>
#include "skb_test.h"
#include <net/filter_bpf.h>
#include <net/filter_skb_meta.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <morvu/bpf.h>
#include <morvu/bpf_maps.h>
#include <morvu/cgroup.h>
#include <morvu/cgroup_bpf.h>
#include <morvu/errno.h>

namespace {

constexpr long NOTSUPP = -524;

struct SkbMeta : skb_env {
    // A frame: link-layer header (with VLAN tags when tags > 0, as the
    // receive path leaves them: at the network header), then the IP header.
    static skbuff *ip_frame(bool v6, u8 ecn, int tags = 0)
    {
        // Bytes 12 and 13 hold the EtherType, and each tag adds 4 bytes: its own value, then the
        // type of what follows. Two tags before IPv4 give 81 00, 00 05 81 00, 00 05 08 00.
        std::vector<u8> b(14, 0);
        const u16 l3 = v6 ? ETH_P_IPV6 : ETH_P_IP;
        b[12] = tags ? 0x81 : (u8)(l3 >> 8);
        b[13] = tags ? 0x00 : (u8)l3;
        for (int t = 0; t < tags; t++) {
            const u16 next = t + 1 < tags ? ETH_P_8021Q : l3;
            b.insert(b.end(), {0x00, 0x05, (u8)(next >> 8), (u8)next});
        }
        if (v6) {
            std::vector<u8> h(40, 0);
            h[0] = 0x6a;                  // version 6, class bits 7-4 of 0xa
            h[1] = (u8)((ecn << 4) | 0x3); // ECN in bits 5-4, flow label bits below
            h[6] = 17;
            h[7] = 64;
            b.insert(b.end(), h.begin(), h.end());
        } else {
            std::vector<u8> h = {0x45, (u8)(0xb8 | ecn), 0, 40, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
            // Summed while bytes 10 and 11 are still zero. Once the result is stored, a sum over
            // all 20 bytes folds to 0, which the ECN test uses as its validity check.
            const u16 sum = csum_fold(csum_partial(h.data(), 20, 0));
            h[10] = (u8)(sum >> 8);
            h[11] = (u8)sum;
            b.insert(b.end(), h.begin(), h.end());
        }
        b.resize(b.size() + 8, 0);
        skbuff *skb = from_bytes(b);
        skb_reset_mac_header(skb);
        // Stays at 14 even with tags, so the network header then points at the first tag and a
        // helper has to step over the tags to reach IP.
        skb_set_network_header(skb, 14);
        skb->protocol = cpu_to_be16(tags ? ETH_P_8021Q : l3);
        return skb;
    }
    // Finds the real IP header behind the tags: with two of them it starts at 14 + 8 = 22. It
    // reads skb->data anew at each call, so it holds even if a helper replaced the head.
    static const u8 *l3(const skbuff *skb, int tags) { return skb->data + 14 + 4 * tags; }
};

TEST_F(SkbMeta, checksum_level_moves_through_its_states)
{
    skbuff *skb = linear(60);
    skb->ip_summed = ip_summed_none;
    EXPECT_EQ(bpf_csum_level(skb, 0), -EACCES) << "no level to query";
    EXPECT_EQ(bpf_csum_level(skb, 2), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_none) << "decrement of nothing";
    EXPECT_EQ(bpf_csum_level(skb, 1), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_unnecessary);
    EXPECT_EQ(bpf_csum_level(skb, 0), 0);
    // From level 0 the five increments give 1, 2, 3, 3, 3: going past the cap is no error, and the
    // level does not wrap.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(bpf_csum_level(skb, 1), 0);
    EXPECT_EQ(bpf_csum_level(skb, 0), 3) << "capped at 3";
    EXPECT_EQ(bpf_csum_level(skb, 2), 0);
    EXPECT_EQ(bpf_csum_level(skb, 0), 2);
    EXPECT_EQ(bpf_csum_level(skb, 3), 0);
    EXPECT_EQ(bpf_csum_level(skb, 0), 0);
    EXPECT_EQ(bpf_csum_level(skb, 2), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_none) << "decrement at level 0 drops the mark";
    // The low 32 bits of the last two values are 0 and 1, both valid operations, so a helper that
    // cut the argument to 32 bits would accept them.
    for (u64 bad : {4ull, 1ull << 32, (1ull << 32) | 1})
        EXPECT_EQ(bpf_csum_level(skb, bad), -EINVAL) << bad;

    // The sum is updated only when it covers the whole packet.
    EXPECT_EQ(bpf_csum_update(skb, 5), NOTSUPP);
    // The new difference is added to the stored sum, and the result is both kept and returned:
    // 0x10 + 0x22 = 0x32.
    skb->ip_summed = ip_summed_complete;
    skb->csum = 0x10;
    EXPECT_EQ(bpf_csum_update(skb, 0x22), 0x32);
    EXPECT_EQ(skb->csum, 0x32u);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(SkbMeta, ecn_mark_is_set_only_on_capable_ip_headers)
{
    // The return value tells whether the packet carries the mark afterwards, not whether it was
    // changed: a header already at 3 also returns 1. Value 0 means the sender is not ECN capable,
    // so it must stay 0.
    struct row {
        const char *what;
        bool v6;
        u8 ecn;
        int tags;
        long ret;
        u8 ecn_after;
    } rows[] = {
        {"IPv4 ECT(0)", false, 2, 0, 1, 3}, {"IPv4 ECT(1)", false, 1, 0, 1, 3},
        {"IPv4 not capable", false, 0, 0, 0, 0}, {"IPv4 already CE", false, 3, 0, 1, 3},
        {"IPv4 behind two tags", false, 2, 2, 1, 3}, {"IPv6 ECT(1)", true, 1, 0, 1, 3},
        {"IPv6 not capable", true, 0, 0, 0, 0}, {"IPv6 behind a tag", true, 2, 1, 1, 3},
    };
    for (const row &r : rows) {
        skbuff *skb = ip_frame(r.v6, r.ecn, r.tags);
        skb->ip_summed = ip_summed_complete;
        // Covers the whole frame, tags included, so the comparison after the call can recompute it
        // from skb->data.
        skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        EXPECT_EQ(bpf_skb_ecn_set_ce(skb), r.ret) << r.what;
        const u8 *h = l3(skb, r.tags);
        EXPECT_EQ(r.v6 ? (h[1] >> 4) & 3 : h[1] & 3, r.ecn_after) << r.what;
        if (r.v6) {
            // With ECN 1 the byte goes from 0x13 to 0x33. Masking out bits 5 and 4 must leave
            // 0x03, or the mark has spilled into its neighbours.
            EXPECT_EQ(h[1] & 0xcf, 0x03) << r.what << ": traffic class and flow label bits kept";
        } else {
            EXPECT_EQ(csum_fold(csum_partial(h, 20, 0)), 0) << r.what << ": header checksum still valid";
        }
        // IPv4 has a header checksum that can offset the changed ECN bits, but IPv6 has none, so
        // there the packet sum itself must follow the change.
        EXPECT_TRUE(csum_same(skb->csum, csum_partial(skb->data, (int)skb->len, 0))) << r.what;
        kfree_skb(skb);
    }
    // Neither IP nor whole in the head: nothing happens.
    skbuff *arp = ip_frame(false, 2);
    // The bytes still form a valid IPv4 header with ECN 2; only skb->protocol says otherwise, and
    // that alone must stop the helper.
    arp->protocol = cpu_to_be16(ETH_P_ARP);
    EXPECT_EQ(bpf_skb_ecn_set_ce(arp), 0);
    EXPECT_EQ(l3(arp, 0)[1] & 3, 2);
    // A frame of 30 bytes keeps 16 of the 20 header bytes. The ECN byte, at offset 15, is still
    // there to be checked.
    skb_trim(arp, 30);
    arp->protocol = cpu_to_be16(ETH_P_IP);
    EXPECT_EQ(bpf_skb_ecn_set_ce(arp), 0) << "header cut short";
    EXPECT_EQ(l3(arp, 0)[1] & 3, 2);
    kfree_skb(arp);
    expect_no_leaks();
}

TEST_F(SkbMeta, ipsec_state_record_of_the_security_path)
{
    skbuff *skb = linear(60);
    u8 out[28];
    // The filler makes it visible that a failing call clears the buffer instead of leaving old
    // contents for the caller to read.
    memset(out, 0xaa, sizeof out);
    EXPECT_EQ(bpf_skb_get_xfrm_state(skb, 0, out, 28, 0), -EINVAL) << "no security path";
    EXPECT_EQ(std::vector<u8>(out, out + 28), std::vector<u8>(28, 0));

    auto *x = static_cast<xfrm_state *>(calloc(1, sizeof(xfrm_state)));
    x->props.reqid = 7;
    x->props.family = 2;
    x->id.spi = cpu_to_be32(0x1234);
    const u8 remote[4] = {192, 0, 2, 9};
    memcpy(&x->id.daddr, remote, 4);
    sec_path *sp = secpath_set(skb);
    ASSERT_NE(sp, nullptr);
    sp->xvec[0] = x;
    // One state makes index 0 valid and index 1 the first one out of range.
    sp->len = 1;

    struct row {
        u32 index, size;
        u64 flags;
        long ret;
    } rows[] = {{0, 28, 0, 0}, {1, 28, 0, -EINVAL}, {0, 24, 0, -EINVAL}, {0, 28, 1, -EINVAL}};
    for (const row &r : rows) {
        memset(out, 0xaa, sizeof out);
        EXPECT_EQ(bpf_skb_get_xfrm_state(skb, r.index, out, r.size, r.flags), r.ret) << r.index << "/" << r.size;
        if (r.ret) {
            // Checks just the size passed in, so the row with 24 says nothing about the last 4
            // bytes.
            EXPECT_EQ(std::vector<u8>(out, out + r.size), std::vector<u8>(r.size, 0));
        }
    }
    // Needed again because the last row failed and cleared the record.
    EXPECT_EQ(bpf_skb_get_xfrm_state(skb, 0, out, 28, 0), 0);
    bpf_xfrm_state_rec rec;
    memcpy(&rec, out, sizeof rec);
    EXPECT_EQ(rec.reqid, 7u);
    EXPECT_EQ(rec.spi, cpu_to_be32(0x1234));
    EXPECT_EQ(rec.family, 2);
    EXPECT_EQ(rec.ext, 0);
    EXPECT_EQ(std::vector<u8>(rec.remote, rec.remote + 16),
              std::vector<u8>({192, 0, 2, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The state is the test's, not the path's to release.
    sp->len = 0;
    sp->xvec[0] = nullptr;
    free(x);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(SkbMeta, socket_cgroup_against_the_array_and_its_ids)
{
    // A parent at level 0 with a child at level 1, and an unrelated group.
    cgroup parent{}, child{}, other{};
    // Each list runs from the root down to the group itself, indexed by level, so it has level + 1
    // entries and the group's own id comes last.
    u64 parent_ids[1] = {11}, child_ids[2] = {11, 12}, other_ids[1] = {13};
    parent.ancestor_ids = parent_ids;
    child.ancestor_ids = child_ids;
    child.level = 1;
    other.ancestor_ids = other_ids;
    // Zeroed raw storage stands in for the socket and the map, and only the fields the helpers
    // need are filled in. The vectors own this memory, so nothing may free it through the packet.
    std::vector<u8> raw(sizeof(sock), 0);
    sock *sk = reinterpret_cast<sock *>(raw.data());
    sk->sk_cgrp_data.val = (u64)(uintptr_t)&child;
    std::vector<u8> araw(sizeof(bpf_array) + 3 * 8, 0);
    auto *a = reinterpret_cast<bpf_array *>(araw.data());
    a->map.map_type = 8;
    a->map.max_entries = 3;
    a->elem_size = 8;
    // Masking with 3 leaves index 3 unchanged although there are only 3 slots, so the check
    // against max_entries is what must stop it.
    a->index_mask = 3;
    *bpf_fd_array_slot(a, 0) = (u64)(uintptr_t)&parent;
    *bpf_fd_array_slot(a, 2) = (u64)(uintptr_t)&other;

    skbuff *skb = linear(60);
    EXPECT_EQ(bpf_skb_under_cgroup(skb, &a->map, 0), -ENOENT) << "no socket";
    EXPECT_EQ(bpf_skb_cgroup_id(skb), 0u);
    skb->sk = sk;
    struct {
        u32 index;
        long ret;
    } rows[] = {{0, 1}, {1, -EAGAIN}, {2, 0}, {3, -E2BIG}};
    for (const auto &r : rows)
        EXPECT_EQ(bpf_skb_under_cgroup(skb, &a->map, r.index), r.ret) << "slot " << r.index;
    EXPECT_EQ(bpf_skb_cgroup_id(skb), 12u);
    EXPECT_EQ(bpf_skb_ancestor_cgroup_id(skb, 0), 11u);
    EXPECT_EQ(bpf_skb_ancestor_cgroup_id(skb, 1), 12u);
    EXPECT_EQ(bpf_skb_ancestor_cgroup_id(skb, 2), 0u) << "deeper than the group";
    sk->sk_state = 6; // a time-wait socket has no cgroup
    // Slot 0 returned 1 before, so the socket state alone accounts for the different answer.
    EXPECT_EQ(bpf_skb_under_cgroup(skb, &a->map, 0), -ENOENT);
    EXPECT_EQ(bpf_skb_cgroup_id(skb), 0u);
    // Detached first, so that freeing the packet does not meet a socket that lives in a vector.
    skb->sk = nullptr;
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
