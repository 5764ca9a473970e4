// The IPsec input path: a received ESP, AH or IP-compression packet is
// matched to its association, replay-checked, handed to the transform
// type, stripped of its mode's encapsulation and recorded in the packet's
// security path, once per nested header.
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <net/net_core_sysctl.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/ethernet.h>
#include <net/nf_conntrack.h>
#include <morvu/netdevice.h>
#include <morvu/interrupt.h>
#include <morvu/hardirq.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

// ---------------------------------------------------------------------------
// Security paths

sec_path *secpath_set(skbuff *skb)
{
    // The bit is read before skb_ext_add, so a path already on the packet keeps its recorded
    // states and counters, while a newly added one starts out zeroed.
    const bool had = skb->ext_active & (1u << skb_ext_sec_path);
    auto *sp = static_cast<sec_path *>(skb_ext_add(skb, skb_ext_sec_path));
    if (!sp)
        return nullptr;
    if (!had) {
        sp->len = 0;
        sp->olen = 0;
        sp->verified_cnt = 0;
        memset(sp->xvec, 0, sizeof(sp->xvec));
    }
    return sp;
}

// Returns 0 with spi and seq filled in, 1 for a protocol other than these three, and -EINVAL when
// the header cannot be pulled. xfrm_input relies on the difference: after a transform, 1 ends its
// loop normally while a negative value drops the packet.
int xfrm_parse_spi(skbuff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
    unsigned int len, spi_off, seq_off;
    switch (nexthdr) {
    case IPPROTO_ESP_X:
        len = 8;
        spi_off = 0;
        seq_off = 4;
        break;
    case IPPROTO_AH_X:
        len = 12;
        spi_off = 4;
        seq_off = 8;
        break;
    case IPPROTO_COMP_X: {
        const unsigned int off = (unsigned int)skb_transport_offset(skb);
        if ((int)off < 0 || !skb_may_pull(skb, off + 4))
            return -EINVAL;
        // IPComp carries a 16-bit identifier in bytes 2 and 3, widened here to a 32-bit SPI: bytes
        // 0x12 0x34 become 0x00001234 in network order. It has no sequence number, so seq is 0.
        const u8 *h = skb_transport_header(skb);
        *spi = cpu_to_be32(((u32)h[2] << 8) | h[3]);
        *seq = 0;
        return 0;
    }
    default:
        return 1;
    }
    const int off = skb_transport_offset(skb);
    if (off < 0 || !skb_may_pull(skb, (unsigned int)off + len))
        return -EINVAL;
    // Taken only after skb_may_pull, which can move the packet's head and leave an earlier pointer
    // stale.
    const u8 *h = skb_transport_header(skb);
    memcpy(spi, h + spi_off, 4);
    memcpy(seq, h + seq_off, 4);
    return 0;
}

// ---------------------------------------------------------------------------
// Family records

static constinit const xfrm_input_afinfo *xfrm_input_afinfo_table[2][11] = {};

// There is one slot per family in each of two rows, chosen by is_ipip; a taken slot gives -EEXIST
// and keeps its record. The table stores the caller's pointer, so the record must outlive its
// registration.
int xfrm_input_register_afinfo(const xfrm_input_afinfo *afinfo)
{
    if (WARN_ON(afinfo->family > 10))
        return -EAFNOSUPPORT;
    const xfrm_input_afinfo **slot = &xfrm_input_afinfo_table[afinfo->is_ipip ? 1 : 0][afinfo->family];
    local_bh_disable();
    int err = 0;
    if (*slot)
        err = -EEXIST;
    else
        rcu_assign_pointer(*slot, afinfo);
    local_bh_enable();
    return err;
}

// An empty slot counts as success; a slot held by a different record is left alone and gives
// -EINVAL.
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo *afinfo)
{
    if (afinfo->family > 10)
        return -EAFNOSUPPORT;
    const xfrm_input_afinfo **slot = &xfrm_input_afinfo_table[afinfo->is_ipip ? 1 : 0][afinfo->family];
    int err = 0;
    local_bh_disable();
    if (*slot && *slot != afinfo)
        err = -EINVAL;
    else
        rcu_assign_pointer(*slot, nullptr);
    local_bh_enable();
    // Waits for readers in xfrm_rcv_cb that may still hold the old pointer, so the caller can
    // release the record after the return. This can sleep, so it comes after bottom halves are
    // enabled again.
    synchronize_rcu();
    return err;
}

