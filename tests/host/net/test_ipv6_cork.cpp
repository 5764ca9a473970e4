// IPv6 corking and output fragmentation: the cork geometry with and
// without extension headers, fragments cut by copying over a table of
// MTUs and lengths (offsets, identification, more flag, last size), the
// fragment-list way that sends the corked buffers themselves, the refusal
// of a datagram that may not be fragmented, and the corked queue's sizes,
// probe, jumbo refusal and flush.
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "ip6_fib_start.h"
#include "seam/seam_keys.h"
#include <net/ipv6.h>
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <net/rawv6.h>
#include <net/ip6_route.h>
#include <net/netns_ipv6.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

using bytes_t = std::vector<u8>;

// Holds copies of the packet bytes, so the contents stay readable after collect has freed the
// buffers.
std::vector<bytes_t> frags;
// These pointers refer to buffers already freed by the time a test looks at them. Compare them for
// identity and do not dereference them.
std::vector<skbuff *> frag_skbs;

// Stands in for the transmit step and takes over each fragment it is handed. The bytes must be
// copied before kfree_skb, and the return of 0 lets the fragmenter go on to the next piece.
int collect(net_namespace *, sock *, skbuff *skb)
{
    frags.push_back(skb_bytes(skb));
    frag_skbs.push_back(skb);
    kfree_skb(skb);
    return 0;
}

TEST(Ipv6CorkGeometry, header_room_and_limits)
{
    alignas(8) u8 area[sizeof(ipv6_opt_set)] = {};
    auto *opt = reinterpret_cast<ipv6_opt_set *>(area);
    opt->opt_nflen = 8;  // a hop-by-hop header
    opt->opt_flen = 16; // destination options after the fragment header
    // maxfraglen is the MTU's room after the headers, rounded down to 8 bytes, plus the headers,
    // less 8 for the fragment header. For 1283: 1243 rounds to 1240, and 1240 + 40 - 8 = 1272.
    // With opt, fragheaderlen is 40 + 8 and headersize is 40 + 8 + 16 = 64. The 65575 is a
    // 65535-byte payload plus the 40-byte header; without ignore_df the MTU itself is the limit.
    const struct {
        unsigned int mtu;
        const ipv6_opt_set *opt;
        bool ignore_df;
        unsigned int fragheaderlen, maxfraglen, headersize, maxnonfragsize;
    } cases[] = {
        {1500, nullptr, true, 40, 1488, 40, 65575},
        {1500, nullptr, false, 40, 1488, 40, 1500},
        {1280, nullptr, true, 40, 1272, 40, 65575},
        {1500, opt, true, 48, 1488, 64, 65575},
        {1283, nullptr, false, 40, 1272, 40, 1283}, // 8-byte alignment of the data
        {1281, opt, true, 48, 1272, 64, 65575},
    };
    for (const auto &c : cases) {
        const ip6_cork_geometry g = ip6_cork_geometry_of(c.mtu, c.opt, c.ignore_df);
        EXPECT_EQ(g.fragheaderlen, c.fragheaderlen) << c.mtu;
        EXPECT_EQ(g.maxfraglen, c.maxfraglen) << c.mtu;
        EXPECT_EQ((g.maxfraglen - g.fragheaderlen + 8) % 8, 0u) << "fragment data on 8-byte boundaries";
        EXPECT_EQ(g.headersize, c.headersize) << c.mtu;
        EXPECT_EQ(g.maxnonfragsize, c.maxnonfragsize) << c.mtu;
    }
}

// Fixture with one device and one route whose MTU the tests change through idev.settings.mtu6. The
// route points at idev, so a new value takes effect without touching the device.
class Ipv6FragOut : public path_env {
public:
    static void SetUpTestSuite() { ipv6_net_host_start(); }

