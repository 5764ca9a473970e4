// The IPv4 error queue's ICMP errors and its reader, and the control
// messages an IPv4 receive returns. The reader and the control messages run
// in the receiving process; the ICMP error arrives in softirq context.
#include <net/ip.h>
#include <morvu/err.h>
#include <net/ip_options.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/scm.h>
#include <net/socket.h>
#include <net/sock.h>
#include <morvu/checksum.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket.h>

namespace {

// The packet-info record of control message IP_PKTINFO.
struct ip_pktinfo_record {
    s32 ipi_ifindex;
    __be32 ipi_spec_dst;
    __be32 ipi_addr;
};
static_assert(sizeof(ip_pktinfo_record) == 12);

// What the error-queue reader returns with IP_RECVERR: the extended error
// and the address of whoever reported it.
struct ip_errqueue_record {
    sock_err_info ee;
    sockaddr_in offender;
};
static_assert(sizeof(ip_errqueue_record) == 32);

// The receive path has no use for a source route's first hop: the packet's
// specific destination for IP_PKTINFO is kept in its place.
__be32 &pktinfo_spec_dst(skbuff *skb) { return IPCB(skb)->opt.faddr; }

void cmsg_pktinfo(msg_header *msg, skbuff *skb)
{
    ip_pktinfo_record info = {IPCB(skb)->iif, pktinfo_spec_dst(skb), ip_hdr(skb)->daddr};
    (void)put_cmsg(msg, SOL_IP_LEVEL, IP_PKTINFO, sizeof(info), &info);
}

void cmsg_recv_opts(msg_header *msg, skbuff *skb)
{
    const ip_options *opt = &IPCB(skb)->opt;
    if (!opt->optlen)
        return;
    (void)put_cmsg(msg, SOL_IP_LEVEL, IP_RECVOPTS, opt->optlen, ip_hdr(skb) + 1);
}

void cmsg_ret_opts(msg_header *msg, sock *sk, skbuff *skb)
{
    if (!IPCB(skb)->opt.optlen)
        return;
    struct {
        ip_options opt;
        u8 data[40];
    } reply;
    if (ip_options_build_reply(sock_net(sk), &reply.opt, skb, &IPCB(skb)->opt)) {
        msg->msg_flags |= MSG_CTRUNC_FLAG;
        return;
    }
    u8 *bytes = ip_options_restore_user(&reply.opt);
    if (reply.opt.optlen)
        (void)put_cmsg(msg, SOL_IP_LEVEL, IP_RETOPTS, reply.opt.optlen, bytes);
}

void cmsg_orig_dst(msg_header *msg, skbuff *skb)
{
    const iphdr *iph = ip_hdr(skb);
    __be16 ports[2];
    const int end = skb_transport_offset(skb) + 4;
    // The transport's destination port: without its 4 bytes, nothing.
    if (end > (int)skb->len || skb_copy_bits(skb, skb_transport_offset(skb), ports, sizeof(ports)))
        return;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = iph->daddr;
    sin.sin_port = ports[1];
    (void)put_cmsg(msg, SOL_IP_LEVEL, IP_RECVORIGDSTADDR, sizeof(sin), &sin);
}

void cmsg_checksum(msg_header *msg, skbuff *skb, int tlen, int offset)
{
    if (skb->ip_summed != ip_summed_complete)
        return;
    u32 csum = skb->csum;
    const int tend = skb_transport_offset(skb) + tlen;
    if (offset) {
        const int len = offset < 0 ? -offset : offset;
        if (tend + len <= (int)skb->len)
            csum = csum_sub(csum, skb_checksum(skb, tend, len, 0));
    }
    (void)put_cmsg(msg, SOL_IP_LEVEL, IP_CHECKSUM, sizeof(csum), &csum);
}

} // namespace

void ip_cmsg_recv_offset(msg_header *msg, sock *sk, skbuff *skb, int tlen, int offset)
{
    unsigned int flags = inet_sk(sk)->cmsg_flags;
    // In the order of the bits; done when none is left.
    if (flags & IP_CMSG_PKTINFO) {
        cmsg_pktinfo(msg, skb);
        flags &= ~IP_CMSG_PKTINFO;
    }
    if (!flags)
        return;
    if (flags & IP_CMSG_TTL) {
        const int ttl = ip_hdr(skb)->ttl;
        (void)put_cmsg(msg, SOL_IP_LEVEL, IP_TTL, sizeof(ttl), &ttl);
        flags &= ~IP_CMSG_TTL;
    }
    if (!flags)
        return;
    if (flags & IP_CMSG_TOS) {
        (void)put_cmsg(msg, SOL_IP_LEVEL, IP_TOS, 1, &ip_hdr(skb)->tos);
        flags &= ~IP_CMSG_TOS;
    }
    if (!flags)
        return;
    if (flags & IP_CMSG_RECVOPTS) {
        cmsg_recv_opts(msg, skb);
        flags &= ~IP_CMSG_RECVOPTS;
    }
    if (!flags)
        return;
    if (flags & IP_CMSG_RETOPTS) {
        cmsg_ret_opts(msg, sk, skb);
        flags &= ~IP_CMSG_RETOPTS;
    }
    // No security module supplies a label: the bit has no message.
    flags &= ~IP_CMSG_PASSSEC;
    if (!flags)
        return;
    if (flags & IP_CMSG_ORIGDSTADDR) {
        cmsg_orig_dst(msg, skb);
        flags &= ~IP_CMSG_ORIGDSTADDR;
    }
    if (!flags)
        return;
    if (flags & IP_CMSG_CHECKSUM) {
        cmsg_checksum(msg, skb, tlen, offset);
        flags &= ~IP_CMSG_CHECKSUM;
    }
    if (flags & IP_CMSG_RECVFRAGSIZE) {
        const int frag_size = IPCB(skb)->frag_max_size;
        if (frag_size)
            (void)put_cmsg(msg, SOL_IP_LEVEL, IP_RECVFRAGSIZE, sizeof(frag_size), &frag_size);
    }
}

