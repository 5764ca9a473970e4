// IPv4 forwarding: the input operation of forwarding routes. It checks
// TTL and MTU with ICMP feedback to the sender, makes the header
// writable, decrements the TTL and hands the packet to the route's output.
//
// Forwarded packets pass the IPsec forward policy and may leave through a
// bundle.
#include <net/xfrm_check.h>
#include <net/netfilter.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/lwtunnel.h>
#include <net/dst.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/byteorder.h>
#include <uapi/route_msg.h>

constinit const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

constexpr u8 ICMP_EXC_TTL = 0;
constexpr u8 ICMP_SR_FAILED = 5;

// Too big for the hop: the DF rule, with a reassembled datagram judged by
// the largest fragment it came in.
bool ip_exceeds_mtu(const skbuff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(ip_frag_word(ip_hdr(skb)) & IP_DF))
        return false;
    if (IPCB(skb)->frag_max_size > mtu)
        return true;
    if (skb->df_ignore)
        return false;
    if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
        return false;
    return true;
}

// Room for the output device's link-layer header in front of the packet,
// and a header of its own to write.
bool ip_forward_make_writable(skbuff *skb, const dst *d)
{
    const net_device *dev = d->dev;
    const unsigned int needed = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16 + d->header_len;
    const unsigned int room = skb_headroom(skb);
    if (!skb_data_shared(skb) && room >= needed)
        return true;
    const unsigned int grow = room < needed ? (needed - room + 63) & ~63u : 0;
    return pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC) == 0;
}

// In line in both callers: the forward path reaches the route's output
// without a frame of its own.
__always_inline int forward_output(ipv4_net_state *st, net_namespace *net, sock *sk, skbuff *skb)
{
    ip_stats_add2(st, IPSTATS_MIB_OUTFORWDATAGRAMS, 1, IPSTATS_MIB_OUTOCTETS, skb->len);
    if (IPCB(skb)->opt.optlen)
        ip_forward_options(skb);
    skb->tstamp = 0;
    return skb_dst(skb)->output(net, sk, skb);
}

// The hop's MTU: the route's MTU metric or the device's, unless learned
// path MTUs are asked for or the MTU is locked.
unsigned int ip_forward_mtu(const ipv4_net_state *st, const dst *d)
{
    const bool locked =
        dst_rtable(d)->rt_mtu_locked || (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU));
    if (READ_ONCE(st->sysctl_ip_fwd_use_pmtu) || locked)
        return dst_mtu(d);
    unsigned int mtu = dst_metric_raw(d, RTAX_MTU);
    if (!mtu)
        mtu = d->dev->mtu < IP_MAX_MTU ? d->dev->mtu : IP_MAX_MTU;
    return lwtunnel_mtu_less_headroom(d->lwtstate, mtu);
}

// Both IPsec checks pass without a call: no forward policy applies (or
// the packet is marked to skip it), and no output policy or the route
// refuses transforms.
bool ip_forward_xfrm_pass_in_line(const xfrm_ns_state *xn, const skbuff *skb, const dst *d)
{
    if (!xn)
        return true;
    // No forward or output policy, both defaults accepting and no IPsec
    // path: both pass, the counts tested as one.
    if (!(xn->policy_count[XFRM_POLICY_FWD] | xn->policy_count[XFRM_POLICY_OUT]) &&
        xn->policy_default[XFRM_POLICY_FWD] == XFRM_USERPOLICY_ACCEPT &&
        xn->policy_default[XFRM_POLICY_OUT] == XFRM_USERPOLICY_ACCEPT && !skb_sec_path(skb))
        return true;
    if (!xfrm_policy_check_skipped_ns(*xn, XFRM_POLICY_FWD, skb) && !(IPCB(skb)->flags & IPSKB_NOPOLICY))
        return false;
    return (!xn->policy_count[XFRM_POLICY_OUT] && xn->policy_default[XFRM_POLICY_OUT] == XFRM_USERPOLICY_ACCEPT) ||
           (d->flags & DST_NOXFRM);
}

// The bytes of the option record past its two addresses (length, option
// offsets, state, router alert) as two words or'd: zero when no option was
// parsed into the control block.
u32 ip_forward_option_state(const ip_options *opt)
{
    using record_word = u32 __attribute__((may_alias));
    static_assert(offsetof(ip_options, optlen) == 8 && sizeof(ip_options) == 16);
    const record_word *w = reinterpret_cast<const record_word *>(&opt->optlen);
    return w[0] | w[1];
}

} // namespace

int ip_forward_output(net_namespace *net, sock *sk, skbuff *skb)
{
    return forward_output(ipv4_net(net), net, sk, skb);
}