// Protocols 4 and 41, IP inside IP, use the ipip row. The callback runs inside the RCU read
// section and so must not sleep. A family without a record gives -EAFNOSUPPORT, which makes
// xfrm_input drop an otherwise good packet.
int xfrm_rcv_cb(skbuff *skb, unsigned int family, u8 protocol, int err)
{
    if (family > 10) {
        WARN_ON_ONCE(1);
        return -EAFNOSUPPORT;
    }
    const bool ipip = protocol == 4 || protocol == 41;
    rcu_read_lock();
    const xfrm_input_afinfo *a = rcu_dereference(xfrm_input_afinfo_table[ipip ? 1 : 0][family]);
    int ret = a ? a->callback(skb, protocol, err) : -EAFNOSUPPORT;
    rcu_read_unlock();
    return ret;
}

// ---------------------------------------------------------------------------
// Receive cells and the reinjection queue

struct xfrm_input_layer {
    net_device *dev;
    gro_cells cells;
    skb_queue queue;
    tasklet reinject;
    bool ready;
};
static constinit xfrm_input_layer xfrm_layer = {};

static void xfrm_trans_reinject(tasklet *)
{
    xfrm_trans_reinject_all();
}

void xfrm_trans_reinject_all()
{
    // The waiting packets move to a private list first, so one that a finish function queues again
    // waits for a later run instead of prolonging this one.
    skb_queue list;
    skb_queue_head_init(&list);
    local_bh_disable();
    skbuff *skb;
    while ((skb = __skb_dequeue(&xfrm_layer.queue)))
        __skb_queue_tail(&list, skb);
    local_bh_enable();
    while ((skb = __skb_dequeue(&list))) {
        auto *cb = reinterpret_cast<xfrm_trans_cb_data *>(skb->control_block);
        (void)cb->finish(cb->net, nullptr, skb);
    }
}

void xfrm_input_layer_init()
{
    if (xfrm_layer.ready)
        return;
    xfrm_layer.ready = true;
    skb_queue_head_init(&xfrm_layer.queue);
    tasklet_setup(&xfrm_layer.reinject, xfrm_trans_reinject);
    xfrm_layer.dev = static_cast<net_device *>(kzalloc(sizeof(net_device), GFP_KERNEL));
    // Each step needs the one before it, so the chain stops at the first failure.
    if (!xfrm_layer.dev || init_dummy_netdev(xfrm_layer.dev) || gro_cells_init(&xfrm_layer.cells, xfrm_layer.dev))
        xfrm_layer.cells.cells = nullptr; // packets then go straight to the backlog
}

static void xfrm_deliver_cells(skbuff *skb)
{
    (void)gro_cells_receive(&xfrm_layer.cells, skb);
}

int xfrm_trans_queue_net(net_namespace *net, skbuff *skb, xfrm_finish_fn finish)
{
    // At the limit the packet is not taken: -ENOBUFS leaves it with the caller.
    if (skb_queue_len(&xfrm_layer.queue) >= (u32)netdev_max_backlog)
        return -ENOBUFS;
    // This overwrites the start of the control block, so whatever the caller kept there must no
    // longer be needed.
    auto *cb = reinterpret_cast<xfrm_trans_cb_data *>(skb->control_block);
    cb->finish = finish;
    cb->net = net;
    __skb_queue_tail(&xfrm_layer.queue, skb);
    tasklet_schedule(&xfrm_layer.reinject);
    return 0;
}

int xfrm_trans_queue(skbuff *skb, xfrm_finish_fn finish)
{
    return xfrm_trans_queue_net(dev_net(skb->dev), skb, finish);
}

// ---------------------------------------------------------------------------
// Mode removal

static const xfrm_mode *xfrm_input_inner_mode(const xfrm_state *x, u8 protocol)
{
    // Only a state with no selector family and a second inner mode chooses by protocol. With an
    // IPv4 state, protocol 4 selects inner_mode, while protocol 41, IPv6 inside IPv4, selects
    // inner_mode_iaf.
    if (x->sel.family || !x->has_inner_iaf)
        return &x->inner_mode;
    if ((protocol == 4 && x->props.family == 2) || (protocol == 41 && x->props.family == 10))
        return &x->inner_mode;
    return &x->inner_mode_iaf;
}

