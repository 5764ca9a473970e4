// UDP segmentation and receive coalescing over IPv4: large UDP sends cut
// into datagrams of the segment size (or the legacy IP fragments), UDP
// tunnel packets cut below their outer headers, and datagrams of one flow
// merged on receive for sockets that asked, for forwarding with fragment
// lists, and for tunnels. The generic halves are shared with IPv6.
#include <net/udp.h>
#include <net/udp_gro.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/l3mdev.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/net_utils.h>
#include <morvu/string.h>

namespace {

// Ones'-complement arithmetic on 16-bit fields, in either byte order.
u16 csum16_add(u16 a, u16 b)
{
    const u32 s = (u32)a + b;
    return (u16)((s & 0xFFFF) + (s >> 16));
}
u16 csum16_sub(u16 a, u16 b) { return csum16_add(a, (u16)~b); }

using udp_gro::ports_equal;
using udp_gro::ports_word;

// The segmentation engine's running checksum, completed from the
// transport header; res is left as the device's seed.
u16 gso_make_checksum(skbuff *skb, u16 res)
{
    u8 *start = skb_transport_header(skb);
    const int plen = (int)(skb->head + skb_gso_area(skb)->csum_start - start);
    const u32 partial = skb_gso_area(skb)->csum;
    skb_gso_area(skb)->csum = res;
    skb_gso_area(skb)->csum_start = (u16)(start - skb->head);
    return csum_fold(csum_partial(start, plen, partial));
}

[[gnu::always_inline]] inline void gso_reset_checksum(skbuff *skb, u16 res)
{
    skb_gso_area(skb)->csum = res;
    skb_gso_area(skb)->csum_start = (u16)(skb_checksum_start(skb) - skb->head);
}

noinline void udp_segment_checksum_made(skbuff *seg, udphdr *uh, u16 check)
{
    uh->check = cpu_to_be16(udp_csum_field(gso_make_checksum(seg, (u16)~check)));
}

// The checksum of a finished segment: left to the device, in line in the
// per-segment loop, or made here.
[[gnu::always_inline]] inline void udp_segment_checksum(skbuff *seg, udphdr *uh, u16 check)
{
    uh->check = check;
    if (likely(seg->ip_summed == ip_summed_partial)) {
        if (!seg->remote_csum_offload)
            gso_reset_checksum(seg, (u16)~check);
    } else {
        udp_segment_checksum_made(seg, uh, check);
    }
}

void udpv4_gso_segment_list_csum(skbuff *segs)
{
    skbuff *seg = segs;
    if (!seg->next)
        return;
    iphdr *iph = ip_hdr(seg), *iph2 = ip_hdr(seg->next);
    udphdr *uh = udp_hdr(seg), *uh2 = udp_hdr(seg->next);
    if (ports_word(uh) == ports_word(uh2) && iph->saddr == iph2->saddr && iph->daddr == iph2->daddr)
        return;
    while ((seg = seg->next)) {
        iph2 = ip_hdr(seg);
        uh2 = udp_hdr(seg);
        udp4_gso_fix_csum(seg, &iph2->saddr, &iph->saddr, &uh2->source, &uh->source);
        udp4_gso_fix_csum(seg, &iph2->daddr, &iph->daddr, &uh2->dest, &uh->dest);
    }
}

skbuff *udp_gso_segment_list(skbuff *skb, netdev_features_t features, bool is_ipv6)
{
    const unsigned int mss = skb_sinfo(skb)->gso_size;
    skbuff *segs = skb_segment_list(skb, features, (unsigned int)(skb_network_header(skb) - skb_mac_header(skb)));
    if (IS_ERR(segs))
        return segs;
    udp_hdr(segs)->len = cpu_to_be16((u16)(sizeof(udphdr) + mss));
    if (!is_ipv6)
        udpv4_gso_segment_list_csum(segs);
    return segs;
}

// The legacy form: the whole datagram checksummed now, then cut into IP
// fragments by the IPv4 layer.
skbuff *udp4_fragment_offload(skbuff *skb, netdev_features_t features)
{
    const unsigned int mss = skb_sinfo(skb)->gso_size;
    if (skb->len <= mss)
        return ERR_PTR<skbuff>(-EINVAL);
    udphdr *uh = udp_hdr(skb);
    const iphdr *iph = ip_hdr(skb);
    uh->check = 0;
    const int off = skb_transport_offset(skb);
    const u32 csum = skb_checksum(skb, off, (int)skb->len - off, 0);
    const u16 c = csum_tcpudp_magic(&iph->saddr, &iph->daddr, skb->len - (unsigned int)off, IPPROTO_UDP, csum);
    uh->check = cpu_to_be16(udp_csum_field(c));
    skb->ip_summed = ip_summed_unnecessary;
    if (!skb->encap_hdr_csum)
        features |= NETIF_F_HW_CSUM;
    return skb_segment(skb, features | NETIF_F_SG);
}

} // namespace

