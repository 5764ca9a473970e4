// IPv6 netfilter glue: the flow of a new route for a changed local packet
// (output interface by scope and binding, mark, user), the error route
// counted as an output no-route, the headroom growth, the strict flow
// lookup, the queue reroute by hook and change, and bridge fragmentation
// with its refusals, both geometries and an output error.
#include <vector>
#include "path_test.h"
#include "ipv6_start.h"
#include "ip6_fib_start.h"
#include "seam/seam_ip6_route_output.h"
#include "seam/seam_keys.h"
#include <net/ipv6.h>
#include <net/ipv6_netfilter.h>
#include <net/netns_ipv6.h>
#include <net/ip6_route.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/netfilter.h>
#include <net/nf_queue.h>
#include <net/br_private.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>

namespace {

using bytes_t = std::vector<u8>;

struct lookup_record {
    ipv6_flow_key fl6;
    int flags;
    const sock *sk;
};
std::vector<lookup_record> lookups;
dst *lookup_answer;

dst *record_lookup(net_namespace *, const sock *sk, ipv6_flow_key *fl6, int flags)
{
    lookups.push_back({*fl6, flags, sk});
    dst_hold(lookup_answer);
    return lookup_answer;
}

struct piece {
    bytes_t bytes;
    const void *data;
    skbuff *skb;
};
std::vector<piece> pieces;
int output_error_at = -1;

int collect(net_namespace *, sock *, const void *data, skbuff *skb)
{
    pieces.push_back({skb_bytes(skb), data, skb});
    kfree_skb(skb);
    if ((int)pieces.size() - 1 == output_error_at)
        return -ENOBUFS;
    return 0;
}

class Ipv6Netfilter : public path_env {
public:
    static void SetUpTestSuite() { ipv6_net_host_start(); }

    net_device *dev = nullptr;
    ipv6_route *old_rt = nullptr, *new_rt = nullptr, *err_rt = nullptr;

    void SetUp() override
    {
        path_env::SetUp();
        dev = make_dev();
        dev->nd_net = &init_net;
        dev->ifindex = 5;
        old_rt = ip6_test_reject_route(0);
        old_rt->dst.dev = dev;
        net_device *other = make_dev(1, 2);
        other->ifindex = 9;
        other->hard_header_len = 200;
        new_rt = ip6_test_reject_route(0);
        new_rt->dst.dev = other;
        err_rt = ip6_test_reject_route(-ENETUNREACH);
        err_rt->dst.dev = dev;
        lookups.clear();
        pieces.clear();
        output_error_at = -1;
        lookup_answer = &new_rt->dst;
        seam_ip6_route_output_hook = record_lookup;
        // Fragment identifications come from a sequence that is never all 0.
        seam_key_random = true;
        memset(ipv6_net(&init_net)->ip_stats, 0, sizeof(ipv6_net(&init_net)->ip_stats));
        live_before = seam_live_objects();
    }
    void TearDown() override
    {
        seam_ip6_route_output_hook = nullptr;
        seam_key_random = false;
        expect_no_leaks();
        path_env::TearDown();
        // The devices go after a grace period: not in a later suite's count.
        ip6_rcu_settle();
    }

