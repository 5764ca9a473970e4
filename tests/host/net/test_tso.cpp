// The driver segmentation helpers: header patching per segment and the
// payload cursor over linear part and fragments.
#include "skb_test.h"
#include <net/tso.h>

namespace {

struct tso_test : skb_env {
    skbuff *packet(const bytes &hdrs, unsigned int payload_len, u32 gso_type, unsigned int nhoff, bool split)
    {
        bytes f = cat({hdrs, payload(payload_len)});
        skbuff *skb = from_bytes(f, 64, split ? (unsigned int)hdrs.size() : 0, 1000);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, (int)nhoff);
        skb_set_transport_header(skb, (int)hdrs.size() - (gso_type == SKB_GSO_UDP_L4 ? 8 : 20));
        skb_sinfo(skb)->gso_type = gso_type;
        return skb;
    }
};

TEST_F(tso_test, three_tcp_segments_patch_id_sequence_and_flags)
{
    bytes hdrs = cat({eth_hdr(ETH_P_IP), ipv4_hdr(IPPROTO_TCP, 1, 2, 20 + 2500), tcp_hdr(1, 2, 0x19)}); // FIN PSH ACK
    skbuff *skb = packet(hdrs, 2500, SKB_GSO_TCPV4, ETH_HLEN, true);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb_sinfo(skb)->gso_segs = 3;
    EXPECT_EQ(tso_count_descs(skb), 3 * 2 + 3);
    tso_cursor tso;
    int hdr_len = tso_start(skb, &tso);
    EXPECT_EQ(hdr_len, 54);
    EXPECT_EQ(tso.next_frag_idx, 1) << "headers alone in the linear part: the cursor starts in fragment 0";
    EXPECT_EQ(tso.size, 1000);
    unsigned int sizes[] = {1000, 1000, 500};
    u8 hdr[64];
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        tso_build_hdr(skb, hdr, &tso, (int)sizes[i], i == 2);
        EXPECT_EQ(get_unaligned_be16(hdr + 14 + 4), 0x1234 + i) << "consecutive IP ids";
        EXPECT_EQ(get_unaligned_be16(hdr + 14 + 2), 40 + sizes[i]);
        EXPECT_EQ(get_unaligned_be32(hdr + 34 + 4), 1000u + 1000 * i);
        EXPECT_EQ(hdr[34 + 13], i == 2 ? 0x19 : 0x10) << "only the last keeps FIN and PSH";
        tso_build_data(skb, &tso, (int)sizes[i]);
    }
    EXPECT_EQ(tso.size, 0);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(tso_test, udp_segments_get_their_length_and_no_sequence)
{
    bytes hdrs = cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IPV6), ipv6_hdr(IPPROTO_UDP, 8 + 100), udp_hdr(7, 8, 108)});
    skbuff *skb = packet(hdrs, 100, SKB_GSO_UDP_L4, ETH_HLEN + VLAN_HLEN, false);
    skb->protocol = cpu_to_be16(ETH_P_8021Q);
    skb->link_hdr_len = ETH_HLEN + VLAN_HLEN;
    tso_cursor tso;
    int hdr_len = tso_start(skb, &tso);
    EXPECT_EQ(hdr_len, 18 + 40 + 8);
    EXPECT_TRUE(tso.ipv6) << "behind the VLAN tag";
    EXPECT_EQ(tso.tcp_seq, 0u);
    EXPECT_EQ(tso.size, 100);
    EXPECT_EQ(tso.data, skb->data + hdr_len);
    u8 hdr[80];
    memset(hdr, 0, sizeof(hdr));
    tso_build_hdr(skb, hdr, &tso, 60, false);
    EXPECT_EQ(get_unaligned_be16(hdr + 18 + 4), 8 + 60) << "IPv6 payload length";
    EXPECT_EQ(get_unaligned_be16(hdr + 18 + 40 + 4), 8 + 60) << "UDP length";
    EXPECT_EQ(memcmp(hdr + 18 + 40, hdrs.data() + 18 + 40, 4), 0) << "ports as they were";
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