void udp4_gso_fix_csum(skbuff *seg, __be32 *oldip, const __be32 *newip, __be16 *oldport, const __be16 *newport)
{
    if (*oldip == *newip && *oldport == *newport)
        return;
    udphdr *uh = udp_hdr(seg);
    iphdr *iph = ip_hdr(seg);
    if (uh->check) {
        inet_proto_csum_replace4(&uh->check, seg, *oldip, *newip, true);
        inet_proto_csum_replace_by_diff(&uh->check, seg, csum_add(~(u32)be16_to_cpu(*oldport), be16_to_cpu(*newport)),
                                        false);
        if (!uh->check)
            uh->check = 0xFFFF; // a zero sum goes out as all ones, in either order
    }
    *oldport = *newport;
    u16 ic = be16_to_cpu(iph->check);
    csum_replace4(&ic, be32_to_cpu(*oldip), be32_to_cpu(*newip));
    iph->check = cpu_to_be16(ic);
    *oldip = *newip;
}

skbuff *__udp_gso_segment(skbuff *gso_skb, netdev_features_t features, bool is_ipv6)
{
    sock *sk = gso_skb->sk;
    unsigned int mss = skb_sinfo(gso_skb)->gso_size;
    if (skb_sinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST)
        return udp_gso_segment_list(gso_skb, features, is_ipv6);
    if (gso_skb->len <= sizeof(udphdr) + mss)
        return ERR_PTR<skbuff>(-EINVAL);
    skb_pull(gso_skb, sizeof(udphdr));

    // The segments take the send-memory charge over one by one.
    const bool copy_dtor = gso_skb->destructor == sock_wfree;
    if (copy_dtor)
        gso_skb->destructor = nullptr;
    skbuff *segs = skb_segment(gso_skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        if (copy_dtor)
            gso_skb->destructor = sock_wfree;
        return segs;
    }
    if (skb_is_gso(segs))
        mss *= skb_sinfo(segs)->gso_segs;

    skbuff *seg = segs;
    udphdr *uh = udp_hdr(seg);
    skb_sinfo(seg)->ts_key = skb_sinfo(gso_skb)->ts_key;
    skb_sinfo(seg)->txflags |= skb_sinfo(gso_skb)->txflags & SKBTX_ANY_TSTAMP;

    const __be16 newlen = cpu_to_be16((u16)(sizeof(udphdr) + mss));
    const u16 check = csum16_add(csum16_sub(uh->check, uh->len), newlen);
    unsigned int sum_truesize = 0;
    for (;;) {
        if (copy_dtor) {
            seg->destructor = sock_wfree;
            seg->sk = sk;
            sum_truesize += seg->charged_size;
        }
        if (!seg->next)
            break;
        uh->len = newlen;
        udp_segment_checksum(seg, uh, check);
        seg = seg->next;
        uh = udp_hdr(seg);
    }
    // The last one is as long as what is left.
    const __be16 lastlen = cpu_to_be16((u16)(seg->tail - skb_transport_header(seg) + seg->paged_len));
    const u16 lastcheck = csum16_add(csum16_sub(uh->check, uh->len), lastlen);
    uh->len = lastlen;
    udp_segment_checksum(seg, uh, lastcheck);

    if (copy_dtor) {
        const int delta = (int)sum_truesize - (int)gso_skb->charged_size;
        if (delta >= 0)
            refcount_add(delta, &sk->sk_wmem_alloc);
        else
            (void)refcount_sub_and_test(-delta, &sk->sk_wmem_alloc);
    }
    return segs;
}

void tunnel_gso_enter(skbuff *skb, int tnl_hlen, tunnel_gso_outer *o)
{
    *o = {skb->mac_hdr, skb->net_hdr, skb->trans_hdr, skb->protocol, skb->link_hdr_len, tnl_hlen};
    skb->encapsulation = 0;
    __skb_pull(skb, (unsigned int)tnl_hlen);
    skb_reset_mac_header(skb);
    skb->net_hdr = skb->inner_net_hdr;
    skb->trans_hdr = skb->inner_trans_hdr;
    skb->link_hdr_len = (u16)(skb->inner_net_hdr - skb->inner_mac_hdr);
    skb->protocol = skb->inner_protocol;
}

void tunnel_gso_restore(skbuff *skb, const tunnel_gso_outer *o)
{
    skb->encapsulation = 1;
    skb->protocol = o->protocol;
    __skb_push(skb, (unsigned int)o->tnl_hlen);
    skb->mac_hdr = o->mac_hdr;
    skb->net_hdr = o->net_hdr;
    skb->trans_hdr = o->trans_hdr;
    skb->link_hdr_len = (u16)o->mac_len;
}

