// Raw IPv4 sockets: copies of local packets by protocol (with the ICMP
// type filter), ICMP errors for them, sends under a built header or the
// sender's own, the options and ioctls, /proc/net/raw; and the datagram
// connect that UDP, raw and ping sockets share.
#include <net/xfrm_check.h>
#include <net/netfilter.h>
#include <net/mroute.h>
#include <net/raw.h>
#include <net/af_inet.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <net/igmp.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>
#include <morvu/netdevice.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/cred.h>
#include <morvu/init.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/slab.h>
#include <morvu/proc_fs.h>
#include <net/nf_conntrack.h>
#include <net/dev_path.h>

// Keeps raw sockets in one hash table, keyed by protocol number and guarded by one lock, and moves
// packets between them and the IP layer. Incoming packets and ICMP errors pick a chain and walk it
// with __raw_v4_lookup; each match gets its own clone of a packet, while an error is shown to
// every match from the same buffer. Sends settle options, addresses and a route first, then either
// copy the caller's whole datagram into one buffer or hand the payload to the corking code. The
// proc listing walks the same table, holding its lock from start to stop. The entry points meet in
// raw_protocol.
constinit raw_hashinfo raw_v4_hashinfo = {};

static bool ipv4_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000u) == 0xe0000000u; }
static constexpr unsigned int MSG_DONTROUTE_FLAG = 0x4;
// All ones reads the same in either byte order, so no conversion is needed.
static bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }

// --- Hashing ------------------------------------------------------------------------

// Both families' raw records name their own table.
static raw_hashinfo *raw_table_of(const sock *sk) { return static_cast<raw_hashinfo *>(sk->sk_prot->h); }

// The chain is chosen by masking skc_num, the same way the receive paths mask the packet's
// protocol, so both sides must keep using the same mask. The table holds a reference of its own on
// the socket until raw_unhash_sk removes it.
int raw_hash_sk(sock *sk)
{
    raw_hashinfo *h = raw_table_of(sk);
    hlist_head *head = &h->ht[sk->skc_num & (RAW_HTABLE_SIZE - 1)];
    // Bottom halves go off before the lock is taken: raw_deliver_local takes the same lock without
    // disabling them, so a packet arriving on this CPU in between would spin on a lock its own CPU
    // holds.
    local_bh_disable();
    spin_lock(&h->lock);
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock(&h->lock);
    local_bh_enable();
    return 0;
}

void raw_unhash_sk(sock *sk)
{
    raw_hashinfo *h = raw_table_of(sk);
    local_bh_disable();
    spin_lock(&h->lock);
    // The test makes a second call harmless. hlist_del_init leaves the node marked as unhashed, so
    // the table's reference and the in-use count are given back once per raw_hash_sk.
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    spin_unlock(&h->lock);
    local_bh_enable();
}

// Takes null, so callers can pass a chain's first or next pointer straight in and get null at the
// end.
static sock *raw_sk_of(hlist_node *n) { return n ? hlist_entry(n, sock, sk_node) : nullptr; }

// Returns sk itself or the first later socket in the chain that matches, so a caller resumes by
// passing the node after the last hit. The table lock has to be held across the whole walk, since
// the chain is followed through plain next pointers.
sock *__raw_v4_lookup(net_namespace *net, sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
                      int sdif)
{
    for (; sk; sk = raw_sk_of(sk->sk_node.next)) {
        if (sock_net(sk) != net || sk->skc_num != num)
            continue;
        // A zero address on the socket is a wildcard. An unconnected socket takes packets from any
        // sender, and one with no receive address takes them for any local address.
        if (sk->skc_daddr && sk->skc_daddr != raddr)
            continue;
        if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != laddr)
            continue;
        const int bound = sk->sk_bound_dev_if;
        // An unbound socket matches any device, except that a packet with a nonzero sdif also
        // needs the sysctl to be on. A bound one must name either index: with dif 7 and sdif 3,
        // sockets bound to 7 or 3 match and one bound to 4 does not.
        if (!bound) {
            if (sdif && !READ_ONCE(ipv4_net(net)->sysctl_raw_l3mdev_accept))
                continue;
        } else if (bound != dif && bound != sdif) {
            continue;
        }
        return sk;
    }
    return nullptr;
}

// --- Delivery -----------------------------------------------------------------------

static bool raw_icmp_filtered(sock *sk, const skbuff *skb)
{
    icmp_header hdr;
    // Unreadable: the socket is skipped.
    if (skb_copy_bits(skb, skb_transport_offset(skb), &hdr, sizeof(hdr)))
        return true;
    // A set bit blocks its type: a filter of 0x100 has bit 8 set, so type 8 is dropped and type 0
    // passes. Types of 32 and above have no bit in the word and pass; the range test also keeps
    // the shift within its width.
    return hdr.type < 32 && ((raw_sk(sk)->raw_icmp_filter >> hdr.type) & 1);
}

