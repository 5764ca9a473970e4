// Software segmentation: cutting a segmentation-offload packet into a
// chain of wire-sized segments that share its payload pages wherever the
// device takes page fragments, splitting a fragment-list chain back into
// its members, and the per-segment size checks.
#define pr_fmt(fmt) "skbuff: " fmt
#include <morvu/skbuff.h>
#include <net/dev_path.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/net_utils.h>
#include <net/sock.h>
#include "skb_internal.h"

static bool can_checksum_protocol(u64 features, u16 protocol_be)
{
    if (protocol_be == cpu_to_be16(ETH_P_FCOE))
        return features & NETIF_F_FCOE_CRC;
    if (features & NETIF_F_HW_CSUM)
        return true;
    switch (be16_to_cpu(protocol_be)) {
    case ETH_P_IP:
        return features & NETIF_F_IP_CSUM;
    case ETH_P_IPV6:
        return features & NETIF_F_IPV6_CSUM;
    }
    return false;
}

// The device can segment every type bit the packet carries.
static bool net_gso_ok(u64 features, u32 gso_type)
{
    u64 feature = (u64)gso_type << NETIF_F_GSO_SHIFT;
    return (features & feature) == feature;
}

// A fragment-list member's head as a page fragment descriptor.
static noinline skb_frag head_frag_desc(const skbuff *skb)
{
    struct page *p = virt_to_head_page(skb->head);
    return {p, skb_headlen(skb), (u32)(skb->data - static_cast<u8 *>(page_address(p)))};
}

// Segments' references on a page its source holds one on: the count
// cannot reach zero meanwhile, so the increment orders nothing (the drop
// that may free the page stays ordered).
[[gnu::always_inline]] static inline void segment_page_refs(struct page *p, int n)
{
    __atomic_fetch_add(&compound_head(p)->_refcount.counter, n, __ATOMIC_RELAXED);
}
[[gnu::always_inline]] static inline void segment_page_ref(struct page *p) { segment_page_refs(p, 1); }

// A fresh segment's headers as whole words (at most 32), by a jump into
// an unrolled copy: no set-up of the general routine per segment. Both
// ends word aligned; the last word may carry up to three bytes past the
// headers, which the caller has room for.
[[gnu::always_inline]] static inline void segment_copy_header_words(u8 *to, const u8 *from, unsigned int words)
{
    using word = u32 __attribute__((may_alias));
    auto *d = reinterpret_cast<word *>(to);
    const auto *s = reinterpret_cast<const word *>(from);
    // The caller's bound: the jump needs no range test of its own.
    switch (words) {
    default:
        __builtin_unreachable();
    case 32:
        d[31] = s[31];
        [[fallthrough]];
    case 31:
        d[30] = s[30];
        [[fallthrough]];
    case 30:
        d[29] = s[29];
        [[fallthrough]];
    case 29:
        d[28] = s[28];
        [[fallthrough]];
    case 28:
        d[27] = s[27];
        [[fallthrough]];
    case 27:
        d[26] = s[26];
        [[fallthrough]];
    case 26:
        d[25] = s[25];
        [[fallthrough]];
    case 25:
        d[24] = s[24];
        [[fallthrough]];
    case 24:
        d[23] = s[23];
        [[fallthrough]];
    case 23:
        d[22] = s[22];
        [[fallthrough]];
    case 22:
        d[21] = s[21];
        [[fallthrough]];
    case 21:
        d[20] = s[20];
        [[fallthrough]];
    case 20:
        d[19] = s[19];
        [[fallthrough]];
    case 19:
        d[18] = s[18];
        [[fallthrough]];
    case 18:
        d[17] = s[17];
        [[fallthrough]];
    case 17:
        d[16] = s[16];
        [[fallthrough]];
    case 16:
        d[15] = s[15];
        [[fallthrough]];
    case 15:
        d[14] = s[14];
        [[fallthrough]];
    case 14:
        d[13] = s[13];
        [[fallthrough]];
    case 13:
        d[12] = s[12];
        [[fallthrough]];
    case 12:
        d[11] = s[11];
        [[fallthrough]];
    case 11:
        d[10] = s[10];
        [[fallthrough]];
    case 10:
        d[9] = s[9];
        [[fallthrough]];
    case 9:
        d[8] = s[8];
        [[fallthrough]];
    case 8:
        d[7] = s[7];
        [[fallthrough]];
    case 7:
        d[6] = s[6];
        [[fallthrough]];
    case 6:
        d[5] = s[5];
        [[fallthrough]];
    case 5:
        d[4] = s[4];
        [[fallthrough]];
    case 4:
        d[3] = s[3];
        [[fallthrough]];
    case 3:
        d[2] = s[2];
        [[fallthrough]];
    case 2:
        d[1] = s[1];
        [[fallthrough]];
    case 1:
        d[0] = s[0];
        [[fallthrough]];
    case 0:
        break;
    }
}