    net_device *dev = nullptr;
    ipv6_route *rt = nullptr;
    inet6_dev idev{};

    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        dev->nd_net = &init_net;
        dev->ifindex = 5;
        dev->mtu = 1500;
        rt = ip6_test_reject_route(0);
        rt->dst.dev = dev;
        dst_init_metrics(&rt->dst, dst_default_metrics.metrics, true);
        idev.settings.mtu6 = 1500;
        rt->rt6i_idev = &idev;
        frags.clear();
        frag_skbs.clear();
        seam_key_random = true;
        memset(ipv6_net(&init_net)->ip_stats, 0, sizeof(ipv6_net(&init_net)->ip_stats));
        // Taken last, so the device and route made above belong to the baseline and only what a
        // test leaves behind counts as a leak.
        live_before = seam_live_objects();
    }
    void TearDown() override
    {
        seam_key_random = false;
        frags.clear();
        // Compared before the base class tears down, while the objects counted in live_before are
        // still in place.
        expect_no_leaks();
        path_env::TearDown();
        ip6_rcu_settle();
    }

    // An IPv6 packet (data at its header) with a UDP payload of len bytes,
    // optionally after an 8-byte hop-by-hop header.
    skbuff *packet(unsigned int len, bool hop = false)
    {
        const unsigned int hlen = 40 + (hop ? 8 : 0);
        skbuff *skb = alloc_skb(64 + hlen + len, GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        // The payload length covers the extension header too: 4000 bytes behind a hop-by-hop
        // header give 4008.
        h->payload_len = cpu_to_be16((u16)(hlen - 40 + len));
        h->nexthdr = hop ? NEXTHDR_HOP : NEXTHDR_UDP;
        h->hop_limit = 64;
        EXPECT_EQ(in6_pton("2001:db8::1", -1, h->saddr.s6_addr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton("2001:db8::2", -1, h->daddr.s6_addr, -1, nullptr), 1);
        if (hop) {
            // Length byte 0 means 8 bytes in all: two of header, two of PadN type and length, and
            // four of padding.
            const u8 opts[8] = {NEXTHDR_UDP, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
            skb_put_data(skb, opts, 8);
        }
        u8 *d = static_cast<u8 *>(skb_put(skb, len));
        for (unsigned int i = 0; i < len; i++)
            d[i] = pattern_byte(i);
        skb->dev = dev;
        // Lets the packet be fragmented; the refusal test clears it again.
        skb->df_ignore = 1;
        // The packet gets a route reference of its own, which goes when the packet is freed.
        // Without the hold, freeing it would drop the fixture's reference.
        dst_hold(&rt->dst);
        skb_dst_set(skb, &rt->dst);
        return skb;
    }

    // The fragments in frags, checked against a datagram of len payload
    // bytes after hlen bytes of unfragmentable headers.
    void expect_fragments(unsigned int mtu, unsigned int len, unsigned int hlen, const char *what)
    {
        // A failed ASSERT here returns from this helper only; the calling test goes on.
        ASSERT_FALSE(frags.empty()) << what;
        // Data bytes in a full fragment, after the headers and the 8-byte fragment header, rounded
        // down to 8. For 1283 and 40 this is 1235, so 1232; for 1280 and 48 it is 1224.
        const unsigned int room = ((mtu - hlen - 8) & ~7u);
        // Payload put back together so far. Its size is also the offset the next fragment must
        // carry, so a gap, an overlap or a wrong order shows up at once.
        bytes_t joined;
        u32 id = 0;
        for (size_t i = 0; i < frags.size(); i++) {
            const bytes_t &f = frags[i];
            ASSERT_LE(f.size(), mtu) << what << " fragment " << i;
            EXPECT_EQ(get_unaligned_be16(&f[4]), f.size() - 40) << "payload length";
            const u8 *fh = &f[hlen];
            // The byte naming the next header now names the fragment header.
            EXPECT_EQ(hlen == 40 ? f[6] : f[40], NEXTHDR_FRAGMENT) << what;
            EXPECT_EQ(fh[0], NEXTHDR_UDP) << what;
            const u16 word = get_unaligned_be16(fh + 2);
            const u32 this_id = get_unaligned_be32(fh + 4);
            if (i == 0)
                id = this_id;
            EXPECT_NE(this_id, 0u);
            EXPECT_EQ(this_id, id) << "one identification for all";
            // The offset counts 8-byte units but sits three bits up in the field, so masking the
            // low bits gives the offset in bytes without a shift.
            EXPECT_EQ((unsigned int)(word & 0xfff8), joined.size()) << what << " offset of " << i;
            const bool last = i + 1 == frags.size();
            EXPECT_EQ((word & 1) != 0, !last) << what << " more flag of " << i;
            const size_t data = f.size() - hlen - 8;
            if (!last) {
                EXPECT_EQ(data % 8, 0u) << what;
                EXPECT_EQ(data, room) << what << " full fragments fill the room";
            }
            joined.insert(joined.end(), f.begin() + hlen + 8, f.end());
        }
        ASSERT_EQ(joined.size(), len) << what;
        for (unsigned int i = 0; i < len; i++)
            ASSERT_EQ(joined[i], pattern_byte(i)) << what << " byte " << i;
        // Rounded-up division: 2465 bytes with a room of 1232 need three fragments, 2464 need two.
        EXPECT_EQ(frags.size(), (len + room - 1) / room) << what;
    }
    static u64 stat(int field) { return ipv6_net(&init_net)->ip_stats[field]; }
};

TEST_F(Ipv6FragOut, copied_fragments_over_mtus_and_lengths)
{
    // The lengths sit around the edges: 2464 fills two fragments exactly and 2465 leaves one byte
    // for a third. 1453 with its header is 1493 bytes and would fit in 1500, but the fragmenter is
    // called directly and still cuts it, into 1448 and 5.
    const struct {
        unsigned int mtu, len;
        bool hop;
    } cases[] = {
        {1280, 1241, false}, {1280, 1232 * 2, false}, {1280, 1232 * 2 + 1, false}, {1500, 3000, false},
        {1500, 1453, false}, {1280, 4000, true},      {9000, 20000, false},       {1283, 2000, false},
    };
    for (const auto &c : cases) {
        idev.settings.mtu6 = (int)c.mtu;
        frags.clear();
        // Taken per case because the counters run on through the loop. Creates go up once per
        // fragment, oks once per datagram.
        const u64 creates = stat(IPSTATS_MIB_FRAGCREATES), oks = stat(IPSTATS_MIB_FRAGOKS);
        skbuff *skb = packet(c.len, c.hop);
        ASSERT_EQ(ip6_output_fragment(&init_net, nullptr, skb, collect), 0) << c.mtu << "/" << c.len;
        expect_fragments(c.mtu, c.len, c.hop ? 48 : 40, "copied");
        EXPECT_EQ(stat(IPSTATS_MIB_FRAGCREATES) - creates, frags.size());
        EXPECT_EQ(stat(IPSTATS_MIB_FRAGOKS) - oks, 1u);
    }
}

TEST_F(Ipv6FragOut, a_datagram_that_may_not_be_fragmented_is_refused)
{
    skbuff *skb = packet(2000);
    skb->df_ignore = 0;
    const u64 fails = stat(IPSTATS_MIB_FRAGFAILS);
    // The packet is consumed on refusal as well, so the test does not free it; the leak check in
    // TearDown would show one left over.
    EXPECT_EQ(ip6_output_fragment(&init_net, nullptr, skb, collect), -EMSGSIZE);
    EXPECT_TRUE(frags.empty());
    EXPECT_EQ(stat(IPSTATS_MIB_FRAGFAILS) - fails, 1u);
}

// The corked side: a socket of the echo-socket layout.
class Ipv6Cork : public Ipv6FragOut {
public:
    proto prot{};
    sock *sk = nullptr;
    ipv6_flow_key fl6{};
    // Longer than the largest append, 65536 bytes, so copy_bytes stays inside it.
    std::vector<u8> src = std::vector<u8>(70000);

    // Source callback for ip6_append_data. It copies from the given start plus offset and adds the
    // block to the running checksum; odd tells csum_block_add where the block falls, since a block
    // at an odd position has its sum's bytes swapped.
    static int copy_bytes(void *from, char *to, int offset, int len, int odd, skbuff *skb)
    {
        const u8 *s = static_cast<const u8 *>(from) + offset;
        memcpy(to, s, (size_t)len);
        skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), (size_t)odd);
        return 0;
    }

    void SetUp() override
    {
        Ipv6FragOut::SetUp();
        for (size_t i = 0; i < src.size(); i++)
            src[i] = pattern_byte(i);
        prot.obj_size = sizeof(raw6_socket);
        sk = sk_alloc(&init_net, 10, GFP_KERNEL, &prot, 1);
        sock_init_data(nullptr, sk);
        sk->sk_protocol = NEXTHDR_UDP;
        // Must be set before the next line, as inet6_sk reads this pointer.
        inet_sk(sk)->pinet6 = inet6_sk_slot(sk);
        ipv6_sock_info *np = inet6_sk(sk);
        // No hop limit on the socket, so the route's is used; the first corked test expects 64.
        np->hop_limit = -1;
        np->mcast_hops = 1;
        np->pmtudisc = IPV6_PMTUDISC_WANT;
        fl6.flowi6_proto = NEXTHDR_UDP;
        EXPECT_EQ(in6_pton("2001:db8::1", -1, fl6.saddr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton("2001:db8::2", -1, fl6.daddr, -1, nullptr), 1);
    }
    void TearDown() override
    {
        // A test may stop with data still corked. The queue goes first, then the socket, and both
        // before the base TearDown counts leaks, because the socket was made after the baseline.
        ip6_flush_pending_frames(sk);
        sock_put(sk);
        Ipv6FragOut::TearDown();
    }

    // length includes transhdrlen. from moves the start within src, so a second append can carry
    // on the same byte pattern where the first ended.
    int append(int length, int transhdrlen, unsigned int flags, int from = 0)
    {
        ipcm6_cookie ipc6;
        ipcm6_init(&ipc6);
        return ip6_append_data(sk, copy_bytes, src.data() + from, length, transhdrlen, &ipc6, &fl6, &rt->dst,
                               flags);
    }
};

TEST_F(Ipv6Cork, corked_buffers_leave_as_the_fragments_themselves)
{
    // 3000 bytes over 1500: the buffers end at the fragment boundaries.
    // No transport header: every payload byte comes from the source.
    ASSERT_EQ(append(1000, 0, MSG_MORE_FLAG), 0);
    ASSERT_EQ(append(2000, 0, 0, 1000), 0);
    EXPECT_EQ(ip6_corked_length(sk), 3000);
    // A buffer holds at most 1488 - 40 = 1448 payload bytes, so 3000 splits into 1448, 1448 and
    // 104.
    ASSERT_EQ(skb_queue_len(&sk->sk_write_queue), 3u);
    // The queue is a ring whose head is the list itself, so the walk ends on reaching the head.
    for (skbuff *b = sk->sk_write_queue.next; b != reinterpret_cast<skbuff *>(&sk->sk_write_queue); b = b->next) {
        EXPECT_LE(b->len, 1488u);
        EXPECT_GE(skb_headroom(b), 8u) << "room for the fragment header";
    }
    skbuff *skb = ip6_cork_finish(sk);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ip6_corked_length(sk), 0);
    EXPECT_EQ(skb->len, 3040u);
    EXPECT_EQ(ipv6_hdr(skb)->nexthdr, NEXTHDR_UDP);
    EXPECT_EQ(ipv6_hdr(skb)->hop_limit, 64) << "the route's hop limit";
    EXPECT_TRUE(skb->df_ignore);
    ASSERT_NE(skb_sinfo(skb)->fraglist, nullptr);
    // Gathered before sending, since collect frees the buffers and the chain cannot be walked
    // afterwards.
    std::vector<skbuff *> members = {skb};
    for (skbuff *m = skb_sinfo(skb)->fraglist; m; m = m->next)
        members.push_back(m);
    ASSERT_EQ(ip6_output_fragment(&init_net, sk, skb, collect), 0);
    EXPECT_EQ(frag_skbs, members) << "the fragment-list way sends the buffers, no copy";
    expect_fragments(1500, 3000, 40, "corked");
}

