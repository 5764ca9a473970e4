// Raw IPv6 sockets: copies of locally delivered packets by next header
// (ICMPv6 ones through the type filter), ICMPv6 errors for them, the
// checksum the kernel fills and checks at the socket's offset, sends under
// a built header or the sender's own, the options, ioctls and /proc/net/raw6.
#include <net/xfrm_check.h>
#include <net/rawv6.h>
#include <net/ipv6_flowlabel.h>
#include <net/raw.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_datagram.h>
#include <net/ipv6_mcast.h>
#include <net/ipv6_opt.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <net/af_inet.h>
#include <net/inet_sock.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/proc_net.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/udp.h>
#include <net/nf_conntrack.h>
#include <net/dev_path.h>
#include <net/if_inet6.h>
#include <morvu/checksum.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/proc_fs.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/fs.h>

// Keeps raw sockets in one hash table indexed by the low bits of the next-header number; the walks
// here over its chains, for packets, errors and the proc listing, hold the table's lock. An
// arriving packet is cloned for each matching socket that accepts it, passes raw6_sock_rcv and
// raw6_backlog_rcv into the receive queue, and raw6_sock_recvmsg copies it out, so a checksum may
// be proved either at arrival or while copying. On the way out raw6_sock_sendmsg builds a flow,
// finds a route, and then either sends one ready-made packet or collects pieces on the write
// queue, whose checksum is placed only when all of them are there. Both directions depend on
// checksum_on and checksum_offset, which raw6_sock_init sets from the socket's number and the
// options may change.
constinit raw_hashinfo raw_v6_hashinfo = {};

namespace {

constexpr int PF_INET6_FAMILY = 10;
constexpr int TCP_ESTABLISHED_STATE = 1;

sock *raw6_sk_of(hlist_node *n) { return n ? hlist_entry(n, sock, sk_node) : nullptr; }

bool raw6_addr_any(const u8 *a) { return ipv6_addr_any(as_in6(a)); }

// A socket's own address fields are word aligned: tested as four words
// without the alignment checks.
static_assert(offsetof(sock, sk_v6_daddr) % 4 == 0 && offsetof(sock, sk_v6_rcv_saddr) % 4 == 0 &&
              alignof(sock) >= 4);
[[gnu::always_inline]] inline bool raw6_sk_addr_any(const u8 *a)
{
    const auto *w = reinterpret_cast<const mem_word_alias *>(a);
    return !(w[0] | w[1] | w[2] | w[3]);
}

} // namespace

// --- Lookup and delivery ------------------------------------------------------------

namespace {

// Tests sk itself first and then the rest of its chain, so a caller continues a walk by passing
// the node after the last match. The chain must not change meanwhile: callers hold the table's
// lock.
[[gnu::always_inline]] inline sock *raw_v6_lookup_inline(net_namespace *net, sock *sk, unsigned short num,
                                                         const in6_addr *loc_addr, const in6_addr *rmt_addr, int dif,
                                                         int sdif)
{
    for (; sk; sk = raw6_sk_of(sk->sk_node.next)) {
        // Different numbers can share a bucket and all namespaces share the table, so both must be
        // compared on each entry.
        if (sk->skc_num != num || sock_net(sk) != net)
            continue;
        // A connected socket hears only its peer; an all-zero peer address means not connected and
        // accepts any sender.
        if (!raw6_sk_addr_any(sk->sk_v6_daddr) && !mem_equal(sk->sk_v6_daddr, rmt_addr->s6_addr, 16))
            continue;
        const int bound = sk->sk_bound_dev_if;
        if (!bound) {
            // A nonzero sdif means the packet came through a device enslaved to an L3 master. A
            // socket bound to no device then matches only if the namespace's sysctl allows it,
            // while a bound one may match either index.
            if (sdif && !READ_ONCE(ipv4_net(net)->sysctl_raw_l3mdev_accept))
                continue;
        } else if (bound != dif && bound != sdif) {
            continue;
        }
        // With a bound address the packet must be for that address, or for a multicast group whose
        // membership on this socket lets the sender through. Without one, the socket matches at
        // once and no group check is made.
        if (!raw6_sk_addr_any(sk->sk_v6_rcv_saddr)) {
            if (mem_equal(sk->sk_v6_rcv_saddr, loc_addr->s6_addr, 16))
                return sk;
            if (ipv6_addr_is_multicast(loc_addr) && ipv6_sock_mc_allows(sk, loc_addr, rmt_addr))
                return sk;
            continue;
        }
        return sk;
    }
    return nullptr;
}

} // namespace

sock *__raw_v6_lookup(net_namespace *net, sock *sk, unsigned short num, const in6_addr *loc_addr,
                      const in6_addr *rmt_addr, int dif, int sdif)
{
    return raw_v6_lookup_inline(net, sk, num, loc_addr, rmt_addr, dif, sdif);
}

namespace {

// Gives the interface indexes by which the lookup matches bound sockets. For a packet marked
// L3SLAVE, dif is the device the packet is on now and sdif the index noted in the control block:
// with skb->dev at index 10 and iif 3, a socket bound to 10 or to 3 matches. Otherwise sdif is 0,
// which the lookup reads as no enslaved device.
void raw6_packet_ifindexes(const skbuff *skb, int *dif, int *sdif)
{
    const ip6_skb_parm *cb = IP6CB(skb);
    if (cb->flags & IP6SKB_L3SLAVE) {
        *dif = skb->dev ? skb->dev->ifindex : 0;
        *sdif = cb->iif;
    } else {
        *dif = cb->iif;
        *sdif = 0;
    }
}

bool raw6_csum_verified(const skbuff *skb) { return skb->ip_summed == ip_summed_unnecessary || skb->csum_valid; }

// The checksum of data from the transport header, proved now when it was
// not before; a proved one stays marked valid.
bool raw6_csum_bad(skbuff *skb) { return !raw6_csum_verified(skb) && __skb_checksum_complete(skb); }

} // namespace

