// The IPv6 layer of segmentation and receive coalescing on the host: the
// start-up records and their messages, the flow test against held packets,
// stepping over extension headers, the tunnel levels, the recursion guard,
// UDP fragmentation offsets, the refusals, and TCP over the recording core.
#include "path_test.h"
#include "tcp_offload_fake.h"
#include <string>
#include <net/gro.h>
#include <net/ip6_offload.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include "seam.h"
#include "seam_keys.h"

// The receive for any packet, beside the usual packet's path.
skbuff *ipv6_gro_receive_general(list_head *head, skbuff *skb);

namespace {

// Adds big-endian 16-bit words without folding, so the result of one call can seed the next
// through s. An odd last byte counts as the high half of a word: bytes 01 02 03 give 0x0102 +
// 0x0300 = 0x0402. An empty range returns s.
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        s += (u32)p[n - 1] << 8;
    return s;
}
// One pass may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000 and then 1. The
// result is not complemented.
u16 fold(u32 s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}
// The 32 bytes from offset 8 are the source and destination addresses. Length and protocol are
// added as the pseudo-header has them, and the unfolded sum can seed sum16.
u32 pseudo6(const u8 *ip6, unsigned len, u8 proto)
{
    return sum16(ip6 + 8, 32) + (len >> 16) + (len & 0xffff) + proto;
}

// The defaults describe a plain UDP packet with a correct checksum, so a test sets just the fields
// that matter to it. The spec is a plain value: copying one and changing a field gives two flows
// that differ in that field alone.
struct frame_spec {
    unsigned payload = 100;
    u32 flow = 0;
    u8 tclass = 0;
    u8 hop = 64;
    bytes ext;           // extension headers between IPv6 and the transport
    u8 ext_first = 0;    // the IPv6 next header when ext is not empty
    u8 proto = IPPROTO_UDP;
    bool csum = true;
    bool bad_csum = false;
    unsigned tunnels = 0; // IPv6-in-IPv6 levels around it
    unsigned trailer = 0; // bytes beyond the payload length
    int addr_byte = -1;   // an address byte (0-31, source first) flipped
    u8 seed = 0;
};

// An IPv6 packet (no link header) as frame_spec describes it.
bytes ip6_packet(const frame_spec &s)
{
    bytes l4;
    if (s.proto == IPPROTO_TCP)
        l4 = cat({tcp_hdr(4000, 5000), payload(s.payload, s.seed)});
    else
        l4 = cat({udp_hdr(4000, 5000, 8 + s.payload), payload(s.payload, s.seed)});
    // Where the checksum sits within the transport header: byte 16 for TCP, byte 6 for UDP.
    const unsigned coff = s.proto == IPPROTO_TCP ? 16 : 6;
    bytes ip = ipv6_hdr(s.ext.empty() ? s.proto : s.ext_first, (unsigned)(s.ext.size() + l4.size()), 1, 2, s.flow);
    // The class straddles the first two bytes below the version. For 0x20 the first byte becomes
    // 0x62 and the high half of the second stays 0, which leaves the flow label's bits alone.
    ip[0] = (u8)(0x60 | s.tclass >> 4);
    ip[1] = (u8)(ip[1] | (s.tclass & 0xF) << 4);
    ip[7] = s.hop;
    // The flip comes before the checksum is computed, so the packet stays valid and a test sees
    // the effect of the address alone, not of a bad sum.
    if (s.addr_byte >= 0)
        ip[8 + s.addr_byte] ^= 0x80;
    if (s.csum) {
        u16 c = (u16)~fold(sum16(l4.data(), l4.size(), pseudo6(ip.data(), (unsigned)l4.size(), s.proto)));
        // In UDP a checksum of 0 means none was computed, so a computed 0 is sent as 0xffff, which
        // is equal in one's complement.
        if (!c && s.proto == IPPROTO_UDP)
            c = 0xffff;
        if (s.bad_csum)
            c ^= 0x100;
        l4[coff] = (u8)(c >> 8);
        l4[coff + 1] = (u8)c;
    }
    // The trailer goes behind the transport data and is not counted in this header's payload
    // length. That makes the packet longer than it claims.
    bytes pkt = cat({ip, s.ext, l4, bytes(s.trailer, 0)});
    // Each turn wraps everything built so far, so the last header added is the outermost. The
    // tunnel addresses differ from the inner ones.
    for (unsigned i = 0; i < s.tunnels; i++)
        pkt = cat({ipv6_hdr(NEXTHDR_IPV6, (unsigned)pkt.size(), 9, 10), pkt});
    return pkt;
}

// A counting record for a number nothing else registers.
constexpr u8 SPARE = 253;
int spare_calls;
// Counts its calls and returns null, so it asks for no held packet to be flushed. The counter
// shows whether the IPv6 layer handed a packet on.
skbuff *spare_receive(list_head *, skbuff *)
{
    spare_calls++;
    return nullptr;
}
// It has a receive handler but no complete handler, which the completion test uses to provoke the
// warning.
const net_offload spare_record = {nullptr, spare_receive, nullptr, 0};
// An empty record whose purpose is to occupy a slot, so that the start-up's own registration there
// fails.
const net_offload blocker = {};

// What the start-up printed with the TCP and destination-options slots
// taken, and whether it undid the routing-header record.
std::string init_log;
bool init_unwound_rthdr;
bool init_ran;

