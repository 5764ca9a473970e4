// The IPsec output path: a packet routed through a bundle gets each
// state's mode encapsulation and transform, outermost entry first; after
// a tunnel group it passes the family's local-out and post-routing hooks.
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/dev_path.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <morvu/timekeeping.h>
#include <net/sock.h>
#include <net/nf_conntrack.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/hardirq.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Carries out the IPsec part of sending: xfrm_output clears the packet's control block, splits GSO
// packets or completes the checksum, and hands over to xfrm_output_resume. That function
// alternates between xfrm_output_one, which applies consecutive states and moves the packet to
// each child route, and the netfilter hooks. For tunnel and BEET modes the extract functions first
// save the inner header's fields in the mode control block, from which the encap functions build
// the outer header in the headroom. A transform returning -EINPROGRESS keeps the packet until
// xfrm_output_resume is called with its result.
static int xfrm_skb_check_space(skbuff *skb)
{
    const dst *d = skb_dst(skb);
    const net_device *dev = d->dev;
    // Rounds down to 16 and adds 16, so the result exceeds the sum: 14 gives 16, and 16 gives 32.
    // With header_len 60, reserved 16 and headroom 64, nhead is 12.
    const int reserved = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
    int nhead = (int)d->header_len + reserved - (int)skb_headroom(skb);
    int ntail = (int)dev->needed_tailroom - (int)skb_tailroom(skb);
    if (nhead <= 0 && ntail <= 0)
        return 0;
    return pskb_expand_head(skb, nhead > 0 ? nhead : 0, ntail > 0 ? ntail : 0, GFP_ATOMIC);
}

// Does nothing for other protocols, or for an IPv6 packet whose socket is missing or not IPv6. The
// IPv4 branch does not look at the socket; the callers here test it first.
void xfrm_local_error(skbuff *skb, int mtu)
{
    unsigned int family;
    if (skb->protocol == cpu_to_be16(0x0800))
        family = 2;
    else if (skb->protocol == cpu_to_be16(0x86DD) && skb->sk && skb->sk->sk_family == 10)
        family = 10;
    else
        return;
    const xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get_rcu(family);
    if (afinfo && afinfo->local_error)
        afinfo->local_error(skb, (u32)mtu);
}

// The inner header's fields for the outer header, after the size check.
static int xfrm4_extract_output(xfrm_state *x, skbuff *skb)
{
    const iphdr *h = ip_hdr(skb);
    // The mask covers the more-fragments bit and the offset but not DF, so it matches first,
    // middle and last fragments alike.
    if (x->outer_mode.encap == XFRM_MODE_BEET && (ip_frag_word(h) & 0x3fff)) {
        if (net_ratelimit())
            printk(KERN_WARNING "BEET mode doesn't support inner IPv4 fragments\n");
        return -EAFNOSUPPORT;
    }
    // The flag is set once an IPv4 outer header has been chosen, so a later layer does not repeat
    // the check on a packet that has already grown.
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TUNNEL_SIZE) && (ip_frag_word(h) & IP_DF) && !skb->df_ignore) {
        const u32 mtu = dst_mtu(skb_dst(skb));
        // A GSO packet may exceed the MTU as a whole; what counts is the size of the segments it
        // will become.
        const bool too_big = skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, mtu) : skb->len > mtu;
        if (too_big) {
            skb->protocol = cpu_to_be16(0x0800);
            // A local sender is told through its socket; for a forwarded packet, ICMP type 3 code
            // 4, fragmentation needed, carries the MTU to the source.
            if (skb->sk)
                xfrm_local_error(skb, (int)mtu);
            else
                __icmp_send(skb, 3, 4, cpu_to_be32(mtu), &IPCB(skb)->opt);
            return -EMSGSIZE;
        }
    }
    xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    mc->protocol = h->protocol;
    mc->ihl = 20;
    mc->id = h->id;
    mc->frag_off = h->frag_off;
    mc->tos = h->tos;
    mc->ttl = h->ttl;
    mc->optlen = (u8)(ip_hdr_ihl(h) * 4 - 20);
    memset(mc->flow_lbl, 0, 3);
    return 0;
}

