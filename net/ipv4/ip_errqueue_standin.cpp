// Stand-in for the IPv4 error-queue reader and the receive control
// messages until they exist: an ICMP error is queued with its origin,
// type and code, reading returns it through the generic reader without
// the offender address, and no receive control message is added.
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/icmp.h>
#include <net/route.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

void ip_error_queue_icmp(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload)
{
    skbuff *clone = skb_clone(skb, GFP_ATOMIC);
    if (!clone)
        return;
    const icmp_header *ih = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
    skb_err_record *serr = skb_err(clone);
    serr->ee = {};
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = ih->type;
    serr->ee.ee_code = ih->code;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)(reinterpret_cast<u8 *>(&reinterpret_cast<iphdr *>(
                                  skb_transport_header(skb) + sizeof(icmp_header))->daddr) -
                              skb_network_header(skb));
    serr->port = port;
    if (skb_pull(clone, (unsigned int)(payload - clone->data))) {
        skb_reset_transport_header(clone);
        if (!sock_queue_err_skb(sk, clone))
            return;
    }
    kfree_skb(clone);
}

int ip_error_queue_read(sock *sk, msg_header *msg, int len, int *addr_len)
{
    *addr_len = 0;
    return sock_recv_errqueue(sk, msg, len, SOL_IP_LEVEL, IP_RECVERR);
}

void ip_receive_pktinfo_prepare(const sock *, skbuff *skb) { skb_dst_drop(skb); }

void ip_cmsg_recv_offset(msg_header *, sock *, skbuff *, int, int) {}

// A locally detected error, queued only for sockets that asked for them:
// a header-only record with the destination at its network header.
void ip_local_error(sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
    if (!inet_sk(sk)->recverr)
        return;
    skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof(*iph));
    iph->daddr = daddr;
    skb_err_record *serr = skb_err(skb);
    serr->ee = {};
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
    serr->port = port;
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