struct ip6_offload_test : path_env {
    record_handler rx;
    net_device *dev = nullptr;
    napi_context napi{};

    static int no_poll(napi_context *, int) { return 0; }

    static void SetUpTestSuite()
    {
        // The offload tables are global. If IPv6 is already registered the start-up must not run
        // twice, and init_ran stays false so that the test of its messages skips itself.
        if (gro_find_receive_by_type(cpu_to_be16(ETH_P_IPV6)))
            return;
        // Both failures of the start-up, then the real records.
        ASSERT_EQ(inet6_add_offload(&blocker, IPPROTO_TCP), 0);
        ASSERT_EQ(inet6_add_offload(&blocker, NEXTHDR_DEST), 0);
        seam_log_clear();
        // The start-up returns 0 although two of its registrations fail; the failures show in the
        // log alone.
        EXPECT_EQ(ipv6_offload_init(), 0);
        init_log = seam_log();
        // Must be read before the real extension-header records go in, as they fill the routing
        // slot again.
        init_unwound_rthdr = inet6_offloads[NEXTHDR_ROUTING] == nullptr;
        init_ran = true;
        // The blockers leave first, since a slot takes one record at a time and the real TCP and
        // destination-options records need these two.
        ASSERT_EQ(inet6_del_offload(&blocker, IPPROTO_TCP), 0);
        ASSERT_EQ(inet6_del_offload(&blocker, NEXTHDR_DEST), 0);
        ASSERT_EQ(tcpv6_offload_init(), 0);
        ASSERT_EQ(ipv6_exthdrs_offload_init(), 0);
        // The UDP record may already be there from elsewhere in the test program, and a second
        // registration would fail the assert.
        if (!inet6_offloads[IPPROTO_UDP]) {
            ASSERT_EQ(udp6_offload_init(), 0);
        }
    }
    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        // The fraglist feature lets UDP packets be coalesced without a UDP tunnel or socket asking
        // for it; the merged packets then carry the fraglist type.
        dev->features |= NETIF_F_GRO | NETIF_F_GRO_FRAGLIST;
        netif_napi_add(dev, &napi, no_poll, 64);
        rx.add(ETH_P_IPV6);
        tcp_offload_fake = {};
    }
    // The order matters: pending packets are delivered while the handler is still registered, then
    // the handler goes, and then the packets it collected are freed.
    void TearDown() override
    {
        gro_pending_flush(&napi);
        __netif_napi_del(&napi);
        __dev_remove_pack(&rx.pt);
        rx.drop_all();
        path_env::TearDown();
    }
    gro_result receive(const bytes &pkt, int summed = ip_summed_none, int level = 0, unsigned headroom = 66)
    {
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IPV6), pkt}), headroom);
        skb->protocol = eth_type_trans(skb, dev);
        // One fixed hash puts each packet in the same bucket, so different flows do meet and the
        // header comparison has to tell them apart.
        skb->hash = 7;
        skb->ip_summed = (u8)summed;
        skb->csum_level = (u8)level;
        return napi_gro_receive(&napi, skb);
    }
    // Completing the held packets puts them on the pending list; the second call delivers that
    // list to the handler. Without it the finished packets would not be seen yet.
    void flush()
    {
        napi_gro_flush(&napi, false);
        gro_pending_flush(&napi);
    }
    // Reads the bucket that the fixed hash 7 selects, so it counts what receive() left waiting.
    unsigned held() const { return napi.gro_hash[7 % GRO_HASH_BUCKETS].count; }
    std::vector<unsigned> delivered() const
    {
        std::vector<unsigned> v;
        for (skbuff *s : rx.seen)
            v.push_back(s->len);
        return v;
    }
    // An IPv6 send as the device layer hands it to segmentation: link
    // header first, headers linear, the rest in fragments.
    skbuff *gso_packet(const bytes &pkt, unsigned hdrs, unsigned mss, u32 type, unsigned headroom = 64)
    {
        // The linear part ends with the headers and the payload goes into pieces of 1000 bytes, so
        // hdrs must include extension and transport headers but not the link header.
        skbuff *skb = from_bytes(cat({eth_hdr(ETH_P_IPV6), pkt}), headroom, ETH_HLEN + hdrs, 1000);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(ETH_P_IPV6);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        // Marks the checksum as already dealt with, so segmentation need not repair it first. The
        // TCP test overrides this to reach the code that seeds the sum.
        skb->ip_summed = ip_summed_unnecessary;
        skb_sinfo(skb)->gso_size = (u16)mss;
        skb_sinfo(skb)->gso_type = type;
        return skb;
    }
};

TEST_F(ip6_offload_test, start_up_reports_taken_slots_and_undoes_the_routing_record)
{
    if (!init_ran)
        GTEST_SKIP() << "the records were installed before this suite";
    EXPECT_NE(init_log.find("ipv6_offload_init: Cannot add TCP protocol offload\n"), std::string::npos) << init_log;
    EXPECT_NE(init_log.find("ipv6_offload_init: Cannot add EXTHDRS protocol offload\n"), std::string::npos) << init_log;
    EXPECT_TRUE(init_unwound_rthdr);
    // The rest went in regardless.
    EXPECT_NE(inet6_offloads[NEXTHDR_IPV6], nullptr);
    EXPECT_NE(inet6_offloads[IPPROTO_IPIP], nullptr);
    EXPECT_NE(inet_offloads[IPPROTO_IPV6], nullptr);
    // The flag tells segmentation that this header is an extension to step over and not a final
    // protocol. The test checks it on the real records installed after the blockers left.
    EXPECT_EQ(inet6_offloads[NEXTHDR_ROUTING]->flags & INET6_PROTO_GSO_EXTHDR, INET6_PROTO_GSO_EXTHDR);
    EXPECT_EQ(inet6_offloads[NEXTHDR_DEST]->flags & INET6_PROTO_GSO_EXTHDR, INET6_PROTO_GSO_EXTHDR);
}

