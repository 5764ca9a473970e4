// Protocol change and room adjustment: the argument rules, where the bytes
// go, and what happens to header offsets, segmentation and checksum state.
#include <cstring>
#include <vector>
#include <gtest/gtest.h>
#include "skb_test.h"
#include <net/filter_bpf.h>
#include <morvu/errno.h>

namespace {

// Linux's kernel-internal ENOTSUPP, a different number from EOPNOTSUPP, so the two cannot be
// swapped in the expected results.
constexpr long NOTSUPP = -524;

// Frames get their header offsets and metadata here, but frame() writes no header bytes itself:
// the protocol comes from skb->protocol and the layout from the offsets. The tests free every
// packet before expect_no_leaks, since one still held would count as a leak.
struct RoomHelpers : skb_env {
    // 14 bytes of link-layer header, a 20-byte IPv4 (or 40-byte IPv6)
    // header, an 8-byte UDP header and payload: len bytes in all.
    static skbuff *frame(u32 len, bool v6 = false, u32 headroom = 64)
    {
        skbuff *skb = linear(len, headroom);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, 14);
        skb_set_transport_header(skb, v6 ? 54 : 34);
        // Comes after both offsets are set, because the length is the distance from the MAC header
        // to the network header, here 14.
        skb_reset_mac_len(skb);
        skb->protocol = cpu_to_be16(v6 ? ETH_P_IPV6 : ETH_P_IP);
        // Nonzero, so that a helper clearing the hash can be seen.
        skb->hash = 0x1234;
        return skb;
    }
    // Header fields count from skb->head, so their raw values change when the head is reallocated
    // or grown. Measured from skb->data they give the position inside the packet, which stays
    // comparable across such a change.
    static int off(const skbuff *skb, u16 hdr) { return (int)(skb->head + hdr - skb->data); }
    static void make_gso(skbuff *skb, u32 type, u16 size)
    {
        skb_sinfo(skb)->gso_type = type;
        skb_sinfo(skb)->gso_size = size;
        // Any nonzero count will do: a helper that invalidates the segmentation must bring it to
        // 0.
        skb_sinfo(skb)->gso_segs = 3;
    }
};

TEST_F(RoomHelpers, protocol_change_refusals_leave_the_packet)
{
    // The v4 frame serves two rows, which works only because a refused call changes nothing. Apart
    // from the one property its row names, udp_gso is an ordinary IPv4 frame that could be
    // converted.
    skbuff *v4 = frame(60), *arp = frame(60), *udp_gso = frame(60);
    arp->protocol = cpu_to_be16(ETH_P_ARP);
    make_gso(udp_gso, SKB_GSO_UDP_L4, 500);
    struct {
        const char *name;
        skbuff *skb;
        u16 proto;
        u64 flags;
        long err;
    } const cases[] = {
        {"flags", v4, cpu_to_be16(ETH_P_IPV6), 1, -EINVAL},
        {"IPv4 to IPv4", v4, cpu_to_be16(ETH_P_IP), 0, NOTSUPP},
        {"ARP to IPv6", arp, cpu_to_be16(ETH_P_IPV6), 0, NOTSUPP},
        {"UDP segmentation", udp_gso, cpu_to_be16(ETH_P_IPV6), 0, NOTSUPP},
    };
    for (const auto &c : cases) {
        const std::vector<u8> before = skb_bytes(c.skb);
        EXPECT_EQ(bpf_skb_change_proto(c.skb, c.proto, c.flags), c.err) << c.name;
        EXPECT_EQ(skb_bytes(c.skb), before) << c.name;
        EXPECT_EQ(off(c.skb, c.skb->net_hdr), 14) << c.name;
    }
    kfree_skb(v4);
    kfree_skb(arp);
    kfree_skb(udp_gso);
    expect_no_leaks();
}

