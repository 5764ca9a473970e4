// IPv6 datagram sockets: connect, the error queue and the receive
// ancillary data, and the row format of their /proc tables.
#include <net/ipv6_datagram.h>
#include <net/ipv6_sock.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ip6_core_calls.h>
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

namespace {

constexpr u16 AF_INET6_FAMILY = 10;
constexpr u8 SK_ESTABLISHED = 1;

void sk_dst_drop6(sock *sk)
{
    if (dst *old = sk->sk_dst_cache) {
        sk->sk_dst_cache = nullptr;
        dst_release(old);
    }
}

struct in6_pktinfo_record {
    in6_addr ipi6_addr;
    int ipi6_ifindex;
};

} // namespace

int __ip6_datagram_connect(sock *sk, void *uaddr, int addr_len)
{
    const sockaddr_in6 *usin = static_cast<const sockaddr_in6 *>(uaddr);
    ipv6_sock_info *np = inet6_sk(sk);
    inet_sock *inet = inet_sk(sk);
    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6_FAMILY)
        return -EAFNOSUPPORT;
    in6_addr daddr = usin->sin6_addr;
    // Connecting to :: means the loopback address.
    if (ipv6_addr_any(&daddr))
        daddr.s6_addr[15] = 1;
    const int addr_type = ipv6_addr_type(&daddr);
    if (addr_type & IPV6_ADDR_MAPPED)
        return -ENETUNREACH;
    int oif = sk->sk_bound_dev_if;
    if (ipv6_addr_needs_scope(addr_type)) {
        if (addr_len >= (int)sizeof(sockaddr_in6) && usin->sin6_scope_id) {
            if (oif && oif != (int)usin->sin6_scope_id)
                return -EINVAL;
            oif = (int)usin->sin6_scope_id;
        }
        if (!oif && (addr_type & IPV6_ADDR_MULTICAST))
            oif = np->mcast_oif;
        // A link-local peer needs an interface.
        if (!oif)
            return -EINVAL;
    }
    if (!oif)
        oif = (addr_type & IPV6_ADDR_MULTICAST) ? np->mcast_oif : np->ucast_oif;

    ipv6_flow_key fl6 = {};
    fl6.flowi6_proto = (u8)sk->sk_protocol;
    memcpy(fl6.daddr, daddr.s6_addr, 16);
    memcpy(fl6.saddr, np->saddr.s6_addr, 16);
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.flowi6_uid = sk->sk_uid;
    fl6.uli.ports.dport = usin->sin6_port;
    fl6.uli.ports.sport = inet->inet_sport;
    if (np->sndflow)
        fl6.flowlabel = usin->sin6_flowinfo & cpu_to_be32(0x0fffffffu);
    dst *d = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, nullptr);
    // A failed lookup keeps the old peer.
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    sk_dst_drop6(sk);
    if (ipv6_addr_any(&np->saddr))
        memcpy(np->saddr.s6_addr, fl6.saddr, 16);
    static constexpr u8 any[16] = {};
    if (!memcmp(sk->sk_v6_rcv_saddr, any, 16)) {
        memcpy(sk->sk_v6_rcv_saddr, fl6.saddr, 16);
        if (sk->sk_prot->rehash)
            sk->sk_prot->rehash(sk);
    }
    memcpy(sk->sk_v6_daddr, daddr.s6_addr, 16);
    sk->skc_dport = usin->sin6_port;
    sk->sk_bound_dev_if = oif == sk->sk_bound_dev_if ? oif : sk->sk_bound_dev_if;
    if (np->sndflow)
        np->flow_label = fl6.flowlabel;
    sk->sk_state = SK_ESTABLISHED;
    sk->sk_txhash = get_random_u32() ?: 1;
    sk->sk_dst_cache = d;
    return 0;
}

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

