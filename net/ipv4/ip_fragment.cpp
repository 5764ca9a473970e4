// Output fragmentation: a datagram over its route's MTU leaves as fragments,
// either by reusing the fragment-sized buffers of its fragment list (only a
// header is pushed into each) or by copying into one new buffer per fragment.
// Runs in the caller's context; keeps no state of its own.
#include <net/ip.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/nf_conntrack.h>
#include <morvu/netdevice.h>
#include <morvu/err.h>
#include <morvu/string.h>

// The bytes the head holds itself: linear part and page fragments.
static unsigned int skb_own_len(const skbuff *skb)
{
    unsigned int len = skb_headlen(skb);
    const skb_shinfo *si = skb_sinfo(skb);
    for (int i = 0; i < si->nr_frags; i++)
        len += skb_frag_size(&si->frags[i]);
    return len;
}

// A set low bit in dst_ref marks a borrowed route, so only a word with that bit clear gives a
// reference back. The word is zeroed either way.
static void skb_route_drop(skbuff *skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

// Serves new buffers and list members that already carry state. Whatever route, conntrack entry or
// extension the target holds is let go before the source's takes its place.
void ip_frag_copy_metadata(skbuff *to, skbuff *from)
{
    to->pkttype = from->pkttype;
    to->priority = from->priority;
    to->protocol = from->protocol;
    to->iif = from->iif;
    skb_route_drop(to);
    // A fragment outlives the receive section a borrowed route is valid in.
    dst *d = skb_dst(from);
    if (d)
        dst_hold(d);
    to->dst_ref = reinterpret_cast<unsigned long>(d);
    to->dev = from->dev;
    to->mark = from->mark;
    to->hash = from->hash;
    to->hash_l4 = from->hash_l4;
    to->hash_sw = from->hash_sw;
    // A word of 7 or less has no entry behind it, so no count is touched. The source still holds
    // its own reference, so the entry outlives this put even when both buffers name the same one.
    if (to->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(to->conntrack_ref));
    to->conntrack_ref = from->conntrack_ref;
    if (to->conntrack_ref > 7)
        nf_conntrack_get(skb_nfct_entry(to->conntrack_ref));
    to->trace_flag = from->trace_flag;
    skb_ext_reset(to);
    to->ext_active = from->ext_active;
    // The extension block is shared by count, not copied: both buffers point to the same one
    // afterwards.
    if (to->ext_active) {
        to->ext = from->ext;
        refcount_inc(&to->ext->refs);
    }
}

// Cuts the head down to the bytes it owns and makes it the first fragment. With 1500 bytes of its
// own and members of 1480 and 1040, skb->len falls from 4020 to 1500. Writing IP_MF alone also
// clears DF and the offset, which is right only because ip_fraglist_fits refuses a packet that is
// already a fragment.
void ip_fraglist_init(skbuff *skb, iphdr *iph, unsigned int hlen, ip_fraglist_walk *iter)
{
    const unsigned int first_len = skb_own_len(skb);
    iter->frag = skb_sinfo(skb)->fraglist;
    skb_sinfo(skb)->fraglist = nullptr;
    iter->offset = 0;
    iter->iph = iph;
    iter->hlen = hlen;
    skb->paged_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    iph->tot_len = cpu_to_be16((u16)first_len);
    iph->frag_off = cpu_to_be16(IP_MF);
    ip_send_check(iph);
}

// Builds the header of the member after skb, while skb is still unsent and its length can be read.
// With 20-byte headers and 1500 bytes in skb, the first call moves the offset to 1480 and writes
// 185 in the offset field.
void ip_fraglist_prepare(skbuff *skb, ip_fraglist_walk *iter)
{
    const unsigned int hlen = iter->hlen;
    skbuff *frag = iter->frag;
    frag->ip_summed = ip_summed_none;
    skb_reset_transport_header(frag);
    __skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iter->iph, hlen);
    // The next header is copied from this one, because the buffer holding the previous header is
    // given away at output.
    iter->iph = ip_hdr(frag);
    iphdr *iph = iter->iph;
    iph->tot_len = cpu_to_be16((u16)frag->len);
    ip_frag_copy_metadata(frag, skb);
    iter->offset += (int)(skb->len - hlen);
    u16 word = (u16)(iter->offset >> 3);
    if (frag->next)
        word |= IP_MF;
    iph->frag_off = cpu_to_be16(word);
    ip_send_check(iph);
}

