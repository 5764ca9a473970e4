// VLAN untag, push and pop, MPLS push, pop and TTL, Ethernet push and pop:
// offsets, protocol, accelerated tag and a complete checksum after each.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/byteorder.h>

namespace {

// Runs the tag, label and Ethernet header helpers over one small IPv4/UDP packet and checks that
// the bytes, the header offsets, the protocol and the checksum move together. Each case builds a
// frame, gives it a complete checksum over its present bytes and lets a helper edit it. The sum is
// then computed afresh from the data, so an edit that does not carry its bytes into csum fails
// there. The cases free their buffers before the leak check that ends them.
struct skb_vlan_test : skb_env {
    // UDP length 29 is 8 header bytes plus 21 of payload; the odd payload makes the checksum end
    // on a lone byte.
    bytes ip = cat({ipv4_hdr(IPPROTO_UDP, 0x0a000001, 0x0a000002, 8 + 21), udp_hdr(1, 2, 29), payload(21)});

    // The frame with data at its link header, a complete checksum from data.
    skbuff *at_link(const bytes &frame, unsigned int proto)
    {
        skbuff *skb = from_bytes(frame, 32);
        skb_reset_mac_header(skb);
        skb->protocol = cpu_to_be16((u16)proto);
        complete(skb);
        return skb;
    }
    static void complete(skbuff *skb)
    {
        // The sum covers data to the end of the packet, so it goes stale as soon as a plain pull
        // or push moves data. A case that does so calls this afterwards.
        skb->ip_summed = ip_summed_complete;
        skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
    }
    // Compared through csum_same and not as raw words: two unfolded ones' complement sums over the
    // same bytes can differ in their 32 bits.
    static bool csum_ok(const skbuff *skb) { return csum_same(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)); }
    static bytes data_of(const skbuff *skb) { return skb_bytes(skb); }
};

TEST_F(skb_vlan_test, untag_moves_the_tag_out_of_band)
{
    // Tag 0x2123 is priority 1 and VLAN id 0x123, so a lost priority bit would show as well as a
    // wrong id.
    bytes frame = cat({eth_hdr(ETH_P_8021Q), vlan_tag(0x2123, ETH_P_IP), ip});
    skbuff *skb = from_bytes(frame, 32);
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN); // as the receive path leaves it
    skb->protocol = cpu_to_be16(ETH_P_8021Q);
    complete(skb);
    // The result replaces the pointer, since the call may return another buffer, or null after
    // freeing the one it got.
    skb = skb_vlan_untag(skb);
    ASSERT_NE(skb, nullptr);
    EXPECT_TRUE(skb->vlan_tag_present);
    EXPECT_EQ(skb->vlan_tci, 0x2123);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_EQ(data_of(skb), ip);
    EXPECT_EQ(skb_mac_header(skb) + ETH_HLEN, skb->data) << "the link header ends right before the IPv4 header";
    // The 12 address bytes slide 4 bytes forward over the removed tag, which is why the header
    // still ends at data.
    EXPECT_EQ(memcmp(skb_mac_header(skb), frame.data(), 12), 0);
    EXPECT_EQ(skb->net_hdr, skb->data - skb->head);
    EXPECT_EQ(skb->link_hdr_len, ETH_HLEN);
    EXPECT_TRUE(csum_ok(skb));
    EXPECT_EQ(skb_vlan_untag(skb), skb) << "an accelerated tag stays as it is";
    kfree_skb(skb);

    // An 802.3 length inside the tag: raw or LLC.
    for (bool raw : {true, false}) {
        // 0x0040 is below 0x0600 and so a length, not a type; the two bytes behind it decide:
        // 0xFFFF means raw 802.3, 0xAAAA means LLC.
        bytes f = cat({eth_hdr(ETH_P_8021Q), vlan_tag(1, 0x0040), bytes{raw ? (u8)0xFF : (u8)0xAA, raw ? (u8)0xFF : (u8)0xAA},
                       payload(60)});
        skb = from_bytes(f, 32);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        skb->protocol = cpu_to_be16(ETH_P_8021Q);
        skb = skb_vlan_untag(skb);
        EXPECT_EQ(skb->protocol, cpu_to_be16(raw ? ETH_P_802_3 : ETH_P_802_2));
        kfree_skb(skb);
    }
    // A shared buffer is replaced by a private clone; a short one is freed.
    skb = from_bytes(cat({eth_hdr(ETH_P_8021Q), vlan_tag(1, ETH_P_IP), ip}), 32);
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb->protocol = cpu_to_be16(ETH_P_8021Q);
    // The second reference makes the buffer shared. The untag gives up one of the two, so other
    // still has to be freed here.
    skbuff *other = skb_get(skb);
    skbuff *n = skb_vlan_untag(skb);
    EXPECT_NE(n, other);
    EXPECT_FALSE(other->vlan_tag_present);
    kfree_skb(n);
    kfree_skb(other);
    // Three bytes follow the Ethernet header where a tag needs four. Null means the buffer is
    // already gone, so there is no free after it.
    skb = from_bytes(cat({eth_hdr(ETH_P_8021Q), bytes{0, 1, 8}}), 32);
    skb_pull(skb, ETH_HLEN);
    EXPECT_EQ(skb_vlan_untag(skb), nullptr);
    expect_no_leaks();
}

