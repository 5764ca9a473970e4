// Adapting a packet to its device before the driver sees it: the usable
// feature set, software tag insertion, software segmentation through the
// protocols' segment callbacks, linearisation and checksum completion.
#include <net/dev_path.h>
#include <net/if_vlan.h>
#include <net/sock.h>
#include <morvu/crc32.h>
#include <morvu/checksum.h>
#include <morvu/byteorder.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>

// Fits an outgoing packet to what its device can do. xmit_validate works out the usable features
// once with netif_skb_features, then uses them to decide on writing the VLAN tag into the data,
// segmenting, linearising and computing checksums in software. The helpers report failure to
// xmit_validate, which frees the packet, counts it in tx_dropped and returns null.
// validate_xmit_skb_list does this for a linked run of frames and keeps their order.
void offload_warn(const skbuff *skb)
{
    if (!net_ratelimit())
        return;
    const net_device *dev = skb->dev;
    const char *name = "";
    if (dev) {
        name = netdev_parent_driver_name(dev);
        if (!name || !*name)
            name = netdev_name(dev);
    }
    skb_dump(KERN_WARNING, skb, false);
    netdev_features_t devf = dev ? dev->features : 0, skf = 0;
    pr_warn("%s: caps=(%pNF, %pNF)\n", name, &devf, &skf);
}

// Finds the type behind the VLAN tags, in network byte order, and the length of the headers before
// it. Returns 0 on failure and then leaves *depth alone, so callers set it beforehand or ignore
// it.
u16 packet_network_protocol(skbuff *skb, int *depth)
{
    u16 type = skb->protocol;
    int vlan_depth = skb->link_hdr_len;
    if (type == cpu_to_be16(ETH_P_TEB)) {
        if (unlikely(!skb_may_pull(skb, ETH_HLEN)))
            return 0;
        memcpy(&type, skb->data + 12, 2);
    }
    if (eth_type_vlan(type)) {
        if (vlan_depth) {
            if (WARN_ON(vlan_depth < VLAN_HLEN))
                return 0;
            // The link header length already counts the first tag. With 18 bytes the walk starts
            // at 14, reads the next type at bytes 16 and 17, and ends at depth 18 if that is no
            // tag.
            vlan_depth -= VLAN_HLEN;
        } else {
            vlan_depth = ETH_HLEN;
        }
        int tags = 0;
        do {
            // An eighth tag is refused, which bounds the loop on crafted or damaged headers.
            if (++tags > 7)
                return 0;
            u16 encap;
            if (skb_copy_bits(skb, vlan_depth + 2, &encap, 2))
                return 0;
            type = encap;
            vlan_depth += VLAN_HLEN;
        } while (eth_type_vlan(type));
    }
    // Callers may pull this many bytes, so they all have to be in the linear part.
    if (unlikely(!skb_may_pull(skb, (unsigned int)vlan_depth)))
        return 0;
    *depth = vlan_depth;
    return type;
}

static bool can_checksum_protocol(netdev_features_t features, u16 protocol)
{
    if (protocol == cpu_to_be16(ETH_P_FCOE))
        return features & NETIF_F_FCOE_CRC;
    // This feature covers every protocol, while the ones below are tied to IPv4 or IPv6.
    if (features & NETIF_F_HW_CSUM)
        return true;
    switch (be16_to_cpu(protocol)) {
    case ETH_P_IP:
        return features & NETIF_F_IP_CSUM;
    case ETH_P_IPV6:
        return features & NETIF_F_IPV6_CSUM;
    }
    return false;
}

static bool gso_ok(netdev_features_t features, u32 gso_type)
{
    // Each GSO type bit has a feature bit at a fixed shift, and all of them must be offered. Two
    // types against a device with only one of them gives false.
    const netdev_features_t want = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;
    return (features & want) == want;
}

// Counts the carried tag as well as those in the data. A failed read ends the count with what was
// found, and the caller only asks whether there is more than one.
static int vlan_tags_in_data(skbuff *skb)
{
    u16 type = skb->protocol;
    int n = skb->vlan_tag_present ? 1 : 0;
    int off = skb->link_hdr_len ? skb->link_hdr_len - VLAN_HLEN : ETH_HLEN;
    if (skb->vlan_tag_present && !eth_type_vlan(type))
        return n;
    if (eth_type_vlan(type)) {
        n++;
        u16 inner;
        if (off >= 0 && !skb_copy_bits(skb, off + 2, &inner, 2) && eth_type_vlan(inner))
            n++;
    }
    return n;
}

