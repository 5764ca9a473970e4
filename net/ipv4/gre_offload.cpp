// GRE (IP protocol 47) segmentation and receive coalescing: the outer
// GRE header is handled here, the inner packet by its own protocol's
// offload found by the GRE protocol type.
#include <net/protocol.h>
#include <net/gro.h>
#include <net/ip.h>
#include <morvu/checksum.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/string.h>

namespace {

// Splits large GRE packets on send and merges received ones of one flow, stepping over the GRE
// header and leaving the inner packet to another handler. On send, the outer headers are set
// aside, the inner packet is segmented, and each segment gets its outer headers and any GRE
// checksum back. On receive, a packet is matched against the held ones by flags, protocol and key;
// completing the merge marks the result as GRE. A startup call registers the entry points for
// IPPROTO_GRE.
constexpr u16 GRE_CSUM = 0x8000, GRE_KEY = 0x2000;
constexpr unsigned int GRE_BASE_HLEN = 4;

struct gre_base_hdr {
    __be16 flags;
    __be16 protocol;
};

// Takes the flags in host byte order. Each optional field adds four bytes to the base: key alone
// (0x2000) gives 8, checksum and key (0xA000) give 12.
unsigned int gre_header_len(u16 flags)
{
    unsigned int len = GRE_BASE_HLEN;
    if (flags & GRE_KEY)
        len += 4;
    if (flags & GRE_CSUM)
        len += 4;
    return len;
}

} // namespace

skbuff *gre_offload_segment(skbuff *skb, u64 features)
{
    skbuff *segs = ERR_PTR<skbuff>(-EINVAL);
    if (!skb->encapsulation)
        return segs;
    // The GRE header runs from the transport header to the inner MAC header, so the difference is
    // its full length. Less than 4 cannot hold the base header and yields -EINVAL.
    const int tnl_hlen = (int)skb->inner_mac_hdr - (int)skb->trans_hdr;
    if (tnl_hlen < (int)GRE_BASE_HLEN || !skb_may_pull(skb, (unsigned int)tnl_hlen))
        return segs;

    skb_gso_area(skb)->encap_level += tnl_hlen;
    tunnel_gso_outer outer;
    // outer must stay valid past the inner segmentation: the failure path restores from it, and
    // the loop rebuilds each segment's outer headers with it.
    tunnel_gso_enter(skb, tnl_hlen, &outer);

    const bool need_csum = skb_sinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
    skb->encap_hdr_csum = need_csum;
    const bool crc_csum = skb->csum_not_inet;
    features &= skb->dev->hw_enc_features;

    segs = skb_mac_gso_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        tunnel_gso_restore(skb, &outer);
        return segs;
    }

    const bool gso_partial = skb_sinfo(skb)->gso_type & SKB_GSO_PARTIAL;
    const unsigned int outer_hlen = (unsigned int)skb_tnl_header_len(skb);
    for (skbuff *seg = segs; seg; seg = seg->next) {
        tunnel_gso_segment_outer(seg, &outer, outer_hlen);
        if (!need_csum)
            continue;
        u8 *greh = skb_transport_header(seg);
        u16 *pcsum = reinterpret_cast<u16 *>(greh + GRE_BASE_HLEN);
        if (gso_partial && skb_is_gso(seg)) {
            const unsigned int partial_adj =
                seg->len + skb_headroom(seg) - skb_gso_area(seg)->offset - skb_sinfo(seg)->gso_size;
            *pcsum = cpu_to_be16((u16)~csum_fold(partial_adj));
        } else {
            *pcsum = 0;
        }
        // These two bytes share the checksum's four-byte field and are summed with it, so they are
        // cleared first.
        pcsum[1] = 0;
        // The device never finishes a GRE checksum.
        const int start = (int)(greh - seg->data);
        if (crc_csum && !skb_is_gso(seg)) {
            seg->ip_summed = ip_summed_none;
            *pcsum = cpu_to_be16(csum_fold(skb_checksum(seg, start, (int)seg->len - start, 0)));
        } else {
            // Only the bytes from the GRE header to the start of the inner sum are read; the rest
            // enters through partial. csum_start then moves back to the GRE header with a sum of
            // 0, because data that includes its own correct checksum adds nothing to an outer sum.
            const int plen = (int)(seg->head + skb_gso_area(seg)->csum_start - greh);
            const u32 partial = skb_gso_area(seg)->csum;
            skb_gso_area(seg)->csum_start = (u16)(greh - seg->head);
            skb_gso_area(seg)->csum = 0;
            *pcsum = cpu_to_be16(csum_fold(csum_partial(greh, plen, partial)));
        }
    }
    return segs;
}