static void xfrm_mac_rebuild(skbuff *skb, u16 new_proto)
{
    const unsigned int mac_len = skb->link_hdr_len;
    if (skb_mac_header_was_set(skb) && mac_len) {
        u8 *old_mac = skb_mac_header(skb);
        u8 *new_mac = skb->data - mac_len;
        // The link header should end where data now begins. If it is longer than the headroom, the
        // subtraction wraps: headroom 10 and mac_len 14 give -4, a huge unsigned value, and the
        // move is skipped.
        if ((unsigned int)(new_mac - skb->head) <= skb_headroom(skb)) {
            memmove(new_mac, old_mac, mac_len);
            skb->mac_hdr = (u16)(new_mac - skb->head);
            // Bytes 12 and 13 of an Ethernet header hold the EtherType, which must now name the
            // inner protocol.
            if (mac_len >= 14) {
                const __be16 p = cpu_to_be16(new_proto);
                memcpy(new_mac + 12, &p, 2);
            }
        }
    } else {
        skb_reset_mac_header(skb);
    }
}

static int xfrm_transport_remove(const xfrm_mode *inner, skbuff *skb)
{
    // The transport header is expected to sit one IP header length before data, so ihl covers
    // options too. Sliding the IP header up to that position closes the gap left by the removed
    // transform header.
    const int ihl = (int)(skb->data - skb_transport_header(skb));
    if (skb->trans_hdr != skb->net_hdr) {
        memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
        skb->net_hdr = skb->trans_hdr;
    }
    if (inner->family == 2) {
        ip_hdr(skb)->tot_len = cpu_to_be16((u16)(skb->len + (unsigned int)ihl));
    } else if (inner->family == 10) {
        u8 *h6 = skb_network_header(skb);
        // The IPv6 length leaves out the fixed 40 bytes: with ihl 40 and 100 bytes of data it is
        // 100, where the IPv4 branch, with ihl 20, would store 120.
        const __be16 plen = cpu_to_be16((u16)(skb->len + (unsigned int)ihl - 40));
        memcpy(h6 + 4, &plen, 2);
    } else {
        return -EOPNOTSUPP;
    }
    // Points at the next header, which is where xfrm_parse_spi looks if another IPsec header
    // follows.
    skb_reset_transport_header(skb);
    return 0;
}

// Saves the outer header's fields in the control block while that header is still the network
// header; the removal functions read them after it has been given up.
static int xfrm_prepare_outer(const xfrm_state *x, skbuff *skb)
{
    xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    const u8 protocol = mc->protocol;
    switch (x->outer_mode.family) {
    case 2: {
        const iphdr *h = ip_hdr(skb);
        mc->ihl = 20;
        mc->id = h->id;
        mc->frag_off = h->frag_off;
        mc->tos = h->tos;
        mc->ttl = h->ttl;
        // The header length counts 4-byte words, so a value of 6 means 24 bytes and gives optlen
        // 4.
        mc->optlen = (u8)(ip_hdr_ihl(h) * 4 - 20);
        memset(mc->flow_lbl, 0, 3);
        break;
    }
    case 10: {
        const u8 *h6 = skb_network_header(skb);
        mc->ihl = 40;
        mc->id = 0;
        mc->frag_off = cpu_to_be16(0x4000);
        // The traffic class straddles two bytes: 0x6B 0x80 gives 0xB0 | 0x08 = 0xB8.
        mc->tos = (u8)(((h6[0] & 0x0f) << 4) | (h6[1] >> 4));
        mc->ttl = h6[7];
        mc->optlen = 0;
        mc->flow_lbl[0] = h6[1] & 0x0f;
        mc->flow_lbl[1] = h6[2];
        mc->flow_lbl[2] = h6[3];
        break;
    }
    default:
        WARN_ON_ONCE(1);
        return -EAFNOSUPPORT;
    }
    mc->protocol = protocol;
    return 0;
}

static void ipv4_copy_dscp(u8 dscp, iphdr *inner)
{
    // Takes the upper six bits from the outer header and keeps the inner ECN bits: outer 0xB8 and
    // inner 0x01 give 0xB9. The checksum is redone only when the byte changes.
    const u8 tos = (u8)((inner->tos & 0x03) | (dscp & 0xfc));
    if (tos == inner->tos)
        return;
    inner->tos = tos;
    ip_send_check(inner);
}

