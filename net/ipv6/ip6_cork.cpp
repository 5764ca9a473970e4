// Datagram corking and output fragmentation. The data of one or more
// sends is appended to a queue of buffers cut at the future fragment
// boundaries (with room for a fragment header), so that a finished
// datagram over the MTU leaves through the fragment-list way without a
// copy; other oversized packets are cut by copying.
#include <net/ipv6_sock.h>
#include <net/ipv6_flowlabel.h>
#include <net/ipv6.h>
#include <net/ipv6_opt.h>
#include <net/ipv6_datagram.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/netns_ipv6.h>
#include <net/dev_path.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/netdevice.h>
#include <morvu/page_alloc.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>

namespace {

// d must be the dst inside an IPv6 route, since container_of steps from it to the route. A route
// without an inet6_dev of its own borrows that of the device; with no device either, the result is
// null.
inet6_dev *route_idev(const dst *d)
{
    const ipv6_route *rt = container_of(d, ipv6_route, dst);
    return rt->rt6i_idev ? rt->rt6i_idev : (d->dev ? __in6_dev_get(d->dev) : nullptr);
}

} // namespace

// --- Fragmentation ------------------------------------------------------------------

namespace {

// The bytes the head holds itself: linear part and page fragments.
unsigned int skb_own_len(const skbuff *skb)
{
    // Buffers on the fragment list are left out although skb->len counts them, so this is the size
    // of the first fragment alone.
    unsigned int len = skb_headlen(skb);
    const skb_shinfo *si = skb_sinfo(skb);
    for (int i = 0; i < si->nr_frags; i++)
        len += skb_frag_size(&si->frags[i]);
    return len;
}

// offset is in bytes and must be a multiple of 8: its low three bits are then free for flags and
// it goes into the field unshifted. Offset 1448 is 0x05a8, or 0x05a9 when more fragments follow.
void frag_hdr_fill(frag_hdr *fh, u8 nexthdr, int offset, bool more, __be32 id)
{
    fh->nexthdr = nexthdr;
    fh->reserved = 0;
    fh->frag_off = cpu_to_be16((u16)((unsigned int)offset | (more ? IP6_MF : 0)));
    fh->identification = id;
}

} // namespace

// Makes the head of a fragment list the first fragment, in place. prevhdr is rewritten before the
// headers are saved, so the template for the later fragments names the fragment header too. On
// -ENOMEM the list still hangs from the head and goes with it when the caller frees it.
int ip6_fraglist_init(skbuff *skb, unsigned int hlen, u8 *prevhdr, u8 nexthdr, __be32 frag_id,
                      ip6_fraglist_iter *iter)
{
    *prevhdr = NEXTHDR_FRAGMENT;
    iter->tmp_hdr = static_cast<ipv6hdr *>(kmalloc(hlen, GFP_ATOMIC));
    if (!iter->tmp_hdr)
        return -ENOMEM;
    memcpy(iter->tmp_hdr, skb_network_header(skb), hlen);
    iter->frag = skb_sinfo(skb)->fraglist;
    skb_sinfo(skb)->fraglist = nullptr;
    iter->offset = 0;
    iter->hlen = hlen;
    iter->frag_id = frag_id;
    iter->nexthdr = nexthdr;

    // The pull and the two pushes move the start of the packet 8 bytes into the headroom. The
    // headers are written again at the new start, which leaves the gap for the fragment header in
    // front of the payload.
    __skb_pull(skb, hlen);
    auto *fh = static_cast<frag_hdr *>(__skb_push(skb, sizeof(frag_hdr)));
    __skb_push(skb, hlen);
    skb_reset_network_header(skb);
    memcpy(skb_network_header(skb), iter->tmp_hdr, hlen);
    frag_hdr_fill(fh, nexthdr, 0, true, frag_id);

    // skb->len still counts the buffers taken off the list, so the lengths are built anew: 40
    // header bytes and 1448 of payload give a length of 1496 and a payload_len of 1456.
    const unsigned int first_len = skb_own_len(skb);
    skb->paged_len = first_len - skb_headlen(skb);
    skb->len = first_len;
    ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)(first_len - sizeof(ipv6hdr)));
    return 0;
}

