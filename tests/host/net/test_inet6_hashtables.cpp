// IPv6 sockets in TCP's tables over the fake core: the two hashes against
// lookup3, the established walk with its reference rules and end markers,
// listener scoring and its two passes, port sharing, the socket-lookup
// hook, and the uniqueness check of connect with time-wait recycling.
#include "tcp6_test.h"
#include <net/sock_reuseport.h>
#include <morvu/rhashtable.h>
#include <morvu/jenkins_hash.h>

void seam_rcu_quiescent();

namespace {

using Inet6Hash = Tcp6Socks;

TEST_F(Inet6Hash, listener_hash_keys_any_mapped_and_native_addresses_like_the_ipv4_rule)
{
    const net_namespace *net = &init_net;
    const in6_addr any{}, mapped = a6("::ffff:192.0.2.1"), global = a6("2001:db8::5");
    const u32 zero = 0;
    EXPECT_EQ(inet6_lhash(net, &any, 80), jenkins_hash_words(&zero, 1, net->hash_mix) ^ 80u);
    u32 last;
    memcpy(&last, mapped.s6_addr + 12, 4);
    EXPECT_EQ(inet6_lhash(net, &mapped, 80), jenkins_hash_words(&last, 1, net->hash_mix) ^ 80u);
    u32 w[4];
    memcpy(w, global.s6_addr, 16);
    EXPECT_EQ(inet6_lhash(net, &global, 443), jenkins_hash_words(w, 4, net->hash_mix) ^ 443u);

    // The mapped listener lands in the bucket of its IPv4 address.
    sock *l = listener("::ffff:192.0.2.1", 80);
    inet_listen_hashbucket *b = &tcp_hashinfo.lhash2[inet6_lhash(net, &mapped, 80) & tcp_hashinfo.lhash2_mask];
    EXPECT_EQ(b->head.first, &tcp_sk(l)->icsk_listen_node);
    const in6_addr src = a6("::ffff:198.51.100.9");
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(999), &mapped, 80, 1, 0), l);
}