// The next member of the list becomes the buffer to send.
static skbuff *ip_fraglist_next(ip_fraglist_walk *iter)
{
    skbuff *skb = iter->frag;
    iter->frag = skb->next;
    skb->next = nullptr;
    return skb;
}

// Here mtu is the payload room, the header already taken off. ptr walks the source buffer while
// offset walks the datagram: cutting a fragment whose offset field is 185 starts at ptr hlen but
// offset 1480.
void ip_frag_init(skbuff *skb, unsigned int hlen, unsigned int ll_rs, unsigned int mtu, bool DF,
                  ip_frag_walk *state)
{
    const iphdr *iph = ip_hdr(skb);
    state->DF = DF;
    state->hlen = hlen;
    state->ll_rs = ll_rs;
    state->mtu = mtu;
    state->left = skb->len - hlen;
    state->ptr = (s32)hlen;
    state->offset = (s32)((ip_frag_word(iph) & IP_OFFSET) << 3);
    state->not_last_frag = iph->frag_off & cpu_to_be16(IP_MF);
}

// Copies out one fragment and advances the walk. With a 24-byte header, a payload room of 1476 and
// 4000 bytes left, the pieces are 1472, 1472 and 1056 bytes with offset fields 0, 184 and 368.
skbuff *ip_frag_next(skbuff *skb, ip_frag_walk *state)
{
    unsigned int len = state->left;
    if (len > state->mtu)
        len = state->mtu;
    // Every fragment but the last ends on an 8-byte boundary.
    if (len < state->left)
        len &= ~7u;

    skbuff *skb2 = alloc_skb(len + state->hlen + state->ll_rs, GFP_ATOMIC);
    if (!skb2)
        return ERR_PTR<skbuff>(-ENOMEM);
    ip_frag_copy_metadata(skb2, skb);
    skb_reserve(skb2, (int)state->ll_rs);
    skb_put(skb2, len + state->hlen);
    skb_reset_network_header(skb2);
    skb2->trans_hdr = (u16)(skb2->net_hdr + state->hlen);
    if (skb->sk)
        skb_set_owner_w(skb2, skb->sk);

    // The header is read from the source anew for each fragment, so options the caller strips
    // there after the first one are missing from the later ones.
    memcpy(skb_network_header(skb2), skb_network_header(skb), state->hlen);
    if (skb_copy_bits(skb, state->ptr, skb_transport_header(skb2), (int)len))
        WARN_ON(1);
    state->left -= len;

    iphdr *iph = ip_hdr(skb2);
    u16 word = (u16)(state->offset >> 3);
    if (state->DF)
        word |= IP_DF;
    // left is already reduced, so it is zero for the final piece. That piece still keeps IP_MF
    // when the source was itself a fragment with more to follow.
    if (state->left > 0 || state->not_last_frag)
        word |= IP_MF;
    iph->frag_off = cpu_to_be16(word);
    state->ptr += (s32)len;
    state->offset += (s32)len;
    iph->tot_len = cpu_to_be16((u16)(len + state->hlen));
    ip_send_check(iph);
    return skb2;
}

// Members take the head's owner one by one; on a failed check the ones
// already moved are given back.
static void fraglist_unown(skbuff *skb, skbuff *upto)
{
    // The walk stops before upto, the member that failed its check, since its owner was not
    // changed yet.
    for (skbuff *f = skb_sinfo(skb)->fraglist; f && f != upto; f = f->next) {
        if (skb->sk) {
            f->sk = nullptr;
            f->destructor = nullptr;
            skb->charged_size += f->charged_size;
        }
    }
}