    // An IPv6 packet (data at its header) to daddr with a route, then
    // optional hop-by-hop options, then a UDP payload of len bytes.
    skbuff *packet(const char *daddr, unsigned int len, bool hop = false, unsigned int headroom = 64)
    {
        const unsigned int hlen = 40 + (hop ? 8 : 0);
        skbuff *skb = alloc_skb(headroom + hlen + len, GFP_KERNEL);
        skb_reserve(skb, (int)headroom);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        h->payload_len = cpu_to_be16((u16)(hlen - 40 + len));
        h->nexthdr = hop ? NEXTHDR_HOP : NEXTHDR_UDP;
        h->hop_limit = 64;
        EXPECT_EQ(in6_pton("2001:db8::1", -1, h->saddr.s6_addr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton(daddr, -1, h->daddr.s6_addr, -1, nullptr), 1);
        if (hop) {
            const u8 opts[8] = {NEXTHDR_UDP, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
            skb_put_data(skb, opts, 8);
        }
        u8 *d = static_cast<u8 *>(skb_put(skb, len));
        for (unsigned int i = 0; i < len; i++)
            d[i] = pattern_byte(i);
        skb->dev = dev;
        skb->mark = 3;
        dst_hold(&old_rt->dst);
        skb_dst_set(skb, &old_rt->dst);
        return skb;
    }
    static u64 stat(int field) { return ipv6_net(&init_net)->ip_stats[field]; }
};

TEST_F(Ipv6Netfilter, new_route_flow_follows_scope_and_binding)
{
    const struct {
        const char *daddr;
        int bound;
        int oif;
    } cases[] = {
        {"2001:db8::2", 0, 0},  // global: the output interface stays open
        {"fe80::2", 0, 5},      // link-local: the old route's interface
        {"ff02::1", 0, 5},      // multicast likewise
        {"fe80::2", 7, 7},      // a bound socket decides
        {"2001:db8::2", 7, 7},
    };
    for (const auto &c : cases) {
        lookups.clear();
        sock sk{};
        sk.sk_bound_dev_if = c.bound;
        sk.sk_uid = 1000;
        skbuff *skb = packet(c.daddr, 100);
        ASSERT_EQ(ip6_route_me_harder(&init_net, &sk, skb), 0) << c.daddr;
        ASSERT_EQ(lookups.size(), 1u);
        const ipv6_flow_key &f = lookups[0].fl6;
        EXPECT_EQ(f.flowi6_oif, c.oif) << c.daddr << " bound " << c.bound;
        EXPECT_EQ(f.flowi6_mark, 3u);
        EXPECT_EQ(f.flowi6_uid, 1000u);
        EXPECT_EQ(memcmp(f.daddr, ipv6_hdr(skb)->daddr.s6_addr, 16), 0);
        EXPECT_EQ(memcmp(f.saddr, ipv6_hdr(skb)->saddr.s6_addr, 16), 0);
        EXPECT_EQ(lookups[0].sk, &sk);
        EXPECT_EQ(skb_dst(skb), &new_rt->dst) << "the packet takes the new route";
        // The new device's link header needs more room than there was.
        EXPECT_GE(skb_headroom(skb), 200u);
        EXPECT_EQ(skb_network_header(skb)[0], 0x60);
        kfree_skb(skb);
    }
    // Without a socket: user 0 of the namespace.
    lookups.clear();
    skbuff *skb = packet("2001:db8::2", 100);
    ASSERT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), 0);
    EXPECT_EQ(lookups[0].fl6.flowi6_uid, 0u);
    kfree_skb(skb);
}

TEST_F(Ipv6Netfilter, error_route_is_an_output_no_route)
{
    lookup_answer = &err_rt->dst;
    const int refs = atomic_read(&err_rt->dst.__refcnt);
    skbuff *skb = packet("2001:db8::2", 100);
    EXPECT_EQ(ip6_route_me_harder(&init_net, nullptr, skb), -ENETUNREACH);
    EXPECT_EQ(stat(IPSTATS_MIB_OUTNOROUTES), 1u);
    EXPECT_EQ(skb_dst(skb), &old_rt->dst) << "the packet keeps its route";
    EXPECT_EQ(atomic_read(&err_rt->dst.__refcnt), refs) << "the error route was released";

    dst *d = nullptr;
    ipv6_flow_key fl6{};
    EXPECT_EQ(__nf_ip6_route(&init_net, &d, &fl6, false), -ENETUNREACH);
    EXPECT_EQ(d, nullptr);
    kfree_skb(skb);
}

TEST_F(Ipv6Netfilter, flow_route_strictness_and_the_core_table)
{
    dst *d = nullptr;
    ipv6_flow_key fl6{};
    fl6.flowi6_oif = 5;
    ASSERT_EQ(__nf_ip6_route(&init_net, &d, &fl6, false), 0);
    EXPECT_EQ(d, &new_rt->dst);
    dst_release(d);
    ASSERT_EQ(__nf_ip6_route(&init_net, &d, &fl6, true), 0);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_FALSE(lookups[0].flags & RT6_LOOKUP_F_IFACE);
    EXPECT_TRUE(lookups[1].flags & RT6_LOOKUP_F_IFACE) << "strict requires the flow's interface";
    dst_release(d);

    // The netfilter core reaches the same through its table.
    ASSERT_EQ(nf_ipv6_ops, nullptr);
    ASSERT_EQ(ip6_netfilter_subsys_init(), 0);
    ASSERT_NE(nf_ipv6_ops, nullptr);
    EXPECT_EQ(nf_ipv6_ops->route_me_harder, ip6_route_me_harder);
    EXPECT_EQ(nf_ipv6_ops->reroute, ip6_queue_reroute);
    ASSERT_EQ(nf_route(&init_net, &d, &fl6, false, NFPROTO_IPV6), 0);
    EXPECT_EQ(d, &new_rt->dst);
    dst_release(d);
    ip6_netfilter_subsys_exit();
    EXPECT_EQ(nf_ipv6_ops, nullptr);
}

TEST_F(Ipv6Netfilter, queue_reroute_only_for_changed_local_output)
{
    alignas(8) u8 storage[sizeof(nf_queue_entry) + sizeof(nf_queue_route_key_ipv6)] = {};
    auto *entry = reinterpret_cast<nf_queue_entry *>(storage);
    auto *key = static_cast<nf_queue_route_key_ipv6 *>(nf_queue_entry_reroute(entry));
    entry->state.net = &init_net;
    skbuff *skb = packet("2001:db8::2", 100);
    memcpy(key->daddr, ipv6_hdr(skb)->daddr.s6_addr, 16);
    memcpy(key->saddr, ipv6_hdr(skb)->saddr.s6_addr, 16);
    key->mark = 3;

    const struct {
        unsigned int hook;
        u32 mark;
        u8 last_daddr;
        bool lookup;
    } cases[] = {
        {NF_INET_LOCAL_OUT, 3, 2, false}, // unchanged: the route stays
        {NF_INET_LOCAL_OUT, 4, 2, true},  // a new mark
        {NF_INET_LOCAL_OUT, 3, 9, true},  // a new destination
        {NF_INET_FORWARD, 4, 9, false},   // other hooks never
    };
    for (const auto &c : cases) {
        lookups.clear();
        entry->state.hook = c.hook;
        skb->mark = c.mark;
        ipv6_hdr(skb)->daddr.s6_addr[15] = c.last_daddr;
        skb_dst_drop(skb);
        dst_hold(&old_rt->dst);
        skb_dst_set(skb, &old_rt->dst);
        EXPECT_EQ(ip6_queue_reroute(skb, entry), 0);
        EXPECT_EQ(lookups.size(), c.lookup ? 1u : 0u) << c.hook << " " << c.mark;
        EXPECT_EQ(skb_dst(skb), c.lookup ? &new_rt->dst : &old_rt->dst);
    }
    kfree_skb(skb);
}

// The fragments of a bridge-reassembled packet: each at most size bytes,
// the unfragmentable part, then a fragment header, the data in order.
void expect_fragments(unsigned int hlen, unsigned int len, unsigned int size, u8 upper)
{
    ASSERT_GE(pieces.size(), 2u);
    unsigned int next = 0;
    __be32 id = 0;
    for (size_t i = 0; i < pieces.size(); i++) {
        const bytes_t &b = pieces[i].bytes;
        ASSERT_LE(b.size(), size) << i;
        ASSERT_GE(b.size(), hlen + 8) << i;
        EXPECT_EQ(be16_to_cpu(*reinterpret_cast<const u16 *>(&b[4])), b.size() - 40) << "payload length " << i;
        EXPECT_EQ(b[hlen == 40 ? 6 : 40], NEXTHDR_FRAGMENT) << i;
        const frag_hdr *fh = reinterpret_cast<const frag_hdr *>(&b[hlen]);
        EXPECT_EQ(fh->nexthdr, upper);
        const u16 fw = be16_to_cpu(fh->frag_off);
        EXPECT_EQ(fw & IP6_OFFSET, next) << i;
        EXPECT_EQ(!!(fw & IP6_MF), i + 1 < pieces.size()) << i;
        if (i == 0)
            id = fh->identification;
        EXPECT_EQ(fh->identification, id);
        const unsigned int data = (unsigned int)b.size() - hlen - 8;
        if (i + 1 < pieces.size()) {
            EXPECT_EQ(data % 8, 0u) << i;
        }
        for (unsigned int k = 0; k < data; k++)
            ASSERT_EQ(b[hlen + 8 + k], pattern_byte(next + k)) << i << " byte " << k;
        next += data;
    }
    EXPECT_NE(id, 0u);
    EXPECT_EQ(next, len);
}

TEST_F(Ipv6Netfilter, bridge_fragments_copy_to_the_recorded_size)
{
    skbuff *skb = packet("2001:db8::2", 3000, true);
    BR_INPUT_SKB_CB(skb)->frag_max_size = 1280;
    const int token = 0;
    ASSERT_EQ(br_ip6_fragment(&init_net, nullptr, skb, &token, collect), 0);
    expect_fragments(48, 3000, 1280, NEXTHDR_UDP);
    EXPECT_EQ(pieces[0].data, &token);
}

TEST_F(Ipv6Netfilter, bridge_fragments_reuse_the_fragment_list)
{
    // A head of 40 + 1232 bytes and two pieces with room for the headers.
    skbuff *skb = packet("2001:db8::2", 1232, false, 128);
    ipv6_hdr(skb)->payload_len = cpu_to_be16(1232 * 2 + 600);
    skbuff **tail = &skb_sinfo(skb)->fraglist;
    std::vector<skbuff *> members;
    for (unsigned int start : {1232u, 2464u}) {
        const unsigned int n = start == 1232 ? 1232 : 600;
        skbuff *f = alloc_skb(128 + n, GFP_KERNEL);
        skb_reserve(f, 128);
        u8 *d = static_cast<u8 *>(skb_put(f, n));
        for (unsigned int i = 0; i < n; i++)
            d[i] = pattern_byte(start + i);
        *tail = f;
        tail = &f->next;
        skb->len += n;
        skb->paged_len += n;
        skb->charged_size += f->charged_size;
        members.push_back(f);
    }
    BR_INPUT_SKB_CB(skb)->frag_max_size = 1280;
    ASSERT_EQ(br_ip6_fragment(&init_net, nullptr, skb, nullptr, collect), 0);
    expect_fragments(40, 1232 * 2 + 600, 1280, NEXTHDR_UDP);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].skb, skb);
    EXPECT_EQ(pieces[1].skb, members[0]) << "the buffers themselves are sent";
    EXPECT_EQ(pieces[2].skb, members[1]);
}