// The connection hash keeps its secrets in start form: from it, the four-
// and three-word hashes give lookup3's values under the secret, a
// namespace mix added to the start as to the secret. Secrets that carry
// the start's sum past 32 bits are among them.
TEST(Inet6HashStart, start_form_hashes_give_lookup3_values)
{
    const u32 secrets[] = {0, 1, 0x21524110u, 0x21524111u, 0x7fffffffu, 0xdeadbeefu, 0xfffffff0u, 0xffffffffu};
    const u32 mixes[] = {0, 0x9e3779b9u, 0xffffffffu};
    const u32 keys[][4] = {{0, 0, 0, 0},
                           {0x20010db8u, 0, 0, 2},
                           {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
                           {0x01234567u, 0x89abcdefu, 0xfedcba98u, 0x76543210u}};
    for (u32 s : secrets) {
        for (const auto &k : keys) {
            EXPECT_EQ(jenkins_hash_4words_from(k, jenkins_start(4, s)), jenkins_hash_words(k, 4, s)) << s;
            for (u32 m : mixes)
                EXPECT_EQ(jenkins_hash_3words_from(k[3], k[0], k[1] ^ k[2], jenkins_start(3, s) + m),
                          jenkins_hash_3words(k[3], k[0], k[1] ^ k[2], s + m))
                    << s << "," << m;
        }
    }
}

TEST_F(Inet6Hash, ehashfn_is_stable_and_separates_ports)
{
    const in6_addr l = a6("2001:db8::1"), f = a6("2001:db8::2");
    const u32 h = inet6_ehashfn(&init_net, &l, 80, &f, nport(5000));
    EXPECT_EQ(inet6_ehashfn(&init_net, &l, 80, &f, nport(5000)), h);
    EXPECT_NE(inet6_ehashfn(&init_net, &l, 80, &f, nport(5001)), h);
    EXPECT_NE(inet6_ehashfn(&init_net, &l, 81, &f, nport(5000)), h);
    // Pairs a narrower mask or a shorter shift of the port word would merge.
    const u16 pairs[][2] = {{0, 0}, {0, 1}, {1, 0}, {0, 0x100}, {0, 0x8000}, {0x100, 0}, {0x8000, 0}, {1, 0x100}};
    u32 seen[8];
    for (unsigned i = 0; i < 8; i++) {
        seen[i] = inet6_ehashfn(&init_net, &l, pairs[i][0], &f, pairs[i][1]);
        for (unsigned j = 0; j < i; j++)
            EXPECT_NE(seen[i], seen[j]) << i << "," << j;
    }
    // Either address off its word hashes as the aligned pair does.
    for (unsigned loff = 0; loff < 4; loff++) {
        for (unsigned foff = 0; foff < 4; foff++) {
            alignas(4) u8 lbuf[20], fbuf[20];
            memcpy(lbuf + loff, &l, 16);
            memcpy(fbuf + foff, &f, 16);
            EXPECT_EQ(inet6_ehashfn(&init_net, reinterpret_cast<const in6_addr *>(lbuf + loff), 80,
                                    reinterpret_cast<const in6_addr *>(fbuf + foff), nport(5000)),
                      h)
                << loff << "," << foff;
        }
    }
}

TEST_F(Inet6Hash, established_lookup_matches_all_keys_and_takes_a_reference)
{
    sock *sk = &full("2001:db8::1", 80, "2001:db8::2", 5000)->inet.sk;
    sock *dev = &full("2001:db8::1", 81, "2001:db8::2", 5000)->inet.sk;
    dev->sk_bound_dev_if = 3;
    EXPECT_EQ(established("2001:db8::1", 80, "2001:db8::2", 5000), sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    sock_gen_put(sk);
    struct {
        const char *l;
        unsigned lp;
        const char *r;
        unsigned rp;
    } misses[] = {
        {"2001:db8::1", 80, "2001:db8::3", 5000},
        {"2001:db8::1", 80, "2001:db8::2", 5001},
        {"2001:db8::9", 80, "2001:db8::2", 5000},
        {"2001:db8::1", 82, "2001:db8::2", 5000},
    };
    for (auto &m : misses)
        EXPECT_EQ(established(m.l, m.lp, m.r, m.rp), nullptr) << m.l << " " << m.lp << " " << m.r << " " << m.rp;
    // Device rule: a bound socket only for its device or the secondary one.
    EXPECT_EQ(established("2001:db8::1", 81, "2001:db8::2", 5000, 4), nullptr);
    EXPECT_EQ(established("2001:db8::1", 81, "2001:db8::2", 5000, 3), dev);
    EXPECT_EQ(established("2001:db8::1", 81, "2001:db8::2", 5000, 9, 3), dev);
    sock_gen_put(dev);
    sock_gen_put(dev);
    // An unbound one is refused behind an L3 master unless accepted.
    EXPECT_EQ(established("2001:db8::1", 80, "2001:db8::2", 5000, 9, 8), nullptr);
    tcp_settings(&init_net)->sysctl_tcp_l3mdev_accept = 1;
    EXPECT_EQ(established("2001:db8::1", 80, "2001:db8::2", 5000, 9, 8), sk);
    tcp_settings(&init_net)->sysctl_tcp_l3mdev_accept = 0;
    sock_gen_put(sk);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
}

// The word walk (aligned header addresses, no L3 master) against the
// general one (either address off its word, or a secondary device): the
// same socket or none for every key, one reference per hit.
TEST_F(Inet6Hash, word_walk_and_general_walk_give_the_same_answers)
{
    sock *plain = &full("2001:db8::1", 80, "2001:db8::2", 5000)->inet.sk;
    sock *bound = &full("2001:db8::1", 81, "2001:db8::2", 5000)->inet.sk;
    bound->sk_bound_dev_if = 3;
    sock *other = &full("2001:db8::1", 80, "2001:db8::7", 5000)->inet.sk;
    struct {
        const char *l;
        unsigned lp;
        const char *r;
        unsigned rp;
        int dif, sdif;
        sock *want;
    } cases[] = {
        {"2001:db8::1", 80, "2001:db8::2", 5000, 0, 0, plain},
        {"2001:db8::1", 80, "2001:db8::7", 5000, 0, 0, other},
        {"2001:db8::1", 81, "2001:db8::2", 5000, 3, 0, bound},
        {"2001:db8::1", 81, "2001:db8::2", 5000, 4, 0, nullptr},
        {"2001:db8::1", 81, "2001:db8::2", 5000, 9, 3, bound},
        {"2001:db8::1", 80, "2001:db8::2", 5000, 9, 8, nullptr},
        {"2001:db8::1", 80, "2001:db8::3", 5000, 0, 0, nullptr},
        {"2001:db8::1", 80, "2001:db8::2", 5001, 0, 0, nullptr},
        {"2001:db8::9", 80, "2001:db8::2", 5000, 0, 0, nullptr},
        {"2002:db8::1", 80, "2001:db8::2", 5000, 0, 0, nullptr},
        {"2001:db8::1", 80, "2001:db9::2", 5000, 0, 0, nullptr},
        {"2001:db8::1", 82, "2001:db8::2", 5000, 0, 0, nullptr},
    };
    for (auto &c : cases) {
        const in6_addr la = a6(c.l), ra = a6(c.r);
        // Word aligned, then each address moved off its word in turn.
        for (unsigned off = 0; off < 8; off++) {
            alignas(4) u8 lbuf[20], rbuf[20];
            const unsigned loff = off & 3, roff = off < 4 ? 0 : 1 + (off & 1);
            memcpy(lbuf + loff, &la, 16);
            memcpy(rbuf + roff, &ra, 16);
            const auto *l = reinterpret_cast<const in6_addr *>(lbuf + loff);
            const auto *r = reinterpret_cast<const in6_addr *>(rbuf + roff);
            sock *got = __inet6_lookup_established(&init_net, &tcp_hashinfo, r, nport(c.rp), l, (u16)c.lp, c.dif,
                                                   c.sdif);
            EXPECT_EQ(got, c.want) << c.l << " " << c.lp << " " << c.r << " " << c.rp << " dif " << c.dif
                                   << " sdif " << c.sdif << " offsets " << loff << "," << roff;
            if (got) {
                EXPECT_EQ(refcount_read(&got->sk_refcnt), 2u);
                sock_gen_put(got);
            }
        }
    }
    // A count at its limit is still taken by both walks, and pinned.
    for (unsigned roff : {0u, 1u}) {
        refcount_set(&plain->sk_refcnt, 0x7fffffff);
        const in6_addr la = a6("2001:db8::1"), ra = a6("2001:db8::2");
        alignas(4) u8 rbuf[20];
        memcpy(rbuf + roff, &ra, 16);
        EXPECT_EQ(__inet6_lookup_established(&init_net, &tcp_hashinfo, reinterpret_cast<const in6_addr *>(rbuf + roff),
                                             nport(5000), &la, 80, 0, 0),
                  plain);
        EXPECT_EQ((int)refcount_read(&plain->sk_refcnt), REFCOUNT_SATURATED);
    }
    refcount_set(&plain->sk_refcnt, 1);
}

TEST_F(Inet6Hash, a_dying_entry_ends_the_walk_with_none)
{
    sock *sk = &full("2001:db8::1", 80, "2001:db8::2", 5000)->inet.sk;
    refcount_set(&sk->sk_refcnt, 0);
    EXPECT_EQ(established("2001:db8::1", 80, "2001:db8::2", 5000), nullptr);
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 0u);
}

TEST_F(Inet6Hash, listener_scores_exact_before_wildcard_device_over_unbound_and_ties_keep_the_first)
{
    const in6_addr src = a6("2001:db8::99"), exact = a6("2001:db8::1"), other = a6("2001:db8::2");
    sock *wild = listener("::", 80);
    sock *ex = listener("2001:db8::1", 80);
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &exact, 80, 1, 0), ex);
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &other, 80, 1, 0), wild);
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &exact, 81, 1, 0), nullptr);
    // No reference is taken on listeners.
    EXPECT_EQ(refcount_read(&ex->sk_refcnt), 1u);

    // Same bucket (port 90): unbound 1 < bound 2; the CPU bonus only ties.
    sock *unbound = listener("::", 90);
    sock *bound = listener("::", 90, 5);
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &other, 90, 5, 0), bound);
    unbound->sk_incoming_cpu = 0;
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &other, 90, 5, 0), unbound)
        << "2 against 2: the earlier socket stays";
    unbound->sk_incoming_cpu = -1;
    bound->sk_incoming_cpu = 0;
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &other, 90, 5, 0), bound);
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &other, 90, 6, 0), unbound)
        << "a socket bound to another device is out";
}