// Must run before skb, the preceding fragment, is sent, because its length and metadata are read
// here: 1496 - 40 - 8 puts the second fragment at offset 1448. frag needs headroom for hlen plus 8
// bytes, which ip6_output_fragment() checks beforehand.
void ip6_fraglist_prepare(skbuff *skb, ip6_fraglist_iter *iter)
{
    skbuff *frag = iter->frag;
    const unsigned int hlen = iter->hlen;
    frag->ip_summed = ip_summed_none;
    skb_reset_transport_header(frag);
    auto *fh = static_cast<frag_hdr *>(__skb_push(frag, sizeof(frag_hdr)));
    __skb_push(frag, hlen);
    skb_reset_network_header(frag);
    memcpy(skb_network_header(frag), iter->tmp_hdr, hlen);
    iter->offset += (int)(skb->len - hlen - sizeof(frag_hdr));
    frag_hdr_fill(fh, iter->nexthdr, iter->offset, frag->next != nullptr, iter->frag_id);
    ipv6_hdr(frag)->payload_len = cpu_to_be16((u16)(frag->len - sizeof(ipv6hdr)));
    ip_frag_copy_metadata(frag, skb);
}

static skbuff *ip6_fraglist_next(ip6_fraglist_iter *iter)
{
    skbuff *frag = iter->frag;
    iter->frag = frag->next;
    // The link told ip6_fraglist_prepare() whether more follows; it is cut now so that output()
    // gets one packet and not the chain.
    frag->next = nullptr;
    return frag;
}

// mtu is the payload room of one fragment, headers already taken off. prevhdr points into skb, so
// the headers of skb must stay in place until the last fragment is built.
void ip6_frag_init(skbuff *skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room,
                   u8 *prevhdr, u8 nexthdr, __be32 frag_id, ip6_frag_state *state)
{
    state->prevhdr = prevhdr;
    state->nexthdr = nexthdr;
    state->frag_id = frag_id;
    state->hlen = hlen;
    state->mtu = mtu;
    state->left = skb->len - hlen;
    state->ptr = (int)hlen;
    state->hroom = hdr_room;
    state->troom = needed_tailroom;
    state->offset = 0;
}

// Builds one fragment as a new buffer and advances state; skb is left unchanged and stays with the
// caller. With hlen 40, a room of 1452 and 3000 payload bytes, the calls give 1448, 1448 and 104
// bytes at offsets 0, 1448 and 2896. A room under 8 would round down to nothing and keep the
// caller's loop from ending.
skbuff *ip6_frag_next(skbuff *skb, ip6_frag_state *state)
{
    unsigned int len = state->left;
    if (len > state->mtu)
        len = state->mtu;
    // Every fragment but the last ends on an 8-byte boundary.
    if (len < state->left)
        len &= ~7u;
    skbuff *frag =
        alloc_skb(len + state->hlen + sizeof(frag_hdr) + (unsigned int)state->hroom + (unsigned int)state->troom,
                  GFP_ATOMIC);
    if (!frag)
        return ERR_PTR<skbuff>(-ENOMEM);
    ip_frag_copy_metadata(frag, skb);
    skb_reserve(frag, state->hroom);
    skb_put(frag, len + state->hlen + sizeof(frag_hdr));
    skb_reset_network_header(frag);
    auto *fh = reinterpret_cast<frag_hdr *>(skb_network_header(frag) + state->hlen);
    frag->trans_hdr = (u16)(frag->net_hdr + state->hlen + sizeof(frag_hdr));
    if (skb->sk)
        skb_set_owner_w(frag, skb->sk);
    memcpy(skb_network_header(frag), skb_network_header(skb), state->hlen);
    // prevhdr points into the source packet, so its distance from the source's network header is
    // applied to the copy.
    skb_network_header(frag)[state->prevhdr - skb_network_header(skb)] = NEXTHDR_FRAGMENT;
    // The source holds every byte: the copy cannot fail.
    if (skb_copy_bits(skb, state->ptr, skb_transport_header(frag), (int)len) < 0) {
        kfree_skb(frag);
        return ERR_PTR<skbuff>(-EFAULT);
    }
    state->left -= len;
    frag_hdr_fill(fh, state->nexthdr, state->offset, state->left > 0, state->frag_id);
    ipv6_hdr(frag)->payload_len = cpu_to_be16((u16)(frag->len - sizeof(ipv6hdr)));
    state->ptr += (int)len;
    state->offset += (int)len;
    return frag;
}

