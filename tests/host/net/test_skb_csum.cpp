// Copies and checksums over every part of a packet, verification with the
// device-fault report, complete checksums through pulls and trims, and the
// partial checksum set-up of TCP and UDP.
#include <string>
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/byteorder.h>

namespace {

// Supplies one packet whose 600 bytes lie in every kind of place: linear 0-99, fragments 100-249
// and 250-449, the member's linear part 450-569 and its fragment 570-599. The offsets in the tests
// below are chosen against these borders.
struct skb_csum_test : skb_env {
    // Linear 100, fragments of 150 and 200 (the second at an odd page
    // offset), a fragment-list member of 120 with a 30-byte fragment.
    skbuff *scattered()
    {
        skbuff *skb = linear(100, 16);
        add_frag(skb, 150);
        add_frag(skb, 200, 1);
        // The member's pattern starts at the packet's present length, 450, and its fragment's at
        // 570, so the bytes run on as one sequence. Both positions must be taken before add_member
        // changes skb->len.
        skbuff *m = linear(120, 0, skb->len);
        add_frag(m, 30, 0, 0, (int)skb->len + 120);
        add_member(skb, m);
        return skb;
    }
};

TEST_F(skb_csum_test, copy_bits_bounds)
{
    skbuff *skb = scattered();
    std::vector<u8> v(skb->len + 16);
    // A negative offset counts back from data into the 16 bytes of headroom that scattered() asks
    // for.
    EXPECT_EQ(skb_copy_bits(skb, -16, v.data(), 16), 0) << "headroom bytes before data";
    EXPECT_EQ(skb_copy_bits(skb, -17, v.data(), 1), -EFAULT) << "nothing before head";
    EXPECT_EQ(skb_copy_bits(skb, 0, v.data(), (int)skb->len), 0);
    EXPECT_EQ(skb_copy_bits(skb, 1, v.data(), (int)skb->len), -EFAULT);
    // An empty copy exactly at the end is allowed, while one byte past it is refused.
    EXPECT_EQ(skb_copy_bits(skb, (int)skb->len, v.data(), 0), 0);
    EXPECT_EQ(skb_copy_bits(skb, 0, v.data(), -1), -EFAULT);
    EXPECT_TRUE(pattern_ok(skb));
    // Stores land where copies read them.
    u8 marks[3] = {0xEE, 0xEF, 0xF0};
    ASSERT_EQ(skb_store_bits(skb, 449, marks, 3), 0); // last fragment byte and the member
    u8 back[3];
    ASSERT_EQ(skb_copy_bits(skb, 449, back, 3), 0);
    EXPECT_EQ(memcmp(back, marks, 3), 0);
    // Starts at byte 599 and needs 601 bytes, one more than the packet has.
    EXPECT_EQ(skb_store_bits(skb, (int)skb->len - 1, marks, 2), -EFAULT);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_csum_test, sums_and_copies_agree_with_a_flat_copy)
{
    skbuff *skb = scattered();
    std::vector<u8> flat = skb_bytes(skb);
    // The ranges start and end on and beside the borders: 99+3 crosses from linear into the first
    // fragment, 250+200 is exactly the second fragment, and 33+567 runs from an odd offset through
    // every part to the end.
    struct {
        int off, len;
    } ranges[] = {{0, (int)skb->len}, {1, 300}, {99, 3}, {101, 349}, {250, 200}, {449, 150}, {451, 1}, {33, 567}};
    for (auto r : ranges) {
        SCOPED_TRACE(testing::Message() << r.off << "+" << r.len);
        u32 want = csum_partial(flat.data() + r.off, r.len, 0);
        // Compared with csum_same because two unfolded 32-bit sums of the same bytes may differ
        // and still stand for the same checksum.
        EXPECT_TRUE(csum_same(skb_checksum(skb, r.off, r.len, 0), want));
        std::vector<u8> out(r.len);
        EXPECT_TRUE(csum_same(skb_copy_and_csum_bits(skb, r.off, out.data(), r.len), want));
        EXPECT_EQ(memcmp(out.data(), flat.data() + r.off, r.len), 0);
    }
    // A block at an odd position counts byte-swapped.
    EXPECT_EQ(skb_csum_combine_default(0, 0x00001234, 1, 2), 0x34000012u);
    // At an even offset the block's sum is added as it is; at offset 1 above it is rotated by one
    // byte, 0x00001234 to 0x34000012.
    EXPECT_EQ(skb_csum_combine_default(0, 0x00001234, 2, 2), 0x00001234u);
    kfree_skb(skb);
    expect_no_leaks();
}

// Without a fragment list the sum takes its own walk; it must give the very
// value of the general walk (not merely an equivalent one) for every range
// and running sum, including the two forms of ones'-complement zero.
TEST_F(skb_csum_test, fragment_walk_matches_the_general_walk_bit_for_bit)
{
    // Passing the default operations explicitly gives the reference result that skb_checksum is
    // held to.
    static constexpr skb_csum_ops general = {.update = skb_csum_update_default,
                                             .combine = skb_csum_combine_default};
    // A fragment size of 0 ends the list early, so the last two layouts have two and three
    // fragments.
    struct layout {
        unsigned int head;
        unsigned int frags[4], offs[4];
    } layouts[] = {
        {100, {151, 200, 1, 77}, {1, 3, 0, 2}}, // odd sizes and page offsets
        {0, {730, 730, 0, 0}, {0, 0, 0, 0}},    // all paged, even pieces
        {3, {1, 2, 5, 0}, {5, 0, 7, 0}},        // tiny pieces
    };
    // Starting values near the top of the range make the additions carry out of 32 bits, where two
    // walks could most easily end on different forms of the same sum.
    const u32 starts[] = {0, 1, 0xffffffffu, 0x12345678u, 0xffff0000u};
    for (const layout &l : layouts) {
        for (int fill : {-1, 0x00, 0xff}) { // the pattern, zeros, ones
            skbuff *skb = linear(l.head, 16);
            for (int i = 0; i < 4 && l.frags[i]; i++)
                add_frag(skb, l.frags[i], l.offs[i]);
            const int n = (int)skb->len;
            if (fill >= 0) {
                // The fill covers the 16 bytes of headroom too, because the offsets below begin at
                // -3.
                std::vector<u8> bytes(n + 16, (u8)fill);
                ASSERT_EQ(skb_store_bits(skb, -16, bytes.data(), n + 16), 0);
            }
            // Large packets are sampled every 13 bytes; the odd step makes offsets alternate
            // between odd and even. The 11-byte layout is tried at every offset. The length n -
            // off always reaches the exact end and is 0 at the last offset.
            for (int off = -3; off <= n; off += (n > 40 ? 13 : 1))
                for (int len : {0, 1, 2, 3, 150, 731, n - off})
                    for (u32 st : starts) {
                        if (len > n - off)
                            continue;
                        SCOPED_TRACE(testing::Message() << l.head << " fill " << fill << " " << off << "+" << len
                                                        << " from " << st);
                        EXPECT_EQ(skb_checksum(skb, off, len, st), __skb_checksum(skb, off, len, st, &general));
                    }
            kfree_skb(skb);
        }
    }
    expect_no_leaks();
}

TEST_F(skb_csum_test, device_complete_sum_found_wrong_is_reported_once)
{
    skbuff *skb = scattered();
    u32 good = skb_checksum(skb, 0, (int)skb->len, 0);
    // The device claimed a complete sum; the protocol found it wrong and
    // checks in software, with its pseudo-header sum in csum.
    skb->ip_summed = ip_summed_complete;
    // The complement added to the packet's own sum gives all ones, which folds to 0, so the
    // software check passes. A pass after the device's sum was rejected means that the device was
    // wrong, hence the one fault counted.
    skb->csum = ~good;
    EXPECT_EQ(__skb_checksum_complete(skb), 0);
    EXPECT_EQ(seam_rx_csum_faults, 1);
    EXPECT_TRUE(skb->csum_complete_sw);
    EXPECT_TRUE(skb->csum_valid);
    EXPECT_TRUE(csum_same(skb->csum, good));
    // The first call replaced csum with the packet's sum, so the complement has to be put back
    // before a second check.
    skb->csum = ~good;
    EXPECT_EQ(__skb_checksum_complete(skb), 0);
    EXPECT_EQ(seam_rx_csum_faults, 1) << "software result: no second report";

    // A shared buffer gets the result, its state stays.
    skb->ip_summed = ip_summed_none;
    skb->csum_complete_sw = 0;
    skb->csum = 5;
    // The extra reference makes the buffer shared. With 5 in csum the check fails, and neither
    // ip_summed nor csum may change under the other holder.
    skb_get(skb);
    EXPECT_NE(__skb_checksum_complete(skb), 0);
    EXPECT_EQ(skb->ip_summed, ip_summed_none);
    EXPECT_EQ(skb->csum, 5u);
    kfree_skb(skb);
    // Only the first 100 bytes are added to the stored 5, which is still there because the shared
    // check left it alone.
    EXPECT_EQ(__skb_checksum_complete_head(skb, 100), csum_fold(csum_add(5, skb_checksum(skb, 0, 100, 0))));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_csum_test, partial_csum_set_limit_is_the_linear_part)
{
    skbuff *skb = linear(100, 20);
    // The two-byte field ends at 80 + 18 + 2 = 100, exactly the linear length; offset 19 would
    // need byte 101. csum_start is counted from head, so it is 20 of headroom plus 80.
    EXPECT_TRUE(skb_partial_csum_set(skb, 80, 18));
    EXPECT_EQ(skb->ip_summed, ip_summed_partial);
    EXPECT_EQ(skb->csum_start, 100u);
    EXPECT_EQ(skb->csum_offset, 18u);
    EXPECT_EQ(skb->trans_hdr, 100u);
    seam_log_clear();
    EXPECT_FALSE(skb_partial_csum_set(skb, 80, 19));
    EXPECT_TRUE(log_has("skbuff: bad partial csum: csum=80/19 headroom=20 headlen=100"));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_csum_test, complete_sum_survives_pulls_and_odd_trims)
{
    // The new lengths are 599, 597, 540, 449 and 267, so the cut falls in the member's fragment,
    // in its linear part, and in the second fragment with the member gone. Odd lengths matter
    // because the removed tail then starts at an odd position and its sum counts byte-swapped.
    for (unsigned int cut : {1u, 3u, 60u, 151u, 333u}) {
        SCOPED_TRACE(cut);
        skbuff *skb = scattered();
        skb->ip_summed = ip_summed_complete;
        skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
        ASSERT_EQ(pskb_trim_rcsum(skb, skb->len - cut), 0);
        EXPECT_TRUE(csum_same(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)));
        skb_pull_rcsum(skb, 14);
        EXPECT_TRUE(csum_same(skb->csum, skb_checksum(skb, 0, (int)skb->len, 0)));
        EXPECT_TRUE(pattern_ok(skb, 14));
        kfree_skb(skb);
    }
    // A partial checksum field beyond the new length refuses the trim.
    skbuff *skb = linear(100);
    // The checksum field occupies bytes 36 and 37, so 38 is the shortest length that keeps it
    // whole. The refused trim must leave the length at 100.
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 16));
    EXPECT_EQ(pskb_trim_rcsum(skb, 37), -EINVAL);
    EXPECT_EQ(skb->len, 100u);
    EXPECT_EQ(pskb_trim_rcsum(skb, 38), 0);
    // Pulling past the checksum start forgets the partial state.
    skb_pull_rcsum(skb, 21);
    // Data now begins at old byte 21, behind the checksum start at 20.
    EXPECT_EQ(skb->ip_summed, ip_summed_none);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_csum_test, copy_and_csum_dev_stores_the_folded_sum)
{
    bytes f = cat({ipv4_hdr(IPPROTO_UDP, 0x0a000001, 0x0a000002, 108), udp_hdr(1, 2, 108), payload(100)});
    skbuff *skb = from_bytes(f, 64, 60, 40);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // The UDP header starts after 20 bytes of IPv4 header and its checksum is 6 bytes in, so the
    // device copy must store the result at byte 26.
    ASSERT_TRUE(skb_partial_csum_set(skb, 20, 6));
    std::vector<u8> out(skb->len);
    skb_copy_and_csum_dev(skb, out.data());
    u16 stored = get_unaligned_be16(out.data() + 26);
    // Cleared before the comparison sum, which would otherwise count the stored checksum itself.
    out[26] = out[27] = 0;
    EXPECT_EQ(stored, csum_fold(csum_partial(out.data() + 20, (int)out.size() - 20, 0)));
    EXPECT_EQ(memcmp(out.data(), f.data(), 26), 0);
    kfree_skb(skb);
    expect_no_leaks();
}

