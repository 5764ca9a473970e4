// TCP-over-IPv6 lookups and SYN cookies in guest instructions, over the
// recording TCP core the host tests use (this system has no TCP core):
// the four-tuple hash, the established lookup among 1,000 sockets in
// 1,024 buckets, a listener lookup that falls through to the wildcard
// bucket, and cookie making and checking.
#include <morvu/ktest.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <net/inet6_hashtables.h>
#include <net/ipv6.h>
#include <net/tcp_ipv6.h>
#include <net/net_namespace.h>
#include "../host/net/tcp_core_fake.h"
#include "ktest_assert.h"
#include "ktest_threads.h"
#include "ktest_wq.h"

namespace {

constexpr unsigned batches = 5, rounds = 64;
constexpr unsigned nsocks = 1000, nbuckets = 1024;

in6_addr addr(u8 last, u8 sub = 0)
{
    in6_addr a = {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sub, last}};
    return a;
}

constinit proto bench_prot{};

tcp_sock *new_sock(const in6_addr &local, u16 lport, const in6_addr &remote, u16 rport, u8 state)
{
    auto *tp = static_cast<tcp_sock *>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
    if (!tp)
        return nullptr;
    sock *sk = &tp->inet.sk;
    sk->sk_net = &init_net;
    sk->sk_family = AF_INET6;
    sk->sk_state = state;
    sk->sk_prot = &bench_prot;
    sk->sk_incoming_cpu = -1;
    sk->skc_num = lport;
    sk->skc_dport = cpu_to_be16(rport);
    memcpy(sk->sk_v6_rcv_saddr, local.s6_addr, 16);
    memcpy(sk->sk_v6_daddr, remote.s6_addr, 16);
    refcount_set(&sk->sk_refcnt, 1);
    tp->inet.pinet6 = &tp->inet6;
    tp->inet.inet_sport = cpu_to_be16(lport);
    return tp;
}

} // namespace

// The hash loads the addresses' words as they stand, at any offset: each
// pair of offsets hashes as the word-aligned pair does, port changes too.
KTEST(tcp6_bench, ehashfn_reads_addresses_off_their_words)
{
    const in6_addr l = addr(1), f = addr(2, 0x10);
    const u32 want = inet6_ehashfn(&init_net, &l, 443, &f, cpu_to_be16(20000));
    const u32 other = inet6_ehashfn(&init_net, &l, 443, &f, cpu_to_be16(20001));
    KT_EXPECT(want != other);
    alignas(4) u8 lbuf[20], fbuf[20];
    for (unsigned loff = 0; loff < 4; loff++) {
        for (unsigned foff = 0; foff < 4; foff++) {
            memcpy(lbuf + loff, &l, 16);
            memcpy(fbuf + foff, &f, 16);
            const auto *lp = reinterpret_cast<const in6_addr *>(lbuf + loff);
            const auto *fp = reinterpret_cast<const in6_addr *>(fbuf + foff);
            KT_EXPECT_EQ(inet6_ehashfn(&init_net, lp, 443, fp, cpu_to_be16(20000)), want);
            KT_EXPECT_EQ(inet6_ehashfn(&init_net, lp, 443, fp, cpu_to_be16(20001)), other);
        }
    }
}

