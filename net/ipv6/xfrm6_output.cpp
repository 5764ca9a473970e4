// The IPv6 send side of IPsec: bundle entries output through the
// post-routing hook into the transform path, with the tunnel MTU rules;
// local path-MTU errors.
#include <net/xfrm_dst.h>
#include <net/netfilter.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_datagram.h>
#include <net/inet_sock.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

constexpr u32 route_feature_allfrag = 0x8;

int xfrm6_fragment_out(net_namespace *, sock *sk, skbuff *skb) { return xfrm_output(sk, skb); }

} // namespace

bool xfrm6_sk_dontfrag(const sock *sk)
{
    if (!sk || sk->sk_family != 10 || !inet_sk(sk)->pinet6)
        return false;
    const bool udp_or_raw = sk->sk_protocol == 17 || sk->sk_protocol == 255 || sk->sk_type == 3;
    return udp_or_raw && inet6_sk(sk)->dontfrag;
}

void xfrm6_local_rxpmtu_report(skbuff *skb, u32 mtu)
{
    ipv6_flow_key fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.flowi6_oif = skb->sk->sk_bound_dev_if;
    ipv6_addr_copy(fl6.daddr, ipv6_hdr(skb)->daddr.s6_addr);
    ipv6_note_local_rxpmtu(skb->sk, &fl6, mtu);
}

namespace {

// An ESP or AH packet fragmented before the transform may be cut again.
bool xfrm6_fragmented_ipsec(const skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    const long end = (long)skb_headlen(skb) - (skb_network_header(skb) - skb->data);
    if (h->nexthdr != 44 || end < 48)
        return false;
    const u8 inner = skb_network_header(skb)[40];
    return inner == 50 || inner == 51;
}

int xfrm6_tunnel_check_size_and_output(sock *sk, skbuff *skb)
{
    dst *d = skb_dst(skb);
    const unsigned int mtu = dst_mtu(d);
    const bool too_big = skb->len > mtu && !skb_is_gso(skb);
    if (too_big && xfrm6_sk_dontfrag(skb->sk)) {
        xfrm6_local_rxpmtu_report(skb, mtu);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (too_big && xfrm6_fragmented_ipsec(skb)) {
        skb->df_ignore = 1;
        return xfrm_output(sk, skb);
    }
    if (too_big && !skb->df_ignore && skb->sk) {
        xfrm_local_error(skb, (int)mtu);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    if (too_big || (dst_metric_raw(d, RTAX_FEATURES) & route_feature_allfrag))
        return ip6_output_fragment(dev_net(d->dev), sk, skb, xfrm6_fragment_out);
    return xfrm_output(sk, skb);
}

int __xfrm6_output(net_namespace *net, sock *sk, skbuff *skb)
{
    dst *d = skb_dst(skb);
    xfrm_state *x = dst_xfrm(d);
    if (!x) {
        IP6CB(skb)->flags |= IP6SKB_REROUTED;
        return d->output(net, sk, skb);
    }
    if (x->outer_mode.encap != XFRM_MODE_TUNNEL)
        return xfrm_output(sk, skb);
    return xfrm6_tunnel_check_size_and_output(sk, skb);
}

} // namespace

int xfrm6_output(net_namespace *net, sock *sk, skbuff *skb)
{
    if (IP6CB(skb)->flags & IP6SKB_REROUTED)
        return __xfrm6_output(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->dev, __xfrm6_output);
}

void xfrm6_local_error_report(skbuff *skb, u32 mtu)
{
    const ipv6hdr *hdr = skb->encapsulation ? reinterpret_cast<const ipv6hdr *>(skb->head + skb->inner_net_hdr)
                                            : ipv6_hdr(skb);
    sock *sk = skb->sk;
    if (!sk || sk->sk_family != 10 || !inet_sk(sk)->pinet6)
        return;
    ipv6_sock_local_error_queue(sk, EMSGSIZE, hdr->daddr.s6_addr, mtu);
}

int xfrm6_find_1stfragopt(xfrm_state *, skbuff *skb, u8 **prevhdr) { return ip6_find_1stfragopt(skb, prevhdr); }