TEST_F(Inet6Hash, the_first_port_sharing_scorer_ends_the_scan_with_its_groups_choice)
{
    const in6_addr src = a6("2001:db8::99"), dst = a6("2001:db8::1");
    sock *a = listener("::", 100);
    sock *b = listener("::", 100);
    sock *dev = listener("::", 100, 2); // would score higher
    a->sk_reuseport = b->sk_reuseport = 1;
    ASSERT_EQ(reuseport_alloc(a, true), 0);
    ASSERT_EQ(reuseport_add_sock(b, a, true), 0);
    bool saw_a = false, saw_b = false;
    for (unsigned p = 1; p < 40; p++) {
        sock *got = inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(p), &dst, 100, 2, 0);
        EXPECT_TRUE(got == a || got == b) << p;
        saw_a |= got == a;
        saw_b |= got == b;
    }
    EXPECT_TRUE(saw_a && saw_b) << "the group spreads flows";
    (void)dev;
    // inet6_lookup_reuseport: the same choice for a flow; none without the flag.
    sock *pick = inet6_lookup_reuseport(&init_net, a, nullptr, 0, &src, nport(7), &dst, 100, inet6_ehashfn);
    EXPECT_TRUE(pick == a || pick == b);
    EXPECT_EQ(inet6_lookup_reuseport(&init_net, dev, nullptr, 0, &src, nport(7), &dst, 100, inet6_ehashfn), nullptr);
    reuseport_detach_sock(a);
    reuseport_detach_sock(b);
    seam_rcu_quiescent();
}