TEST_F(ip6_offload_test, flow_test_and_extension_headers_decide_merging)
{
    frame_spec base;
    frame_spec label = base;
    label.flow = 0x12345;
    frame_spec tc = base;
    tc.tclass = 0x20;
    frame_spec hop = base;
    hop.hop = 63;
    frame_spec hbh = base;
    hbh.ext = ipv6_opt_hdr(IPPROTO_UDP, 1);
    hbh.ext_first = NEXTHDR_HOP;
    frame_spec hbh_other = hbh;
    // Changes an option byte inside the header and leaves its length and next header alone, so the
    // difference is found only by comparing the extension bytes themselves.
    hbh_other.ext[4] = 1; // other option bytes
    frame_spec dst_rt = base;
    dst_rt.ext = cat({ipv6_opt_hdr(NEXTHDR_ROUTING), ipv6_opt_hdr(IPPROTO_UDP)});
    dst_rt.ext_first = NEXTHDR_DEST;
    frame_spec frag = base;
    frag.ext = ipv6_frag_hdr(IPPROTO_UDP, 0);
    frag.ext_first = NEXTHDR_FRAGMENT;
    frame_spec padded = base;
    padded.trailer = 4;
    frame_spec bad = base;
    bad.bad_csum = true;

    // After each frame the bucket count is compared, and after the flush the delivered lengths.
    // Together they tell a merge from a flush: a class change keeps the count at 1 like a merge
    // does, but two packets arrive.
    struct merge_case {
        const char *name;
        std::vector<frame_spec> frames;
        std::vector<unsigned> held_after; // held packets after each frame
        std::vector<unsigned> delivered;  // lengths reaching IPv6 in order
    };
    // An unmerged packet is 40 bytes of IPv6, 8 of UDP and 100 of payload. When three merge, the
    // headers count once: 48 + 300 = 348. The 16-byte extension header adds to both forms, giving
    // 164 alone and 364 for three.
    const unsigned one = 40 + 108;
    std::vector<merge_case> cases = {
        {"one flow merges", {base, base, base}, {1, 1, 1}, {48 + 3 * 100}},
        {"another flow label is another flow", {base, label}, {1, 2}, {one, one}},
        {"another traffic class flushes the held packet", {base, tc}, {1, 1}, {one, one}},
        {"another hop limit is another flow", {base, hop}, {1, 2}, {one, one}},
        {"a hop-by-hop header is stepped over", {hbh, hbh, hbh}, {1, 1, 1}, {56 + 8 + 3 * 100}},
        {"destination options and a routing header are stepped over", {dst_rt, dst_rt}, {1, 1}, {56 + 8 + 2 * 100}},
        {"different extension headers are different flows", {hbh, hbh_other}, {1, 2}, {one + 16, one + 16}},
        {"a fragment header is not stepped over", {frag, frag}, {0, 0}, {one + 8, one + 8}},
        {"a payload length short of the packet is not merged", {base, padded}, {1, 1}, {one + 4, one}},
        {"a bad checksum goes up unmerged", {base, bad}, {1, 1}, {one, one}},
    };
    // Another source or destination at either end of each address.
    for (int b : {0, 15, 16, 31}) {
        // The bytes chosen are the first and last of each address, so a comparison that stops
        // short at either end shows up.
        frame_spec other = base;
        other.addr_byte = b;
        cases.push_back({b < 16 ? "another source address is another flow" : "another destination is another flow",
                         {base, other}, {1, 2}, {one, one}});
    }
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        u8 seed = 0;
        for (size_t i = 0; i < c.frames.size(); i++) {
            frame_spec f = c.frames[i];
            // A different payload seed per frame makes the checksums differ, so merging cannot
            // depend on equal transport bytes.
            f.seed = seed++;
            (void)receive(ip6_packet(f));
            EXPECT_EQ(held(), c.held_after[i]) << "after frame " << i;
        }
        // The padded frame is not held and arrives ahead of the older one, which waits for this
        // flush. That is why its length, one + 4, comes first in the expected list.
        flush();
        EXPECT_EQ(delivered(), c.delivered);
        rx.drop_all();
    }
    expect_no_leaks();
}