int ipv6_recv_error(sock *sk, msg_header *msg, int len, int *addr_len)
{
    skbuff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;
    int copied = (int)skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC_FLAG;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_recv_timestamp(msg, sk, skb);
    const auto *rec = reinterpret_cast<const skb_err_record *>(skb->control_block);
    const u8 *addr = skb_network_header(skb) + rec->addr_offset;
    if (sockaddr_in6 *sin = static_cast<sockaddr_in6 *>(msg->msg_name)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin6_family = AF_INET6_FAMILY;
        sin->sin6_port = rec->port;
        memcpy(sin->sin6_addr.s6_addr, addr, 16);
        if (ipv6_addr_needs_scope(ipv6_addr_type(&sin->sin6_addr)))
            sin->sin6_scope_id = (u32)rec->iif_word;
        *addr_len = (int)sizeof(*sin);
    }
    struct {
        sock_err_info ee;
        sockaddr_in6 offender;
    } errhdr = {};
    static_assert(sizeof(errhdr) == 44);
    errhdr.ee = rec->ee;
    if (rec->ee.ee_origin == SO_EE_ORIGIN_ICMP6) {
        // The sender of the error, from the ICMPv6 packet's own header.
        errhdr.offender.sin6_family = AF_INET6_FAMILY;
        memcpy(errhdr.offender.sin6_addr.s6_addr, rec->net_area + 4, 16);
    }
    (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_RECVERR, (int)sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    kfree_skb(skb);
    return copied;
}

void ipv6_sock_icmp_error_queue(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!np->recverr)
        return;
    // The record keeps the quoted header and what follows it up to payload.
    const unsigned int keep = payload ? (unsigned int)(payload - skb->data) : (unsigned int)sizeof(ipv6hdr);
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
        memcpy(rec->net_area + 4, reinterpret_cast<const ipv6hdr *>(skb_network_header(skb))->saddr.s6_addr, 16);
    rec->iif_word = IP6CB(skb)->iif;
    if (sock_queue_err_skb(sk, rec_skb))
        kfree_skb(rec_skb);
}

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
    memcpy(hdr->daddr.s6_addr, daddr, 16);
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

void ip6_dgram_recv_ctl_common(sock *sk, msg_header *msg, skbuff *skb)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (skb->protocol != cpu_to_be16(ETH_P_IPV6))
        return;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (np->rxopt & IPV6_RXOPT_PKTINFO) {
        in6_pktinfo_record src = {};
        src.ipi6_ifindex = IP6CB(skb)->iif;
        src.ipi6_addr = hdr->daddr;
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_PKTINFO, (int)sizeof(src), &src);
    }
}

void ip6_dgram_recv_ctl_specific(sock *sk, msg_header *msg, skbuff *skb)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (np->rxopt & IPV6_RXOPT_HOPLIMIT) {
        const int hlim = hdr->hop_limit;
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_HOPLIMIT, (int)sizeof(hlim), &hlim);
    }
    if (np->rxopt & IPV6_RXOPT_RXTCLASS) {
        const u32 word = get_unaligned_be32(hdr);
        const int tclass = (int)((word >> 20) & 0xff);
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_TCLASS, (int)sizeof(tclass), &tclass);
    }
    if ((np->rxopt & IPV6_RXOPT_RXFLOW) && (get_unaligned_be32(hdr) & 0x0fffffffu)) {
        const __be32 flowinfo = cpu_to_be32(get_unaligned_be32(hdr) & 0x0fffffffu);
        (void)put_cmsg(msg, SOL_IPV6_LEVEL, IPV6_FLOWINFO, (int)sizeof(flowinfo), &flowinfo);
    }
}

void ip6_dgram_proc_row_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int bucket)
{
    const u8 *dest = sp->sk_v6_daddr;
    const u8 *src = sp->sk_v6_rcv_saddr;
    user_namespace *ns = seq->file && seq->file->f_creds ? seq->file->f_creds->user_ns : &init_user_ns;
    auto w = [](const u8 *a, int i) { return (unsigned int)get_unaligned<u32>(a + 4 * i); };
    seq_printf(seq,
               "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
               "%u\n",
               bucket, w(src, 0), w(src, 1), w(src, 2), w(src, 3), (unsigned int)srcp, w(dest, 0), w(dest, 1),
               w(dest, 2), w(dest, 3), (unsigned int)destp, (unsigned int)sp->sk_state,
               (unsigned int)(refcount_read(&sp->sk_wmem_alloc) - 1), (unsigned int)atomic_read(&sp->sk_rmem_alloc),
               0u, 0ul, 0u, from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->sk_refcnt),
               sp, (unsigned int)atomic_read(&sp->sk_drops));
}
