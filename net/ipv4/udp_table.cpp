// The UDP and UDP-Lite socket tables: a primary chain per local port and a
// secondary chain per (bound address, port), port choice and the bind
// conflict rules, reuse-port groups, the scored lookup of receive and the
// early demultiplexing that runs before routing.
#include <net/udp.h>
#include <net/filter_sk_lookup.h>
#include <morvu/bpf_netns.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/l3mdev.h>
#include <net/sock_reuseport.h>
#include <net/igmp.h>
#include <net/dst.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <morvu/netdevice.h>
#include <morvu/page_alloc.h>
#include <morvu/rhashtable.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/kstrtox.h>

// Each bound socket hangs on two chains of its table, one picked by local port, one by bound
// address and port. The primary slot's lock guards binding, rehashing and removal and is taken
// before a secondary one. The receive lookup walks only secondary chains, first for the packet's
// address and then for the wildcard, and keeps the best score. It takes no slot lock, so it relies
// on RCU and on the SOCK_RCU_FREE mark set at bind. Early demultiplexing tries a narrower match
// first and can lend the packet the socket's cached route.
constinit struct udp_table udp_table = {};
constinit struct udp_table udplite_table = {};
constinit unsigned long udp_hash_entries_option = 0;

static constexpr int UDP_HTABLE_SIZE_MIN = 256;
static constexpr int UDP_HTABLE_SIZE_MAX = 65536;
// Above this many sockets a port's chain gives way to the address chains.
static constexpr int UDP_SLOT_SCAN_MAX = 10;

static int udp_hash_entries_setup(char *str)
{
    if (!str)
        return 0;
    unsigned long v;
    if (kstrtoul(str, 0, &v))
        return 0;
    // Small non-zero requests are raised: 100 becomes 256. Zero passes through, and
    // udp_table_setup hands it to the allocator as it is.
    udp_hash_entries_option = (v && v < (unsigned long)UDP_HTABLE_SIZE_MIN) ? UDP_HTABLE_SIZE_MIN : v;
    return 1;
}
boot_option("uhash_entries=", udp_hash_entries_setup);

// One allocation holds both halves: the allocator is asked for entries of twice the slot size, and
// hash2 starts after the mask + 1 primary slots. With mask 255, hash2[0] is element 256. The two
// halves therefore share one mask. There is no running without the table, so a failed allocation
// panics.
void udp_table_setup(struct udp_table *table, const char *name)
{
    table->hash = static_cast<udp_hash_slot *>(large_hash_table_alloc(
        name, 2 * sizeof(udp_hash_slot), udp_hash_entries_option, 21, 0, &table->log, &table->mask,
        UDP_HTABLE_SIZE_MIN, UDP_HTABLE_SIZE_MAX));
    if (!table->hash)
        panic("Failed to allocate %s hash table\n", name);
    table->hash2 = table->hash + (table->mask + 1);
    for (u32 i = 0; i <= table->mask; i++) {
        INIT_HLIST_HEAD(&table->hash[i].head);
        table->hash[i].count = 0;
        INIT_HLIST_HEAD(&table->hash2[i].head);
        table->hash2[i].count = 0;
    }
}

static struct udp_table *udp_table_of(const sock *sk) { return static_cast<struct udp_table *>(sk->sk_prot->h); }

static sock *sk_of_node(hlist_node *n) { return hlist_entry(n, sock, sk_node); }
static sock *sk_of_node2(hlist_node *n) { return hlist_entry(n, sock, sk_bind_node); }

static void hlist_add_tail_node(hlist_node *n, hlist_head *h)
{
    hlist_node *last = h->first;
    if (!last) {
        hlist_add_head(n, h);
        return;
    }
    while (last->next)
        last = last->next;
    hlist_add_behind(n, last);
}

// Bound devices clash unless they differ and both are set.
static bool udp_devices_compatible(const sock *a, const sock *b)
{
    return !a->sk_bound_dev_if || !b->sk_bound_dev_if || a->sk_bound_dev_if == b->sk_bound_dev_if;
}