// A fresh segment is zero wherever its allocation sets nothing: of the
// header-word groups a source often leaves zero, those it holds something
// in, looked at once for a cut; or segment_copy_refs, for a source whose
// fields hold references to take.
constexpr unsigned int segment_copy_refs = 8;
static_assert(!(segment_copy_refs & skb_copy_all_groups));

template <size_t Off, size_t Words> [[gnu::always_inline]] static inline u32 segment_words_or(const skbuff *skb)
{
    const skb_word *w = reinterpret_cast<const skb_word *>(skb);
    u32 v = 0;
#pragma GCC unroll 16
    for (size_t i = 0; i < Words; i++)
        v |= w[Off / 4 + i];
    return v;
}

[[gnu::always_inline]] static inline unsigned int segment_copy_groups(const skbuff *src)
{
    if (skb_header_holds_refs(src))
        return segment_copy_refs;
    constexpr size_t t = offsetof(skbuff, tstamp), le = offsetof(skbuff, control_block) + SKB_GSO_CB_OFFSET;
    constexpr size_t p = offsetof(skbuff, priority), hs = offsetof(skbuff, hash);
    constexpr size_t g = offsetof(skbuff, vlan_proto), pr = offsetof(skbuff, protocol);
    return (segment_words_or<t, (le - t) / 4>(src) ? skb_copy_lead : 0u) |
           (segment_words_or<p, (hs - p) / 4>(src) ? skb_copy_prio : 0u) |
           (segment_words_or<g, (pr - g) / 4>(src) ? skb_copy_tags : 0u);
}

// Where a cut stands: the chain so far, the next segment's payload offset
// and the source position (fragment index i, pos the payload offset at
// its start).
struct segment_cut {
    skbuff *segs, *tail;
    unsigned int offset;
    int pos, i;
};

