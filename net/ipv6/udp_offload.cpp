// UDP segmentation and receive coalescing over IPv6: the checks and
// checksum work of the IPv6 side around the UDP core's shared halves, and
// the legacy fragmentation offload that sends one large datagram as IPv6
// fragments. UDP-Lite has no offload.
#include <net/ip6_offload.h>
#include <net/gro.h>
#include <net/ipv6.h>
#include <net/udp6.h>
#include <net/udp_gro.h>
#include <net/l3mdev.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/string.h>

namespace {
// One more checksum level known good: counted on an already-verified
// packet, the first on one that carried none.
inline void udp6_csum_level_up(skbuff *skb)
{
    if (skb->ip_summed == ip_summed_unnecessary) {
        if (skb->csum_level < 3)
            skb->csum_level++;
    } else if (skb->ip_summed == ip_summed_none) {
        skb->ip_summed = ip_summed_unnecessary;
        skb->csum_level = 0;
    }
}
} // namespace

namespace {

// Grows the headroom by extra bytes; the segmentation block's link-layer
// offset counts from the head and moves with it.
int gso_expand_head(skbuff *skb, unsigned int extra)
{
    const unsigned int before = skb_headroom(skb);
    const int err = pskb_expand_head(skb, (int)extra, 0, GFP_ATOMIC);
    if (err)
        return err;
    skb_gso_area(skb)->offset += (s32)(skb_headroom(skb) - before);
    return 0;
}

// One datagram checksummed whole and sent as IPv6 fragments: a fragment
// header goes after the unfragmentable part, and the IPv6 layer finishes
// each fragment's offset and flags.
skbuff *udp6_fragment_offload(skbuff *skb, u64 features)
{
    udphdr *uh = udp_hdr(skb);
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    uh->check = 0;
    const u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
    const u16 c = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len, IPPROTO_UDP, csum);
    uh->check = cpu_to_be16(c ? c : 0xFFFF);
    skb->ip_summed = ip_summed_unnecessary;
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;

    const int tnl_hlen = skb_tnl_header_len(skb);
    if ((int)skb->mac_hdr < tnl_hlen + (int)sizeof(frag_hdr) &&
        gso_expand_head(skb, (unsigned int)tnl_hlen + sizeof(frag_hdr)))
        return ERR_PTR<skbuff>(-EINVAL);

    u8 *prevhdr;
    const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return ERR_PTR<skbuff>(unfrag_ip6hlen);
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;

    const unsigned int unfrag_len =
        (unsigned int)(skb_network_header(skb) - skb_mac_header(skb)) + (unsigned int)unfrag_ip6hlen + (unsigned int)tnl_hlen;
    u8 *packet_start = skb->head + skb_gso_area(skb)->offset;
    memmove(packet_start - sizeof(frag_hdr), packet_start, unfrag_len);
    skb_gso_area(skb)->offset -= (s32)sizeof(frag_hdr);
    skb->mac_hdr = (u16)(skb->mac_hdr - sizeof(frag_hdr));
    skb->net_hdr = (u16)(skb->net_hdr - sizeof(frag_hdr));

    frag_hdr fh = {};
    fh.nexthdr = nexthdr;
    fh.identification = ipv6_proxy_select_ident(dev_net(skb->dev), skb);
    memcpy(skb_network_header(skb) + unfrag_ip6hlen, &fh, sizeof fh);
    return skb_segment(skb, features);
}

// The receive-coalescing checksum rule with a zero checksum taken as
// none, for a packet with no device-verified level left: the sum is
// checked. True when the checksum is wrong.
noinline bool udp6_gro_checksum_bad_slow(skbuff *skb, const udphdr *uh)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    if (skb->ip_summed != ip_summed_partial && uh->check) {
        const u32 psum = csum_ipv6_pseudo(&ip6->saddr, &ip6->daddr, skb_gro_len(skb), IPPROTO_UDP);
        if (!(cb->csum_valid && !csum_fold(csum_add(psum, cb->csum)))) {
            cb->csum = psum;
            if (__skb_gro_checksum_complete(skb))
                return true;
        }
    }
    udp6_csum_level_up(skb);
    return false;
}