// Takes over skb whether it succeeds or fails. A fragment list that already has the right sizes,
// alignment and headroom is sent as it lies; anything else is copied by ip6_frag_next(). If
// output() fails midway, the fragments sent before stay sent. A null sk, or one of another family,
// sets no limit of its own.
int ip6_output_fragment(net_namespace *net, sock *sk, skbuff *skb, ip6_frag_output_fn output)
{
    dst *d = skb_dst(skb);
    inet6_dev *idev = route_idev(d);
    const ipv6_sock_info *np = (sk && sk->sk_family == AF_INET6) ? inet6_sk(sk) : nullptr;
    u8 *prevhdr;
    int err = ip6_find_1stfragopt(skb, &prevhdr);
    unsigned int mtu = ipv6_route_mtu(d);
    unsigned int hlen;
    u8 nexthdr;
    int nexthdr_offset;
    __be32 frag_id;
    u64 tstamp;
    if (err < 0)
        goto fail;
    hlen = (unsigned int)err;
    // Read now, because NEXTHDR_FRAGMENT takes the place of this byte later; the old value moves
    // into the fragment header.
    nexthdr = *prevhdr;
    nexthdr_offset = (int)(prevhdr - skb_network_header(skb));

    // Only a local sender that allows it has its datagrams cut here.
    if (!skb->df_ignore && skb->len > mtu)
        goto fail_toobig;
    // The recorded size caps the fragments, but not below IPV6_MIN_MTU, and one above the route's
    // MTU is refused. A packet that fits the MTU can therefore still be cut.
    if (IP6CB(skb)->frag_max_size) {
        if (IP6CB(skb)->frag_max_size > mtu)
            goto fail_toobig;
        mtu = IP6CB(skb)->frag_max_size;
        if (mtu < IPV6_MIN_MTU)
            mtu = IPV6_MIN_MTU;
    }
    if (np && np->frag_size && (unsigned int)np->frag_size < mtu)
        mtu = (unsigned int)np->frag_size;
    // A fragment carries at least 8 payload bytes, the unit of the offset field. Up to here mtu is
    // a whole packet size, which the too-big message reports; the subtraction below turns it into
    // payload room, 1500 into 1452 with hlen 40.
    if (mtu < hlen + sizeof(frag_hdr) + 8)
        goto fail_toobig;
    mtu -= hlen + (unsigned int)sizeof(frag_hdr);

    frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
    // A device sums the single packet it is given, not data spread over several, so a pending
    // checksum is completed in software before the cut.
    if (skb->ip_summed == ip_summed_partial) {
        err = skb_checksum_help(skb);
        if (err)
            goto fail;
    }
    // The checksum step may have moved the packet's data, so the pointer is rebuilt from the saved
    // offset.
    prevhdr = skb_network_header(skb) + nexthdr_offset;
    tstamp = skb->tstamp;
    {
        const unsigned int hroom = ip_ll_reserved_space(d->dev);
        if (skb_has_frag_list(skb)) {
            const unsigned int first_len = skb_own_len(skb);
            // The head has its headers already and needs room just for the fragment header; the
            // buffers after it need hlen bytes more. Its payload must be a multiple of 8 because
            // another fragment follows, and its data must not be shared because the headers are
            // rewritten in place.
            bool fits = first_len - hlen <= mtu && !((first_len - hlen) & 7) && !skb_data_shared(skb) &&
                        skb_headroom(skb) >= hroom + sizeof(frag_hdr);
            skbuff *bad = nullptr;
            if (fits) {
                for (skbuff *f = skb_sinfo(skb)->fraglist; f; f = f->next) {
                    if (f->len > mtu || ((f->len & 7) && f->next) ||
                        skb_headroom(f) < hlen + hroom + sizeof(frag_hdr) || skb_shared(f)) {
                        bad = f;
                        fits = false;
                        break;
                    }
                    // ip6_make_skb_from_queue() put the charge of all buffers on the head. Each
                    // now leaves as a packet of its own, so it gets the socket, the destructor and
                    // its share of the charge back.
                    if (skb->sk) {
                        f->sk = skb->sk;
                        f->destructor = sock_wfree;
                        skb->charged_size -= f->charged_size;
                    }
                }
                if (!fits) {
                    // Give the charge back to the head before copying.
                    for (skbuff *f = skb_sinfo(skb)->fraglist; f && f != bad; f = f->next) {
                        if (skb->sk) {
                            f->sk = nullptr;
                            f->destructor = nullptr;
                            skb->charged_size += f->charged_size;
                        }
                    }
                }
            }
            if (fits) {
                ip6_fraglist_iter iter;
                err = ip6_fraglist_init(skb, hlen, prevhdr, nexthdr, frag_id, &iter);
                if (err < 0)
                    goto fail;
                // The first output() takes the head and its hold on the route, while idev is still
                // used for the counters. The read-side section spans the loop and the last count.
                rcu_read_lock();
                for (;;) {
                    if (iter.frag)
                        ip6_fraglist_prepare(skb, &iter);
                    skb->tstamp = tstamp;
                    err = output(net, sk, skb);
                    if (!err)
                        ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGCREATES);
                    if (err || !iter.frag)
                        break;
                    skb = ip6_fraglist_next(&iter);
                }
                kfree(iter.tmp_hdr);
                if (!err) {
                    ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGOKS);
                    rcu_read_unlock();
                    return 0;
                }
                // After a failure iter.frag is the fragment already prepared but not sent, with
                // the rest behind it; the one that failed went to output().
                kfree_skb_list(iter.frag);
                ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGFAILS);
                rcu_read_unlock();
                return err;
            }
        }
        // In the copying way skb stays whole as the source until the loop ends, so a failure at
        // any point can still free it below.
        ip6_frag_state state;
        ip6_frag_init(skb, hlen, mtu, d->dev->needed_tailroom, (int)hroom, prevhdr, nexthdr, frag_id, &state);
        while (state.left > 0) {
            skbuff *frag = ip6_frag_next(skb, &state);
            if (IS_ERR(frag)) {
                err = (int)PTR_ERR(frag);
                goto fail;
            }
            frag->tstamp = tstamp;
            err = output(net, sk, frag);
            if (err)
                goto fail;
            ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGCREATES);
        }
        ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGOKS);
        consume_skb(skb);
        return 0;
    }