TEST_F(RoomHelpers, protocol_change_moves_headers_and_back)
{
    // Little headroom and a clone: the head is copied and grown first.
    skbuff *skb = frame(60, false, 4);
    make_gso(skb, SKB_GSO_TCPV4, 1000);
    // The clone shares the data, so the helper may not shift bytes in place. The 4 bytes of
    // headroom would also be too few for the 20 that an IPv6 header needs beyond an IPv4 one.
    skbuff *clone = skb_clone(skb, GFP_KERNEL);
    const std::vector<u8> orig = skb_bytes(skb);
    ASSERT_EQ(bpf_skb_change_proto(skb, cpu_to_be16(ETH_P_IPV6), 0), 0);
    const std::vector<u8> got = skb_bytes(skb);
    ASSERT_EQ(got.size(), 80u);
    EXPECT_TRUE(std::equal(orig.begin(), orig.begin() + 14, got.begin())) << "the link-layer header stays in front";
    // Only room is made: the 20 new bytes are zero and the old IPv4 header follows them untouched.
    // Writing a real IPv6 header is left to the caller.
    EXPECT_EQ(std::vector<u8>(got.begin() + 14, got.begin() + 34), std::vector<u8>(20, 0));
    EXPECT_TRUE(std::equal(orig.begin() + 14, orig.end(), got.begin() + 34));
    EXPECT_EQ(off(skb, skb->mac_hdr), 0);
    EXPECT_EQ(off(skb, skb->net_hdr), 14);
    // The offset goes from 34 to 54 because the packet now starts 20 bytes earlier, while the
    // header stays at the same payload byte.
    EXPECT_EQ(off(skb, skb->trans_hdr), 54) << "the transport header did not move";
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IPV6));
    EXPECT_EQ(skb->hash, 0u);
    EXPECT_EQ(skb_sinfo(skb)->gso_type, SKB_GSO_TCPV6 | SKB_GSO_DODGY);
    EXPECT_EQ(skb_sinfo(skb)->gso_segs, 0);
    EXPECT_EQ(skb_bytes(clone), orig) << "the clone keeps its bytes";

    // Shrinking cuts bytes 14 to 33, exactly the zeroes inserted above, so the original 60 bytes
    // come back. The DODGY mark stays on after the round trip.
    ASSERT_EQ(bpf_skb_change_proto(skb, cpu_to_be16(ETH_P_IP), 0), 0);
    // The 20 bytes after the link-layer header go again.
    EXPECT_EQ(skb_bytes(skb), orig);
    EXPECT_EQ(off(skb, skb->net_hdr), 14);
    EXPECT_EQ(off(skb, skb->trans_hdr), 34);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_EQ(skb_sinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_DODGY);
    kfree_skb(clone);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(RoomHelpers, adjust_room_argument_rules)
{
    // The frame of 16100 bytes sits 28 below the limit of 16128, so growing by 29 fails and by 28
    // succeeds.
    skbuff *skb = frame(60), *arp = frame(60), *big = frame(16100);
    arp->protocol = cpu_to_be16(ETH_P_ARP);
    // Each row breaks one rule. With 46 bytes behind the link layer, taking 28 leaves 18, fewer
    // than a 20-byte IPv4 header, and taking 46 leaves none. The L2 length sits in the flags from
    // bit 56 up, so 29 there cannot fit into 28 bytes of room.
    struct {
        const char *name;
        skbuff *skb;
        s32 diff;
        u32 mode;
        u64 flags;
        long err;
    } const cases[] = {
        {"unknown low flag", skb, 8, 0, 0x40, -EINVAL},
        {"flag bits below the L2 length", skb, 8, 0, 1ull << 40, -EINVAL},
        {"4096 more", skb, 4096, 0, 0, -EFAULT},
        {"4096 less", skb, -4096, 0, 0, -EFAULT},
        {"not IP", arp, 8, 0, 0, NOTSUPP},
        {"mode 2", skb, 8, 2, 0, NOTSUPP},
        {"shrink with an encapsulation flag", skb, -4, 1, 2, -EINVAL},
        {"shrink into the network header", skb, -28, 0, 0, NOTSUPP},
        {"shrink all after the link layer", skb, -46, 1, 0, NOTSUPP},
        {"grow past 16128", big, 29, 0, 0, NOTSUPP},
        {"IPv4 and IPv6 outer", skb, 28, 1, 2 | 4, -EINVAL},
        {"GRE and UDP", skb, 28, 1, 2 | 8 | 16, -EINVAL},
        {"L2 length beyond the room", skb, 28, 1, 2 | (29ull << 56), -EINVAL},
    };
    for (const auto &c : cases) {
        const std::vector<u8> before = skb_bytes(c.skb);
        EXPECT_EQ(bpf_skb_adjust_room(c.skb, c.diff, c.mode, c.flags), c.err) << c.name;
        EXPECT_EQ(skb_bytes(c.skb), before) << c.name;
    }
    // Relies on the refused row having left big at 16100 bytes.
    EXPECT_EQ(bpf_skb_adjust_room(big, 28, 0, 0), 0) << "exactly 16128";
    kfree_skb(skb);
    kfree_skb(arp);
    kfree_skb(big);
    expect_no_leaks();
}