void tunnel_gso_segment_outer(skbuff *seg, const tunnel_gso_outer *o, unsigned int outer_hlen)
{
    // A segment left to the device keeps its inner headers on record.
    if (seg->ip_summed == ip_summed_partial) {
        skb_reset_inner_headers(seg);
        seg->encapsulation = 1;
    }
    seg->link_hdr_len = (u16)o->mac_len;
    seg->protocol = o->protocol;
    __skb_push(seg, outer_hlen);
    skb_reset_mac_header(seg);
    skb_set_network_header(seg, o->mac_len);
    skb_set_transport_header(seg, (int)outer_hlen - o->tnl_hlen);
}

skbuff *skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6)
{
    skbuff *(*gso_inner)(skbuff *, netdev_features_t) = nullptr;
    if (!skb->inner_is_ipproto) {
        gso_inner = skb_mac_gso_segment;
    } else {
        const net_offload *ops = is_ipv6 ? nullptr : READ_ONCE(inet_offloads[skb->inner_protocol & 0xFF]);
        if (!ops || !ops->gso_segment)
            return ERR_PTR<skbuff>(-EINVAL);
        gso_inner = ops->gso_segment;
    }
    const int tnl_hlen = (int)skb->inner_mac_hdr - (int)skb->trans_hdr;
    if (tnl_hlen < 0 || !skb_may_pull(skb, (unsigned int)tnl_hlen))
        return ERR_PTR<skbuff>(-EINVAL);

    const bool partial_gso = skb_sinfo(skb)->gso_type & SKB_GSO_PARTIAL;
    // The outer checksum without the old length, for each segment's own.
    const u32 partial = csum_sub(csum_unfold(be16_to_cpu(udp_hdr(skb)->check)),
                                 partial_gso ? (u32)be16_to_cpu(udp_hdr(skb)->len) : skb->len);

    tunnel_gso_outer outer;
    tunnel_gso_enter(skb, tnl_hlen, &outer);

    const bool need_csum = skb_sinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
    skb->encap_hdr_csum = need_csum;
    const bool remcsum = skb_sinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
    skb->remote_csum_offload = remcsum;
    const bool need_ipsec = false; // no IPsec bundles here
    const bool offload_csum =
        need_csum && !need_ipsec && (skb->dev->features & (is_ipv6 ? (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
                                                                   : (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)));
    features &= skb->dev->hw_enc_features;
    if (remcsum) {
        features &= ~NETIF_F_CSUM_MASK;
        if (!need_csum || offload_csum)
            features |= NETIF_F_HW_CSUM;
    }

    skbuff *segs = gso_inner(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        tunnel_gso_restore(skb, &outer);
        return segs;
    }

    const unsigned int outer_hlen = (unsigned int)skb_tnl_header_len(skb);
    for (skbuff *seg = segs; seg; seg = seg->next) {
        if (remcsum)
            seg->ip_summed = ip_summed_none;
        tunnel_gso_segment_outer(seg, &outer, outer_hlen);
        udphdr *uh = udp_hdr(seg);
        const unsigned int len = partial_gso ? skb_sinfo(seg)->gso_size + (unsigned int)tnl_hlen
                                             : seg->len - (unsigned int)skb_transport_offset(seg);
        uh->len = cpu_to_be16((u16)len);
        if (!need_csum)
            continue;
        const u16 seed = (u16)~csum_fold(csum_add(partial, len));
        uh->check = cpu_to_be16(seed);
        if (seg->encapsulation || !offload_csum) {
            uh->check = cpu_to_be16(udp_csum_field(gso_make_checksum(seg, (u16)~seed)));
        } else {
            seg->ip_summed = ip_summed_partial;
            seg->csum_start = (u16)(skb_transport_header(seg) - seg->head);
            seg->csum_offset = 6;
        }
    }
    return segs;
}

skbuff *udp4_segment_offload(skbuff *skb, netdev_features_t features)
{
    const u32 type = skb_sinfo(skb)->gso_type;
    if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features, false);
    if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (!skb_may_pull(skb, sizeof(udphdr)))
        return ERR_PTR<skbuff>(-EINVAL);
    if (type & SKB_GSO_UDP_L4)
        return __udp_gso_segment(skb, features, false);
    return udp4_fragment_offload(skb, features);
}

// --- Receive coalescing --------------------------------------------------------------

skbuff *udp_gro_receive(list_head *head, skbuff *skb, udphdr *uh, sock *sk)
{
    return udp_gro::receive(head, skb, uh, sk);
}