// Two sockets may share a port when both set reuse-port and belong to one user. A socket that
// already has a group is excepted and goes through the ordinary conflict rules.
static bool udp_reuseport_exception(const sock *sk, const sock *sk2, kuid_t uid)
{
    return sk2->sk_reuseport && sk->sk_reuseport && !sk->sk_reuseport_cb && uid == sock_i_uid(const_cast<sock *>(sk2));
}

// With a bitmap, every conflicting port of the chain marks its bit (port
// >> log); without one, the verdict for port num.
static int udp_port_conflict_in_slot(const net_namespace *net, u16 num, udp_hash_slot *hslot, unsigned long *bitmap,
                                     sock *sk, unsigned int log)
{
    const kuid_t uid = sock_i_uid(sk);
    for (hlist_node *n = hslot->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sock_net(sk2) != net || sk2 == sk || (!bitmap && sk2->skc_num != num))
            continue;
        if (sk2->sk_reuse && sk->sk_reuse)
            continue;
        if (!udp_devices_compatible(sk, sk2) || !inet_rcv_saddr_equal(sk, sk2, true))
            continue;
        if (udp_reuseport_exception(sk, sk2, uid)) {
            if (!bitmap)
                return 0;
            continue;
        }
        if (!bitmap)
            return 1;
        // Ports on one chain agree in their low log bits, so the remaining high bits tell them
        // apart. With log 8, port 5000 marks bit 19 and port 20104 bit 78, which is bit 14 of the
        // second 64-bit word. A table of at least 256 slots keeps the index below 256.
        const unsigned int bit = (unsigned int)sk2->skc_num >> log;
        bitmap[bit / (8 * sizeof(unsigned long))] |= 1ul << (bit % (8 * sizeof(unsigned long)));
    }
    return 0;
}

// The first clashing socket of an address chain decides.
static int udp_port_conflict_in_slot2(const net_namespace *net, u16 num, udp_hash_slot *hslot2, sock *sk)
{
    const kuid_t uid = sock_i_uid(sk);
    // The caller holds the primary slot's lock, so this nests one slot lock inside another;
    // primary first, secondary second is the order used throughout.
    udp_slot_lock(hslot2);
    int res = 0;
    for (hlist_node *n = hslot2->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node2(n);
        if (sock_net(sk2) != net || sk2 == sk || sk2->skc_num != num || (sk2->sk_reuse && sk->sk_reuse) ||
            !udp_devices_compatible(sk, sk2) || !inet_rcv_saddr_equal(sk, sk2, true))
            continue;
        res = udp_reuseport_exception(sk, sk2, uid) ? 0 : 1;
        break;
    }
    udp_slot_unlock(hslot2);
    return res;
}

// Joins the first group whose member matches family, IPv6-only setting, port, device, user and
// address, the last compared without wildcard matching; otherwise starts a new group. skc_num must
// already be set, as the port is compared. A non-zero result makes the bind fail.
static int udp_reuseport_join(sock *sk, udp_hash_slot *hslot)
{
    const net_namespace *net = sock_net(sk);
    const kuid_t uid = sock_i_uid(sk);
    for (hlist_node *n = hslot->head.first; n; n = n->next) {
        sock *sk2 = sk_of_node(n);
        if (sock_net(sk2) == net && sk2 != sk && sk2->sk_family == sk->sk_family &&
            sk2->sk_ipv6only == sk->sk_ipv6only && sk2->skc_num == sk->skc_num &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && sk2->sk_reuseport && uid == sock_i_uid(sk2) &&
            inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, inet_sk_bound_any(sk));
    }
    return reuseport_alloc(sk, inet_sk_bound_any(sk));
}

// A null map reserves nothing. Otherwise there is one bit per port: with 64-bit words port 5000 is
// bit 8 of word 78.
static bool udp_reserved_port(const net_namespace *net, unsigned int port)
{
    const unsigned long *map = ipv4_net(net)->sysctl_local_reserved_ports;
    if (!map)
        return false;
    return (map[port / (8 * sizeof(unsigned long))] >> (port % (8 * sizeof(unsigned long)))) & 1;
}

