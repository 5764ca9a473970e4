// The flow dissector over frames written from the header formats: depth
// limits, fragments, bad headers, every network protocol it parses, the
// symmetric flow hash, the keys taken from a buffer's metadata, the payload
// offset and the program slot rule.
#include "skb_test.h"
#include <morvu/errno.h>
#include <net/flow_dissector.h>
#include <net/flow_dissector_bpf.h>
#include <morvu/bpf.h>
#include <net/net_namespace.h>
#include <net/flow.h>
#include <net/nf_conntrack.h>

namespace {

// Feeds hand-written frames to the dissector in two ways, as a bare byte range and as a packet
// buffer split between its linear part and fragments, and compares the keys it writes. Key sets
// are zeroed or filled with a pattern beforehand, so a field the walk did not reach can be told
// from one it wrote. Hash tests use the keys of a full walk as the reference for the quicker
// paths. Tests that install a program in a namespace remove it before they end, since one in the
// initial namespace would answer for later dissections too.
struct all_keys {
    flow_key_set k;
    flow_dissector_key_icmp icmp;
    flow_dissector_key_tcp tcp;
    flow_dissector_key_arp arp;
    flow_dissector_key_mpls mpls;
    flow_dissector_key_keyid entropy;
    flow_dissector_key_ip ip;
    flow_dissector_key_eth_addrs eth;
};

struct flow_dissector_test : skb_env {
    // Asks for every key all_keys has room for. The hash tests use the narrower
    // flow_keys_dissector.
    flow_dissector_desc wide{};

    void SetUp() override
    {
        skb_env::SetUp();
        // The IPv4, IPv6 and TIPC entries share one offset because the addresses share one space;
        // control.addr_type tells which form was written. Control and basic come first, as the
        // walk itself depends on them.
        static const flow_dissector_key keys[] = {
            {FLOW_DISSECTOR_KEY_CONTROL, offsetof(all_keys, k.control)},
            {FLOW_DISSECTOR_KEY_BASIC, offsetof(all_keys, k.basic)},
            {FLOW_DISSECTOR_KEY_IPV4_ADDRS, offsetof(all_keys, k.addrs)},
            {FLOW_DISSECTOR_KEY_IPV6_ADDRS, offsetof(all_keys, k.addrs)},
            {FLOW_DISSECTOR_KEY_TIPC, offsetof(all_keys, k.addrs)},
            {FLOW_DISSECTOR_KEY_PORTS, offsetof(all_keys, k.ports)},
            {FLOW_DISSECTOR_KEY_VLAN, offsetof(all_keys, k.vlan)},
            {FLOW_DISSECTOR_KEY_CVLAN, offsetof(all_keys, k.cvlan)},
            {FLOW_DISSECTOR_KEY_FLOW_LABEL, offsetof(all_keys, k.tags)},
            {FLOW_DISSECTOR_KEY_GRE_KEYID, offsetof(all_keys, k.keyid)},
            {FLOW_DISSECTOR_KEY_ICMP, offsetof(all_keys, icmp)},
            {FLOW_DISSECTOR_KEY_TCP, offsetof(all_keys, tcp)},
            {FLOW_DISSECTOR_KEY_ARP, offsetof(all_keys, arp)},
            {FLOW_DISSECTOR_KEY_MPLS, offsetof(all_keys, mpls)},
            {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, offsetof(all_keys, entropy)},
            {FLOW_DISSECTOR_KEY_IP, offsetof(all_keys, ip)},
            {FLOW_DISSECTOR_KEY_ETH_ADDRS, offsetof(all_keys, eth)},
        };
        skb_flow_dissector_init(&wide, keys, sizeof(keys) / sizeof(keys[0]));
    }

