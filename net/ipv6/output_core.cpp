// The last step of local IPv6 output, fragment identifications, the
// fragmentable point of a header chain, the hop limit of a route, the UDP
// checksum helpers and the automatic flow label.
#include <net/ipv6.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <net/udp.h>
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/ipv6_flowlabel.h>
#include <net/ipv6_sock.h>
#include <morvu/jenkins_hash.h>
#include <morvu/netdevice.h>
#include <morvu/random.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <uapi/route_msg.h>

constexpr unsigned int UDP6_EARLY_CSUM_LEN = 76;
// UDP keeps its coverage after the IPv4 block; the IPv6 one must fit there.
static_assert(sizeof(ip6_skb_parm) <= sizeof(ipv4_skb_cb));

int ip6_out_via_route(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }

int __ip6_local_out(net_namespace *, sock *, skbuff *skb)
{
    unsigned int len = skb->len - (unsigned int)sizeof(ipv6hdr);
    // A jumbogram carries its length in its option.
    if (len > IPV6_MAXPLEN)
        len = 0;
    ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)len);
    IP6CB(skb)->nhoff = __builtin_offsetof(ipv6hdr, nexthdr);
    // No layer-3 master driver is built, so no device is enslaved to one
    // and no master output hook can take the packet; no local-out filter
    // hook is registered either.
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    return 1;
}

int ip6_local_out(net_namespace *net, sock *sk, skbuff *skb)
{
    int err = __ip6_local_out(net, sk, skb);
    if (err == 1)
        err = ip6_out_via_route(net, sk, skb);
    return err;
}

static __be32 nonzero_random()
{
    u32 id;
    do
        id = get_random_u32();
    while (!id);
    return cpu_to_be32(id);
}

__be32 ipv6_select_ident(net_namespace *, const in6_addr *, const in6_addr *) { return nonzero_random(); }

__be32 ipv6_proxy_select_ident(net_namespace *, skbuff *skb)
{
    u8 addrs[32];
    const int off = skb_network_offset(skb) + (int)__builtin_offsetof(ipv6hdr, saddr);
    // Segmentation calls with the data past the headers, which stay linear.
    if (off < 0) {
        if (off + (int)sizeof(addrs) > (int)skb_headlen(skb) || skb_network_header(skb) < skb->head)
            return 0;
    } else if (skb_copy_bits(skb, off, addrs, sizeof(addrs)) < 0) {
        return 0;
    }
    return nonzero_random();
}

// Drawn at the first automatic label, never 0 once drawn.
static constinit u32 ip6_flowlabel_secret;

static u32 flowlabel_secret()
{
    u32 s = __atomic_load_n(&ip6_flowlabel_secret, __ATOMIC_RELAXED);
    if (likely(s))
        return s;
    u32 fresh;
    do
        fresh = get_random_u32();
    while (!fresh);
    u32 expected = 0;
    // The first to store wins, so every packet of a flow gets one label.
    if (__atomic_compare_exchange_n(&ip6_flowlabel_secret, &expected, fresh, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED))
        return fresh;
    return expected;
}

bool ip6_autoflowlabel(const ipv6_sock_info *np) { return !np || !np->autoflowlabel_set || np->autoflowlabel; }

__be32 ip6_make_flowlabel(net_namespace *net, __be32 flowlabel, bool autolabel, const ipv6_flow_key *fl6)
{
    if ((flowlabel & cpu_to_be32(IPV6_FLOWLABEL_MASK)) || !autolabel)
        return flowlabel;
    u32 h = ip6_flow_words_hash(fl6, flowlabel_secret());
    h ^= h >> 12;
    u32 label = h & IPV6_FLOWLABEL_MASK;
    // With the ranges in use, bit 19 marks a label no manager handed out.
    const ipv6_net_state *st = net ? ipv6_net_if_ready(net) : nullptr;
    if (st && st->flowlabel_state_ranges)
        label |= IPV6_FLOWLABEL_STATELESS_FLAG;
    if (!label)
        label = 1;
    return flowlabel | cpu_to_be32(label);
}

int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr)
{
    unsigned int offset = sizeof(ipv6hdr);
    const unsigned int packet_len = (unsigned int)(skb->tail - skb_network_header(skb));
    bool found_rhdr = false;
    if (packet_len <= offset)
        return -EINVAL;
    *nexthdr = &ipv6_hdr(skb)->nexthdr;
    while (offset < packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Options after a routing header travel in every fragment.
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }
        if (offset + sizeof(ipv6_opt_hdr) > packet_len)
            return -EINVAL;
        auto *exthdr = reinterpret_cast<ipv6_opt_hdr *>(skb_network_header(skb) + offset);
        offset += ipv6_optlen(exthdr);
        if (offset > IPV6_MAXPLEN)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    return -EINVAL;
}