netdev_features_t netif_skb_features(skbuff *skb)
{
    net_device *dev = skb->dev;
    netdev_features_t features = dev->features;
    skb_shinfo *si = skb_sinfo(skb);

    if (skb_is_gso(skb)) {
        // Beyond the device's limits the GSO features are withdrawn, which makes needs_gso choose
        // software segmentation for a packet that has a GSO type.
        if (si->gso_segs > dev->gso_max_segs || skb->len >= dev->gso_max_size) {
            features &= ~NETIF_F_GSO_MASK;
        } else {
            if (!si->gso_type) {
                offload_warn(skb);
                features &= ~NETIF_F_GSO_MASK;
            }
            if (!(si->gso_type & SKB_GSO_PARTIAL))
                features &= ~dev->gso_partial_features;
            // Byte 6 of the IPv4 header holds the don't-fragment bit. Without it the IP
            // identification matters for reassembly, so the device may not alter it freely.
            if (si->gso_type & SKB_GSO_TCPV4) {
                const u8 *iph = skb->encapsulation ? skb->head + skb->inner_net_hdr : skb_network_header(skb);
                if (!(iph[6] & 0x40))
                    features &= ~NETIF_F_TSO_MANGLEID;
            }
        }
    }
    if (skb->encapsulation)
        features &= dev->hw_enc_features;
    if (skb->vlan_tag_present || eth_type_vlan(skb->protocol)) {
        // The tag insertion features are added to the mask so that limiting a tagged packet to the
        // VLAN features does not remove them.
        netdev_features_t v = dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
        if ((features ^ v) & NETIF_F_HW_CSUM) {
            if (features & NETIF_F_HW_CSUM)
                v |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
            else
                features |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
        }
        features &= v;
    }
    // A driver's own check replaces the default rule, under which a packet with two or more tags
    // keeps only basic features and no GSO.
    if (dev->dev_ops->ndo_features_check)
        features &= dev->dev_ops->ndo_features_check(skb, dev, features);
    else if (vlan_tags_in_data(skb) > 1)
        features &= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;

    int depth = 0;
    const u16 type = packet_network_protocol(skb, &depth);
    if (eth_p_mpls(type))
        features &= dev->mpls_features;
    // GSO goes together with checksumming, since a device that cuts a packet must also fill in the
    // checksum of each piece. This comes last, when the other limits have been applied.
    if (skb->ip_summed != ip_summed_none && !can_checksum_protocol(features, type))
        features &= ~(NETIF_F_CSUM_MASK | NETIF_F_FCOE_CRC | NETIF_F_SCTP_CRC | NETIF_F_GSO_MASK);
    return features;
}

// Returning the features unchanged still has an effect: a driver that installs this check escapes
// the default limit on packets with several tags.
netdev_features_t passthru_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features)
{
    int depth = skb->link_hdr_len;
    const u16 type = packet_network_protocol(skb, &depth);
    if (unlikely(!type))
        return ERR_PTR<skbuff>(-EINVAL);
    // The segment callback expects the data to start at the network header.
    __skb_pull(skb, (unsigned int)depth);
    skb_reset_mac_len(skb);
    skbuff *segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
    offload_handler *po;
    list_for_each_entry(po, &offload_base, list) {
        if (po->type == type && po->gso_segment) {
            segs = po->gso_segment(skb, features);
            break;
        }
    }
    // Goes back to the link header by distance and not by depth, because the callback may have
    // moved the data pointer. The mac header must therefore be set beforehand, as
    // __skb_gso_segment does.
    __skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
    return segs;
}

// When sending, a partial checksum is fine because it is still to be filled in. On other paths
// only a packet with no checksum state at all needs the check.
static bool skb_needs_check(const skbuff *skb, bool tx_path)
{
    if (tx_path)
        return skb->ip_summed != ip_summed_partial && skb->ip_summed != ip_summed_unnecessary;
    return skb->ip_summed == ip_summed_none;
}

