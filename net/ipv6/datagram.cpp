// IPv6 datagram sockets: connect, the error queue and the receive
// ancillary data, and the row format of their /proc tables.
#include <net/ipv6_datagram.h>
#include <net/netns_ipv6.h>
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/random.h>
#include <morvu/seq_file.h>
#include <morvu/fs.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/netdevice.h>
#include <net/raw.h>
#include <net/l3mdev.h>
#include <net/sock_reuseport.h>
#include <net/ipv6_opt.h>
#include <net/ip.h>
#include <net/addrconf.h>
#include <uapi/in.h>

namespace {

// Gives IPv6 datagram sockets their connect, error-queue, path-MTU and ancillary-data handling. A
// connect stores the peer in the socket and calls ip6_datagram_route_refresh, which builds a flow
// from the socket's fields, looks up the route and caches it; IPv4 and mapped peers go to the IPv4
// connect and are mirrored back. Errors are queued as packets with a record in the control block,
// which ipv6_recv_error turns into an address and a control message. Received headers become
// control messages, while ip6_datagram_send_ctl reads the sender's messages into the flow and the
// cookie.
constexpr u16 AF_INET6_FAMILY = 10;
constexpr u16 AF_INET_FAMILY = 2;
constexpr u8 SK_ESTABLISHED = 1;

bool ipv6_addr_mapped_any(const in6_addr *a)
{
    static constexpr u8 mapped_any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
    return !memcmp(a->s6_addr, mapped_any, 16);
}

void ipv6_addr_set_v4mapped(__be32 v4, u8 *out)
{
    memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    memcpy(out + 12, &v4, 4);
}

void sk_dst_drop6(sock *sk)
{
    if (dst *old = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(old);
    }
}

// Copied raw to and from control messages, so the layout, 16 bytes of address and a 4-byte index,
// is fixed by user space.
struct in6_pktinfo_record {
    in6_addr ipi6_addr;
    int ipi6_ifindex;
};

} // namespace

// The peer, port and label must already be in the socket. fix_source is true for a connect, which
// fills unset source addresses, and false from ip6_datagram_release_cb, which just replaces the
// route. On an error the old cached route stays.
int ip6_datagram_route_refresh(sock *sk, bool fix_source)
{
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ip6_fl_record *flowlabel = nullptr;
    if (np->sndflow && (np->flow_label & cpu_to_be32(IPV6_FLOWLABEL_MASK))) {
        flowlabel = fl6_sock_label_lookup(sk, np->flow_label);
        if (IS_ERR(flowlabel))
            return -EINVAL;
    }
    ipv6_flow_key fl6;
    ipv6_record_clear(&fl6);
    fl6.flowi6_proto = (u8)sk->sk_protocol;
    ipv6_addr_copy(fl6.daddr, sk->sk_v6_daddr);
    ipv6_addr_copy(fl6.saddr, np->saddr.s6_addr);
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.uli.ports.dport = sk->skc_dport;
    fl6.uli.ports.sport = inet->inet_sport;
    // The class sits above the 20-bit label: tclass 0x20 with label 0x12345 gives 0x02012345.
    fl6.flowlabel = cpu_to_be32((u32)np->tclass << 20) | np->flow_label;
    fl6.flowi6_uid = sk->sk_uid;
    // The device is the bound one, else the sticky one, else, for a multicast peer, mcast_oif.
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->sticky_pktinfo_ifindex;
    if (!fl6.flowi6_oif && (ipv6_addr_type(as_in6(fl6.daddr)) & IPV6_ADDR_MULTICAST))
        fl6.flowi6_oif = np->mcast_oif;
    in6_addr final_dst;
    rcu_read_lock();
    // The options of a label found above take precedence over the socket's own.
    const in6_addr *final_p = fl6_update_dst(&fl6, flowlabel ? flowlabel->opt : np->opt, &final_dst);
    rcu_read_unlock();
    dst *d = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
    // Held until here because its options were in use, and put before the result is tested so that
    // the error return does not leak it.
    fl6_sock_label_put(flowlabel);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    if (fix_source) {
        if (ipv6_addr_any(&np->saddr))
            ipv6_addr_copy(np->saddr.s6_addr, fl6.saddr);
        // The rehash has to follow both stores, since a protocol may hash its sockets by receive
        // address. A source that is already set is left alone.
        if (ipv6_addr_any(as_in6(sk->sk_v6_rcv_saddr))) {
            ipv6_addr_copy(sk->sk_v6_rcv_saddr, fl6.saddr);
            sk->skc_rcv_saddr = cpu_to_be32(0x7f000006u);
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }
    }
    sk_dst_drop6(sk);
    // With the route's cookie its next check passes while the tree holds.
    ip6_sk_dst_attach(sk, d, &fl6);
    return 0;
}

