// BPF helpers that make or take room inside a packet's headers: turning an
// IPv4 packet into an IPv6 one and back (the program writes the new
// header), and growing or shrinking the space after the link-layer or
// network header, for encapsulation among others. Header offsets and
// segmentation state follow; header contents are the program's.
#include <net/filter_bpf.h>
#include <morvu/errno.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>

namespace {

constexpr u32 IPV4_LEN = 20, IPV6_LEN = 40, MAX_LEN = 16128;
constexpr u64 ROOM_FIXED_GSO = 1, ROOM_ENCAP_IPV4 = 2, ROOM_ENCAP_IPV6 = 4, ROOM_ENCAP_GRE = 8,
              ROOM_ENCAP_UDP = 16, ROOM_NO_CSUM_RESET = 32;
constexpr u64 ROOM_LOW_FLAGS = 0x3f, ROOM_L2_LEN_MASK = 0xffull << 56;

long err(int e) { return e; }

bool is_ipv4(const skbuff *skb) { return skb->protocol == cpu_to_be16(ETH_P_IP); }
bool is_ipv6(const skbuff *skb) { return skb->protocol == cpu_to_be16(ETH_P_IPV6); }

u32 mac_len(const skbuff *skb) { return (u32)(skb->net_hdr - skb->mac_hdr); }

bool gso_tcp(const skbuff *skb) { return skb_sinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6); }

void clear_hash(skbuff *skb)
{
    skb->hash = 0;
    skb->hash_sw = 0;
    skb->hash_l4 = 0;
}

// The segments must be counted again and the headers checked by whoever
// segments the packet.
void mark_dodgy(skbuff *skb)
{
    skb_shinfo *si = skb_sinfo(skb);
    si->gso_type |= SKB_GSO_DODGY;
    si->gso_segs = 0;
}

// Inserts len zero bytes off bytes into the data; the bytes before them
// move to the front. Headroom is grown in steps of 64 when short, and
// a shared head is copied first.
int room_push(skbuff *skb, u32 off, u32 len)
{
    if (off > skb_headlen(skb))
        return -EFAULT;
    if (skb_headroom(skb) < len || skb_data_shared(skb)) {
        const int err = pskb_expand_head(skb, (int)((len + 63) & ~63u), 0, GFP_ATOMIC);
        if (err)
            return err;
    }
    const bool trans_same = skb->trans_hdr == skb->net_hdr;
    skb_push(skb, len);
    memmove(skb->data, skb->data + len, off);
    memset(skb->data + off, 0, len);
    // Inserted zeroes change no complete checksum.
    skb->mac_hdr = (u16)(skb->mac_hdr - len);
    skb->net_hdr = (u16)(skb->net_hdr - len);
    if (trans_same)
        skb->trans_hdr = skb->net_hdr;
    return 0;
}

// Removes len bytes off bytes into the data.
int room_pop(skbuff *skb, u32 off, u32 len)
{
    if (!skb_may_pull(skb, off + len))
        return -ENOMEM;
    if (skb_data_shared(skb)) {
        const int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
        if (err)
            return err;
    }
    const bool trans_same = skb->trans_hdr == skb->net_hdr;
    u8 *old = skb->data;
    __skb_pull(skb, len);
    skb_postpull_rcsum(skb, old + off, len);
    memmove(skb->data, old, off);
    skb->mac_hdr = (u16)(skb->mac_hdr + len);
    skb->net_hdr = (u16)(skb->net_hdr + len);
    if (trans_same)
        skb->trans_hdr = skb->net_hdr;
    return 0;
}

long proto_4_to_6(skbuff *skb)
{
    if (skb_is_gso(skb) && !gso_tcp(skb))
        return err(-ENOTSUPP_ERR);
    const int ret = room_push(skb, mac_len(skb), IPV6_LEN - IPV4_LEN);
    if (ret)
        return err(ret);
    if (skb_is_gso(skb)) {
        skb_shinfo *si = skb_sinfo(skb);
        if (si->gso_type & SKB_GSO_TCPV4)
            si->gso_type = (si->gso_type & ~SKB_GSO_TCPV4) | SKB_GSO_TCPV6;
        mark_dodgy(skb);
    }
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    clear_hash(skb);
    return 0;
}