// Consumes the packet on every path: it returns 0 when the packet was queued and 1 when it was
// freed, so a caller must not touch it afterwards. It is called directly for arriving clones as
// well as through the protocol's backlog hook.
int raw6_backlog_rcv(sock *sk, skbuff *skb)
{
    // A socket filter must not judge damaged data, so its presence forces the proof here; so does
    // a checksum the socket asked for. Each failure counts as a drop.
    if ((raw6_sk(sk)->checksum_on || sk->sk_filter) && raw6_csum_bad(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    // The route is let go before queueing, so a packet waiting for a slow reader does not pin it.
    skb_dst_drop(skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

// One clone for one socket; data at the transport header.
int raw6_sock_rcv(sock *sk, skbuff *skb)
{
    raw6_socket *rp = raw6_sk(sk);
    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    // A socket that asked for no checksum gets its data as it came: marking the clone as needing
    // no check makes the later tests, here and in raw6_sock_recvmsg, pass without summing.
    if (!rp->checksum_on)
        skb->ip_summed = ip_summed_unnecessary;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // The device's sum starts at the network header while skb->data is already at the transport
    // header, so the bytes between are taken out first. Folding in the pseudo-header then gives 0
    // for an intact packet.
    if (skb->ip_summed == ip_summed_complete) {
        const u8 *nh = skb_network_header(skb);
        skb_postpull_rcsum(skb, nh, (unsigned int)(skb->data - nh));
        if (!csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, sk->sk_protocol, skb->csum))
            skb->ip_summed = ip_summed_unnecessary;
    }
    // Not proved yet: the sum is seeded with the pseudo-header, so that a later run over the data
    // alone completes the check. csum_valid is cleared because an earlier proof does not count for
    // this seed.
    if (skb->ip_summed != ip_summed_unnecessary) {
        skb->csum = csum_ipv6_pseudo(&hdr->saddr, &hdr->daddr, skb->len, sk->sk_protocol);
        skb->csum_valid = 0;
    }
    // With the header-included option the check is made at once; otherwise it may wait for
    // raw6_backlog_rcv or for the copy to the reader.
    if (inet_sk(sk)->hdrincl && raw6_csum_bad(skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    (void)raw6_backlog_rcv(sk, skb);
    return 0;
}

// Hands a clone to each matching socket and leaves the caller its own skb. The result says that
// some socket matched, even if the type filter refused the packet or a clone could not be made.
bool raw6_deliver_local(skbuff *skb, int nexthdr)
{
    // The mask picks a bucket only because the table size is a power of two; the lookup then
    // compares the full number.
    hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
    // A peek without the lock that saves the common case of no raw socket its cost. The head is
    // read again once the lock is held.
    if (!head->first || !skb->dev)
        return false;
    int dif, sdif;
    raw6_packet_ifindexes(skb, &dif, &sdif);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    net_namespace *net = dev_net(skb->dev);
    bool delivered = false;

    spin_lock(&raw_v6_hashinfo.lock);
    sock *sk = raw_v6_lookup_inline(net, raw6_sk_of(head->first), (unsigned short)nexthdr, &hdr->daddr, &hdr->saddr,
                                    dif, sdif);
    while (sk) {
        delivered = true;
        bool take = true;
        // Only the first byte, the ICMPv6 type, is tested against the filter. A packet too short
        // for the four bytes read here is not delivered to this socket, though the walk goes on.
        if (nexthdr == NEXTHDR_ICMP) {
            u8 h[4];
            take = !skb_copy_bits(skb, skb_transport_offset(skb), h, sizeof(h)) &&
                   !raw6_icmp_filtered(raw6_sk(sk)->icmp_filter, h[0]);
        }
        if (take) {
            // The clone is made under a spinlock and so may not sleep. If memory is short, this
            // socket misses the packet and the others still get their turn.
            if (skbuff *clone = skb_clone(skb, GFP_ATOMIC)) {
                // The clone gives up its connection tracking reference, so packets waiting in
                // socket queues do not keep tracking entries alive. The field is zeroed so that
                // freeing the clone does not put the reference again.
                nf_conntrack_put(skb_nfct_entry(clone->conntrack_ref));
                clone->conntrack_ref = 0;
                raw6_sock_rcv(sk, clone);
            }
        }
        // The chain's end, as it usually is after one socket, without the walk's call.
        hlist_node *next = sk->sk_node.next;
        sk = next ? __raw_v6_lookup(net, raw6_sk_of(next), (unsigned short)nexthdr, &hdr->daddr, &hdr->saddr,
                                    dif, sdif)
                  : nullptr;
    }
    spin_unlock(&raw_v6_hashinfo.lock);
    return delivered;
}

namespace {

// Applies one ICMPv6 error to one socket: path MTU and redirects act on its route, the rest goes
// to its error queue or sk_err. offset is where the quoted packet's payload starts, counted from
// skb->data.
void raw6_error_one(sock *sk, skbuff *skb, u8 type, u8 code, int offset, u32 info)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    // A socket that is neither connected nor asking for errors is skipped altogether, path MTU
    // update included.
    if (!np->recverr && sk->sk_state != TCP_ESTABLISHED_STATE)
        return;
    int err;
    bool harderr = icmpv6_err_convert(type, code, &err) != 0;
    // Whether Packet Too Big is an error for the application depends on its discovery mode: only
    // with IPV6_PMTUDISC_DO does it count as hard. This overrides what the conversion said. info
    // arrives in host order and is turned back for the route update.
    if (type == ICMPV6_PKT_TOOBIG) {
        ip6_sk_update_pmtu(skb, sk, cpu_to_be32(info));
        harderr = np->pmtudisc == IPV6_PMTUDISC_DO;
    }
    // A redirect changes only the route and is never reported to the application.
    if (type == NDISC_REDIRECT) {
        ip6_sk_redirect(skb, sk);
        return;
    }
    if (np->recverr) {
        // A sender that built its own IPv6 header gets the quoted packet from that header on;
        // others get it from their payload, the part they wrote themselves.
        u8 *payload = skb->data + (inet_sk(sk)->hdrincl ? 0 : offset);
        ipv6_sock_icmp_error_queue(sk, skb, err, 0, info, payload);
    }
    // sk_err is set even when the error was also queued, so a blocked or polling caller wakes.
    // Soft errors reach only sockets with recverr.
    if (np->recverr || harderr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    }
}

} // namespace

// skb->data must be at the quoted IPv6 header, the one of the packet this host had sent, with the
// addresses readable there.
void raw6_deliver_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info)
{
    hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
    if (!head->first || !skb->dev)
        return;
    int dif, sdif;
    raw6_packet_ifindexes(skb, &dif, &sdif);
    net_namespace *net = dev_net(skb->dev);
    const u32 host_info = be32_to_cpu(info);

    spin_lock(&raw_v6_hashinfo.lock);
    const ipv6hdr *qh = reinterpret_cast<const ipv6hdr *>(skb->data);
    // The quoted packet went out from here, so its source is the local address and its destination
    // the remote one, the reverse of raw6_deliver_local.
    sock *sk = __raw_v6_lookup(net, raw6_sk_of(head->first), (unsigned short)nexthdr, &qh->saddr, &qh->daddr, dif,
                               dif);
    while (sk) {
        raw6_error_one(sk, skb, type, code, inner_offset, host_info);
        // The header pointer is taken afresh from skb->data after each socket, so the next lookup
        // does not lean on one from before the error handling.
        qh = reinterpret_cast<const ipv6hdr *>(skb->data);
        sk = __raw_v6_lookup(net, raw6_sk_of(sk->sk_node.next), (unsigned short)nexthdr, &qh->saddr, &qh->daddr,
                             dif, dif);
    }
    spin_unlock(&raw_v6_hashinfo.lock);
}

// --- Receive ------------------------------------------------------------------------

namespace {

// Returns the bytes copied, or the datagram's full length if the caller passed MSG_TRUNC. With a
// 100-byte datagram and len 60, 60 bytes are copied and MSG_TRUNC is set in msg_flags; the result
// is 60, or 100 with the flag.
int raw6_sock_recvmsg(sock *sk, msg_header *msg, size_t len, int noblock, int flags, int *addr_len)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (flags & (int)MSG_OOB_FLAG)
        return -EOPNOTSUPP;
    if (flags & (int)MSG_ERRQUEUE_FLAG)
        return ipv6_recv_error(sk, msg, (int)len, addr_len);

    int err;
    skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        copied = len;
    }
    // A partial checksum belongs to a packet from this host whose sum was left for the device to
    // fill in. Nothing can be verified, so it is copied as it is, provided the sum starts within
    // the data.
    const bool partial_ok = skb->ip_summed == ip_summed_partial && skb_checksum_start_offset(skb) >= 0;
    if (raw6_csum_verified(skb) || partial_ok) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    } else if (msg->msg_flags & MSG_TRUNC_FLAG) {
        // A shortened copy does not pass over all bytes and so cannot prove the sum. The whole
        // datagram is checked before any of it reaches the user.
        if (raw6_csum_bad(skb))
            goto csum_error;
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, (int)copied);
    } else {
        // The whole datagram fits, so summing and copying share one pass. -EINVAL means the sum
        // was wrong and the datagram must go; other errors, such as a bad user address, leave
        // through the normal exit.
        err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
        if (err == -EINVAL)
            goto csum_error;
    }
    if (err)
        goto out;

    if (sockaddr_in6 *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name)) {
        const ipv6hdr *hdr = ipv6_hdr(skb);
        sin6->sin6_family = PF_INET6_FAMILY;
        // Raw sockets have no ports; zero is written so that the address is fully defined and can
        // be passed back to sendmsg, where port 0 means the socket's own number.
        sin6->sin6_port = 0;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_addr = hdr->saddr;
        int dif, sdif;
        raw6_packet_ifindexes(skb, &dif, &sdif);
        // A scoped source such as fe80::1 is ambiguous without its interface, so the index is
        // given; for others the field is 0.
        sin6->sin6_scope_id = ipv6_addr_needs_scope(ipv6_addr_type(&hdr->saddr)) ? (u32)dif : 0;
        *addr_len = (int)sizeof(*sin6);
    }
    // The time, wireless status and drop count, each once.
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (np->rxopt) {
        ip6_dgram_recv_ctl_common(sk, msg, skb);
        ip6_dgram_recv_ctl_specific(sk, msg, skb);
    }
    if (flags & (int)MSG_TRUNC_FLAG)
        copied = skb->len;
