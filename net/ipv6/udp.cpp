// UDP over IPv6: the IPv6 keys of the shared UDP tables, the scored
// lookup with reuse-port groups, binding, rehashing and the early
// demultiplexing that runs before the input route.
#include <net/udp6.h>
#include <net/filter_sk_lookup.h>
#include <morvu/bpf_netns.h>
#include <net/ip.h>
#include <net/l3mdev.h>
#include <net/sock_reuseport.h>
#include <net/tcp_settings.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <morvu/jenkins_hash.h>
#include <morvu/netdevice.h>
#include <morvu/random.h>
#include <morvu/err.h>
#include <morvu/string.h>

namespace {

// Maps an IPv6 datagram to the socket that should receive it. Sockets hang on chains chosen by a
// hash of local address and port. A lookup walks the chain of the packet's destination, then that
// of the unspecified address, scoring candidates; a reuse-port group or a socket-lookup program
// can change the choice. Binding and rehashing compute the same hash, so both sides must change
// together. Lookups walk under RCU and return borrowed sockets, except where a reference is taken
// explicitly.
sock *sk_of_node2(hlist_node *n) { return hlist_entry(n, sock, sk_bind_node); }

// A bound socket accepts either index: with dif 7 and sdif 3, sockets bound to 7 or 3 match and
// one bound to 4 does not. An unbound socket matches when sdif is 0, otherwise only if the sysctl
// allows it.
bool udp6_dev_match(const net_namespace *net, int bound_dev_if, int dif, int sdif)
{
    if (bound_dev_if)
        return bound_dev_if == dif || bound_dev_if == sdif;
    return !sdif || READ_ONCE(ipv4_net(net)->sysctl_udp_l3mdev_accept);
}

// In line: the lookups compare addresses of every socket of a chain. Word
// loads where the address allows (a socket's always does).
inline bool addr6_eq(const u8 *a, const u8 *b)
{
    if ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b)) & 3) [[unlikely]]
        return mem_equal(a, b, 16);
    const auto *x = reinterpret_cast<const mem_word_alias *>(a), *y = reinterpret_cast<const mem_word_alias *>(b);
    return !((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]));
}

inline bool addr6_any(const u8 *a)
{
    if (reinterpret_cast<uintptr_t>(a) & 3) [[unlikely]]
        return mem_is_zero(a, 16);
    const auto *x = reinterpret_cast<const mem_word_alias *>(a);
    return !(x[0] | x[1] | x[2] | x[3]);
}

// Drawn once, on the first reuse-port choice.
constinit u32 udp6_reuse_secret;
constinit u32 udp6_reuse_fsecret;
constinit bool udp6_reuse_secrets_set;

// Returns null when the socket does not share its port; callers also test for an error pointer. In
// the wildcard pass daddr is the unspecified address, so the packet's real destination does not
// enter the hash.
sock *udp6_reuseport_pick(const net_namespace *net, sock *sk, skbuff *skb, const in6_addr *saddr, __be16 sport,
                          const in6_addr *daddr, unsigned short hnum)
{
    if (!sk->sk_reuseport)
        return nullptr;
    const u32 hash = udp6_reuse_hash(net, daddr, hnum, saddr, sport);
    return reuseport_select_sock(sk, hash, skb, (int)sizeof(udphdr));
}

} // namespace

__fast_path u32 udp6_portaddr_hash(const net_namespace *net, const in6_addr *addr, unsigned int port)
{
    const u32 mix = udp_net_mix(net);
    u32 words[4];
    if (!(reinterpret_cast<uintptr_t>(addr) & 3)) [[likely]] {
        const auto *w = reinterpret_cast<const mem_word_alias *>(addr->s6_addr);
        words[0] = w[0];
        words[1] = w[1];
        words[2] = w[2];
        words[3] = w[3];
    } else {
        mem_copy_aligned(words, addr->s6_addr, 16);
    }
    // The unspecified and the IPv4-mapped addresses hash by their last word.
    const u32 high = words[0] | words[1];
    u32 h;
    if (!(high | words[2] | words[3]) || !(high | (words[2] ^ cpu_to_be32(0x0000ffff))))
        h = jenkins_hash_words(&words[3], 1, mix);
    else
        h = jenkins_hash_words(words, 4, mix);
    // The port goes in last, so the hash for port 0 XORed with a port is the hash for that port:
    // 0x1200 for port 0 would give 0x1235 for port 53.
    return h ^ port;
}