namespace {

// What an IPv4 connect left in the IPv4 view, mirrored as mapped addresses.
int ip6_datagram_mirror_v4(sock *sk, int err)
{
    // The IPv4 connect is evaluated as this function's argument, so its result is known before
    // anything here changes; a failure leaves the IPv6 view as it was.
    if (err)
        return err;
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    ipv6_addr_set_v4mapped(sk->skc_daddr, sk->sk_v6_daddr);
    if (ipv6_addr_any(&np->saddr) || ipv6_addr_mapped_any(&np->saddr))
        ipv6_addr_set_v4mapped(inet->inet_saddr, np->saddr.s6_addr);
    if (ipv6_addr_any(as_in6(sk->sk_v6_rcv_saddr)) || ipv6_addr_mapped_any(as_in6(sk->sk_v6_rcv_saddr))) {
        ipv6_addr_set_v4mapped(sk->skc_rcv_saddr, sk->sk_v6_rcv_saddr);
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    return 0;
}

} // namespace

// Call it with the socket lock held, as ip6_datagram_connect does. uaddr must be writable: a peer
// of :: is replaced in place.
int __ip6_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    sockaddr_in6 *usin = static_cast<sockaddr_in6 *>(uaddr);
    ipv6_sock_info *np = inet6_sk(sk);
    // Tested ahead of the IPv6 length, because an IPv4 address is shorter than the IPv6 minimum.
    if (addr_len >= 2 && usin->sin6_family == AF_INET_FAMILY) {
        if (sk->sk_ipv6only)
            return -EAFNOSUPPORT;
        return ip6_datagram_mirror_v4(sk, __ip4_datagram_connect(sk, uaddr, addr_len));
    }
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6_FAMILY)
        return -EAFNOSUPPORT;
    // Keeps the class and label, the low 28 bits: 0x6ab12345 becomes 0x0ab12345. Without sndflow
    // the caller's value is ignored.
    const __be32 flowinfo = np->sndflow ? (usin->sin6_flowinfo & cpu_to_be32(0x0fffffffu)) : 0;
    // Connecting to :: means this host.
    if (ipv6_addr_any(&usin->sin6_addr)) {
        // A socket bound to a mapped address gets the mapped IPv4 loopback and so takes the IPv4
        // path below; any other gets ::1.
        if (ipv6_addr_v4mapped(as_in6(sk->sk_v6_rcv_saddr)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001u), usin->sin6_addr.s6_addr);
        else
            usin->sin6_addr.s6_addr[15] = 1;
    }
    const int addr_type = ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & IPV6_ADDR_MAPPED) {
        if (sk->sk_ipv6only)
            return -ENETUNREACH;
        sockaddr_in sin = {};
        sin.sin_family = AF_INET_FAMILY;
        sin.sin_port = usin->sin6_port;
        memcpy(&sin.sin_addr.s_addr, usin->sin6_addr.s6_addr + 12, 4);
        return ip6_datagram_mirror_v4(sk, __ip4_datagram_connect(sk, &sin, (int)sizeof(sin)));
    }
    if (ipv6_addr_needs_scope(addr_type)) {
        // The scope id is the last field and is missing from the short form of the address that
        // the length test admits, so it is read only from a full structure.
        if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
            const int scope = (int)usin->sin6_scope_id;
            if (!sk->sk_bound_dev_if) {
                sk->sk_bound_dev_if = scope;
            } else if (sk->sk_bound_dev_if != scope) {
                // Only a device enslaved to the bound layer-3 master.
                rcu_read_lock();
                const net_device *dev = dev_get_by_index_rcu(sock_net(sk), scope);
                // An unknown index gives master 0, which cannot equal the nonzero bound device, so
                // it is refused too.
                const int master = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
                rcu_read_unlock();
                if (master != sk->sk_bound_dev_if)
                    return -EINVAL;
                sk->sk_bound_dev_if = scope;
            }
        }
        if (!sk->sk_bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST))
            sk->sk_bound_dev_if = np->mcast_oif;
        // A link-local peer needs an interface.
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    // ip6_datagram_route_refresh reads the peer from the socket, so the new one is stored first
    // and the old one saved for the way back.
    u8 old_daddr[16];
    ipv6_addr_copy(old_daddr, sk->sk_v6_daddr);
    const __be32 old_flow = np->flow_label;
    const __be16 old_dport = sk->skc_dport;
    ipv6_addr_copy(sk->sk_v6_daddr, usin->sin6_addr.s6_addr);
    np->flow_label = flowinfo;
    sk->skc_dport = usin->sin6_port;
    const int err = ip6_datagram_route_refresh(sk, true);
    if (err) {
        // A failed lookup keeps the old peer.
        ipv6_addr_copy(sk->sk_v6_daddr, old_daddr);
        np->flow_label = old_flow;
        sk->skc_dport = old_dport;
        return err;
    }
    // The group mark, the state and the hash change only once the route is in place, so a failed
    // reconnect keeps the earlier ones.
    reuseport_has_conns_set(sk);
    sk->sk_state = SK_ESTABLISHED;
    // A random 0 is turned into 1, so the stored hash is nonzero.
    sk->sk_txhash = get_random_u32() ?: 1;
    return 0;
}

