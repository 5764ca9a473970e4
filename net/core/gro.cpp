// Receive offload: packets of one flow received within a NAPI poll are
// merged by their protocol's offload callbacks into one before they climb
// the stack; the rest are batched onto the context's delivery list. All of
// it runs in the context's poll with bottom halves off and takes no locks.
#include <net/gro.h>
#include <net/dst.h>
#include <net/ethernet.h>
#include <net/net_core_sysctl.h>
#include <net/nf_conntrack.h>
#include <morvu/bug.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

constexpr unsigned int GRO_MAX_HEAD = 304;
constexpr unsigned int RECYCLE_HEADROOM = 64 + 2;

skbuff *skb_of(list_head *l) { return reinterpret_cast<skbuff *>(l); }
list_head *link_of(skbuff *skb) { return reinterpret_cast<list_head *>(skb); }

// The first fragment's data, when headers may be read from it in place.
[[gnu::always_inline]] inline void gro_reset_offset(skbuff *skb, u32 nhoff)
{
    gro_control_block *cb = skb_gro_cb(skb);
    cb->data_offset = 0;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    const skb_shinfo *sh = skb_sinfo(skb);
    if (!skb_headlen(skb) && sh->nr_frags && (sh->frags[0].offset + nhoff) % 4 == 0) {
        cb->frag0 = skb_frag_address(&sh->frags[0]);
        const u32 room = (u32)(skb->end - skb->tail);
        cb->frag0_len = sh->frags[0].size < room ? sh->frags[0].size : room;
    }
}

// Moves grow bytes of the first fragment to the linear tail.
void gro_pull_first_fragment(skbuff *skb, unsigned int grow)
{
    skb_shinfo *sh = skb_sinfo(skb);
    BUG_ON((unsigned int)(skb->end - skb->tail) < grow);
    memcpy(skb->tail, skb_frag_address(&sh->frags[0]), grow);
    skb->paged_len -= grow;
    skb->tail += grow;
    sh->frags[0].offset += grow;
    sh->frags[0].size -= grow;
    if (!sh->frags[0].size) {
        skb_frag_unref(&sh->frags[0]);
        sh->nr_frags--;
        memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(skb_frag));
    }
}

const metadata_dst *metadata_of(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return d && (d->flags & DST_METADATA) ? reinterpret_cast<const metadata_dst *>(d) : nullptr;
}

bool metadata_dst_differs(const skbuff *a, const skbuff *b)
{
    const metadata_dst *ma = metadata_of(a), *mb = metadata_of(b);
    if (!ma && !mb)
        return false;
    if (!ma || !mb || ma->type != mb->type)
        return true;
    switch (ma->type) {
    case METADATA_HW_PORT_MUX:
        return memcmp(&ma->u.port_info, &mb->u.port_info, sizeof ma->u.port_info) != 0;
    case METADATA_IP_TUNNEL: {
        const tunnel_info_record *ta = &ma->u.tun_info, *tb = &mb->u.tun_info;
        if (memcmp(ta, tb, offsetof(tunnel_info_record, dst_cache)))
            return true;
        return memcmp(tunnel_info_opts(ta), tunnel_info_opts(tb), ta->options_len) != 0;
    }
    default:
        return true;
    }
}

bool metadata_bytes_differ(const skbuff *a, const skbuff *b)
{
    const u8 la = skb_sinfo(a)->metadata_len, lb = skb_sinfo(b)->metadata_len;
    if (la != lb)
        return true;
    return la && memcmp(skb_mac_header(a) - la, skb_mac_header(b) - la, la) != 0;
}

// Tunnel metadata and the bytes before the link header, then a link
// header of another length: apart, so that the usual compare calls nothing.
static noinline bool gro_other_diffs(const skbuff *p, const skbuff *skb, unsigned int maclen)
{
    if (metadata_dst_differs(p, skb) || metadata_bytes_differ(p, skb))
        return true;
    return maclen != ETH_HLEN && memcmp(skb_mac_header(p), skb_mac_header(skb), maclen) != 0;
}

// One held packet against the new one, any link header, destination or
// metadata.
[[gnu::always_inline]] inline void gro_flow_compare_one(skbuff *p, skbuff *skb, unsigned int maclen)
{
    gro_control_block *pcb = skb_gro_cb(p);
    pcb->flush = 0;
    if (p->hash != skb->hash) {
        pcb->same_flow = 0;
        return;
    }
    bool diffs = p->dev != skb->dev || p->vlan_tag_present != skb->vlan_tag_present ||
                 (p->vlan_tag_present && p->vlan_tci != skb->vlan_tci);
    if (maclen == ETH_HLEN)
        diffs = diffs || !gro_bytes_equal<ETH_HLEN>(skb_mac_header(p), skb_mac_header(skb));
    // Without a destination pointer or metadata bytes on either there
    // is no metadata to compare.
    if (!diffs && unlikely(((p->dst_ref | skb->dst_ref) & ~1ul) ||
                           (skb_sinfo(p)->metadata_len | skb_sinfo(skb)->metadata_len) || maclen != ETH_HLEN))
        diffs = gro_other_diffs(p, skb, maclen);
    pcb->same_flow = !diffs && p->conntrack_ref == skb->conntrack_ref;
}