TEST_F(Ipv6Netfilter, bridge_fragment_refusals_report_why)
{
    const struct {
        const char *name;
        unsigned int size;
        bool bad_chain;
        int err;
    } cases[] = {
        {"below the minimum MTU", 1279, false, -EMSGSIZE},
        {"above the device MTU", 1501, false, -EMSGSIZE},
        {"truncated header chain", 1280, true, -EINVAL},
    };
    for (const auto &c : cases) {
        skbuff *skb = packet("2001:db8::2", 3000, c.bad_chain);
        if (c.bad_chain) {
            // A hop-by-hop header claiming more than the packet holds.
            skb_network_header(skb)[41] = 0xff;
            skb_trim(skb, 44);
            ipv6_hdr(skb)->payload_len = cpu_to_be16(4);
        }
        BR_INPUT_SKB_CB(skb)->frag_max_size = (u16)c.size;
        EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, skb, nullptr, collect), c.err) << c.name;
        EXPECT_TRUE(pieces.empty()) << c.name;
    }
}

TEST_F(Ipv6Netfilter, bridge_fragment_output_error_is_returned)
{
    skbuff *skb = packet("2001:db8::2", 3000);
    BR_INPUT_SKB_CB(skb)->frag_max_size = 1280;
    output_error_at = 1;
    EXPECT_EQ(br_ip6_fragment(&init_net, nullptr, skb, nullptr, collect), -ENOBUFS);
    EXPECT_EQ(pieces.size(), 2u) << "nothing after the failed piece";
}

} // namespace
