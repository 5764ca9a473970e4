// Family helpers for hook functions: checksum verification behind a data
// offset (whole packet or a leading part) and route lookup by family.
#include <net/netfilter.h>
#include <net/ip.h>
#include <net/netfilter_route.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>

namespace {

// Where the IPv6 addresses lie in the fixed header.
constexpr unsigned int IPV6_SADDR_OFFSET = 8;
constexpr unsigned int IPV6_DADDR_OFFSET = 24;

bool rx_hook(unsigned int hook) { return hook == NF_INET_PRE_ROUTING || hook == NF_INET_LOCAL_IN; }

bool tcp_or_udp(u8 protocol) { return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP; }

// The pseudo-header start of a software check behind dataoff.
u32 ip_pseudo_sum(const skbuff *skb, unsigned int dataoff, u8 protocol)
{
    const iphdr *iph = ip_hdr(skb);
    return csum_tcpudp_nofold(&iph->saddr, &iph->daddr, skb->len - dataoff, protocol, 0);
}

u32 ip6_pseudo_sum(const skbuff *skb, unsigned int dataoff, u8 protocol)
{
    const u8 *h = skb_network_header(skb);
    const u32 hsum = skb_checksum(skb, 0, (int)dataoff, 0);
    return ~csum_unfold(csum_ipv6_magic(h + IPV6_SADDR_OFFSET, h + IPV6_DADDR_OFFSET, skb->len - dataoff, protocol,
                                        csum_sub(0, hsum)));
}

u16 nf_ip_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case ip_summed_complete:
        if (len == skb->len - dataoff)
            return nf_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case ip_summed_none:
        // The pseudo-header carries the whole payload's length, whatever
        // part of it the checksum covers.
        skb->csum = ip_pseudo_sum(skb, dataoff, protocol);
        skb->ip_summed = ip_summed_none;
        return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    default:
        return 0;
    }
}

u16 nf_ip6_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case ip_summed_complete:
        if (len == skb->len - dataoff)
            return nf_ip6_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case ip_summed_none:
        skb->csum = ip6_pseudo_sum(skb, dataoff, protocol);
        skb->ip_summed = ip_summed_none;
        return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    default:
        return 0;
    }
}

} // namespace

u16 nf_ip_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    switch (skb->ip_summed) {
    case ip_summed_complete: {
        if (!rx_hook(hook))
            return 0;
        const iphdr *iph = ip_hdr(skb);
        if ((!tcp_or_udp(protocol) && !csum_fold(skb->csum)) ||
            !csum_tcpudp_magic(&iph->saddr, &iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
            skb->ip_summed = ip_summed_unnecessary;
            return 0;
        }
        [[fallthrough]];
    }
    case ip_summed_none:
        skb->csum = tcp_or_udp(protocol) ? ip_pseudo_sum(skb, dataoff, protocol) : 0;
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}

u16 nf_ip6_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    switch (skb->ip_summed) {
    case ip_summed_complete: {
        if (!rx_hook(hook))
            return 0;
        const u8 *h = skb_network_header(skb);
        const u32 hsum = skb_checksum(skb, 0, (int)dataoff, 0);
        if (!csum_ipv6_magic(h + IPV6_SADDR_OFFSET, h + IPV6_DADDR_OFFSET, skb->len - dataoff, protocol,
                             csum_sub(skb->csum, hsum))) {
            skb->ip_summed = ip_summed_unnecessary;
            return 0;
        }
        [[fallthrough]];
    }
    case ip_summed_none:
        skb->csum = ip6_pseudo_sum(skb, dataoff, protocol);
        return __skb_checksum_complete(skb);
    default:
        return 0;
    }
}

u16 nf_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, u8 family)
{
    switch (family) {
    case NFPROTO_IPV4:
        return nf_ip_checksum(skb, hook, dataoff, protocol);
    case NFPROTO_IPV6:
        return nf_ip6_checksum(skb, hook, dataoff, protocol);
    default:
        return 0;
    }
}

u16 nf_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        u8 family)
{
    switch (family) {
    case NFPROTO_IPV4:
        return nf_ip_checksum_partial(skb, hook, dataoff, len, protocol);
    case NFPROTO_IPV6:
        return nf_ip6_checksum_partial(skb, hook, dataoff, len, protocol);
    default:
        return 0;
    }
}

int nf_route(net_namespace *net, dst **d, void *fl, bool strict, u8 family)
{
    switch (family) {
    case NFPROTO_IPV4:
        return nf_ip_route(net, d, static_cast<ipv4_flow_key *>(fl), strict);
    case NFPROTO_IPV6: {
        // Without IPv6 netfilter support there is no route to give.
        const nf_ipv6_ops_record *v6ops = rcu_dereference(nf_ipv6_ops);
        return v6ops && v6ops->route ? v6ops->route(net, d, fl, strict) : -EHOSTUNREACH;
    }
    default:
        return 0;
    }
}