TEST_F(Inet6Hash, socket_lookup_hook_selects_or_refuses)
{
    const in6_addr src = a6("2001:db8::99"), dst = a6("2001:db8::1");
    sock *l = listener("::", 110);
    static sock *pick;
    static int verdict;
    pick = &full("2001:db8::1", 111, "::", 0, TCP_LISTEN)->inet.sk;
    inet6_sk_lookup_run = [](net_namespace *, const inet6_sk_lookup_ctx *ctx, sock **sel, bool *) {
        EXPECT_EQ(ctx->hnum, 110);
        *sel = verdict > 0 ? pick : nullptr;
        return verdict;
    };
    verdict = 1;
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &dst, 110, 1, 0), pick);
    verdict = -1;
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &dst, 110, 1, 0), nullptr)
        << "a drop verdict is no socket";
    verdict = 0;
    EXPECT_EQ(inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &src, nport(1), &dst, 110, 1, 0), l);
    inet6_sk_lookup_run = nullptr;
}

TEST_F(Inet6Hash, inet6_lookup_prefers_established_and_references_a_listener)
{
    sock *l = listener("::", 120);
    sock *e = &full("2001:db8::1", 120, "2001:db8::2", 4000)->inet.sk;
    const in6_addr s = a6("2001:db8::2"), d = a6("2001:db8::1");
    EXPECT_EQ(inet6_lookup(&init_net, &tcp_hashinfo, nullptr, 0, &s, nport(4000), &d, nport(120), 0), e);
    EXPECT_EQ(inet6_lookup(&init_net, &tcp_hashinfo, nullptr, 0, &s, nport(4001), &d, nport(120), 0), l);
    EXPECT_EQ(refcount_read(&l->sk_refcnt), 2u);
    refcount_set(&l->sk_refcnt, 0);
    EXPECT_EQ(inet6_lookup(&init_net, &tcp_hashinfo, nullptr, 0, &s, nport(4001), &d, nport(120), 0), nullptr);
    sock_gen_put(e);
}