long proto_6_to_4(skbuff *skb)
{
    if (skb_is_gso(skb) && !gso_tcp(skb))
        return err(-ENOTSUPP_ERR);
    const int ret = room_pop(skb, mac_len(skb), IPV6_LEN - IPV4_LEN);
    if (ret)
        return err(ret);
    if (skb_is_gso(skb)) {
        skb_shinfo *si = skb_sinfo(skb);
        if (si->gso_type & SKB_GSO_TCPV6)
            si->gso_type = (si->gso_type & ~SKB_GSO_TCPV6) | SKB_GSO_TCPV4;
        mark_dodgy(skb);
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    clear_hash(skb);
    return 0;
}

long room_shrink(skbuff *skb, u32 off, u32 len, u64 flags)
{
    if (skb_is_gso(skb) && !gso_tcp(skb) &&
        !((skb_sinfo(skb)->gso_type & SKB_GSO_UDP_L4) && (flags & ROOM_FIXED_GSO)))
        return err(-ENOTSUPP_ERR);
    const int ret = room_pop(skb, off, len);
    if (ret)
        return err(ret);
    if (skb_is_gso(skb)) {
        if (!(flags & ROOM_FIXED_GSO))
            skb_sinfo(skb)->gso_size = (u16)(skb_sinfo(skb)->gso_size + len);
        mark_dodgy(skb);
    }
    return 0;
}

long room_grow(skbuff *skb, u32 off, u32 len, u64 flags)
{
    const bool encap = flags & (ROOM_ENCAP_IPV4 | ROOM_ENCAP_IPV6);
    if (((flags & ROOM_ENCAP_IPV4) && (flags & ROOM_ENCAP_IPV6)) ||
        ((flags & ROOM_ENCAP_GRE) && (flags & ROOM_ENCAP_UDP)))
        return err(-EINVAL);
    // Segments are cut at the datagram size: it may only stay fixed.
    if (encap && (skb_sinfo(skb)->gso_type & SKB_GSO_UDP_L4) && !(flags & ROOM_FIXED_GSO))
        return err(-ENOTSUPP_ERR);
    const u32 inner_mac_len = (u32)(flags >> 56);
    u16 inner_net = 0, inner_trans = 0;
    u32 outer_mac_len = 0;
    if (encap) {
        if (skb->encapsulation)
            return err(-EALREADY);
        if (inner_mac_len > len)
            return err(-EINVAL);
        outer_mac_len = mac_len(skb);
        inner_net = skb->net_hdr;
        inner_trans = skb->trans_hdr;
    }
    const int ret = room_push(skb, off, len);
    if (ret)
        return err(ret);
    u32 gso_type = 0;
    if (encap) {
        // The old headers did not move: they are now the inner ones.
        skb->inner_mac_hdr = (u16)(inner_net - inner_mac_len);
        skb->inner_net_hdr = inner_net;
        skb->inner_trans_hdr = inner_trans;
        skb->inner_protocol = inner_mac_len ? cpu_to_be16(ETH_P_TEB) : skb->protocol;
        skb->encapsulation = 1;
        skb_set_network_header(skb, (int)outer_mac_len);
        const u32 outer_net_len = (flags & ROOM_ENCAP_IPV4) ? IPV4_LEN : IPV6_LEN;
        if (flags & ROOM_ENCAP_UDP)
            gso_type = SKB_GSO_UDP_TUNNEL;
        else if (flags & ROOM_ENCAP_GRE)
            gso_type = SKB_GSO_GRE;
        else
            gso_type = (flags & ROOM_ENCAP_IPV4) ? SKB_GSO_IPXIP4 : SKB_GSO_IPXIP6;
        if (flags & (ROOM_ENCAP_GRE | ROOM_ENCAP_UDP))
            skb_set_transport_header(skb, (int)(outer_mac_len + outer_net_len));
        skb->protocol = cpu_to_be16((flags & ROOM_ENCAP_IPV4) ? ETH_P_IP : ETH_P_IPV6);
    }
    if (skb_is_gso(skb)) {
        skb_shinfo *si = skb_sinfo(skb);
        if (!(flags & ROOM_FIXED_GSO))
            si->gso_size = (u16)(si->gso_size > len ? si->gso_size - len : 0);
        si->gso_type |= gso_type;
        mark_dodgy(skb);
    }
    return 0;
}

} // namespace

long bpf_skb_change_proto(skbuff *skb, u16 proto, u64 flags)
{
    if (flags)
        return err(-EINVAL);
    if (is_ipv4(skb) && proto == cpu_to_be16(ETH_P_IPV6))
        return proto_4_to_6(skb);
    if (is_ipv6(skb) && proto == cpu_to_be16(ETH_P_IP))
        return proto_6_to_4(skb);
    return err(-ENOTSUPP_ERR);
}

long bpf_skb_adjust_room(skbuff *skb, s32 len_diff, u32 mode, u64 flags)
{
    if (flags & ~(ROOM_LOW_FLAGS | ROOM_L2_LEN_MASK))
        return err(-EINVAL);
    const u32 room = len_diff < 0 ? 0u - (u32)len_diff : (u32)len_diff;
    if (room > 0xfff)
        return err(-EFAULT);
    if (!is_ipv4(skb) && !is_ipv6(skb))
        return err(-ENOTSUPP_ERR);
    const u32 base = is_ipv4(skb) ? IPV4_LEN : IPV6_LEN;
    u32 off = mac_len(skb);
    if (mode == 0)
        off += base;
    else if (mode != 1)
        return err(-ENOTSUPP_ERR);
    const u32 len_cur = skb->len - (u32)skb_network_offset(skb);
    long ret;
    if (len_diff < 0) {
        if (flags & ~(ROOM_FIXED_GSO | ROOM_NO_CSUM_RESET))
            return err(-EINVAL);
        // What stays must hold at least the network header.
        if (room >= len_cur || len_cur - room < base)
            return err(-ENOTSUPP_ERR);
        ret = room_shrink(skb, off, room, flags);
    } else {
        if (!skb_is_gso(skb) && skb->len + room > MAX_LEN)
            return err(-ENOTSUPP_ERR);
        ret = room_grow(skb, off, room, flags);
    }
    if (!ret && !(flags & ROOM_NO_CSUM_RESET) && skb->ip_summed == ip_summed_unnecessary) {
        skb->ip_summed = ip_summed_none;
        skb->csum_level = 0;
    }
    return ret;
}