// icmp6_send() quotes the packet, so it comes before the free that this path falls through to.
fail_toobig:
    icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu, nullptr, IP6CB(skb));
    err = -EMSGSIZE;
fail:
    ip6_stats_inc(net, idev, IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return err;
}

// --- Corking ------------------------------------------------------------------------

namespace {

// Linear buffers stay below this; larger ones take page fragments.
constexpr unsigned int CORK6_LINEAR_LIMIT = 16128;
constexpr unsigned int CORK6_PAGED_HEAD = 176;

// The task's page fragment serves allocations that may block and enter the filesystem and do not
// draw on reserves. In other contexts the running task may be in the middle of using that
// fragment, so the socket's own is taken.
page_frag *sk_page_frag_of(sock *sk)
{
    const gfp_t gfp = sk->sk_allocation;
    if ((gfp & (__GFP_DIRECT_RECLAIM | __GFP_FS | __GFP_MEMALLOC)) == (__GFP_DIRECT_RECLAIM | __GFP_FS))
        return &get_current()->task_frag;
    return &sk->sk_frag;
}

// Works at any stage of setup: null members are skipped and freed ones are cleared, so a second
// call releases nothing twice. After ip6_make_skb_from_queue() has moved the route to the packet,
// just the options are left to free.
void ip6_cork_release(sock *sk, ip6_cork *cork)
{
    if (cork->opt) {
        sock_kfree_s(sk, cork->opt, cork->opt->tot_len);
        cork->opt = nullptr;
    }
    if (cork->base.route) {
        dst_release(cork->base.route);
        cork->base.route = nullptr;
    }
    cork->base.flags &= ~IPCORK_OPT;
    // Nothing is pending once the datagram is sent or dropped.
    cork->base.length = 0;
    ipv6_record_clear(&cork->fl6);
}

// Takes its own reference to rt; the caller keeps the one it has. On failure the cork may already
// hold options or the route, and both callers then run ip6_cork_release(). Options and route from
// an earlier datagram must be gone on entry, as they are overwritten.
int ip6_cork_setup(sock *sk, ip6_cork *cork, ipcm6_cookie *ipc6, dst *rt, ipv6_flow_key *fl6)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    if (!rt)
        return -EFAULT;
    if (ipc6->opt) {
        // The option set is copied so that a later change of the socket's
        // own leaves the datagram as it began.
        cork->opt = ipv6_dup_options(sk, ipc6->opt);
        if (!cork->opt)
            return -ENOBUFS;
        cork->base.flags |= IPCORK_OPT;
    }
    dst_hold(rt);
    cork->base.route = rt;
    ipv6_record_copy(&cork->fl6, fl6);
    cork->hop_limit = ipc6->hlimit;
    // A negative class means that the send gave none. A negative hop limit is stored as it is and
    // resolved when the header is built.
    cork->tclass = (u8)(ipc6->tclass < 0 ? np->tclass : ipc6->tclass);
    cork->dontfrag = ipc6->dontfrag;
    const unsigned int mtu = ip6_cork_mtu(sk, rt);
    if (mtu < IPV6_MIN_MTU)
        return -EINVAL;
    cork->base.fragsize = mtu;
    cork->base.gso_size = ipc6->gso_size;
    cork->base.tx_flags = 0;
    cork->base.mark = ipc6->mark;
    cork->base.priority = (s8)sk->sk_priority;
    cork->base.transmit_time = ipc6->transmit_time;
    if (ipc6->tsflags)
        __sock_tx_timestamp(ipc6->tsflags, &cork->base.tx_flags);
    cork->base.length = 0;
    return 0;
}