    // Dissects a bare byte range held in a buffer of exactly its size.
    bool dissect(const bytes &frame, unsigned int proto, all_keys *out, unsigned int flags = 0)
    {
        // Keys the walk does not reach then read as zero, which the tests take to mean absent.
        memset(out, 0, sizeof(*out));
        // A heap copy of exactly the frame's size, so a read past the end leaves the allocation
        // and a memory checker can catch it.
        std::vector<u8> exact(frame);
        return __skb_flow_dissect(nullptr, nullptr, &wide, out, exact.data(), cpu_to_be16((u16)proto), 0,
                                  (int)exact.size(), flags);
    }
};

// frag is the raw fragment field of the IPv4 header: 0x2000 is the more-fragments bit, and the low
// 13 bits count units of 8 bytes, so 0x0010 is an offset of 128. TCP flags 0x12 are SYN and ACK.
bytes tcp4(uint32_t s, uint32_t d, unsigned sp, unsigned dp, unsigned frag = 0)
{
    return cat({ipv4_hdr(IPPROTO_TCP, s, d, 20, frag), tcp_hdr(sp, dp, 0x12)});
}

TEST_F(flow_dissector_test, depth_stops_after_fifteen_headers)
{
    // With 15 tags the IPv4 header is still parsed. With 16 the walk gives out at the type in the
    // last tag: n_proto says IPv4, but no address type is set, and the result is still good.
    for (int tags : {15, 16}) {
        SCOPED_TRACE(tags);
        bytes f;
        for (int i = 0; i < tags; i++)
            f = cat({f, vlan_tag((unsigned)(100 + i), i == tags - 1 ? ETH_P_IP : ETH_P_8021Q)});
        f = cat({f, tcp4(0x0a000001, 0x0a000002, 1, 2)});
        all_keys k;
        EXPECT_TRUE(dissect(f, ETH_P_8021Q, &k));
        // Only the two outermost tags have a key of their own. Tags from 102 on are walked without
        // being stored.
        EXPECT_EQ(k.k.vlan.vlan_id, 100u);
        EXPECT_EQ(k.k.cvlan.vlan_id, 101u);
        EXPECT_EQ(k.k.basic.n_proto, cpu_to_be16(ETH_P_IP));
        EXPECT_EQ(k.k.control.addr_type, tags == 15 ? FLOW_DISSECTOR_KEY_IPV4_ADDRS : 0) << "the IPv4 header is the 16th";
    }
}

TEST_F(flow_dissector_test, fragments_and_bad_headers)
{
    all_keys k;
    EXPECT_TRUE(dissect(tcp4(0x0a000001, 0x0a000002, 1, 2, 0x0010), ETH_P_IP, &k));
    // An offset other than zero makes this a later fragment, whose payload starts mid-stream, so
    // bytes where ports would be are not read.
    EXPECT_EQ(k.k.control.flags, FLOW_DIS_IS_FRAGMENT);
    EXPECT_EQ(k.k.ports.ports, 0u) << "a later fragment has no ports";
    EXPECT_TRUE(dissect(tcp4(0x0a000001, 0x0a000002, 1, 2, 0x2000), ETH_P_IP, &k));
    // Offset zero with more to come is the first fragment. It does carry the TCP header, but that
    // is read only when the caller asks for it.
    EXPECT_EQ(k.k.control.flags, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG);
    EXPECT_EQ(k.tcp.flags, 0u) << "the transport header only with the first-fragment flag";
    EXPECT_TRUE(dissect(tcp4(0x0a000001, 0x0a000002, 1, 2, 0x2000), ETH_P_IP, &k, FLOW_DISSECTOR_F_PARSE_1ST_FRAG));
    EXPECT_EQ(k.tcp.flags, 0x12u);
    EXPECT_EQ(k.k.control.thoff, 20u);

    bytes bad = tcp4(1, 2, 3, 4);
    // Version 4 with a length of 4 words is 16 bytes, less than the 20-byte minimum.
    bad[0] = 0x44;
    EXPECT_FALSE(dissect(bad, ETH_P_IP, &k)) << "a header length of 4 words";
    EXPECT_FALSE(dissect(bytes(19, 0x45), ETH_P_IP, &k)) << "short IPv4 header";
    // Each range is one byte short: 39 of the 40 bytes of an IPv6 header, and 3 of the 4 bytes of
    // a tag.
    EXPECT_FALSE(dissect(bytes(39, 0x60), ETH_P_IPV6, &k));
    EXPECT_FALSE(dissect(bytes(3, 0), ETH_P_8021Q, &k));
    EXPECT_FALSE(dissect(bytes(10, 0), 0x1234, &k)) << "an unknown protocol";
    // A transport header cut short still ends well, with no ports.
    bytes cut = tcp4(1, 2, 3, 4);
    // Leaves 20 bytes of IPv4 and only 2 of the 4 port bytes.
    cut.resize(22);
    EXPECT_TRUE(dissect(cut, ETH_P_IP, &k));
    EXPECT_EQ(k.k.ports.ports, 0u);
    EXPECT_EQ(k.k.control.thoff, 20u);
}

TEST_F(flow_dissector_test, protocol_table)
{
    // The transport header starts after 40 bytes of IPv6 and 8 of the hop-by-hop header, hence the
    // 48 in the table. Stopping at the flow label leaves the offset at 40 and the protocol at
    // hop-by-hop.
    bytes ip6 = cat({ipv6_hdr(IPPROTO_HOPOPTS, 8 + 8, 1, 2, 0x12345), ipv6_opt_hdr(IPPROTO_UDP), udp_hdr(53, 4000, 8)});
    bytes arp = {0, 1, 8, 0, 6, 4, 0, 2, 2, 0, 0, 0, 0, 9, 10, 0, 0, 9, 2, 0, 0, 0, 0, 8, 10, 0, 0, 8};
    // The GRE flag 0x2000 says a 4-byte key follows, so the GRE header is 8 bytes and the inner
    // TCP starts at 20 + 8 + 20 = 48.
    bytes gre = cat({ipv4_hdr(IPPROTO_GRE, 0x0a000001, 0x0a000002, 28 + 12),
                     bytes{0x20, 0x00, 0x08, 0x00, 0xde, 0xad, 0xbe, 0xef}, tcp4(0x0b000001, 0x0b000002, 7, 8)});
    bytes teb = cat({ipv4_hdr(IPPROTO_GRE, 0x0a000001, 0x0a000002, 58), bytes{0, 0, 0x65, 0x58},
                     eth_hdr(ETH_P_IP), tcp4(0x0c000001, 0x0c000002, 9, 10)});
    // Two label entries of 4 bytes. The label is the top 20 bits: 0x00007040 is label 7, the
    // entropy indicator, and 0x00015140 is label 0x15 with the bottom-of-stack bit. Both have TTL
    // 0x40.
    bytes mpls = {0x00, 0x00, 0x70, 0x40, 0x00, 0x01, 0x51, 0x40};
    // Length 42 is the 2-byte PPP protocol, 0x0021 for IPv4, plus 40 bytes of packet. The 8 bytes
    // ahead of the IPv4 header put the transport at 28.
    bytes pppoe = cat({bytes{0x11, 0, 0, 1, 0, 42, 0, 0x21}, tcp4(0x0a000003, 0x0a000004, 5, 6)});
    bytes tipc = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04};
    // 10 bytes of batman header, 14 of Ethernet and 20 of IPv4 come before the TCP header at 44.
    bytes batman = cat({bytes{0x40, 15, 0, 0, 0, 0, 0, 0, 0, 0}, eth_hdr(ETH_P_IP), tcp4(0x0a000005, 0x0a000006, 1, 2)});
    bytes ipip = cat({ipv4_hdr(IPPROTO_IPIP, 0x0a000001, 0x0a000002, 40), tcp4(0x0d000001, 0x0d000002, 3, 4)});
    // n_proto and ip_proto are compared for failing frames as well and hold what the walk had
    // found when it gave up. thoff counts only for a good result.
    struct row {
        const char *name;
        bytes frame;
        unsigned int proto, flags;
        bool good;
        unsigned int n_proto, ip_proto, thoff;
    } rows[] = {
        {"ipv6 hop-by-hop udp", ip6, ETH_P_IPV6, 0, true, ETH_P_IPV6, IPPROTO_UDP, 48},
        {"ipv6 stops at the flow label", ip6, ETH_P_IPV6, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, true, ETH_P_IPV6,
         IPPROTO_HOPOPTS, 40},
        {"arp", arp, ETH_P_ARP, 0, true, ETH_P_ARP, 0, 0},
        {"gre with key", gre, ETH_P_IP, 0, true, ETH_P_IP, IPPROTO_TCP, 48},
        {"gre stops at encapsulation", gre, ETH_P_IP, FLOW_DISSECTOR_F_STOP_AT_ENCAP, true, ETH_P_IP, IPPROTO_GRE, 28},
        // Inner headers past the Ethernet header are not read in place.
        {"gre transparent bridging", teb, ETH_P_IP, 0, false, ETH_P_IP, IPPROTO_GRE, 0},
        {"mpls two labels", mpls, ETH_P_MPLS_UC, 0, true, ETH_P_MPLS_UC, 0, 8},
        {"pppoe ipv4", pppoe, ETH_P_PPP_SES, 0, true, ETH_P_IP, IPPROTO_TCP, 28},
        {"pppoe lcp", cat({bytes{0x11, 0, 0, 1, 0, 2, 0xc0, 0x21}}), ETH_P_PPP_SES, 0, false, ETH_P_PPP_SES, 0, 0},
        {"tipc", tipc, ETH_P_TIPC, 0, true, ETH_P_TIPC, 0, 0},
        {"fcoe", bytes(38, 0), ETH_P_FCOE, 0, true, ETH_P_FCOE, 0, 38},
        {"fcoe short", bytes(37, 0), ETH_P_FCOE, 0, false, ETH_P_FCOE, 0, 0},
        {"batman", batman, ETH_P_BATMAN, 0, true, ETH_P_IP, IPPROTO_TCP, 44},
        {"ipv4 in ipv4", ipip, ETH_P_IP, 0, true, ETH_P_IP, IPPROTO_TCP, 40},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        all_keys k;
        EXPECT_EQ(dissect(r.frame, r.proto, &k, r.flags), r.good);
        EXPECT_EQ(be16_to_cpu(k.k.basic.n_proto), r.n_proto);
        EXPECT_EQ(k.k.basic.ip_proto, r.ip_proto);
        if (r.good) {
            EXPECT_EQ(k.k.control.thoff, r.thoff);
        }
        if (!strcmp(r.name, "ipv6 hop-by-hop udp")) {
            EXPECT_EQ(k.k.tags.flow_label, 0x12345u);
            EXPECT_EQ(be16_to_cpu(k.k.ports.src), 53u);
            EXPECT_EQ(k.k.addrs.v6addrs.src[15], 1);
        } else if (!strcmp(r.name, "arp")) {
            EXPECT_EQ(k.arp.op, 2);
            EXPECT_EQ(k.arp.sip, cpu_to_be32(0x0a000009));
            EXPECT_EQ(k.arp.tha[5], 8);
        } else if (!strcmp(r.name, "gre with key")) {
            EXPECT_EQ(k.k.keyid.keyid, cpu_to_be32(0xdeadbeef));
            EXPECT_TRUE(k.k.control.flags & FLOW_DIS_ENCAPSULATION);
            EXPECT_EQ(k.k.addrs.v4addrs.src, cpu_to_be32(0x0b000001)) << "the inner addresses";
        } else if (!strcmp(r.name, "mpls two labels")) {
            // One bit for each entry seen: entries 0 and 1 give binary 11.
            EXPECT_EQ(k.mpls.used_lses, 3);
            EXPECT_EQ(k.mpls.ls[0].mpls_label, 7u);
            EXPECT_EQ(k.entropy.keyid, 0x15u) << "the label after the entropy label indicator";
            EXPECT_EQ(k.mpls.ls[1].mpls_ttl, 0x40u);
        } else if (!strcmp(r.name, "tipc")) {
            EXPECT_EQ(k.k.addrs.tipckey.key, cpu_to_be32(0x01020304));
            EXPECT_EQ(k.k.control.addr_type, FLOW_DISSECTOR_KEY_TIPC);
        }
    }
}