// The held packets from pos on, in the general form.
noinline void gro_flows_compare_from(list_head *head, list_head *pos, skbuff *skb)
{
    const unsigned int maclen = skb->dev->hard_header_len;
    for (; pos != head; pos = pos->next)
        gro_flow_compare_one(skb_of(pos), skb, maclen);
}

// Marks which held packets may belong to the new packet's flow. In line
// in the core: with a held packet or two, a call of its own costs more
// than the compare. An Ethernet header with no destination pointer and no
// metadata bytes on either side is compared here; the first held packet
// that needs more hands itself and the rest to the general form, so the
// loop calls nothing and keeps nothing across a call.
[[gnu::always_inline]] inline void gro_flows_compare(list_head *head, skbuff *skb)
{
    if (unlikely(skb->dev->hard_header_len != ETH_HLEN)) {
        gro_flows_compare_from(head, head->next, skb);
        return;
    }
    for (list_head *pos = head->next; pos != head; pos = pos->next) {
        skbuff *p = skb_of(pos);
        gro_control_block *pcb = skb_gro_cb(p);
        pcb->flush = 0;
        if (p->hash != skb->hash) {
            pcb->same_flow = 0;
            continue;
        }
        if (p->dev != skb->dev || p->vlan_tag_present != skb->vlan_tag_present ||
            (p->vlan_tag_present && p->vlan_tci != skb->vlan_tci) ||
            gro_bytes_diff<ETH_HLEN>(skb_mac_header(p), skb_mac_header(skb))) {
            pcb->same_flow = 0;
            continue;
        }
        // A destination pointer or metadata bytes on either: one test.
        if (unlikely((((p->dst_ref | skb->dst_ref) & ~1ul) | skb_sinfo(p)->metadata_len |
                      skb_sinfo(skb)->metadata_len) != 0)) {
            gro_flows_compare_from(head, pos, skb);
            return;
        }
        pcb->same_flow = p->conntrack_ref == skb->conntrack_ref;
    }
}

void gro_complete_one(napi_context *napi, skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->count == 1) {
        skb_sinfo(skb)->gso_size = 0;
        gro_pending_add(napi, skb, 1);
        return;
    }
    int err = -ENOENT;
    rcu_read_lock();
    const offload_handler *ptype = gro_find_complete_by_type(skb->protocol);
    if (ptype)
        err = ptype->gro_complete(skb, 0);
    rcu_read_unlock();
    if (err) {
        WARN_ON(!ptype);
        kfree_skb(skb);
        return;
    }
    gro_pending_add(napi, skb, cb->count);
}

void gro_unlink(skbuff *skb)
{
    list_del(link_of(skb));
    skb->next = nullptr;
}

void gro_flush_oldest(napi_context *napi, list_head *head)
{
    if (WARN_ON_ONCE(head->prev == head))
        return;
    skbuff *oldest = skb_of(head->prev);
    gro_unlink(oldest);
    gro_complete_one(napi, oldest);
}

void bucket_mark(napi_context *napi, unsigned int index)
{
    if (napi->gro_hash[index].count)
        napi->gro_bitmask |= 1ul << index;
    else
        napi->gro_bitmask &= ~(1ul << index);
}