// Moves the tail of prev that lies beyond maxfraglen to the start of the next buffer's data. With
// an MTU of 1500 a buffer may have been filled to 1500 while the datagram still fitted; once it
// grows, the 12 bytes past 1488 move on. The partial sum of those bytes moves with them.
void cork_move_gap(skbuff *prev, skbuff *skb, unsigned int maxfraglen, int fraggap, u8 *to)
{
    const u32 csum = skb_copy_and_csum_bits(prev, (int)maxfraglen, to, fraggap);
    skb->csum = csum;
    prev->csum = csum_sub(prev->csum, csum);
    // Our own buffer, never shared: trimming it cannot fail.
    WARN_ON(pskb_trim(prev, maxfraglen));
}

// Appends length bytes, transport header included, to the queue. Each round either opens a new
// buffer or fills the last one. transhdrlen is nonzero just for the first buffer; its bytes are
// reserved but not written here. getfrag copies the data, with offset counting the source bytes
// taken so far. On error the buffers queued before stay queued.
int ip6_append_data_core(sock *sk, skb_queue *queue, ip6_cork *cork, page_frag *pfrag, ip_getfrag_fn getfrag,
                         void *from, int length, int transhdrlen, unsigned int flags)
{
    dst *rt = cork->base.route;
    net_device *dev = rt->dev;
    const ipv6_opt_set *opt = cork->opt;
    // The first buffer of a datagram starts with room for the headers
    // that follow a fragment header: pushed in front of the transport
    // header at the end, they must not take the transport header's place.
    int exthdrlen = transhdrlen && opt ? opt->opt_flen : 0;
    net_namespace *net = sock_net(sk);
    unsigned int wmem_alloc_delta = 0;
    int offset = 0;
    int err = 0;

    skbuff *skb = skb_peek_tail(queue);
    // IPsec headers of the route: none are built.
    const int dst_exthdrlen = 0;
    // A segmentation send is held as one large packet, so its buffers are not cut at the path MTU.
    const unsigned int mtu = cork->base.gso_size ? IP6_MAX_MTU : cork->base.fragsize;
    const ip6_cork_geometry g = ip6_cork_geometry_of(mtu, opt, ip6_sk_ignore_df(sk));
    const unsigned int hh_len = ip_ll_reserved_space(dev);

    // A datagram that may not be fragmented only tells its path MTU.
    if ((unsigned int)(cork->base.length + length) > mtu - g.headersize && cork->dontfrag > 0 &&
        (sk->sk_protocol == NEXTHDR_UDP || sk->sk_type == RAW_SOCKET_TYPE)) {
        ipv6_note_local_rxpmtu(sk, &cork->fl6, mtu - g.headersize + (unsigned int)sizeof(ipv6hdr));
        return -EMSGSIZE;
    }
    if ((unsigned int)(cork->base.length + length) > g.maxnonfragsize - g.headersize)
        return -EMSGSIZE;

    // A UDP datagram without extension headers in one buffer leaves its
    // sum to the device when it can; a segmentation send needs that. The
    // other senders over this cork sum their data themselves.
    u8 csummode = ip_summed_none;
    if (transhdrlen && sk->sk_protocol == NEXTHDR_UDP && g.headersize == sizeof(ipv6hdr) &&
        (unsigned int)length <= mtu - g.headersize && (!(flags & MSG_MORE_FLAG) || cork->base.gso_size) &&
        (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)))
        csummode = ip_summed_partial;

    // Counted in advance, because the room of a buffer depends on the total; the error path takes
    // off what was not queued.
    cork->base.length += length;
    while (length > 0) {
        // A datagram that fits the MTU may fill it; beyond that, each buffer ends at maxfraglen to
        // leave 8 bytes for a fragment header. At MTU 1500 without options or trailer, maxfraglen
        // is 1488, so 3008 bytes go out as 1448, 1448 and 112.
        const unsigned int room = ((unsigned int)cork->base.length <= mtu ? mtu : g.maxfraglen);
        int copy = (int)room - (skb ? (int)skb->len : 0);
        if (copy < length)
            copy = (int)g.maxfraglen - (skb ? (int)skb->len : 0);
        if (!skb || copy <= 0) {
            skbuff *skb_prev = skb;
            int fraggap = skb_prev ? (int)skb_prev->len - (int)g.maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            unsigned int datalen = (unsigned int)(length + fraggap);
            if (datalen > room - g.fragheaderlen)
                datalen = g.maxfraglen - g.fragheaderlen - rt->trailer_len;
            const unsigned int fraglen = datalen + g.fragheaderlen;
            unsigned int pagedlen = 0;
            unsigned int alloc_extra = hh_len + (unsigned int)sizeof(frag_hdr) + (unsigned int)dst_exthdrlen;
            if (datalen == (unsigned int)length + (unsigned int)fraggap)
                alloc_extra += rt->trailer_len;
            const bool sg = dev->features & NETIF_F_SG;
            unsigned int alloclen;
            // Without scatter-gather later sends can go nowhere but into the linear tailroom, so
            // the whole MTU is allocated when more is announced. With it, a large buffer gets a
            // short linear part and pagedlen is left for page fragments.
            if ((flags & MSG_MORE_FLAG) && !sg)
                alloclen = mtu;
            else if (fraglen + alloc_extra < CORK6_LINEAR_LIMIT || !sg)
                alloclen = fraglen;
            else {
                alloclen = fraglen < CORK6_PAGED_HEAD ? fraglen : CORK6_PAGED_HEAD;
                pagedlen = fraglen - alloclen;
            }
            alloclen += alloc_extra;
            // The room for the transport header is what its length says.
            if ((int)datalen - transhdrlen - fraggap - (int)pagedlen < 0) {
                err = -EINVAL;
                goto error;
            }
            // The first buffer may wait for send space. Later ones do not wait and may go up to
            // twice the send buffer, counting the charges collected here but not yet added to the
            // socket.
            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, alloclen, (flags & MSG_DONTWAIT_FLAG) != 0, &err);
            } else {
                skb = nullptr;
                if ((unsigned int)refcount_read(&sk->sk_wmem_alloc) + wmem_alloc_delta <=
                    2u * (unsigned int)sk->sk_sndbuf)
                    skb = alloc_skb(alloclen, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
            }
            if (!skb)
                goto error;
            skb->ip_summed = csummode;
            skb->csum = 0;
            // Room for the fragment header the datagram may need.
            skb_reserve(skb, (int)(hh_len + sizeof(frag_hdr) + (unsigned int)dst_exthdrlen));
            u8 *data = static_cast<u8 *>(skb_put(skb, fraglen - pagedlen));
            skb_set_network_header(skb, exthdrlen);
            data += g.fragheaderlen;
            skb->trans_hdr = (u16)(skb->net_hdr + g.fragheaderlen);
            if (fraggap) {
                cork_move_gap(skb_prev, skb, g.maxfraglen, fraggap, data + transhdrlen);
                data += fraggap;
            }
            copy = (int)datalen - transhdrlen - fraggap - (int)pagedlen;
            if (copy > 0 && getfrag(from, reinterpret_cast<char *>(data + transhdrlen), offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }
            offset += copy;
            // The gap is not taken off, since an earlier round or send already counted it. The
            // bytes of pagedlen stay in length, so the next rounds append them.
            length -= copy + transhdrlen;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = ip_summed_none;
            skb_sinfo(skb)->txflags = cork->base.tx_flags;
            cork->base.tx_flags = 0;
            // sock_alloc_send_skb() has charged its buffer already. The others get the destructor
            // here, and their charge is collected and added to the socket once at the end, on the
            // error path too, because their release gives it back.
            if (!skb->destructor) {
                skb->destructor = sock_wfree;
                skb->sk = sk;
                wmem_alloc_delta += skb->charged_size;
            }
            __skb_queue_tail(queue, skb);
            continue;
        }
        if (copy > length)
            copy = length;
        if (!(dev->features & NETIF_F_SG) || skb_tailroom(skb) >= (unsigned int)copy) {
            if (skb_tailroom(skb) < (unsigned int)copy) {
                err = -EINVAL;
                goto error;
            }
            const unsigned int off = skb->len;
            if (getfrag(from, static_cast<char *>(skb_put(skb, (unsigned int)copy)), offset, copy, (int)off, skb) < 0) {
                skb_trim(skb, off);
                err = -EFAULT;
                goto error;
            }
        } else {
            copy = ip_append_page_frag(sk, pfrag, skb, getfrag, from, offset, copy);
            if (copy < 0) {
                err = copy;
                goto error;
            }
            wmem_alloc_delta += (unsigned int)copy;
        }
        offset += copy;
        length -= copy;
    }
    if (wmem_alloc_delta)
        refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
    return 0;

