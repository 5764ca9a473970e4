// MLD validation for a snooping bridge: the bridge sees IPv6 packets that
// IPv6 input never checked, so it trusts none of their lengths or sums.
#include <net/mld_snoop.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>

namespace {

unsigned int ipv6_transport_len(const skbuff *skb)
{
    return be16_to_cpu(ipv6_hdr(skb)->payload_len) + (unsigned int)sizeof(ipv6hdr) -
           (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
}

// A length counted from the transport header that stays inside the payload,
// made linear.
bool mld_fits(skbuff *skb, unsigned int len)
{
    if (len > ipv6_transport_len(skb))
        return false;
    return skb_may_pull(skb, (unsigned int)skb_transport_offset(skb) + len);
}

int check_ip6hdr(skbuff *skb)
{
    const unsigned int offset = (unsigned int)skb_network_offset(skb);
    if (!skb_may_pull(skb, offset + sizeof(ipv6hdr)))
        return -EINVAL;
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    if ((ip6h->version_tclass >> 4) != 6)
        return -EINVAL;
    const unsigned int plen = be16_to_cpu(ip6h->payload_len);
    if (skb->len < offset + sizeof(ipv6hdr) + plen || !plen)
        return -EINVAL;
    skb_set_transport_header(skb, (int)(offset + sizeof(ipv6hdr)));
    return 0;
}

int check_exthdrs(skbuff *skb)
{
    if (ipv6_hdr(skb)->nexthdr != NEXTHDR_HOP)
        return -ENOMSG;
    const int start = skb_transport_offset(skb);
    // The usual MLD packet: the hop-by-hop header alone, in the linear
    // part, then ICMPv6. Stepped over as the walk would.
    if (start >= 0 && (unsigned int)start + 2 <= skb_headlen(skb) && skb->data[start] == NEXTHDR_ICMP) {
        skb_set_transport_header(skb, start + ((skb->data[start + 1] + 1) << 3));
        return 0;
    }
    u8 nexthdr = NEXTHDR_HOP;
    __be16 frag_off = 0;
    const int offset = ipv6_skip_exthdr(skb, start, &nexthdr, &frag_off);
    if (offset < 0)
        return -EINVAL;
    if (nexthdr != NEXTHDR_ICMP)
        return -ENOMSG;
    skb_set_transport_header(skb, offset);
    return 0;
}

// The usual packet: linear, ending with the message, no sum yet and ours
// alone. The trimmed check of it, done in place: the same sums, leaving
// the same checksum state (the message's software sum with the headers
// before it added back, marked complete).
int check_icmpv6_linear(skbuff *skb, unsigned int tlen)
{
    const unsigned int off = (unsigned int)skb_transport_offset(skb);
    const u8 *msg = skb->data + off;
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    skb->csum_valid = 0;
    const u32 pseudo = (u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, tlen, NEXTHDR_ICMP, 0);
    const u32 csum = __csum_partial(msg, (int)tlen, 0);
    const u16 sum = csum_fold(csum_add(pseudo, csum));
    skb->ip_summed = ip_summed_complete;
    skb->csum_complete_sw = 1;
    skb->csum_valid = !sum;
    skb->csum = csum_add(csum, __csum_partial(skb->data, (int)off, 0));
    return sum ? -EINVAL : 0;
}

int check_icmpv6(skbuff *skb)
{
    if (!mld_fits(skb, sizeof(icmp6hdr)))
        return -EINVAL;
    const unsigned int tlen = ipv6_transport_len(skb);
    if (skb->ip_summed == ip_summed_none && !skb->paged_len && !skb_shared(skb) &&
        skb->len == (unsigned int)skb_transport_offset(skb) + tlen)
        return check_icmpv6_linear(skb, tlen);
    skbuff *chk = skb_checksum_trimmed(skb, tlen, ipv6_mc_validate_checksum);
    if (!chk)
        return -EINVAL;
    if (chk != skb)
        kfree_skb(chk);
    return 0;
}

int check_query(skbuff *skb)
{
    // A link-scope multicast address has the link-local type bit too, but
    // no packet comes from one.
    const int src = ipv6_addr_type(&ipv6_hdr(skb)->saddr);
    if (!(src & IPV6_ADDR_LINKLOCAL) || (src & IPV6_ADDR_MULTICAST))
        return -EINVAL;
    const unsigned int len = ipv6_transport_len(skb);
    if (len != MLD_V1_LEN) {
        if (len < MLD_V2_QUERY_LEN || !mld_fits(skb, MLD_V2_QUERY_LEN))
            return -EINVAL;
    }
    // A general query goes to all nodes (RFC 2710 and 3810).
    const in6_addr *group = reinterpret_cast<const in6_addr *>(skb_transport_header(skb) + 8);
    if (ipv6_addr_any(group) && !ipv6_addr_is_ll_all_nodes(&ipv6_hdr(skb)->daddr))
        return -EINVAL;
    return 0;
}

int check_mld_msg(skbuff *skb)
{
    if (!mld_fits(skb, MLD_V1_LEN))
        return -ENODATA;
    switch (skb_transport_header(skb)[0]) {
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
        return 0;
    case ICMPV6_MLD2_REPORT:
        return mld_fits(skb, MLD_V2_REPORT_LEN) ? 0 : -EINVAL;
    case ICMPV6_MGM_QUERY:
        return check_query(skb);
    default:
        return -ENODATA;
    }
}

} // namespace

u16 ipv6_mc_validate_checksum(skbuff *skb)
{
    skb->csum_valid = 0;
    if (skb->ip_summed == ip_summed_unnecessary || skb->ip_summed == ip_summed_partial) {
        if (skb->ip_summed == ip_summed_unnecessary && skb->csum_level)
            skb->csum_level--;
        else if (skb->ip_summed == ip_summed_unnecessary)
            skb->ip_summed = ip_summed_none;
        skb->csum_valid = 1;
        return 0;
    }
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    const u32 pseudo = (u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, NEXTHDR_ICMP, 0);
    if (skb->ip_summed == ip_summed_complete && !csum_fold(csum_add(skb->csum, pseudo))) {
        skb->csum_valid = 1;
        return 0;
    }
    skb->csum = pseudo;
    skb->ip_summed = ip_summed_none;
    return __skb_checksum_complete(skb);
}

int ipv6_mc_check_mld(skbuff *skb)
{
    int ret = check_ip6hdr(skb);
    if (ret < 0)
        return ret;
    ret = check_exthdrs(skb);
    if (ret < 0)
        return ret;
    ret = check_icmpv6(skb);
    if (ret < 0)
        return ret;
    return check_mld_msg(skb);
}