skbuff *gre_offload_collect(list_head *head, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    skbuff *pp = nullptr;
    int flush = 1;
    if (cb->encap_mark)
        goto out;
    cb->encap_mark = 1;
    {
        auto *greh = reinterpret_cast<gre_base_hdr *>(skb_gro_header(skb, GRE_BASE_HLEN));
        if (!greh)
            goto out;
        const u16 flags = be16_to_cpu(greh->flags);
        // Only version 0 with at most a checksum and a key is merged.
        if (flags & ~(GRE_CSUM | GRE_KEY))
            goto out;
        if ((flags & GRE_CSUM) && cb->is_fou)
            goto out;
        const __be16 type = greh->protocol;
        offload_handler *ptype = gro_find_receive_by_type(type);
        if (!ptype)
            goto out;
        const unsigned int grehlen = gre_header_len(flags);
        if (!skb_gro_header(skb, grehlen))
            goto out;
        const unsigned int off = skb_gro_offset(skb);
        greh = reinterpret_cast<gre_base_hdr *>(skb->data + off);
        if ((flags & GRE_CSUM) && !cb->flush) {
            if (skb_gro_checksum_bad(skb, 0))
                goto out;
            greh = reinterpret_cast<gre_base_hdr *>(skb->data + off);
        }
        for (list_head *l = head->next; l != head; l = l->next) {
            skbuff *p = reinterpret_cast<skbuff *>(l);
            gro_control_block *pcb = skb_gro_cb(p);
            if (!pcb->same_flow)
                continue;
            const auto *greh2 = reinterpret_cast<const gre_base_hdr *>(p->data + off);
            if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
                pcb->same_flow = 0;
                continue;
            }
            // The key is the header's last four bytes, at byte 4 without a checksum and at byte 8
            // with one. Packets with different keys must not be merged.
            if (flags & GRE_KEY) {
                const u8 *k1 = reinterpret_cast<const u8 *>(greh) + grehlen - 4;
                const u8 *k2 = reinterpret_cast<const u8 *>(greh2) + grehlen - 4;
                if (flags & GRE_CSUM) {
                    k1 = reinterpret_cast<const u8 *>(greh) + GRE_BASE_HLEN + 4;
                    k2 = reinterpret_cast<const u8 *>(greh2) + GRE_BASE_HLEN + 4;
                }
                if (memcmp(k1, k2, 4)) {
                    pcb->same_flow = 0;
                    continue;
                }
            }
        }
        // The inner handler needs the GRO offset at its own header, and a running checksum must
        // lose the GRE bytes, so both calls come before gro_receive.
        skb_gro_pull(skb, grehlen);
        skb_gro_postpull_rcsum(skb, greh, grehlen);
        if (!skb_gro_recursion_inc(skb))
            return nullptr;
        pp = ptype->gro_receive(head, skb);
        flush = 0;
    }
out:
    cb->flush |= (u16)flush;
    return pp;
}

// nhoff is the offset of the GRE header. The inner handler completes at nhoff + grehlen, and the
// inner MAC offset is set to the same place, which is where gre_offload_segment ends its measure
// of the header.
int gre_offload_complete(skbuff *skb, int nhoff)
{
    const auto *greh = reinterpret_cast<const gre_base_hdr *>(skb->data + nhoff);
    skb->encapsulation = 1;
    skb_sinfo(skb)->gso_type = SKB_GSO_GRE;
    const int grehlen = (int)gre_header_len(be16_to_cpu(greh->flags));
    offload_handler *ptype = gro_find_complete_by_type(greh->protocol);
    const int err = ptype ? ptype->gro_complete(skb, nhoff + grehlen) : -ENOENT;
    skb->inner_mac_hdr = (u16)(skb->data + nhoff + grehlen - skb->head);
    return err;
}

namespace {

constinit const net_offload gre_offload = {gre_offload_segment, gre_offload_collect, gre_offload_complete, 0};

} // namespace

int gre_offload_register()
{
    // There is no IPv6 offload table to enter as well.
    return inet_add_offload(&gre_offload, IPPROTO_GRE);
}
device_startup_call(gre_offload_register);