// The rest of a cut whose segments are all header copies over the source's
// own fragments: scatter-gather, a checksum the device finishes, no
// fragment list and no zero-copy area, the source's linear payload used
// up. Each segment is what the general loop makes of it, without the
// tests that loop makes per segment for the cases ruled out here. 0, or
// the error with the segments made linked on the chain.
[[gnu::always_inline]] static inline int segment_header_run(skbuff *head_skb, segment_cut *cut, unsigned int mss,
                                                             unsigned int doffset, unsigned int headroom,
                                                             unsigned int tnl_hlen)
{
    const unsigned int total = head_skb->len, size = doffset + headroom;
    const int flags = head_skb->pfmemalloc ? alloc_rx : 0;
    const skb_shinfo *src = skb_sinfo(head_skb);
    const u8 shared = src->txflags & SKBTX_SHARED_FRAG;
    const unsigned int groups = segment_copy_groups(head_skb);
    // Each segment's link header length, from the offsets it copies.
    const u16 mac_len = (u16)(head_skb->net_hdr - head_skb->mac_hdr);
    const skb_frag *frag = &src->frags[cut->i], *const frags_end = &src->frags[src->nr_frags];
    const u8 *hdrs = head_skb->data - tnl_hlen;
    // The headers go as whole words where the source is word aligned: the
    // last word's bytes past them come from the source's area (its end is
    // aligned for the shared information) and land in the segment's
    // tailroom, which a fresh area of this size has at least as much of as
    // its size rounds up to 32. Each segment's area is a fresh size-class
    // area, which starts on a word boundary: where its headers go is word
    // aligned for every segment or for none.
    const unsigned int hlen = doffset + tnl_hlen, hwords = (hlen + 3) / 4;
    const bool header_words = !(reinterpret_cast<uintptr_t>(hdrs) & 3) && !((headroom - tnl_hlen) & 3) &&
                              hwords <= 32 && hwords * 4 - hlen <= skb_align32(size) - size &&
                              hdrs + hwords * 4 <= head_skb->end;
    skbuff *batch[SKB_ALLOC_BATCH_MAX];
    skbuff **next = batch, **taken = batch;
    skbuff *tail = cut->tail;
    // Where the next segment is linked: the chain's start, or the last
    // segment's next.
    skbuff **link = tail ? &tail->next : &cut->segs;
    unsigned int offset = cut->offset;
    int pos = cut->pos, err = 0;
    // The segments' references on the current source fragment's page,
    // taken in one add once no later segment can take another.
    int refs = 0;

    do {
        const unsigned int len = min(total - offset, mss);
        skbuff *nskb;
        // Each fresh segment has its headroom reserved and its headers put
        // (the length is set with the payload's, below): a batch's
        // buffers come so.
        if (next < taken) {
            nskb = *next++;
        } else {
            const unsigned int ahead = min((total - offset + mss - 1) / mss, SKB_ALLOC_BATCH_MAX);
            const unsigned int got =
                ahead > 1 ? skb_alloc_batch(size, headroom, doffset, GFP_ATOMIC, flags, batch, ahead) : 0;
            next = batch + (got ? 1 : 0);
            taken = batch + got;
            if (got) {
                nskb = batch[0];
            } else {
                nskb = __alloc_skb(size, GFP_ATOMIC, flags, -1);
                if (unlikely(!nskb)) {
                    err = -ENOMEM;
                    break;
                }
                skb_fresh_reserve_put(nskb, headroom, doffset);
            }
        }
        *link = nskb;
        link = &nskb->next;
        tail = nskb;

        // A fresh segment has the source's headroom: the copied offsets hold.
        // The fields copied are the source's, so its references were
        // looked for once, before the run. A source without them has no
        // destination and no extension: the fresh record's cleared words
        // already say so, as they do for the source's zero groups.
        // The usual source, with all three groups zero, takes one test.
        if (likely(!groups))
            skb_copy_header_field_runs<false>(nskb, head_skb, false, 0);
        else if (!(groups & segment_copy_refs))
            skb_copy_header_field_runs<false>(nskb, head_skb, false, groups);
        else
            skb_copy_header_fields(nskb, head_skb);
        nskb->link_hdr_len = mac_len;
        u8 *const at = nskb->data - tnl_hlen;
        if (likely(header_words))
            segment_copy_header_words(at, hdrs, hwords);
        else
            memcpy(at, hdrs, hlen);

        // A fresh area's flags are clear: only a shared source's mark is written.
        skb_shinfo *nsh = skb_sinfo(nskb);
        if (shared)
            nsh->txflags = shared;
        const int end = (int)(offset + len);
        skb_frag *to = nsh->frags;
        // Counted beside the pointer: the count from it would be a division,
        // and the bound is tested on the count.
        u8 nr = 0;
        while (pos < end) {
            BUG_ON(frag >= frags_end);
            if (unlikely(nr == MAX_SKB_FRAGS)) {
                if (net_ratelimit())
                    pr_warn("skb_segment: too many frags: %u %u\n", pos, mss);
                err = -EINVAL;
                break;
            }
            skb_frag f = *frag;
            refs++;
            const int fsize = (int)f.size;
            if (pos < (int)offset) {
                f.offset += offset - (unsigned int)pos;
                f.size -= offset - (unsigned int)pos;
            }
            const bool whole = pos + fsize <= end;
            if (!whole)
                f.size -= (unsigned int)(pos + fsize - end);
            *to++ = f;
            nr++;
            if (!whole)
                break;
            segment_page_refs(f.page, refs);
            refs = 0;
            frag++;
            pos += fsize;
        }
        nsh->nr_frags = nr;
        if (unlikely(err))
            break;
        nskb->paged_len = len;
        nskb->len = doffset + len;
        nskb->charged_size += len;
        offset += len;
    } while (offset < total);
    // A fragment the last segment made ends within (or the run stopped in).
    if (refs)
        segment_page_refs(frag->page, refs);

    cut->tail = tail;
    // Buffers taken ahead for segments never made go back untouched.
    for (; next < taken; next++) {
        skb_free_head(*next);
        skb_free_head_record(*next);
    }
    return err;
}