// Held packets whose IPv6 headers sit at another word phase than the new
// one's (other headroom) are compared as closely as those of its phase,
// and each address byte counts at every phase.
TEST_F(ip6_offload_test, address_compare_at_every_header_phase)
{
    frame_spec base;
    frame_spec label = base;
    label.flow = 0x12345;
    const unsigned one = 40 + 108;
    struct phase_case {
        const char *name;
        std::vector<std::pair<frame_spec, unsigned>> frames; // with their headroom
        std::vector<unsigned> held_after;
        std::vector<unsigned> delivered;
    };
    std::vector<phase_case> cases;
    // Behind a 14-byte link header the IPv6 header starts at 78 or 80, two bytes apart within a
    // 4-byte word. Both rooms run the same comparisons.
    for (unsigned room : {64u, 66u}) {
        cases.push_back({"one flow merges", {{base, room}, {base, room}}, {1, 1}, {48 + 2 * 100}});
        // Two neighbouring bytes at each end of both addresses cover the halfwords that a
        // word-wise compare could miss at an uneven start.
        for (int b : {0, 1, 14, 15, 16, 17, 30, 31}) {
            frame_spec other = base;
            other.addr_byte = b;
            cases.push_back({"an address byte differs", {{base, room}, {other, room}}, {1, 2}, {one, one}});
        }
    }
    // The newest held packet has the new one's phase and another flow; the
    // older one another phase.
    frame_spec far = base;
    far.addr_byte = 31;
    // The third frame belongs with the first, which sits at the other phase behind a newer packet.
    // The count stays at 2 and the merged packet of 248 bytes is delivered before the other flow.
    cases.push_back({"a packet of its flow at another phase behind one of its phase",
                     {{base, 64}, {label, 66}, {base, 66}}, {1, 2, 2}, {48 + 2 * 100, one}});
    // Here the older packet differs in the last address byte, so the third frame matches neither
    // and three packets are held.
    cases.push_back({"another flow at another phase behind one of its phase",
                     {{far, 64}, {label, 66}, {base, 66}}, {1, 2, 3}, {one, one, one}});
    cases.push_back({"its flow at the new one's phase behind another phase",
                     {{base, 66}, {label, 64}, {base, 66}}, {1, 2, 2}, {48 + 2 * 100, one}});
    for (const phase_case &c : cases) {
        SCOPED_TRACE(c.name);
        u8 seed = 0;
        for (size_t i = 0; i < c.frames.size(); i++) {
            frame_spec f = c.frames[i].first;
            f.seed = seed++;
            (void)receive(ip6_packet(f), ip_summed_none, 0, c.frames[i].second);
            EXPECT_EQ(held(), c.held_after[i]) << "after frame " << i << " at headroom " << c.frames[i].second;
        }
        flush();
        EXPECT_EQ(delivered(), c.delivered);
        rx.drop_all();
    }
    expect_no_leaks();
}

TEST_F(ip6_offload_test, completion_rewrites_lengths_behind_extension_headers)
{
    frame_spec hbh;
    hbh.ext = ipv6_opt_hdr(IPPROTO_UDP, 1);
    hbh.ext_first = NEXTHDR_HOP;
    for (int i = 0; i < 4; i++) {
        hbh.seed = (u8)i;
        (void)receive(ip6_packet(hbh));
    }
    flush();
    ASSERT_EQ(rx.seen.size(), 1u);
    skbuff *big = rx.seen[0];
    std::vector<u8> v = skb_bytes(big);
    // 40 + 16 + 8 + 400 = 464 bytes. The IPv6 payload length must then read 424 and the UDP length
    // 408, each counted from the end or start of its own header.
    const unsigned total = 56 + 8 + 4 * 100; // headers once, then the payloads
    ASSERT_EQ(v.size(), total);
    EXPECT_EQ(v[4] << 8 | v[5], (int)(total - 40)) << "payload length";
    // The UDP header begins at 56, behind the fixed header and 16 bytes of options, and its length
    // field is 4 bytes in. Completion must step over the options or it would write into them.
    EXPECT_EQ(v[56 + 4] << 8 | v[56 + 5], (int)(total - 56)) << "UDP length after the hop-by-hop header";
    EXPECT_EQ(skb_sinfo(big)->gso_segs, 4);
    EXPECT_EQ(skb_sinfo(big)->gso_type & (SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4), SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4);
}

TEST_F(ip6_offload_test, one_tunnel_level_is_coalesced_and_a_second_is_not)
{
    frame_spec in1;
    in1.tunnels = 1;
    frame_spec in2;
    in2.tunnels = 2;
    for (int i = 0; i < 3; i++) {
        in1.seed = (u8)i;
        EXPECT_NE(receive(ip6_packet(in1)), GRO_NORMAL) << i;
    }
    flush();
    ASSERT_EQ(rx.seen.size(), 1u);
    skbuff *big = rx.seen[0];
    // The two IPv6 headers and the UDP header make 88 bytes and appear once, followed by three
    // payloads: 388.
    EXPECT_EQ(big->len, 88u + 3 * 100);
    EXPECT_TRUE(big->encapsulation);
    EXPECT_TRUE(skb_sinfo(big)->gso_type & SKB_GSO_IPXIP6);
    EXPECT_EQ(big->inner_protocol, cpu_to_be16(ETH_P_IPV6));
    // The inner header starts 40 bytes into the packet. The field holds an offset from head, so
    // the pointer is turned into one.
    EXPECT_EQ(big->inner_net_hdr, (u16)(big->data + 40 - big->head));
    std::vector<u8> v = skb_bytes(big);
    EXPECT_EQ(v[4] << 8 | v[5], (int)big->len - 40) << "outer payload length";
    // Completion runs at both levels: of 388 bytes the outer header must claim 348 and the inner
    // one, whose length field is at 44, must claim 308.
    EXPECT_EQ(v[44] << 8 | v[45], (int)big->len - 80) << "inner payload length";
    rx.drop_all();

    // With a second tunnel level the packets are passed up as they are. Each keeps its three IPv6
    // headers and 108 bytes of UDP, 228 in all, and arrives separately.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(receive(ip6_packet(in2)), GRO_NORMAL) << i;
    flush();
    EXPECT_EQ(delivered(), (std::vector<unsigned>{120 + 108, 120 + 108}));
}