out:
    skb_free_datagram(sk, skb);
    return err ? err : (int)copied;

csum_error:
    // The bad datagram is removed, also when it was only peeked at, or the next call would meet it
    // again. A nonblocking caller sees -EAGAIN, as if nothing had arrived.
    skb_kill_datagram(sk, skb, (unsigned int)flags);
    return (noblock || (flags & (int)MSG_DONTWAIT_FLAG)) ? -EAGAIN : -EHOSTUNREACH;
}

// --- Bind ---------------------------------------------------------------------------

bool raw6_nonlocal_allowed(const sock *sk)
{
    const ipv6_net_state *st = ipv6_net_if_ready(sock_net(sk));
    const inet_sock *inet = inet_sk(sk);
    return (st && READ_ONCE(st->ip_nonlocal_bind)) || inet->freebind || inet->transparent;
}

// Binds to a local, multicast or unspecified address. The address fields are written only after
// all checks have passed, under the socket lock.
int raw6_sock_bind(sock *sk, void *uaddr, int addr_len)
{
    const sockaddr_in6 *addr = static_cast<const sockaddr_in6 *>(uaddr);
    // The shorter address form, without the scope field, is accepted too, which is why the scope
    // is read further down only after a second length test.
    if (addr_len < SIN6_LEN_RFC2133 || addr->sin6_family != PF_INET6_FAMILY)
        return -EINVAL;
    const int addr_type = ipv6_addr_type(&addr->sin6_addr);
    if (addr_type == IPV6_ADDR_MAPPED)
        return -EADDRNOTAVAIL;
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);

    lock_sock(sk);
    int err = -EINVAL;
    __be32 v4addr = 0;
    // Only a socket in the closed state, thus not connected, may be bound.
    if (sk->sk_state != TCP_CLOSE_STATE)
        goto out;
    if (addr_type != IPV6_ADDR_ANY) {
        // A scoped address needs an interface: the one in the address wins, else the device the
        // socket is already bound to; with neither the bind fails with -EINVAL.
        if (ipv6_addr_needs_scope(addr_type)) {
            if (addr_len >= (int)sizeof(sockaddr_in6) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
            if (!sk->sk_bound_dev_if)
                goto out;
        }
        // The device is found without taking a reference, so the read section has to last until
        // the address check is done with it; each exit in between unlocks.
        rcu_read_lock();
        net_device *dev = nullptr;
        if (sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
            if (!dev) {
                rcu_read_unlock();
                err = -ENODEV;
                goto out;
            }
        }
        // Multicast addresses belong to no interface, and sockets allowed nonlocal addresses may
        // name one that is not here yet, so both skip the check.
        if (!(addr_type & IPV6_ADDR_MULTICAST) && !raw6_nonlocal_allowed(sk) &&
            !ipv6_chk_addr(net, addr->sin6_addr.s6_addr, dev, 0)) {
            rcu_read_unlock();
            err = -EADDRNOTAVAIL;
            goto out;
        }
        rcu_read_unlock();
        // 127.0.0.6: local to no IPv4 lookup.
        v4addr = cpu_to_be32(0x7f000006u);
    }
    sk->skc_rcv_saddr = v4addr;
    inet->inet_saddr = v4addr;
    ipv6_addr_copy(sk->sk_v6_rcv_saddr, addr->sin6_addr.s6_addr);
    // A multicast address serves to match arriving packets but cannot be a source, so np->saddr is
    // left as it was.
    if (!(addr_type & IPV6_ADDR_MULTICAST))
        np->saddr = addr->sin6_addr;
    err = 0;
out:
    release_sock(sk);
    return err;
}