// Returns 0 with the port taken, or 1 when none is free or the wanted one clashes. On entry
// skc_hash must hold the address hash computed for port 0; the chosen port is XORed in at the end.
// With snum 0 the walk below picks a port, and hash2_nulladdr then goes unused.
int udp_lib_get_port(sock *sk, unsigned short snum, unsigned int hash2_nulladdr)
{
    struct udp_table *table = udp_table_of(sk);
    net_namespace *net = sock_net(sk);
    udp_hash_slot *hslot;

    if (!snum) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        const u32 remaining = (u32)(high - low) + 1;
        u32 rand = prandom_u32();
        // Scales a 32-bit random number onto the range without a division: for 32768 to 60999 and
        // rand 0x80000000, half of 28232 is 14116, giving 46884.
        u16 first = (u16)(low + (int)(((u64)rand * remaining) >> 32));
        // An odd multiple of the slot count keeps every candidate of a walk
        // in one primary slot.
        rand = (rand | 1) * (table->mask + 1);
        constexpr unsigned int words = 256 / (8 * sizeof(unsigned long));
        // Each walk covers one primary slot, and advancing first by one moves to the next, so mask
        // + 1 walks see every port.
        for (u32 walk = 0; walk <= table->mask; walk++, first++) {
            unsigned long bitmap[words] = {};
            hslot = udp_hashslot(table, net, first);
            // The slot stays locked through the jump to found, so a port seen free cannot be taken
            // before the socket is linked.
            udp_slot_lock(hslot);
            (void)udp_port_conflict_in_slot(net, 0, hslot, bitmap, sk, table->log);
            u16 cand = first;
            do {
                const unsigned int bit = (unsigned int)cand >> table->log;
                constexpr unsigned int per = 8 * sizeof(unsigned long);
                const bool taken = (bitmap[bit / per] >> (bit % per)) & 1;
                if (low <= cand && cand <= high && !taken && !udp_reserved_port(net, cand)) {
                    snum = cand;
                    goto found;
                }
                // The sum wraps at 16 bits. The odd factor makes the step visit all ports of the
                // slot before returning to first: with 256 slots and a factor of 5 the step is
                // 1280, and 256 steps lead back.
                cand = (u16)(cand + rand);
            } while (cand != first);
            udp_slot_unlock(hslot);
            cond_resched();
        }
        return 1;
    }

    hslot = udp_hashslot(table, net, snum);
    udp_slot_lock(hslot);
    // On a long port chain the address chains are usually quicker to search. The wildcard's chain
    // is looked at besides the bound address's own, since a socket already on the wildcard address
    // clashes with this one too. If the address chain is the longer one, the port chain is scanned
    // after all.
    if (hslot->count > UDP_SLOT_SCAN_MAX) {
        udp_hash_slot *slot2 = udp_hashslot2(table, (u32)sk->skc_hash ^ snum);
        if (hslot->count >= slot2->count) {
            int exist = udp_port_conflict_in_slot2(net, snum, slot2, sk);
            udp_hash_slot *wild = udp_hashslot2(table, hash2_nulladdr);
            if (!exist && wild != slot2)
                exist = udp_port_conflict_in_slot2(net, snum, wild, sk);
            if (exist)
                goto fail_unlock;
            goto found;
        }
    }
    if (udp_port_conflict_in_slot(net, snum, hslot, nullptr, sk, 0))
        goto fail_unlock;