TEST_F(ip6_offload_test, the_fifteenth_nested_receive_flushes)
{
    ASSERT_EQ(inet6_add_offload(&spare_record, SPARE), 0);
    const bytes pkt = ipv6_hdr(SPARE, 8);
    // The level counts in its own four bits: the unused top value wraps
    // without touching the marks beside it.
    struct level_case {
        unsigned before, after;
        bool handed_on;
    };
    // At 13 the packet is handed on and the level becomes 14. At 14 it is flushed and the level
    // stays. At 15 the four-bit counter wraps to 0 and the packet is handed on, which fixes the
    // test as one for a single value, not a range.
    for (const level_case &c : {level_case{13, 14, true}, level_case{14, 14, false}, level_case{15, 0, true}}) {
        SCOPED_TRACE(c.before);
        spare_calls = 0;
        skbuff *skb = from_bytes(cat({pkt, bytes(8, 0)}));
        skb->dev = dev;
        gro_control_block *cb = skb_gro_cb(skb);
        memset(cb, 0, sizeof *cb);
        cb->recursion_counter = (u16)c.before;
        // These marks share storage with the counter or lie near it. They are set to non-zero
        // values so that a carry or a wide write would change them.
        cb->is_flist = 1;
        cb->csum_cnt = 2;
        cb->encap_mark = 1;
        LIST_HEAD(head);
        // Called directly with no held packets, without the device layer, so the control block
        // must be filled in by hand beforehand.
        EXPECT_EQ(ipv6_gro_receive(&head, skb), nullptr);
        EXPECT_EQ(spare_calls, c.handed_on ? 1 : 0);
        EXPECT_EQ(cb->flush, c.handed_on ? 0 : 1);
        EXPECT_EQ(cb->proto, SPARE);
        EXPECT_EQ(cb->recursion_counter, c.after);
        EXPECT_EQ(cb->is_atomic, 1);
        EXPECT_EQ(cb->is_flist, 1);
        EXPECT_EQ(cb->csum_cnt, 2);
        EXPECT_EQ(cb->encap_mark, 1);
        EXPECT_EQ(cb->is_ipv6, 0);
        EXPECT_EQ(cb->same_flow, 0);
        kfree_skb(skb);
    }
    EXPECT_EQ(inet6_del_offload(&spare_record, SPARE), 0);
    expect_no_leaks();
}

