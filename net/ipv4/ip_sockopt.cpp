// IP-level socket state kept for the socket's reader: the error queue.
#include <net/ip.h>
#include <net/inet_sock.h>
#include <morvu/skbuff.h>

void ip_error_queue_local(sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
    if (!inet_sk(sk)->recverr)
        return;
    skbuff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->daddr = daddr;

    skb_err_record *serr = skb_err(skb);
    serr->ee = {};
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
    serr->port = port;

    __skb_pull(skb, (unsigned int)(skb->tail - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}
