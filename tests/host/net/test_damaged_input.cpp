// Damaged input for the parsers the fuzz targets drive: every truncation
// of real frames and addresses, lengths past the end, extension chains of
// 0xff, and fragment counts at and past the limit. Buffers are exactly as
// long as the bytes, so the sanitizers see any read past them.
#include "skb_test.h"
#include "classic_asm.h"
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <net/flow_dissector.h>

namespace {

// The derived fixture adds no state; skb_env supplies the buffer builders, such as from_bytes, and
// the leak check that closes each test here.
struct damaged_input : skb_env {};

TEST_F(damaged_input, dissector_on_every_truncation)
{
    // The GRE header's 0x30 sets the key and sequence bits, so 4 base bytes are followed by 4 of
    // key (1, 2, 3, 4) and 4 of sequence (0, 0, 0, 9). In the MPLS frame just the second entry has
    // its third byte's low bit set, the bottom-of-stack mark, after which the IPv4 header begins.
    bytes frames[] = {
        cat({vlan_tag(1, ETH_P_IPV6), ipv6_hdr(IPPROTO_HOPOPTS, 8 + 8 + 20), ipv6_opt_hdr(IPPROTO_FRAGMENT),
             ipv6_frag_hdr(IPPROTO_TCP, 0), tcp_hdr(1, 2)}),
        cat({ipv4_hdr(IPPROTO_GRE, 1, 2, 48), bytes{0x30, 0, 0x08, 0, 1, 2, 3, 4, 0, 0, 0, 9},
             ipv4_hdr(IPPROTO_UDP, 3, 4, 8), udp_hdr(5, 6, 8)}),
        cat({bytes{0x00, 0x01, 0x00, 0x40, 0x00, 0x02, 0x01, 0x40}, ipv4_hdr(IPPROTO_ICMP, 1, 2, 8), icmp_hdr(8, 3)}),
    };
    // Runs parallel to frames. The bytes carry no Ethernet header, so the type of the outermost
    // header has to be passed in beside them.
    unsigned int protos[] = {ETH_P_8021Q, ETH_P_IP, ETH_P_MPLS_UC};
    for (int f = 0; f < 3; f++) {
        for (size_t n = 0; n <= frames[f].size(); n++) {
            SCOPED_TRACE(testing::Message() << f << " cut at " << n);
            std::vector<u8> exact(frames[f].begin(), frames[f].begin() + n);
            // data() of an empty vector may be null, so the cut at 0 passes the address of a real
            // byte together with length 0.
            static u8 none;
            flow_key_set k{};
            bool good = __skb_flow_dissect(nullptr, nullptr, &flow_keys_dissector, &k, n ? exact.data() : &none,
                                           cpu_to_be16((u16)protos[f]), 0, (int)n, FLOW_DISSECTOR_F_PARSE_1ST_FRAG);
            // Holds for failed dissections as well: the transport offset may not point past the
            // bytes that were there.
            EXPECT_LE(k.control.thoff, n);
            // Four bytes is the shortest first header of the three frames, a VLAN tag or one MPLS
            // entry. Between that and the full length the result is left open, and is merely
            // compared with the split buffer's below.
            if (n < 4) {
                EXPECT_FALSE(good) << "not even the first header";
            }
            if (n == frames[f].size()) {
                EXPECT_TRUE(good);
            }
            // The same cut in a buffer split over linear part and fragments.
            if (n) {
                skbuff *skb = from_bytes(bytes(exact.begin(), exact.end()), 16, 3, 8);
                skb->protocol = cpu_to_be16((u16)protos[f]);
                flow_key_set s{};
                // With null data and zero lengths the dissector has to take protocol, offset and
                // length from the skb, which is why skb->protocol is set first.
                EXPECT_EQ(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &s, nullptr, 0, 0, 0,
                                             FLOW_DISSECTOR_F_PARSE_1ST_FRAG),
                          good);
                // Both key sets start from {}, so fields that a dissection leaves alone compare
                // equal too.
                EXPECT_EQ(memcmp(&s, &k, sizeof(s)), 0) << "copied headers read like linear ones";
                kfree_skb(skb);
            }
        }
    }
    expect_no_leaks();
}