static int xfrm4_remove_tunnel_encap(const xfrm_state *x, skbuff *skb)
{
    const u8 outer_tos = xfrm_mode_cb(skb)->tos;
    if (!skb_may_pull(skb, sizeof(iphdr)))
        return -EINVAL;
    // The header is about to be modified and its bytes may be shared with a clone. Making it
    // writable can move the data, so the inner pointer is fetched afterwards.
    int err = skb_ensure_writable(skb, (int)sizeof(iphdr));
    if (err)
        return err;
    iphdr *inner = reinterpret_cast<iphdr *>(skb->data);
    if (x->props.flags & 2)
        ipv4_copy_dscp(outer_tos, inner);
    // Congestion marked on the outer header is passed inward, but only if the inner packet
    // declares ECN support: inner bits 01 become 11, while 00 stay as they are. Bit 1 of the flags
    // turns this off.
    if (!(x->props.flags & 1) && (outer_tos & 3) == 3 && (inner->tos & 3)) {
        inner->tos |= 3;
        ip_send_check(inner);
    }
    skb_reset_network_header(skb);
    xfrm_mac_rebuild(skb, 0x0800);
    return 0;
}

static int xfrm6_remove_tunnel_encap(const xfrm_state *x, skbuff *skb)
{
    const u8 outer_tc = xfrm_mode_cb(skb)->tos;
    if (!skb_may_pull(skb, 40))
        return -EINVAL;
    int err = skb_ensure_writable(skb, 40);
    if (err)
        return err;
    u8 *h6 = skb->data;
    u8 tc = (u8)(((h6[0] & 0x0f) << 4) | (h6[1] >> 4));
    if (x->props.flags & 2)
        tc = (u8)((tc & 3) | (outer_tc & 0xfc));
    if (!(x->props.flags & 1) && (outer_tc & 3) == 3 && (tc & 3))
        tc |= 3;
    // Only the traffic class bits are replaced; the version and the top of the flow label stay.
    // IPv6 has no header checksum, so nothing needs recomputing.
    h6[0] = (u8)((h6[0] & 0xf0) | (tc >> 4));
    h6[1] = (u8)((h6[1] & 0x0f) | (tc << 4));
    skb_reset_network_header(skb);
    xfrm_mac_rebuild(skb, 0x86DD);
    return 0;
}