// In line in both entry points: napi_gro_receive is per packet.
[[gnu::always_inline]] inline gro_result gro_receive_core(napi_context *napi, skbuff *skb)
{
    const unsigned int index = skb->hash & (GRO_HASH_BUCKETS - 1);
    gro_bucket *b = &napi->gro_hash[index];
    list_head *head = &b->list;
    gro_control_block *cb = skb_gro_cb(skb);
    gro_result ret = GRO_NORMAL;
    const offload_handler *ptype;
    skbuff *pp;
    bool same_flow;

    if (skb->gro_no_merge || !(skb->dev->features & NETIF_F_GRO) || skb->dev->xdp_prog)
        goto pull;
    gro_flows_compare(head, skb);

    rcu_read_lock();
    ptype = gro_find_receive_by_type(skb->protocol);
    if (!ptype) {
        rcu_read_unlock();
        goto pull;
    }
    skb_set_network_header(skb, cb->data_offset);
    skb->link_hdr_len = (u16)(skb->net_hdr - skb->mac_hdr);
    {
        const skb_shinfo *sh = skb_sinfo(skb);
        cb->flush = (sh->gso_size | reinterpret_cast<uintptr_t>(sh->fraglist)) != 0;
    }
    cb->csum_start = 0;
    // Not the same flow, not freed, no encapsulation mark, recursion or
    // tunnel, atomic, and the checksum state: one store of the flag
    // group. Only the IPv6 and fragment-list marks are kept.
    {
        const u16 keep = gro_cb_flag_bits([](auto &c) { c.is_ipv6 = c.is_flist = 1; });
        const u16 atomic = gro_cb_flag_bits([](auto &c) { c.is_atomic = 1; });
        const u16 valid = gro_cb_flag_bits([](auto &c) { c.csum_valid = 1; });
        const u16 cnt_one = gro_cb_flag_bits([](auto &c) { c.csum_cnt = 1; });
        u16 bits = (u16)((*gro_cb_flag_half(cb) & keep) | atomic);
        if (skb->ip_summed == ip_summed_complete) {
            cb->csum = skb->csum;
            bits |= valid;
        } else if (skb->ip_summed == ip_summed_unnecessary) {
            bits |= (u16)((skb->csum_level + 1u) * cnt_one);
        }
        *gro_cb_flag_half(cb) = bits;
    }
    pp = ptype->gro_receive(head, skb);
    rcu_read_unlock();

    if (IS_ERR(pp) && PTR_ERR(pp) == -EINPROGRESS)
        return GRO_CONSUMED;
    ret = cb->free ? GRO_MERGED_FREE : GRO_MERGED;
    // A packet merged as a list member goes with the held packet: read
    // its state before completing that one.
    same_flow = cb->same_flow;
    // The bucket's mask bit follows its count, so it is set again only
    // where the count changes.
    if (pp) {
        gro_unlink(pp);
        gro_complete_one(napi, pp);
        b->count--;
        bucket_mark(napi, index);
    }
    if (same_flow)
        return ret;
    if (cb->flush) {
        ret = GRO_NORMAL;
        goto pull;
    }
    if (b->count >= MAX_GRO_SKBS)
        gro_flush_oldest(napi, head);
    else
        b->count++;
    napi->gro_bitmask |= 1ul << index;
    cb->count = 1;
    cb->age = (u32)napi_jiffies();
    cb->last = skb;
    skb_sinfo(skb)->gso_size = (u16)(skb->len - (u32)cb->data_offset);
    list_add(link_of(skb), head);
    ret = GRO_HELD;

pull: {
    const int grow = cb->data_offset - (int)skb_headlen(skb);
    if (grow > 0)
        gro_pull_first_fragment(skb, (unsigned int)grow);
}
    return ret;
}

void gro_free_stolen_head(skbuff *skb)
{
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
    skb_ext_reset(skb);
    kmem_cache_free(skbuff_head_cache, skb);
}

// The fragment packet made ready for the driver's next frame. Its
// fragments go with the old frame: a reused packet holding them would
// carry them into the next one.
void napi_frags_recycle(napi_context *napi, skbuff *skb)
{
    if (skb->pfmemalloc) {
        consume_skb(skb);
        return;
    }
    skb_shinfo *sh = skb_sinfo(skb);
    for (int i = 0; i < sh->nr_frags; i++)
        skb_frag_unref(&sh->frags[i]);
    sh->nr_frags = 0;
    skb->len -= skb->paged_len;
    skb->paged_len = 0;
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, (int)RECYCLE_HEADROOM - (int)skb_headroom(skb));
    skb->vlan_tag_present = 0;
    skb->vlan_tci = 0;
    skb->dev = napi->dev;
    skb->iif = 0;
    skb->pkttype = PACKET_HOST;
    skb->encapsulation = 0;
    sh->gso_type = 0;
    sh->gso_size = 0;
    skb->charged_size = SKB_TRUESIZE(skb_end_offset(skb));
    skb_ext_reset(skb);
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
    napi->skb = skb;
}

skbuff *napi_frags_skb(napi_context *napi)
{
    skbuff *skb = napi->skb;
    napi->skb = nullptr;
    skb_reset_mac_header(skb);
    gro_reset_offset(skb, ETH_HLEN);
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->frag0 && cb->frag0_len >= ETH_HLEN) {
        gro_pull_first_fragment(skb, ETH_HLEN);
        cb->frag0 = static_cast<u8 *>(cb->frag0) + ETH_HLEN;
        cb->frag0_len -= ETH_HLEN;
    } else {
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
        if (!skb_may_pull(skb, ETH_HLEN)) {
            if (net_ratelimit())
                pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
            napi_frags_recycle(napi, skb);
            return nullptr;
        }
    }
    u16 proto;
    memcpy(&proto, skb->data + 12, sizeof proto);
    __skb_pull(skb, ETH_HLEN);
    skb->protocol = proto;
    return skb;
}

} // namespace