// The forward in general, every step as it stands.
static noinline int ip_forward_packet_general(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    ip_options *opt = &IPCB(skb)->opt;
    const xfrm_ns_state *xn;
    ipv4_net_state *st;
    const dst *d;
    unsigned int mtu;
    iphdr *iph;

    if (skb->pkttype != PACKET_HOST || skb->sk)
        goto drop;
    if (skb_is_nonlinear(skb) && skb_sinfo(skb)->gso_size && !skb_sinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        goto drop;
    }
    // The IPsec state is read once for the forward policy and the output
    // check below (skb->dev, whose namespace net is, stays).
    xn = xfrm_ns_if_started(net);
    if (!xfrm_policy_check_skipped_in(xn, XFRM_POLICY_FWD, skb) && !(IPCB(skb)->flags & IPSKB_NOPOLICY) &&
        !__xfrm_policy_check(nullptr, XFRM_POLICY_FWD, skb, 2))
        goto drop;
    if (opt->router_alert && ip_router_alert_deliver(skb))
        return 0;
    // The header is about to change under a complete sum.
    if (skb->ip_summed == ip_summed_complete)
        skb->ip_summed = ip_summed_none;

    st = ipv4_net(net);
    if (ip_hdr(skb)->ttl <= 1) {
        ip_stats_add1(st, IPSTATS_MIB_INHDRERRORS, 1);
        __icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, opt);
        goto drop;
    }
    if (!xfrm_route_forward_in(xn, skb, 2))
        goto drop;
    if ((opt->state & IPOPT_STATE_IS_STRICTROUTE) && skb_rtable(skb)->rt_uses_gateway) {
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0, opt);
        goto drop;
    }

    IPCB(skb)->flags |= IPSKB_FORWARDED;
    d = skb_dst(skb);
    mtu = ip_forward_mtu(st, d);
    if (ip_exceeds_mtu(skb, mtu)) {
        ip_stats_add1(st, IPSTATS_MIB_FRAGFAILS, 1);
        __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu), opt);
        goto drop;
    }

    if (!ip_forward_make_writable(skb, d))
        goto drop;
    iph = ip_hdr(skb);
    ip_decrease_ttl(iph);

    // A packet that came through IPsec is not redirected.
    if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !opt->srr && !skb_sec_path(skb))
        ip_redirect_send(skb);
    if (READ_ONCE(st->sysctl_ip_fwd_update_priority))
        skb->priority = ip_tos2prio[(iph->tos >> 1) & 15];

    {
        const int ret = nf_hook(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, d->dev, ip_forward_output);
        if (ret != 1)
            return ret;
    }
    return forward_output(st, net, nullptr, skb);

drop:
    kfree_skb(skb);
    return 1;
}

// The common forward in line, with no call but the ones it ends in: every
// condition of the common case is read first, and any packet out of it
// takes the general steps from the start, nothing done yet. The common
// case: a linear packet for this host's forwarding, no IPsec check that
// calls out, no router alert, options or redirect, a TTL above 1, the
// route's or device's MTU not locked and not exceeded, a private header
// with the room, and no forward hook.
__fast_path int ip_forward_packet(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    const ipv4_skb_cb *cb = IPCB(skb);
    const dst *d = skb_dst(skb);
    // An owner, paged data, any option state (a router alert or a strict
    // route among it) or a forward hook is the general steps': each a
    // word that is zero in the common case, or'd for one test.
    const uintptr_t rare = reinterpret_cast<uintptr_t>(skb->sk) | skb->paged_len | ip_forward_option_state(&cb->opt) |
                           reinterpret_cast<uintptr_t>(nf_hook_list(net, NFPROTO_IPV4, NF_INET_FORWARD));
    if (skb->pkttype != PACKET_HOST || rare || (cb->flags & IPSKB_DOREDIRECT) ||
        !ip_forward_xfrm_pass_in_line(xfrm_ns_if_started(net), skb, d))
        return ip_forward_packet_general(skb);
    // A route with an encapsulation state takes the general steps, whose
    // MTU allows for its headroom.
    ipv4_net_state *st = ipv4_net(net);
    if (READ_ONCE(st->sysctl_ip_fwd_use_pmtu) || dst_rtable(d)->rt_mtu_locked ||
        (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU)) || d->lwtstate)
        return ip_forward_packet_general(skb);
    // The MTU, then the header's privacy and room, each tested as it is
    // read.
    const net_device *out = d->dev;
    const u32 len = skb->len;
    unsigned int mtu = dst_metric_raw(d, RTAX_MTU);
    if (!mtu) {
        mtu = out->mtu;
        if (unlikely(mtu > IP_MAX_MTU))
            mtu = IP_MAX_MTU;
    }
    if (len > mtu || skb_data_shared(skb))
        return ip_forward_packet_general(skb);
    const unsigned int needed = ((out->hard_header_len + out->needed_headroom) & ~15u) + 16 + d->header_len;
    if (skb_headroom(skb) < needed)
        return ip_forward_packet_general(skb);
    // The header last: nothing of it is live across the route's tests.
    iphdr *iph = ip_hdr(skb);
    if (iph->ttl <= 1)
        return ip_forward_packet_general(skb);

    // The header is about to change under a complete sum.
    if (skb->ip_summed == ip_summed_complete)
        skb->ip_summed = ip_summed_none;
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    ip_decrease_ttl(iph);
    if (READ_ONCE(st->sysctl_ip_fwd_update_priority))
        skb->priority = ip_tos2prio[(iph->tos >> 1) & 15];
    ip_stats_add2(st, IPSTATS_MIB_OUTFORWDATAGRAMS, 1, IPSTATS_MIB_OUTOCTETS, len);
    skb->tstamp = 0;
    return d->output(net, nullptr, skb);
}