TEST_F(Inet6Hash, close_is_not_hashed)
{
    sock *sk = &full("::", 130, "::", 0, TCP_CLOSE)->inet.sk;
    EXPECT_EQ(inet6_hash(sk), 0);
    EXPECT_EQ(tcp_fake().inet_hash_calls, 0);
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(inet6_hash(sk), 0);
    EXPECT_EQ(tcp_fake().inet_hash_calls, 1);
}

TEST_F(Inet6Hash, connect_recycles_a_reusable_time_wait_pair_and_skips_a_live_one)
{
    // Ports 32768..32771; the fake tries them from the offset on.
    tcp_sock *c = full("2001:db8::1", 0, "2001:db8::2", 80, TCP_SYN_SENT);
    sock *sk = &c->inet.sk;
    sk->skc_num = 32768; // bound: only this port
    tcp_timewait_sock *tw = timewait("2001:db8::1", 32768, "2001:db8::2", 80);
    refcount_set(&tw->tw_common.sk_refcnt, 2); // the chain's and the timer's
    const u32 recycled = net_stat(NET_MIB_TW_RECYCLED);

    tcp_fake().tw_unique = false;
    EXPECT_EQ(inet6_hash_connect(tcp_death_row(&init_net), sk), -EADDRNOTAVAIL);
    EXPECT_TRUE(hlist_unhashed(&sk->sk_node));

    tcp_fake().tw_unique = true;
    EXPECT_EQ(inet6_hash_connect(tcp_death_row(&init_net), sk), 0);
    EXPECT_EQ(net_stat(NET_MIB_TW_RECYCLED), recycled + 1);
    EXPECT_EQ(tcp_fake().tw_deschedule_puts, 1);
    EXPECT_EQ(refcount_read(&tw->tw_common.sk_refcnt), 0u) << "chain and timer references dropped";
    EXPECT_EQ(established("2001:db8::1", 32768, "2001:db8::2", 80), sk);
    EXPECT_EQ(c->inet.inet_sport, nport(32768));
    sock_gen_put(sk);

    // A live connection holds the next pair: that port is skipped.
    full("2001:db8::1", 32768, "2001:db8::3", 80);
    tcp_sock *c2 = full("2001:db8::1", 0, "2001:db8::3", 80, TCP_SYN_SENT);
    tcp_fake().ports_tried = 0;
    tcp_fake().port_low = tcp_fake().port_high = 32768;
    EXPECT_EQ(inet6_hash_connect(tcp_death_row(&init_net), &c2->inet.sk), -EADDRNOTAVAIL);
    tcp_fake().port_high = 32769;
    tcp_fake().ports_tried = 0;
    EXPECT_EQ(inet6_hash_connect(tcp_death_row(&init_net), &c2->inet.sk), 0);
    EXPECT_EQ(c2->inet.sk.skc_num, tcp_fake().ports[tcp_fake().ports_tried - 1]);
    EXPECT_EQ(c2->inet.sk.skc_num, 32769);
}

} // namespace
