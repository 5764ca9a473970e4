// The IPv4 send side of IPsec: bundle entries output through the
// post-routing hook into the transform path; local path-MTU errors.
#include <net/xfrm_dst.h>
#include <net/netfilter.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

static int __xfrm4_output(net_namespace *net, sock *sk, skbuff *skb)
{
    dst *d = skb_dst(skb);
    if (!d->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return d->output(net, sk, skb);
    }
    return xfrm_output(sk, skb);
}

int xfrm4_output(net_namespace *net, sock *sk, skbuff *skb)
{
    if (IPCB(skb)->flags & IPSKB_REROUTED)
        return __xfrm4_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->dev, __xfrm4_output);
}

void xfrm4_local_error_report(skbuff *skb, u32 mtu)
{
    const iphdr *hdr = skb->encapsulation ? reinterpret_cast<const iphdr *>(skb->head + skb->inner_net_hdr)
                                          : ip_hdr(skb);
    ip_error_queue_local(skb->sk, EMSGSIZE, hdr->daddr, inet_dport(skb->sk), mtu);
}
