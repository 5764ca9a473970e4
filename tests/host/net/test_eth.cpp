// The Ethernet layer on the host: receive classification by destination
// and type field, the header builder, the neighbour header cache, the
// receive offload of tunnelled frames, the head length for drivers and
// the address-change checks.
#include "path_test.h"
#include <uapi/socket.h>
#include <net/neighbour.h>
#include <net/gro.h>

namespace {

struct eth_test : path_env {};

TEST_F(eth_test, classifies_destination_and_type)
{
    net_device *dev = make_dev(1, 1);
    struct row {
        const char *what;
        bytes frame;
        u8 pkttype;
        // The inverse of gro_no_merge, which is expected to be set for frames not addressed to
        // this device.
        bool mergeable;
        unsigned proto;
    };
    const bytes bcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 2};
    // The lowest bit of the first byte marks a group address; broadcast is the special case with
    // all bits set.
    const bytes mcast = {0x01, 0x00, 0x5e, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    // 0x05DC is 1500, below the 1536 where type values start, so the field is a length. The first
    // two payload bytes then decide: 0xffff means raw 802.3, anything else an 802.2 header.
    const row rows[] = {
        {"own address", cat({eth_hdr(ETH_P_IP, 1), bytes(46, 0)}), PACKET_HOST, true, ETH_P_IP},
        {"other host", cat({eth_hdr(ETH_P_IP, 7), bytes(46, 0)}), PACKET_OTHERHOST, false, ETH_P_IP},
        {"broadcast", cat({bcast, bytes{0x08, 0x06}, bytes(46, 0)}), PACKET_BROADCAST, false, ETH_P_ARP},
        {"multicast", cat({mcast, bytes{0x86, 0xdd}, bytes(46, 0)}), PACKET_MULTICAST, false, ETH_P_IPV6},
        {"raw 802.3", cat({eth_hdr(0x05DC, 1), bytes{0xff, 0xff}, bytes(44, 0)}), PACKET_HOST, true, ETH_P_802_3},
        {"802.2 LLC", cat({eth_hdr(0x05DC, 1), bytes{0x42, 0x42, 0x03}, bytes(43, 0)}), PACKET_HOST, true,
         ETH_P_802_2},
    };
    for (const row &r : rows) {
        skbuff *skb = from_bytes(r.frame);
        EXPECT_EQ(be16_to_cpu(eth_type_trans(skb, dev)), r.proto) << r.what;
        EXPECT_EQ(skb->pkttype, r.pkttype) << r.what;
        EXPECT_EQ(!skb->gro_no_merge, r.mergeable) << r.what;
        EXPECT_EQ(skb->dev, dev);
        // The call pulls the 14-byte link header, so the length shrinks by that much while the MAC
        // header still points to the start of the frame.
        EXPECT_EQ(skb->len, r.frame.size() - ETH_HLEN) << r.what;
        EXPECT_EQ(skb_mac_header(skb) + ETH_HLEN, skb->data);
        kfree_skb(skb);
    }
}

TEST_F(eth_test, address_mask_lets_upper_addresses_merge)
{
    net_device *dev = make_dev(1, 1);
    // The device's last address byte is 1 and the frame's is 7. They differ by 1 ^ 7 = 6, which
    // the mask covers, so merging stays allowed although the packet still counts as another
    // host's.
    dev->local_addr_mask[5] = 0x06; // an upper device at ...:07
    skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IP, 7), bytes(46, 0)}));
    (void)eth_type_trans(skb, dev);
    EXPECT_EQ(skb->pkttype, PACKET_OTHERHOST);
    EXPECT_FALSE(skb->gro_no_merge);
    kfree_skb(skb);
}

// The mask test at either parity of the header (halfwords or bytes): a
// difference inside the mask merges, one outside it at any byte does not.
TEST_F(eth_test, address_mask_test_at_each_byte_and_alignment)
{
    net_device *dev = make_dev(1, 1);
    // A leading byte, pulled again before the call, shifts the header by one and so covers both
    // parities of its address.
    for (unsigned int lead : {0u, 1u}) {
        for (unsigned int i = 0; i < ETH_ALEN; i++) {
            for (u8 flip : {0x01, 0x10}) {
                memset(dev->local_addr_mask, 0, ETH_ALEN);
                // Mask 0x0f covers a flip of 0x01 but not one of 0x10. The other five mask bytes
                // are zero, so a test that looks at the wrong byte gives the wrong answer.
                dev->local_addr_mask[i] = 0x0f;
                bytes frame(lead, 0);
                for (unsigned int k = 0; k < ETH_ALEN; k++)
                    frame.push_back(dev->dev_addr[k] ^ (k == i ? flip : 0));
                frame = cat({frame, bytes{0x02, 0, 0, 0, 0, 2, 0x08, 0x00}, bytes(46, 0)});
                skbuff *skb = from_bytes(frame);
                __skb_pull(skb, lead);
                (void)eth_type_trans(skb, dev);
                EXPECT_EQ(skb->gro_no_merge, flip == 0x10) << lead << " " << i << " " << (int)flip;
                kfree_skb(skb);
            }
        }
    }
}