int ip6_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    lock_sock(sk);
    const int err = __ip6_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}

// Renews the route of a connected socket when it is obsolete and its check refuses the stored
// cookie. Mapped peers are left out, as their route is an IPv4 one. If the renewal fails, the old
// route stays cached and no error is reported.
void ip6_datagram_release_cb(sock *sk)
{
    if (ipv6_addr_v4mapped(as_in6(sk->sk_v6_daddr)))
        return;
    dst *d = sk->sk_dst_cache;
    if (!d || !d->obsolete)
        return;
    if (d->ops && d->ops->check && d->ops->check(d, inet6_sk(sk)->dst_cookie))
        return;
    (void)ip6_datagram_route_refresh(sk, false);
}

// Refuses the AF_INET address that ip6_datagram_connect would hand to IPv4. A mapped address
// carries the IPv6 family and still goes through.
int ip6_datagram_connect_v6_only(sock *sk, void *uaddr, int addr_len)
{
    const sockaddr_in6 *sin6 = static_cast<const sockaddr_in6 *>(uaddr);
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (sin6->sin6_family != AF_INET6_FAMILY)
        return -EAFNOSUPPORT;
    lock_sock(sk);
    const int err = __ip6_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}

// Takes one queued record and returns the number of bytes copied or a negative error. msg_name
// receives the address kept in the record; the control message carries the error and, for ICMP
// origins, the host that reported it.
int ipv6_recv_error(sock *sk, msg_header *msg, int len, int *addr_len)
{
    int copied;
    skbuff *skb = sock_errqueue_take(sk, msg, len, &copied);
    if (IS_ERR(skb))
        return (int)PTR_ERR(skb);
    const auto *rec = reinterpret_cast<const skb_err_record *>(skb->control_block);
    const u8 origin = rec->ee.ee_origin;
    // An IPv4 error of a dual-stack socket names IPv4 addresses.
    const bool v4 = origin == SO_EE_ORIGIN_ICMP;
    // The offset counts from the network header, so it still holds after data was pulled past the
    // quoted headers.
    const u8 *addr = skb_network_header(skb) + rec->addr_offset;
    sockaddr_in6 *sin = static_cast<sockaddr_in6 *>(msg->msg_name);
    if (sin && (origin == SO_EE_ORIGIN_LOCAL || v4 || origin == SO_EE_ORIGIN_ICMP6 || rec->port)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6_FAMILY;
        sin->sin6_port = rec->port;
        if (v4) {
            __be32 a4;
            memcpy(&a4, addr, 4);
            ipv6_addr_set_v4mapped(a4, sin->sin6_addr.s6_addr);
        } else {
            ipv6_addr_copy(sin->sin6_addr.s6_addr, addr);
            // The destination lies 24 bytes into an IPv6 header, so addr - 24 is that header's
            // first word; the offset test keeps the read from starting before the network header.
            if (inet6_sk(sk)->sndflow && rec->addr_offset >= 24)
                sin->sin6_flowinfo = cpu_to_be32(get_unaligned_be32(addr - 24) & 0x0fffffffu);
            if (ipv6_addr_needs_scope(ipv6_addr_type(&sin->sin6_addr)))
                sin->sin6_scope_id = (u32)rec->iif_word;
        }
        *addr_len = (int)sizeof(*sin);
    }
    // 16 bytes of error and 28 of address. Clearing it all means that an error without an offender
    // carries zeros and not old stack bytes.
    struct {
        sock_err_info ee;
        sockaddr_in6 offender;
    } errhdr = {};
    static_assert(sizeof(errhdr) == 44);
    errhdr.ee = rec->ee;
    if (origin == SO_EE_ORIGIN_ICMP6) {
        // The sender of the error, kept from the ICMPv6 packet's header.
        errhdr.offender.sin6_family = AF_INET6_FAMILY;
        // net_area + 4 is where ipv6_sock_icmp_error_queue puts the source; the two places must
        // agree.
        ipv6_addr_copy(errhdr.offender.sin6_addr.s6_addr, rec->net_area + 4);
        if (ipv6_addr_needs_scope(ipv6_addr_type(&errhdr.offender.sin6_addr)))
            errhdr.offender.sin6_scope_id = (u32)rec->iif_word;
    } else if (v4) {
        errhdr.offender.sin6_family = AF_INET6_FAMILY;
        ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, errhdr.offender.sin6_addr.s6_addr);
    }
    (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_RECVERR, (int)sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    // Freed last, because rec, addr and the quoted IPv4 header all point into skb.
    kfree_skb(skb);
    return copied;
}