// The cut itself; header_runs lets the header-only segments take the run
// above (off only where a test compares the two), each form in line in
// its entry.
template <bool header_runs> [[gnu::always_inline]] static inline skbuff *segment_cut_all(skbuff *head_skb, u64 features)
{
    skbuff *segs = nullptr, *tail = nullptr;
    skbuff *list_skb = skb_sinfo(head_skb)->fraglist;
    unsigned int mss = skb_sinfo(head_skb)->gso_size;
    unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
    unsigned int offset = doffset;
    unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(head_skb);
    unsigned int partial_segs = 0, headroom;
    unsigned int len = head_skb->len;
    int err = -ENOMEM, i = 0, nfrags, pos;
    const skbuff *frag_skb = head_skb;
    skbuff *batch[SKB_ALLOC_BATCH_MAX];
    unsigned int batch_at = 0, batch_len = 0;
    bool sg, csum, run;
    u16 proto;

    // Sizes from outside: fall back to copying over heads we cannot share.
    if ((skb_sinfo(head_skb)->gso_type & SKB_GSO_DODGY) && mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb)) {
        for (skbuff *check = list_skb; check; check = check->next) {
            if (skb_headlen(check) && !check->head_is_frag) {
                features &= ~NETIF_F_SG;
                break;
            }
        }
    }

    __skb_push(head_skb, doffset);
    proto = skb_network_type(head_skb);
    if (unlikely(!proto))
        return ERR_PTR<skbuff>(-EINVAL);
    sg = features & NETIF_F_SG;
    csum = can_checksum_protocol(features, proto);

    if (sg && csum && mss != GSO_BY_FRAGS) {
        if (!(features & NETIF_F_GSO_PARTIAL)) {
            if (!list_skb || !net_gso_ok(features, skb_sinfo(head_skb)->gso_type))
                goto normal;
            // Equal members with page-fragment heads, the head's own
            // payload the size of one of them.
            unsigned int frag_len = list_skb->len;
            for (skbuff *iter = list_skb; iter; iter = iter->next) {
                if (frag_len != iter->len && iter->next)
                    goto normal;
                if (skb_headlen(iter) && !iter->head_is_frag)
                    goto normal;
                len -= iter->len;
            }
            if (len != frag_len)
                goto normal;
        }
        partial_segs = min(len, GSO_BY_FRAGS - 1) / mss;
        if (partial_segs > 1)
            mss *= partial_segs;
        else
            partial_segs = 0;
    }