found:
    sk->skc_num = snum;
    // Turns the address hash into the (address, port) hash that selects the secondary slot; XOR
    // with the same port undoes it when joining a group fails.
    sk->skc_hash ^= snum;
    if (hlist_unhashed(&sk->sk_node)) {
        if (sk->sk_reuseport && udp_reuseport_join(sk, hslot)) {
            sk->skc_num = 0;
            sk->skc_hash ^= snum;
            goto fail_unlock;
        }
        // IPv6 reuse-port sockets go to the tail of both chains. Position matters because the
        // lookup keeps the socket met first when scores are equal.
        const bool tail = sk->sk_family == AF_INET6 && sk->sk_reuseport;
        // The table holds a reference, dropped by __sock_put in udp_lib_unhash.
        sock_hold(sk);
        if (tail)
            hlist_add_tail_node(&sk->sk_node, &hslot->head);
        else
            hlist_add_head(&sk->sk_node, &hslot->head);
        hslot->count++;
        sock_prot_inuse_add(net, sk->sk_prot, 1);

        udp_hash_slot *hslot2 = udp_hashslot2(table, sk->skc_hash);
        udp_slot_lock(hslot2);
        if (tail)
            hlist_add_tail_node(&sk->sk_bind_node, &hslot2->head);
        else
            hlist_add_head(&sk->sk_bind_node, &hslot2->head);
        hslot2->count++;
        udp_slot_unlock(hslot2);
    }
    // Lookups walk the chains under RCU alone, so freeing the socket must wait for a grace period.
    sock_set_flag(sk, SOCK_RCU_FREE);
    udp_slot_unlock(hslot);
    return 0;

fail_unlock:
    udp_slot_unlock(hslot);
    return 1;
}

// Prepares both hashes udp_lib_get_port expects: the wildcard one with the port in it, the
// socket's own with port 0, because the port may still be unchosen.
int udp4_bind_port(sock *sk, unsigned short snum)
{
    const net_namespace *net = sock_net(sk);
    const unsigned int hash2_nulladdr = udp_secondary_hash(net, 0, snum);
    sk->skc_hash = (u16)udp_secondary_hash(net, sk->skc_rcv_saddr, 0);
    return udp_lib_get_port(sk, snum, hash2_nulladdr);
}

void udp_lib_rehash(sock *sk, u16 newhash)
{
    if (hlist_unhashed(&sk->sk_node))
        return;
    struct udp_table *table = udp_table_of(sk);
    udp_hash_slot *hslot2 = udp_hashslot2(table, sk->skc_hash);
    udp_hash_slot *nhslot2 = udp_hashslot2(table, newhash);
    sk->skc_hash = newhash;
    if (hslot2 == nhslot2 && !sk->sk_reuseport_cb)
        return;
    udp_hash_slot *hslot = udp_hashslot(table, sock_net(sk), sk->skc_num);
    udp_slot_lock(hslot);
    // A group is built for one address, so the socket leaves it when that changes, even if both
    // hashes fall in one slot.
    if (sk->sk_reuseport_cb)
        reuseport_detach_sock(sk);
    if (hslot2 != nhslot2) {
        // The two secondary locks are taken one after the other, never together, so two sockets
        // moving in opposite directions cannot block each other. In between, the socket is on
        // neither secondary chain and a lookup can miss it.
        udp_slot_lock(hslot2);
        hlist_del_init(&sk->sk_bind_node);
        hslot2->count--;
        udp_slot_unlock(hslot2);
        udp_slot_lock(nhslot2);
        hlist_add_head(&sk->sk_bind_node, &nhslot2->head);
        nhslot2->count++;
        udp_slot_unlock(nhslot2);
    }
    udp_slot_unlock(hslot);
}

void udp4_rehash(sock *sk)
{
    udp_lib_rehash(sk, (u16)udp_secondary_hash(sock_net(sk), sk->skc_rcv_saddr, sk->skc_num));
}

void udp_lib_unhash(sock *sk)
{
    if (hlist_unhashed(&sk->sk_node))
        return;
    struct udp_table *table = udp_table_of(sk);
    net_namespace *net = sock_net(sk);
    udp_hash_slot *hslot = udp_hashslot(table, net, sk->skc_num);
    // Both slots are worked out before the lock, while skc_num is still set; it is cleared further
    // down.
    udp_hash_slot *hslot2 = udp_hashslot2(table, sk->skc_hash);
    udp_slot_lock(hslot);
    if (sk->sk_reuseport_cb)
        reuseport_detach_sock(sk);
    // Tested again under the lock, since another caller may have unlinked the socket after the
    // first test.
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
        hslot->count--;
        sk->skc_num = 0;
        sock_prot_inuse_add(net, sk->sk_prot, -1);
        udp_slot_lock(hslot2);
        hlist_del_init(&sk->sk_bind_node);
        hslot2->count--;
        udp_slot_unlock(hslot2);
    }
    udp_slot_unlock(hslot);
}

