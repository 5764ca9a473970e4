// IPv6 sockets in TCP's connection tables. Lookups take no lock: sockets
// are freed after a grace period, so a match is tested again once its
// reference is taken, and a chain that ends in another bucket's marker
// means the walk was carried off by a move and starts over.
#include <net/inet6_hashtables.h>
#include <net/tcp_settings.h>
#include <net/sock_reuseport.h>
#include <net/secure_seq.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/jenkins_hash.h>
#include <morvu/netdevice.h>
#include <morvu/random.h>
#include <morvu/once.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/atomic.h>
#include <uapi/in6.h>

int (*inet6_sk_lookup_run)(net_namespace *net, const inet6_sk_lookup_ctx *ctx, sock **selected,
                           bool *no_reuseport) = nullptr;

namespace {

// The two secrets in the start form of the hashes that take them (the
// foreign address's four words, then the three-word connection key), in
// one record with the key that tells they are still to be drawn: the
// hash reaches all three from one address.
struct inet6_secrets_rec {
    static_key pending;
    u32 ehash_start;
    u32 hash_start;
};
constinit inet6_secrets_rec inet6_secrets = {STATIC_KEY_INIT_TRUE, 0, 0};
constinit bool inet6_secrets_done;

noinline bool addr6_eq_unaligned(const u8 *a, const u8 *b) { return !memcmp(a, b, 16); }

// Socket and header addresses are word aligned: four word compares then.
inline bool addr6_eq(const u8 *a, const in6_addr *b)
{
    const u8 *y = b->s6_addr;
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(y)) & 3) [[unlikely]]
        return addr6_eq_unaligned(a, y);
    const auto *p = reinterpret_cast<const u32_alias *>(a), *q = reinterpret_cast<const u32_alias *>(y);
    return !((p[0] ^ q[0]) | (p[1] ^ q[1]) | (p[2] ^ q[2]) | (p[3] ^ q[3]));
}

inline u32 sk_portpair(const sock *sk) { return ((u32)sk->skc_dport << 16) | sk->skc_num; }

inline bool dev_match(const net_namespace *net, int bound_dev_if, int dif, int sdif)
{
    if (!bound_dev_if)
        return !sdif || READ_ONCE(tcp_settings(net)->sysctl_tcp_l3mdev_accept);
    return bound_dev_if == dif || bound_dev_if == sdif;
}

// A socket's addresses are word aligned in every record that holds them.
static_assert(offsetof(sock, sk_v6_daddr) % 4 == 0 && offsetof(sock, sk_v6_rcv_saddr) % 4 == 0 &&
              alignof(sock) >= 4);

// Both word aligned: the caller has checked the header's address.
inline bool addr6_eq_words(const u8 *a, const in6_addr *b)
{
    const auto *p = reinterpret_cast<const u32_alias *>(a), *q = reinterpret_cast<const u32_alias *>(b->s6_addr);
    return !((p[0] ^ q[0]) | (p[1] ^ q[1]) | (p[2] ^ q[2]) | (p[3] ^ q[3]));
}

template <bool Aligned> inline bool addr6_eq_as(const u8 *a, const in6_addr *b)
{
    return Aligned ? addr6_eq_words(a, b) : addr6_eq(a, b);
}

template <bool Aligned = false>
inline bool established_match(const sock *sk, const net_namespace *net, const in6_addr *saddr,
                              const in6_addr *daddr, u32 ports, int dif, int sdif)
{
    return sock_net(sk) == net && sk->sk_family == AF_INET6 && sk_portpair(sk) == ports &&
           addr6_eq_as<Aligned>(sk->sk_v6_daddr, saddr) && addr6_eq_as<Aligned>(sk->sk_v6_rcv_saddr, daddr) &&
           dev_match(net, sk->sk_bound_dev_if, dif, sdif);
}

// The end marker is no node: only a real successor gets its back link.
void ehash_unlink(sock *sk)
{
    hlist_node *next = sk->sk_node.next;
    *sk->sk_node.pprev = next;
    if (!ehash_is_marker(next))
        next->pprev = sk->sk_node.pprev;
    INIT_HLIST_NODE(&sk->sk_node);
}

inline sock *sk_of_chain(hlist_node *n) { return container_of(n, sock, sk_node); }
inline sock *sk_of_listen(hlist_node *n) { return &container_of(n, tcp_sock, icsk_listen_node)->inet.sk; }