// Folds the foreign address to one word under its own secret, then hashes it with the last word of
// the local address and the ports. lport is in host order and fport in network order: local port
// 53 fills the upper half with 0x0035.
u32 udp6_reuse_hash_seeded(const net_namespace *net, const in6_addr *laddr, unsigned short lport,
                           const in6_addr *faddr, __be16 fport, u32 secret, u32 fsecret)
{
    u32 f[4], l3;
    ipv6_addr_copy(f, faddr->s6_addr);
    memcpy(&l3, laddr->s6_addr + 12, 4);
    const u32 fhash = jenkins_hash_words(f, 4, fsecret);
    const u32 words[3] = {l3, fhash, ((u32)lport << 16) | (u32)fport};
    return jenkins_hash_words(words, 3, secret + udp_net_mix(net));
}

u32 udp6_reuse_hash(const net_namespace *net, const in6_addr *laddr, unsigned short lport, const in6_addr *faddr,
                    __be16 fport)
{
    if (!udp6_reuse_secrets_set) {
        udp6_reuse_secret = get_random_u32();
        udp6_reuse_fsecret = get_random_u32();
        udp6_reuse_secrets_set = true;
    }
    return udp6_reuse_hash_seeded(net, laddr, lport, faddr, fport, udp6_reuse_secret, udp6_reuse_fsecret);
}