error:
    // length is now what was not taken, so the cork again counts what the queue holds.
    cork->base.length -= length;
    ip6_stats_inc(net, route_idev(rt), IPSTATS_MIB_OUTDISCARDS);
    if (wmem_alloc_delta)
        refcount_add((int)wmem_alloc_delta, &sk->sk_wmem_alloc);
    return err;
}

// Joins the queued buffers into one packet, the later ones as the fragment list of the first, and
// writes the headers from the cork. An empty queue gives null. The cork is released in either
// case, so the next send starts a new datagram.
skbuff *ip6_make_skb_from_queue(sock *sk, skb_queue *queue, ip6_cork *cork)
{
    net_namespace *net = sock_net(sk);
    const ipv6_sock_info *np = inet6_sk(sk);
    dst *rt = cork->base.route;
    ipv6_flow_key *fl6 = &cork->fl6;
    ipv6_opt_set *opt = cork->opt;

    skbuff *skb = __skb_dequeue(queue);
    if (skb) {
        skbuff **tail_skb = &skb_sinfo(skb)->fraglist;
        if (skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        skbuff *tmp;
        while ((tmp = __skb_dequeue(queue)) != nullptr) {
            // Strips the header room, the same size in every buffer, so that the list holds
            // payload alone. It becomes the headroom that ip6_fraglist_prepare() later fills.
            __skb_pull(tmp, (unsigned int)(skb->trans_hdr - skb->net_hdr));
            *tail_skb = tmp;
            tail_skb = &tmp->next;
            skb->len += tmp->len;
            skb->paged_len += tmp->len;
            // The head carries the whole charge from here; clearing the destructor keeps it from
            // being returned twice.
            skb->charged_size += tmp->charged_size;
            tmp->destructor = nullptr;
            tmp->sk = nullptr;
        }
        *tail_skb = nullptr;
        skb->df_ignore = ip6_sk_ignore_df(sk);

        // From the network header to the transport data, then the
        // headers in front of it.
        __skb_pull(skb, (unsigned int)(skb->trans_hdr - skb->net_hdr));
        u8 proto = fl6->flowi6_proto;
        in6_addr final_dst;
        ipv6_addr_copy(final_dst.s6_addr, fl6->daddr);
        in6_addr *daddr = &final_dst;
        in6_addr saddr;
        ipv6_addr_copy(saddr.s6_addr, fl6->saddr);
        // Headers are pushed from the payload outwards, so the fragmentable ones go first. Each
        // step leaves in proto the type of the outermost header so far. The addresses are local
        // copies, as the options may point daddr elsewhere.
        if (opt && opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt && opt->opt_nflen)
            ipv6_push_unfragmentable_opts(skb, opt, &proto, &daddr, &saddr);
        skb_push(skb, sizeof(ipv6hdr));
        skb_reset_network_header(skb);
        ipv6hdr *hdr = ipv6_hdr(skb);
        const __be32 label = ip6_make_flowlabel(net, fl6->flowlabel, ip6_autoflowlabel(np), fl6);
        // Version 6 takes the top 4 bits, the class the next 8 and the label the low 20: class
        // 0xb8 with label 0 gives 0x6b800000.
        const u32 word = (6u << 28) | ((u32)cork->tclass << 20) | (be32_to_cpu(label) & 0xfffff);
        put_unaligned<u32>(cpu_to_be32(word), hdr);
        int hlimit = cork->hop_limit;
        // The send's own value wins, then the socket's for multicast or unicast, then the route's.
        if (hlimit < 0) {
            hlimit = ipv6_addr_is_multicast(daddr) ? np->mcast_hops : np->hop_limit;
            if (hlimit < 0)
                hlimit = ip6_dst_hoplimit(rt);
        }
        hdr->hop_limit = (u8)hlimit;
        hdr->nexthdr = proto;
        ipv6_addr_copy(hdr->saddr.s6_addr, fl6->saddr);
        ipv6_addr_copy(hdr->daddr.s6_addr, daddr->s6_addr);

        skb->priority = (u32)cork->base.priority;
        skb->mark = cork->base.mark;
        skb->tstamp = cork->base.transmit_time;
        // The route moves from the cork to the packet.
        cork->base.route = nullptr;
        skb_dst_set(skb, rt);
        if (proto == NEXTHDR_ICMP) {
            const u8 type = sk->sk_type == RAW_SOCKET_TYPE ? (u8)(fl6->uli.ports.sport & 0xff)
                                                           : *skb_transport_header(skb);
            icmp6_type_stats_inc(net, route_idev(rt), type, true);
            icmp6_stats_inc(net, route_idev(rt), ICMP6_MIB_OUTMSGS);
        }
    }
    ip6_cork_release(sk, cork);
    return skb;
}

void ip6_flush_queue(sock *sk, skb_queue *queue, ip6_cork *cork)
{
    skbuff *skb;
    while ((skb = skb_dequeue_tail(queue)) != nullptr) {
        if (skb_dst(skb))
            ip6_stats_inc(sock_net(sk), route_idev(skb_dst(skb)), IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
    }
    ip6_cork_release(sk, cork);
}

} // namespace

// From IPV6_PMTUDISC_PROBE upwards the learned path MTU is ignored and the device's is used. A
// nonzero frag_size can lower the result but not raise it.
unsigned int ip6_cork_mtu(const sock *sk, const dst *rt)
{
    const ipv6_sock_info *np = inet6_sk(sk);
    unsigned int mtu = np->pmtudisc >= IPV6_PMTUDISC_PROBE ? READ_ONCE(rt->dev->mtu) : ipv6_route_mtu(rt);
    if (np->frag_size && (unsigned int)np->frag_size < mtu)
        mtu = (unsigned int)np->frag_size;
    return mtu;
}

// For MTU 1500 without options: fragheaderlen 40, maxfraglen (1460 rounded down to 1456) + 40 - 8
// = 1488, headersize 40. The largest datagram is 1500 bytes, or 40 + 65535 when the MTU may be
// ignored. mtu must exceed fragheaderlen, or the unsigned difference wraps.
ip6_cork_geometry ip6_cork_geometry_of(unsigned int mtu, const ipv6_opt_set *opt, bool ignore_df)
{
    ip6_cork_geometry g;
    const unsigned int nflen = opt ? opt->opt_nflen : 0, flen = opt ? opt->opt_flen : 0;
    g.fragheaderlen = (unsigned int)sizeof(ipv6hdr) + nflen;
    g.maxfraglen = ((mtu - g.fragheaderlen) & ~7u) + g.fragheaderlen - (unsigned int)sizeof(frag_hdr);
    g.headersize = (unsigned int)sizeof(ipv6hdr) + nflen + flen;
    g.maxnonfragsize = ignore_df ? (unsigned int)sizeof(ipv6hdr) + IPV6_MAXPLEN : mtu;
    return g;
}

// An empty write queue starts a new datagram and sets up the socket's cork; later sends reuse it,
// and their ipc6, fl6 and rt are not looked at. Queue and cork are shared state, so callers must
// not run at the same time on one socket. ip6_flush_pending_frames() drops what a failed append
// leaves behind.
int ip6_append_data(sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen, ipcm6_cookie *ipc6,
                    ipv6_flow_key *fl6, dst *rt, unsigned int flags)
{
    ipv6_sock_info *np = inet6_sk(sk);
    if (flags & MSG_PROBE_FLAG)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        const int err = ip6_cork_setup(sk, &np->cork, ipc6, rt, fl6);
        if (err) {
            ip6_cork_release(sk, &np->cork);
            return err;
        }
        // Room for the headers that follow a fragment header.
        const int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
        length += exthdrlen;
        transhdrlen += exthdrlen;
    } else {
        transhdrlen = 0;
    }
    return ip6_append_data_core(sk, &sk->sk_write_queue, &np->cork, sk_page_frag_of(sk), getfrag, from, length,
                                transhdrlen, flags);
}