// --- Send ---------------------------------------------------------------------------

// Copies the probed bytes first (summing them unless the device sums),
// then the rest of the message.
int raw6_copy_from_user_frag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    raw6_frag_source *rfv = static_cast<raw6_frag_source *>(from);
    if (offset < rfv->hlen) {
        // With 2 probed bytes and a request for 1400 at offset 0, 2 come from rfv->c, and the
        // remaining 1398 go on from the message with to moved by 2.
        const int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
        if (skb->ip_summed == ip_summed_partial) {
            memcpy(to, rfv->c + offset, (size_t)copy);
        } else {
            const u32 c = csum_partial_copy_generic(rfv->c + offset, to, copy);
            // odd tells how far into the buffer's sum these bytes lie; a block starting at an odd
            // position must be added with its bytes swapped, so it is advanced with the copy.
            skb->csum = csum_block_add(skb->csum, c, (size_t)odd);
        }
        odd += copy;
        offset += copy;
        to += copy;
        len -= copy;
        if (!len)
            return 0;
    }
    // The message's iterator was already moved past the probed bytes, so offsets into it count
    // from there.
    offset -= rfv->hlen;
    return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

// Sends one packet whose IPv6 header the application wrote. *dstp is set to null once the skb owns
// the route; until then the caller still has to release it.
int raw6_send_hdrinc(sock *sk, msg_header *msg, int length, ipv6_flow_key *fl6, dst **dstp, unsigned int flags,
                     const ipcm6_cookie *ipc6)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);
    dst *d = *dstp;
    net_device *dev = d->dev;
    inet6_dev *idev = __in6_dev_get(dev);
    int err = 0;

    // This path does not fragment: a packet above the device MTU is refused, and the MTU is
    // reported through the error queue for the sender to adapt.
    if ((unsigned int)length > dev->mtu) {
        ipv6_sock_local_error_queue(sk, EMSGSIZE, fl6->daddr, dev->mtu);
        return -EMSGSIZE;
    }
    if (length < (int)sizeof(ipv6hdr))
        return -EINVAL;
    if (flags & MSG_PROBE_FLAG)
        return 0;

    // Room for the link header in front and the device's trailer behind is reserved now, so the
    // packet need not be reallocated on its way out.
    const unsigned int hlen = ip_ll_reserved_space(dev);
    const unsigned int tlen = dev->needed_tailroom;
    skbuff *skb = sock_alloc_send_skb(sk, (unsigned long)length + hlen + tlen + 15,
                                      (flags & MSG_DONTWAIT_FLAG) != 0, &err);
    if (!skb)
        goto error;
    skb_reserve(skb, (int)hlen);
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->priority = sk->sk_priority;
    skb->mark = ipc6->mark;
    skb->tstamp = ipc6->transmit_time;
    skb_put(skb, (unsigned int)length);
    skb_reset_network_header(skb);
    // The application's header is not parsed here, so the transport header is set to the same
    // place as the network header.
    skb_reset_transport_header(skb);
    skb->ip_summed = ip_summed_none;
    if (ipc6->tsflags)
        __sock_tx_timestamp(ipc6->tsflags, &skb_sinfo(skb)->txflags);
    // The skb has no route yet, so freeing it here leaves the caller's reference untouched.
    if (!_copy_from_iter_full(skb->data, (size_t)length, &msg->msg_iter)) {
        err = -EFAULT;
        kfree_skb(skb);
        goto error;
    }
    // From here the skb holds the route reference. Clearing *dstp keeps raw6_sock_sendmsg from
    // releasing it a second time.
    skb_dst_set(skb, d);
    *dstp = nullptr;
    (void)np;
    // Output counts the request itself.
    if (idev && idev->ip_stats)
        idev->ip_stats[IPSTATS_MIB_OUTOCTETS] += skb->len;
    if (ipv6_net_state *st = ipv6_net_if_ready(net))
        st->ip_stats[IPSTATS_MIB_OUTOCTETS] += skb->len;
    // Positive results are queueing verdicts, not errno values: congestion notification still
    // counts as sent, the others become -ENOBUFS.
    err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dev, ip6_out_via_route);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;

error:
    ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
    // A full queue is hidden from applications that did not ask for errors with recverr; they see
    // a successful send.
    if (err == -ENOBUFS && !np->recverr)
        err = 0;
    return err;
}

// Reads the bytes that route the message ahead: ICMPv6 type and code,
// or the mobility header's first four.
int raw6_probe_proto_opt(raw6_frag_source *rfv, ipv6_flow_key *fl6, size_t len)
{
    int want;
    switch (fl6->flowi6_proto) {
    case NEXTHDR_ICMP:
        want = 2;
        break;
    case NEXTHDR_MOBILITY:
        want = 4;
        break;
    default:
        return 0;
    }
    // A message shorter than the wanted bytes is legal: a 1-byte ICMPv6 message gives its type and
    // code 0, and a mobility message of 2 bytes leaves the flow without a type.
    if ((size_t)want > len)
        want = (int)len;
    if (!want)
        return 0;
    // Reads through a copy of the iterator and stores it back only on success.
    // raw6_copy_from_user_frag later takes these bytes from rfv->c, so hlen and the iterator must
    // advance together.
    iov_iter probe = rfv->msg->msg_iter;
    if (!_copy_from_iter_full(rfv->c, (size_t)want, &probe))
        return -EFAULT;
    rfv->msg->msg_iter = probe;
    rfv->hlen = want;
    if (fl6->flowi6_proto == NEXTHDR_ICMP) {
        // The flow's port fields carry type and code, so that the route and policy lookup can tell
        // ICMPv6 messages apart.
        fl6->uli.ports.sport = (u16)rfv->c[0];
        fl6->uli.ports.dport = want > 1 ? (u16)rfv->c[1] : 0;
    } else if (want > 2) {
        fl6->uli.ports.sport = (u16)rfv->c[2];
    }
    return 0;
}