// The checksum rule's outcome in the flag group, with the IPv6 mark: a
// level the device verified is consumed, else the sum is checked; later
// layers remove their headers from the recorded sum. True when the
// checksum is wrong.
[[gnu::always_inline]] inline bool udp6_gro_checksum_bad(skbuff *skb, const udphdr *uh)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const u16 cnt = gro_cb_flag_bits([](auto &c) { c.csum_cnt = 7; });
    const u16 cnt_one = gro_cb_flag_bits([](auto &c) { c.csum_cnt = 1; });
    const u16 valid = gro_cb_flag_bits([](auto &c) { c.csum_valid = 1; });
    const u16 ipv6 = gro_cb_flag_bits([](auto &c) { c.is_ipv6 = 1; });
    u16 bits = *gro_cb_flag_half(cb);
    // A level the device verified is the usual case: nothing to sum.
    if (bits & cnt) {
        bits = (u16)(bits - cnt_one);
    } else {
        if (udp6_gro_checksum_bad_slow(skb, uh))
            return true;
        bits = *gro_cb_flag_half(cb);
    }
    if (uh->check && !(bits & valid)) {
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        cb->csum = csum_ipv6_magic_inline(&ip6->saddr, &ip6->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
        bits |= valid;
    }
    *gro_cb_flag_half(cb) = (u16)(bits | ipv6);
    return false;
}

} // namespace

skbuff *udp6_gso_segment(skbuff *skb, u64 features)
{
    const u32 type = skb_sinfo(skb)->gso_type;
    if (skb->len <= skb_sinfo(skb)->gso_size)
        return ERR_PTR<skbuff>(-EINVAL);
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, true);
    if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (!skb_may_pull(skb, sizeof(udphdr)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (type & SKB_GSO_UDP_L4)
        return __udp_gso_segment(skb, features, true);
    return udp6_fragment_offload(skb, features);
}

skbuff *udp6_gro_receive(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    // Tested apart from the pointer, which is then known not to be null.
    if (!skb_gro_header_ready(skb, sizeof(udphdr))) {
        cb->flush = 1;
        return nullptr;
    }
    auto *uh = reinterpret_cast<udphdr *>(skb->data + skb_gro_offset(skb));
    if (cb->flush) {
        cb->is_ipv6 = 1;
    } else if (udp6_gro_checksum_bad(skb, uh)) {
        cb->flush = 1;
        return nullptr;
    }
    sock *sk = nullptr;
    if (atomic_read(&udpv6_encap_needed_key)) {
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        const int sdif = netif_is_l3_slave(skb->dev) ? skb->dev->ifindex : 0;
        sk = __udp6_lib_lookup(dev_net(skb->dev), &ip6->saddr, uh->source, &ip6->daddr, uh->dest,
                               skb->dev->ifindex, sdif, &udp_table, nullptr);
    }
    return udp_gro::receive(head, skb, uh, sk);
}

int udp6_gro_complete(skbuff *skb, int nhoff)
{
    udphdr *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    const ipv6hdr *ip6 = ipv6_hdr(skb);
    if (skb_gro_cb(skb)->is_flist) {
        uh->len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
        skb_sinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_sinfo(skb)->gso_segs = skb_gro_cb(skb)->count;
        udp6_csum_level_up(skb);
        return 0;
    }
    // The seed of a device checksum, so the packet can be cut again.
    if (uh->check)
        uh->check = cpu_to_be16((u16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, skb->len - (unsigned int)nhoff,
                                                      IPPROTO_UDP, 0));
    return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
}

namespace {

constinit const net_offload udpv6_offload = {udp6_gso_segment, udp6_gro_receive, udp6_gro_complete, 0};

} // namespace

int udp6_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

void udp6_offload_exit() { inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }
