// The payload cursor and per-segment header patching of drivers that
// segment in software.
#include <net/tso.h>
#include <morvu/skbuff.h>

// Splits a large packet by walking its payload and patching a copy of its headers per segment.
// tso_start sets up the tso_cursor and returns the header length; for each segment tso_build_hdr
// must run before the tso_build_data calls that consume its payload, because those advance the
// sequence number the header is stamped with. Checksum fields are copied unchanged.
int tso_count_descs(const skbuff *skb)
{
    // One header and one data descriptor per segment, one per fragment.
    return skb_sinfo(skb)->gso_segs * 2 + skb_sinfo(skb)->nr_frags;
}

// The network protocol behind up to 7 in-band VLAN tags.
static u16 tso_network_protocol(const skbuff *skb)
{
    u16 type = skb->protocol;
    if (!eth_type_vlan(type))
        return type;
    // depth is the offset of the tag's control field, so the type behind it is at depth + 2:
    // link_hdr_len 18 gives depth 14 and a read at 16.
    int depth = skb->link_hdr_len >= VLAN_HLEN ? skb->link_hdr_len - VLAN_HLEN : ETH_HLEN;
    for (int tags = 0; eth_type_vlan(type); tags++) {
        u16 encap;
        if (tags == 7 || skb_copy_bits(skb, depth + 2, &encap, 2))
            return 0;
        type = encap;
        depth += VLAN_HLEN;
    }
    return type;
}

static void tso_next_frag(const skbuff *skb, tso_cursor *tso)
{
    if (tso->size == 0 && tso->next_frag_idx < skb_sinfo(skb)->nr_frags) {
        const skb_frag *frag = &skb_sinfo(skb)->frags[tso->next_frag_idx];
        tso->size = (int)frag->size;
        tso->data = static_cast<u8 *>(skb_frag_address(frag));
        tso->next_frag_idx++;
    }
}

int tso_start(skbuff *skb, tso_cursor *tso)
{
    bool tcp = skb_sinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6);
    // The top four bits of byte 12 count 32-bit words: 0x50 gives 5 * 4 = 20 bytes. The 8 later
    // marks a non-TCP packet, as no valid TCP header is that short.
    int tlen = tcp ? (skb_transport_header(skb)[12] >> 4) * 4 : 8;
    int hdr_len = skb_transport_offset(skb) + tlen;
    tso->tlen = (u8)tlen;
    tso->ip_id = get_unaligned_be16(skb_network_header(skb) + 4);
    tso->tcp_seq = tlen != 8 ? get_unaligned_be32(skb_transport_header(skb) + 4) : 0;
    tso->next_frag_idx = 0;
    tso->ipv6 = tso_network_protocol(skb) == cpu_to_be16(ETH_P_IPV6);
    tso->size = (int)skb_headlen(skb) - hdr_len;
    tso->data = skb->data + hdr_len;
    tso_next_frag(skb, tso);
    return hdr_len;
}

void tso_build_hdr(const skbuff *skb, u8 *hdr, tso_cursor *tso, int size, bool is_last)
{
    int hdr_len = skb_transport_offset(skb) + tso->tlen;
    int mac_hdr_len = skb_network_offset(skb);
    memcpy(hdr, skb->data, (size_t)hdr_len);
    u8 *iph = hdr + mac_hdr_len;
    if (!tso->ipv6) {
        put_unaligned_be16(tso->ip_id, iph + 4);
        // The IPv4 length includes the IP header: size 1448, hdr_len 54 and a 14-byte link header
        // give 1488.
        put_unaligned_be16((u16)(size + hdr_len - mac_hdr_len), iph + 2);
        tso->ip_id++;
    } else {
        put_unaligned_be16((u16)(size + tso->tlen), iph + 4);
    }
    u8 *th = hdr + skb_transport_offset(skb);
    if (tso->tlen != 8) {
        put_unaligned_be32(tso->tcp_seq, th + 4);
        // Only the last segment keeps PSH, RST and FIN.
        if (!is_last)
            th[13] &= 0xF2;
    } else {
        put_unaligned_be16((u16)(8 + size), th + 4);
    }
}

void tso_build_data(const skbuff *skb, tso_cursor *tso, int size)
{
    tso->tcp_seq += (u32)size;
    // size must not exceed what is left of the current piece: only an exact 0 moves the cursor to
    // the next fragment.
    tso->size -= size;
    tso->data += size;
    tso_next_frag(skb, tso);
}