// The usual packet's path and the general receive on the same inputs:
// the result, the next layer's call, and every field of the new packet
// and of the held ones, including the turns that leave the usual path
// (headers to pull, extension headers, no record, an odd address, a held
// packet of another phase, a complete sum, the nesting limit).
TEST_F(ip6_offload_test, usual_path_matches_the_general_receive)
{
    ASSERT_EQ(inet6_add_offload(&spare_record, SPARE), 0);
    const bytes plain = cat({ipv6_hdr(SPARE, 8), bytes(8, 0x5a)});
    // Returns the plain packet with some bits of one byte flipped. Byte 1 holds class bits above
    // and label bits below, 6 is the next header, 7 the hop limit, 8 the first source byte and 39
    // the last destination byte.
    auto with = [&](unsigned at, u8 x) {
        bytes b = plain;
        b[at] ^= x;
        return b;
    };
    struct held_spec {
        bytes pkt;
        unsigned headroom = 64;
    };
    struct rx_case {
        const char *name;
        bytes pkt;
        std::vector<held_spec> held;
        // A non-zero linear size keeps that many bytes in the linear area. With 20, half of the
        // 40-byte header lies outside it and has to be pulled before it can be read.
        unsigned headroom = 64, linear = 0;
        bool csum_valid = false, atomic = false;
        unsigned level = 0;
    };
    // The payload length of 16 covers 8 bytes of hop-by-hop header and 8 of data. The next header
    // names SPARE, so the packet still ends at the counting record.
    const bytes hop = cat({ipv6_hdr(NEXTHDR_HOP, 16), ipv6_opt_hdr(SPARE), bytes(8, 1)});
    const rx_case cases[] = {
        {"one held packet of the flow", plain, {{plain}}},
        {"held packets of other flows and a class change", plain,
         {{with(1, 0x01)}, {with(8, 0x80)}, {with(39, 0x01)}, {with(7, 0x01)}, {with(1, 0x10)}, {plain}}},
        {"a wrong payload length flushes", cat({plain, bytes(4, 0)}), {{plain}}},
        {"another next header or hop limit", plain, {{with(6, 0x01)}, {with(7, 0x80)}, {plain}}},
        {"another next header on the other halfword", plain, {{with(6, 0x80), 66}, {plain, 66}}, 66},
        {"atomic held packets lose their identifier mark", plain, {{plain}, {plain}}, 64, 0, false, true},
        {"held packets of another phase", plain, {{plain}, {with(8, 0x80), 66}, {with(1, 0x10)}, {plain, 66}}, 64, 0,
         false, true},
        {"on the other halfword", plain, {{plain, 66}, {with(20, 4), 66}}, 66},
        {"an odd address", plain, {{plain, 65}}, 65},
        {"headers to pull", plain, {{plain}}, 64, 20},
        {"a complete sum", plain, {{plain}}, 64, 0, true},
        {"the nesting limit", plain, {{plain}}, 64, 0, false, false, 14},
        {"a complete sum at the nesting limit", plain, {{plain}}, 64, 0, true, false, 14},
        {"extension headers", hop, {{hop}}},
        {"no record", cat({ipv6_hdr(254, 8), bytes(8, 0)}), {{plain}}},
    };
    // Holds everything observable after one receive, copied out before the packets are freed.
    // Offsets are stored relative to head, as each run allocates its own packets and raw addresses
    // would differ.
    struct outcome {
        skbuff *ret;
        int calls;
        std::vector<u8> cb;
        unsigned data, net, trans, len;
        std::vector<std::vector<u8>> held_cbs;
    };
    auto cb_bytes = [](skbuff *skb) {
        const u8 *c = reinterpret_cast<const u8 *>(skb_gro_cb(skb));
        return std::vector<u8>(c, c + sizeof(gro_control_block));
    };
    // Builds the same starting state for either function and returns the outcome. Nothing is
    // shared between two runs, so a change made by the first cannot hide a difference in the
    // second.
    auto run = [&](const rx_case &c, skbuff *(*fn)(list_head *, skbuff *)) {
        LIST_HEAD(head);
        std::vector<skbuff *> held;
        for (const held_spec &h : c.held) {
            skbuff *p = from_bytes(h.pkt, h.headroom);
            gro_control_block *pcb = skb_gro_cb(p);
            memset(pcb, 0, sizeof *pcb);
            // Each held packet starts as a candidate with its identifier mark set. The receive can
            // then be seen clearing them, whereas from zero a clear would leave no trace.
            pcb->same_flow = 1;
            pcb->flush_id = 1;
            // The cast relies on the packet beginning with its list links. Tail insertion keeps
            // the held packets in the order of the table, which the later index checks need.
            list_add_tail(reinterpret_cast<list_head *>(p), &head);
            held.push_back(p);
        }
        skbuff *skb = from_bytes(c.pkt, c.headroom, c.linear);
        skb->dev = dev;
        gro_control_block *cb = skb_gro_cb(skb);
        memset(cb, 0, sizeof *cb);
        // Preset values such as this length and the sum below are chosen to be noticed: if one
        // path resets or adjusts them and the other does not, the byte comparison fails.
        cb->frag0_len = 12;
        cb->recursion_counter = (u16)c.level;
        cb->is_atomic = c.atomic;
        cb->csum_valid = c.csum_valid;
        cb->csum = 0x1234fedc;
        cb->is_flist = 1;
        spare_calls = 0;
        // Braced initializers are evaluated from left to right, so fn runs before the call count,
        // the control block and the offsets are read. Written as ordinary function arguments the
        // order would not be guaranteed.
        outcome o{fn(&head, skb), spare_calls, cb_bytes(skb), (unsigned)(skb->data - skb->head), skb->net_hdr,
                  skb->trans_hdr, skb->len, {}};
        for (skbuff *p : held) {
            o.held_cbs.push_back(cb_bytes(p));
            kfree_skb(p);
        }
        kfree_skb(skb);
        return o;
    };
    for (const rx_case &c : cases) {
        SCOPED_TRACE(c.name);
        const outcome fast = run(c, ipv6_gro_receive), general = run(c, ipv6_gro_receive_general);
        EXPECT_EQ(fast.ret, general.ret);
        EXPECT_EQ(fast.calls, general.calls);
        EXPECT_EQ(fast.cb, general.cb);
        EXPECT_EQ(fast.data, general.data);
        EXPECT_EQ(fast.net, general.net);
        EXPECT_EQ(fast.trans, general.trans);
        EXPECT_EQ(fast.len, general.len);
        EXPECT_EQ(fast.held_cbs, general.held_cbs);
    }
    // The cases reach what they name: a handed-on packet, flushed held
    // packets and one left alone.
    EXPECT_EQ(run(cases[0], ipv6_gro_receive).calls, 1);
    // Case 11 is the nesting limit with level 14, where the packet is flushed instead of handed
    // on. Reordering the table would change what these indexes pick.
    EXPECT_EQ(run(cases[11], ipv6_gro_receive).calls, 0);
    const outcome flows = run(cases[1], ipv6_gro_receive);
    ASSERT_EQ(flows.held_cbs.size(), 6u);
    // The last held packet equals the new one, so its control block is the reference for a match.
    // Any other flow or class must leave a block that differs from it.
    std::vector<u8> alone = flows.held_cbs[5];
    EXPECT_NE(flows.held_cbs[0], alone) << "a flow label change is another flow";
    EXPECT_NE(flows.held_cbs[4], alone) << "a class change flushes";
    const outcome next = run(cases[3], ipv6_gro_receive);
    ASSERT_EQ(next.held_cbs.size(), 3u);
    EXPECT_NE(next.held_cbs[0], next.held_cbs[2]) << "a next header change is another flow";
    EXPECT_NE(next.held_cbs[1], next.held_cbs[2]) << "a hop limit change is another flow";
    EXPECT_EQ(inet6_del_offload(&spare_record, SPARE), 0);
    expect_no_leaks();
}