normal:
    headroom = skb_headroom(head_skb);
    pos = (int)skb_headlen(head_skb);
    if (skb_own_frags(head_skb, GFP_ATOMIC))
        return ERR_PTR<skbuff>(-ENOMEM);
    nfrags = skb_sinfo(head_skb)->nr_frags;
    run = header_runs && sg && csum && !list_skb && mss != GSO_BY_FRAGS && !skb_zcopy(head_skb);

    do {
        skbuff *nskb;
        int hsize;
        if (unlikely(mss == GSO_BY_FRAGS)) {
            len = list_skb->len;
        } else {
            len = head_skb->len - offset;
            if (len > mss)
                len = mss;
        }
        hsize = (int)skb_headlen(head_skb) - (int)offset;
        if (hsize < 0)
            hsize = 0;
        if (hsize > (int)len || !sg)
            hsize = (int)len;
        // A segment without payload (a source of headers alone) is cut
        // here: the run makes segments of payload only.
        if (!hsize && len && run)
            break;

        if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
            (skb_headlen(list_skb) == len || sg)) {
            // The member holds exactly this segment's start: reuse it.
            BUG_ON(skb_headlen(list_skb) > len);
            i = 0;
            nfrags = skb_sinfo(list_skb)->nr_frags;
            frag_skb = list_skb;
            pos += (int)skb_headlen(list_skb);
            while (pos < (int)(offset + len)) {
                BUG_ON(i >= nfrags);
                int size = (int)skb_sinfo(list_skb)->frags[i].size;
                if (pos + size > (int)(offset + len))
                    break;
                i++;
                pos += size;
            }
            nskb = skb_clone(list_skb, GFP_ATOMIC);
            list_skb = list_skb->next;
            if (unlikely(!nskb))
                goto err;
            if (unlikely(pskb_trim(nskb, len))) {
                kfree_skb(nskb);
                goto err;
            }
            unsigned int old_end = skb_end_offset(nskb);
            if (skb_cow_head_room(nskb, doffset + headroom)) {
                kfree_skb(nskb);
                goto err;
            }
            nskb->charged_size += skb_end_offset(nskb) - old_end;
            skb_release_head_refs(nskb);
            nskb->destructor = nullptr;
            nskb->dst_ref = 0;
            nskb->conntrack_ref = 0;
            nskb->ext_active = 0;
            __skb_push(nskb, doffset);
        } else {
            const unsigned int size = (unsigned int)hsize + doffset + headroom;
            const int flags = head_skb->pfmemalloc ? alloc_rx : 0;
            // A batch's buffers come with the headroom reserved and the
            // headers put.
            if (batch_at < batch_len) {
                nskb = batch[batch_at++];
            } else {
                // From here on every segment is a header copy of this size
                // over shared pages: take the next ones' buffers together.
                unsigned int ahead = 0;
                if (!hsize && sg && !list_skb && mss != GSO_BY_FRAGS)
                    ahead = min((head_skb->len - offset + mss - 1) / mss, SKB_ALLOC_BATCH_MAX);
                if (ahead > 1 &&
                    (batch_len = skb_alloc_batch(size, headroom, doffset, GFP_ATOMIC, flags, batch, ahead))) {
                    nskb = batch[0];
                    batch_at = 1;
                } else {
                    batch_at = batch_len = 0;
                    nskb = __alloc_skb(size, GFP_ATOMIC, flags, -1);
                    if (unlikely(!nskb))
                        goto err;
                    skb_fresh_reserve_put(nskb, headroom, doffset);
                }
            }
            nskb->len += doffset;
        }

        if (segs)
            tail->next = nskb;
        else
            segs = nskb;
        tail = nskb;

        skb_copy_header_fields(nskb, head_skb);
        // A fresh segment has the head's headroom, so the copied offsets
        // already hold; a reused member's head may differ.
        if (const int moved = (int)skb_headroom(nskb) - (int)headroom)
            skb_headers_offset_update(nskb, moved);
        skb_reset_mac_len(nskb);
        memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

        if (nskb->len == len + doffset)
            goto perform_csum_check;

        if (!sg) {
            if (!csum) {
                if (!nskb->remote_csum_offload)
                    nskb->ip_summed = ip_summed_none;
                skb_gso_area(nskb)->csum =
                    skb_copy_and_csum_bits(head_skb, (int)offset, static_cast<u8 *>(skb_put(nskb, len)), (int)len);
                skb_gso_area(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
            } else if (skb_copy_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len)) {
                goto err;
            }
            continue;
        }

        // Past the first segment the head holds no payload: nothing to put.
        if (hsize)
            memcpy(skb_put(nskb, (unsigned int)hsize), head_skb->data + offset, (size_t)hsize);
        skb_sinfo(nskb)->txflags |= skb_sinfo(head_skb)->txflags & SKBTX_SHARED_FRAG;
        // Sharing has nothing to do unless the source has a zero-copy area.
        if (unlikely(skb_zcopy(frag_skb)) && skb_zerocopy_share(nskb, const_cast<skbuff *>(frag_skb), GFP_ATOMIC))
            goto err;

        while (pos < (int)(offset + len)) {
            if (i >= nfrags) {
                BUG_ON(!list_skb);
                if (skb_own_frags(list_skb, GFP_ATOMIC) || skb_zerocopy_share(nskb, list_skb, GFP_ATOMIC))
                    goto err;
                i = 0;
                nfrags = skb_sinfo(list_skb)->nr_frags;
                frag_skb = list_skb;
                if (!skb_headlen(list_skb)) {
                    BUG_ON(!nfrags);
                } else {
                    // The member's head goes first, as a fragment.
                    BUG_ON(!list_skb->head_is_frag);
                    i = -1;
                }
                list_skb = list_skb->next;
            }
            skb_shinfo *nsh = skb_sinfo(nskb);
            const unsigned int nr = nsh->nr_frags;
            if (unlikely(nr >= MAX_SKB_FRAGS)) {
                if (net_ratelimit())
                    pr_warn("skb_segment: too many frags: %u %u\n", pos, mss);
                err = -EINVAL;
                goto err;
            }
            // The descriptor is trimmed in registers and stored once; the
            // page reference is taken on the value, not reloaded.
            skb_frag f = i < 0 ? head_frag_desc(frag_skb) : skb_sinfo(frag_skb)->frags[i];
            segment_page_ref(f.page);
            const int size = (int)f.size;
            if (pos < (int)offset) {
                f.offset += offset - (unsigned int)pos;
                f.size -= offset - (unsigned int)pos;
            }
            const bool whole = pos + size <= (int)(offset + len);
            if (!whole)
                f.size -= (unsigned int)(pos + size) - (offset + len);
            nsh->frags[nr] = f;
            nsh->nr_frags = (u8)(nr + 1);
            if (!whole)
                break;
            i++;
            pos += size;
        }
        nskb->paged_len = len - (unsigned int)hsize;
        nskb->len += nskb->paged_len;
        nskb->charged_size += nskb->paged_len;

    perform_csum_check:
        if (!csum) {
            if (skb_has_shared_frag(nskb) && skb_linearize(nskb))
                goto err;
            if (!nskb->remote_csum_offload)
                nskb->ip_summed = ip_summed_none;
            skb_gso_area(nskb)->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
            skb_gso_area(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
        }
    } while ((offset += len) < head_skb->len);

    if (offset < head_skb->len) {
        segment_cut at = {segs, tail, offset, pos, i};
        err = segment_header_run(head_skb, &at, mss, doffset, headroom, tnl_hlen);
        segs = at.segs;
        tail = at.tail;
        if (err)
            goto err;
    }
    segs->prev = tail;
    if (partial_segs) {
        u32 type = skb_sinfo(head_skb)->gso_type;
        u16 gso_size = skb_sinfo(head_skb)->gso_size;
        if (features & NETIF_F_GSO_PARTIAL)
            type |= SKB_GSO_PARTIAL;
        type &= ~SKB_GSO_DODGY;
        for (skbuff *iter = segs; iter; iter = iter->next) {
            skb_sinfo(iter)->gso_size = gso_size;
            skb_sinfo(iter)->gso_segs = (u16)partial_segs;
            skb_sinfo(iter)->gso_type = type;
            skb_gso_area(iter)->offset = (s32)(skb_headroom(iter) + doffset);
        }
        if (tail->len - doffset <= gso_size)
            skb_sinfo(tail)->gso_size = 0;
        else if (tail != segs)
            skb_sinfo(tail)->gso_segs = (u16)((tail->len - doffset + gso_size - 1) / gso_size);
    }

    // The socket's charge goes with the last segment.
    if (head_skb->destructor == sock_wfree) {
        u32 ts = tail->charged_size;
        tail->charged_size = head_skb->charged_size;
        head_skb->charged_size = ts;
        auto d = tail->destructor;
        tail->destructor = head_skb->destructor;
        head_skb->destructor = d;
        sock *sk = tail->sk;
        tail->sk = head_skb->sk;
        head_skb->sk = sk;
    }
    return segs;