// Returns a list of segments, null if the packet can go on whole, or an error pointer. The
// original packet is not freed here in any of these cases.
skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path)
{
    if (unlikely(skb_needs_check(skb, tx_path))) {
        // The headers are about to be written, so they must not be shared with another copy of the
        // packet.
        int err = skb_cow_head_room(skb, 0);
        if (err < 0)
            return ERR_PTR<skbuff>(err);
    }
    if (features & NETIF_F_GSO_PARTIAL) {
        // Partial GSO stays only if the normal features plus those the device offers in partial
        // mode cover the whole type of this packet.
        netdev_features_t partial = NETIF_F_GSO_ROBUST | (skb->dev->features & skb->dev->gso_partial_features);
        if (!gso_ok(features | partial, skb_sinfo(skb)->gso_type))
            features &= ~NETIF_F_GSO_PARTIAL;
    }
    skb_gso_area(skb)->offset = (s32)skb_headroom(skb);
    skb_gso_area(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    skbuff *segs = skb_mac_gso_segment(skb, features);
    if (segs != skb && !IS_ERR_OR_NULL(segs) && unlikely(skb_needs_check(skb, tx_path)))
        offload_warn(skb);
    return segs;
}

int skb_checksum_help(skbuff *skb)
{
    // A complete sum describes received data and is of no use for sending, so dropping the state
    // is enough.
    if (skb->ip_summed == ip_summed_complete) {
        skb->ip_summed = ip_summed_none;
        return 0;
    }
    if (unlikely(skb_is_gso(skb))) {
        offload_warn(skb);
        return -EINVAL;
    }
    // Shared fragments could change between summing and sending, which would leave a wrong
    // checksum, so they are copied first.
    if (skb_has_shared_frag(skb) && skb_linearize(skb))
        return -ENOMEM;
    const int offset = skb_checksum_start_offset(skb);
    if (offset < 0 || offset >= (int)skb_headlen(skb)) {
        WARN_ONCE(true, "offset (%d) >= skb_headlen() (%u)\n", offset, skb_headlen(skb));
        return -EINVAL;
    }
    const int field = offset + skb->csum_offset;
    // For TCP over plain IPv4 on Ethernet the start is 34 and the field offset 16, so the field is
    // at 50 and the linear part needs at least 52 bytes.
    if (field + 2 > (int)skb_headlen(skb)) {
        WARN_ONCE(true, "offset+2 (%d) > skb_headlen() (%u)\n", field + 2, skb_headlen(skb));
        return -EINVAL;
    }
    u16 sum = csum_fold(skb_checksum(skb, offset, (int)skb->len - offset, 0));
    // In UDP a zero checksum means that there is none. 0xFFFF has the same value in one's
    // complement arithmetic.
    if (!sum)
        sum = 0xFFFF;
    // This may move the data, so the address of the field is worked out only afterwards.
    int err = skb_ensure_writable(skb, field + 2);
    if (err)
        return err;
    memcpy(skb->data + field, &sum, 2);
    skb->ip_summed = ip_summed_none;
    return 0;
}

int skb_crc32c_help(skbuff *skb)
{
    if (skb->ip_summed != ip_summed_partial || skb_is_gso(skb))
        return 0;
    if (skb_has_shared_frag(skb) && skb_linearize(skb))
        return -ENOMEM;
    const int start = skb_checksum_start_offset(skb);
    const int field = start + 8;
    // The four-byte checksum sits 8 bytes into the SCTP header and must lie wholly in the linear
    // part.
    if (start < 0 || field + 4 > (int)skb_headlen(skb)) {
        WARN_ONCE(true, "SCTP checksum field (%d) outside the linear part (%u)\n", field, skb_headlen(skb));
        return -EINVAL;
    }
    int err = skb_ensure_writable(skb, field + 4);
    if (err)
        return err;
    u8 zero[4] = {};
    // The CRC is defined with its own field taken as zero, so the field is cleared before the
    // bytes are read.
    memcpy(skb->data + field, zero, 4);
    u32 crc = 0xFFFFFFFFu;
    // The CRC covers the whole SCTP packet, fragments included.
    u8 buf[256];
    for (int off = start; off < (int)skb->len;) {
        // Copying in pieces also reads data held in fragments: 600 bytes go through as 256, 256
        // and 88.
        const int n = (int)skb->len - off < (int)sizeof(buf) ? (int)skb->len - off : (int)sizeof(buf);
        if (skb_copy_bits(skb, off, buf, n))
            return -EINVAL;
        crc = __crc32c_le(crc, buf, (size_t)n);
        off += n;
    }
    const u32 v = cpu_to_le32(~crc);
    memcpy(skb->data + field, &v, 4);
    skb->ip_summed = ip_summed_none;
    skb->csum_not_inet = 0;
    return 0;
}

// Returning 0 without work leaves the checksum to the device. Any checksum bit is enough, because
// netif_skb_features has already cleared them all if the protocol is not covered.
int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features)
{
    if (unlikely(skb->csum_not_inet))
        return (features & NETIF_F_SCTP_CRC) ? 0 : skb_crc32c_help(skb);
    return (features & NETIF_F_CSUM_MASK) ? 0 : skb_checksum_help(skb);
}