// The last holder frees the options and returns their charge to the socket. tot_len is the size
// charged, so it must not change while the options are in use.
void raw6_opt_put(sock *sk, ipv6_opt_set *opt)
{
    if (opt && refcount_dec_and_test(&opt->refcnt))
        sock_kfree_s(sk, opt, opt->tot_len);
}

} // namespace

// Sums all queued buffers and writes the result into the two bytes at offset, counted from the
// start of the payload. total_len is the payload length without extension headers, as the
// pseudo-header needs it.
int raw6_checksum_place(skb_queue *queue, int total_len, int exthdr, int offset, u8 proto, const u8 *saddr,
                        const u8 *daddr)
{
    skbuff *skb = skb_peek(queue);
    if (!skb)
        return 0;
    // The whole two-byte field must lie inside the payload: for 8 bytes, offset 6 is the last that
    // passes and 7 is refused.
    if (offset < 0 || offset >= total_len - 1)
        return -EINVAL;
    // The payload starts past the room kept for the headers that follow
    // a fragment header.
    int off = offset + exthdr;
    u32 csum = 0;
    skbuff *holder = nullptr;
    int holder_off = 0;
    for (skbuff *s = skb; s != reinterpret_cast<skbuff *>(queue); s = s->next) {
        // Each buffer carries the sum of its own data, so the walk must visit all of them even
        // after the field's buffer is found.
        csum = csum_add(csum, s->csum);
        const int plen = (int)s->len - skb_transport_offset(s);
        if (!holder) {
            // With offset 1500 and 1448 payload bytes in the first buffer, the field lies in the
            // second at 1500 - 1448 = 52.
            if (off < plen) {
                holder = s;
                holder_off = off;
            } else {
                off -= plen;
            }
        }
    }
    // Both bytes of the field lie in one buffer: buffer ends are 8-aligned
    // and the offset is even.
    if (!holder)
        return -EINVAL;
    u8 field[2];
    const int foff = skb_transport_offset(holder) + holder_off;
    if (skb_copy_bits(holder, foff, field, 2) < 0)
        return -EINVAL;
    const u16 old = (u16)(field[0] << 8 | field[1]);
    // What the application left in the field is not part of the sum.
    if (old)
        csum = csum_sub(csum, csum_unfold(old));
    u16 sum = csum_ipv6_magic(saddr, daddr, (u32)total_len, proto, csum);
    // In UDP a zero checksum means none was computed; 0xffff is the same value in one's complement
    // arithmetic and is sent instead.
    if (sum == 0 && proto == NEXTHDR_UDP)
        sum = 0xffff;
    u8 *p = holder->data + foff;
    p[0] = (u8)(sum >> 8);
    p[1] = (u8)sum;
    return 0;
}

// Completes and sends what has been collected on the write queue. Call it with the socket locked,
// since the cork and the queue must not change between summing and sending.
int raw6_push_pending(sock *sk)
{
    raw6_socket *rp = raw6_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    if (!rp->checksum_on)
        return ip6_push_pending_frames(sk);
    if (skb_queue_empty(&sk->sk_write_queue))
        return 0;
    // The cork's length includes the extension headers that go into the fragmentable part. With
    // 1008 bytes corked and opt_flen 8, the payload is 1000 bytes, and a checksum at offset 2 lies
    // 10 bytes in.
    const int exthdr = np->cork.opt ? np->cork.opt->opt_flen : 0;
    const int total_len = np->cork.base.length - exthdr;
    const ipv6_flow_key *fl6 = &np->cork.fl6;
    const int err = raw6_checksum_place(&sk->sk_write_queue, total_len, exthdr, rp->checksum_offset,
                                        fl6->flowi6_proto, fl6->saddr, fl6->daddr);
    // Without a valid place for the checksum the whole message is dropped; left queued, it would
    // be joined to the next send.
    if (err) {
        ip6_flush_pending_frames(sk);
        return err;
    }
    return ip6_push_pending_frames(sk);
}