// Builds a datagram in one go on a private queue, leaving the socket's write queue alone. The
// caller gets a packet, an error pointer, or null for a probe or when nothing was queued. The cork
// is cleared first, because a failed setup releases whatever it finds there.
skbuff *ip6_build_datagram(sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                           ipcm6_cookie *ipc6, ipv6_flow_key *fl6, dst *rt, unsigned int flags, ip6_cork *cork)
{
    if (flags & MSG_PROBE_FLAG)
        return nullptr;
    skb_queue queue;
    skb_queue_head_init(&queue);
    ipv6_record_clear(cork);
    int err = ip6_cork_setup(sk, cork, ipc6, rt, fl6);
    if (err) {
        ip6_cork_release(sk, cork);
        return ERR_PTR<skbuff>(err);
    }
    const int exthdrlen = ipc6->opt ? ipc6->opt->opt_flen : 0;
    err = ip6_append_data_core(sk, &queue, cork, &get_current()->task_frag, getfrag, from, length + exthdrlen,
                               transhdrlen + exthdrlen, flags);
    if (err) {
        ip6_flush_queue(sk, &queue, cork);
        return ERR_PTR<skbuff>(err);
    }
    return ip6_make_skb_from_queue(sk, &queue, cork);
}

skbuff *ip6_cork_finish(sock *sk) { return ip6_make_skb_from_queue(sk, &sk->sk_write_queue, &inet6_sk(sk)->cork); }

// net and idev are read first, since ip6_local_out() takes the packet. A positive result is a
// queueing verdict: congestion notified becomes 0, any other -ENOBUFS.
int ip6_send_datagram(skbuff *skb)
{
    net_namespace *net = dev_net(skb_dst(skb)->dev);
    inet6_dev *idev = route_idev(skb_dst(skb));
    int err = ip6_local_out(net, skb->sk, skb);
    if (err) {
        // Congestion notified still means sent.
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            ip6_stats_inc(net, idev, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

int ip6_push_pending_frames(sock *sk)
{
    skbuff *skb = ip6_cork_finish(sk);
    if (!skb)
        return 0;
    return ip6_send_datagram(skb);
}

void ip6_flush_pending_frames(sock *sk) { ip6_flush_queue(sk, &sk->sk_write_queue, &inet6_sk(sk)->cork); }

