// Tag editing in place: VLAN tags (in-band or held in the buffer as the
// accelerated tag), MPLS label stack entries and whole Ethernet headers.
// Every operation checks protocol and position first and makes the bytes
// it touches private; a complete checksum follows every change.
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

// Complete-checksum updates for bytes at any position of the covered range.
static void csum_add_at(skbuff *skb, const void *p, unsigned int len)
{
    // The offset is counted from skb->data, so the bytes must be in place and data already moved
    // to its new start when this runs.
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_block_add(skb->csum, csum_partial(p, (int)len, 0),
                                   (size_t)(static_cast<const u8 *>(p) - skb->data));
}

// Has to run before the bytes are moved or pulled, since it sums what still stands at p and counts
// the offset from the old skb->data. A partial checksum that starts before skb->data falls back to
// none.
static void csum_remove_at(skbuff *skb, const void *p, unsigned int len)
{
    if (skb->ip_summed == ip_summed_complete)
        skb->csum = csum_block_sub(skb->csum, csum_partial(p, (int)len, 0),
                                   (size_t)(static_cast<const u8 *>(p) - skb->data));
    else if (skb->ip_summed == ip_summed_partial && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = ip_summed_none;
}

// The protocol is in network order, as in skb->protocol, but the TCI is in host order. The tag is
// then held beside the packet, not in its bytes.
static void vlan_hwaccel_put_tag(skbuff *skb, u16 vlan_proto, u16 vlan_tci)
{
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = vlan_tci;
    skb->vlan_tag_present = 1;
}

// The protocol a tag encloses: its type field, or for an 802.3 length the
// raw (0xFFFF follows) or LLC encapsulation.
static void vlan_set_encap_proto(skbuff *skb, const u8 *encap, const u8 *rawp)
{
    u16 proto = get_unaligned_be16(encap);
    // Values from 0x600 up are types: 0x0800 becomes the protocol itself, while 100 is a length
    // and the bytes behind it decide.
    if (proto >= ETH_P_802_3_MIN) {
        skb->protocol = cpu_to_be16(proto);
        return;
    }
    // The bound keeps the read inside the linear data; a frame too short for the two bytes counts
    // as LLC.
    bool raw = rawp + 2 <= skb->tail && get_unaligned_be16(rawp) == 0xFFFF;
    skb->protocol = cpu_to_be16(raw ? ETH_P_802_3 : ETH_P_802_2);
}

// Expects skb->data at the tag's TCI, just past the outer type field. Consumes the caller's
// reference: the result may be a different buffer, and after null the one passed in must not be
// used.
skbuff *skb_vlan_untag(skbuff *skb)
{
    if (unlikely(skb->vlan_tag_present))
        return skb;
    // The record's own fields change below, so other holders keep the old record and this path
    // goes on with a clone.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    // Four bytes for the TCI and the enclosed type, two more for the raw 802.3 test that follows
    // the pull.
    if (unlikely(!skb_may_pull(skb, VLAN_HLEN + 2)))
        goto err_free;
    {
        u16 tci = get_unaligned_be16(skb->data);
        vlan_hwaccel_put_tag(skb, skb->protocol, tci);
        skb_pull_rcsum(skb, VLAN_HLEN);
        vlan_set_encap_proto(skb, skb->data - 2, skb->data);
    }
    // The header move below writes into the area, which a clone still shares. Header pointers are
    // worked out only afterwards, as the area may be replaced here.
    if (skb_data_shared(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
        goto err_free;
    if (skb_mac_header_was_set(skb)) {
        int mac_len = (int)(skb->data - skb_mac_header(skb));
        // With Ethernet mac_len is now 18, so the 12 address bytes move up by four over the old
        // tag and end right before the enclosed type, which stays where it is.
        if (mac_len > VLAN_HLEN + 2)
            memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), (size_t)(mac_len - VLAN_HLEN - 2));
        // Metadata sits directly in front of the MAC header and has to move with it.
        unsigned int meta_len = skb_sinfo(skb)->metadata_len;
        if (meta_len) {
            u8 *meta = skb_mac_header(skb) - meta_len;
            memmove(meta + VLAN_HLEN, meta, meta_len);
        }
        skb->mac_hdr = (u16)(skb->mac_hdr + VLAN_HLEN);
    }
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    return skb;
err_free:
    kfree_skb(skb);
    return nullptr;
}

// Cuts the tag out of the packet bytes and hands back its TCI in host order; on error *vlan_tci is
// not written.
int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci)
{
    int offset = (int)(skb->data - skb_mac_header(skb));
    if (WARN_ONCE(offset, "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
        return -EINVAL;
    // Comes before any pointer into the data is taken, because it may replace the area.
    int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
    if (unlikely(err))
        return err;
    csum_remove_at(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
    const u8 *vhdr = skb->data + ETH_HLEN - 2; // the tag follows the addresses
    *vlan_tci = get_unaligned_be16(vhdr + 2);
    // Bytes 0 to 11 move to 4 to 15 and overwrite the tag, so its sum and TCI are taken first. The
    // enclosed type at 16 is untouched and vhdr still points four bytes before it. A shift by four
    // keeps odd and even positions, so the checksum of the moved bytes holds.
    memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
    __skb_pull(skb, VLAN_HLEN);
    vlan_set_encap_proto(skb, vhdr + 4, vhdr + 6);
    skb->mac_hdr = (u16)(skb->mac_hdr + VLAN_HLEN);
    // A network header recorded right behind the outer header, at 14, is at 10 after the pull and
    // is put back to 14.
    if (skb_network_offset(skb) < ETH_HLEN)
        skb_set_network_header(skb, ETH_HLEN);
    skb_reset_mac_len(skb);
    return 0;
}

int skb_vlan_pop(skbuff *skb)
{
    u16 vlan_tci;
    int err;
    if (likely(skb->vlan_tag_present)) {
        skb->vlan_tag_present = 0;
    } else {
        // A packet without a tag is a success with nothing to do.
        if (unlikely(!eth_type_vlan(skb->protocol)))
            return 0;
        err = __skb_vlan_pop(skb, &vlan_tci);
        if (err)
            return err;
    }
    // The next tag, if any, becomes the accelerated one.
    if (likely(!eth_type_vlan(skb->protocol)))
        return 0;
    // Saved first, since the pop replaces skb->protocol with the enclosed protocol.
    u16 vlan_proto = skb->protocol;
    err = __skb_vlan_pop(skb, &vlan_tci);
    if (unlikely(err))
        return err;
    vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

// The new tag is held as the accelerated one. A tag already held there is first written into the
// packet, where it becomes the inner tag.
int skb_vlan_push(skbuff *skb, u16 vlan_proto, u16 vlan_tci)
{
    if (skb->vlan_tag_present) {
        int offset = (int)(skb->data - skb_mac_header(skb));
        if (WARN_ONCE(offset, "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
            return -EINVAL;
        if (skb_cow_head_room(skb, VLAN_HLEN))
            return -ENOMEM;
        skb_push(skb, VLAN_HLEN);
        memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
        skb->mac_hdr = (u16)(skb->mac_hdr - VLAN_HLEN);
        // The protocol is already in network order and is copied as it is; the TCI needs
        // converting.
        memcpy(skb->data + 2 * ETH_ALEN, &skb->vlan_proto, 2);
        put_unaligned_be16(skb->vlan_tci, skb->data + 2 * ETH_ALEN + 2);
        skb->protocol = skb->vlan_proto;
        skb->link_hdr_len = (u16)(skb->link_hdr_len + VLAN_HLEN);
        // Added once the tag is written and data is at the new start, so the offset is 12.
        csum_add_at(skb, skb->data + 2 * ETH_ALEN, VLAN_HLEN);
    }
    vlan_hwaccel_put_tag(skb, vlan_proto, vlan_tci);
    return 0;
}

// Rewrites the Ethernet type, keeping a complete checksum.
static void skb_mod_eth_type(skbuff *skb, u8 *type_field, u16 ethertype_be)
{
    skb_csum_replace_field(skb, type_field, &ethertype_be, 2);
}

// Expects skb->data at the MAC header and the label entry in network order; the entry goes between
// the mac_len header bytes and the payload.
int skb_mpls_push(skbuff *skb, u32 mpls_lse, u16 mpls_proto, u16 mac_len, bool ethernet)
{
    if (!eth_p_mpls(mpls_proto))
        return -EINVAL;
    // Networking offloads cannot describe MPLS inside a tunnel.
    if (skb->encapsulation)
        return -EINVAL;
    int err = skb_cow_head_room(skb, MPLS_HLEN);
    if (unlikely(err))
        return err;
    // Recorded for the first label only, so further pushes keep describing the original payload.
    // The offset is read after the headroom step, which can shift it.
    if (!skb->inner_protocol) {
        skb->inner_net_hdr = skb->net_hdr;
        skb->inner_protocol = skb->protocol;
        skb->inner_is_ipproto = 0;
    }
    skb_push(skb, MPLS_HLEN);
    memmove(skb_mac_header(skb) - MPLS_HLEN, skb_mac_header(skb), mac_len);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    skb->link_hdr_len = mac_len;
    u8 *lse = skb_network_header(skb);
    memcpy(lse, &mpls_lse, MPLS_HLEN);
    csum_add_at(skb, lse, MPLS_HLEN);
    if (ethernet && mac_len >= ETH_HLEN)
        skb_mod_eth_type(skb, skb_mac_header(skb) + 2 * ETH_ALEN, mpls_proto);
    skb->protocol = mpls_proto;
    return 0;
}

int skb_mpls_pop(skbuff *skb, u16 next_proto, u16 mac_len, bool ethernet)
{
    if (!eth_p_mpls(skb->protocol))
        return 0;
    int err = skb_ensure_writable(skb, mac_len + MPLS_HLEN);
    if (unlikely(err))
        return err;
    // Summed out first, because the header move overwrites the entry.
    csum_remove_at(skb, skb_network_header(skb), MPLS_HLEN);
    u8 *old = skb_mac_header(skb);
    memmove(old + MPLS_HLEN, old, mac_len);
    __skb_pull(skb, MPLS_HLEN);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, mac_len);
    if (ethernet && mac_len >= ETH_HLEN)
        skb_mod_eth_type(skb, skb_network_header(skb) - 2, next_proto);
    skb->protocol = next_proto;
    return 0;
}

// Takes the entry in network order. The writable length is counted from skb->data, which therefore
// has to be at the MAC header.
int skb_mpls_update_lse(skbuff *skb, u32 mpls_lse)
{
    if (!eth_p_mpls(skb->protocol))
        return -EINVAL;
    int err = skb_ensure_writable(skb, skb->link_hdr_len + MPLS_HLEN);
    if (unlikely(err))
        return err;
    skb_csum_replace_field(skb, skb_network_header(skb), &mpls_lse, MPLS_HLEN);
    return 0;
}

int skb_mpls_dec_ttl(skbuff *skb)
{
    if (unlikely(!eth_p_mpls(skb->protocol)))
        return -EINVAL;
    if (!skb_may_pull(skb, (unsigned int)skb_network_offset(skb) + MPLS_HLEN))
        return -ENOMEM;
    u32 lse = get_unaligned_be32(skb_network_header(skb));
    u32 ttl = lse & 0xFF;
    // A TTL of 64 goes on as 63; a TTL of 1 is refused and the packet stays unchanged.
    if (!--ttl)
        return -EINVAL;
    lse = (lse & ~0xFFu) | ttl;
    return skb_mpls_update_lse(skb, cpu_to_be32(lse));
}

int skb_eth_push(skbuff *skb, const u8 *dst, const u8 *src)
{
    // The new header goes directly in front of the network header, so data must be there, and a
    // held tag would end up outside the wrong header.
    if (skb_network_offset(skb) || skb->vlan_tag_present)
        return -EPROTO;
    int err = skb_cow_head_room(skb, ETH_HLEN);
    if (err)
        return err;
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    memcpy(skb->data, dst, ETH_ALEN);
    memcpy(skb->data + ETH_ALEN, src, ETH_ALEN);
    memcpy(skb->data + 2 * ETH_ALEN, &skb->protocol, 2);
    csum_add_at(skb, skb->data, ETH_HLEN);
    return 0;
}

int skb_eth_pop(skbuff *skb)
{
    // The last test makes sure that the pull does not pass the network header.
    if (!skb_may_pull(skb, ETH_HLEN) || skb->vlan_tag_present || eth_type_vlan(skb->protocol) ||
        skb_network_offset(skb) < ETH_HLEN)
        return -EPROTO;
    skb_pull_rcsum(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return 0;
}