// Settles destination and protocol first, then control messages and options, then the route, and
// sends last. Returns that come before the options are referenced drop the flow label themselves
// where needed; after that every exit goes through out.
int raw6_sock_sendmsg(sock *sk, msg_header *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    ipv6_sock_info *np = inet6_sk(sk);
    net_namespace *net = sock_net(sk);
    int err;

    // Lengths are passed on as int, so anything larger is refused up front.
    if (len > 0x7fffffffu)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB_FLAG)
        return -EOPNOTSUPP;

    ipv6_flow_key fl6;

    ipv6_record_clear(&fl6);
    ip6_fl_record *flowlabel = nullptr;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.flowi6_uid = sk->sk_uid;
    ipcm6_cookie ipc6;
    ipcm6_init(&ipc6);
    ipc6.mark = sk->sk_mark;
    ipc6.tsflags = sk->sk_tsflags;

    in6_addr daddr;
    int proto;
    if (msg->msg_name) {
        const sockaddr_in6 *sin6 = static_cast<const sockaddr_in6 *>(msg->msg_name);
        if (msg->msg_namelen < SIN6_LEN_RFC2133)
            return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != PF_INET6_FAMILY)
            return -EAFNOSUPPORT;
        // The port names the next header.
        proto = be16_to_cpu(sin6->sin6_port);
        // Port 0 stands for the socket's own number. Another number is accepted only on an
        // IPPROTO_RAW socket: one opened for 58 can name 58 or 0, but not 17.
        if (!proto)
            proto = sk->skc_num;
        else if (proto != sk->skc_num && sk->skc_num != IPPROTO_RAW6)
            return -EINVAL;
        if (proto > 255)
            return -EINVAL;
        daddr = sin6->sin6_addr;
        if (np->sndflow) {
            fl6.flowlabel = sin6->sin6_flowinfo & cpu_to_be32(IPV6_FLOWINFO_MASK);
            // A nonzero label has to be one this socket holds. The lookup takes a reference that
            // is put at the end.
            if (fl6.flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) {
                flowlabel = fl6_sock_label_lookup(sk, fl6.flowlabel);
                if (IS_ERR(flowlabel))
                    return -EINVAL;
            }
        }
        // Sending to the connected peer is sending as connected.
        if (sk->sk_state == TCP_ESTABLISHED_STATE && !memcmp(daddr.s6_addr, sk->sk_v6_daddr, 16))
            ipv6_addr_copy(daddr.s6_addr, sk->sk_v6_daddr);
        // The scope is used only if the caller's address is long enough to contain it and the
        // destination is of a scoped kind.
        if (msg->msg_namelen >= (int)sizeof(sockaddr_in6) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope(ipv6_addr_type(&daddr)))
            fl6.flowi6_oif = (int)sin6->sin6_scope_id;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED_STATE)
            return -EDESTADDRREQ;
        proto = sk->skc_num;
        ipv6_addr_copy(daddr.s6_addr, sk->sk_v6_daddr);
        fl6.flowlabel = np->flow_label;
    }
    if (!fl6.flowi6_oif)
        fl6.flowi6_oif = sk->sk_bound_dev_if;

    // Options from control messages point into the message's own control
    // data; the cork copies them.
    ipv6_opt_set priv = {};
    priv.tot_len = sizeof(priv);
    ipv6_opt_set *opt = nullptr;
    ipv6_opt_set *opt_ref = nullptr;
    if (msg->msg_controllen) {
        // The control messages fill priv, the flow and the cookie. The pointer is cleared right
        // afterwards, because the options finally used are chosen further down.
        ipc6.opt = &priv;
        err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &ipc6);
        if (err) {
            fl6_sock_label_put(flowlabel);
            return err;
        }
        ipc6.opt = nullptr;
        if ((fl6.flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) && !flowlabel) {
            flowlabel = fl6_sock_label_lookup(sk, fl6.flowlabel);
            if (IS_ERR(flowlabel))
                return -EINVAL;
        }
        // Control messages may carry no options at all, a traffic class only for instance; the
        // socket's own options then still apply.
        if (priv.hopopt || priv.dst0opt || priv.srcrt || priv.dst1opt)
            opt = &priv;
    }
    if (!opt) {
        rcu_read_lock();
        opt_ref = rcu_dereference(np->opt);
        // Another thread may replace the socket's options at this moment. The reference is taken
        // only if the count has not yet reached zero, and it keeps them alive after the read
        // section ends.
        if (opt_ref && !refcount_inc_not_zero(&opt_ref->refcnt))
            opt_ref = nullptr;
        rcu_read_unlock();
        opt = opt_ref;
    }
    ipv6_opt_set merge_space;
    if (flowlabel)
        opt = fl6_merge_options(&merge_space, flowlabel, opt);
    ipv6_opt_set scratch;
    opt = ipv6_fixup_options(&scratch, opt);

    fl6.flowi6_proto = (u8)proto;
    raw6_frag_source rfv = {};
    rfv.msg = msg;
    dst *d = nullptr;
    in6_addr final;
    in6_addr *final_p;
    // The probe has to come before the route lookup, which uses the type and code, and before any
    // data is copied. With the sender's own header there is nothing to probe.
    if (!inet->hdrincl) {
        err = raw6_probe_proto_opt(&rfv, &fl6, len);
        if (err)
            goto out;
    }
    if (ipv6_addr_any(&daddr))
        daddr.s6_addr[15] = 1; // ::1
    ipv6_addr_copy(fl6.daddr, daddr.s6_addr);
    // A source given by a control message wins; the socket's own address only fills the gap.
    if (raw6_addr_any(fl6.saddr) && !ipv6_addr_any(&np->saddr))
        ipv6_addr_copy(fl6.saddr, np->saddr.s6_addr);
    // With a routing header the flow is aimed at the first hop, and final keeps the true
    // destination for the lookup.
    final_p = fl6_update_dst(&fl6, opt, &final);
    // The interface choices go from specific to general: scope or control message, bound device,
    // and only then the multicast or unicast default.
    if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&daddr))
        fl6.flowi6_oif = np->mcast_oif;
    else if (!fl6.flowi6_oif)
        fl6.flowi6_oif = np->ucast_oif;
    if (inet->hdrincl)
        fl6.flowi6_flags |= FLOWI_FLAG_KNOWN_NH;
    if (ipc6.tclass < 0)
        ipc6.tclass = np->tclass;
    // The traffic class takes the 8 bits above the 20-bit label: class 0xb8 with label 0x12345
    // gives 0x0b812345.
    fl6.flowlabel = cpu_to_be32((u32)(u8)ipc6.tclass << 20) | (fl6.flowlabel & cpu_to_be32(0x000fffffu));

    d = ip6_dst_lookup_flow(net, sk, &fl6, final_p);
    if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
        d = nullptr;
        goto out;
    }
    // A negative value means that the message set none; the socket's setting is next, and if that
    // is negative too, the route's.
    if (ipc6.hlimit < 0) {
        ipc6.hlimit = ipv6_addr_is_multicast(&daddr) ? np->mcast_hops : np->hop_limit;
        if (ipc6.hlimit < 0)
            ipc6.hlimit = (s16)ip6_dst_hoplimit(d);
    }
    if (ipc6.dontfrag < 0)
        ipc6.dontfrag = (s8)np->dontfrag;

    // MSG_CONFIRM together with MSG_PROBE refreshes the neighbour entry without sending; an empty
    // message is then finished.
    if ((msg->msg_flags & MSG_CONFIRM_FLAG) && (msg->msg_flags & MSG_PROBE_FLAG)) {
        if (d->ops && d->ops->confirm_neigh)
            d->ops->confirm_neigh(d, fl6.daddr);
        if (!len) {
            err = 0;
            goto out;
        }
    }

    if (inet->hdrincl) {
        err = raw6_send_hdrinc(sk, msg, (int)len, &fl6, &d, msg->msg_flags, &ipc6);
    } else {
        ipc6.opt = opt;
        // The cork and the write queue are shared by all senders on this socket, so appending and
        // pushing happen under one lock. With MSG_MORE the pieces stay queued for a later call to
        // complete.
        lock_sock(sk);
        err = ip6_append_data(sk, raw6_copy_from_user_frag, &rfv, (int)len, 0, &ipc6, &fl6, d, msg->msg_flags);
        if (err)
            ip6_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE_FLAG)) {
            err = raw6_push_pending(sk);
            if (err == -ENOBUFS && !np->recverr)
                err = 0;
        }
        release_sock(sk);
    }

out:
    // d is null here if the lookup failed or if raw6_send_hdrinc gave the route to its packet.
    if (d)
        dst_release(d);
    fl6_sock_label_put(flowlabel);
    raw6_opt_put(sk, opt_ref);
    return err < 0 ? err : (int)len;
}