KTEST(tcp6_bench, established_and_listener_lookups)
{
    // The established table alone: 1,024 empty buckets.
    auto *buckets = static_cast<inet_ehash_bucket *>(kcalloc(nbuckets, sizeof(inet_ehash_bucket), GFP_KERNEL));
    auto **socks = static_cast<tcp_sock **>(kcalloc(nsocks, sizeof(tcp_sock *), GFP_KERNEL));
    KT_ASSERT(buckets && socks);
    tcp_fake_reset();
    for (u32 i = 0; i < nbuckets; i++)
        buckets[i].first = ehash_nulls_marker(i);
    tcp_hashinfo.ehash = buckets;
    tcp_hashinfo.ehash_mask = nbuckets - 1;

    const in6_addr local = addr(1);
    for (unsigned i = 0; i < nsocks; i++) {
        const in6_addr remote = addr((u8)i, (u8)(i >> 8) | 0x10);
        socks[i] = new_sock(local, 443, remote, (u16)(20000 + i), TCP_ESTABLISHED);
        KT_ASSERT(socks[i]);
        tcp_fake_ehash_insert(&socks[i]->inet.sk);
    }
    // The buckets follow the random secrets, so the socket timed is the
    // first from the middle on that heads its chain: the same walk in
    // every boot (the last one inserted always does).
    auto heads_chain = [](const sock *sk) {
        return tcp_hashinfo.ehash[sk->skc_hash & tcp_hashinfo.ehash_mask].first == &sk->sk_node;
    };
    unsigned pick = nsocks / 2;
    while (!heads_chain(&socks[pick]->inet.sk))
        pick++;
    const in6_addr remote = addr((u8)pick, (u8)(pick >> 8) | 0x10);
    const __be16 rport = cpu_to_be16((u16)(20000 + pick));
    sock *want = &socks[pick]->inet.sk;

    sock *got = __inet6_lookup_established(&init_net, &tcp_hashinfo, &remote, rport, &local, 443, 0, 0);
    KT_EXPECT_EQ(got, want);
    KT_EXPECT_EQ(refcount_read(&want->sk_refcnt), 2u);
    const in6_addr stranger = addr(7, 0x77);
    KT_EXPECT_EQ(__inet6_lookup_established(&init_net, &tcp_hashinfo, &stranger, rport, &local, 443, 0, 0), nullptr);

    // The secrets' draw switches its key off from a kworker: timed once
    // that has run, as on a router past its first connection.
    ktest::wq_flush();
    volatile u32 sink = 0;
    const unsigned long hash_cost = ktest::smallest_per_op(
        batches, rounds, [&] { sink = inet6_ehashfn(&init_net, &local, 443, &remote, rport); });
    const unsigned long lookup_cost = ktest::smallest_per_op(batches, rounds, [&] {
        got = __inet6_lookup_established(&init_net, &tcp_hashinfo, &remote, rport, &local, 443, 0, 0);
    });
    KT_EXPECT_EQ(got, want);
    // Each timed lookup took a reference; the table's own is the one left.
    refcount_set(&want->sk_refcnt, 1);

    // A listener on [::]:80: the lookup for a local address finds its
    // exact bucket empty and takes the wildcard one. The buckets follow
    // the namespace's random mix, so the address is one whose exact
    // bucket is not the wildcard's: the same walk in every boot.
    tcp_sock *lst = new_sock(in6_addr{}, 80, in6_addr{}, 0, TCP_LISTEN);
    KT_ASSERT(lst);
    KT_ASSERT_EQ(inet6_hash(&lst->inet.sk), 0);
    const in6_addr client = addr(99);
    const in6_addr any{};
    const u32 wild = inet6_lhash(&init_net, &any, 80) & tcp_hashinfo.lhash2_mask;
    in6_addr to = local;
    for (u8 last = 2; (inet6_lhash(&init_net, &to, 80) & tcp_hashinfo.lhash2_mask) == wild; last++) {
        KT_ASSERT(last < 200);
        to = addr(last);
    }
    sock *l = nullptr;
    const unsigned long listen_cost = ktest::smallest_per_op(batches, rounds, [&] {
        l = inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &client, cpu_to_be16(40000), &to, 80, 1, 0);
    });
    KT_EXPECT_EQ(l, &lst->inet.sk);
    KT_EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &client, cpu_to_be16(40000), &to, 81,
                                       1, 0),
                 nullptr);

    tcp_fake_reset();
    kfree(lst);
    for (unsigned i = 0; i < nsocks; i++)
        kfree(socks[i]);
    kfree(socks);
    kfree(buckets);
    (void)sink;
    printk("bench: tcp6 inet6_ehashfn %lu instructions, __inet6_lookup_established among 1000 sockets in 1024 "
           "buckets %lu (walk, match and reference %lu), inet6_lookup_listener to the wildcard bucket %lu\n",
           hash_cost, lookup_cost, lookup_cost > hash_cost ? lookup_cost - hash_cost : 0, listen_cost);
}

KTEST(tcp6_bench, cookie_make_and_check)
{
    ipv6hdr ip6{};
    ip6.version_tclass = 0x60;
    ip6.nexthdr = IPPROTO_TCP;
    ip6.hop_limit = 64;
    ip6.saddr = addr(2);
    ip6.daddr = addr(1);
    tcphdr syn{};
    syn.source = cpu_to_be16(5000);
    syn.dest = cpu_to_be16(80);
    syn.seq = cpu_to_be32(1000);
    syn.doff_res = 5 << 4;
    u16 mss = 1460;
    const u32 cookie = __cookie_v6_init_sequence(&ip6, &syn, &mss);
    KT_EXPECT_EQ(mss, 1440);
    tcphdr ack = syn;
    ack.seq = cpu_to_be32(1001);
    ack.ack_seq = cpu_to_be32(cookie + 1);
    KT_EXPECT_EQ(__cookie_v6_check(&ip6, &ack, cookie), 1440);
    tcphdr other = ack;
    other.source = cpu_to_be16(5001);
    KT_EXPECT_EQ(__cookie_v6_check(&ip6, &other, cookie), 0);

    // Timed once the secret's key is off, as for the hash above.
    ktest::wq_flush();
    volatile u32 made = 0;
    volatile int checked = 0;
    const unsigned long make_cost = ktest::smallest_per_op(batches, rounds, [&] {
        u16 m = 1460;
        made = __cookie_v6_init_sequence(&ip6, &syn, &m);
    });
    const unsigned long check_cost =
        ktest::smallest_per_op(batches, rounds, [&] { checked = __cookie_v6_check(&ip6, &ack, cookie); });
    KT_EXPECT_EQ(checked, 1440);
    (void)made;
    printk("bench: tcp6 cookie make %lu instructions, cookie check %lu\n", make_cost, check_cost);
}