static int xfrm6_extract_output(skbuff *skb)
{
    const ipv6hdr *h = ipv6_hdr(skb);
    if (!skb->df_ignore) {
        dst *d = skb_dst(skb);
        u32 mtu = dst_mtu(d);
        // 1280 is the smallest MTU IPv6 allows, so no lower value is reported.
        if (mtu < 1280)
            mtu = 1280;
        const bool too_big = skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, mtu) : skb->len > mtu;
        if (too_big) {
            skb->dev = d->dev;
            skb->protocol = cpu_to_be16(0x86DD);
            if (xfrm6_sk_dontfrag(skb->sk))
                xfrm6_local_rxpmtu_report(skb, mtu);
            else if (skb->sk)
                xfrm_local_error(skb, (int)mtu);
            else
                icmp6_send(skb, 2, 0, mtu, nullptr, nullptr);
            return -EMSGSIZE;
        }
    }
    xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    mc->protocol = h->nexthdr;
    mc->ihl = 40;
    mc->id = 0;
    // IPv6 packets are not fragmented by routers, so an IPv4 outer header built from these fields
    // gets DF unless the state disables path MTU discovery.
    mc->frag_off = cpu_to_be16(IP_DF);
    mc->tos = (u8)(((h->version_tclass & 0x0f) << 4) | (h->flow_lbl[0] >> 4));
    mc->ttl = h->hop_limit;
    mc->optlen = 0;
    mc->flow_lbl[0] = h->flow_lbl[0] & 0x0f;
    mc->flow_lbl[1] = h->flow_lbl[1];
    mc->flow_lbl[2] = h->flow_lbl[2];
    return 0;
}

static int xfrm_inner_extract_output(xfrm_state *x, skbuff *skb)
{
    unsigned int family = x->inner_mode.family;
    // A state without a selector family can carry both families; a route of the other family than
    // the state's own selects the second inner mode.
    if (!x->sel.family && x->has_inner_iaf && skb_dst(skb)->ops->family != x->props.family)
        family = x->inner_mode_iaf.family;
    switch (family) {
    case 2:
        return xfrm4_extract_output(x, skb);
    case 10:
        return xfrm6_extract_output(skb);
    default:
        return -EAFNOSUPPORT;
    }
}

static u8 xfrm_outer_tos(const xfrm_state *x, u8 inner_tos)
{
    u8 tos = (x->props.extra_flags & 1) ? 0 : (u8)(inner_tos & 0xfc);
    u8 ecn = inner_tos & 3;
    // A congestion mark already on the inner packet goes out as merely ECN-capable, so a mark the
    // far end finds was set inside the tunnel: 0xBB becomes 0xB8 | 2 = 0xBA.
    if (ecn == 3)
        ecn = 2;
    if (x->props.flags & 1)
        ecn = 0;
    return (u8)(tos | ecn);
}

static int xfrm4_tunnel_encap_add(xfrm_state *x, skbuff *skb)
{
    const dst *d = skb_dst(skb);
    skb_reset_inner_headers(skb);
    // Only the header offsets move into the headroom; data stays at the inner header.
    skb_set_network_header(skb, -x->props.header_len);
    // Offset 9 is the IPv4 protocol byte, so mac_hdr marks the next-protocol field, not a link
    // header. The IPv6 functions use offset 6 for the same purpose.
    skb->mac_hdr = (u16)(skb->net_hdr + 9);
    skb->trans_hdr = (u16)(skb->net_hdr + 20);
    iphdr *top = ip_hdr(skb);
    const xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    top->version_ihl = 0x45;
    top->protocol = d->ops->family == 10 ? 41 : 4;
    top->tos = xfrm_outer_tos(x, mc->tos);
    top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (u16)(mc->frag_off & cpu_to_be16(IP_DF));
    top->ttl = (u8)ip_select_ttl(nullptr, xfrm_dst_child(d));
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    // The final length is not known until the transform has run, so length and checksum stay zero
    // here.
    top->check = 0;
    top->tot_len = 0;
    // Each segment of a GSO packet needs its own identification, so that many are reserved.
    ip_select_ident_segs(dev_net(d->dev), skb, nullptr, skb_is_gso(skb) ? skb_sinfo(skb)->gso_segs : 1);
    return 0;
}