int listener_score(const sock *sk, const net_namespace *net, u16 hnum, const in6_addr *daddr, int dif, int sdif)
{
    if (sock_net(sk) != net || sk->skc_num != hnum || sk->sk_family != AF_INET6)
        return -1;
    if (!addr6_eq(sk->sk_v6_rcv_saddr, daddr) || !dev_match(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    int score = sk->sk_bound_dev_if ? 2 : 1;
    // One processor: the current one is always 0.
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// In line in both passes of the lookup: ten arguments would go partly by
// the stack, and the walk is short.
[[gnu::always_inline]] inline sock *inet6_listener_bucket_lookup(net_namespace *net, inet_listen_hashbucket *ilb,
                                                                 skbuff *skb, int doff, const in6_addr *saddr,
                                                                 __be16 sport, const in6_addr *daddr, u16 hnum,
                                                                 int dif, int sdif)
{
    sock *result = nullptr;
    int hiscore = 0;
    for (hlist_node *n = READ_ONCE(ilb->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_listen(n);
        const int score = listener_score(sk, net, hnum, daddr, dif, sdif);
        if (score <= hiscore)
            continue;
        if (sk->sk_reuseport) {
            const u32 phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
            if (sock *member = reuseport_select_sock(sk, phash, skb, doff))
                return member;
        }
        result = sk;
        hiscore = score;
    }
    return result;
}

inet_listen_hashbucket *listen_bucket(inet_hash_tables *h, const net_namespace *net, const in6_addr *addr, u16 port)
{
    return &h->lhash2[inet6_lhash(net, addr, port) & h->lhash2_mask];
}

// The socket-lookup programs' answer: a socket, none (go on with the
// tables) or an error pointer for a refusal.
sock *inet6_lookup_run_bpf(net_namespace *net, inet_hash_tables *hashinfo, skbuff *skb, int doff,
                           const in6_addr *saddr, __be16 sport, const in6_addr *daddr, u16 hnum)
{
    if (!inet6_sk_lookup_run || hashinfo != &tcp_hashinfo)
        return nullptr;
    const inet6_sk_lookup_ctx ctx = {saddr, sport, daddr, hnum};
    sock *sk = nullptr;
    bool no_reuseport = false;
    const int verdict = inet6_sk_lookup_run(net, &ctx, &sk, &no_reuseport);
    if (verdict < 0)
        return static_cast<sock *>(ERR_PTR(-ECONNREFUSED));
    if (verdict == 0 || !sk)
        return nullptr;
    if (!no_reuseport && sk->sk_reuseport) {
        const u32 phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
        sock *member = reuseport_select_sock(sk, phash, skb, doff);
        if (member && !IS_ERR(member))
            sk = member;
    }
    return sk;
}

} // namespace

namespace {

// The hash of the foreign address's words, the local address's last word
// and the port pair (the local port over the remote one).
[[gnu::always_inline]] inline u32 ehash_words(const net_namespace *net, const u32 *f, u32 lhash, u32 ports)
{
    // The namespace's mix adds to the secret: to its start form as well.
    const u32 fhash = jenkins_hash_4words_from(f, inet6_secrets.hash_start);
    return jenkins_hash_3words_from(lhash, fhash, ports, inet6_secrets.ehash_start + net->hash_mix);
}

// The port pair where the ports are not needed after the hash: the remote
// port's word is hidden from the compiler, which, knowing its upper half
// clear, would drop the mask and shift and or, where the mask makes one
// insert into the remote port's register. The lookups that go on to match
// the ports keep the plain form, the insert costing them a copy.
inline u32 ehash_ports_once(u16 lport, __be16 fport)
{
    u32 f = fport;
    asm("" : "+r"(f));
    return (f & 0xffff) | ((u32)lport << 16);
}

inline u32 addr6_word(const in6_addr *a, unsigned int i)
{
    return reinterpret_cast<const u32_alias *>(a->s6_addr)[i];
}

// Both addresses word aligned, the secrets drawn.
[[gnu::always_inline]] inline u32 ehash_aligned(const net_namespace *net, const in6_addr *laddr, u16 lport,
                                                const in6_addr *faddr, __be16 fport)
{
    const u32 f[4] = {addr6_word(faddr, 0), addr6_word(faddr, 1), addr6_word(faddr, 2), addr6_word(faddr, 3)};
    return ehash_words(net, f, addr6_word(laddr, 3), ((u32)lport << 16) | (u32)fport);
}

// A word of an address of any alignment. The e500 loads a misaligned word
// in one access, so the kernel loads it as it stands (the compiler, told
// the processor wants alignment, would go byte by byte); host builds copy.
#if defined(__powerpc__) && !defined(MORVU_HOST)
inline u32 addr6_word_any(const in6_addr *a, unsigned int i) { return addr6_word(a, i); }
#else
inline u32 addr6_word_any(const in6_addr *a, unsigned int i) { return get_unaligned<u32>(a->s6_addr + 4 * i); }
#endif

inline bool addr6_pair_aligned(const in6_addr *a, const in6_addr *b)
{
    return !((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3);
}

// The key's test with the processor-ordering acquire, which on the one
// processor the kernel runs on is no fence: the secrets are read after it.
inline bool secrets_pending() { return smp_load_acquire(&inet6_secrets.pending.enabled) > 0; }

// Either address may be off its word: no test for it.
[[gnu::always_inline]] inline u32 ehash_any(const net_namespace *net, const in6_addr *laddr, u16 lport,
                                            const in6_addr *faddr, __be16 fport)
{
    const u32 f[4] = {addr6_word_any(faddr, 0), addr6_word_any(faddr, 1), addr6_word_any(faddr, 2),
                      addr6_word_any(faddr, 3)};
    return ehash_words(net, f, addr6_word_any(laddr, 3), ehash_ports_once(lport, fport));
}

// The hash's operands, handed whole to its first call.
struct ehash_key {
    const net_namespace *net;
    const in6_addr *laddr;
    const in6_addr *faddr;
    u16 lport;
    __be16 fport;
};

// The first hash draws the secrets, then hashes. Out of line, and handed
// its operands in memory: the hash that finds them drawn then keeps its
// operands in their registers and builds no frame.
noinline __attribute__((cold)) u32 inet6_ehashfn_first(const ehash_key *k)
{
    unsigned long flags;
    if (__do_once_start(&inet6_secrets_done, &flags)) {
        u32 ehash_secret, hash_secret;
        get_random_bytes(&ehash_secret, sizeof(ehash_secret));
        get_random_bytes(&hash_secret, sizeof(hash_secret));
        inet6_secrets.ehash_start = jenkins_start(3, ehash_secret);
        inet6_secrets.hash_start = jenkins_start(4, hash_secret);
        __do_once_done(&inet6_secrets_done, &inet6_secrets.pending, &flags, nullptr);
    }
    return ehash_any(k->net, k->laddr, k->lport, k->faddr, k->fport);
}

} // namespace

__fast_path u32 inet6_ehashfn(const net_namespace *net, const in6_addr *laddr, u16 lport, const in6_addr *faddr,
                              __be16 fport)
{
    if (secrets_pending()) [[unlikely]] {
        const ehash_key k = {net, laddr, faddr, lport, fport};
        return inet6_ehashfn_first(&k);
    }
    return ehash_any(net, laddr, lport, faddr, fport);
}

u32 inet6_lhash(const net_namespace *net, const in6_addr *addr, u16 port)
{
    u32 w[4];
    if (!(reinterpret_cast<uintptr_t>(addr) & 3)) {
        w[0] = addr6_word(addr, 0);
        w[1] = addr6_word(addr, 1);
        w[2] = addr6_word(addr, 2);
        w[3] = addr6_word(addr, 3);
    } else {
        ipv6_addr_copy(w, addr->s6_addr);
    }
    u32 h;
    if (!(w[0] | w[1] | w[2] | w[3])) {
        const u32 zero = 0;
        h = jenkins_hash_words(&zero, 1, net->hash_mix);
    } else if (!(w[0] | w[1]) && w[2] == cpu_to_be32(0x0000ffff)) {
        h = jenkins_hash_words(&w[3], 1, net->hash_mix);
    } else {
        h = jenkins_hash_words(w, 4, net->hash_mix);
    }
    return h ^ port;
}

namespace {

// The walk of one chain: the general form, for any address alignment and
// device pair.
noinline sock *established_walk(net_namespace *net, inet_hash_tables *hashinfo, const in6_addr *saddr,
                                __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif)
{
    const u32 ports = ((u32)sport << 16) | hnum;
    const u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
    const u32 slot = hash & hashinfo->ehash_mask;
    inet_ehash_bucket *head = &hashinfo->ehash[slot];
begin:
    hlist_node *n = READ_ONCE(head->first);
    for (; !ehash_is_marker(n); n = READ_ONCE(n->next)) {
        sock *sk = sk_of_chain(n);
        if (sk->skc_hash != hash)
            continue;
        if (!established_match(sk, net, saddr, daddr, ports, dif, sdif))
            continue;
        if (!refcount_inc_not_zero(&sk->sk_refcnt))
            return nullptr; // being freed
        if (!established_match(sk, net, saddr, daddr, ports, dif, sdif)) {
            sock_gen_put(sk);
            goto begin;
        }
        return sk;
    }
    if (ehash_marker_slot(n) != slot)
        goto begin;
    return nullptr;
}

// A socket that changed between the word walk's test and its reference
// is put back, and the lookup starts over.
noinline sock *established_retry(sock *sk, net_namespace *net, inet_hash_tables *hashinfo, const in6_addr *saddr,
                                 const in6_addr *daddr, u32 ports, int dif)
{
    sock_gen_put(sk);
    return __inet6_lookup_established(net, hashinfo, saddr, (__be16)(ports >> 16), daddr, (u16)ports, dif, 0);
}

// The second test once the reference is held.
[[gnu::always_inline]] inline sock *established_confirm(sock *sk, net_namespace *net, inet_hash_tables *hashinfo,
                                                        const in6_addr *saddr, const in6_addr *daddr, u32 ports,
                                                        int dif)
{
    if (established_match<true>(sk, net, saddr, daddr, ports, dif, 0))
        return sk;
    return established_retry(sk, net, hashinfo, saddr, daddr, ports, dif);
}

// A count past its limit was taken all the same: warned about, then the
// second test as usual.
noinline sock *established_confirm_saturated(sock *sk, net_namespace *net, inet_hash_tables *hashinfo,
                                             const in6_addr *saddr, const in6_addr *daddr, u32 ports, int dif)
{
    refcount_warn_saturate(&sk->sk_refcnt, REFCOUNT_ADD_NOT_ZERO_OVF);
    return established_confirm(sk, net, hashinfo, saddr, daddr, ports, dif);
}

// The reference and the second test of a match the word walk found. The
// count is raised as refcount_inc_not_zero does, with its rare ends by
// tail branches, so that no path here keeps a frame.
noinline sock *established_take(sock *sk, net_namespace *net, inet_hash_tables *hashinfo, const in6_addr *saddr,
                                const in6_addr *daddr, u32 ports, int dif)
{
    int old = atomic_read(&sk->sk_refcnt.refs);
    do {
        if (!old)
            return nullptr; // being freed
    } while (!__atomic_compare_exchange_n(&sk->sk_refcnt.refs.counter, &old, __refcount_sum(old, 1), true,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    if (unlikely(old < 0 || __refcount_sum(old, 1) < 0))
        return established_confirm_saturated(sk, net, hashinfo, saddr, daddr, ports, dif);
    return established_confirm(sk, net, hashinfo, saddr, daddr, ports, dif);
}

} // namespace

// The receive path's case: word-aligned header addresses and no L3
// master. Its walk compares by words with the hash in line and calls
// nothing but by tail branches, so it keeps no frame.
sock *__inet6_lookup_established(net_namespace *net, inet_hash_tables *hashinfo, const in6_addr *saddr,
                                 __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif)
{
    if (!addr6_pair_aligned(saddr, daddr) || sdif || secrets_pending()) [[unlikely]]
        return established_walk(net, hashinfo, saddr, sport, daddr, hnum, dif, sdif);
    const u32 ports = ((u32)sport << 16) | hnum;
    const u32 hash = ehash_aligned(net, daddr, hnum, saddr, sport);
    // The walk loads the addresses again when it compares: kept from the
    // hash, their words would want saved registers for the whole walk.
    asm("" : "+r"(saddr), "+r"(daddr));
    const u32 slot = hash & hashinfo->ehash_mask;
    inet_ehash_bucket *head = &hashinfo->ehash[slot];
    hlist_node *n;
    do {
        for (n = READ_ONCE(head->first); !ehash_is_marker(n); n = READ_ONCE(n->next)) {
            sock *sk = sk_of_chain(n);
            if (sk->skc_hash == hash && established_match<true>(sk, net, saddr, daddr, ports, dif, 0))
                return established_take(sk, net, hashinfo, saddr, daddr, ports, dif);
        }
    } while (ehash_marker_slot(n) != slot);
    return nullptr;
}

sock *inet6_lookup_listener(net_namespace *net, inet_hash_tables *hashinfo, skbuff *skb, int doff,
                            const in6_addr *saddr, __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif)
{
    sock *result = inet6_lookup_run_bpf(net, hashinfo, skb, doff, saddr, sport, daddr, hnum);
    if (result)
        return IS_ERR(result) ? nullptr : result;
    // A group's program that refuses (an error pointer) ends the lookup
    // with no listener.
    result = inet6_listener_bucket_lookup(net, listen_bucket(hashinfo, net, daddr, hnum), skb, doff, saddr, sport,
                                          daddr, hnum, dif, sdif);
    if (result)
        return IS_ERR(result) ? nullptr : result;
    // Word aligned, as the lookups read it.
    alignas(4) static constexpr in6_addr any{};
    result = inet6_listener_bucket_lookup(net, listen_bucket(hashinfo, net, &any, hnum), skb, doff, saddr, sport, &any,
                                          hnum, dif, sdif);
    return IS_ERR(result) ? nullptr : result;
}

sock *inet6_lookup_reuseport(net_namespace *net, sock *sk, skbuff *skb, int doff, const in6_addr *saddr,
                             __be16 sport, const in6_addr *daddr, u16 hnum,
                             u32 (*ehashfn)(const net_namespace *, const in6_addr *, u16, const in6_addr *, __be16))
{
    if (!sk->sk_reuseport)
        return nullptr;
    const u32 phash = ehashfn(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, phash, skb, doff);
}

sock *inet6_lookup(net_namespace *net, inet_hash_tables *hashinfo, skbuff *skb, int doff, const in6_addr *saddr,
                   __be16 sport, const in6_addr *daddr, __be16 dport, int dif)
{
    const u16 hnum = be16_to_cpu(dport);
    if (sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif, 0))
        return sk;
    sock *sk = inet6_lookup_listener(net, hashinfo, skb, doff, saddr, sport, daddr, hnum, dif, 0);
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    return sk;
}

int inet6_hash(sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return 0;
    return __inet_hash(sk, nullptr);
}

int inet6_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp)
{
    inet_hash_tables *hinfo = death_row->hashinfo;
    net_namespace *net = sock_net(sk);
    const int dif = sk->sk_bound_dev_if;
    int sdif = 0;
    if (dif) {
        if (net_device *dev = dev_get_by_index_rcu(net, dif))
            sdif = l3mdev_master_ifindex_rcu(dev);
    }
    const in6_addr *daddr = as_in6(sk->sk_v6_rcv_saddr);
    const in6_addr *saddr = as_in6(sk->sk_v6_daddr);
    const __be16 dport = sk->skc_dport;
    const u32 ports = ((u32)dport << 16) | lport;
    const u32 hash = inet6_ehashfn(net, daddr, lport, saddr, dport);
    const u32 slot = hash & hinfo->ehash_mask;
    inet_ehash_bucket *head = &hinfo->ehash[slot];

    // Bottom halves off and the bucket held (empty locks on one
    // processor): two connects cannot both claim the tuple.
    sock *tw = nullptr;
    for (hlist_node *n = head->first; !ehash_is_marker(n); n = n->next) {
        sock *sk2 = sk_of_chain(n);
        if (sk2->skc_hash != hash || !established_match(sk2, net, saddr, daddr, ports, dif, sdif))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT) {
            const tw_sock_ops *twops = sk->sk_prot ? reinterpret_cast<const tw_sock_ops *>(sk->sk_prot->twsk_prot)
                                                   : nullptr;
            if (twops && twops->twsk_unique && twops->twsk_unique(sk, sk2, twp)) {
                tw = sk2;
                break;
            }
        }
        return -EADDRNOTAVAIL;
    }

    sk->skc_num = lport;
    inet_sk(sk)->inet_sport = cpu_to_be16(lport);
    sk->skc_hash = hash;
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    hlist_node *first = head->first;
    sk->sk_node.next = first;
    if (!ehash_is_marker(first))
        first->pprev = &sk->sk_node.next;
    sk->sk_node.pprev = &head->first;
    WRITE_ONCE(head->first, &sk->sk_node);
    if (tw) {
        ehash_unlink(tw);
        sock_gen_put(tw); // the chain's reference
        NET_INC_STATS(net, NET_MIB_TW_RECYCLED);
    }
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    if (twp)
        *twp = tw;
    else if (tw)
        inet_twsk_deschedule_put(tw);
    return 0;
}

int inet6_hash_connect(inet_timewait_death_row *death_row, sock *sk)
{
    u64 port_offset = 0;
    if (!sk->skc_num)
        port_offset = secure_ipv6_port_ephemeral(reinterpret_cast<const u32 *>(sk->sk_v6_rcv_saddr),
                                                 reinterpret_cast<const u32 *>(sk->sk_v6_daddr), sk->skc_dport);
    return tcp_port_hash_connect(death_row, sk, port_offset, inet6_check_established);
}