// Uses up the packet either way: it ends on the receive queue or is freed here, so the caller must
// not touch it afterwards.
static int raw_backlog_rcv(sock *sk, skbuff *skb)
{
    ip_receive_pktinfo_prepare(sk, skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

// Takes ownership of skb. A packet refused by policy is counted as a drop and freed. Otherwise the
// function returns 0 even if queueing fails, because raw_backlog_rcv has freed the packet by then.
int raw_socket_rcv(sock *sk, skbuff *skb)
{
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    // The connection-tracking reference is given up before queueing, so a packet waiting for a
    // slow reader does not hold the entry. The field is zeroed so that the reference is not put
    // again when the packet is freed.
    nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
    // Moves data back to the network header, because raw readers receive the IP header too. With a
    // 20-byte header and data at the transport header, this pushes 20 bytes.
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    raw_backlog_rcv(sk, skb);
    return 0;
}

static void raw_packet_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    // The route's input interface wins over skb->dev when it is nonzero; with neither, dif is 0.
    const dst *d = skb_dst(skb);
    *dif = (d && dst_rtable(d)->rt_iif) ? dst_rtable(d)->rt_iif : (skb->dev ? skb->dev->ifindex : 0);
    *sdif = 0;
    // sdif stays 0 unless the device is enslaved to a layer 3 master, and __raw_v4_lookup reads
    // that 0 as having no second device to check.
    if (skb->dev && netif_is_l3_slave(skb->dev))
        *sdif = IPCB(skb)->iif;
}

// Returns 1 if any socket matched, even when the ICMP filter or the multicast source filter then
// kept the packet from it, and 0 otherwise. The caller keeps skb, since sockets are given clones.
int raw_deliver_local(skbuff *skb, int protocol)
{
    const int hash = protocol & (RAW_HTABLE_SIZE - 1);
    hlist_head *head = &raw_v4_hashinfo.ht[hash];
    // An empty chain is the cheap exit, tested before the lock is taken.
    if (!head->first)
        return 0;
    int dif, sdif;
    raw_packet_ifindexes(skb, &dif, &sdif);
    const iphdr *iph = ip_hdr(skb);
    net_namespace *net = dev_net(skb->dev);
    int delivered = 0;

    spin_lock(&raw_v4_hashinfo.lock);
    sock *sk = __raw_v4_lookup(net, raw_sk_of(head->first), (unsigned short)protocol, iph->saddr, iph->daddr,
                               dif, sdif);
    while (sk) {
        delivered = 1;
        // The ICMP filter is consulted for ICMP packets only, as its bits mean nothing for other
        // protocols.
        if ((iph->protocol != IPPROTO_ICMP || !raw_icmp_filtered(sk, skb)) &&
            ip_mc_source_filter_allows(sk, iph->daddr, iph->saddr, skb->dev->ifindex, sdif)) {
            // The table lock is held here, so the allocation must not sleep. If it fails, this
            // socket misses the packet and the walk goes on.
            if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
                raw_socket_rcv(sk, clone);
        }
        sk = __raw_v4_lookup(net, raw_sk_of(sk->sk_node.next), (unsigned short)protocol, iph->saddr, iph->daddr,
                             dif, sdif);
    }
    spin_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

// Acts on one ICMP error for one socket: it updates the route state, maps type and code to an
// errno, then decides whether the socket hears of it. The buffer is only read, as the next
// matching socket is given the same one.
static void raw_error_one(sock *sk, skbuff *skb, u32 info)
{
    inet_sock *inet = inet_sk(sk);
    const icmp_header *ih = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
    const int type = ih->type;
    const int code = ih->code;

    // The path MTU is learned before the reporting test below, so even a socket that is told
    // nothing sends with the new size. A redirect only changes the route and is never reported as
    // an error.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_sk_update_pmtu(skb, sk, info);
    else if (type == ICMP_REDIRECT) {
        ipv4_sk_redirect(skb, sk);
        return;
    }

    constexpr u8 established = 1;
    // An unconnected socket that has not asked for errors through recverr is left alone, as it may
    // be talking to many peers.
    if (!inet->recverr && sk->sk_state != established)
        return;

    int err;
    bool harderr = false;
    switch (type) {
    default:
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        return;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        err = EHOSTUNREACH;
        // Guards the index into icmp_err_convert. A code beyond the table stays EHOSTUNREACH and
        // soft.
        if (code > NR_ICMP_UNREACH)
            break;
        if (code == ICMP_FRAG_NEEDED) {
            // A datagram that was too big counts as a hard error unless the socket has turned path
            // MTU discovery off.
            harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
            err = EMSGSIZE;
        } else {
            err = icmp_err_convert[code].errnum;
            harderr = icmp_err_convert[code].fatal;
        }
    }

    if (inet->recverr) {
        const iphdr *qh = reinterpret_cast<const iphdr *>(skb->data);
        // The queued payload matches what the sender passed in. With hdrincl it begins at the
        // quoted IP header; without, that header is skipped, so a header length field of 5 gives
        // an offset of 20 bytes.
        u8 *payload = skb->data + (inet->hdrincl ? 0 : ip_hdr_ihl(qh) * 4);
        ip_error_queue_icmp(sk, skb, err, 0, info, payload);
    }
    // A soft error without recverr ends here unseen: a time-exceeded message on a connected socket
    // without recverr leaves sk_err as it was.
    if (inet->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

void raw_icmp_error_deliver(skbuff *skb, int protocol, u32 info)
{
    const int hash = protocol & (RAW_HTABLE_SIZE - 1);
    hlist_head *head = &raw_v4_hashinfo.ht[hash];
    if (!head->first)
        return;
    // Errors match by the device they arrived on.
    int dif, sdif;
    raw_packet_ifindexes(skb, &dif, &sdif);
    dif = skb->dev ? skb->dev->ifindex : 0;
    const iphdr *qh = reinterpret_cast<const iphdr *>(skb->data);
    net_namespace *net = dev_net(skb->dev);

    spin_lock(&raw_v4_hashinfo.lock);
    // The quoted header belongs to a packet this host sent, so its destination is the socket's
    // remote address and its source the local one, the reverse of raw_deliver_local.
    sock *sk = __raw_v4_lookup(net, raw_sk_of(head->first), (unsigned short)protocol, qh->daddr, qh->saddr, dif,
                               sdif);
    while (sk) {
        raw_error_one(sk, skb, info);
        // Read again for each round, so the next lookup does not rest on a pointer taken before
        // raw_error_one ran.
        qh = reinterpret_cast<const iphdr *>(skb->data);
        sk = __raw_v4_lookup(net, raw_sk_of(sk->sk_node.next), (unsigned short)protocol, qh->daddr, qh->saddr,
                             dif, sdif);
    }
    spin_unlock(&raw_v4_hashinfo.lock);
}

// --- Bind and connect ---------------------------------------------------------------

static void sk_dst_drop(sock *sk)
{
    if (dst *old = sk->sk_dst_cache) {
        // The cache is emptied before the reference goes, so sk_dst_cache does not name a route
        // whose reference has been given up.
        sk->sk_dst_cache = nullptr;
        dst_release(old);
    }
}

static int raw_sock_bind(sock *sk, void *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    const sockaddr_in *addr = static_cast<const sockaddr_in *>(uaddr);
    net_namespace *net = sock_net(sk);
    lock_sock(sk);
    int ret = -EINVAL;
    // Tested under the socket lock, so the state cannot change between the check and the
    // assignments. A socket that is already connected cannot be bound again.
    if (sk->sk_state != TCP_CLOSE_STATE || addr_len < (int)sizeof(sockaddr_in))
        goto out;
    {
        u32 tb_id = RT_TABLE_LOCAL;
        // A socket bound to a device checks the address in that device's own table; a table id of
        // 0 falls back to the local table.
        if (sk->sk_bound_dev_if)
            tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if) ?: tb_id;
        const unsigned int chk = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
        ret = -EADDRNOTAVAIL;
        // Address 0 skips the type test and binds to any address. Others must be local, multicast
        // or broadcast, or the bind fails with EADDRNOTAVAIL and changes nothing.
        if (addr->sin_addr.s_addr && chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
            goto out;
        sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
        // A group or broadcast address can select what is received but cannot be a source, so
        // inet_saddr goes back to 0 and sends find their source by other means.
        if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
            inet->inet_saddr = 0;
        // The cached route was looked up with the former source address and must not outlive it.
        sk_dst_drop(sk);
        ret = 0;
    }
out:
    release_sock(sk);
    return ret;
}

// Needs the socket lock, which ip4_datagram_connect takes around it. Addresses and state are
// written only after the route lookup and the broadcast check succeed, so a failed connect leaves
// them alone, though the cached route is already gone once the argument checks pass.
int __ip4_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    inet_sock *inet = inet_sk(sk);
    const sockaddr_in *usin = static_cast<const sockaddr_in *>(uaddr);
    if ((unsigned int)addr_len < sizeof(*usin))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    sk_dst_drop(sk);
    int oif = sk->sk_bound_dev_if;
    __be32 saddr = inet->inet_saddr;
    // For a group, the socket's multicast interface and source fill in only what binding left
    // unset.
    if (ipv4_is_multicast(usin->sin_addr.s_addr)) {
        if (!oif)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    }

    ipv4_flow_key fl4;
    ipv4_flow_key_clear(&fl4);
    fl4.flowi4_oif = oif;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = (u8)((inet->tos & IPTOS_RT_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = (u8)sk->sk_protocol;
    fl4.flowi4_uid = sk->sk_uid;
    fl4.daddr = usin->sin_addr.s_addr;
    fl4.saddr = saddr;
    fl4.uli.ports.sport = inet->inet_sport;
    fl4.uli.ports.dport = usin->sin_port;
    net_namespace *net = sock_net(sk);
    ipv4_route *rt;
    if (!fl4.daddr || !fl4.saddr) {
        // First fill in the missing address, then resolve the full route.
        rt = ip_route_output_key(net, &fl4);
        if (IS_ERR(rt))
            goto err;
        // The first route served only to fill fl4, so its reference is dropped before the second
        // lookup.
        ip_rt_put(rt);
    }
    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
    err:
        const int e = (int)PTR_ERR(rt);
        if (e == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
        return e;
    }
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4.saddr;
    // A receive address set by bind is kept. Filling it in can change where a protocol files the
    // socket, hence the rehash hook. raw_protocol sets none, as its table is keyed by protocol
    // number alone.
    if (!sk->skc_rcv_saddr) {
        sk->skc_rcv_saddr = fl4.saddr;
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    sk->skc_daddr = fl4.daddr;
    sk->skc_dport = usin->sin_port;
    sk->sk_state = 1; // established
    // Never 0, which means no hash.
    sk->sk_txhash = get_random_u32() ?: 1;
    inet->inet_id = (u16)get_random_u32();
    // The route's reference passes to the socket here, which is why no ip_rt_put follows on
    // success.
    sk->sk_dst_cache = &rt->dst;
    return 0;
}

int ip4_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    lock_sock(sk);
    const int res = __ip4_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return res;
}

// Replaces a cached route that has gone stale, and does nothing while there is none, it is not
// marked obsolete, or its own check still accepts it. raw_protocol installs this as its
// release_cb.
void ip4_datagram_release_cb(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    dst *d = sk->sk_dst_cache;
    if (!d || !d->obsolete || d->ops->check(d, 0))
        return;
    __be32 daddr = sk->skc_daddr;
    // With source routing, the next address on the path is faddr, not the peer stored in
    // skc_daddr.
    if (inet->inet_opt && inet->inet_opt->opt.srr)
        daddr = inet->inet_opt->opt.faddr;
    ipv4_flow_key fl4;
    ipv4_flow_key_clear(&fl4);
    fl4.flowi4_oif = sk->sk_bound_dev_if;
    fl4.flowi4_mark = sk->sk_mark;
    fl4.flowi4_tos = (u8)(inet->tos & IPTOS_RT_MASK);
    fl4.flowi4_proto = (u8)sk->sk_protocol;
    fl4.flowi4_uid = sk->sk_uid;
    fl4.daddr = daddr;
    fl4.saddr = inet->inet_saddr;
    fl4.uli.ports.dport = sk->skc_dport;
    fl4.uli.ports.sport = inet->inet_sport;
    ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
    // A failed lookup leaves the cache empty and not holding an error pointer. The old route is
    // released only after the cache has stopped pointing to it.
    sk->sk_dst_cache = IS_ERR(rt) ? nullptr : &rt->dst;
    dst_release(d);
}

// --- Send ---------------------------------------------------------------------------

struct raw_frag_vec {
    // Still supplies the rest of the payload; its iterator already stands past the bytes held in
    // hdr.
    msg_header *msg;
    union {
        icmp_header icmph;
        char c[sizeof(icmp_header)];
    } hdr;
    // Count of valid bytes in hdr: 2 when the ICMP type and code were read ahead, otherwise 0, and
    // then raw_frag_copy goes straight to the iterator.
    int hlen;
};

// Joins the bytes read ahead and the rest of the message into one stream. With hlen 2, offset 0
// and len 100, two bytes come from hdr; then offset is 2 and len 98, and after hlen is subtracted
// the iterator supplies 98 bytes from offset 0.
static int raw_frag_copy(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    raw_frag_vec *rfv = static_cast<raw_frag_vec *>(from);
    if (offset < rfv->hlen) {
        const int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
        // With a partial checksum the sum is completed later, so a plain copy will do. Otherwise
        // these bytes must be added to skb->csum here, or the total would miss them.
        if (skb->ip_summed == ip_summed_partial) {
            memcpy(to, rfv->hdr.c + offset, (size_t)copy);
        } else {
            u32 c = csum_partial_copy_generic(rfv->hdr.c + offset, to, copy);
            skb->csum = csum_block_add(skb->csum, c, (size_t)odd);
        }
        odd = 0;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    offset -= rfv->hlen;
    return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

static int raw_dst_output(net_namespace *net, sock *sk, skbuff *skb) { return ipv4_dst_output(net, sk, skb); }

// The datagram from a user or kernel vector's segment that holds all of
// it: copied and stepped over in line as the general full copy does, the
// iterator left where it was on a fault. Any other case takes the general
// copy.
static bool raw_copy_datagram(void *to, size_t len, iov_iter *it)
{
    const bool user = iter_is_iovec(it);
    if ((user || iov_iter_is_kvec(it)) && len && len <= it->count) {
        // The two vectors share their layout.
        const kvec *seg = it->kvec;
        const size_t skip = it->iov_offset;
        const char *from = static_cast<const char *>(seg->base) + skip;
        // Only what is left of the current segment counts: a 1500-byte segment with 100 bytes used
        // has 1400 left, so 1000 bytes are copied in line and 1450 take the general copy.
        if (len <= seg->len - skip) {
            if (!user) {
                memcpy(to, from, len);
            } else if (!user_range_ok(from, len)) {
                return _copy_from_iter_full(to, len, it);
            } else if (raw_copy_from_user(to, from, len)) {
                return false;
            }
            // Reached only after the whole copy has succeeded, which keeps the iterator unmoved on
            // failure.
            iov_iter_step_in_segment(it, it->kvec, seg, skip + len, len);
            return true;
        }
    }
    return _copy_from_iter_full(to, len, it);
}

// Sends a datagram whose IP header the caller wrote. Ownership of the route is shown through rtp:
// until the buffer takes it, the caller must release it, and afterwards *rtp is null.
static int raw_send_hdrinc(sock *sk, ipv4_flow_key *fl4, msg_header *msg, size_t length, ipv4_route **rtp,
                           unsigned int flags, const ip_send_params *ipc)
{
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    ipv4_route *rt = *rtp;
    net_device *dev = rt->dst.dev;
    int err = 0;

    // This path does not fragment. On a device with an MTU of 1500, a length of 1501 fails with
    // EMSGSIZE, and the MTU is offered through the error queue.
    if (length > dev->mtu) {
        ip_error_queue_local(sk, EMSGSIZE, fl4->daddr, sk->skc_dport, dev->mtu);
        return -EMSGSIZE;
    }
    if (length < sizeof(iphdr))
        return -EINVAL;
    // A probe wants only the route and size checks, so it stops before anything is allocated.
    if (flags & MSG_PROBE_FLAG)
        return 0;

    const int hlen = (int)ip_ll_reserved_space(dev);
    const int tlen = dev->needed_tailroom;
    // The allocation's error apart: err then lives in a register.
    int alloc_err = 0;
    skbuff *skb = sock_alloc_send_skb(sk, length + (size_t)hlen + (size_t)tlen + 15,
                                      (flags & MSG_DONTWAIT_FLAG) != 0, &alloc_err);
    if (!skb) {
        err = alloc_err;
        goto error;
    }
    // Leaves room in front for the link header, which the lower layers push later.
    skb_reserve(skb, hlen);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->priority = sk->sk_priority;
    skb->mark = ipc->mark;
    skb->tstamp = ipc->transmit_time;
    // From here the buffer owns the route reference. Clearing *rtp stops raw_sendmsg from putting
    // it a second time.
    skb_dst_set(skb, &rt->dst);
    *rtp = nullptr;
    skb_reset_network_header(skb);
    skb_put(skb, (unsigned int)length);
    skb->ip_summed = ip_summed_none;
    skb_reset_transport_header(skb);
    {
        iphdr *iph = ip_hdr(skb);
        err = -EFAULT;
        if (!raw_copy_datagram(iph, length, &msg->msg_iter))
            goto error_free;

        // The length is taken from the kernel's copy, which the sender can no longer alter. A
        // header length field of 15 means 60 bytes, so a 40-byte datagram claiming it is refused.
        const unsigned int iphlen = ip_hdr_ihl(iph) * 4;
        err = -EINVAL;
        if (iphlen > length)
            goto error_free;
        if (iphlen >= sizeof(*iph)) {
            if (!iph->saddr)
                iph->saddr = fl4->saddr;
            // The caller's total length is always overwritten with the real one. The source
            // address and id are filled in only where the caller left them zero.
            iph->tot_len = cpu_to_be16((u16)length);
            if (!iph->id) {
                // A datagram that must not be fragmented can keep id 0, since no fragments need
                // matching up; others get a generated id.
                if ((ip_frag_word(iph) & IP_DF) && !skb->df_ignore)
                    iph->id = 0;
                else
                    __ip_select_ident(net, reinterpret_cast<u8 *>(iph), 1);
            }
            // Has to follow the changes to source, length and id, as the checksum covers all
            // three.
            ip_send_check(iph);
            skb_set_transport_header(skb, (int)iphlen);
            if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmp_header))
                icmp_count_out(net, *(reinterpret_cast<const u8 *>(iph) + iphlen));
        }
    }
    // The hook takes over the buffer, so failures after this go to error and not to error_free,
    // which would free it twice.
    err = NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, raw_dst_output);
    // Positive results are queueing codes, not errnos. NET_XMIT_CN signals congestion and counts
    // as success; the others become ENOBUFS.
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;

error_free:
    kfree_skb(skb);
error:
    IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    // A full queue is reported only to sockets that asked for errors with recverr. Others see a
    // successful send, though the discard has been counted.
    if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    return err;
}

static int raw_sendmsg(sock *sk, msg_header *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sock_net(sk);
    int err;

    // The IP total length field has 16 bits, so 65535 is the most a datagram can hold.
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB_FLAG)
        return -EOPNOTSUPP;

    __be32 daddr;
    if (msg->msg_namelen) {
        const sockaddr_in *usin = static_cast<const sockaddr_in *>(msg->msg_name);
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            pr_info_once("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", get_current()->comm);
            // A family of 0 is tolerated after the notice and treated as AF_INET; any other wrong
            // family is refused.
            if (usin->sin_family)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != 1 /* established */)
            return -EDESTADDRREQ;
        daddr = sk->skc_daddr;
    }

    // Read once, because the socket is not locked here and the option may change during the send.
    // The later branches must agree: rfv, for one, is filled in only when this is 0.
    const u8 hdrincl = inet->hdrincl;
    ip_send_params ipc;
    ipcm_init(&ipc);
    ipc.mark = sk->sk_mark;
    ipc.tsflags = sk->sk_tsflags;
    ipc.oif = sk->sk_bound_dev_if;
    ipc.addr = inet->inet_saddr;
    ipc.protocol = hdrincl ? IPPROTO_RAW_PROTO : (u8)sk->sk_protocol;
    bool free_opt = false;
    if (msg->msg_controllen) {
        err = ip_cmsg_send_parse(sk, msg, &ipc, false);
        if (err) {
            // Parsing may have stored options before it failed, so they are freed on this path
            // too.
            kfree(ipc.opt);
            return err;
        }
        if (ipc.opt)
            free_opt = true;
    }

    // ipc.addr changes its meaning here. It came in as the source, perhaps replaced by a control
    // message; from now on it carries the final destination, which stays put even if source
    // routing changes daddr below.
    __be32 saddr = ipc.addr;
    ipc.addr = daddr;
    ipv4_route *rt = nullptr;
    ipv4_flow_key fl4;
    int tos;
    int scope = RT_SCOPE_UNIVERSE;

    if (!ipc.opt) {
        // The socket's options as they stand now; they may change meanwhile.
        rcu_read_lock();
        ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
        if (inet_opt) {
            ipc.opt = static_cast<ip_options_record *>(kmalloc(sizeof(*inet_opt) + inet_opt->opt.optlen, GFP_ATOMIC));
            if (ipc.opt) {
                memcpy(ipc.opt, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
                free_opt = true;
            }
        }
        rcu_read_unlock();
    }
    if (ipc.opt) {
        err = -EINVAL;
        // Options cannot be combined with a header the caller wrote, since that header would have
        // to hold them already.
        if (hdrincl)
            goto done;
        if (ipc.opt->opt.srr) {
            if (!daddr)
                goto done;
            daddr = ipc.opt->opt.faddr;
        }
    }
    // A negative ipc.tos means that no control message set it, so the socket's own value applies.
    tos = ipc.tos >= 0 ? ipc.tos : inet->tos;
    tos &= IPTOS_RT_MASK;
    if (sock_flag(sk, SOCK_LOCALROUTE))
        tos |= RTO_ONLINK;
    if (msg->msg_flags & MSG_DONTROUTE_FLAG) {
        tos |= RTO_ONLINK;
        scope = RT_SCOPE_LINK;
    }

    // Interface and source defaults only fill gaps, so a bound device or a control message keeps
    // priority over the socket's multicast and unicast settings.
    if (ipv4_is_multicast(daddr)) {
        if (!ipc.oif)
            ipc.oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!ipc.oif) {
        ipc.oif = inet->uc_index;
    } else if (ipv4_is_lbcast(daddr) && inet->uc_index) {
        // A unicast interface under a VRF master the socket is bound to
        // would take the broadcast; no master exists here.
    }

    // Cleared just before its fields are set, with no call between: the
    // words set whole are written once.
    ipv4_flow_key_clear(&fl4);
    fl4.flowi4_oif = ipc.oif;
    fl4.flowi4_mark = ipc.mark;
    fl4.flowi4_tos = (u8)tos;
    fl4.flowi4_scope = (u8)scope;
    fl4.flowi4_proto = hdrincl ? IPPROTO_RAW_PROTO : (u8)sk->sk_protocol;
    // With its own header the caller may name any source address, so the lookup is told not to
    // insist on a local one.
    fl4.flowi4_flags = (u8)((inet->transparent || hdrincl ? FLOWI_FLAG_ANYSRC : 0) |
                            (hdrincl ? FLOWI_FLAG_KNOWN_NH : 0));
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_uid = sk->sk_uid;

    // Only the corked send reads the vector: a header-included one leaves
    // it unset.
    raw_frag_vec rfv;
    if (!hdrincl) {
        rfv.msg = msg;
        rfv.hlen = 0;
    }
    if (!hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
        // The ICMP type and code route the message: read them ahead.
        iov_iter probe = msg->msg_iter;
        // Reading goes through a copy of the iterator. A message shorter than 2 bytes, or a fault,
        // ends in EFAULT with the original iterator where it was.
        rfv.hlen = 2;
        err = -EFAULT;
        if (!_copy_from_iter_full(rfv.hdr.c, 2, &probe))
            goto done;
        fl4.uli.icmpt.type = (u8)rfv.hdr.c[0];
        fl4.uli.icmpt.code = (u8)rfv.hdr.c[1];
        // The iterator moves past what was read ahead.
        msg->msg_iter = probe;
    }

    rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        // Drops the error pointer, since the shared exit passes rt to ip_rt_put.
        rt = nullptr;
        goto done;
    }
    err = -EACCES;
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
        goto done;

    if ((msg->msg_flags & MSG_CONFIRM_FLAG) && (msg->msg_flags & MSG_PROBE_FLAG)) {
        if (rt->dst.ops->confirm_neigh)
            rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
        if (!len) {
            err = 0;
            goto done;
        }
    }

    if (hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags, &ipc);
    } else {
        // A destination of 0 was resolved by the route lookup, so the address it chose is taken
        // over.
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        // The lock covers append and push together, because pending data belongs to the socket and
        // another sender could add to it in between.
        lock_sock(sk);
        dst *d = &rt->dst;
        err = ip_append_data_sock(sk, &fl4, raw_frag_copy, &rfv, (int)len, 0, &ipc, &d, msg->msg_flags);
        // The append may take over the route and clear d. Whatever is left in d is still owned
        // here and is released at done.
        rt = d ? dst_rtable(d) : nullptr;
        // A failed append discards all pending data, including parts queued by earlier sends with
        // MSG_MORE. When the append succeeds and that flag is set, the data waits for a later send
        // to push it.
        if (err)
            ip_flush_pending(sk);
        else if (!(msg->msg_flags & MSG_MORE_FLAG)) {
            err = ip_push_pending(sk, &fl4);
            if (err == -ENOBUFS && !inet->recverr)
                err = 0;
        }
        release_sock(sk);
    }

done:
    if (free_opt)
        kfree(ipc.opt);
    ip_rt_put(rt);
    return err < 0 ? err : (int)len;
}

// --- Receive ------------------------------------------------------------------------

static int raw_sock_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len)
{
    inet_sock *inet = inet_sk(sk);
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    if (flags & (int)MSG_ERRQUEUE_FLAG)
        return ip_error_queue_read(sk, msg, (int)len, addr_len);

    int err;
    skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    // What does not fit is lost with the packet, and MSG_TRUNC in msg_flags tells the reader.
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    if (!err) {
        // The time, wireless status and drop count, each once.
        __sock_recv_ts_and_drops(msg, sk, skb);
        if (sockaddr_in *sin = static_cast<sockaddr_in *>(msg->msg_name)) {
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            sin->sin_port = 0;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = (int)sizeof(*sin);
        }
        if (inet->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        // A caller that passes MSG_TRUNC learns the real size: for a 1500-byte packet and a
        // 100-byte buffer the result is 1500, otherwise 100.
        if (flags & (int)MSG_TRUNC_FLAG)
            copied = skb->len;
    }
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

// --- Options, ioctl, life cycle -----------------------------------------------------

static int raw_sock_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    if (level != SOL_RAW_LEVEL)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER_OPT)
        return -ENOPROTOOPT;
    if (sk->sk_protocol != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    // Starting from the present filter lets a short optlen change only the leading bytes: with
    // optlen 1, the other three keep their value. A fault leaves the stored filter unchanged, as
    // the copy goes to a local.
    u32 filter = raw_sk(sk)->raw_icmp_filter;
    if (sockopt_copy_in(&filter, optval, optlen < sizeof(filter) ? optlen : sizeof(filter)))
        return -EFAULT;
    raw_sk(sk)->raw_icmp_filter = filter;
    return 0;
}

static int raw_sock_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    if (level != SOL_RAW_LEVEL)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER_OPT)
        return -ENOPROTOOPT;
    if (sk->sk_protocol != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    // Cut to the filter's 4 bytes, and the length actually used is written back. A shorter buffer
    // gets just the leading bytes.
    if (len > (int)sizeof(u32))
        len = (int)sizeof(u32);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &raw_sk(sk)->raw_icmp_filter, (size_t)len))
        return -EFAULT;
    return 0;
}