namespace {

// In line in the chain walk; udp6_score is the same out of line.
[[gnu::always_inline]] inline int score_of(const sock *sk, const net_namespace *net, const in6_addr *saddr,
                                           __be16 sport, const in6_addr *daddr, unsigned short hnum, int dif, int sdif)
{
    if (sock_net(sk) != net || sk->skc_num != hnum || sk->sk_family != AF_INET6 ||
        !addr6_eq(sk->sk_v6_rcv_saddr, daddr->s6_addr))
        return -1;
    int score = 0;
    // A set remote port, remote address or device must match and then earns a point; an unset one
    // is neutral. A socket connected to the sender, bound to the device and with sk_incoming_cpu 0
    // scores 4. One with none of these scores 0, which still beats the walk's starting -1.
    if (sk->skc_dport) {
        if (sk->skc_dport != sport)
            return -1;
        score++;
    }
    if (!addr6_any(sk->sk_v6_daddr)) {
        if (!addr6_eq(sk->sk_v6_daddr, saddr->s6_addr))
            return -1;
        score++;
    }
    if (!udp6_dev_match(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    if (sk->sk_bound_dev_if)
        score++;
    // One processor: a socket that has received at all received here.
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

} // namespace

int udp6_score(const sock *sk, const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
               unsigned short hnum, int dif, int sdif)
{
    return score_of(sk, net, saddr, sport, daddr, hnum, dif, sdif);
}

namespace {

// In line for the bound address's slot; udp6_lookup_slot is the same out
// of line.
[[gnu::always_inline]] inline sock *slot_walk(const net_namespace *net, const in6_addr *saddr, __be16 sport,
                                              const in6_addr *daddr, unsigned int hnum, int dif, int sdif,
                                              udp_hash_slot *hslot2, skbuff *skb)
{
    sock *result = nullptr;
    int best = -1;
    for (hlist_node *n = READ_ONCE(hslot2->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node2(n);
        // Other ports share the chain: passed over before the full score.
        if (sk->skc_num != hnum)
            continue;
        const int score = score_of(sk, net, saddr, sport, daddr, (unsigned short)hnum, dif, sdif);
        // Only a strictly higher score replaces the choice, so among equals the socket nearer the
        // head of the chain wins.
        if (score <= best)
            continue;
        best = score;
        if (sk->sk_state == 1) {
            result = sk;
            continue;
        }
        sock *member = udp6_reuseport_pick(net, sk, skb, saddr, sport, daddr, (unsigned short)hnum);
        if (!member) {
            result = sk;
            continue;
        }
        const reuseport_group *g = READ_ONCE(sk->sk_reuseport_cb);
        // Without connected sockets in the group the chosen member is final and the walk ends.
        // With them it goes on, since a later connected socket may score higher.
        if (!g || !g->has_conns)
            return member;
        result = member;
        if (IS_ERR(member))
            continue;
        // The member may match more closely than the socket that led to it, so its own score
        // becomes the mark to beat.
        const int s = udp6_score(member, net, saddr, sport, daddr, (unsigned short)hnum, dif, sdif);
        if (s > best)
            best = s;
    }
    return result;
}

} // namespace

sock *udp6_lookup_slot(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                       unsigned int hnum, int dif, int sdif, udp_hash_slot *hslot2, skbuff *skb)
{
    return slot_walk(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
}

namespace {

inline sock *undecided() { return static_cast<sock *>(ERR_PTR(-EAGAIN)); }

// The program's choice: a socket, none (the datagram is refused), or
// undecided(). Apart, so the lookup keeps a small frame.
noinline sock *udp6_sk_lookup_prog(const net_namespace *net, const in6_addr *saddr, __be16 sport,
                                   const in6_addr *daddr, unsigned short hnum, skbuff *skb)
{
    sk_lookup_kern ctx = {};
    ctx.family = 10;
    ctx.protocol = IPPROTO_UDP;
    ctx.v6_saddr = saddr;
    ctx.v6_daddr = daddr;
    ctx.sport = sport;
    ctx.dport = hnum;
    const int picked = bpf_sk_lookup_run(const_cast<net_namespace *>(net), &ctx);
    if (picked < 0)
        return nullptr;
    if (!picked)
        return undecided();
    sock *sk = ctx.selected_sk;
    // A null or failed group choice falls back to the socket the program picked, whereas in the
    // table lookup a group error ends with no socket.
    sock *member = ctx.no_reuseport ? nullptr : udp6_reuseport_pick(net, sk, skb, saddr, sport, daddr, hnum);
    return member && !IS_ERR(member) ? member : sk;
}

} // namespace

// The result carries no reference, so the caller must stay in its RCU read section while using it.
// A null result means no match, a refusal by a program, or a failed group choice.
sock *__udp6_lib_lookup(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                        __be16 dport, int dif, int sdif, struct udp_table *table, skbuff *skb)
{
    const unsigned short hnum = be16_to_cpu(dport);
    udp_hash_slot *hslot2 = udp_hashslot2(table, udp6_portaddr_hash(net, daddr, hnum));
    sock *result = slot_walk(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
    if (result && !IS_ERR(result) && result->sk_state == 1)
        return result;
    // Socket-lookup programs may pick the socket or refuse the datagram.
    if (READ_ONCE(bpf_sk_lookup_enabled) && table == &udp_table) [[unlikely]] {
        sock *picked = udp6_sk_lookup_prog(net, saddr, sport, daddr, hnum, skb);
        if (picked != undecided())
            return picked;
    }
    // An error from the exact-address chain ends the search with no socket; only a null result
    // goes on to the wildcard chain.
    if (result)
        return IS_ERR(result) ? nullptr : result;
    static constexpr in6_addr any = {};
    hslot2 = udp_hashslot2(table, udp6_portaddr_hash(net, &any, hnum));
    result = udp6_lookup_slot(net, saddr, sport, &any, hnum, dif, sdif, hslot2, skb);
    return IS_ERR(result) ? nullptr : result;
}

namespace {

void udp6_skb_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    const bool slave = IP6CB(skb)->flags & IP6SKB_L3SLAVE;
    *dif = IP6CB(skb)->iif;
    *sdif = 0;
    // The received index names the enslaved device, so it moves to sdif and the master becomes
    // dif: iif 3 under master 7 gives dif 7 and sdif 3.
    if (slave && skb->dev) {
        *sdif = IP6CB(skb)->iif;
        *dif = l3mdev_master_ifindex_rcu(skb->dev);
    }
}

} // namespace

sock *udp6_lib_lookup_skb(const skbuff *skb, __be16 sport, __be16 dport)
{
    const ipv6hdr *iph = ipv6_hdr(skb);
    int dif, sdif;
    udp6_skb_ifindexes(skb, &dif, &sdif);
    return __udp6_lib_lookup(dev_net(skb->dev), &iph->saddr, sport, &iph->daddr, dport, dif, sdif, &udp_table,
                             nullptr);
}

sock *udp6_lib_lookup(const net_namespace *net, const in6_addr *saddr, __be16 sport, const in6_addr *daddr,
                      __be16 dport, int dif)
{
    rcu_read_lock();
    sock *sk = __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
    // A count already at zero means the socket is going away, so it is reported as not found.
    // Otherwise the caller owns the new reference and must drop it.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}

int udp6_get_port(sock *sk, unsigned short snum)
{
    const net_namespace *net = sock_net(sk);
    static constexpr in6_addr any = {};
    const unsigned int hash2_nulladdr = udp6_portaddr_hash(net, &any, snum);
    // Hashed with port 0, so a port can be XORed in afterwards. Ports have 16 bits, so the
    // truncated value still yields the exact low half of the full hash.
    sk->skc_hash = (u16)udp6_portaddr_hash(net, as_in6(sk->sk_v6_rcv_saddr), 0);
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

void udp6_rehash(sock *sk)
{
    // Here the port is already part of the hash. The socket's current local address is read, so a
    // new address must be stored before this call.
    udp_lib_rehash(sk, (u16)udp6_portaddr_hash(sock_net(sk), as_in6(sk->sk_v6_rcv_saddr), sk->skc_num));
}

void udp6_early_demux(skbuff *skb)
{
    // The header pointers below are taken only after this call, because pulling may move the
    // packet's data.
    if (!skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + sizeof(udphdr)))
        return;
    if (skb->pkttype != PACKET_HOST)
        return;
    net_namespace *net = dev_net(skb->dev);
    const ipv6hdr *iph = ipv6_hdr(skb);
    const udphdr *uh = udp_hdr(skb);
    const int dif = skb->dev->ifindex;
    const int sdif = (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
    const unsigned short hnum = be16_to_cpu(uh->dest);
    udp_hash_slot *hslot2 = udp_hashslot2(&udp_table, udp6_portaddr_hash(net, &iph->daddr, hnum));
    // Only the first of the chain: the full lookup finds the others.
    hlist_node *n = READ_ONCE(hslot2->head.first);
    if (!n)
        return;
    sock *sk = sk_of_node2(n);
    // Being on the chain proves nothing but an equal slot, so both ends are compared in full. A
    // mismatch leaves the packet unchanged for the normal lookup.
    if (sk->sk_state != 1 || sock_net(sk) != net || sk->sk_family != AF_INET6 || sk->skc_num != hnum ||
        sk->skc_dport != uh->source || !addr6_eq(sk->sk_v6_daddr, iph->saddr.s6_addr) ||
        !addr6_eq(sk->sk_v6_rcv_saddr, iph->daddr.s6_addr))
        return;
    if (sk->sk_bound_dev_if) {
        if (sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
            return;
    } else if (sdif && !READ_ONCE(tcp_settings(net)->sysctl_tcp_l3mdev_accept)) {
        return;
    }
    // The reference taken here passes to the packet, whose destructor drops it.
    if (!refcount_inc_not_zero(&sk->sk_refcnt))
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    dst *d = READ_ONCE(sk->sk_rx_dst);
    // An obsolete cached route is checked against the stored cookie. The check may return null,
    // and then no route is attached and the packet is routed normally.
    if (d && d->obsolete && d->ops->check)
        d = d->ops->check(d, inet6_sk(sk)->rx_dst_cookie);
    if (d)
        skb_dst_set_noref(skb, d);
}