TEST_F(damaged_input, checksum_setup_on_cuts_and_extension_chains_of_0xff)
{
    bytes v4 = cat({ipv4_hdr(IPPROTO_TCP, 1, 2, 40, 0, 1), tcp_hdr(1, 2), payload(16)});
    // Payload length is 8 bytes of destination options, 12 of authentication header and 20 of TCP.
    // The authentication header's length byte counts 4-byte words less two, so 1 means (1 + 2) * 4
    // = 12.
    bytes v6 = cat({ipv6_hdr(IPPROTO_DSTOPTS, 8 + 12 + 20), ipv6_opt_hdr(IPPROTO_AH), bytes{IPPROTO_TCP, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    tcp_hdr(1, 2)});
    for (bool six : {false, true}) {
        const bytes &f = six ? v6 : v4;
        for (size_t n = 1; n <= f.size(); n++) {
            SCOPED_TRACE(testing::Message() << (six ? "v6" : "v4") << " cut at " << n);
            skbuff *skb = from_bytes(bytes(f.begin(), f.begin() + n), 16, 2, 5);
            skb->protocol = cpu_to_be16(six ? ETH_P_IPV6 : ETH_P_IP);
            int err = skb_checksum_setup(skb, true);
            // IPv4 needs its header and the TCP header, IPv6 every header.
            EXPECT_EQ(err, n >= (six ? f.size() : 44) ? 0 : -EPROTO);
            kfree_skb(skb);
        }
    }
    // Option headers claiming 0xff units each run past the payload length.
    bytes chain = ipv6_hdr(IPPROTO_HOPOPTS, 3 * 2048);
    for (int i = 0; i < 3; i++) {
        bytes h(2048, 0);
        // A block names the type of the one after it, so the walk meets hop-by-hop, routing,
        // routing and then TCP.
        h[0] = i < 2 ? IPPROTO_ROUTING : IPPROTO_TCP;
        // The length byte counts 8-byte units beyond the first: (255 + 1) * 8 = 2048, exactly one
        // block. Three of them use up the whole declared payload of 6144, and the TCP header lies
        // behind it.
        h[1] = 0xff;
        chain = cat({chain, h});
    }
    skbuff *skb = from_bytes(cat({chain, tcp_hdr(1, 2)}), 16, 100, 4096);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    EXPECT_EQ(skb_checksum_setup(skb, false), -EPROTO) << "beyond what may be pulled";
    kfree_skb(skb);
    // A payload length past the end of the packet.
    bytes longer = cat({ipv6_hdr(IPPROTO_TCP, 60000), tcp_hdr(1, 2)});
    skb = from_bytes(longer, 16);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    EXPECT_EQ(skb_checksum_setup(skb, false), 0) << "the walk uses the bytes present";
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(damaged_input, filters_with_targets_and_offsets_out_of_range)
{
    // A jump at instruction 0 lands on 1 + jt. In a program of three, jt 1 reaches the last
    // instruction and jt 2 is the first target past the end.
    for (u8 jt : {0, 1, 2, 254, 255}) {
        auto p = classic_asm({{"jeq", jt, 0, 1}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}});
        EXPECT_EQ(classic_filter_check(p.data(), 3), jt <= 1 ? 0 : -EINVAL) << (int)jt;
    }
    // In 32 bits 1 + 0xffffffff wraps to 0, the jump itself, so the check has to refuse the offset
    // and not just look at the wrapped sum.
    for (u32 k : {0u, 1u, 0xffffffffu}) {
        auto p = classic_asm({{"ja", 0, 0, k}, {"ret", 0, 0, 1}, {"ret", 0, 0, 2}});
        EXPECT_EQ(classic_filter_check(p.data(), 3), k <= 1 ? 0 : -EINVAL) << k;
    }
    // Every load offset near the ends of a 10-byte packet, through the
    // interpreter: out of range drops.
    for (int off = -6; off < 0; off++) {
        auto p = classic_asm({{"ldb", 0, 0, (u32)off}, {"ret", 0, 0, 1}});
        EXPECT_EQ(classic_filter_check(p.data(), 2), -EINVAL) << "no ancillary load at " << off;
    }
    skbuff *skb = linear(10, 4);
    for (int off = 0; off < 14; off++) {
        for (const char *op : {"ldb", "ldh", "ldw"}) {
            auto p = classic_asm({{op, 0, 0, (u32)off}, {"ret", 0, 0, 1}});
            sock_fprog fprog = {2, p.data()};
            classic_filter_program *fp;
            ASSERT_EQ(bpf_prog_create(&fp, &fprog), 0);
            // The third letter gives the width of the load: b for 1 byte, h for 2, w for 4.
            unsigned int size = op[2] == 'b' ? 1 : op[2] == 'h' ? 2 : 4;
            // A word at offset 6 reads bytes 6 to 9 and fits; at 7 it would need byte 10, so the
            // program ends with 0 before it reaches its "ret 1".
            bool inside = off + size <= 10;
            EXPECT_EQ(classic_filter_program_run(fp, skb), inside ? 1u : 0u) << op << " " << off;
            bpf_prog_destroy(fp);
        }
    }
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(damaged_input, fragment_counts_at_and_past_the_limit)
{
    skbuff *skb = linear(10);
    for (int i = 0; i < MAX_SKB_FRAGS; i++)
        add_frag(skb, 10);
    struct page *p = alloc_page(GFP_KERNEL);
    // The range lies in a page of its own, so it cannot extend the last fragment and would need a
    // new slot. The refused call keeps no hold on the page: the test frees it below.
    EXPECT_EQ(skb_append_pagefrags(skb, p, 2000, 10), -EMSGSIZE) << "an 18th";
    // Zero-copy pages that would need more than 17 kernel pages stay.
    skbuff *big = linear(0);
    // 17 fragments of 4196 bytes make 71332 bytes, which fill 17 pages and part of an 18th.
    for (int i = 0; i < MAX_SKB_FRAGS; i++)
        add_frag(big, 4096 + 100, 0, 1);
    skb_sinfo(big)->zerocopy_arg = reinterpret_cast<void *>(1ul);
    skb_sinfo(big)->txflags |= SKBTX_ZEROCOPY_FRAG;
    EXPECT_EQ(skb_copy_ubufs(big, GFP_ATOMIC), -ENOMEM);
    EXPECT_EQ(skb_sinfo(big)->nr_frags, MAX_SKB_FRAGS);
    EXPECT_TRUE(pattern_ok(big));
    // Cleared before the free, because zerocopy_arg holds the number 1 and not the address of a
    // real object.
    skb_sinfo(big)->txflags &= (u8)~SKBTX_ZEROCOPY_FRAG;
    kfree_skb(big);
    __free_page(p);
    kfree_skb(skb);
    int err;
    EXPECT_EQ(alloc_skb_with_frags(0, 18 * 4096, 0, &err, GFP_KERNEL), nullptr);
    EXPECT_EQ(err, -EMSGSIZE);
    expect_no_leaks();
}

TEST(damaged_address_text, every_truncation_of_valid_addresses)
{
    for (const char *full : {"192.168.100.200", "fe80::1:2:3:4", "1:2:3:4:5:6:7:8", "::ffff:10.20.30.40"}) {
        size_t n = strlen(full);
        for (size_t cut = 0; cut <= n; cut++) {
            std::vector<char> exact(full, full + cut); // no terminator
            const char *src = cut ? exact.data() : "";
            u8 out[16];
            const char *end = nullptr;
            int ok4 = in4_pton(src, (int)cut, out, -1, &end);
            // The end pointer is checked whether or not the parse succeeded, so a failure must
            // also leave it within the input.
            EXPECT_LE(end, src + cut);
            int ok6 = in6_pton(src, (int)cut, out, -1, &end);
            EXPECT_LE(end, src + cut);
            if (cut == n) {
                EXPECT_EQ(ok4 || ok6, 1) << full;
            }
            if (cut == 0) {
                EXPECT_EQ(ok4, 0);
                EXPECT_EQ(ok6, 0);
            }
        }
    }
}

} // namespace