// Address equality at every pair of alignments (halfwords or bytes): equal
// copies compare equal, a difference at any byte or bit does not.
TEST(eth_addr, equality_at_each_alignment_and_byte)
{
    alignas(4) u8 a[12], b[12];
    for (unsigned int ao = 0; ao < 4; ao++) {
        for (unsigned int bo = 0; bo < 4; bo++) {
            // The step of 17 gives each byte of the buffer its own value, so a compare that reads
            // from a shifted position does not pass by chance.
            for (unsigned int i = 0; i < sizeof a; i++)
                a[i] = b[i] = (u8)(0x5a + i * 17);
            for (unsigned int k = 0; k < ETH_ALEN; k++)
                b[bo + k] = a[ao + k];
            // Bytes beside the addresses differ, so a compare past them shows.
            b[bo + ETH_ALEN] = (u8)~a[ao + ETH_ALEN];
            EXPECT_TRUE(ether_addr_equal(a + ao, b + bo)) << ao << " " << bo;
            for (unsigned int k = 0; k < ETH_ALEN; k++) {
                // The lowest and the highest bit show that no part of a byte is dropped when the
                // compare works on wider units. The second XOR restores the byte for the next
                // round.
                for (u8 flip : {0x01, 0x80}) {
                    b[bo + k] ^= flip;
                    EXPECT_FALSE(ether_addr_equal(a + ao, b + bo)) << ao << " " << bo << " byte " << k;
                    b[bo + k] ^= flip;
                }
            }
        }
    }
}

TEST_F(eth_test, header_without_destination_depends_on_the_device)
{
    net_device *dev = make_dev();
    const u8 dst[6] = {0x02, 0, 0, 0, 0, 9};
    struct row {
        unsigned int flags;
        const void *daddr;
        int want;
    };
    // A missing destination gives the negative header length on an ordinary device, meaning that
    // the header is there but not complete. Devices without ARP and loopback devices need no
    // resolution, so they report the full 14.
    for (row r : {row{0, dst, 14}, row{0, nullptr, -14}, row{IFF_NOARP, nullptr, 14}, row{IFF_LOOPBACK, nullptr, 14}}) {
        dev->flags = IFF_UP | r.flags;
        skbuff *skb = linear(0, 32);
        EXPECT_EQ(eth_header(skb, dev, ETH_P_IP, r.daddr, nullptr, 0), r.want);
        const bytes h = skb_bytes(skb);
        // Source and type are checked in the -14 case as well: they are written even when the
        // destination is not known.
        EXPECT_EQ(h[11], 1) << "the device's address as source";
        EXPECT_EQ(h[12], 0x08);
        kfree_skb(skb);
    }
    skbuff *skb = linear(0, 32);
    EXPECT_EQ(eth_header(skb, dev, ETH_P_802_3, dst, nullptr, 77), 14);
    // Byte 13 is the low byte of the big-endian field at 12, so a length of 77 lands there in
    // place of a protocol number.
    EXPECT_EQ(skb_bytes(skb)[13], 77) << "802.3 carries the length";
    kfree_skb(skb);
}