// Writes a carried tag into the data for a device that cannot insert it.
static skbuff *insert_vlan_tag(skbuff *skb)
{
    if (skb_headroom(skb) < VLAN_HLEN || skb_hdr_shared(skb)) {
        // Rounds the 4 bytes up to 64, since new headroom is requested in multiples of 64.
        const unsigned int grow = (VLAN_HLEN + 63u) & ~63u;
        if (pskb_expand_head(skb, (int)grow, 0, GFP_ATOMIC))
            return nullptr;
    }
    // Read after a possible reallocation, which would make an earlier pointer stale.
    u8 *mac = skb->data;
    skb_push(skb, VLAN_HLEN);
    // The two addresses move 4 bytes forward, opening a gap at bytes 12 to 15 for the tag. The old
    // type then follows at 16. Source and destination overlap, hence memmove.
    memmove(skb->data, mac, 2 * ETH_ALEN);
    memcpy(skb->data + 2 * ETH_ALEN, &skb->vlan_proto, 2);
    const u16 tci = cpu_to_be16(skb->vlan_tci);
    memcpy(skb->data + 2 * ETH_ALEN + 2, &tci, 2);
    if (skb_mac_header_was_set(skb))
        skb->mac_hdr = (u16)(skb->mac_hdr - VLAN_HLEN);
    skb->protocol = skb->vlan_proto;
    // The tag is now in the data. Left marked as carried, it could be inserted a second time.
    skb->vlan_tag_present = 0;
    skb->vlan_tci = 0;
    return skb;
}

static bool needs_gso(const skbuff *skb, netdev_features_t features)
{
    const skb_shinfo *si = skb_sinfo(skb);
    // Segmentation is needed if the device lacks the GSO type or fragment lists, or if the
    // checksum state does not let the device fill in each segment.
    return skb_is_gso(skb) && (!gso_ok(features, si->gso_type) || (si->fraglist && !(features & NETIF_F_FRAGLIST)) ||
                               (skb->ip_summed != ip_summed_partial && skb->ip_summed != ip_summed_unnecessary));
}

skbuff *xmit_validate(skbuff *skb, net_device *dev, bool *)
{
    if (xmit_as_is(skb))
        return skb;
    netdev_features_t features = netif_skb_features(skb);
    if (skb->vlan_tag_present) {
        const netdev_features_t need = skb->vlan_proto == cpu_to_be16(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
        if (!(features & need) && !insert_vlan_tag(skb)) {
            __dev_kfree_skb_any(skb, SKB_REASON_DROPPED);
            // The packet is already freed, so only the counting is left.
            goto out_null;
        }
    }
    if (needs_gso(skb, features)) {
        skbuff *segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR(segs))
            goto out_kfree;
        // Null means that the packet needs no cutting and goes out whole. Otherwise the segments
        // replace it and the original is released as used, not as dropped.
        if (segs) {
            consume_skb(skb);
            skb = segs;
        }
    } else {
        // A fragmented packet is copied into one piece only if the device cannot take the kind of
        // fragments it has.
        if (skb_is_nonlinear(skb) &&
            ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
             (skb_sinfo(skb)->nr_frags && !(features & NETIF_F_SG))) &&
            skb_linearize(skb))
            goto out_kfree;
        if (skb->ip_summed == ip_summed_partial) {
            // The device finds the checksum start through the transport header, the inner one for
            // a tunnelled packet.
            if (skb->encapsulation)
                skb->inner_trans_hdr = skb->csum_start;
            else
                skb->trans_hdr = skb->csum_start;
            if (skb_csum_hwoffload_help(skb, features))
                goto out_kfree;
        }
    }
    return skb;
out_kfree:
    kfree_skb(skb);
out_null:
    atomic_inc(&dev->tx_dropped);
    return nullptr;
}

skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *again)
{
    // The leading frames that go out as they are (the common case, often
    // the whole run) keep their links: no relinking and no call.
    skbuff *head = nullptr, *tail = nullptr;
    while (skb && xmit_as_is(skb)) {
        // A frame's prev names the last frame of its own list, which is itself for a single frame.
        skb->prev = skb;
        if (!head)
            head = skb;
        tail = skb;
        skb = skb->next;
    }
    if (!skb)
        return head;
    // The rest is validated and linked on, a frame at a time.
    if (tail)
        tail->next = nullptr;
    while (skb) {
        skbuff *next = skb->next;
        // Cut loose so that the validation treats it as one frame and not as the head of the rest.
        skb->next = nullptr;
        skb->prev = skb;
        skbuff *v = xmit_as_is(skb) ? skb : xmit_validate(skb, dev, again);
        skb = next;
        // A dropped frame has been freed and counted, and the run closes up around it.
        if (!v)
            continue;
        if (!head)
            head = v;
        else
            tail->next = v;
        tail = v;
        // One frame can come back as several segments. For a, b, c with b cut in two, the result
        // is a, b1, b2, c, so the tail must move to b2 before c is linked.
        while (tail->next)
            tail = tail->next;
    }
    return head;
}