err:
    // Buffers taken ahead for segments never made go back untouched.
    while (batch_at < batch_len) {
        skb_free_head(batch[batch_at]);
        skb_free_head_record(batch[batch_at++]);
    }
    kfree_skb_list(segs);
    return ERR_PTR<skbuff>(err);
}

skbuff *skb_segment(skbuff *head_skb, u64 features) { return segment_cut_all<true>(head_skb, features); }

skbuff *skb_segment_without_runs(skbuff *head_skb, u64 features) { return segment_cut_all<false>(head_skb, features); }

static bool skb_needs_linearize(const skbuff *skb, u64 features)
{
    return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                     (skb_sinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

// Moves data to target, within the buffer's data area.
static void skb_move_data(skbuff *skb, u8 *target)
{
    if (target < skb->data)
        __skb_push(skb, (unsigned int)(skb->data - target));
    else
        __skb_pull(skb, (unsigned int)(target - skb->data));
}

skbuff *skb_segment_list(skbuff *skb, u64 features, unsigned int offset)
{
    skbuff *list_skb = skb_sinfo(skb)->fraglist;
    unsigned int tnl_hlen = (unsigned int)skb_tnl_header_len(skb);
    unsigned int delta_truesize = 0, delta_len = 0;
    skbuff *tail = nullptr, *nskb;

    skb_move_data(skb, skb_network_header(skb) - offset);
    if (skb_make_private(skb, GFP_ATOMIC))
        goto err_linearize;
    skb_sinfo(skb)->fraglist = nullptr;

    while (list_skb) {
        int err = 0;
        nskb = list_skb;
        list_skb = list_skb->next;
        delta_truesize += nskb->charged_size;
        if (skb_shared(nskb)) {
            skbuff *tmp = skb_clone(nskb, GFP_ATOMIC);
            if (tmp) {
                kfree_skb(nskb);
                nskb = tmp;
                err = skb_make_private(nskb, GFP_ATOMIC);
            } else {
                err = -ENOMEM;
            }
        }
        if (!tail)
            skb->next = nskb;
        else
            tail->next = nskb;
        if (unlikely(err)) {
            // The rest stays linked for the clean-up.
            nskb->next = list_skb;
            goto err_linearize;
        }
        tail = nskb;
        delta_len += nskb->len;
        skb_move_data(nskb, skb_network_header(nskb) - offset);
        skb_release_head_refs(nskb);
        nskb->destructor = nullptr;
        nskb->dst_ref = 0;
        nskb->conntrack_ref = 0;
        nskb->ext_active = 0;
        skb_copy_header_fields(nskb, skb);
        skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)skb_headroom(skb));
        memcpy(nskb->data - tnl_hlen, skb->data - tnl_hlen, offset + tnl_hlen);
        if (skb_needs_linearize(nskb, features) && skb_linearize(nskb))
            goto err_linearize;
    }

    skb->charged_size -= delta_truesize;
    skb->paged_len -= delta_len;
    skb->len -= delta_len;
    skb_sinfo(skb)->gso_size = 0;
    skb_sinfo(skb)->gso_segs = 0;
    skb_sinfo(skb)->gso_type = 0;
    skb->prev = tail;
    if (skb_needs_linearize(skb, features) && skb_linearize(skb))
        goto err_linearize;
    skb_get(skb);
    return skb;

err_linearize:
    kfree_skb_list(skb->next);
    skb->next = nullptr;
    return ERR_PTR<skbuff>(-ENOMEM);
}