TEST_F(eth_test, header_cache_ends_at_its_boundary_and_refuses_802_3)
{
    net_device *dev = make_dev();
    ASSERT_EQ(dev->header_ops, &eth_header_ops);
    neighbour n{};
    n.dev = dev;
    const u8 peer[6] = {0x02, 0, 0, 0, 0, 9};
    memcpy(n.ha, peer, 6);
    // In an 802.3 frame the last field is the length, which changes from packet to packet, so such
    // a header cannot be cached.
    EXPECT_EQ(eth_header_ops.cache(&n, &n.hh, cpu_to_be16(ETH_P_802_3)), -1);
    EXPECT_EQ(n.hh.hh_len, 0u) << "left empty";
    ASSERT_EQ(eth_header_ops.cache(&n, &n.hh, cpu_to_be16(ETH_P_IP)), 0);
    EXPECT_EQ(n.hh.hh_len, 14u);
    const u8 *c = reinterpret_cast<const u8 *>(n.hh.hh_data);
    // The 14-byte header sits behind 2 bytes of padding, so it ends on the 16-byte boundary.
    const bytes want = {0, 0, 0x02, 0, 0, 0, 0, 9, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    EXPECT_EQ(bytes(c, c + 16), want) << "destination at 2, source at 8, type at 14";
    // A new peer address reaches the cached destination only.
    const u8 moved[6] = {0x02, 0, 0, 0, 0, 0x0a};
    eth_header_ops.cache_update(&n.hh, dev, moved);
    // Index 7 is the last destination byte (2 + 5) and index 13 the last source byte (8 + 5),
    // which must keep the device's own address.
    EXPECT_EQ(c[7], 0x0a);
    EXPECT_EQ(c[13], 1);
}

namespace inner {
int receives, complete_at;
// Stands in for the inner protocol. Returning null means that no held packet has to be completed
// now.
skbuff *t_receive(list_head *, skbuff *skb)
{
    receives++;
    EXPECT_EQ(skb_gro_offset(skb), 14u) << "past the inner header";
    return nullptr;
}
int t_complete(skbuff *, int nhoff)
{
    complete_at = nhoff;
    return 0;
}
} // namespace inner

TEST_F(eth_test, tunnelled_ethernet_merges_through_the_inner_handler)
{
    constexpr u16 TYPE = 0x88B5;
    // Registered under the inner type 0x88B5, by which the Ethernet receive and complete functions
    // find their next handler. It lives on the stack, so it must be removed before the test
    // returns.
    offload_handler off = {cpu_to_be16(TYPE), 0, nullptr, inner::t_receive, inner::t_complete, {}};
    dev_add_offload(&off);
    inner::receives = 0;
    // Held packets: one with the same inner header, one with another.
    LIST_HEAD(held);
    skbuff *same = from_bytes(cat({eth_hdr(TYPE), bytes(20, 1)}));
    skbuff *other = from_bytes(cat({eth_hdr(TYPE, 9), bytes(20, 1)}));
    for (skbuff *p : {same, other}) {
        memset(p->control_block, 0, sizeof p->control_block);
        skb_gro_cb(p)->same_flow = 1;
        // The cast relies on the list links being the first member of a packet.
        list_add_tail(reinterpret_cast<list_head *>(p), &held);
    }
    struct row {
        bytes frame;
        bool merged;
        // The same_flow marks expected on the two held packets after the call.
        unsigned same_kept, other_kept;
    } rows[] = {
        {cat({eth_hdr(TYPE), bytes(20, 1)}), true, 1, 0},
        {bytes(10, 0), false, 1, 1},                        // no whole header: flushed
        {cat({eth_hdr(0x88B6), bytes(20, 1)}), false, 0, 0}, // no handler for the inner type
    };
    for (const row &r : rows) {
        // Receiving clears the mark on packets whose inner header differs, so both marks are set
        // again for each row. The 10-byte frame ends before any comparison and leaves them at 1;
        // type 0x88B6 differs from both held headers and clears them.
        skb_gro_cb(same)->same_flow = skb_gro_cb(other)->same_flow = 1;
        skbuff *skb = from_bytes(r.frame);
        memset(skb->control_block, 0, sizeof skb->control_block);
        EXPECT_EQ(eth_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(skb_gro_cb(skb)->flush, r.merged ? 0 : 1);
        // The offset moves past the inner header only when the handler is reached.
        EXPECT_EQ(skb_gro_offset(skb), r.merged ? 14u : 0u);
        EXPECT_EQ(skb_gro_cb(same)->same_flow, r.same_kept);
        EXPECT_EQ(skb_gro_cb(other)->same_flow, r.other_kept);
        kfree_skb(skb);
    }
    // Of the three rows, the short frame and the unknown type must not have reached the handler.
    EXPECT_EQ(inner::receives, 1);

    // Completion hands the inner handler the offset past the header.
    same->encapsulation = 1;
    EXPECT_EQ(eth_gro_complete(same, 0), 0);
    EXPECT_EQ(inner::complete_at, 14);
    EXPECT_EQ(same->inner_mac_hdr, (u16)(same->data - same->head));
    skbuff *unknown = from_bytes(cat({eth_hdr(0x88B6), bytes(20, 1)}));
    EXPECT_EQ(eth_gro_complete(unknown, 0), -ENOSYS);
    kfree_skb(unknown);
    for (skbuff *p : {same, other}) {
        // The links live inside the packet, so it is taken off the list before it is freed.
        list_del(reinterpret_cast<list_head *>(p));
        kfree_skb(p);
    }
    dev_remove_offload(&off);
}

TEST_F(eth_test, head_length_reaches_the_payload_as_far_as_headers_parse)
{
    net_device *dev = make_dev();
    constexpr u32 A = 0x0a000001, B = 0x0a000002;
    const bytes udp = cat({eth_hdr(ETH_P_IP), ipv4_hdr(17, A, B, 8 + 10), udp_hdr(1, 2, 18), payload(10)});
    const bytes tcp = cat({eth_hdr(ETH_P_IP), ipv4_hdr(6, A, B, 32 + 10), tcp_hdr(1, 2, 0x10, 8), payload(10)});
    // 0x0002 is a fragment offset of 2 units of 8 bytes, so the payload starts 16 bytes into the
    // datagram and holds no UDP header.
    const bytes later = cat({eth_hdr(ETH_P_IP), ipv4_hdr(17, A, B, 16, 0x0002), payload(16)});
    // len may be less than the frame, which cuts it at a chosen point. At 14 + 20 + 10 bytes the
    // TCP header ends before its data offset at byte 12, so the answer falls back to 34; at 14 +
    // 20 + 4 the UDP header would end at 42 but the answer is capped at 38.
    struct row {
        bytes frame;
        u32 len, want;
        const char *what;
    } rows[] = {
        {bytes(10, 0), 10, 10, "shorter than a header: all of it"},
        {udp, (u32)udp.size(), 14 + 20 + 8, "UDP: up to its payload"},
        {tcp, (u32)tcp.size(), 14 + 20 + 32, "TCP: its data offset"},
        {tcp, 14 + 20 + 10, 14 + 20, "TCP header cut before its offset byte"},
        {udp, 14 + 20 + 4, 14 + 20 + 4, "at most the length"},
        {later, (u32)later.size(), 14 + 20, "a later fragment: no transport header"},
        {udp, 14 + 10, 14, "IPv4 header cut short: at least the link header"},
        {cat({eth_hdr(0x88B5), payload(40)}), 54, 14, "unknown type"},
    };
    for (const row &r : rows)
        EXPECT_EQ(eth_get_headlen(dev, r.frame.data(), r.len), r.want) << r.what;
}

TEST_F(eth_test, address_change_checks_running_before_validity)
{
    net_device *dev = make_dev();
    sockaddr sa{};
    const u8 mc[6] = {0x01, 0, 0x5e, 0, 0, 1}, good[6] = {0x02, 1, 2, 3, 4, 5};
    memcpy(sa.sa_data, mc, 6);
    // The address is a multicast one and so invalid as well. Getting -EBUSY proves that the
    // running check comes first; once live changes are allowed, the same address fails for its own
    // reason.
    EXPECT_EQ(eth_prepare_mac_addr_change(dev, &sa), -EBUSY) << "running, no live change";
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    EXPECT_EQ(eth_prepare_mac_addr_change(dev, &sa), -EADDRNOTAVAIL);
    memcpy(sa.sa_data, good, 6);
    EXPECT_EQ(eth_mac_addr(dev, &sa), 0);
    EXPECT_EQ(memcmp(dev->dev_addr, good, 6), 0);
    EXPECT_EQ(eth_validate_addr(dev), 0);
    // An all-zero address is not a valid device address.
    memset(dev->dev_addr, 0, 6);
    EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);
}

TEST_F(eth_test, defaults_of_an_ethernet_device)
{
    net_device *dev = alloc_etherdev_mqs(0, 2, 1);
    ASSERT_NE(dev, nullptr);
    // The name is still a template, as the number is filled in at registration. The device is not
    // registered here, so it can be freed directly.
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->header_ops, &eth_header_ops);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->min_mtu, 68u);
    EXPECT_EQ(dev->hard_header_len, 14);
    EXPECT_EQ(dev->flags, IFF_BROADCAST | IFF_MULTICAST);
    EXPECT_TRUE(dev->priv_flags & IFF_TX_SKB_SHARING);
    EXPECT_EQ(dev->num_tx_queues, 2u);
    free_netdev(dev);
}

} // namespace