static int xfrm4_remove_beet_encap(const xfrm_state *x, skbuff *skb)
{
    xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    int optlen = 0;
    if (mc->protocol == 94) {
        if (!skb_may_pull(skb, 4))
            return -EINVAL;
        const u8 *ph = skb->data;
        const int phlen = 4 + ph[2];
        // Reverses what xfrm4_beet_encap_add writes. For 12 option bytes it stores 1 and padding
        // 0, so phlen is 4 and optlen is 8 + 8 - 4 = 12. For 8 it stores 1 and padding 4, giving
        // 16 - 8 = 8.
        optlen = ph[1] * 8 + 8 - phlen;
        if (optlen < 0 || optlen > 250 || (optlen & 3))
            return -EINVAL;
        if (!skb_may_pull(skb, (unsigned int)phlen))
            return -EINVAL;
        mc->protocol = ph[0];
        // Only the pseudo-header and its padding go; the options stay at data, so the IP header
        // pushed below lands directly in front of them.
        __skb_pull(skb, (unsigned int)phlen);
    }
    if (skb_headroom(skb) < sizeof(iphdr))
        return -EINVAL;
    skb_push(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    xfrm_mac_rebuild(skb, 0x0800);
    iphdr *h = ip_hdr(skb);
    // Options count into the header length: 12 bytes give 5 + 3 = 8 words.
    h->version_ihl = (u8)(0x40 | (5 + optlen / 4));
    h->tos = mc->tos;
    h->id = mc->id;
    h->frag_off = mc->frag_off;
    h->ttl = mc->ttl;
    h->protocol = mc->protocol;
    h->tot_len = cpu_to_be16((u16)skb->len);
    // BEET does not carry the inner addresses in the packet, so they are restored from the state's
    // selector.
    h->daddr = x->sel.daddr.a4;
    h->saddr = x->sel.saddr.a4;
    ip_send_check(h);
    return 0;
}

static int xfrm6_remove_beet_encap(const xfrm_state *x, skbuff *skb)
{
    const xfrm_mode_cb_data *mc = xfrm_mode_cb(skb);
    // Asks for room for the link header as well, since xfrm_mac_rebuild skips the move when it
    // does not fit. The control block is part of the skb itself, so mc stays valid if the head is
    // reallocated.
    int err = skb_cow_head_room(skb, 40 + skb->link_hdr_len);
    if (err)
        return err;
    skb_push(skb, 40);
    skb_reset_network_header(skb);
    xfrm_mac_rebuild(skb, 0x86DD);
    u8 *h6 = skb_network_header(skb);
    h6[0] = (u8)(0x60 | (mc->tos >> 4));
    h6[1] = (u8)(((mc->tos & 0x0f) << 4) | (mc->flow_lbl[0] & 0x0f));
    h6[2] = mc->flow_lbl[1];
    h6[3] = mc->flow_lbl[2];
    const __be16 plen = cpu_to_be16((u16)(skb->len - 40));
    memcpy(h6 + 4, &plen, 2);
    h6[6] = mc->protocol;
    h6[7] = mc->ttl;
    memcpy(h6 + 8, x->sel.saddr.bytes, 16);
    memcpy(h6 + 24, x->sel.daddr.bytes, 16);
    return 0;
}

static int xfrm_inner_mode_input(const xfrm_state *x, const xfrm_mode *inner, skbuff *skb)
{
    switch (x->outer_mode.encap) {
    case XFRM_MODE_TRANSPORT:
        return xfrm_transport_remove(inner, skb);
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        break;
    default:
        WARN_ON_ONCE(1);
        return -EOPNOTSUPP;
    }
    // Must run before the removal functions, which take the outer TOS, TTL and similar fields from
    // the control block.
    int err = xfrm_prepare_outer(x, skb);
    if (err)
        return err;
    skb->protocol = cpu_to_be16(inner->family == 10 ? 0x86DD : 0x0800);
    if (x->outer_mode.encap == XFRM_MODE_TUNNEL) {
        // For tunnels the protocol number found by the transform decides the inner family,
        // overriding the value set above; anything but 4 or 41 is refused.
        switch (xfrm_mode_cb(skb)->protocol) {
        case 4:
            skb->protocol = cpu_to_be16(0x0800);
            return xfrm4_remove_tunnel_encap(x, skb);
        case 41:
            skb->protocol = cpu_to_be16(0x86DD);
            return xfrm6_remove_tunnel_encap(x, skb);
        default:
            return -EINVAL;
        }
    }
    if (x->sel.family == 2)
        return xfrm4_remove_beet_encap(x, skb);
    if (x->sel.family == 10)
        return xfrm6_remove_beet_encap(x, skb);
    WARN_ON_ONCE(1);
    return -EOPNOTSUPP;
}

// ---------------------------------------------------------------------------
// The input path

int xfrm_input_resume(skbuff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

static void xfrm_ct_reset(skbuff *skb)
{
    // Values up to 7 carry no entry to release.
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
}

// An encap_type of 0 or more means a new packet; -1 resumes after an asynchronous transform, with
// nexthdr as its result; lower values enter at the lock with the state already in the security
// path. The packet is consumed in every case, and a drop also returns 0.
int xfrm_input(skbuff *skb, int nexthdr, __be32 spi, int encap_type)
{
    net_namespace *net = dev_net(skb->dev);
    u32 mark = skb->mark;
    xfrm_state *x = nullptr;
    bool async = false, decaps = false;
    unsigned int family = 0;
    __be32 seq = 0;
    const xfrm_address *daddr = nullptr;
    sec_path *sp;
    int err = 0;

    if (encap_type < 0) {
        sp = skb_sec_path(skb);
        x = sp && sp->len ? sp->xvec[sp->len - 1] : nullptr;
        if (!x || x->km.state != XFRM_STATE_VALID) {
            // Balances the dev_hold taken before the transform, because this exit bypasses the
            // dev_put at resume.
            if (encap_type == -1)
                dev_put(skb->dev);
            goto drop;
        }
        family = x->outer_mode.family;
        if (encap_type == -1) {
            async = true;
            seq = xfrm_seq_cb(skb)->low;
            goto resume;
        }
        // No offload driver exists, so nothing arrives crypto-done.
        encap_type = 0;
        seq = xfrm_spi_cb(skb)->seq;
        goto lock;
    }

    // No IP tunnel device hands packets in here, so the lookup mark is
    // the packet's own.
    family = xfrm_spi_cb(skb)->family;
    sp = secpath_set(skb);
    if (!sp)
        goto drop;
    seq = 0;
    // A caller that passes a nonzero SPI skips the parsing and leaves seq 0. Here, unlike in the
    // loop, the result 1 for an unknown protocol also drops the packet.
    if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq)) {
        secpath_reset(skb);
        goto drop;
    }
    // Computed after the parse, whose pull can move the header.
    daddr = reinterpret_cast<const xfrm_address *>(skb_network_header(skb) + xfrm_spi_cb(skb)->daddroff);

    do {
        sp = skb_sec_path(skb);
        // The depth check keeps the append to xvec below within its bounds.
        if (!sp || sp->len == XFRM_MAX_DEPTH) {
            secpath_reset(skb);
            goto drop;
        }
        {
            xfrm_address da;
            // An IPv4 address fills only 4 of the bytes, so the rest are cleared for the lookup.
            memset(&da, 0, sizeof(da));
            memcpy(&da, daddr, family == 2 ? 4 : 16);
            x = xfrm_state_lookup(net, mark, &da, spi, (u8)nexthdr, (unsigned short)family);
        }
        if (!x) {
            secpath_reset(skb);
            goto drop;
        }
        // Bits outside the mask survive: mark 0x12 with mask 0xF0 and value 0x30 becomes 0x32.
        // Later lookups still use the mark saved on entry.
        skb->mark = (skb->mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
        // A resumed packet finds its state again through this last entry.
        sp->xvec[sp->len++] = x;
        // The route needs a real reference, as an asynchronous transform can keep the packet
        // beyond this call.
        if (!skb_dst_force(skb))
            goto drop;

    lock:
        spin_lock(&x->lock);
        // The state may have died between the lookup and taking the lock.
        if (x->km.state != XFRM_STATE_VALID)
            goto drop_unlock;
        // A state without encapsulation expects 0, so encapsulated and plain packets are accepted
        // only by states set up for them.
        if ((x->encap ? x->encap->encap_type : 0) != encap_type)
            goto drop_unlock;
        if (x->repl->check(x, skb, seq))
            goto drop_unlock;
        if (xfrm_state_check_expire(x))
            goto drop_unlock;
        spin_unlock(&x->lock);

        {
            const u32 seq_hi = xfrm_replay_seqhi(x, seq);
            xfrm_seq_cb(skb)->low = seq;
            xfrm_seq_cb(skb)->hi = seq_hi;
        }
        dev_hold(skb->dev);
        // Runs without the state lock. On -EINPROGRESS the transform keeps the packet, and
        // xfrm_input_resume continues it at the label below.
        nexthdr = x->type->input(x, skb);
        if (nexthdr == -EINPROGRESS)
            return 0;

    resume:
        dev_put(skb->dev);
        spin_lock(&x->lock);
        if (nexthdr < 0) {
            if (nexthdr == -EBADMSG)
                x->stats.integrity_failed++;
            goto drop_unlock;
        }
        // Headers nested inside are not encapsulated again, and a resumed packet must lose its -1
        // before the comparison in the next round.
        encap_type = 0;
        // The lock was released during the transform, so another packet with the same number may
        // have been accepted meanwhile. The window advances only after this, so a packet failing
        // its integrity check never moves it.
        if (x->repl->recheck(x, skb, seq))
            goto drop_unlock;
        x->repl->advance(x, seq);
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock(&x->lock);

        xfrm_mode_cb(skb)->protocol = (u8)nexthdr;
        {
            const xfrm_mode *inner = xfrm_input_inner_mode(x, (u8)nexthdr);
            if (xfrm_inner_mode_input(x, inner, skb))
                goto drop;
        }
        if (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL) {
            decaps = true;
            break;
        }
        // The network header may have moved, so the next lookup takes the address from the state
        // instead of the packet.
        daddr = &x->id.daddr;
        family = x->outer_mode.family;
        err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
        if (err < 0)
            goto drop;
    } while (!err);

    if (xfrm_rcv_cb(skb, family, x->type->proto, 0))
        goto drop;
    // The connection entry belonged to the packet as it arrived, not to the one now uncovered.
    xfrm_ct_reset(skb);
    if (decaps) {
        sp = skb_sec_path(skb);
        if (sp)
            sp->olen = 0;
        // The route was chosen for the outer header; the inner packet needs its own.
        skb_dst_drop(skb);
        xfrm_deliver_cells(skb);
        return 0;
    }
    {
        const xfrm_state_afinfo *afinfo = xfrm_state_afinfo_get_rcu(xfrm_input_inner_mode(x, (u8)nexthdr)->family);
        if (!afinfo || !afinfo->transport_finish) {
            err = -EAFNOSUPPORT;
            goto drop;
        }
        return afinfo->transport_finish(skb, async);
    }

drop_unlock:
    spin_unlock(&x->lock);
// Reports the failure with the state's protocol, or with nexthdr if no state was found, and then
// frees the packet.
drop:
    (void)xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
    kfree_skb(skb);
    return 0;
}