static int xfrm4_beet_encap_add(xfrm_state *x, skbuff *skb)
{
    const xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    const int optlen = mc->optlen;
    // Size of the pseudo-header with padding, which keeps it plus the options a multiple of 8: 12
    // option bytes need 4, 8 need 8, and none need 0.
    int hdrlen = optlen ? 8 - (optlen & 4) : 0;
    skb_set_network_header(skb, -x->props.header_len - hdrlen + (mc->ihl - 20));
    // Unless the selector is IPv6, the header sits 8 bytes further on, 8 being the largest hdrlen.
    if (x->sel.family != 10)
        skb->net_hdr = (u16)(skb->net_hdr + 8);
    skb->mac_hdr = (u16)(skb->net_hdr + 9);
    skb->trans_hdr = (u16)(skb->net_hdr + 20);
    // Drops the inner fixed header but keeps hdrlen bytes of it for the pseudo-header. With ihl 20
    // and hdrlen 4 it pulls 16, so the pseudo-header overwrites the last 4 bytes, right before the
    // options. The old fields must already be in the control block.
    __skb_pull(skb, (unsigned int)(mc->ihl - hdrlen));
    if (optlen) {
        u8 *ph = skb->data;
        const int pad = 4 - (optlen & 4);
        ph[0] = mc->protocol;
        ph[1] = (u8)(optlen / 8);
        ph[2] = (u8)pad;
        ph[3] = 0;
        // The padding value 1 is the IPv4 no-operation option.
        memset(ph + 4, 1, (size_t)pad);
    }
    iphdr *top = ip_hdr(skb);
    top->version_ihl = 0x45;
    top->tos = mc->tos;
    top->id = mc->id;
    top->frag_off = mc->frag_off;
    top->ttl = mc->ttl;
    top->protocol = optlen ? 94 : mc->protocol;
    top->saddr = x->props.saddr.a4;
    top->daddr = x->id.daddr.a4;
    top->check = 0;
    top->tot_len = 0;
    return 0;
}

// The addresses come from the state, and payload_len stays zero because the transform still
// changes the size.
static void xfrm6_write_top(const xfrm_state *x, ipv6hdr *top, u8 tclass, const u8 *flow_lbl, u8 nexthdr,
                            u8 hop_limit)
{
    top->version_tclass = (u8)(0x60 | (tclass >> 4));
    top->flow_lbl[0] = (u8)(((tclass & 0x0f) << 4) | (flow_lbl[0] & 0x0f));
    top->flow_lbl[1] = flow_lbl[1];
    top->flow_lbl[2] = flow_lbl[2];
    top->payload_len = 0;
    top->nexthdr = nexthdr;
    top->hop_limit = hop_limit;
    memcpy(top->saddr.s6_addr, x->props.saddr.bytes, 16);
    memcpy(top->daddr.s6_addr, x->id.daddr.bytes, 16);
}