void ip_receive_pktinfo_prepare(const sock *sk, skbuff *skb)
{
    const bool v6_wants = sk->sk_family == AF_INET6 && inet6_sk(sk) &&
                          (inet6_sk(sk)->rxopt & IPV6_RXOPT_PKTINFO);
    const bool wants = (inet_sk(sk)->cmsg_flags & IP_CMSG_PKTINFO) || v6_wants;
    if (wants && skb_dst(skb)) {
        const ipv4_route *rt = skb_rtable(skb);
        // A packet looped back, or taken in by a layer-3 master, names the
        // interface it was routed in on.
        if (IPCB(skb)->iif == 1)
            IPCB(skb)->iif = rt->rt_iif ? rt->rt_iif : skb->iif;
        else if (rt->rt_iif && skb->dev && netif_is_l3_master(skb->dev))
            IPCB(skb)->iif = rt->rt_iif;
        pktinfo_spec_dst(skb) = ip_route_source_for_options(skb);
    } else {
        IPCB(skb)->iif = 0;
        pktinfo_spec_dst(skb) = 0;
    }
    skb_dst_drop(skb);
}

void ip_error_queue_icmp(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return;
    const u8 *icmp = skb_transport_header(skb);
    const icmp_header *ih = reinterpret_cast<const icmp_header *>(icmp);
    skb_err_record *serr = skb_err(clone);
    serr->ee = {};
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = ih->type;
    serr->ee.ee_code = ih->code;
    serr->ee.ee_info = info;
    // The destination of the header quoted after the 8-byte ICMP header.
    const iphdr *quoted = reinterpret_cast<const iphdr *>(icmp + sizeof(icmp_header));
    serr->addr_offset = (u16)(reinterpret_cast<const u8 *>(&quoted->daddr) - skb_network_header(skb));
    serr->port = port;
    if (skb_pull(clone, (unsigned int)(payload - clone->data))) {
        if (inet_sk(sk)->recverr_rfc4884 &&
            (ih->type == ICMP_DEST_UNREACH || ih->type == ICMP_TIME_EXCEEDED || ih->type == ICMP_PARAMETERPROB)) {
            // Byte 5 of the header: the quoted datagram's length in words.
            icmp_ext_record ext = {};
            ip_icmp_error_rfc4884(clone, &ext, sizeof(icmp_header), icmp[5] * 4);
            memcpy(&serr->ee.ee_data, &ext, sizeof(ext));
        }
        skb_reset_transport_header(clone);
        if (!sock_queue_err_skb(sk, clone))
            return;
    }
    kfree_skb(clone);
}

int ip_error_queue_read(sock *sk, msg_header *msg, int len, int *addr_len)
{
    int copied;
    skbuff *skb = sock_errqueue_take(sk, msg, len, &copied);
    if (IS_ERR(skb))
        return (int)PTR_ERR(skb);

    skb_err_record *serr = skb_err(skb);
    const u8 origin = serr->ee.ee_origin;
    auto *sin = static_cast<sockaddr_in *>(msg->msg_name);
    if (sin && (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_LOCAL || serr->port)) {
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin->sin_port = serr->port;
        *addr_len = (int)sizeof(*sin);
    }

    ip_errqueue_record rec = {};
    rec.ee = serr->ee;
    // Timestamps of other origins name the interface: the sender is then
    // the header's source as well.
    const bool ts_offender = origin != SO_EE_ORIGIN_ICMP && (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_CMSG) &&
                             serr->iif_word;
    if (origin == SO_EE_ORIGIN_ICMP || ts_offender) {
        if (ts_offender)
            pktinfo_spec_dst(skb) = ip_hdr(skb)->saddr;
        rec.offender.sin_family = AF_INET;
        rec.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
    (void)put_cmsg(msg, SOL_IP_LEVEL, IP_RECVERR, sizeof(rec), &rec);
    msg->msg_flags |= MSG_ERRQUEUE_FLAG;
    kfree_skb(skb);
    return copied;
}