TEST_F(flow_dissector_test, icmp_identifier_zero_becomes_one)
{
    all_keys k;
    // An echo request with identifier 0 is reported as 1, which keeps 0 free to mean that the
    // message type has no identifier. Type 3, further down, gives that 0 even though its bytes
    // hold 0x4242.
    EXPECT_TRUE(dissect(cat({ipv4_hdr(IPPROTO_ICMP, 1, 2, 8), icmp_hdr(8, 0)}), ETH_P_IP, &k));
    EXPECT_EQ(k.icmp.type, 8);
    EXPECT_EQ(k.icmp.id, 1);
    EXPECT_TRUE(dissect(cat({ipv4_hdr(IPPROTO_ICMP, 1, 2, 8), icmp_hdr(0, 0x4242)}), ETH_P_IP, &k));
    EXPECT_EQ(k.icmp.id, 0x4242);
    EXPECT_TRUE(dissect(cat({ipv4_hdr(IPPROTO_ICMP, 1, 2, 8), icmp_hdr(3, 0x4242)}), ETH_P_IP, &k));
    EXPECT_EQ(k.icmp.id, 0) << "no identifier in an unreachable";
    EXPECT_TRUE(dissect(cat({ipv6_hdr(IPPROTO_ICMPV6, 8), icmp_hdr(128, 0)}), ETH_P_IPV6, &k));
    EXPECT_EQ(k.icmp.id, 1);
}

TEST_F(flow_dissector_test, both_directions_of_a_flow_hash_alike)
{
    // Keeps 20 bytes linear: the Ethernet header and the first 6 of the network header. The rest
    // has to be fetched from fragments. The pull comes before the network header is set, because
    // that records the current data position.
    auto packet = [&](const bytes &l3, unsigned int proto) {
        skbuff *skb = from_bytes(cat({eth_hdr(proto), l3}), 64, 20, 2048);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16((u16)proto);
        return skb;
    };
    // b is a with both addresses and ports exchanged. c differs from a in one port only and so
    // must hash differently.
    skbuff *a = packet(tcp4(0x0a000001, 0x0a000002, 1000, 80), ETH_P_IP);
    skbuff *b = packet(tcp4(0x0a000002, 0x0a000001, 80, 1000), ETH_P_IP);
    skbuff *c = packet(tcp4(0x0a000001, 0x0a000002, 1001, 80), ETH_P_IP);
    EXPECT_EQ(skb_get_hash(a), skb_get_hash(b));
    EXPECT_NE(skb_get_hash(a), skb_get_hash(c));
    EXPECT_TRUE(a->hash_sw);
    EXPECT_TRUE(a->hash_l4);
    EXPECT_NE(a->hash, 0u);
    EXPECT_EQ(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));
    siphash_key key = {1, 2};
    EXPECT_EQ(skb_get_hash_perturb(a, &key), skb_get_hash_perturb(b, &key));
    EXPECT_NE(skb_get_hash_perturb(a, &key), skb_get_hash(a)) << "another key, another hash";
    u32 stored = a->hash;
    // A planted value shows that the stored hash is returned as it stands. The real one is put
    // back afterwards.
    a->hash = 5;
    EXPECT_EQ(skb_get_hash(a), 5u) << "a stored hash is not recomputed";
    a->hash = stored;
    kfree_skb(a);
    kfree_skb(b);
    kfree_skb(c);
    bytes v6 = cat({ipv6_hdr(IPPROTO_UDP, 8, 1, 2), udp_hdr(5, 6, 8)});
    bytes v6r = cat({ipv6_hdr(IPPROTO_UDP, 8, 2, 1), udp_hdr(6, 5, 8)});
    a = packet(v6, ETH_P_IPV6);
    b = packet(v6r, ETH_P_IPV6);
    EXPECT_EQ(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));
    kfree_skb(a);
    kfree_skb(b);
    expect_no_leaks();
}