void gro_pending_add(napi_context *napi, skbuff *skb, int segs)
{
    list_add_tail(link_of(skb), &napi->rx_list);
    napi->rx_count += segs;
    if (napi->rx_count >= READ_ONCE(gro_normal_batch))
        gro_pending_flush(napi);
}

void gro_pending_flush(napi_context *napi)
{
    if (!napi->rx_count)
        return;
    netif_receive_skb_list(&napi->rx_list);
    INIT_LIST_HEAD(&napi->rx_list);
    napi->rx_count = 0;
}

gro_result napi_gro_receive(napi_context *napi, skbuff *skb)
{
    if (skb->napi_id < 2)
        skb->napi_id = napi->napi_id;
    gro_reset_offset(skb, 0);
    const gro_result ret = gro_receive_core(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
        gro_pending_add(napi, skb, 1);
        break;
    case GRO_DROP:
        kfree_skb(skb);
        break;
    case GRO_MERGED_FREE:
        if (skb_gro_cb(skb)->free == GRO_FREE_SKB_KEEP_HEAD)
            gro_free_stolen_head(skb);
        else
            consume_skb(skb);
        break;
    default:
        break;
    }
    return ret;
}

skbuff *napi_get_frags(napi_context *napi)
{
    skbuff *skb = napi->skb;
    if (!skb) {
        skb = __napi_alloc_skb(napi, GRO_MAX_HEAD, GFP_ATOMIC);
        if (skb) {
            napi->skb = skb;
            skb->napi_id = napi->napi_id;
        }
    }
    return skb;
}

gro_result napi_gro_frags(napi_context *napi)
{
    skbuff *skb = napi_frags_skb(napi);
    if (!skb)
        return GRO_DROP;
    const gro_result ret = gro_receive_core(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        __skb_push(skb, ETH_HLEN);
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_NORMAL)
            gro_pending_add(napi, skb, 1);
        break;
    case GRO_DROP:
        napi_frags_recycle(napi, skb);
        break;
    case GRO_MERGED_FREE:
        if (skb_gro_cb(skb)->free == GRO_FREE_SKB_KEEP_HEAD)
            gro_free_stolen_head(skb);
        else
            napi_frags_recycle(napi, skb);
        break;
    default:
        break;
    }
    return ret;
}

void napi_gro_flush(napi_context *napi, bool flush_old)
{
    const u32 now = (u32)napi_jiffies();
    for (unsigned int i = 0; i < GRO_HASH_BUCKETS; i++) {
        if (!(napi->gro_bitmask & (1ul << i)))
            continue;
        gro_bucket *b = &napi->gro_hash[i];
        list_head *head = &b->list;
        bool stopped = false;
        for (list_head *pos = head->prev, *prev; pos != head; pos = prev) {
            prev = pos->prev;
            skbuff *skb = skb_of(pos);
            if (flush_old && skb_gro_cb(skb)->age == now) {
                stopped = true;
                break;
            }
            gro_unlink(skb);
            gro_complete_one(napi, skb);
            b->count--;
        }
        if (!stopped || !b->count)
            bucket_mark(napi, i);
    }
}

namespace {

[[gnu::always_inline]] inline u16 gro_checksum_complete(skbuff *skb)
{
    gro_control_block *cb = skb_gro_cb(skb);
    const int len = (int)skb->len - cb->data_offset;
    // A linear packet, as small received frames are, is summed in place.
    const u32 wsum = skb_is_nonlinear(skb) ? skb_checksum(skb, cb->data_offset, len, 0)
                                           : csum_partial(skb->data + cb->data_offset, len, 0);
    const u16 sum = csum_fold(csum_add(cb->csum, wsum));
    if (!sum && skb->ip_summed == ip_summed_complete && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    cb->csum = wsum;
    cb->csum_valid = 1;
    return sum;
}

} // namespace

u16 __skb_gro_checksum_complete(skbuff *skb) { return gro_checksum_complete(skb); }

bool skb_gro_checksum_bad(skbuff *skb, u32 psum)
{
    gro_control_block *cb = skb_gro_cb(skb);
    if (cb->csum_cnt) {
        cb->csum_cnt--;
        return false;
    }
    if (cb->csum_valid)
        return csum_fold(csum_add(psum, cb->csum)) != 0;
    cb->csum = psum;
    return gro_checksum_complete(skb) != 0;
}