// Whether the fragment list can be sent as it stands.
static bool ip_fraglist_fits(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned int ll_rs)
{
    const unsigned int first_len = skb_own_len(skb);
    // The head is never the last fragment, so its payload must be a multiple of 8. Its header is
    // rewritten in place, hence no shared data.
    if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(ip_hdr(skb)) ||
        skb_data_shared(skb) || skb_headroom(skb) < ll_rs)
        return false;
    for (skbuff *f = skb_sinfo(skb)->fraglist; f; f = f->next) {
        // Members hold payload without an IP header, so their length is compared with the payload
        // room, and their headroom must take both the IP and the link-layer header.
        if (f->len > mtu || ((f->len & 7) && f->next) || skb_headroom(f) < hlen + ll_rs || skb_shared(f) ||
            skb_data_shared(f)) {
            fraglist_unown(skb, f);
            return false;
        }
        // The member's charge moves out of the head's, so the total stays the same and sock_wfree
        // returns it piece by piece as the buffers are freed.
        if (skb->sk) {
            f->sk = skb->sk;
            f->destructor = sock_wfree;
            skb->charged_size -= f->charged_size;
        }
    }
    return true;
}

// Consumes skb on success and failure alike. FRAGCREATES counts fragments sent; FRAGOKS and
// FRAGFAILS count whole datagrams.
int ip_do_fragment(net_namespace *net, sock *sk, skbuff *skb, ip_frag_output_fn output)
{
    int err = 0;
    // The transport checksum covers the whole datagram, so it must be filled in before the data is
    // spread over several buffers.
    if (skb->ip_summed == ip_summed_partial) {
        err = skb_checksum_help(skb);
        if (err)
            goto fail;
    }
    {
        iphdr *iph = ip_hdr(skb);
        unsigned int mtu = ip_skb_path_mtu(sk, skb);
        if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
            mtu = IPCB(skb)->frag_max_size;
        const unsigned int hlen = ip_hdr_ihl(iph) * 4;
        mtu -= hlen;
        // The flag is copied into each fragment; ip_frag_queue skips its distance check for a
        // fragment that still carries it.
        IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
        const unsigned int ll_rs = ip_ll_reserved_space(skb_dst(skb)->dev);
        // The output path may reset the stamp; every fragment leaves with it.
        const u64 tstamp = skb->tstamp;

        if (skb_has_frag_list(skb) && ip_fraglist_fits(skb, hlen, mtu, ll_rs)) {
            ip_fraglist_walk iter;
            ip_fraglist_init(skb, iph, hlen, &iter);
            for (;;) {
                // The following header is built before the current buffer is sent, because output
                // takes that buffer away.
                if (iter.frag) {
                    const bool first_frag = iter.offset == 0;
                    IPCB(iter.frag)->flags = IPCB(skb)->flags;
                    ip_fraglist_prepare(skb, &iter);
                    // Only the second buffer needs stripping: later headers are copied from it.
                    // The header changes after ip_fraglist_prepare summed it, so it is summed
                    // again.
                    if (first_frag && IPCB(skb)->opt.optlen) {
                        IPCB(iter.frag)->opt.optlen = IPCB(skb)->opt.optlen;
                        ip_options_strip_uncopied(iter.frag);
                        ip_send_check(iter.iph);
                    }
                }
                skb->tstamp = tstamp;
                err = output(net, sk, skb);
                if (!err)
                    IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
                if (err || !iter.frag)
                    break;
                skb = ip_fraglist_next(&iter);
            }
            if (!err) {
                IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
                return 0;
            }
            // The buffer that failed went with output; only the members not yet sent are left to
            // free.
            kfree_skb_list(iter.frag);
            IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
            return err;
        }

        ip_frag_walk state;
        ip_frag_init(skb, hlen, ll_rs, mtu, IPCB(skb)->flags & IPSKB_FRAG_PMTU, &state);
        while (state.left > 0) {
            // Read before ip_frag_next moves the offset. It is false from the start when skb is a
            // later fragment being cut again.
            const bool first_frag = state.offset == 0;
            skbuff *skb2 = ip_frag_next(skb, &state);
            if (IS_ERR(skb2)) {
                err = (int)PTR_ERR(skb2);
                goto fail;
            }
            IPCB(skb2)->flags = IPCB(skb)->flags;
            // Later fragments copy the reduced option set; the first keeps all.
            if (first_frag)
                ip_options_strip_uncopied(skb);
            skb2->tstamp = tstamp;
            err = output(net, sk, skb2);
            if (err)
                goto fail;
            IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
        }
        consume_skb(skb);
        IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
        return 0;
    }
fail:
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}