TEST_F(RoomHelpers, adjust_room_inserts_and_removes_at_the_mode_offset)
{
    skbuff *skb = frame(60);
    skb->ip_summed = ip_summed_unnecessary;
    make_gso(skb, SKB_GSO_TCPV4, 1000);
    const std::vector<u8> orig = skb_bytes(skb);
    // After the network header: zeroes between IP and UDP.
    ASSERT_EQ(bpf_skb_adjust_room(skb, 8, 0, 0), 0);
    std::vector<u8> want(orig.begin(), orig.begin() + 34);
    want.insert(want.end(), 8, 0);
    want.insert(want.end(), orig.begin() + 34, orig.end());
    EXPECT_EQ(skb_bytes(skb), want);
    EXPECT_EQ(off(skb, skb->net_hdr), 14);
    EXPECT_EQ(off(skb, skb->trans_hdr), 42);
    EXPECT_EQ(skb_sinfo(skb)->gso_size, 992) << "segments shrink by the room";
    EXPECT_EQ(skb_sinfo(skb)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_DODGY);
    EXPECT_EQ(skb->ip_summed, ip_summed_none) << "checksum state reset";
    // Taken out again right after the link-layer header, keeping the
    // segment size and a complete checksum in step.
    skb->ip_summed = ip_summed_complete;
    skb->csum = flat_sum(skb_bytes(skb));
    ASSERT_EQ(bpf_skb_adjust_room(skb, -8, 1, 1 | 32), 0);
    // Mode 1 removes the 8 bytes at offset 14, which are the start of the IP header and not the
    // zeroes added before. Those zeroes stay, now at 26 to 33, so the result differs from orig
    // although the length is 60 again.
    want.erase(want.begin() + 14, want.begin() + 22);
    EXPECT_EQ(skb_bytes(skb), want);
    // Without the flags, shrinking would be expected to give the 8 bytes back to the segment size,
    // so 992 shows that it was held fixed.
    EXPECT_EQ(skb_sinfo(skb)->gso_size, 992);
    EXPECT_EQ(skb->ip_summed, ip_summed_complete);
    // The removed bytes must be subtracted from the sum. csum_same compares the two because equal
    // ones' complement sums can have different 32-bit forms.
    EXPECT_TRUE(csum_same(skb->csum, flat_sum(skb_bytes(skb))));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(RoomHelpers, adjust_room_encapsulates)
{
    skbuff *skb = frame(60, true);
    make_gso(skb, SKB_GSO_TCPV6, 1000);
    // An outer IPv4 and UDP header with a 14-byte inner Ethernet header.
    ASSERT_EQ(bpf_skb_adjust_room(skb, 42, 1, 2 | 16 | (14ull << 56)), 0);
    EXPECT_EQ(skb->len, 102u);
    EXPECT_TRUE(skb->encapsulation);
    EXPECT_EQ(off(skb, skb->net_hdr), 14) << "the outer header follows the link layer";
    EXPECT_EQ(off(skb, skb->trans_hdr), 34) << "then the outer UDP header";
    // The old network header moves from 14 to 14 + 42 = 56. The inner MAC header lies 14 before
    // it, at 42, and the inner transport header moves from 54 to 96.
    EXPECT_EQ(off(skb, skb->inner_net_hdr), 56);
    EXPECT_EQ(off(skb, skb->inner_mac_hdr), 42);
    EXPECT_EQ(off(skb, skb->inner_trans_hdr), 96);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_EQ(skb->inner_protocol, cpu_to_be16(ETH_P_TEB));
    EXPECT_EQ(skb_sinfo(skb)->gso_type, SKB_GSO_TCPV6 | SKB_GSO_UDP_TUNNEL | SKB_GSO_DODGY);
    EXPECT_EQ(skb_sinfo(skb)->gso_size, 958);
    // Flag 2 with 20 bytes is a valid request for a plain outer IPv4 header, so the encapsulation
    // mark left by the first call is what refuses it.
    EXPECT_EQ(bpf_skb_adjust_room(skb, 20, 1, 2), -EALREADY) << "one encapsulation";
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