TEST_F(flow_dissector_test, buffer_dissection_reads_past_the_linear_part)
{
    // Only 6 bytes are linear, so even the IPv4 header runs on into the fragments.
    skbuff *skb = from_bytes(tcp4(0x0a000001, 0x0a000002, 1000, 80), 64, 6, 7);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    flow_key_set k{};
    // With a null data pointer the protocol, offset and length arguments are zero too, and all of
    // them come from the buffer.
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &k, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(k.addrs.v4addrs.dst, cpu_to_be32(0x0a000002));
    EXPECT_EQ(be16_to_cpu(k.ports.dst), 80u);
    // The tag held in the buffer counts as the first header.
    skb->vlan_tag_present = 1;
    skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    // The top three bits are the priority and the low twelve the id: 0x6005 is priority 3, id 5.
    skb->vlan_tci = 0x6005;
    all_keys wk;
    memset(&wk, 0, sizeof(wk));
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &wide, &wk, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(wk.k.vlan.vlan_id, 5u);
    EXPECT_EQ(wk.k.vlan.vlan_priority, 3u);
    EXPECT_EQ(wk.k.basic.ip_proto, IPPROTO_TCP);
    kfree_skb(skb);
    // Bridged Ethernet inside GRE: the inner headers are copied out.
    skb = from_bytes(cat({ipv4_hdr(IPPROTO_GRE, 0x0a000001, 0x0a000002, 58), bytes{0, 0, 0x65, 0x58},
                          eth_hdr(ETH_P_IP), tcp4(0x0c000001, 0x0c000002, 9, 10)}),
                     64);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    memset(&k, 0, sizeof(k));
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &k, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(k.basic.ip_proto, IPPROTO_TCP);
    // 20 of outer IPv4, 4 of GRE without a key, 14 of Ethernet and 20 of inner IPv4. The same
    // frame given as a bare range is refused in the protocol table.
    EXPECT_EQ(k.control.thoff, 58u);
    EXPECT_EQ(k.addrs.v4addrs.src, cpu_to_be32(0x0c000001));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(flow_dissector_test, payload_offset_adds_the_transport_header)
{
    // A TCP header of 8 words adds 32 bytes, UDP adds 8 and SCTP 12. A later fragment and an
    // unknown protocol add nothing to the 20 of IPv4. 5 bytes cannot hold a network header, so the
    // offset is 0.
    struct row {
        bytes frame;
        u32 poff;
    } rows[] = {
        {cat({ipv4_hdr(IPPROTO_TCP, 1, 2, 32), tcp_hdr(1, 2, 0x10, 8)}), 20 + 32},
        {cat({ipv4_hdr(IPPROTO_UDP, 1, 2, 8), udp_hdr(1, 2, 8)}), 28},
        {cat({ipv4_hdr(IPPROTO_SCTP, 1, 2, 12), payload(12)}), 32},
        {cat({ipv4_hdr(IPPROTO_TCP, 1, 2, 20, 0x0002), tcp_hdr(1, 2)}), 20},
        {cat({ipv4_hdr(IPPROTO_GRE + 100, 1, 2, 20), payload(20)}), 20},
        {bytes(5, 0x45), 0},
    };
    for (row &r : rows) {
        skbuff *skb = from_bytes(r.frame, 16);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        EXPECT_EQ(skb_payload_offset(skb), r.poff);
        kfree_skb(skb);
    }
    expect_no_leaks();
}

TEST_F(flow_dissector_test, a_program_of_the_initial_namespace_blocks_others)
{
    net_namespace other{};
    // A made-up address that is only stored and compared. No frame may be dissected while it is
    // installed, as that would call through it.
    auto *prog = reinterpret_cast<bpf_prog *>(0x1000);
    EXPECT_EQ(flow_dissector_prog_conflict_check(&other), 0);
    EXPECT_EQ(flow_dissector_prog_conflict_check(&init_net), 0);
    flow_dissector_prog_set(&init_net, prog);
    EXPECT_EQ(flow_dissector_prog_conflict_check(&other), -EEXIST);
    EXPECT_EQ(flow_dissector_prog(&other), prog) << "every namespace uses it";
    flow_dissector_prog_set(&init_net, nullptr);
    // The rule holds the other way round as well: a program in any other namespace keeps the
    // initial one from taking one, but it does not serve the initial namespace.
    flow_dissector_prog_set(&other, prog);
    EXPECT_EQ(flow_dissector_prog_conflict_check(&init_net), -EEXIST);
    EXPECT_EQ(flow_dissector_prog(&other), prog);
    EXPECT_EQ(flow_dissector_prog(&init_net), nullptr);
    // Leaves both slots empty, so later tests get the built-in parser.
    flow_dissector_prog_set(&other, nullptr);
    EXPECT_EQ(flow_dissector_prog_conflict_check(&init_net), 0);
}

// A flow-dissector program as a plain function: it records what it was
// given and answers with keys of the case's choosing.
bpf_flow_keys prog_saw, prog_sets;
// Length of the range the program could see, taken from its two data pointers.
long prog_saw_len;
u32 prog_answer;
// The order matters: the keys handed in are copied out before the answer overwrites them in the
// same place.
u32 keys_prog(const void *ctx, const bpf_insn *)
{
    const auto *c = static_cast<const bpf_flow_dissector *>(ctx);
    prog_saw = *c->flow_keys;
    prog_saw_len = static_cast<const u8 *>(c->data_end) - static_cast<const u8 *>(c->data);
    *c->flow_keys = prog_sets;
    return prog_answer;
}

TEST_F(flow_dissector_test, a_namespace_program_replaces_the_parser)
{
    // Zeroed bytes stand for the program. Only its entry point is filled in, which is enough
    // because keys_prog ignores the instructions.
    std::vector<u8> raw(sizeof(bpf_prog) + 8, 0);
    auto *prog = reinterpret_cast<bpf_prog *>(raw.data());
    prog->run_entry = keys_prog;
    // A namespace of the test's own, so the program answers only for lookups that name it or reach
    // it through a device.
    net_namespace ns{};
    flow_dissector_prog_set(&ns, prog);
    bytes frame(60, 0);
    all_keys out;

    prog_sets = {};
    prog_sets.nhoff = 20;
    prog_sets.thoff = 500; // past the bytes: cut back
    prog_sets.addr_proto = cpu_to_be16(ETH_P_IP);
    prog_sets.ip_proto = 6;
    prog_sets.n_proto = cpu_to_be16(ETH_P_IP);
    prog_sets.is_frag = prog_sets.is_first_frag = 1;
    prog_sets.sport = cpu_to_be16(1000);
    prog_sets.dport = cpu_to_be16(80);
    // Addresses pass through without a byte swap, so plain numbers are compared on both sides.
    prog_sets.ipv4_src = 0x01020304;
    prog_sets.ipv4_dst = 0x05060708;
    prog_answer = 0;
    memset(&out, 0, sizeof out);
    // The program has to be told the caller's own protocol, offset 14, length and flags. Both of
    // its offsets start at 14, as nothing has been parsed yet.
    EXPECT_TRUE(__skb_flow_dissect(&ns, nullptr, &wide, &out, frame.data(), cpu_to_be16(0x86dd), 14, 60, 4));
    EXPECT_EQ(prog_saw.n_proto, cpu_to_be16(0x86dd));
    EXPECT_EQ(prog_saw.nhoff, 14);
    EXPECT_EQ(prog_saw.thoff, 14);
    EXPECT_EQ(prog_saw.flags, 4u);
    EXPECT_EQ(prog_saw_len, 60);
    EXPECT_EQ(out.k.control.thoff, 60) << "clamped to the bytes given";
    EXPECT_EQ(out.k.control.flags, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG);
    EXPECT_EQ(out.k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
    EXPECT_EQ(out.k.basic.ip_proto, 6);
    EXPECT_EQ(out.k.addrs.v4addrs.src, 0x01020304u);
    EXPECT_EQ(out.k.ports.dst, cpu_to_be16(80));

    // An offset before the network header is lifted to it; a drop is bad.
    prog_sets.nhoff = 2;
    prog_sets.thoff = 0;
    // Any verdict but 0 here makes the dissection fail. The keys are still written, so the lifted
    // offset can be checked: 0 becomes 14.
    prog_answer = 2;
    memset(&out, 0, sizeof out);
    EXPECT_FALSE(__skb_flow_dissect(&ns, nullptr, &wide, &out, frame.data(), cpu_to_be16(ETH_P_IP), 14, 60, 0));
    EXPECT_EQ(out.k.control.thoff, 14);

    // A buffer finds the program through its device's namespace.
    skbuff *skb = from_bytes(frame);
    skb_reset_network_header(skb);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    std::vector<u8> devraw(sizeof(net_device), 0);
    auto *dev = reinterpret_cast<net_device *>(devraw.data());
    // The one field of the zeroed device that is set here. No namespace is passed to the call
    // below, so this is the way to the program.
    dev->nd_net = &ns;
    skb->dev = dev;
    prog_answer = 0;
    memset(&prog_saw, 0, sizeof prog_saw);
    memset(&out, 0, sizeof out);
    EXPECT_TRUE(__skb_flow_dissect(nullptr, skb, &wide, &out, nullptr, 0, 0, 0, 0));
    EXPECT_EQ(prog_saw.n_proto, cpu_to_be16(ETH_P_IP));
    // The device is only bytes of a local vector, so it is detached before the buffer is freed.
    skb->dev = nullptr;
    kfree_skb(skb);
    flow_dissector_prog_set(&ns, nullptr);
    expect_no_leaks();
}

// Connection-tracking and tunnel keys come from the buffer's metadata, only
// for the kinds a description wants and only from a record that carries them.
struct meta_keys {
    // Not asked for by the tunnel and tracking calls, so its bytes have to keep the fill pattern.
    flow_key_set k;
    flow_dissector_key_ct ct;
    flow_dissector_key_control enc_control;
    flow_dissector_key_keyid enc_keyid;
    flow_dissector_key_ipv4_addrs enc_v4;
    flow_dissector_key_ipv6_addrs enc_v6;
    flow_dissector_key_ports enc_ports;
    flow_dissector_key_ip enc_ip;
    flow_dissector_key_enc_opts enc_opts;
};

// Control and basic are always included, and the two switches add the metadata keys. The key list
// is local, so the description that is returned must not depend on it after init.
flow_dissector_desc meta_desc(bool with_enc, bool with_ct)
{
    std::vector<flow_dissector_key> keys = {{FLOW_DISSECTOR_KEY_CONTROL, offsetof(meta_keys, k.control)},
                                            {FLOW_DISSECTOR_KEY_BASIC, offsetof(meta_keys, k.basic)}};
    if (with_ct)
        keys.push_back({FLOW_DISSECTOR_KEY_CT, offsetof(meta_keys, ct)});
    if (with_enc) {
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_CONTROL, offsetof(meta_keys, enc_control)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_KEYID, offsetof(meta_keys, enc_keyid)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, offsetof(meta_keys, enc_v4)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, offsetof(meta_keys, enc_v6)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_PORTS, offsetof(meta_keys, enc_ports)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_IP, offsetof(meta_keys, enc_ip)});
        keys.push_back({FLOW_DISSECTOR_KEY_ENC_OPTS, offsetof(meta_keys, enc_opts)});
    }
    flow_dissector_desc fd{};
    skb_flow_dissector_init(&fd, keys.data(), (unsigned int)keys.size());
    return fd;
}