TEST_F(Ipv6Cork, datagrams_get_an_automatic_label_unless_the_socket_opts_out)
{
    auto label_of = [](skbuff *skb) {
        EXPECT_NE(skb, nullptr);
        // The first word of the header holds four bits of version, eight of traffic class and
        // twenty of flow label.
        const u32 word = get_unaligned_be32(ipv6_hdr(skb));
        kfree_skb(skb);
        return word;
    };
    ASSERT_EQ(append(100, 0, 0), 0);
    const u32 first = label_of(ip6_cork_finish(sk));
    EXPECT_EQ(first >> 28, 6u);
    EXPECT_NE(first & 0xfffff, 0u) << "a flow without a label gets one";
    ASSERT_EQ(append(200, 0, 0), 0);
    EXPECT_EQ(label_of(ip6_cork_finish(sk)), first) << "the same flow, the same label";

    // A label of the flow's own is sent as it is.
    fl6.flowlabel = cpu_to_be32(0x12345);
    ASSERT_EQ(append(100, 0, 0), 0);
    EXPECT_EQ(label_of(ip6_cork_finish(sk)) & 0xfffff, 0x12345u);

    // IPV6_AUTOFLOWLABEL 0: no label.
    fl6.flowlabel = 0;
    inet6_sk(sk)->autoflowlabel = 0;
    inet6_sk(sk)->autoflowlabel_set = 1;
    ASSERT_EQ(append(100, 0, 0), 0);
    EXPECT_EQ(label_of(ip6_cork_finish(sk)) & 0xfffff, 0u);
}