// Finishes a partial checksum as a device would and checks it with the
// pseudo-header: a correct packet folds to 0.
u16 finish_and_verify(skbuff *skb, u32 pseudo)
{
    int start = skb_checksum_start_offset(skb);
    // The field still holds the pseudo-header sum left by the set-up, and it is summed along with
    // the rest. That is why no pseudo-header is added here but one is in the final check.
    u16 c = csum_fold(skb_checksum(skb, start, (int)skb->len - start, 0));
    u8 field[2];
    // Goes through a byte array and skb_store_bits because the field may lie in a fragment.
    put_unaligned_be16(c, field);
    EXPECT_EQ(skb_store_bits(skb, start + skb->csum_offset, field, 2), 0);
    return csum_fold(skb_checksum(skb, start, (int)skb->len - start, pseudo));
}

TEST_F(skb_csum_test, checksum_setup_table)
{
    bytes addr4 = {10, 0, 0, 1, 10, 0, 0, 2};
    // Here l4 is the expected checksum start, counted from the IP header. IPv4 with two option
    // words gives 20 + 8 = 28; IPv6 with extension headers of 8 and 16 bytes gives 40 + 24. It is
    // not looked at in rows that expect an error.
    struct row {
        const char *name;
        bool v6;
        bytes frame;
        int err;
        unsigned int l4;
    } rows[] = {
        {"tcp over ipv4 with options", false,
         cat({ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 40, 0, 2), tcp_hdr(1, 2), payload(20)}), 0, 28},
        {"udp over ipv4", false, cat({ipv4_hdr(IPPROTO_UDP, 0x0a000001, 0x0a000002, 28), udp_hdr(1, 2, 28), payload(20)}),
         0, 20},
        {"ipv4 first fragment", false,
         cat({ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 40, 0x2000), tcp_hdr(1, 2), payload(20)}), -EPROTO, 0},
        {"ipv4 later fragment", false,
         cat({ipv4_hdr(IPPROTO_TCP, 0x0a000001, 0x0a000002, 40, 0x0004), tcp_hdr(1, 2), payload(20)}), -EPROTO, 0},
        {"icmp", false, cat({ipv4_hdr(IPPROTO_ICMP, 0x0a000001, 0x0a000002, 8), icmp_hdr(8, 1)}), -EPROTO, 0},
        {"tcp after hop-by-hop and routing", true,
         cat({ipv6_hdr(IPPROTO_HOPOPTS, 8 + 16 + 40), ipv6_opt_hdr(IPPROTO_ROUTING), ipv6_opt_hdr(IPPROTO_TCP, 1),
              tcp_hdr(1, 2), payload(20)}),
         0, 40 + 24},
        {"ipv6 fragment with offset", true,
         cat({ipv6_hdr(IPPROTO_FRAGMENT, 8 + 40), ipv6_frag_hdr(IPPROTO_TCP, 0x0008), tcp_hdr(1, 2), payload(20)}),
         -EPROTO, 0},
        {"ipv6 atomic fragment", true,
         cat({ipv6_hdr(IPPROTO_FRAGMENT, 8 + 28), ipv6_frag_hdr(IPPROTO_UDP, 0), udp_hdr(1, 2, 28), payload(20)}), 0,
         48},
        {"ipv6 short tcp", true, cat({ipv6_hdr(IPPROTO_TCP, 10), payload(10)}), -EPROTO, 0},
        {"ipv6 extension past the payload length", true, cat({ipv6_hdr(IPPROTO_HOPOPTS, 4), ipv6_opt_hdr(IPPROTO_TCP, 3)}),
         -EPROTO, 0},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        // Headers split over the linear part and fragments: set-up pulls.
        skbuff *skb = from_bytes(r.frame, 64, 14, 16);
        skb->protocol = cpu_to_be16(r.v6 ? ETH_P_IPV6 : ETH_P_IP);
        EXPECT_EQ(skb_checksum_setup(skb, true), r.err);
        if (!r.err) {
            EXPECT_EQ(skb->ip_summed, ip_summed_partial);
            EXPECT_EQ(skb_checksum_start_offset(skb), (int)r.l4);
            // The transport length is whatever follows the headers, so extension headers do not
            // count towards the pseudo-header.
            u32 len = skb->len - r.l4;
            // IPv4 names the protocol in byte 9. In IPv6 the first next-header value may be an
            // extension, so the protocol is told from the offset: 48 is taken as UDP, any other as
            // TCP. A new IPv6 row has to fit that rule.
            u8 proto = r.frame[r.v6 ? 0 : 9];
            if (r.v6)
                proto = r.l4 == 48 ? IPPROTO_UDP : IPPROTO_TCP;
            // csum_ipv6_magic returns a folded and inverted value, so it is inverted back to serve
            // as a running sum.
            u32 pseudo = r.v6 ? ~(u32)csum_ipv6_magic(r.frame.data() + 8, r.frame.data() + 24, len, proto, 0) & 0xffff
                              : csum_tcpudp_nofold(r.frame.data() + 12, r.frame.data() + 16, len, proto, 0);
            EXPECT_EQ(finish_and_verify(skb, pseudo), 0);
        }
        kfree_skb(skb);
    }
    (void)addr4;
    skbuff *skb = linear(40);
    skb->protocol = cpu_to_be16(ETH_P_ARP);
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO);
    kfree_skb(skb);
    expect_no_leaks();
}