// The transport header and payload of one segment.
unsigned int skb_gso_l4_seglen(const skbuff *skb)
{
    const skb_shinfo *sh = skb_sinfo(skb);
    unsigned int thlen = 0;
    if (skb->encapsulation) {
        thlen = (unsigned int)(skb->inner_trans_hdr - skb->trans_hdr);
        if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            thlen += (skb->head[skb->inner_trans_hdr + 12] >> 4) * 4u;
    } else if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        thlen = (skb_transport_header(skb)[12] >> 4) * 4u;
    } else if (sh->gso_type & SKB_GSO_SCTP) {
        thlen = 12;
    } else if (sh->gso_type & SKB_GSO_UDP_L4) {
        thlen = 8;
    }
    return thlen + sh->gso_size;
}

static bool skb_gso_size_check(const skbuff *skb, unsigned int seg_len, unsigned int max_len)
{
    if (skb_sinfo(skb)->gso_size != GSO_BY_FRAGS)
        return seg_len <= max_len;
    // One segment per member: each member's own linear bytes.
    seg_len -= GSO_BY_FRAGS;
    for (const skbuff *iter = skb_sinfo(skb)->fraglist; iter; iter = iter->next)
        if (seg_len + skb_headlen(iter) > max_len)
            return false;
    return true;
}

bool skb_gso_validate_network_len(const skbuff *skb, unsigned int mtu)
{
    unsigned int hdr_len = (unsigned int)(skb->trans_hdr - skb->net_hdr);
    return skb_gso_size_check(skb, skb_gso_l4_seglen(skb) + hdr_len, mtu);
}

bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len)
{
    unsigned int hdr_len = (unsigned int)(skb->trans_hdr - skb->mac_hdr);
    return skb_gso_size_check(skb, skb_gso_l4_seglen(skb) + hdr_len, len);
}

void __skb_warn_lro_forwarding(const skbuff *skb)
{
    if (net_ratelimit())
        pr_warn("%s: received packets cannot be forwarded while LRO is enabled\n", skb->dev ? skb->dev->name : "");
}