TEST_F(Ipv6Cork, probe_jumbo_and_flush)
{
    EXPECT_EQ(append(100, 8, MSG_PROBE_FLAG), 0);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue)) << "a probe appends nothing";

    // Without the jumbo option no payload passes 65535 bytes.
    EXPECT_EQ(append(65536, 8, 0), -EMSGSIZE);
    EXPECT_EQ(ip6_corked_length(sk), 0);
    ip6_flush_pending_frames(sk);
    // 65535 is accepted although the MTU is 1500, because this mode allows fragmenting. It stays
    // corked so that the next single byte crosses the limit.
    EXPECT_EQ(append(65535, 8, MSG_MORE_FLAG), 0);
    EXPECT_EQ(append(1, 0, MSG_MORE_FLAG), -EMSGSIZE) << "the corked total counts";
    ip6_flush_pending_frames(sk);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
    EXPECT_EQ(ip6_corked_length(sk), 0);

    // Mode 2 (always don't-fragment) keeps a datagram within the MTU.
    inet6_sk(sk)->pmtudisc = IPV6_PMTUDISC_DO;
    // 40 + 1460 is exactly 1500, so 1461 is the first length refused.
    EXPECT_EQ(append(1461, 8, 0), -EMSGSIZE);
    EXPECT_EQ(append(1460, 8, MSG_MORE_FLAG), 0);
    ip6_flush_pending_frames(sk);

    // The minimum MTU is the floor of a route.
    inet6_sk(sk)->pmtudisc = IPV6_PMTUDISC_WANT;
    // One below IPv6's minimum link MTU of 1280. The queue was flushed just before, so the append
    // starts a new cork and meets this value.
    idev.settings.mtu6 = 1279;
    EXPECT_EQ(append(100, 8, 0), -EINVAL);
    EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
}

} // namespace