// Expects skb->data at the quoted IPv6 header and the transport header at the ICMPv6 header. The
// record is a new packet, so skb stays with the caller. A failure here loses the report silently.
void ipv6_sock_icmp_error_queue(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!np->recverr)
        return;
    // The record keeps the quoted header and what follows it up to payload.
    const unsigned int keep = payload ? (unsigned int)(payload - skb->data) : (unsigned int)sizeof(ipv6hdr);
    // With 100 bytes in skb and payload 48 bytes in, keep is 48 and tail 52: all 100 are copied,
    // and the pull below leaves 52 as data for the reader. If skb is shorter than keep, tail is 0,
    // the copy fails and nothing is queued.
    const unsigned int tail = skb->len > keep ? skb->len - keep : 0;
    skbuff *rec_skb = alloc_skb(keep + tail, GFP_ATOMIC);
    if (!rec_skb)
        return;
    u8 *p = static_cast<u8 *>(skb_put(rec_skb, keep + tail));
    if (skb_copy_bits(skb, 0, p, (int)(keep + tail)) < 0) {
        kfree_skb(rec_skb);
        return;
    }
    skb_reset_network_header(rec_skb);
    __skb_pull(rec_skb, keep);
    skb_reset_transport_header(rec_skb);
    auto *rec = reinterpret_cast<skb_err_record *>(rec_skb->control_block);
    memset(rec, 0, sizeof(*rec));
    rec->ee.ee_errno = (u32)err;
    rec->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
    const u8 *icmph = skb_transport_header(skb);
    rec->ee.ee_type = icmph[0];
    rec->ee.ee_code = icmph[1];
    rec->ee.ee_info = info;
    rec->addr_offset = (u16)__builtin_offsetof(ipv6hdr, daddr);
    rec->port = port;
    // The offender: the error's own source, kept in the network area.
    if (skb_network_header(skb) >= skb->head)
        ipv6_addr_copy(rec->net_area + 4, reinterpret_cast<const ipv6hdr *>(skb_network_header(skb))->saddr.s6_addr);
    rec->iif_word = IP6CB(skb)->iif;
    // Once queued, rec_skb belongs to the error queue; if refused, it is still ours to free.
    if (sock_queue_err_skb(sk, rec_skb))
        kfree_skb(rec_skb);
}

// Builds the same kind of record without a packet to quote: a zeroed IPv6 header that carries just
// the destination. After the pull the length is 0, so a reader gets the error but no payload.
void ipv6_sock_local_error_queue(sock *sk, int err, const u8 *daddr, u32 info)
{
    if (!inet6_sk(sk)->recverr)
        return;
    skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    memset(hdr, 0, sizeof(*hdr));
    ipv6_addr_copy(hdr->daddr.s6_addr, daddr);
    __skb_pull(skb, sizeof(ipv6hdr));
    auto *rec = reinterpret_cast<skb_err_record *>(skb->control_block);
    memset(rec, 0, sizeof(*rec));
    rec->ee.ee_errno = (u32)err;
    rec->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    rec->ee.ee_info = info;
    rec->addr_offset = (u16)__builtin_offsetof(ipv6hdr, daddr);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// Serves both IP versions: the packet's protocol picks the header and the control-block layout to
// read, and an IPv4 destination is reported in mapped form.
void ip6_dgram_recv_ctl_common(sock *sk, msg_header *msg, skbuff *skb)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!(np->rxopt & IPV6_RXOPT_PKTINFO))
        return;
    in6_pktinfo_record src = {};
    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
        ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, src.ipi6_addr.s6_addr);
        src.ipi6_ifindex = IPCB(skb)->iif;
    } else {
        src.ipi6_addr = ipv6_hdr(skb)->daddr;
        src.ipi6_ifindex = IP6CB(skb)->iif;
    }
    if (src.ipi6_ifindex >= 0)
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_PKTINFO, (int)sizeof(src), &src);
}

