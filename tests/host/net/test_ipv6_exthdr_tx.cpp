// Send side of the extension headers: the pushes against hand-built wire
// bytes (types 0 and 4 routing headers, destination options with and
// without one, unknown types), option-set renewal, duplication and
// fix-up, and the first-hop destination of a flow.
#include <vector>
#include "net/skb_test.h"
#include <net/ipv6.h>
#include <net/ipv6_opt.h>
#include <net/flow.h>
#include <net/sock.h>
#include <morvu/err.h>

namespace {

using bytes_t = std::vector<u8>;

in6_addr addr(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20;
    a.s6_addr[1] = 0x01;
    a.s6_addr[2] = 0x0d;
    a.s6_addr[3] = 0xb8;
    a.s6_addr[15] = last;
    return a;
}
bytes_t ab(u8 last)
{
    const in6_addr a = addr(last);
    return bytes_t(a.s6_addr, a.s6_addr + 16);
}
bytes_t cat(std::initializer_list<bytes_t> parts)
{
    bytes_t v;
    for (const bytes_t &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
// An options header of one 8-byte unit with a PadN; the next header byte
// is left as it would come from a socket (0).
bytes_t opt8(u8 marker) { return {0, 0, IPV6_TLV_PADN, 4, marker, 0, 0, 0}; }
// A routing header of the type with the given addresses.
bytes_t rthdr(u8 type, u8 segleft, const std::vector<u8> &addrs, u8 last_entry = 0, const bytes_t &tlv = {})
{
    bytes_t v = {0, (u8)(addrs.size() * 2 + tlv.size() / 8), type, segleft, last_entry, 0, 0, 0};
    for (u8 a : addrs) {
        const bytes_t b = ab(a);
        v.insert(v.end(), b.begin(), b.end());
    }
    v.insert(v.end(), tlv.begin(), tlv.end());
    return v;
}

struct Ipv6ExthdrTx : skb_env {
    sock sk{};
    std::vector<bytes_t> keep; // the headers a hand-built set points at

    void SetUp() override
    {
        skb_env::SetUp();
    }
    // A set pointing at copies of the headers given (empty: none).
    ipv6_opt_set set(const bytes_t &hop, const bytes_t &dst0, const bytes_t &rt, const bytes_t &dst1)
    {
        ipv6_opt_set s{};
        auto hold = [&](const bytes_t &b) -> u8 * {
            if (b.empty())
                return nullptr;
            keep.push_back(b);
            return keep.back().data();
        };
        keep.reserve(8);
        s.hopopt = reinterpret_cast<struct ipv6_opt_hdr *>(hold(hop));
        s.dst0opt = reinterpret_cast<struct ipv6_opt_hdr *>(hold(dst0));
        s.srcrt = reinterpret_cast<ipv6_rt_hdr *>(hold(rt));
        s.dst1opt = reinterpret_cast<struct ipv6_opt_hdr *>(hold(dst1));
        s.opt_nflen = (u16)(hop.size() + dst0.size() + rt.size());
        s.opt_flen = (u16)dst1.size();
        return s;
    }
    static skbuff *payload()
    {
        skbuff *skb = alloc_skb(256 + 4, GFP_KERNEL);
        skb_reserve(skb, 256);
        skb_put_data(skb, "\xaa\xbb\xcc\xdd", 4);
        return skb;
    }
    // Runs both pushes; the pushed bytes (without the payload).
    static bytes_t push(ipv6_opt_set *s, u8 *proto, in6_addr **daddr)
    {
        skbuff *skb = payload();
        ipv6_push_frag_opts(skb, s, proto);
        in6_addr saddr = addr(0x99);
        ipv6_push_unfragmentable_opts(skb, s, proto, daddr, &saddr);
        bytes_t b = skb_bytes(skb);
        kfree_skb(skb);
        if (b.size() < 4) {
            ADD_FAILURE() << "the payload went";
            return {};
        }
        const bytes_t tail(b.end() - 4, b.end());
        EXPECT_EQ(tail, (bytes_t{0xaa, 0xbb, 0xcc, 0xdd}));
        b.erase(b.end() - 4, b.end());
        return b;
    }
    static bytes_t with_next(bytes_t h, u8 next)
    {
        h[0] = next;
        return h;
    }
};

TEST_F(Ipv6ExthdrTx, type0_route_rotates_addresses_behind_its_options)
{
    ipv6_opt_set s = set(opt8(1), opt8(2), rthdr(0, 2, {0xa1, 0xa2}), opt8(3));
    in6_addr final_dst = addr(0xf0);
    in6_addr *daddr = &final_dst;
    u8 proto = NEXTHDR_UDP;
    const bytes_t got = push(&s, &proto, &daddr);
    const bytes_t want = cat({with_next(opt8(1), NEXTHDR_DEST), with_next(opt8(2), NEXTHDR_ROUTING),
                              {NEXTHDR_DEST, 4, 0, 2, 0, 0, 0, 0}, ab(0xa2), ab(0xf0),
                              with_next(opt8(3), NEXTHDR_UDP)});
    EXPECT_EQ(got, want);
    EXPECT_EQ(proto, NEXTHDR_HOP);
    // The first hop becomes the packet's destination.
    EXPECT_EQ(memcmp(daddr, ab(0xa1).data(), 16), 0);
    // The set itself is unchanged.
    EXPECT_EQ(keep[2], rthdr(0, 2, {0xa1, 0xa2}));
}

TEST_F(Ipv6ExthdrTx, segment_routing_puts_the_final_destination_first)
{
    const bytes_t tlv = {4, 6, 1, 2, 3, 4, 5, 6};
    ipv6_opt_set s = set({}, {}, rthdr(4, 1, {0xa0, 0xa1, 0xa2}, 2, tlv), {});
    in6_addr final_dst = addr(0xf0);
    in6_addr *daddr = &final_dst;
    u8 proto = NEXTHDR_TCP;
    const bytes_t got = push(&s, &proto, &daddr);
    const bytes_t want = cat({{NEXTHDR_TCP, 7, 4, 1, 2, 0, 0, 0}, ab(0xf0), ab(0xa1), ab(0xa2), tlv});
    EXPECT_EQ(got, want);
    EXPECT_EQ(proto, NEXTHDR_ROUTING);
    EXPECT_EQ(memcmp(daddr, ab(0xa1).data(), 16), 0) << "the segment at segments left";
}

TEST_F(Ipv6ExthdrTx, options_without_their_routing_header_and_unknown_routes)
{
    in6_addr final_dst = addr(0xf0);
    {
        // Destination options meant for a routing header go only with one.
        ipv6_opt_set s = set(opt8(1), opt8(2), {}, {});
        in6_addr *daddr = &final_dst;
        u8 proto = NEXTHDR_UDP;
        EXPECT_EQ(push(&s, &proto, &daddr), with_next(opt8(1), NEXTHDR_UDP));
        EXPECT_EQ(proto, NEXTHDR_HOP);
        EXPECT_EQ(daddr, &final_dst);
    }
    {
        // A routing type that is not pushed leaves nothing to name it.
        ipv6_opt_set s = set({}, {}, rthdr(3, 1, {0xa1}), {});
        in6_addr *daddr = &final_dst;
        u8 proto = NEXTHDR_UDP;
        EXPECT_TRUE(push(&s, &proto, &daddr).empty());
        EXPECT_EQ(proto, NEXTHDR_UDP);
        EXPECT_EQ(daddr, &final_dst);
    }
    {
        // A type-0 header without addresses is copied; the destination stays.
        ipv6_opt_set s = set({}, {}, bytes_t{0, 0, 0, 0, 0, 0, 0, 0}, {});
        in6_addr *daddr = &final_dst;
        u8 proto = NEXTHDR_UDP;
        EXPECT_EQ(push(&s, &proto, &daddr), (bytes_t{NEXTHDR_UDP, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(daddr, &final_dst);
    }
}

TEST_F(Ipv6ExthdrTx, renew_builds_packed_sets)
{
    bytes_t hop = opt8(1), rt = rthdr(2, 1, {0xa1}), dst1 = cat({opt8(3), bytes_t(8, 0)});
    dst1[1] = 1; // 16 bytes
    ipv6_opt_set *a = ipv6_option_set_renew(&sk, nullptr, IPV6_HOPOPTS, reinterpret_cast<struct ipv6_opt_hdr *>(hop.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    EXPECT_EQ(a->tot_len, (int)sizeof(ipv6_opt_set) + 8);
    EXPECT_EQ(reinterpret_cast<u8 *>(a->hopopt), reinterpret_cast<u8 *>(a + 1));
    EXPECT_EQ(a->opt_nflen, 8);
    EXPECT_EQ(a->opt_flen, 0);
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(atomic_read(&sk.sk_omem_alloc), a->tot_len);

    ipv6_opt_set *b = ipv6_option_set_renew(&sk, a, IPV6_DSTOPTS, reinterpret_cast<struct ipv6_opt_hdr *>(dst1.data()));
    ipv6_opt_set *c = ipv6_option_set_renew(&sk, b, IPV6_RTHDR, reinterpret_cast<struct ipv6_opt_hdr *>(rt.data()));
    ASSERT_FALSE(IS_ERR_OR_NULL(c));
    EXPECT_EQ(c->tot_len, (int)sizeof(ipv6_opt_set) + 8 + 24 + 16);
    const u8 *base = reinterpret_cast<const u8 *>(c + 1);
    // In the order hop-by-hop, routing header, destination options.
    EXPECT_EQ(reinterpret_cast<const u8 *>(c->hopopt), base);
    EXPECT_EQ(reinterpret_cast<const u8 *>(c->srcrt), base + 8);
    EXPECT_EQ(reinterpret_cast<const u8 *>(c->dst1opt), base + 32);
    EXPECT_EQ(c->dst0opt, nullptr);
    EXPECT_EQ(bytes_t(base, base + 48), cat({hop, rt, dst1}));
    EXPECT_EQ(c->opt_nflen, 32);
    EXPECT_EQ(c->opt_flen, 16);

    // Replacing a kind with nothing removes it; removing the last gives null.
    ipv6_opt_set *d = ipv6_option_set_renew(&sk, c, IPV6_RTHDR, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d->srcrt, nullptr);
    EXPECT_EQ(d->opt_nflen, 8);
    ipv6_opt_set *e = ipv6_option_set_renew(&sk, a, IPV6_HOPOPTS, nullptr);
    EXPECT_EQ(e, nullptr);

    // A copy points into itself.
    ipv6_opt_set *dup = ipv6_dup_options(&sk, c);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(reinterpret_cast<const u8 *>(dup->srcrt), reinterpret_cast<const u8 *>(dup + 1) + 8);
    EXPECT_EQ(reinterpret_cast<const u8 *>(dup->dst1opt), reinterpret_cast<const u8 *>(dup + 1) + 32);
    EXPECT_EQ(memcmp(dup + 1, c + 1, 48), 0);

    for (ipv6_opt_set *s : {a, b, c, d, dup})
        sock_kfree_s(&sk, s, s->tot_len);
    EXPECT_EQ(atomic_read(&sk.sk_omem_alloc), 0);
}

TEST_F(Ipv6ExthdrTx, renew_fails_when_option_memory_is_used_up)
{
    bytes_t hop = opt8(1);
    atomic_set(&sk.sk_omem_alloc, sysctl_optmem_max - 8);
    ipv6_opt_set *a = ipv6_option_set_renew(&sk, nullptr, IPV6_HOPOPTS, reinterpret_cast<struct ipv6_opt_hdr *>(hop.data()));
    EXPECT_EQ(a, ERR_PTR<ipv6_opt_set>(-ENOBUFS));
    EXPECT_EQ(atomic_read(&sk.sk_omem_alloc), sysctl_optmem_max - 8);
    atomic_set(&sk.sk_omem_alloc, 0);
}

TEST_F(Ipv6ExthdrTx, fixup_drops_route_options_without_a_route)
{
    ipv6_opt_set scratch{};
    ipv6_opt_set s = set(opt8(1), opt8(2), {}, opt8(3));
    ipv6_opt_set *got = ipv6_fixup_options(&scratch, &s);
    ASSERT_EQ(got, &scratch);
    EXPECT_EQ(got->dst0opt, nullptr);
    EXPECT_EQ(got->hopopt, s.hopopt);
    EXPECT_EQ(got->opt_nflen, 8);
    EXPECT_EQ(s.dst0opt, reinterpret_cast<struct ipv6_opt_hdr *>(keep[1].data())) << "the socket's set is untouched";

    ipv6_opt_set r = set(opt8(1), opt8(2), rthdr(0, 1, {0xa1}), {});
    EXPECT_EQ(ipv6_fixup_options(&scratch, &r), &r);
    EXPECT_EQ(ipv6_fixup_options(&scratch, nullptr), nullptr);
}

TEST_F(Ipv6ExthdrTx, flow_goes_to_the_first_hop)
{
    const struct {
        const char *name;
        bytes_t rt;
        int first; // address byte of the new destination, -1: unchanged
    } cases[] = {
        {"type 0", rthdr(0, 2, {0xa1, 0xa2}), 0xa1},
        {"type 2", rthdr(2, 1, {0xa5}), 0xa5},
        {"type 4 at segments left 2", rthdr(4, 2, {0xa0, 0xa1, 0xa2}, 2), 0xa2},
        {"type 3", rthdr(3, 1, {0xa1}), -1},
        {"no routing header", {}, -1},
    };
    for (const auto &c : cases) {
        ipv6_opt_set s = set(opt8(1), {}, c.rt, {});
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, ab(0xf0).data(), 16);
        in6_addr orig{};
        in6_addr *r = fl6_update_dst(&fl6, &s, &orig);
        if (c.first < 0) {
            EXPECT_EQ(r, nullptr) << c.name;
            EXPECT_EQ(bytes_t(fl6.daddr, fl6.daddr + 16), ab(0xf0)) << c.name;
            continue;
        }
        EXPECT_EQ(r, &orig) << c.name;
        EXPECT_EQ(bytes_t(orig.s6_addr, orig.s6_addr + 16), ab(0xf0)) << c.name;
        EXPECT_EQ(bytes_t(fl6.daddr, fl6.daddr + 16), ab((u8)c.first)) << c.name;
    }
    ipv6_flow_key fl6{};
    in6_addr orig{};
    EXPECT_EQ(fl6_update_dst(&fl6, nullptr, &orig), nullptr);
}

} // namespace