// --- Options ------------------------------------------------------------------------

int raw6_checksum_option_set(raw6_socket *rp, int protocol, int level, int val)
{
    // ICMPv6 sockets keep their checksum at 2, unless changed through
    // the raw level.
    if (protocol == NEXTHDR_ICMP && level == SOL_IPV6_LEVEL)
        return -EINVAL;
    // An odd offset would put the two-byte field across the 16-bit words of the sum and could
    // split it between buffers, which raw6_checksum_place relies on not happening.
    if (val > 0 && (val & 1))
        return -EINVAL;
    // Any negative value turns the checksum off; 0 is a valid offset and turns it on.
    // raw6_checksum_option_get gives -1 for off, so its result can be set again unchanged.
    if (val < 0) {
        rp->checksum_on = 0;
        rp->checksum_offset = 0;
    } else {
        rp->checksum_on = 1;
        rp->checksum_offset = val;
    }
    return 0;
}

int raw6_checksum_option_get(const raw6_socket *rp) { return rp->checksum_on ? rp->checksum_offset : -1; }

namespace {

int raw6_int_option_set(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    if (optlen < sizeof(int))
        return -EINVAL;
    int val;
    if (sockopt_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    switch (optname) {
    case IPV6_HDRINCL:
        if (sk->sk_type != RAW_SOCKET_TYPE)
            return -EINVAL;
        inet_sk(sk)->hdrincl = val != 0;
        return 0;
    case IPV6_CHECKSUM:
        return raw6_checksum_option_set(raw6_sk(sk), sk->sk_protocol, level, val);
    default:
        return -ENOPROTOOPT;
    }
}

// The length is an int the user both supplies and gets back: it is cut to at most 4, written back,
// and that many bytes of the value follow.
int raw6_int_option_get(sock *sk, int optname, char __user *optval, int __user *optlen)
{
    int len;
    if (_copy_from_user(&len, optlen, sizeof(len)))
        return -EFAULT;
    int val;
    switch (optname) {
    case IPV6_HDRINCL:
        val = inet_sk(sk)->hdrincl;
        break;
    case IPV6_CHECKSUM:
        val = raw6_checksum_option_get(raw6_sk(sk));
        break;
    default:
        return -ENOPROTOOPT;
    }
    // A negative length counts as a large one.
    if (len < 0 || len > (int)sizeof(int))
        len = (int)sizeof(int);
    if (_copy_to_user(optlen, &len, sizeof(len)) || _copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

int raw6_sock_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen)
{
    switch (level) {
    case SOL_RAW_LEVEL:
        break;
    case SOL_ICMPV6_LEVEL:
        if (sk->sk_protocol != NEXTHDR_ICMP)
            return -EOPNOTSUPP;
        if (optname != ICMPV6_FILTER_OPT)
            return -ENOPROTOOPT;
        {
            // A shorter filter is allowed and replaces only its leading bytes: with optlen 4 the
            // first word changes and the other seven stay. Longer input is cut to the filter's
            // size.
            const unsigned int n = optlen < sizeof(raw6_sk(sk)->icmp_filter) ? optlen
                                                                               : sizeof(raw6_sk(sk)->icmp_filter);
            // The new filter is put together in a local copy, so a failed read from the user
            // leaves the one in use untouched.
            u32 f[8];
            memcpy(f, raw6_sk(sk)->icmp_filter, sizeof(f));
            if (sockopt_copy_in(f, optval, n))
                return -EFAULT;
            memcpy(raw6_sk(sk)->icmp_filter, f, sizeof(f));
        }
        return 0;
    case SOL_IPV6_LEVEL:
        if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
            break;
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    default:
        return ipv6_setsockopt(sk, level, optname, optval, optlen);
    }
    // The level goes along because the checksum offset of an ICMPv6 socket may be changed through
    // the raw level only.
    return raw6_int_option_set(sk, level, optname, optval, optlen);
}

int raw6_sock_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
    switch (level) {
    case SOL_RAW_LEVEL:
        break;
    case SOL_ICMPV6_LEVEL: {
        if (sk->sk_protocol != NEXTHDR_ICMP)
            return -EOPNOTSUPP;
        if (optname != ICMPV6_FILTER_OPT)
            return -ENOPROTOOPT;
        int len;
        if (_copy_from_user(&len, optlen, sizeof(len)))
            return -EFAULT;
        // Unlike raw6_int_option_get, a negative length is an error here.
        if (len < 0)
            return -EINVAL;
        if (len > (int)sizeof(raw6_sk(sk)->icmp_filter))
            len = (int)sizeof(raw6_sk(sk)->icmp_filter);
        if (_copy_to_user(optlen, &len, sizeof(len)) ||
            _copy_to_user(optval, raw6_sk(sk)->icmp_filter, (unsigned long)len))
            return -EFAULT;
        return 0;
    }
    case SOL_IPV6_LEVEL:
        if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
            break;
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    default:
        return ipv6_getsockopt(sk, level, optname, optval, optlen);
    }
    return raw6_int_option_get(sk, optname, optval, optlen);
}

// --- Control and life cycle ---------------------------------------------------------

int raw6_sock_ioctl(sock *sk, int cmd, unsigned long arg)
{
    int __user *p = reinterpret_cast<int __user *>(arg);
    switch ((unsigned int)cmd) {
    case 0x40047473u: { // bytes queued for sending
        // The counter starts at one for the socket itself, so one is subtracted to leave the bytes
        // of packets still on their way out.
        const int amount = (int)refcount_read(&sk->sk_wmem_alloc) - 1;
        return _copy_to_user(p, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case 0x4004667Fu: { // length of the next datagram
        int amount = 0;
        unsigned long flags = arch_local_irq_save();
        if (skbuff *skb = skb_peek(&sk->sk_receive_queue))
            amount = (int)skb->len;
        arch_local_irq_restore(flags);
        return _copy_to_user(p, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    default:
        // No IPv6 multicast routing: its socket requests are unknown.
        return -ENOIOCTLCMD;
    }
}

void raw6_sock_close(sock *sk, long)
{
    // No router-alert list or multicast routing exists over IPv6 to leave.
    sk_common_release(sk);
}

int raw6_sock_init(sock *sk)
{
    raw6_socket *rp = raw6_sk(sk);
    memset(rp->icmp_filter, 0, sizeof(rp->icmp_filter));
    rp->checksum_on = 0;
    rp->checksum_offset = 0;
    // Two protocols get their checksum without being asked: ICMPv6 has it after the type and code
    // bytes, at 2, and the mobility header at 4. For others it is off until the application sets
    // an offset.
    switch (sk->skc_num) {
    case NEXTHDR_ICMP:
        rp->checksum_on = 1;
        rp->checksum_offset = 2;
        break;
    case NEXTHDR_MOBILITY:
        rp->checksum_on = 1;
        rp->checksum_offset = 4;
        break;
    default:
        break;
    }
    return 0;
}

void raw6_sock_destroy(sock *sk)
{
    lock_sock(sk);
    // Data still corked by MSG_MORE sends is dropped, and with it what the cork holds.
    ip6_flush_pending_frames(sk);
    release_sock(sk);
}

} // namespace

constinit proto rawv6_prot = [] {
    proto p{};
    p.close = raw6_sock_close;
    p.connect = ip6_datagram_connect_v6_only;
    p.disconnect = __udp_disconnect;
    p.ioctl = raw6_sock_ioctl;
    p.init = raw6_sock_init;
    p.destroy = raw6_sock_destroy;
    p.setsockopt = raw6_sock_setsockopt;
    p.getsockopt = raw6_sock_getsockopt;
    p.sendmsg = raw6_sock_sendmsg;
    p.recvmsg = raw6_sock_recvmsg;
    p.bind = raw6_sock_bind;
    p.backlog_rcv = raw6_backlog_rcv;
    p.hash = raw_hash_sk;
    p.unhash = raw_unhash_sk;
    p.obj_size = sizeof(raw6_socket);
    // Tells the user-copy checks that only the filter may be copied between a socket object and
    // user space directly; another field would have to go through a local variable or widen this
    // window.
    p.useroffset = offsetof(raw6_socket, icmp_filter);
    p.usersize = sizeof(raw6_socket::icmp_filter);
    p.h = &raw_v6_hashinfo;
    const char name[] = "RAWv6";
    for (unsigned int i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    p.diag_destroy = raw_abort;
    return p;
}();

// Protocol 0 is the wildcard, so this single entry serves raw sockets of any protocol number.
static constinit inet_protocol_switch raw6_protosw = {
    {nullptr, nullptr}, RAW_SOCKET_TYPE, 0, &rawv6_prot, &ipv6_raw_sock_ops, INET_PROTOSW_REUSE,
};

int raw6_protosw_init() { return inet6_register_protosw(&raw6_protosw); }
void raw6_protosw_exit() { inet6_unregister_protosw(&raw6_protosw); }

// --- /proc/net/raw6 -----------------------------------------------------------------

namespace {

// p must stay the first member: raw6_seq_net reads the same private data as a plain
// net_seq_private_area.
struct raw6_iter_state {
    net_seq_private_area p;
    int bucket;
};

net_namespace *raw6_seq_net(seq_file *seq) { return static_cast<net_seq_private_area *>(seq->private_data)->net; }

// Finds the first socket of the reader's namespace from the given bucket on and leaves its bucket
// in the state, where raw6_get_next and raw6_seq_show pick it up.
sock *raw6_get_first(seq_file *seq, int bucket)
{
    raw6_iter_state *state = static_cast<raw6_iter_state *>(seq->private_data);
    for (state->bucket = bucket; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
        for (hlist_node *n = raw_v6_hashinfo.ht[state->bucket].first; n; n = n->next) {
            sock *sk = raw6_sk_of(n);
            if (sock_net(sk) == raw6_seq_net(seq))
                return sk;
        }
    }
    return nullptr;
}

sock *raw6_get_next(seq_file *seq, sock *sk)
{
    raw6_iter_state *state = static_cast<raw6_iter_state *>(seq->private_data);
    for (hlist_node *n = sk->sk_node.next; n; n = n->next) {
        sock *s = raw6_sk_of(n);
        if (sock_net(s) == raw6_seq_net(seq))
            return s;
    }
    // The chain is used up, so the search goes on in the following bucket.
    return raw6_get_first(seq, state->bucket + 1);
}

// Takes the lock that raw6_seq_stop releases, also when null is returned, since seq_file calls
// stop in either case. Softirqs go off first: delivery takes the same lock and would deadlock if
// it interrupted the listing on this CPU.
void *raw6_seq_start(seq_file *seq, loff_t *pos)
{
    local_bh_disable();
    spin_lock(&raw_v6_hashinfo.lock);
    if (!*pos)
        return SEQ_START_TOKEN;
    sock *sk = raw6_get_first(seq, 0);
    // Position 0 is the heading, so sockets count from 1: position 3 starts at the first socket
    // and steps twice. Each restart walks from the beginning, and sockets added or removed between
    // two reads can shift the rows.
    for (loff_t n = *pos - 1; sk && n; n--)
        sk = raw6_get_next(seq, sk);
    return sk;
}

void *raw6_seq_next(seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return v == SEQ_START_TOKEN ? raw6_get_first(seq, 0) : raw6_get_next(seq, static_cast<sock *>(v));
}

void raw6_seq_stop(seq_file *, void *)
{
    // The reverse order of raw6_seq_start: softirqs come back only after the lock is free.
    spin_unlock(&raw_v6_hashinfo.lock);
    local_bh_enable();
}

int raw6_seq_show(seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, IP6_DGRAM_PROC_HEADER);
        return 0;
    }
    sock *sp = static_cast<sock *>(v);
    ip6_dgram_proc_row_show(seq, sp, sp->skc_num, 0, static_cast<raw6_iter_state *>(seq->private_data)->bucket);
    return 0;
}

const seq_operations raw6_seq_ops = {raw6_seq_start, raw6_seq_stop, raw6_seq_next, raw6_seq_show};

// Runs for each network namespace, giving it its own raw6 entry; the rows are then limited to that
// namespace, though the table is shared.
int raw6_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_data("raw6", 0444, net->proc_net, &raw6_seq_ops, sizeof(raw6_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void raw6_proc_net_exit(net_namespace *net) { remove_proc_entry("raw6", net->proc_net); }

constinit pernet_ops raw6_proc_ops = {
    .init = raw6_proc_net_init,
    .exit = raw6_proc_net_exit,
};

} // namespace

int raw6_proc_subsys_init() { return register_pernet_subsys(&raw6_proc_ops); }
void raw6_proc_subsys_exit() { unregister_pernet_subsys(&raw6_proc_ops); }