// Reads skb as IPv6 without looking at its protocol, so callers must not pass an IPv4 packet.
void ip6_dgram_recv_ctl_specific(sock *sk, msg_header *msg, skbuff *skb)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    const ip6_skb_parm *opt = IP6CB(skb);
    const u8 *nh = skb_network_header(skb);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const u16 rx = np->rxopt;
    if (rx & IPV6_RXOPT_HOPLIMIT) {
        const int hlim = hdr->hop_limit;
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_HOPLIMIT, (int)sizeof(hlim), &hlim);
    }
    if (rx & IPV6_RXOPT_RXTCLASS) {
        // A first word of 0x6ab12345 shifted by 20 is 0x6ab; the mask drops the version and leaves
        // class 0xab.
        const int tclass = (int)((get_unaligned_be32(hdr) >> 20) & 0xff);
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_TCLASS, (int)sizeof(tclass), &tclass);
    }
    if ((rx & IPV6_RXOPT_RXFLOW) && (get_unaligned_be32(hdr) & 0x0fffffffu)) {
        const __be32 flowinfo = cpu_to_be32(get_unaligned_be32(hdr) & 0x0fffffffu);
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_FLOWINFO, (int)sizeof(flowinfo), &flowinfo);
    }
    if ((rx & IPV6_RXOPT_HOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
        // A hop-by-hop header stands directly behind the fixed header. Its length byte counts
        // 8-byte units after the first: 0 gives 8 bytes, 2 gives 24.
        const u8 *ptr = nh + sizeof(ipv6hdr);
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_HOPOPTS, (ptr[1] + 1) << 3, ptr);
    }
    if (opt->lastopt && (rx & (IPV6_RXOPT_DSTOPTS | IPV6_RXOPT_SRCRT))) {
        // The headers in the order they came, up to the last one processed.
        unsigned int off = sizeof(ipv6hdr);
        u8 nexthdr = hdr->nexthdr;
        const unsigned int end = skb->tail > nh ? (unsigned int)(skb->tail - nh) : 0;
        // lastopt is the offset of the last processed header and is included. With 8 bytes of
        // hop-by-hop options at 40 and a routing header at 48, lastopt is 48: the first is stepped
        // over by the default case, the second reported, and the walk ends. The second test covers
        // the two bytes read from a header.
        while (off <= opt->lastopt && off + 2 <= end) {
            const u8 *ptr = nh + off;
            unsigned int len;
            switch (nexthdr) {
            case NEXTHDR_DEST:
                len = (ptr[1] + 1u) << 3;
                if (rx & IPV6_RXOPT_DSTOPTS)
                    (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_DSTOPTS, (int)len, ptr);
                break;
            case NEXTHDR_ROUTING:
                len = (ptr[1] + 1u) << 3;
                if (rx & IPV6_RXOPT_SRCRT)
                    (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_RTHDR, (int)len, ptr);
                break;
            case NEXTHDR_AUTH:
                // This header counts 4-byte units less two, so a length byte of 4 gives 24 bytes.
                len = (ptr[1] + 2u) << 2;
                break;
            default:
                len = (ptr[1] + 1u) << 3;
                break;
            }
            nexthdr = ptr[0];
            off += len;
        }
    }
    if (rx & IPV6_RXOPT_RXORIGDSTADDR) {
        const unsigned int toff = (unsigned int)skb_transport_offset(skb);
        __be16 ports[2];
        // The first four transport bytes are the source and destination ports. If they cannot be
        // read, no message is sent.
        if (skb_copy_bits(skb, (int)toff, ports, 4) >= 0) {
            sockaddr_in6 sin6 = {};
            sin6.sin6_family = AF_INET6_FAMILY;
            sin6.sin6_addr = hdr->daddr;
            sin6.sin6_port = ports[1];
            if (ipv6_addr_needs_scope(ipv6_addr_type(&hdr->daddr)))
                sin6.sin6_scope_id = (u32)opt->iif;
            (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_ORIGDSTADDR, (int)sizeof(sin6), &sin6);
        }
    }
    if ((rx & IPV6_RXOPT_RECVFRAGSIZE) && opt->frag_max_size) {
        const int val = opt->frag_max_size;
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_RECVFRAGSIZE, (int)sizeof(val), &val);
    }
}

void ip6_datagram_recv_ctl(sock *sk, msg_header *msg, skbuff *skb)
{
    ip6_dgram_recv_ctl_common(sk, msg, skb);
    ip6_dgram_recv_ctl_specific(sk, msg, skb);
}

// --- Send control messages ----------------------------------------------------------

