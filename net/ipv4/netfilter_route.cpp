// Routing for packet filters: a locally generated packet whose addresses or
// mark a filter changed on the way out is routed again, and a filter's own
// flow gets an output route.
#include <net/netfilter_route.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/xfrm_dst.h>
#include <net/xfrm.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>

int ip_route_me_harder(net_namespace *net, const sock *sk, skbuff *skb, unsigned int addr_type)
{
    const iphdr *iph = ip_hdr(skb);
    net_device *dev = skb_dst(skb)->dev;
    ipv4_flow_key fl4{};
    u8 flags = 0;
    // Request records are not sockets here: a given socket is a full one.
    if (sk) {
        const inet_sock *inet = inet_sk(sk);
        if (inet->transparent || inet->hdrincl)
            flags = FLOWI_FLAG_ANYSRC;
    }
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type_dev_table(net, dev, iph->saddr);
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl4.saddr = iph->saddr;
        flags = FLOWI_FLAG_ANYSRC;
    } else {
        // A foreign source: the route picks one.
        fl4.saddr = 0;
    }
    fl4.daddr = iph->daddr;
    fl4.flowi4_tos = iph->tos & 0x1e;
    fl4.flowi4_oif = sk ? sk->sk_bound_dev_if : 0;
    if (!fl4.flowi4_oif)
        fl4.flowi4_oif = l3mdev_master_ifindex_rcu(dev);
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_flags = flags;
    ipv4_route *rt = ip_route_output_flow(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);

    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (skb_dst(skb)->error)
        return skb_dst(skb)->error;

    route_flow xfl;
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) && !__xfrm_decode_session(skb, &xfl, 2, 0)) {
        dst *d = skb_dst(skb);
        skb->dst_ref = 0;
        d = xfrm_lookup_route(net, d, &xfl, sk, 0);
        if (IS_ERR(d))
            return (int)PTR_ERR(d);
        skb_dst_set(skb, d);
    }

    // The new way out may need more room for its link header.
    const unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15u), 0, GFP_ATOMIC))
        return -ENOMEM;
    return 0;
}

int nf_ip_route(net_namespace *net, dst **d, ipv4_flow_key *fl, bool)
{
    ipv4_route *rt = ip_route_output_flow(net, fl, nullptr);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    *d = &rt->dst;
    return 0;
}