// True when every byte still has the 0xa5 that the callers fill their output with, which means
// nothing was written there.
bool untouched(const void *p, size_t n)
{
    const u8 *b = static_cast<const u8 *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0xa5)
            return false;
    return true;
}

TEST_F(flow_dissector_test, connection_tracking_keys_map_the_state_through_the_table)
{
    skbuff *skb = linear(20);
    // The packet's reference keeps the state in the low three bits.
    alignas(8) nf_conn ct{};
    // A count of one for an object that lives on the stack. Its 8-byte alignment leaves the low
    // three address bits free for the state.
    atomic_set(&ct.ct_general.use, 1);
    ct.zone = 7;
    ct.mark = 0xdeadbeef;
    ct.labels[0] = 1;
    ct.labels[3] = 0x80000000;
    static const u16 map[] = {0x10, 0x20, 0x30, 0x40}; // no entry for the related reply (4)
    const flow_dissector_desc fd = meta_desc(false, true);
    // The state is an index into the map: established is 0 and gives 0x10, new is 2 and gives
    // 0x30. An index past the four entries leaves the state field as it was, so 0xa5a5 is the fill
    // pattern showing through. Zone, mark and labels are still written in those rows.
    const struct {
        unsigned int ctinfo;
        u16 state;
    } rows[] = {{IP_CT_ESTABLISHED, 0x10}, {IP_CT_NEW, 0x30}, {IP_CT_ESTABLISHED_REPLY, 0x40},
                {IP_CT_RELATED_REPLY, 0xa5a5}, {IP_CT_UNTRACKED, 0xa5a5}};
    meta_keys out;
    for (const auto &r : rows) {
        memset(&out, 0xa5, sizeof(out));
        skb->conntrack_ref = reinterpret_cast<unsigned long>(&ct) | r.ctinfo;
        skb_flow_dissect_ct(skb, &fd, &out, map, ARRAY_SIZE(map));
        EXPECT_EQ(out.ct.ct_state, r.state) << r.ctinfo;
        EXPECT_EQ(out.ct.ct_zone, 7);
        EXPECT_EQ(out.ct.ct_mark, 0xdeadbeefu);
        EXPECT_EQ(out.ct.ct_labels[0], 1u);
        EXPECT_EQ(out.ct.ct_labels[3], 0x80000000u);
    }
    // Not wanted, or nothing tracked: nothing written.
    const flow_dissector_desc plain = meta_desc(false, false);
    memset(&out, 0xa5, sizeof(out));
    skb_flow_dissect_ct(skb, &plain, &out, map, ARRAY_SIZE(map));
    EXPECT_TRUE(untouched(&out, sizeof(out)));
    // No tracking from here on. It also means that freeing the buffer has no reference to drop on
    // a stack object.
    skb->conntrack_ref = 0;
    skb_flow_dissect_ct(skb, &fd, &out, map, ARRAY_SIZE(map));
    EXPECT_TRUE(untouched(&out, sizeof(out)));
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(flow_dissector_test, tunnel_keys_come_only_from_tunnel_metadata)
{
    // The option bytes have to follow the metadata directly, since they are read from just behind
    // the record.
    struct {
        metadata_dst md;
        u8 opts[8];
    } m{};
    m.md.dst.flags = DST_METADATA;
    atomic_set(&m.md.dst.__refcnt, 1);
    m.md.type = METADATA_IP_TUNNEL;
    tunnel_info_record *info = &m.md.u.tun_info;
    // Only the low half fits the 32-bit key: 0x55667788 of this value.
    info->tun_id = cpu_to_be64(0x1122334455667788ull);
    info->u.ipv4.src = cpu_to_be32(0xc0000201);
    info->u.ipv4.dst = cpu_to_be32(0xc0000202);
    info->tun_flags = cpu_to_be16(0x0800 | 0x0004); // Geneve options, key present
    info->tos = 0x28;
    info->ttl = 17;
    info->tp_src = cpu_to_be16(4789);
    info->tp_dst = cpu_to_be16(6081);
    info->options_len = sizeof(m.opts);
    for (unsigned int i = 0; i < sizeof(m.opts); i++)
        m.opts[i] = (u8)(0x40 + i);
    skbuff *skb = linear(20);
    skb->dst_ref = reinterpret_cast<unsigned long>(&m.md.dst) | 1; // no reference held
    const flow_dissector_desc fd = meta_desc(true, false);
    meta_keys out;

    memset(&out, 0xa5, sizeof(out));
    skb_flow_dissect_tunnel_info(skb, &fd, &out);
    EXPECT_EQ(out.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
    EXPECT_EQ(out.enc_v4.src, cpu_to_be32(0xc0000201));
    EXPECT_EQ(out.enc_v4.dst, cpu_to_be32(0xc0000202));
    EXPECT_TRUE(untouched(&out.enc_v6, sizeof(out.enc_v6)));
    EXPECT_EQ(out.enc_keyid.keyid, cpu_to_be32(0x55667788)) << "the low 32 bits of the id";
    EXPECT_EQ(out.enc_ports.src, cpu_to_be16(4789));
    EXPECT_EQ(out.enc_ports.dst, cpu_to_be16(6081));
    EXPECT_EQ(out.enc_ip.tos, 0x28);
    EXPECT_EQ(out.enc_ip.ttl, 17);
    EXPECT_EQ(out.enc_opts.len, 8);
    EXPECT_EQ(memcmp(out.enc_opts.data, m.opts, 8), 0);
    // Of the tunnel flags only the option kind is passed on; the key-present bit 0x0004 is masked
    // out.
    EXPECT_EQ(out.enc_opts.dst_opt_type, cpu_to_be16(0x0800));
    // Tunnel data goes to the enc keys alone, so the packet's own keys are not disturbed.
    EXPECT_TRUE(untouched(&out.k, sizeof(out.k)));

    // IPv6 addresses, and no options: the options key stays as it was.
    info->mode = IP_TUNNEL_INFO_IPV6;
    for (int i = 0; i < 16; i++) {
        info->u.ipv6.src[i] = (u8)i;
        info->u.ipv6.dst[i] = (u8)(0xf0 + i);
    }
    info->options_len = 0;
    memset(&out, 0xa5, sizeof(out));
    skb_flow_dissect_tunnel_info(skb, &fd, &out);
    EXPECT_EQ(out.enc_control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
    EXPECT_EQ(memcmp(out.enc_v6.src, info->u.ipv6.src, 16), 0);
    EXPECT_EQ(memcmp(out.enc_v6.dst, info->u.ipv6.dst, 16), 0);
    EXPECT_TRUE(untouched(&out.enc_v4, sizeof(out.enc_v4)));
    EXPECT_TRUE(untouched(&out.enc_opts, sizeof(out.enc_opts)));

    // Other metadata, a plain route, no route, or no tunnel key wanted.
    const flow_dissector_desc plain = meta_desc(false, false);
    // One thing is wrong in each row: the metadata type, the metadata flag, the missing
    // attachment, or a description without tunnel keys. Each must leave the whole output alone.
    const struct {
        u16 flags;
        metadata_type type;
        bool attached;
        const flow_dissector_desc *desc;
    } refused[] = {{DST_METADATA, METADATA_HW_PORT_MUX, true, &fd}, {0, METADATA_IP_TUNNEL, true, &fd},
                   {DST_METADATA, METADATA_IP_TUNNEL, false, &fd}, {DST_METADATA, METADATA_IP_TUNNEL, true, &plain}};
    for (const auto &r : refused) {
        m.md.dst.flags = r.flags;
        m.md.type = r.type;
        skb->dst_ref = r.attached ? reinterpret_cast<unsigned long>(&m.md.dst) | 1 : 0;
        memset(&out, 0xa5, sizeof(out));
        skb_flow_dissect_tunnel_info(skb, r.desc, &out);
        EXPECT_TRUE(untouched(&out, sizeof(out))) << r.flags << " " << r.type << " " << r.attached;
    }
    // The record is on the stack and was attached without a reference, so the buffer lets go of it
    // before it is freed.
    skb->dst_ref = 0;
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(flow_dissector_test, an_ipv6_flow_description_hashes_like_its_keys)
{
    ipv6_flow_key fl6{};
    // The two addresses agree in the first 15 bytes and differ in the last: 0x2f against 0x60.
    for (int i = 0; i < 16; i++) {
        fl6.saddr[i] = (u8)(0x20 + i);
        fl6.daddr[i] = (u8)(0x20 + (i == 15 ? 0x40 : i));
    }
    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.flowlabel = cpu_to_be32(0x0ab12345); // traffic class 0xab, label 0x12345
    fl6.uli.ports.sport = cpu_to_be16(40000);
    fl6.uli.ports.dport = cpu_to_be16(443);
    flow_key_set keys;
    // A pattern and not zeros, so the zero protocol and tag checked below show that the function
    // clears the keys itself.
    memset(&keys, 0xa5, sizeof(keys));
    const u32 h = __get_hash_from_flowi6(&fl6, &keys);
    EXPECT_EQ(keys.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
    EXPECT_EQ(keys.basic.ip_proto, IPPROTO_TCP);
    EXPECT_EQ(keys.basic.n_proto, 0);
    EXPECT_EQ(keys.tags.flow_label, cpu_to_be32(0x12345)) << "the traffic class is not part of it";
    EXPECT_EQ(keys.keyid.keyid, fl6.uli.gre_key) << "the key shares the ports' space";
    EXPECT_EQ(keys.vlan.vlan_tpid, 0);
    EXPECT_NE(h, 0u);

    // Another traffic class does not count; another label or port does.
    ipv6_flow_key port = fl6;
    port.uli.ports.sport = cpu_to_be16(40001);
    EXPECT_NE(__get_hash_from_flowi6(&port, &keys), h);
    // Only the bits above the 20-bit label change, 0xab to 0, so the hash must stay the same.
    // Changing the label's last digit must alter it.
    ipv6_flow_key tc = fl6;
    tc.flowlabel = cpu_to_be32(0x00012345);
    EXPECT_EQ(__get_hash_from_flowi6(&tc, &keys), h);
    tc.flowlabel = cpu_to_be32(0x00012346);
    EXPECT_NE(__get_hash_from_flowi6(&tc, &keys), h);
}

} // namespace

// The hash reads the keys in place when the word after the addresses in use
// is zero, else from a copy: both give one value. IPv6 pairs that differ
// first in each word, either way round, end in byte order, as a byte-wise
// compare puts them.
TEST_F(flow_dissector_test, flow_hashes_do_not_depend_on_bytes_past_the_addresses_or_on_direction)
{
    for (u16 type : {(u16)FLOW_DISSECTOR_KEY_IPV4_ADDRS, (u16)FLOW_DISSECTOR_KEY_IPV6_ADDRS}) {
        // For IPv4 the word index only picks which 4 bytes of the pattern serve as the address.
        for (int word = 0; word < 4; word++) {
            for (bool reversed : {false, true}) {
                flow_key_set k;
                memset(&k, 0, sizeof(k));
                k.control.addr_type = type;
                k.basic.ip_proto = IPPROTO_UDP;
                k.ports.src = cpu_to_be16(7);
                k.ports.dst = cpu_to_be16(9);
                u8 lo[16], hi[16];
                // Both addresses start out equal, so every difference is one planted below.
                for (int i = 0; i < 16; i++)
                    lo[i] = hi[i] = (u8)(0x80 + i);
                // Differ first in this word, with a larger byte later in lo.
                hi[word * 4 + 1] = 0xF0;
                lo[word * 4 + 1] = 0x01;
                // A later byte of the same word the other way: a compare of
                // host-order words would decide by it on a little-endian host.
                hi[word * 4 + 3] = 0x00;
                // For word 0, lo is now 80 01 82 ff and hi is 80 f0 82 00. By bytes lo is smaller,
                // but read as little-endian words it is 0xff820180 against 0x0082f080 and looks
                // larger.
                lo[word * 4 + 3] = 0xFF;
                // Makes the word after this one larger in lo, so a compare that went on past the
                // first difference would answer wrongly. The last word has no successor, and index
                // 16 would be outside the array.
                if (word < 3)
                    lo[word * 4 + 4] = 0xFF;
                if (type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                    memcpy(&k.addrs.v4addrs.src, reversed ? hi + word * 4 : lo + word * 4, 4);
                    memcpy(&k.addrs.v4addrs.dst, reversed ? lo + word * 4 : hi + word * 4, 4);
                } else {
                    memcpy(k.addrs.v6addrs.src, reversed ? hi : lo, 16);
                    memcpy(k.addrs.v6addrs.dst, reversed ? lo : hi, 16);
                }
                flow_key_set dirty = k;
                u8 *past = reinterpret_cast<u8 *>(&dirty.addrs) +
                           (type == FLOW_DISSECTOR_KEY_IPV4_ADDRS ? sizeof(k.addrs.v4addrs) : sizeof(k.addrs.v6addrs));
                // Four non-zero bytes just past the addresses in use send this copy down the path
                // that cannot hash in place.
                memset(past, 0x5A, 4);
                // Copied before hashing, because flow_hash_from_keys puts the addresses and ports
                // of its argument in order.
                flow_key_set fwd = k;
                const u32 h = flow_hash_from_keys(&k);
                EXPECT_EQ(flow_hash_from_keys(&dirty), h) << type << " " << word;
                if (type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                    // The keys themselves show the order chosen: whichever way they went in, the
                    // smaller address comes out as the source.
                    EXPECT_GT(memcmp(k.addrs.v6addrs.dst, k.addrs.v6addrs.src, 16), 0) << word << " " << reversed;
                    EXPECT_EQ(memcmp(k.addrs.v6addrs.src, lo, 16), 0) << word << " " << reversed;
                    // The other direction hashes alike.
                    memcpy(fwd.addrs.v6addrs.src, reversed ? lo : hi, 16);
                    memcpy(fwd.addrs.v6addrs.dst, reversed ? hi : lo, 16);
                    // The ports must turn round with the addresses, or this would be a different
                    // flow and not the reverse direction.
                    std::swap(fwd.ports.src, fwd.ports.dst);
                    EXPECT_EQ(flow_hash_from_keys(&fwd), h) << word << " " << reversed;
                }
            }
        }
    }
}

// The packet hashes read plain IPv4 TCP and UDP headers in place: every
// frame, in place or not, hashes and flags as the walk's keys do, and a
// namespace's program still replaces the parser for such a frame.
TEST_F(flow_dissector_test, packet_hashes_match_the_walk_for_every_ipv4_shape)
{
    // The source is the larger address, so hashing has to exchange the pair and a path that
    // skipped this would show.
    const u32 s = 0x0a000009, d = 0x0a000002;
    struct shape {
        const char *name;
        bytes l3;
        unsigned linear; // bytes of the frame in the linear part, 0 for all
        bool tagged;
    };
    const bytes tcp = cat({ipv4_hdr(IPPROTO_TCP, s, d, 20), tcp_hdr(1000, 80)});
    // The rows cover what reading in place has to allow for: options that move the ports, the
    // fragment bits, protocols without ports, a bad header length, headers that leave the linear
    // part, and a tag held in the buffer. 22 linear bytes after Ethernet end inside the ports, and
    // 12 end inside the IPv4 header.
    const shape shapes[] = {
        {"tcp", tcp, 0, false},
        {"udp", cat({ipv4_hdr(IPPROTO_UDP, s, d, 8), udp_hdr(53, 4000, 8)}), 0, false},
        {"options", cat({ipv4_hdr(IPPROTO_TCP, s, d, 20, 0, 2), tcp_hdr(1, 2)}), 0, false},
        {"dont-fragment", cat({ipv4_hdr(IPPROTO_UDP, s, d, 8, 0x4000), udp_hdr(7, 9, 8)}), 0, false},
        {"first fragment", cat({ipv4_hdr(IPPROTO_UDP, s, d, 8, 0x2000), udp_hdr(7, 9, 8)}), 0, false},
        {"later fragment", cat({ipv4_hdr(IPPROTO_UDP, s, d, 8, 0x0010), udp_hdr(7, 9, 8)}), 0, false},
        {"icmp", cat({ipv4_hdr(IPPROTO_ICMP, s, d, 8), icmp_hdr(8, 77)}), 0, false},
        {"header length 4", cat({ipv4_hdr(IPPROTO_TCP, s, d, 20, 0, 0, 4), tcp_hdr(1, 2)}), 0, false},
        {"ports past the linear part", tcp, ETH_HLEN + 22, false},
        {"header past the linear part", tcp, ETH_HLEN + 12, false},
        {"ports cut short", cat({ipv4_hdr(IPPROTO_TCP, s, d, 2), bytes{0x03, 0xe8}}), 0, false},
        {"carried tag", tcp, 0, true},
    };
    // Same steps for every shape, with the Ethernet header pulled and the network header at the
    // data pointer. A linear size of 0 keeps the whole frame linear.
    auto frame = [&](const bytes &l3, unsigned linear, bool tagged, unsigned headroom = 64) {
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IP), l3}), headroom, linear, 2048);
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
        skb->protocol = cpu_to_be16(ETH_P_IP);
        if (tagged) {
            skb->vlan_tag_present = 1;
            skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
            skb->vlan_tci = 5;
        }
        return skb;
    };
    const siphash_key other = {3, 4};
    // Network headers on a word, a halfword and a byte boundary.
    for (unsigned headroom : {62u, 64u, 63u}) {
        for (const shape &c : shapes) {
            skbuff *skb = frame(c.l3, c.linear, c.tagged, headroom);
            // Nothing past the link header in the linear part: the walk's copies.
            skbuff *scattered = frame(c.l3, ETH_HLEN, c.tagged);
            flow_key_set k;
            // The walk's result is ignored on purpose: the frame with the bad header length is
            // refused, and the keys gathered up to that point are what the hash has to match.
            memset(&k, 0, sizeof(k));
            (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &k, nullptr, 0, 0, 0,
                                     FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
            // Hashing may reorder its argument, so it gets a copy and k stays as the walk left it.
            flow_key_set walked = k;
            EXPECT_EQ(skb_get_hash(skb), flow_hash_from_keys(&walked)) << c.name << " " << headroom;
            // The hash counts as a transport-level one only if the walk found ports or a flow
            // label. Later fragments, for example, have neither.
            EXPECT_EQ((bool)skb->hash_l4, k.ports.ports || k.tags.flow_label) << c.name << " " << headroom;
            EXPECT_TRUE(skb->hash_sw) << c.name;
            EXPECT_EQ(skb_get_hash(scattered), skb->hash) << c.name << " " << headroom;
            EXPECT_EQ(skb_get_hash_perturb(skb, &other), skb_get_hash_perturb(scattered, &other))
                << c.name << " " << headroom;
            EXPECT_NE(skb_get_hash_perturb(skb, &other), skb->hash) << c.name << ": the caller's key";
            kfree_skb(skb);
            kfree_skb(scattered);
        }
    }

    // A program of the initial namespace answers for every buffer.
    std::vector<u8> raw(sizeof(bpf_prog) + 8, 0);
    auto *prog = reinterpret_cast<bpf_prog *>(raw.data());
    prog->run_entry = keys_prog;
    // These variables are shared with the earlier program test and still hold its values, so they
    // are cleared first.
    prog_sets = {};
    prog_sets.n_proto = cpu_to_be16(ETH_P_IP);
    prog_sets.addr_proto = cpu_to_be16(ETH_P_IP);
    prog_sets.ip_proto = IPPROTO_UDP;
    prog_sets.ipv4_src = 0x01020304;
    prog_sets.ipv4_dst = 0x05060708;
    prog_sets.sport = cpu_to_be16(11);
    prog_sets.dport = cpu_to_be16(12);
    prog_answer = 0;
    skbuff *skb = frame(tcp, 0, false);
    // The program is found through the buffer's device.
    std::vector<u8> devraw(sizeof(net_device), 0);
    auto *dev = reinterpret_cast<net_device *>(devraw.data());
    dev->nd_net = &init_net;
    skb->dev = dev;
    flow_dissector_prog_set(&init_net, prog);
    flow_key_set walked;
    // The reference for the program's answer: the walk is run with the same flag as above, and its
    // keys are hashed separately.
    memset(&walked, 0, sizeof(walked));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &walked, nullptr, 0, 0, 0,
                             FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
    EXPECT_EQ(walked.ports.src, cpu_to_be16(11)) << "the program's keys";
    EXPECT_EQ(walked.addrs.v4addrs.src, 0x01020304u);
    const u32 from_prog = flow_hash_from_keys(&walked);
    EXPECT_EQ(skb_get_hash(skb), from_prog);
    flow_dissector_prog_set(&init_net, nullptr);
    // Both flags are cleared so that the stored hash no longer counts and the next call has to
    // compute a new one.
    skb->hash_sw = skb->hash_l4 = 0;
    EXPECT_NE(skb_get_hash(skb), from_prog) << "the frame's own ports once the program is gone";
    skb->dev = nullptr;
    kfree_skb(skb);
    expect_no_leaks();
}