namespace {

// A header message's header: its length from the second byte, whole in the
// message, and the raw capability; the header itself or an error.
int ip6_cmsg_exthdr(net_namespace *net, const cmsg_header &cmsg, const u8 *data, ipv6_opt_hdr **out)
{
    // The caller has checked that cmsg_len covers the header; otherwise this subtraction would
    // wrap.
    const size_t dlen = cmsg.cmsg_len - CMSG_HDR_LEN;
    if (dlen < 2)
        return -EINVAL;
    const size_t len = ((size_t)data[1] + 1) * 8;
    if (len > dlen)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    *out = reinterpret_cast<ipv6_opt_hdr *>(const_cast<u8 *>(data));
    // At least 8 on success, so callers test for a negative value and then reset err. The header
    // is not copied: *out points into the control buffer, which must outlive its use.
    return (int)len;
}

int cmsg_int(const cmsg_header &cmsg, const u8 *data, int *val)
{
    // The length must match exactly, whereas packet info and flow info accept longer messages.
    if (cmsg.cmsg_len != CMSG_HDR_LEN + sizeof(int))
        return -EINVAL;
    memcpy(val, data, sizeof(int));
    return 0;
}

// The device lookups need the RCU read lock, which ip6_datagram_send_ctl holds. After an error fl6
// may already name the new device.
int ip6_cmsg_pktinfo(net_namespace *net, sock *sk, const u8 *data, ipv6_flow_key *fl6)
{
    in6_pktinfo_record src;
    memcpy(&src, data, sizeof(src));
    if (src.ipi6_ifindex) {
        // A message may change the flow's device only from the bound layer-3 master to one of its
        // members: a socket bound to master 5 may name device 7 if 7 is enslaved to 5.
        if (fl6->flowi6_oif && src.ipi6_ifindex != fl6->flowi6_oif) {
            if (fl6->flowi6_oif != sk->sk_bound_dev_if)
                return -EINVAL;
            const net_device *dev = dev_get_by_index_rcu(net, src.ipi6_ifindex);
            if (!dev || l3mdev_master_ifindex_rcu(dev) != sk->sk_bound_dev_if)
                return -EINVAL;
        }
        fl6->flowi6_oif = src.ipi6_ifindex;
    }
    const int addr_type = ipv6_addr_type(&src.ipi6_addr);
    const net_device *dev = nullptr;
    if (fl6->flowi6_oif) {
        dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
        if (!dev)
            return -ENODEV;
    } else if (addr_type & IPV6_ADDR_LINKLOCAL) {
        return -EINVAL;
    }
    if (addr_type != IPV6_ADDR_ANY) {
        const bool strict = addr_type <= IPV6_ADDR_LINKLOCAL || (addr_type & IPV6_ADDR_LINKLOCAL);
        const ipv6_net_state *st = ipv6_net_if_ready(net);
        const inet_sock *inet = inet_sk(sk);
        // Nonlocal binding in the namespace, or freebind or transparent on the socket, skips the
        // check that the address is local.
        if (!(st && st->ip_nonlocal_bind) && !inet->freebind && !inet->transparent &&
            !ipv6_chk_addr(net, src.ipi6_addr.s6_addr, strict ? dev : nullptr, 0))
            return -EINVAL;
        ipv6_addr_copy(fl6->saddr, src.ipi6_addr.s6_addr);
    }
    return 0;
}

} // namespace