// A tunnel: only a socket with its own coalescing, and a checksum
// already known good when there is one.
skbuff *udp_gro_receive_tunnel(list_head *head, skbuff *skb, udphdr *uh, sock *sk)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (!sk || cb->encap_mark ||
        (uh->check && skb->ip_summed != ip_summed_partial && cb->csum_cnt == 0 && !cb->csum_valid) ||
        !udp_sk(sk)->gro_receive) {
        cb->flush = 1;
        return nullptr;
    }
    cb->encap_mark = 1;
    for (list_head *l = head->next; l != head; l = l->next) {
        skbuff *p = reinterpret_cast<skbuff *>(l);
        gro_control_block *pcb = skb_gro_cb(p);
        if (!pcb->same_flow)
            continue;
        const udphdr *uh2 = udp_hdr(p);
        if (!ports_equal(uh, uh2) || (!uh->check ^ !uh2->check))
            pcb->same_flow = 0;
    }
    skb_gro_pull(skb, sizeof(udphdr));
    skb_gro_postpull_rcsum(skb, uh, sizeof(udphdr));
    if (!skb_gro_recursion_inc(skb))
        return nullptr;
    return udp_sk(sk)->gro_receive(sk, head, skb);
}

__fast_path skbuff *udp4_gro_collect(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    auto *uh = reinterpret_cast<udphdr *>(skb_gro_header(skb, sizeof(udphdr)));
    if (!uh) {
        cb->flush = 1;
        return nullptr;
    }
    // Addresses by copy: the IPv4 header may sit on any byte.
    const u8 *addrs = skb_network_header(skb) + 12;
    if (!cb->flush && uh->check &&
        skb_gro_checksum_bad(skb, csum_tcpudp_nofold(addrs, addrs + 4, skb_gro_len(skb), IPPROTO_UDP, 0))) {
        cb->flush = 1;
        return nullptr;
    }
    uh = reinterpret_cast<udphdr *>(skb->data + skb_gro_offset(skb));
    cb->is_ipv6 = 0;
    sock *sk = nullptr;
    if (atomic_read(&udp_encap_needed_key)) {
        __be32 saddr, daddr;
        memcpy(&saddr, skb_network_header(skb) + 12, 4);
        memcpy(&daddr, skb_network_header(skb) + 16, 4);
        const int sdif = netif_is_l3_slave(skb->dev) ? skb->dev->ifindex : 0;
        sk = __udp4_lib_lookup(dev_net(skb->dev), saddr, uh->source, daddr, uh->dest, skb->dev->ifindex, sdif,
                               &udp_table, nullptr);
    }
    return udp_gro_receive(head, skb, uh, sk);
}

int udp_gro_complete(skbuff *skb, int nhoff, sock *(*lookup)(const skbuff *, __be16, __be16))
{
    udphdr *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    uh->len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
    int err = 0;
    sock *sk = lookup(skb, uh->source, uh->dest);
    if (sk && udp_sk(sk)->gro_complete) {
        skb_sinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
        skb->encapsulation = 1;
        err = udp_sk(sk)->gro_complete(sk, skb, nhoff + (int)sizeof(udphdr));
    } else {
        skb->ip_summed = ip_summed_partial;
        skb->csum_start = (u16)(skb->data + nhoff - skb->head);
        skb->csum_offset = 6;
        skb_sinfo(skb)->gso_segs = skb_gro_cb(skb)->count;
        skb_sinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
        if (skb->encapsulation)
            skb->inner_trans_hdr = (u16)(skb->data + nhoff - skb->head);
    }
    if (skb->remote_csum_offload)
        skb_sinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
    return err;
}

int udp4_gro_finish(skbuff *skb, int nhoff)
{
    const u8 *addrs = skb->data + nhoff - (int)sizeof(iphdr) + 12;
    udphdr *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
    if (skb_gro_cb(skb)->is_flist) {
        uh->len = cpu_to_be16((u16)(skb->len - (unsigned int)nhoff));
        skb_sinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
        skb_sinfo(skb)->gso_segs = skb_gro_cb(skb)->count;
        if (skb->ip_summed == ip_summed_unnecessary) {
            if (skb->csum_level < 3)
                skb->csum_level++;
        } else {
            skb->ip_summed = ip_summed_unnecessary;
            skb->csum_level = 0;
        }
        return 0;
    }
    if (uh->check)
        uh->check = cpu_to_be16(
            (u16)~csum_tcpudp_magic(addrs, addrs + 4, skb->len - (unsigned int)nhoff, IPPROTO_UDP, 0));
    return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

namespace {

constinit const net_offload udpv4_offload = {udp4_segment_offload, udp4_gro_collect, udp4_gro_finish, 0};

} // namespace

int udp4_offload_register() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