int udp_hash_forbidden(sock *)
{
    // Sockets enter the table only by binding a port.
    BUG();
    return 0;
}

// --- Lookup -------------------------------------------------------------------------

static bool udp_sk_bound_dev_eq(const net_namespace *net, int bound_dev_if, int dif, int sdif)
{
    // A bound socket matches either device. An unbound one refuses packets that came in through an
    // L3 master's slave, shown by a non-zero sdif, unless the sysctl allows them.
    if (bound_dev_if)
        return bound_dev_if == dif || bound_dev_if == sdif;
    return !sdif || READ_ONCE(ipv4_net(net)->sysctl_udp_l3mdev_accept);
}

static __always_inline int udp4_socket_score(sock *sk, const net_namespace *net, __be32 saddr, __be16 sport,
                                             __be32 daddr, unsigned short hnum, int dif, int sdif)
{
    if (sock_net(sk) != net || sk->skc_num != hnum || sk->sk_ipv6only || sk->skc_rcv_saddr != daddr)
        return -1;
    // A mismatch gives -1, and each detail the socket narrows adds 4: an IPv4 socket connected to
    // this peer and bound to the device gets 2 + 4 + 4 + 4 = 14, a plain one 2, and an IPv6 one
    // taking IPv4 traffic 1.
    int score = sk->sk_family == AF_INET ? 2 : 1;
    if (sk->skc_daddr) {
        if (sk->skc_daddr != saddr)
            return -1;
        score += 4;
    }
    if (sk->skc_dport) {
        if (sk->skc_dport != sport)
            return -1;
        score += 4;
    }
    if (!udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    if (sk->sk_bound_dev_if)
        score += 4;
    // One processor: the last receiving one is always this one once set.
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

static constinit u32 udp_ehash_secret;
static constinit bool udp_ehash_secret_set;

static u32 udp_ehashfn(const net_namespace *net, __be32 laddr, unsigned short lport, __be32 faddr, __be16 fport)
{
    if (!udp_ehash_secret_set) {
        udp_ehash_secret = get_random_u32();
        udp_ehash_secret_set = true;
    }
    const u32 words[3] = {laddr, faddr, ((u32)lport << 16) | (u32)fport};
    return rht_default_word_hash(words, 3, udp_ehash_secret + udp_net_mix(net));
}

// The walk from node n on, with the best so far: every rule, reuse-port
// groups included.
static noinline sock *udp4_slot_walk_from(const net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                                          unsigned short hnum, int dif, int sdif, hlist_node *n, skbuff *skb,
                                          sock *result, int badness)
{
    for (; n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node2(n);
        // Other ports share the chain: passed over before the full score.
        if (sk->skc_num != hnum || sk->skc_rcv_saddr != daddr)
            continue;
        const int score = udp4_socket_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        // Ties keep the socket met first, so the position on the chain matters.
        if (score <= badness)
            continue;
        badness = score;
        if (sk->sk_state == 1) {
            result = sk;
            continue;
        }
        sock *reuse = sk->sk_reuseport ? inet_lookup_reuseport(const_cast<net_namespace *>(net), sk, skb,
                                                               (int)sizeof(udphdr), saddr, sport, daddr, hnum,
                                                               udp_ehashfn)
                                       : nullptr;
        if (!reuse) {
            result = sk;
            continue;
        }
        reuseport_group *g = READ_ONCE(sk->sk_reuseport_cb);
        // A group without connected sockets has its answer at once. One with them may hold a
        // better match further on, so the walk continues and keeps score.
        if (!g || !g->has_conns)
            return reuse;
        result = reuse;
        // A refusal has no score; the caller turns it into none.
        if (IS_ERR(reuse))
            continue;
        const int s = udp4_socket_score(reuse, net, saddr, sport, daddr, hnum, dif, sdif);
        // Only raises badness: the chosen member may score lower than sk, and the bar must not
        // drop.
        if (s > badness)
            badness = s;
    }
    return result;
}

// The same walk calling nothing until a reuse-port group needs choosing,
// where it hands over to the whole walk.
static __always_inline sock *udp4_slot_walk(const net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                                            unsigned short hnum, int dif, int sdif, udp_hash_slot *hslot2,
                                            skbuff *skb)
{
    sock *result = nullptr;
    int badness = 0;
    for (hlist_node *n = READ_ONCE(hslot2->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node2(n);
        if (sk->skc_num != hnum || sk->skc_rcv_saddr != daddr)
            continue;
        const int score = udp4_socket_score(sk, net, saddr, sport, daddr, hnum, dif, sdif);
        if (score <= badness)
            continue;
        // n has been scored but not taken, so the full walk starts at n again with the result and
        // badness found before it.
        if (sk->sk_state != 1 && sk->sk_reuseport) [[unlikely]]
            return udp4_slot_walk_from(net, saddr, sport, daddr, hnum, dif, sdif, n, skb, result, badness);
        badness = score;
        result = sk;
    }
    return result;
}

static sock *udp4_lookup_in_slot2(const net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                                  unsigned short hnum, int dif, int sdif, udp_hash_slot *hslot2, skbuff *skb)
{
    return udp4_slot_walk(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
}

static inline sock *udp4_undecided() { return static_cast<sock *>(ERR_PTR(-EAGAIN)); }

// The program's choice: a socket, none (the datagram is refused), or
// udp4_undecided(). Apart, so the lookup keeps a small frame.
static noinline sock *udp4_sk_lookup_prog(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                                          unsigned short hnum, skbuff *skb)
{
    sk_lookup_kern ctx = {};
    ctx.family = 2;
    ctx.protocol = IPPROTO_UDP;
    ctx.v4_saddr = saddr;
    ctx.v4_daddr = daddr;
    ctx.sport = sport;
    ctx.dport = hnum;
    const int picked = bpf_sk_lookup_run(net, &ctx);
    if (picked < 0)
        return nullptr;
    if (!picked)
        return udp4_undecided();
    sock *sk = ctx.selected_sk;
    // If the group yields no member or an error, the program's own socket stands.
    sock *member = !ctx.no_reuseport && sk->sk_reuseport
                       ? inet_lookup_reuseport(net, sk, skb, (int)sizeof(udphdr), saddr, sport, daddr, hnum,
                                               udp_ehashfn)
                       : nullptr;
    return member && !IS_ERR(member) ? member : sk;
}

// After the bound address's slot: a socket-lookup program's choice, then
// the wildcard slot. Apart, so the common lookup calls nothing.
static noinline sock *udp4_lookup_rest(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr,
                                       unsigned short hnum, int dif, int sdif, struct udp_table *table, skbuff *skb,
                                       sock *result)
{
    // Socket-lookup programs may pick the socket or refuse the datagram.
    if (READ_ONCE(bpf_sk_lookup_enabled) && table == &udp_table) {
        sock *picked = udp4_sk_lookup_prog(net, saddr, sport, daddr, hnum, skb);
        if (picked != udp4_undecided())
            return picked;
    }
    // An error result means the group refused, and no wildcard socket may take the datagram
    // instead.
    if (result)
        return IS_ERR(result) ? nullptr : result;
    // The wildcard address is 0 in both hash and walk, since the score demands an exact match with
    // skc_rcv_saddr.
    udp_hash_slot *hslot2 = udp_hashslot2(table, udp_secondary_hash(net, 0, hnum));
    result = udp4_lookup_in_slot2(net, saddr, sport, 0, hnum, dif, sdif, hslot2, skb);
    return IS_ERR(result) ? nullptr : result;
}

sock *__udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif,
                        int sdif, struct udp_table *table, skbuff *skb)
{
    const unsigned short hnum = be16_to_cpu(dport);
    udp_hash_slot *hslot2 = udp_hashslot2(table, udp_secondary_hash(net, daddr, hnum));
    sock *result = udp4_slot_walk(net, saddr, sport, daddr, hnum, dif, sdif, hslot2, skb);
    // A connected match wins over programs; an unconnected one is final only when no program can
    // have a say, which is limited to the UDP table.
    if (result && !IS_ERR(result) &&
        (result->sk_state == 1 || !READ_ONCE(bpf_sk_lookup_enabled) || table != &udp_table))
        return result;
    return udp4_lookup_rest(net, saddr, sport, daddr, hnum, dif, sdif, table, skb, result);
}

static void udp_skb_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    const dst *d = skb_dst(skb);
    *dif = (d && dst_rtable(d)->rt_iif) ? dst_rtable(d)->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
    *sdif = 0;
    if (skb->dev && netif_is_l3_slave(skb->dev))
        *sdif = IPCB(skb)->iif;
}

sock *udp4_lib_lookup_skb(const skbuff *skb, __be16 sport, __be16 dport)
{
    const iphdr *iph = ip_hdr(skb);
    int dif, sdif;
    udp_skb_ifindexes(skb, &dif, &sdif);
    return __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, dif, sdif, &udp_table,
                             nullptr);
}

sock *udp4_lib_lookup(net_namespace *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif)
{
    rcu_read_lock();
    sock *sk = __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, 0, &udp_table, nullptr);
    // A socket whose count has reached zero is being freed and is reported as none; otherwise the
    // caller owns the reference and must drop it.
    if (sk && !refcount_inc_not_zero(&sk->sk_refcnt))
        sk = nullptr;
    rcu_read_unlock();
    return sk;
}