// Results go into fl6 and ipc6 as messages are read and are not taken back on an error, so a
// caller must then give up the send. Header messages are stored through ipc6->opt, which has to be
// set.
int ip6_datagram_send_ctl(net_namespace *net, sock *sk, msg_header *msg, ipv6_flow_key *fl6, ipcm6_cookie *ipc6)
{
    const u8 *buf = static_cast<const u8 *>(msg->msg_control);
    const size_t total = msg->msg_controllen;
    ipv6_opt_set *opt = ipc6->opt;
    int err = 0;
    rcu_read_lock();
    // The size is tested first because total - CMSG_HDR_LEN would wrap for a shorter buffer. A
    // remainder smaller than a header is ignored.
    for (size_t off = 0; total >= CMSG_HDR_LEN && off <= total - CMSG_HDR_LEN;) {
        cmsg_header cmsg;
        memcpy(&cmsg, buf + off, sizeof(cmsg));
        // A length below the header size is refused; with a length of 0 the walk would never
        // advance.
        if (cmsg.cmsg_len < CMSG_HDR_LEN || cmsg.cmsg_len > total - off) {
            err = -EINVAL;
            break;
        }
        const u8 *data = buf + off + CMSG_HDR_LEN;
        const size_t here = off;
        // Moved on before the message is handled, so a plain continue is enough. Rounding up may
        // carry off past total, which ends the loop.
        off += cmsg_align(cmsg.cmsg_len);
        if (cmsg.cmsg_level == SOL_SOCKET_LEVEL) {
            // Seeded with the current values, so what a message does not set is kept; copied back
            // only on success.
            send_cookie sc = {ipc6->transmit_time, ipc6->mark, ipc6->tsflags};
            err = __sock_cmsg_send(sk, msg, reinterpret_cast<const cmsg_header *>(buf + here), &sc);
            if (err)
                break;
            ipc6->transmit_time = sc.transmit_time;
            ipc6->mark = sc.mark;
            ipc6->tsflags = sc.tsflags;
            continue;
        }
        if (cmsg.cmsg_level != SOL_IPV6_LEVEL)
            continue;
        ipv6_opt_hdr *h = nullptr;
        int val;
        switch (cmsg.cmsg_type) {
        case IPV6_PKTINFO:
        case IPV6_2292PKTINFO:
            if (cmsg.cmsg_len < CMSG_HDR_LEN + sizeof(in6_pktinfo_record)) {
                err = -EINVAL;
                break;
            }
            err = ip6_cmsg_pktinfo(net, sk, data, fl6);
            break;
        case IPV6_FLOWINFO: {
            if (cmsg.cmsg_len < CMSG_HDR_LEN + 4) {
                err = -EINVAL;
                break;
            }
            __be32 info;
            memcpy(&info, data, 4);
            const __be32 mask = cpu_to_be32(0x0fffffffu);
            // When the flow already has a class or label, the message may change the label but not
            // the class: over 0x02012345, 0x02000007 is accepted and 0x04000007 refused.
            if ((fl6->flowlabel & mask) && ((fl6->flowlabel ^ info) & cpu_to_be32(0x0ff00000u))) {
                err = -EINVAL;
                break;
            }
            fl6->flowlabel = info & mask;
            break;
        }
        case IPV6_2292HOPOPTS:
        case IPV6_HOPOPTS:
            if (opt->hopopt || cmsg.cmsg_len < CMSG_HDR_LEN + 2) {
                err = -EINVAL;
                break;
            }
            err = ip6_cmsg_exthdr(net, cmsg, data, &h);
            if (err < 0)
                break;
            // opt_nflen sums the headers placed before a fragment header, opt_flen those after it.
            opt->opt_nflen = (u16)(opt->opt_nflen + err);
            opt->hopopt = h;
            // err held the header's length; left nonzero, it would end the walk after the switch.
            err = 0;
            break;
        case IPV6_2292DSTOPTS:
            if (cmsg.cmsg_len < CMSG_HDR_LEN + 2) {
                err = -EINVAL;
                break;
            }
            err = ip6_cmsg_exthdr(net, cmsg, data, &h);
            if (err < 0)
                break;
            if (opt->dst1opt) {
                err = -EINVAL;
                break;
            }
            opt->opt_flen = (u16)(opt->opt_flen + err);
            opt->dst1opt = h;
            err = 0;
            break;
        case IPV6_DSTOPTS:
        case IPV6_RTHDRDSTOPTS:
            if (cmsg.cmsg_len < CMSG_HDR_LEN + 2) {
                err = -EINVAL;
                break;
            }
            err = ip6_cmsg_exthdr(net, cmsg, data, &h);
            if (err < 0)
                break;
            if (cmsg.cmsg_type == IPV6_DSTOPTS) {
                opt->opt_flen = (u16)(opt->opt_flen + err);
                opt->dst1opt = h;
            } else {
                opt->opt_nflen = (u16)(opt->opt_nflen + err);
                opt->dst0opt = h;
            }
            err = 0;
            break;
        case IPV6_RTHDR:
        case IPV6_2292RTHDR:
            // No routing-header type is accepted for sending.
            err = -EINVAL;
            break;
        case IPV6_HOPLIMIT:
        case IPV6_2292HOPLIMIT:
            err = cmsg_int(cmsg, data, &val);
            if (err)
                break;
            // Taken as 16 bits, as programs have long relied on.
            val = (s16)val;
            // 65600 has been cut to 64 and passes, 65535 has become -1 and passes, 300 is refused.
            if (val < -1 || val > 0xff) {
                err = -EINVAL;
                break;
            }
            ipc6->hlimit = (s16)val;
            break;
        case IPV6_TCLASS:
            err = cmsg_int(cmsg, data, &val);
            // val is looked at only when err is 0, since cmsg_int leaves it unset on failure.
            if (!err && (val < -1 || val > 0xff))
                err = -EINVAL;
            if (!err)
                ipc6->tclass = (s16)val;
            break;
        case IPV6_DONTFRAG:
            err = cmsg_int(cmsg, data, &val);
            if (!err && (val < 0 || val > 1))
                err = -EINVAL;
            if (!err)
                ipc6->dontfrag = (s8)val;
            break;
        default:
            err = -EINVAL;
            break;
        }
        // A break inside the switch leaves just the switch; this test is what stops the walk at
        // the first error.
        if (err)
            break;
    }
    rcu_read_unlock();
    return err;
}