// Address compare and copy at every alignment, with a difference at each byte.
TEST(eth_addr, equal_and_copy_at_every_alignment)
{
    alignas(8) u8 x[16], y[16];
    const u8 mac[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (unsigned int xo = 0; xo < 8; xo++) {
        for (unsigned int yo = 0; yo < 8; yo++) {
            // The two buffers get different fillers, so a copy that writes before or after the 6
            // bytes leaves something other than 0x55 in y, and a compare that reads too far sees a
            // difference.
            memset(x, 0xaa, sizeof(x));
            memset(y, 0x55, sizeof(y));
            memcpy(x + xo, mac, ETH_ALEN);
            ether_addr_copy(y + yo, x + xo);
            // Checks the whole buffer and not just the copied range. With yo = 3, bytes 3 to 8
            // hold the address and all others keep the filler.
            for (unsigned int i = 0; i < sizeof(y); i++)
                EXPECT_EQ(y[i], i >= yo && i < yo + ETH_ALEN ? mac[i - yo] : 0x55) << xo << " " << yo << " at " << i;
            EXPECT_TRUE(ether_addr_equal(x + xo, y + yo));
            for (unsigned int i = 0; i < ETH_ALEN; i++) {
                y[yo + i] ^= 0x01;
                EXPECT_FALSE(ether_addr_equal(x + xo, y + yo)) << xo << " " << yo << " byte " << i;
                y[yo + i] ^= 0x01;
            }
        }
    }
}