bool udp4_mcast_sock_match(const net_namespace *net, const sock *sk, __be16 loc_port, __be32 loc_addr,
                           __be16 rmt_port, __be32 rmt_addr, int dif, int sdif, unsigned short hnum)
{
    (void)loc_port;
    // An unset bound address matches every group here, whereas the scored lookup compares it
    // exactly and needs a second pass.
    if (sock_net(sk) != net || sk->skc_num != hnum || (sk->skc_daddr && sk->skc_daddr != rmt_addr) ||
        (sk->skc_dport && sk->skc_dport != rmt_port) || (sk->skc_rcv_saddr && sk->skc_rcv_saddr != loc_addr) ||
        sk->sk_ipv6only || !udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return false;
    return ip_mc_source_filter_allows(const_cast<sock *>(sk), loc_addr, rmt_addr, dif, sdif) != 0;
}

// --- Early demultiplexing -----------------------------------------------------------

static constinit u32 udp_flow_rnd;
static constinit bool udp_flow_rnd_set;

u32 udp_flow_hashrnd()
{
    if (!udp_flow_rnd_set) {
        udp_flow_rnd = get_random_u32();
        udp_flow_rnd_set = true;
    }
    return udp_flow_rnd;
}

// The one unconnected or connected socket of a short port chain that takes
// the group's datagram; two takers give none.
static sock *udp4_mcast_demux_lookup(const net_namespace *net, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
                                     __be32 rmt_addr, int dif, int sdif)
{
    const unsigned short hnum = be16_to_cpu(loc_port);
    udp_hash_slot *hslot = udp_hashslot(&udp_table, net, hnum);
    // Searching a long chain could cost more than it saves; giving up leaves the packet to the
    // ordinary lookup.
    if (hslot->count > UDP_SLOT_SCAN_MAX)
        return nullptr;
    sock *result = nullptr;
    for (hlist_node *n = READ_ONCE(hslot->head.first); n; n = READ_ONCE(n->next)) {
        sock *sk = sk_of_node(n);
        if (udp4_mcast_sock_match(net, sk, loc_port, loc_addr, rmt_port, rmt_addr, dif, sdif, hnum)) {
            if (result)
                return nullptr;
            result = sk;
        }
    }
    return result;
}

static sock *udp4_demux_lookup(const net_namespace *net, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
                               __be32 rmt_addr, int dif, int sdif)
{
    const unsigned short hnum = be16_to_cpu(loc_port);
    udp_hash_slot *hslot2 = udp_hashslot2(&udp_table, udp_secondary_hash(net, loc_addr, hnum));
    hlist_node *n = READ_ONCE(hslot2->head.first);
    if (!n)
        return nullptr;
    // Only the head of the chain is tried, and both addresses and both ports must match. A miss
    // just leaves the packet without an early socket.
    sock *sk = sk_of_node2(n);
    if (sk->skc_num == hnum && sk->skc_dport == rmt_port && sk->skc_daddr == rmt_addr &&
        sk->skc_rcv_saddr == loc_addr && sock_net(sk) == net &&
        udp_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return sk;
    return nullptr;
}

void sock_edemux(skbuff *skb) { sock_put(skb->sk); }

// The multicast source check of a demultiplexed packet, out of line: its
// tag word would give every packet's demultiplexing a stack guard.
static noinline int udp4_early_mc_source_validate(skbuff *skb, const iphdr *iph, in_device *in_dev)
{
    u32 itag = 0;
    return ip_mc_source_validate(skb, iph->daddr, iph->saddr, (u8)(iph->tos & IPTOS_RT_MASK), skb->dev, in_dev,
                                 &itag);
}

// The socket of a packet that passed the front end's checks, and its
// receive route; in_dev is set for a multicast group this host joined.
static noinline int udp4_early_demux_socket(skbuff *skb, in_device *in_dev)
{
    net_namespace *net = dev_net(skb->dev);
    const iphdr *iph = ip_hdr(skb);
    const udphdr *uh = udp_hdr(skb);
    const int dif = skb->dev->ifindex;
    int sdif = 0;
    if (netif_is_l3_slave(skb->dev))
        sdif = IPCB(skb)->iif;
    sock *sk = in_dev ? udp4_mcast_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif)
                      : udp4_demux_lookup(net, uh->dest, iph->daddr, uh->source, iph->saddr, dif, sdif);
    // The packet needs its own reference, given back by sock_edemux when the packet is done with;
    // a socket already at zero is passed over.
    if (!sk || !refcount_inc_not_zero(&sk->sk_refcnt))
        return 0;
    skb->sk = sk;
    skb->destructor = sock_edemux;

    dst *d = READ_ONCE(sk->sk_rx_dst);
    // An obsolete cached route is asked whether it still holds; null leaves the packet with its
    // socket but no route, to be routed in the usual way.
    if (d && d->obsolete && d->ops->check)
        d = d->ops->check(d, 0);
    if (d) {
        // The socket keeps its reference; the packet only borrows it.
        skb_dst_set_noref(skb, d);
        // An unconnected member may receive from many sources, so the sender is checked for each
        // packet; a borrowed route says nothing about this one.
        if (!sk->skc_daddr && in_dev)
            return udp4_early_mc_source_validate(skb, iph, in_dev);
    }
    return 0;
}

// The checks that turn most packets away (a group this host did not join,
// a frame for another host) come before the lookup's frame.
int udp4_early_socket_demux(skbuff *skb)
{
    // The header is nearly always in the linear part already.
    const unsigned int need = (unsigned int)skb_transport_offset(skb) + sizeof(udphdr);
    // Comes before any use of the headers, because pulling may move them; iph is read only
    // afterwards.
    if (need > skb_headlen(skb) && !skb_may_pull(skb, need))
        return 0;
    in_device *in_dev = nullptr;
    if (skb->pkttype == PACKET_MULTICAST) {
        const iphdr *iph = ip_hdr(skb);
        in_dev = __in_dev_get_rcu(skb->dev);
        if (!in_dev || !ip_mc_group_joined_for(in_dev, iph->daddr, iph->saddr, iph->protocol))
            return 0;
    } else if (skb->pkttype != PACKET_HOST) {
        return 0;
    }
    return udp4_early_demux_socket(skb, in_dev);
}