void ip6_dgram_proc_row_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int bucket, int rqueue)
{
    // A negative rqueue asks for the socket's own receive memory; any other value is shown as
    // given.
    if (rqueue < 0)
        rqueue = atomic_read(&sp->sk_rmem_alloc);
    const u8 *dest = sp->sk_v6_daddr;
    const u8 *src = sp->sk_v6_rcv_saddr;
    // User ids are shown as the opener of the file sees them, or as the initial namespace does
    // when the file has no credentials.
    user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
    // Words are printed as they lie in memory, without a swap: on a little-endian machine ::1 ends
    // in 01000000.
    auto w = [](const u8 *a, int i) { return (unsigned int)get_unaligned<u32>(a + 4 * i); };
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
               "%u\n",
               bucket, w(src, 0), w(src, 1), w(src, 2), w(src, 3), (unsigned int)srcp, w(dest, 0), w(dest, 1),
               w(dest, 2), w(dest, 3), (unsigned int)destp, (unsigned int)sp->sk_state,
               (unsigned int)(refcount_read(&sp->sk_wmem_alloc) - 1), (unsigned int)rqueue,
               0u, 0ul, 0u, from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->sk_refcnt),
               sp, (unsigned int)atomic_read(&sp->sk_drops));
}

namespace {

// Sent to user space unchanged as the IPV6_PATHMTU payload: 28 bytes of address, then the MTU.
struct ip6_mtuinfo_record {
    sockaddr_in6 ip6m_addr;
    u32 ip6m_mtu;
};
static_assert(sizeof(ip6_mtuinfo_record) == 32);

} // namespace

// Keeps one notice per socket, so a newer one replaces an unread older one. Nothing is stored if
// the option is off or the allocation fails.
void ipv6_note_local_rxpmtu(sock *sk, const ipv6_flow_key *fl6, u32 mtu)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (!(np->rxopt & IPV6_RXOPT_RXPMTU))
        return;
    skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr *hdr = ipv6_hdr(skb);
    memset(hdr, 0, sizeof(*hdr));
    ipv6_addr_copy(hdr->daddr.s6_addr, fl6->daddr);
    auto *info = reinterpret_cast<ip6_mtuinfo_record *>(skb->control_block);
    static_assert(sizeof(ip6_mtuinfo_record) <= SKB_CB_SIZE);
    memset(info, 0, sizeof(*info));
    info->ip6m_addr.sin6_family = AF_INET6_FAMILY;
    ipv6_addr_copy(info->ip6m_addr.sin6_addr.s6_addr, fl6->daddr);
    info->ip6m_addr.sin6_scope_id = (u32)fl6->flowi6_oif;
    info->ip6m_mtu = mtu;
    __skb_pull(skb, sizeof(ipv6hdr));
    // Whoever swaps a packet out becomes its sole owner, so this call and
    // ipv6_sock_recv_pmtu_notice cannot both free the same one. Release order shows the reader a
    // finished record.
    skbuff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
    if (old)
        kfree_skb(old);
}

int ipv6_sock_recv_pmtu_notice(sock *sk, msg_header *msg, int len, int *addr_len)
{
    ipv6_sock_info *np = inet6_sk(sk);
    // Reading empties the slot, so a second call gets -EAGAIN until a new notice arrives.
    skbuff *skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
    if (!skb)
        return -EAGAIN;
    // A notice from ipv6_note_local_rxpmtu has its header pulled, so copied is 0 and the MTU
    // travels in the control message alone.
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        copied = len;
    }
    const int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        // The notice has already left the slot, so a failed copy uses it up.
        kfree_skb(skb);
        return err;
    }
    sock_recv_timestamp(msg, sk, skb);
    ip6_mtuinfo_record info;
    memcpy(&info, skb->control_block, sizeof(info));
    if (sockaddr_in6 *sin = static_cast<sockaddr_in6 *>(msg->msg_name)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6_FAMILY;
        sin->sin6_addr = info.ip6m_addr.sin6_addr;
        sin->sin6_scope_id = info.ip6m_addr.sin6_scope_id;
        *addr_len = (int)sizeof(*sin);
    }
    (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_PATHMTU, (int)sizeof(info), &info);
    kfree_skb(skb);
    return copied;
}