static int xfrm6_tunnel_encap_add(xfrm_state *x, skbuff *skb)
{
    dst *d = skb_dst(skb);
    skb_reset_inner_headers(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_hdr = (u16)(skb->net_hdr + 6);
    skb->trans_hdr = (u16)(skb->net_hdr + 40);
    const xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    dst *child = xfrm_dst_child(d);
    // Without a child route the inner packet's own hop limit is used.
    const u8 hop_limit = (u8)(child ? ip6_dst_hoplimit(child) : mc->ttl);
    xfrm6_write_top(x, ipv6_hdr(skb), xfrm_outer_tos(x, mc->tos), mc->flow_lbl,
                    d->ops->family == 2 ? 4 : 41, hop_limit);
    return 0;
}

static int xfrm6_beet_encap_add(xfrm_state *x, skbuff *skb)
{
    const xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    const int optlen = mc->optlen;
    int hdrlen = optlen ? 8 - (optlen & 4) : 0;
    skb_set_network_header(skb, -x->props.header_len - hdrlen);
    if (x->sel.family != 10)
        skb->net_hdr = (u16)(skb->net_hdr + 8);
    skb->mac_hdr = (u16)(skb->net_hdr + 6);
    skb->trans_hdr = (u16)(skb->net_hdr + 40);
    __skb_pull(skb, (unsigned int)(mc->ihl - hdrlen));
    if (optlen) {
        u8 *ph = skb->data;
        const int pad = 4 - (optlen & 4);
        ph[0] = mc->protocol;
        ph[1] = (u8)(optlen / 8);
        ph[2] = (u8)pad;
        ph[3] = 0;
        memset(ph + 4, 1, (size_t)pad);
    }
    xfrm6_write_top(x, ipv6_hdr(skb), mc->tos, mc->flow_lbl, optlen ? 94 : mc->protocol, mc->ttl);
    return 0;
}

// The transform's headers go after the ones that stay in front of it.
static int xfrm6_transport_output(xfrm_state *x, skbuff *skb, bool route_opt)
{
    if (!route_opt)
        skb->inner_trans_hdr = skb->trans_hdr;
    u8 *prevhdr = nullptr;
    // n is the length of the headers that stay in front, and prevhdr points at the next-header
    // byte that leads to the transform. A type may supply its own rule for where that split lies.
    const int n = x->type && x->type->hdr_offset ? x->type->hdr_offset(x, skb, &prevhdr)
                                                 : ip6_find_1stfragopt(skb, &prevhdr);
    if (n < 0)
        return n;
    u8 *old = skb_network_header(skb);
    // The byte's position after the move below, which shifts the headers down by header_len.
    skb->mac_hdr = (u16)((prevhdr - skb->head) - x->props.header_len);
    skb_set_network_header(skb, -x->props.header_len);
    skb->trans_hdr = (u16)(skb->net_hdr + n);
    __skb_pull(skb, (unsigned int)n);
    // With data at offset 100, n 40 and header_len 24, the headers move to 76 and end at 116,
    // while data now starts at 140: the 24 bytes between are for the transform.
    memmove(skb_network_header(skb), old, (size_t)n);
    if (route_opt)
        x->lastused = ktime_get_real_seconds();
    return 0;
}

static int xfrm4_transport_output(xfrm_state *x, skbuff *skb)
{
    const int ihl = (int)ip_hdrlen(skb);
    skb->inner_trans_hdr = skb->trans_hdr;
    u8 *old = skb_network_header(skb);
    skb_set_network_header(skb, -x->props.header_len);
    skb->mac_hdr = (u16)(skb->net_hdr + 9);
    skb->trans_hdr = (u16)(skb->net_hdr + ihl);
    __skb_pull(skb, (unsigned int)ihl);
    // The ranges overlap when header_len is smaller than ihl, hence memmove.
    memmove(skb_network_header(skb), old, (size_t)ihl);
    return 0;
}

static int xfrm_outer_mode_output(xfrm_state *x, skbuff *skb)
{
    switch (x->outer_mode.encap) {
    case XFRM_MODE_TRANSPORT:
        if (x->outer_mode.family == 2)
            return xfrm4_transport_output(x, skb);
        if (x->outer_mode.family == 10)
            return xfrm6_transport_output(x, skb, false);
        return -EOPNOTSUPP;
    case XFRM_MODE_ROUTEOPTIMIZATION:
        if (x->outer_mode.family == 10)
            return xfrm6_transport_output(x, skb, true);
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET: {
        int err = xfrm_inner_extract_output(x, skb);
        if (err)
            return err;
        if (x->outer_mode.family == 2) {
            // Set after the extraction, so this layer's own size check has already run.
            IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;
            skb->protocol = cpu_to_be16(0x0800);
            return x->outer_mode.encap == XFRM_MODE_TUNNEL ? xfrm4_tunnel_encap_add(x, skb)
                                                           : xfrm4_beet_encap_add(x, skb);
        }
        if (x->outer_mode.family == 10) {
            // Has the same effect for later layers: both extract functions skip the size check
            // when it is set.
            skb->df_ignore = 1;
            skb->protocol = cpu_to_be16(0x86DD);
            return x->outer_mode.encap == XFRM_MODE_TUNNEL ? xfrm6_tunnel_encap_add(x, skb)
                                                           : xfrm6_beet_encap_add(x, skb);
        }
        return -EOPNOTSUPP;
    }
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
}

int pktgen_xfrm_outer_mode_output(xfrm_state *x, skbuff *skb) { return xfrm_outer_mode_output(x, skb); }

static void xfrm_ct_reset(skbuff *skb)
{
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
}

// One pass: the states up to and including a tunnel-mode one.
static int xfrm_output_one(skbuff *skb, int err)
{
    dst *d = skb_dst(skb);
    xfrm_state *x = dst_xfrm(d);
    // A positive err starts the current state from the top; 0 or a negative value is the result of
    // a transform that finished asynchronously, so its encapsulation and accounting are not
    // repeated.
    if (err <= 0)
        goto resume;
    do {
        // Must come before the mode output, which writes headers into the headroom without
        // checking it.
        err = xfrm_skb_check_space(skb);
        if (err)
            goto error_nolock;
        skb->mark = (skb->mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
        err = xfrm_outer_mode_output(x, skb);
        if (err)
            goto error_nolock;
        local_bh_disable();
        spin_lock(&x->lock);
        // Validity, expiry, sequence handling and the byte counts share one lock hold, so another
        // sender cannot change the state in between.
        if (x->km.state != XFRM_STATE_VALID) {
            err = -EINVAL;
            goto error;
        }
        err = xfrm_state_check_expire(x);
        if (err)
            goto error;
        err = x->repl->overflow(x, skb);
        if (err)
            goto error;
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock(&x->lock);
        local_bh_enable();
        if (!skb_dst_force(skb)) {
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        skb->encapsulation = 0;
        err = x->type->output(x, skb);
        // The packet now belongs to the transform and must be neither touched nor freed here.
        if (err == -EINPROGRESS)
            return err;
    resume:
        if (err)
            goto error_nolock;
        d = skb_dst(skb);
        {
            dst *child = xfrm_dst_child(d);
            if (!child) {
                err = -EHOSTUNREACH;
                goto error_nolock;
            }
            // The old route may hold the last reference to its child, so the child is held before
            // the old one is dropped.
            dst_hold(child);
            skb_dst_drop(skb);
            skb_dst_set(skb, child);
            d = child;
        }
        // A pass ends when no state is left or the next one is a tunnel, which then begins the
        // following pass. Transport, tunnel, transport runs as one state and then two.
        x = dst_xfrm(d);
    } while (x && !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL));
    return 0;

error:
    spin_unlock(&x->lock);
        local_bh_enable();
error_nolock:
    // The packet is freed on every error that reaches here, so callers must not free it again.
    kfree_skb(skb);
    return err;
}

int xfrm_output_resume(sock *sk, skbuff *skb, int err)
{
    // Read once up front, because each pass replaces the route.
    const xfrm_state *x0 = dst_xfrm(skb_dst(skb));
    net_namespace *net = x0 ? x0->xs_net : dev_net(skb_dst(skb)->dev);
    while ((err = xfrm_output_one(skb, err)) == 0) {
        xfrm_ct_reset(skb);
        dst *d = skb_dst(skb);
        err = d->ops->local_out(net, sk, skb);
        // Only 1 means carry on here; with other values the packet has been dropped or taken over.
        if (err != 1)
            return err;
        // Read again, since the hooks can reroute the packet.
        d = skb_dst(skb);
        if (!d->xfrm)
            return d->output(net, sk, skb);
        const u8 pf = d->ops->family == 2 ? NFPROTO_IPV4 : d->ops->family == 10 ? NFPROTO_IPV6 : 0;
        if (!pf) {
            WARN_ON_ONCE(1);
            err = 1;
            continue;
        }
        // If a hook holds the packet, it goes on later through xfrm_output_continue. Otherwise err
        // is 1 here, which makes the next pass start a fresh state.
        err = nf_hook(pf, NF_INET_POST_ROUTING, net, sk, skb, nullptr, d->dev, xfrm_output_continue);
        if (err != 1)
            return err;
    }
    // A packet still being transformed counts as sent for the caller.
    if (err == -EINPROGRESS)
        err = 0;
    return err;
}

int xfrm_output_continue(net_namespace *, sock *sk, skbuff *skb) { return xfrm_output_resume(sk, skb, 1); }

static int xfrm_output_gso(sock *sk, skbuff *skb)
{
    // A feature set of 0 asks for complete segmentation in software. The original is freed whether
    // or not this succeeds, and a null result, meaning nothing to split, becomes -EINVAL.
    skbuff *segs = __skb_gso_segment(skb, 0, true);
    kfree_skb(skb);
    if (IS_ERR(segs))
        return (int)PTR_ERR(segs);
    if (!segs)
        return -EINVAL;
    while (segs) {
        skbuff *nskb = segs->next;
        // Detached first, because each segment travels and is freed on its own.
        segs->next = nullptr;
        int err = xfrm_output_resume(sk, segs, 1);
        if (err) {
            // The failed segment has already been disposed of, so only the ones not yet sent are
            // freed.
            kfree_skb_list(nskb);
            return err;
        }
        segs = nskb;
    }
    return 0;
}

int xfrm_output(sock *sk, skbuff *skb)
{
    // The route must carry a state, as x is used without a check.
    xfrm_state *x = dst_xfrm(skb_dst(skb));
    if (x->outer_mode.family == 2) {
        // Clearing also removes an old IPSKB_XFRM_TUNNEL_SIZE, which would suppress the size
        // check.
        memset(IPCB(skb), 0, sizeof(ipv4_skb_cb));
        IPCB(skb)->flags |= IPSKB_XFRM_TRANSFORMED;
    } else {
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
    }
    // A path recorded on input must not be taken for this packet's outgoing processing.
    secpath_reset(skb);
    if (skb_is_gso(skb))
        return xfrm_output_gso(sk, skb);
    // Once the payload is transformed the device can no longer fill in the inner checksum, so it
    // is completed first.
    if (skb->ip_summed == ip_summed_partial) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output_resume(sk, skb, 1);
}