u16 check_none(skbuff *) { return 0; }
u16 check_fail(skbuff *) { return 1; }

TEST_F(skb_csum_test, checksum_trimmed_works_on_a_clone_when_longer)
{
    skbuff *skb = linear(100);
    skb_set_transport_header(skb, 20);
    // The header at 20 plus 80 is the whole packet, so no clone is made and there is nothing extra
    // to free. With 50 the result is a clone of 20 + 50 = 70 bytes that the caller owns.
    EXPECT_EQ(skb_checksum_trimmed(skb, 80, check_none), skb);
    skbuff *c = skb_checksum_trimmed(skb, 50, check_none);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, skb);
    EXPECT_EQ(c->len, 70u);
    EXPECT_EQ(c->data, skb->data) << "pushed back after the check";
    kfree_skb(c);
    // On a rejected check and on a length beyond the packet (20 + 81) the result is null and the
    // original stays the caller's; the leak check at the end covers a clone made on the way.
    EXPECT_EQ(skb_checksum_trimmed(skb, 50, check_fail), nullptr);
    EXPECT_EQ(skb_checksum_trimmed(skb, 81, check_none), nullptr);
    EXPECT_EQ(skb->len, 100u);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(skb_csum_test, crc32c_without_a_provider_warns)
{
    skbuff *skb = linear(10);
    seam_log_clear();
    // Without a provider the sum comes back as 0, so the logged warning is the only sign that
    // nothing was computed.
    EXPECT_EQ(__skb_checksum(skb, 0, 10, 0, crc32c_csum_stub), 0u);
    EXPECT_TRUE(log_has("skbuff: warn_crc32c_csum_update: attempt to compute crc32c without libcrc32c.ko"));
    kfree_skb(skb);
    expect_no_leaks();
}

} // namespace