TEST_F(skb_vlan_test, push_writes_the_old_accelerated_tag_in_band)
{
    bytes frame = cat({eth_hdr(ETH_P_IP), ip});
    skbuff *skb = at_link(frame, ETH_P_IP);
    skb->link_hdr_len = ETH_HLEN;
    ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021Q), 5), 0);
    EXPECT_EQ(skb->len, frame.size()) << "the first tag stays out of band";
    // The second push writes tag 5 between the addresses and the type and takes 7 out of band: the
    // frame grows by 4 bytes and the link header from 14 to 18.
    ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021AD), 7), 0);
    EXPECT_EQ(data_of(skb), cat({eth_hdr(ETH_P_8021Q), vlan_tag(5, ETH_P_IP), ip}));
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_8021Q));
    EXPECT_EQ(skb->link_hdr_len, ETH_HLEN + VLAN_HLEN);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021AD));
    EXPECT_EQ(skb->vlan_tci, 7);
    EXPECT_EQ(skb->mac_hdr, skb->data - skb->head);
    EXPECT_TRUE(csum_ok(skb));
    // The pop reverses it.
    ASSERT_EQ(skb_vlan_pop(skb), 0);
    // The pop discards tag 7 and lifts tag 5 out of the frame into its place.
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
    EXPECT_EQ(skb->vlan_tci, 5);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_EQ(data_of(skb), frame);
    EXPECT_TRUE(csum_ok(skb));
    // Off the link header both refuse with a warning.
    skb_pull(skb, 2);
    seam_log_clear();
    EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021Q), 1), -EINVAL);
    EXPECT_TRUE(log_has("skb_vlan_push got skb with skb->data not at mac header (offset 2)"));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_vlan_test, pop_of_a_double_tagged_frame_keeps_the_inner_tag)
{
    bytes frame = cat({eth_hdr(ETH_P_8021Q), vlan_tag(9, ETH_P_IP), ip});
    skbuff *skb = at_link(frame, ETH_P_8021Q);
    // Set by hand, as if the outer tag had been taken off on receive: 3 is out of band, 9 still in
    // the frame.
    skb->vlan_proto = cpu_to_be16(ETH_P_8021AD);
    skb->vlan_tci = 3;
    skb->vlan_tag_present = 1;
    skb_set_network_header(skb, ETH_HLEN + VLAN_HLEN);
    ASSERT_EQ(skb_vlan_pop(skb), 0);
    EXPECT_TRUE(skb->vlan_tag_present);
    EXPECT_EQ(skb->vlan_proto, cpu_to_be16(ETH_P_8021Q));
    EXPECT_EQ(skb->vlan_tci, 9);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_EQ(data_of(skb), cat({eth_hdr(ETH_P_IP), ip}));
    EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
    EXPECT_TRUE(csum_ok(skb));
    ASSERT_EQ(skb_vlan_pop(skb), 0);
    // With no second tag in the frame, the pop just clears the out-of-band one.
    EXPECT_FALSE(skb->vlan_tag_present);
    EXPECT_EQ(skb_vlan_pop(skb), 0) << "no tag: nothing";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_vlan_test, mpls_push_pop_update_and_ttl)
{
    bytes frame = cat({eth_hdr(ETH_P_IP), ip});
    skbuff *skb = at_link(frame, ETH_P_IP);
    skb_set_network_header(skb, ETH_HLEN);
    u32 lse = cpu_to_be32(0x00012140); // label 18, bottom of stack, TTL 64
    ASSERT_EQ(skb_mpls_push(skb, lse, cpu_to_be16(ETH_P_MPLS_UC), ETH_HLEN, true), 0);
    EXPECT_EQ(data_of(skb), cat({eth_hdr(ETH_P_MPLS_UC), bytes{0x00, 0x01, 0x21, 0x40}, ip}));
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_MPLS_UC));
    EXPECT_EQ(skb_network_offset(skb), ETH_HLEN);
    // A label carries no type field, so the protocol it hides is kept in inner_protocol.
    EXPECT_EQ(skb->inner_protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_TRUE(csum_ok(skb));
    ASSERT_EQ(skb_mpls_dec_ttl(skb), 0);
    // Byte 3 of the label entry is its TTL: 64 became 63.
    EXPECT_EQ(skb_network_header(skb)[3], 63);
    EXPECT_TRUE(csum_ok(skb));
    // The new entry has TTL 1, so the next decrement must refuse without touching a byte or the
    // sum.
    ASSERT_EQ(skb_mpls_update_lse(skb, cpu_to_be32(0x00012101)), 0);
    bytes before = data_of(skb);
    EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL) << "TTL 1 reaches 0";
    EXPECT_EQ(data_of(skb), before);
    EXPECT_TRUE(csum_ok(skb));
    ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETH_P_IP), ETH_HLEN, true), 0);
    EXPECT_EQ(data_of(skb), frame);
    EXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
    EXPECT_TRUE(csum_ok(skb));
    EXPECT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETH_P_IP), ETH_HLEN, true), 0) << "not MPLS: nothing";
    EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
    EXPECT_EQ(skb_mpls_push(skb, lse, cpu_to_be16(ETH_P_IP), ETH_HLEN, true), -EINVAL);
    skb->encapsulation = 1;
    EXPECT_EQ(skb_mpls_push(skb, lse, cpu_to_be16(ETH_P_MPLS_UC), ETH_HLEN, true), -EINVAL);
    EXPECT_EQ(data_of(skb), frame);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_vlan_test, ethernet_push_needs_data_at_the_network_header)
{
    skbuff *skb = from_bytes(ip, 32);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    complete(skb);
    const u8 dst[6] = {2, 0, 0, 0, 0, 1}, src[6] = {2, 0, 0, 0, 0, 2};
    // One byte past the network header is enough for a refusal; the push undoes it, and the sum is
    // then taken again.
    skb_pull(skb, 1);
    EXPECT_EQ(skb_eth_push(skb, dst, src), -EPROTO);
    skb_push(skb, 1);
    complete(skb);
    ASSERT_EQ(skb_eth_push(skb, dst, src), 0);
    EXPECT_EQ(data_of(skb), cat({eth_hdr(ETH_P_IP), ip}));
    EXPECT_EQ(skb->link_hdr_len, ETH_HLEN);
    EXPECT_TRUE(csum_ok(skb));
    ASSERT_EQ(skb_eth_pop(skb), 0);
    EXPECT_EQ(data_of(skb), ip);
    EXPECT_TRUE(csum_ok(skb));
    EXPECT_EQ(skb_eth_pop(skb), -EPROTO) << "network offset below 14";
    // A tag held out of band belongs to the link header in front, so another Ethernet header is
    // refused.
    skb->vlan_tag_present = 1;
    EXPECT_EQ(skb_eth_push(skb, dst, src), -EPROTO);
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