static int raw_sock_ioctl(sock *sk, int cmd, unsigned long arg)
{
    int __user *p = reinterpret_cast<int __user *>(arg);
    switch ((unsigned int)cmd) {
    case 0x40047473u: { // bytes queued for sending
        // The counter holds one extra reference while the socket lives, so a value of 1 means that
        // nothing is queued.
        const int amount = (int)refcount_read(&sk->sk_wmem_alloc) - 1;
        return _copy_to_user(p, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case 0x4004667Fu: { // bytes readable
        int amount = 0;
        unsigned long flags = arch_local_irq_save();
        // Only the first packet counts, as one read returns one datagram; an empty queue gives 0.
        if (skbuff *skb = skb_peek(&sk->sk_receive_queue))
            amount = (int)skb->len;
        arch_local_irq_restore(flags);
        return _copy_to_user(p, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    default:
        return ipmr_sock_ioctl(sk, (unsigned int)cmd, reinterpret_cast<void __user *>(arg));
    }
}

static void raw_sock_close(sock *sk, long)
{
    (void)ip_router_alert_ctl(sk, false, nullptr);
    // Comes last, after the router-alert entry is withdrawn, because this gives up the socket.
    sk_common_release(sk);
}

static int raw_sock_init(sock *sk)
{
    // A zero filter blocks no type, so a new ICMP socket receives them all until the option is
    // set.
    if (sk->skc_num == IPPROTO_ICMP)
        raw_sk(sk)->raw_icmp_filter = 0;
    return 0;
}

static void raw_sock_destroy(sock *sk)
{
    lock_sock(sk);
    // Frees data left by sends with MSG_MORE that no later send pushed out.
    ip_flush_pending(sk);
    release_sock(sk);
}

// The error is set and reported before the disconnect, all under one hold of the socket lock, so a
// woken waiter finds the reason in sk_err.
int raw_abort(sock *sk, int err)
{
    lock_sock(sk);
    sk->sk_err = err;
    sk->sk_error_report(sk);
    __udp_disconnect(sk, 0);
    release_sock(sk);
    return 0;
}

// Built at compile time by the lambda, so the table is ready before any start-up code runs. Hooks
// not assigned here stay null, and callers must test for them, as __ip4_datagram_connect does with
// rehash.
constinit proto raw_protocol = [] {
    proto p{};
    p.close = raw_sock_close;
    p.connect = ip4_datagram_connect;
    p.disconnect = __udp_disconnect;
    p.ioctl = raw_sock_ioctl;
    p.init = raw_sock_init;
    p.destroy = raw_sock_destroy;
    p.setsockopt = raw_sock_setsockopt;
    p.getsockopt = raw_sock_getsockopt;
    p.sendmsg = raw_sendmsg;
    p.recvmsg = raw_sock_recvmsg;
    p.bind = raw_sock_bind;
    p.backlog_rcv = raw_backlog_rcv;
    p.release_cb = ip4_datagram_release_cb;
    p.hash = raw_hash_sk;
    p.unhash = raw_unhash_sk;
    p.obj_size = sizeof(raw_sock);
    // Names the one part of the socket object that may be copied to or from user space directly.
    // raw_sock_getsockopt copies the filter straight out of the object and depends on this window.
    p.useroffset = offsetof(raw_sock, raw_icmp_filter);
    p.usersize = sizeof(u32);
    p.h = &raw_v4_hashinfo;
    p.name[0] = 'R';
    p.name[1] = 'A';
    p.name[2] = 'W';
    p.diag_destroy = raw_abort;
    return p;
}();

// --- /proc/net/raw ------------------------------------------------------------------

struct raw_iter_state {
    // Must stay the first member: raw_seq_net casts the private data to this type to find the
    // namespace.
    net_seq_private_area p;
    // The chain the walk is in. raw_get_first sets it, raw_get_next continues from it, and each
    // row prints it in the sl column.
    int bucket;
};

static net_namespace *raw_seq_net(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

// Finds the first socket of the reader's namespace at or after the given bucket. If there is none,
// bucket ends at RAW_HTABLE_SIZE.
static sock *raw_get_first(seq_file *seq, int bucket)
{
    raw_iter_state *state = static_cast<raw_iter_state *>(seq->private_data);
    for (state->bucket = bucket; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
        for (hlist_node *n = raw_v4_hashinfo.ht[state->bucket].first; n; n = n->next) {
            sock *sk = raw_sk_of(n);
            if (sock_net(sk) == raw_seq_net(seq))
                return sk;
        }
    }
    return nullptr;
}

// Finishes the current chain before moving to the next bucket, passing over sockets of other
// namespaces.
static sock *raw_get_next(seq_file *seq, sock *sk)
{
    raw_iter_state *state = static_cast<raw_iter_state *>(seq->private_data);
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *s = raw_sk_of(n);
        if (sock_net(s) == raw_seq_net(seq))
            return s;
    }
    return raw_get_first(seq, state->bucket + 1);
}

// Position 0 is the heading and sockets count from 1: position 3 starts at the first socket and
// steps twice, to the third. The lock stays held on return, even for a null result, and
// raw_seq_stop releases it.
static void *raw_seq_start(seq_file *seq, loff_t *pos)
{
    local_bh_disable();
    spin_lock(&raw_v4_hashinfo.lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    sock *sk = raw_get_first(seq, 0);
    for (loff_t n = *pos - 1; sk && n; n--)
        sk = raw_get_next(seq, sk);
    return sk;
}

static void *raw_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return v == SEQ_START_TOKEN ? raw_get_first(seq, 0) : raw_get_next(seq, static_cast<sock *>(v));
}

// Undoes raw_seq_start in reverse order, the lock first and then bottom halves.
static void raw_seq_stop(seq_file *, void *)
{
    spin_unlock(&raw_v4_hashinfo.lock);
    local_bh_enable();
}

static void raw_seq_show_row(seq_file *seq, sock *sp, int i)
{
    const __be32 dest = sp->skc_daddr;
    const __be32 src = sp->skc_rcv_saddr;
    // User ids are shown as the namespace of whoever opened the file sees them, or the initial one
    // if no credentials are at hand.
    user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
    // The protocol number stands where a local port would, and the remote port is always 0. The
    // send count has its extra reference taken off, as in raw_sock_ioctl; timer, retransmit and
    // timeout columns are fixed zeros.
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n", i,
               (unsigned int)src, (unsigned int)sp->skc_num, (unsigned int)dest, 0u, (unsigned int)sp->sk_state,
               (unsigned int)(refcount_read(&sp->sk_wmem_alloc) - 1), (unsigned int)atomic_read(&sp->sk_rmem_alloc),
               0u, 0ul, 0u, from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
               (int)refcount_read(&sp->sk_refcnt), sp, (unsigned int)atomic_read(&sp->sk_drops));
}

static int raw_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops\n");
    else
        raw_seq_show_row(seq, static_cast<sock *>(v), static_cast<raw_iter_state *>(seq->private_data)->bucket);
    return 0;
}

static const seq_operations raw_seq_ops = {raw_seq_start, raw_seq_stop, raw_seq_next, raw_seq_show};

static int raw_proc_net_init(net_namespace *net)
{
    // The state size given here is what the seq callbacks later find in private_data, so it must
    // match raw_iter_state.
    if (!proc_create_net_data("raw", 0444, net->proc_net, &raw_seq_ops, sizeof(raw_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

static void raw_proc_net_exit(net_namespace *net) { remove_proc_entry("raw", net->proc_net); }

static constinit pernet_ops raw_proc_ops = {
    .init = raw_proc_net_init,
    .exit = raw_proc_net_exit,
};

int raw_proc_register() { return register_pernet_subsys(&raw_proc_ops); }
void raw_proc_unregister() { unregister_pernet_subsys(&raw_proc_ops); }

// --- Start-up -----------------------------------------------------------------------

static int raw_net_sysctl_init(net_namespace *net)
{
    // With 1, a socket bound to no device also matches packets that carry a nonzero sdif; see
    // __raw_v4_lookup.
    ipv4_net(net)->sysctl_raw_l3mdev_accept = 1;
    return 0;
}

static constinit pernet_ops raw_sysctl_ops = {
    .init = raw_net_sysctl_init,
};

void raw_subsys_init()
{
    // Sets the initial namespace directly, before the registration that gives other namespaces the
    // same default.
    ipv4_net(&init_net)->sysctl_raw_l3mdev_accept = 1;
    if (register_pernet_subsys(&raw_sysctl_ops))
        panic("RAW: failed to init sysctl parameters.\n");
}