TEST_F(ip6_offload_test, completion_without_a_complete_handler_warns)
{
    ASSERT_EQ(inet6_add_offload(&spare_record, SPARE), 0);
    // SPARE has a record without a complete handler and 252 has no record. Both must end in the
    // same warning and -ENOSYS.
    for (u8 proto : {SPARE, (u8)252}) {
        SCOPED_TRACE(proto);
        skbuff *skb = from_bytes(cat({ipv6_hdr(proto, 8), bytes(8, 0)}));
        seam_log_clear();
        EXPECT_EQ(ipv6_gro_complete(skb, 0), -ENOSYS);
        EXPECT_NE(std::string(seam_log()).find("WARNING"), std::string::npos);
        kfree_skb(skb);
    }
    EXPECT_EQ(inet6_del_offload(&spare_record, SPARE), 0);
}

TEST_F(ip6_offload_test, udp_fragmentation_writes_running_offsets)
{
    // The length includes the 8-byte UDP header, which is cut like payload: 1000, 1000 and 600
    // bytes. The size is a multiple of 8, as fragment offsets count in units of 8.
    const unsigned mss = 1000, len = 2600; // three fragments
    seam_key_random = true; // identifications from the seam's generator
    // The 8-byte fragment header has to be inserted behind the IPv6 header. With 64 bytes of
    // headroom there is space to move the front; with 0 the space must be made.
    for (unsigned headroom : {64u, 0u}) {
        SCOPED_TRACE(headroom);
        frame_spec s;
        s.payload = len - 8;
        s.csum = false;
        const bytes pkt = ip6_packet(s);
        skbuff *skb = gso_packet(pkt, 48, mss, SKB_GSO_UDP, headroom);
        skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
        unsigned i = 0, at = 0;
        u32 ident = 0;
        std::vector<u8> joined;
        for (skbuff *seg = segs; seg; seg = seg->next, i++) {
            SCOPED_TRACE(i);
            std::vector<u8> v = skb_bytes(seg);
            const unsigned chunk = i < 2 ? mss : len - 2 * mss;
            // Per fragment: link header, 40 bytes of IPv6, 8 of fragment header and the chunk. The
            // UDP header is inside the first chunk.
            ASSERT_EQ(v.size(), ETH_HLEN + 48u + chunk);
            const u8 *ip = v.data() + ETH_HLEN, *fh = ip + 40;
            EXPECT_EQ(ip[6], NEXTHDR_FRAGMENT);
            EXPECT_EQ(ip[4] << 8 | ip[5], (int)(8 + chunk)) << "payload length";
            EXPECT_EQ(fh[0], IPPROTO_UDP);
            // Multiples of 8 leave the low three bits free, so the byte offset can be written as
            // it is and the more-fragments bit added: 0 | 1 = 1, 1000 | 1 = 1001, and 2000 for the
            // last.
            EXPECT_EQ(fh[2] << 8 | fh[3], (int)(at | (i < 2 ? IP6_MF : 0))) << "offset and more-fragments";
            const u32 id = (u32)(fh[4] << 24 | fh[5] << 16 | fh[6] << 8 | fh[7]);
            if (i == 0)
                ident = id;
            EXPECT_EQ(id, ident) << "one identification";
            EXPECT_NE(id, 0u);
            joined.insert(joined.end(), fh + 8, fh + 8 + chunk);
            at += chunk;
        }
        EXPECT_EQ(i, 3u);
        ASSERT_EQ(joined.size(), len);
        // The whole datagram's checksum sits in the first fragment.
        EXPECT_EQ(fold(sum16(joined.data(), len, pseudo6(pkt.data(), len, IPPROTO_UDP))), 0xffff);
        // The first 8 bytes are skipped because segmentation filled in the checksum there.
        // Everything behind the UDP header must come back unchanged.
        EXPECT_EQ(memcmp(joined.data() + 8, pkt.data() + 48, len - 8), 0);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
    seam_key_random = false;
    expect_no_leaks();
}

TEST_F(ip6_offload_test, refused_segmentation)
{
    struct refusal {
        const char *name;
        bytes pkt;
        unsigned hdrs;
        u32 type;
        long err;
    };
    frame_spec udp;
    udp.payload = 3000;
    frame_spec tcp = udp;
    tcp.proto = IPPROTO_TCP;
    frame_spec in6 = udp;
    in6.tunnels = 1;
    // Each row pairs a packet with a type that does not allow its protocol. For the tunnel the UDP
    // type is fitting and the tunnel bit is the wrong one, so the refusal comes from the
    // IPv6-in-IPv6 check.
    const std::vector<refusal> cases = {
        {"a final protocol without a record", ipv6_hdr(SPARE, 3000), 40, SKB_GSO_UDP_L4, -EPROTONOSUPPORT},
        {"UDP without a UDP type", ip6_packet(udp), 48, SKB_GSO_TCPV6, -EINVAL},
        {"TCP without the TCP-over-IPv6 type", ip6_packet(tcp), 60, SKB_GSO_UDP_L4, -EINVAL},
        {"IPv6 in IPv6 without the IPv6-tunnel type", ip6_packet(in6), 88, SKB_GSO_UDP_L4 | SKB_GSO_IPXIP4, -EINVAL},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        bytes pkt = c.pkt;
        // The first row supplies a header alone and is filled with zeros to 3040 bytes, so its
        // size matches the payload length it claims. The others are already long enough.
        if (pkt.size() < c.hdrs + 3000)
            pkt.resize(c.hdrs + 3000);
        skbuff *skb = gso_packet(pkt, c.hdrs, 1000, c.type);
        skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG, true);
        EXPECT_EQ(PTR_ERR(segs), c.err);
        kfree_skb(skb);
    }
    // Short of an IPv6 header.
    skbuff *skb = gso_packet(bytes(30, 0x60), 30, 10, SKB_GSO_UDP_L4);
    EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, NETIF_F_SG, true)), -EINVAL);
    kfree_skb(skb);
    // The tunnel records check their own bits.
    skb = gso_packet(ip6_packet(udp), 48, 1000, SKB_GSO_UDP_L4);
    // The tunnel records are called directly and expect the data to start at the IPv6 header, a
    // step the segmentation entry would have done.
    __skb_pull(skb, ETH_HLEN);
    EXPECT_EQ(PTR_ERR(ip4in6_gso_segment(skb, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(ip6in6_gso_segment(skb, 0)), -EINVAL);
    // The added bit allows tunnels inside IPv6. IPv6 inside IPv4 needs another one, so ip6in4 must
    // still refuse the packet.
    skb_sinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
    EXPECT_EQ(PTR_ERR(ip6in4_gso_segment(skb, 0)), -EINVAL);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(ip6_offload_test, tcp_segmentation_seeds_the_checksum_and_fixes_payload_lengths)
{
    frame_spec s;
    s.proto = IPPROTO_TCP;
    s.payload = 2500;
    s.csum = false;
    s.ext = ipv6_opt_hdr(IPPROTO_TCP);
    s.ext_first = NEXTHDR_HOP;
    const bytes pkt = ip6_packet(s);
    // The 68 header bytes are 40 of IPv6, 8 of hop-by-hop options and 20 of TCP.
    skbuff *skb = gso_packet(pkt, 68, 1000, SKB_GSO_TCPV6);
    skb->ip_summed = ip_summed_none;
    skbuff *segs = __skb_gso_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM, true);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
    EXPECT_EQ(tcp_offload_fake.gso_calls, 1);
    const u8 *th = skb_transport_header(skb);
    EXPECT_EQ(th - skb_network_header(skb), 48) << "the hop-by-hop header was stepped over";
    EXPECT_EQ(skb->ip_summed, ip_summed_partial);
    EXPECT_EQ(skb->csum_offset, 16);
    // The sum covers the addresses, the whole 2520-byte TCP length and the protocol. It is stored
    // folded but not complemented, because whoever completes a partial checksum adds the data to
    // it and complements at the end.
    EXPECT_EQ(th[16] << 8 | th[17], fold(pseudo6(pkt.data(), 20 + 2500, IPPROTO_TCP)));
    const unsigned want[] = {1000, 1000, 500};
    unsigned i = 0;
    for (skbuff *seg = segs; seg; seg = seg->next, i++) {
        ASSERT_LT(i, 3u);
        const u8 *ip = skb_mac_header(seg) + ETH_HLEN;
        EXPECT_EQ(skb_network_header(seg), ip);
        // Each segment's payload length is rewritten to cover the options and TCP header plus its
        // own data: 1028, 1028 and 528. The original value would claim 2528 for each.
        EXPECT_EQ(ip[4] << 8 | ip[5], (int)(8 + 20 + want[i])) << i;
    }
    EXPECT_EQ(i, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
    expect_no_leaks();
}

TEST_F(ip6_offload_test, tcp_coalescing_checks_the_checksum_and_seeds_completion)
{
    frame_spec tcp;
    tcp.proto = IPPROTO_TCP;
    tcp.ext = ipv6_opt_hdr(IPPROTO_TCP);
    tcp.ext_first = NEXTHDR_HOP;
    for (int i = 0; i < 3; i++)
        (void)receive(ip6_packet(tcp));
    flush();
    // Three frames reach the core, but completion runs once, on the merged packet.
    EXPECT_EQ(tcp_offload_fake.gro_calls, 3);
    ASSERT_EQ(rx.seen.size(), 1u);
    skbuff *big = rx.seen[0];
    EXPECT_EQ(tcp_offload_fake.complete_calls, 1);
    EXPECT_EQ(tcp_offload_fake.last_complete, big);
    EXPECT_TRUE(skb_sinfo(big)->gso_type & SKB_GSO_TCPV6);
    std::vector<u8> v = skb_bytes(big);
    ASSERT_EQ(v.size(), 48u + 20 + 3 * 100);
    const u8 *th = v.data() + 48;
    // The length is that of the merged TCP part, 20 + 300 = 320, so the seed must be made after
    // the merge and not taken from the first frame.
    EXPECT_EQ(th[16] << 8 | th[17], fold(pseudo6(v.data(), (unsigned)v.size() - 48, IPPROTO_TCP)))
        << "the seed: the pseudo-header sum, not complemented";
    rx.drop_all();

    // A bad checksum never reaches the core; nor does TCP behind a fragment header.
    frame_spec bad = tcp;
    bad.bad_csum = true;
    frame_spec frag = tcp;
    frag.ext = ipv6_frag_hdr(IPPROTO_TCP, 0);
    frag.ext_first = NEXTHDR_FRAGMENT;
    // Clears the counts of the good frames, so that the 0 expected below speaks for these two
    // packets alone.
    tcp_offload_fake = {};
    EXPECT_EQ(receive(ip6_packet(bad)), GRO_NORMAL);
    EXPECT_EQ(receive(ip6_packet(frag)), GRO_NORMAL);
    flush();
    EXPECT_EQ(tcp_offload_fake.gro_calls, 0);
    EXPECT_EQ(rx.seen.size(), 2u);
}

} // namespace