int ip6_dst_hoplimit(dst *d)
{
    int hoplimit = (int)dst_metric_raw(d, RTAX_HOPLIMIT);
    if (hoplimit)
        return hoplimit;
    rcu_read_lock();
    const net_device *dev = d->dev;
    const inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (idev) {
        hoplimit = idev->settings.hop_limit;
    } else {
        const ipv6_net_state *st = dev ? ipv6_net_if_ready(dev_net(dev)) : nullptr;
        hoplimit = st ? st->devconf_all.hop_limit : IPV6_DEFAULT_HOPLIMIT;
    }
    rcu_read_unlock();
    return hoplimit;
}

// A device-verified sum is used up one level at a time.
static void decr_checksum_unnecessary(skbuff *skb)
{
    if (skb->csum_level == 0)
        skb->ip_summed = ip_summed_none;
    else
        skb->csum_level = (u8)(skb->csum_level - 1);
}

int udp6_csum_init(skbuff *skb, udphdr *uh, int proto)
{
    const ipv6hdr *ip6h = ipv6_hdr(skb);
    UDP_SKB_CB(skb)->partial_cov = 0;
    UDP_SKB_CB(skb)->cscov = (u16)skb->len;
    if (proto == NEXTHDR_UDPLITE) {
        const unsigned int cscov = be16_to_cpu(uh->len);
        if (!uh->check)
            return 1;
        if (cscov != 0) {
            if (cscov < sizeof(udphdr) || cscov > skb->len)
                return 1;
            if (cscov < skb->len) {
                UDP_SKB_CB(skb)->partial_cov = 1;
                UDP_SKB_CB(skb)->cscov = (u16)cscov;
                if (skb->ip_summed == ip_summed_complete)
                    skb->ip_summed = ip_summed_none;
                skb->csum_valid = 0;
                skb->csum = csum_ipv6_pseudo(&ip6h->saddr, &ip6h->daddr, skb->len, (u32)proto);
                return 0;
            }
        }
    }
    // A zero field passes here; the socket decides whether it takes it.
    if (skb->ip_summed == ip_summed_unnecessary) {
        decr_checksum_unnecessary(skb);
        skb->csum_valid = 1;
    } else if (skb->ip_summed == ip_summed_partial || !uh->check) {
        skb->csum_valid = 1;
    } else {
        const u32 pseudo = csum_ipv6_pseudo(&ip6h->saddr, &ip6h->daddr, skb->len, (u32)proto);
        skb->csum_valid = 0;
        if (skb->ip_summed == ip_summed_complete && !csum_fold(csum_add(skb->csum, pseudo))) {
            skb->csum_valid = 1;
        } else {
            skb->csum = pseudo;
            if (skb->len <= UDP6_EARLY_CSUM_LEN && __skb_checksum_complete(skb))
                return 1;
        }
    }
    if (skb->ip_summed == ip_summed_complete && !skb->csum_valid) {
        if (skb->csum_complete_sw)
            return 1;
        skb->ip_summed = ip_summed_none;
    }
    return 0;
}

void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len)
{
    udphdr *uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = cpu_to_be16((u16)csum_ipv6_pseudo(saddr, daddr, (u32)len, NEXTHDR_UDP));
    } else if (skb->ip_summed == ip_summed_partial) {
        // The inner sum is the device's: the outer one covers the bytes up
        // to the inner checksum start and the inner field's seed.
        uh->check = 0;
        const int upto = skb_checksum_start_offset(skb) - skb_transport_offset(skb);
        u32 csum = csum_partial(skb_transport_header(skb), upto, 0);
        const u16 *inner = reinterpret_cast<const u16 *>(skb_checksum_start(skb) + skb->csum_offset);
        csum = csum_add(csum, (u32)(u16)~be16_to_cpu(get_unaligned<u16>(inner)));
        u16 check = csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_UDP, csum);
        uh->check = cpu_to_be16(check ? check : 0xffff);
    } else {
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6;
        uh->check = cpu_to_be16((u16)csum_ipv6_pseudo(saddr, daddr, (u32)len, NEXTHDR_UDP));
    }
}
