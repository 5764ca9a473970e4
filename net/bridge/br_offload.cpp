// The bridge's flow cache: established unicast conversations leave the
// receive handler straight for the output device. Lookups run under RCU in
// softirq; every insertion, removal and enable decision takes one global
// lock with soft interrupts off.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/if_vlan.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>

namespace {

// Compared as raw bytes: the trailing byte stays zero. Word aligned: the
// table hashes and compares it as four words.
struct alignas(4) bridge_flow_key {
    u8 dest[ETH_ALEN];
    u8 src[ETH_ALEN];
    u16 vlan_id;
    u8 vlan_present;
    u8 zero;
};
static_assert(sizeof(bridge_flow_key) == 16);

struct bridge_flow {
    bridge_port *port; // input port: its table holds the flow
    rhash_link node;
    bridge_flow_key key;
    bool vlan_out_present;
    u16 vlan_out;
    unsigned long used; // 0 while being removed
    bridge_fdb_entry *fdb_in;
    bridge_fdb_entry *fdb_out;
    hlist_node fdb_in_node;
    hlist_node fdb_out_node;
    // The port's flows, so a disable in atomic context needs no table walk.
    hlist_node port_node;
    rcu_callback_node rcu;
};

// The flow table's hash: the key's four words chained through multiplies
// under the table's seed, then a short final mix, a fraction of the
// generic word hash's rounds. A multiply carries a change only upwards,
// so the mix folds the high half down before and after one more: every
// key bit reaches the low bits the bucket index takes.
u32 flow_key_hash(const void *key, u32, u32 seed)
{
    static_assert(sizeof(bridge_flow_key) == 4 * sizeof(u32) && alignof(bridge_flow_key) >= 4);
    const auto *w = static_cast<const mem_word_alias *>(key);
    constexpr u32 mult = 0x9e3779b1u;
    u32 h = (seed ^ w[0]) * mult;
    h = (h ^ w[1]) * mult;
    h = (h ^ w[2]) * mult;
    h = (h ^ w[3]) * mult;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    return h ^ (h >> 13);
}

constexpr rhashtable_params flow_params = {
    .nelem_hint = 0,
    .key_len = sizeof(bridge_flow_key),
    .key_offset = offsetof(bridge_flow, key),
    .head_offset = offsetof(bridge_flow, node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = flow_key_hash,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// The key and hash of the last probe that missed, for the flow its frame
// may learn on output in the same pass: one processor, probes only in the
// receive softirq (which does not nest), and the frame named owns it, so a
// probe of another frame in between leaves it unused.
struct missed_probe {
    const skbuff *skb;
    bridge_flow_key key;
    u32 known[2]; // the table's seed then, and the key's hash under it
};
constinit missed_probe last_miss{};

constexpr unsigned long FLOW_REFRESH = BR_HZ; // FDB refresh at most once a second

constinit kmem_cache *flow_cache = nullptr;
constinit DEFINE_SPINLOCK(offload_lock);

void offload_lock_bh()
{
    local_bh_disable();
    spin_lock(&offload_lock);
}

void offload_unlock_bh()
{
    spin_unlock(&offload_lock);
    local_bh_enable();
}

// The same lock from a context that may have bottom halves off already
// (the receive path): they are turned off only when they were on. True
// when this call turned them off.
bool offload_lock_from_any()
{
    const bool bh_on = !in_softirq();
    if (bh_on)
        local_bh_disable();
    spin_lock(&offload_lock);
    return bh_on;
}

void offload_unlock_from_any(bool bh_on)
{
    spin_unlock(&offload_lock);
    if (bh_on)
        local_bh_enable();
}

unsigned long flow_count(const bridge_port *p) { return (unsigned long)atomic_read(&p->offload.table.nelems); }

bool needs_gc(const bridge_port *p)
{
    const bridge_priv *br = p->br;
    return flow_count(p) + READ_ONCE(br->offload_cache_reserved) >= READ_ONCE(br->offload_cache_size);
}

// Two halfwords as the word they make in memory, the first at the lower
// address.
inline u32 half_pair(u32 first, u32 second)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return first << 16 | second;
#else
    return second << 16 | first;
#endif
}

// The frame's two addresses into the key: where the header is halfword
// aligned, as received frames are, six halfwords paired into the key's
// first three words, which the hash then reads as they were stored.
void flow_key_addrs(const ethhdr *eh, bridge_flow_key *key)
{
    const void *addrs = eh;
    if (reinterpret_cast<uintptr_t>(addrs) & 1) {
        __builtin_memcpy(key->dest, addrs, 2 * ETH_ALEN);
        return;
    }
    auto *from = static_cast<const mem_half_alias *>(addrs);
    auto *to = reinterpret_cast<mem_word_alias *>(key);
    to[0] = half_pair(from[0], from[1]);
    to[1] = half_pair(from[2], from[3]);
    to[2] = half_pair(from[4], from[5]);
}
static_assert(offsetof(bridge_flow_key, src) == ETH_ALEN && offsetof(ethhdr, h_source) == ETH_ALEN);

// The key's last word: the VLAN, the flag, the zero byte.
void flow_key_set_vlan(bridge_flow_key *key, bool present, u16 vid)
{
    static_assert(offsetof(bridge_flow_key, vlan_id) == 12 && offsetof(bridge_flow_key, vlan_present) == 14 &&
                  offsetof(bridge_flow_key, zero) == 15);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const u32 flag = (u32)present << 8;
#else
    const u32 flag = present;
#endif
    reinterpret_cast<mem_word_alias *>(key)[3] = half_pair(present ? vid : 0, flag);
}

void flow_key_build(const bridge_port *p, const skbuff *skb, bridge_flow_key *key)
{
    const ethhdr *eh = eth_hdr(const_cast<skbuff *>(skb));
    const bridge_priv *br = p->br;
    flow_key_addrs(eh, key);
    const bool tagged = br_opt_get(br, BROPT_VLAN_ENABLED) && skb->vlan_tag_present && skb->vlan_proto == br->vlan_proto;
    flow_key_set_vlan(key, tagged, tagged ? (u16)(skb->vlan_tci & VLAN_VID_MASK) : 0);
}

// An entry the normal path found, when it is the one for addr (halfword
// aligned, as in the flow key) and vid: the entry's key as two words, the
// address and VLAN paired up to match them.
bridge_fdb_entry *carried_entry(bridge_fdb_entry *f, const u8 *addr, u16 vid)
{
    static_assert(offsetof(bridge_fdb_key, vlan_id) == 6 && alignof(bridge_fdb_key) >= 4);
    if (!f)
        return nullptr;
    const auto *a = reinterpret_cast<const mem_word_alias *>(&f->key);
    const auto *b = reinterpret_cast<const mem_half_alias *>(addr);
    return !((a[0] ^ half_pair(b[0], b[1])) | (a[1] ^ half_pair(b[2], vid))) ? f : nullptr;
}

// The same for a word-aligned addr (the key's destination): its first four
// bytes as one word.
bridge_fdb_entry *carried_entry_aligned(bridge_fdb_entry *f, const u8 *addr, u16 vid)
{
    if (!f)
        return nullptr;
    const auto *a = reinterpret_cast<const mem_word_alias *>(&f->key);
    const auto *b = reinterpret_cast<const mem_half_alias *>(addr);
    const u32 head = a[0] ^ *reinterpret_cast<const mem_word_alias *>(addr);
    return !(head | (a[1] ^ half_pair(b[2], vid))) ? f : nullptr;
}
static_assert(offsetof(bridge_flow_key, dest) == 0 && alignof(bridge_flow_key) >= 4 && alignof(bridge_fdb_key) >= 4);

// Learning uses VLAN 0 while filtering is off, so the default VLAN counts
// only while it is on.
u16 port_default_vid(const bridge_port *p)
{
    if (!br_opt_get(p->br, BROPT_VLAN_ENABLED))
        return 0;
    return br_get_pvid(nbp_vlan_group(p));
}

void flow_free_rcu(rcu_callback_node *head) { kmem_cache_free(flow_cache, container_of(head, bridge_flow, rcu)); }

// Global lock held. False when the flow was no longer in its table.
bool flow_remove(bridge_flow *flow)
{
    if (rhashtable_remove_fast(&flow->port->offload.table, &flow->node))
        return false;
    WRITE_ONCE(flow->used, 0ul);
    hlist_del_init(&flow->port_node);
    hlist_del_init(&flow->fdb_in_node);
    hlist_del_init(&flow->fdb_out_node);
    call_rcu(&flow->rcu, flow_free_rcu);
    return true;
}

enum class flow_list { port, fdb_in, fdb_out };

// Global lock held.
void flow_list_remove(hlist_head *head, flow_list which)
{
    while (hlist_node *n = head->first) {
        bridge_flow *flow = which == flow_list::port     ? container_of(n, bridge_flow, port_node)
                            : which == flow_list::fdb_in ? container_of(n, bridge_flow, fdb_in_node)
                                                         : container_of(n, bridge_flow, fdb_out_node);
        if (!flow_remove(flow))
            hlist_del_init(n);
    }
}

void br_flow_gc_work(work_item *work)
{
    bridge_port *p = container_of(work, bridge_port, offload.gc_work);
    if (!needs_gc(p))
        return;
    rcu_read_lock();
    bridge_flow *oldest = nullptr;
    unsigned long oldest_used = 0;
    rhashtable_walk_cursor iter;
    rhashtable_walk_enter(&p->offload.table, &iter);
    rhashtable_walk_start(&iter);
    for (;;) {
        void *obj = rhashtable_walk_next(&iter);
        if (!obj)
            break;
        if (IS_ERR(obj))
            continue;
        auto *flow = static_cast<bridge_flow *>(obj);
        unsigned long used = READ_ONCE(flow->used);
        if (!used)
            continue;
        if (!oldest || time_before(used, oldest_used)) {
            oldest = flow;
            oldest_used = used;
        }
    }
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    if (oldest) {
        offload_lock_bh();
        if (needs_gc(p) && READ_ONCE(oldest->used) == oldest_used)
            (void)flow_remove(oldest);
        if (p->offload.enabled && needs_gc(p))
            queue_work(system_long_wq, &p->offload.gc_work);
        offload_unlock_bh();
    }
    rcu_read_unlock();
}

// A chain link's flow against a key given as its four words: both keys are
// word aligned, so the bytes compare a word at a time with no alignment
// test; the first word (four bytes of the destination) settles most
// misses alone.
inline bool flow_link_matches(const rhash_link *link, u32 k0, u32 k1, u32 k2, u32 k3)
{
    const auto *w = reinterpret_cast<const mem_word_alias *>(
        &static_cast<const bridge_flow *>(rht_obj(flow_params, link))->key);
    return w[0] == k0 && !((w[1] ^ k1) | (w[2] ^ k2) | (w[3] ^ k3));
}

// rhashtable_lookup of the flow table that also gives the first table's
// seed and the key's hash under it, for the insertion a miss may lead to.
// The general walk from tbl on: a nested table's, or a resize's next
// tables after a miss in the first. Out of line, so that the usual probe
// makes no call for it.
noinline bridge_flow *probe_walk(rhashtable *ht, const rht_table *tbl, const bridge_flow_key *key)
{
    const auto *k = reinterpret_cast<const mem_word_alias *>(key);
    rhash_link *he = rht_lookup_walk(
        tbl, [&](const rht_table *t) { return rht_bucket_index(t, rht_key_hash(ht, flow_params, key, t->hash_rnd)); },
        [&](rhash_link *link) { return flow_link_matches(link, k[0], k[1], k[2], k[3]); });
    return he ? static_cast<bridge_flow *>(rht_obj(flow_params, he)) : nullptr;
}

bridge_flow *probe_lookup(rhashtable *ht, const bridge_flow_key *key, u32 *known)
{
    rht_table *tbl = rcu_dereference(ht->tbl);
    known[0] = tbl->hash_rnd;
    known[1] = rht_key_hash(ht, flow_params, key, tbl->hash_rnd);
    if (unlikely(tbl->nest))
        return probe_walk(ht, tbl, key);
    const auto *k = reinterpret_cast<const mem_word_alias *>(key);
    if (rhash_link *he = rht_bucket_walk(&tbl->buckets[rht_bucket_index(tbl, known[1])], [&](rhash_link *link) {
            return flow_link_matches(link, k[0], k[1], k[2], k[3]);
        }))
        return static_cast<bridge_flow *>(rht_obj(flow_params, he));
    smp_rmb();
    tbl = rcu_dereference(tbl->future_tbl);
    return unlikely(tbl) ? probe_walk(ht, tbl, key) : nullptr;
}

// Frames with a VLAN key leave with the flow's tag or none. False when the
// frame was freed.
bool flow_retag(const bridge_priv *br, const bridge_flow *flow, skbuff *skb)
{
    if (flow->vlan_out_present) {
        if (skb->vlan_tag_present && skb->vlan_proto != br->vlan_proto) {
            if (skb_vlan_push(skb, br->vlan_proto, flow->vlan_out)) {
                kfree_skb(skb);
                return false;
            }
        } else {
            __vlan_hwaccel_put_tag(skb, br->vlan_proto, flow->vlan_out);
        }
    } else if (flow->key.vlan_present) {
        __vlan_hwaccel_clear_tag(skb);
    }
    return true;
}

} // namespace

int br_offload_cache_init()
{
    flow_cache = kmem_cache_create("bridge_offload_cache", sizeof(bridge_flow), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return flow_cache ? 0 : -ENOMEM;
}

void br_offload_cache_fini()
{
    kmem_cache_destroy(flow_cache);
    flow_cache = nullptr;
}

int br_offload_port_init(bridge_port *p)
{
    INIT_WORK(&p->offload.gc_work, br_flow_gc_work);
    INIT_HLIST_HEAD(&p->offload.flows);
    p->offload.enabled = false;
    return rhashtable_init(&p->offload.table, &flow_params);
}

// After the receive handler's removal (whose grace period the last fast
// path lookups finish in) and after the port was disabled, so nothing
// inserts any more.
void br_offload_port_fini(bridge_port *p)
{
    cancel_work_sync(&p->offload.gc_work);
    rhashtable_destroy(&p->offload.table);
}

__fast_path bool br_offload_rx_fast(bridge_port *p, skbuff *skb)
{
    if (skb->len < sizeof(bridge_flow_key) || !READ_ONCE(p->offload.enabled))
        return false;
    // Built in place: the record names no frame until this one misses.
    last_miss.skb = nullptr;
    bridge_flow_key &key = last_miss.key;
    flow_key_build(p, skb, &key);
    auto *flow = probe_lookup(&p->offload.table, &key, last_miss.known);
    if (!flow) {
        last_miss.skb = skb;
        bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
        cb->offload = 1;
        cb->input_vlan_present = key.vlan_present;
        cb->input_vlan_tag = key.vlan_id;
        cb->input_ifindex = p->dev->ifindex;
        return false;
    }
    bridge_fdb_entry *fdb_in = READ_ONCE(flow->fdb_in);
    bridge_fdb_entry *fdb_out = READ_ONCE(flow->fdb_out);
    if (rcu_dereference(fdb_in->dst) != p)
        return false;
    bridge_port *out = rcu_dereference(fdb_out->dst);
    // Without carrier the normal path applies the backup port.
    if (!out || !netif_carrier_ok(out->dev))
        return false;

    skb_push(skb, ETH_HLEN);
    if (!flow_retag(p->br, flow, skb))
        return true;
    skb->dev = out->dev;
    if (skb_is_nonlinear(skb) && skb_sinfo(skb)->gso_size && !skb_sinfo(skb)->gso_type) {
        __skb_warn_lro_forwarding(skb);
        kfree_skb(skb);
        return true;
    }
    if (!is_skb_forwardable(out->dev, skb)) {
        kfree_skb(skb);
        return true;
    }
    unsigned long now = jiffies;
    if (now - READ_ONCE(flow->used) >= FLOW_REFRESH) {
        WRITE_ONCE(flow->used, now);
        if (time_after(now, READ_ONCE(fdb_in->updated)))
            WRITE_ONCE(fdb_in->updated, now);
        if (time_after(now, READ_ONCE(fdb_out->updated)))
            WRITE_ONCE(fdb_out->updated, now);
    }
    if (skb->ip_summed == ip_summed_complete)
        skb->ip_summed = ip_summed_none;
    (void)dev_queue_xmit(skb);
    return true;
}

// Flattened so that the insertion takes the flow table's constant
// configuration: its hash and compare in line.
[[gnu::flatten]] __unguarded void br_offload_learn_output(skbuff *skb)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    if (!cb->offload)
        return;
    bridge_port *out = br_port_get_rcu(skb->dev);
    if (!out || !READ_ONCE(out->offload.enabled))
        return;
    bridge_priv *br = out->br;
    // During the normal path's own pass its port and entries are carried;
    // a frame reinjected later finds its port by index again.
    const bool carried = br_fdb_carried_skb == skb;
    bridge_port *in = carried ? cb->input_port : nullptr;
    if (!in) {
        net_device *indev = dev_get_by_index_rcu(dev_net(br->dev), cb->input_ifindex);
        if (!indev || !(indev->priv_flags & IFF_BRIDGE_PORT))
            return;
        in = br_port_get_rcu(indev);
    }
    // The flow goes into the input port's table, so that table's limit is
    // the one that keeps it small.
    if (!in || in->br != br || !READ_ONCE(in->offload.enabled) || flow_count(in) >= READ_ONCE(br->offload_cache_size))
        return;

    const ethhdr *eh = eth_hdr(skb);
    // The key first: the carried entries are checked against its aligned
    // copy of the addresses. In the normal path's own pass the probe's key
    // and hash are kept.
    // The probe's record is read in place: nothing here probes again.
    const bool probed = carried && last_miss.skb == skb;
    bridge_flow_key built;
    const bridge_flow_key *kp = &last_miss.key;
    if (!probed) {
        flow_key_addrs(eh, &built);
        flow_key_set_vlan(&built, cb->input_vlan_present, cb->input_vlan_tag);
        kp = &built;
    }
    const bridge_flow_key &key = *kp;
    // The carried entries count when they are the ones for these keys.
    u16 vid_in = cb->input_vlan_present ? cb->input_vlan_tag : port_default_vid(in);
    bridge_fdb_entry *fdb_in = carried ? carried_entry(cb->fdb_src, key.src, vid_in) : nullptr;
    if (!fdb_in)
        fdb_in = br_fdb_lookup(br, key.src, vid_in);
    if (!fdb_in || !rcu_dereference(fdb_in->dst))
        return;
    u16 vid_out = 0;
    if (br_opt_get(br, BROPT_VLAN_ENABLED))
        vid_out = skb->vlan_tag_present ? (u16)(skb->vlan_tci & VLAN_VID_MASK) : port_default_vid(out);
    bridge_fdb_entry *fdb_out = carried ? carried_entry_aligned(cb->fdb_dst, key.dest, vid_out) : nullptr;
    if (!fdb_out)
        fdb_out = br_fdb_lookup(br, key.dest, vid_out);
    if (!fdb_out || !rcu_dereference(fdb_out->dst))
        return;

    auto *flow = static_cast<bridge_flow *>(kmem_cache_alloc(flow_cache, GFP_ATOMIC));
    if (!flow)
        return;
    // Every field set here or on insertion: no fill of the whole record.
    // The three list links are set by their links under the lock, before
    // anything can remove the flow; a flow not inserted is freed unlinked.
    flow->key = key;
    flow->node.next = nullptr;
    flow->rcu = {nullptr, nullptr};
    flow->port = in;
    flow->vlan_out_present = skb->vlan_tag_present;
    flow->vlan_out = skb->vlan_tag_present ? skb->vlan_tci : 0;
    flow->fdb_in = fdb_in;
    flow->fdb_out = fdb_out;
    const unsigned long now = jiffies; // 0 marks a flow being removed
    flow->used = now ? now : 1;

    const bool bh_on = offload_lock_from_any();
    // An entry already unlinked is being deleted: its flush may be past.
    if (!out->offload.enabled || !in->offload.enabled || flow_count(in) >= br->offload_cache_size ||
        hlist_unhashed(&fdb_in->fdb_node) || hlist_unhashed(&fdb_out->fdb_node) ||
        __rhashtable_insert_fast_known(&in->offload.table, &flow->key, &flow->node, flow_params,
                                       probed ? last_miss.known : nullptr)) {
        offload_unlock_from_any(bh_on);
        kmem_cache_free(flow_cache, flow);
        return;
    }
    hlist_add_head(&flow->port_node, &in->offload.flows);
    hlist_add_head(&flow->fdb_in_node, &fdb_in->offload_in);
    hlist_add_head(&flow->fdb_out_node, &fdb_out->offload_out);
    // A collection still pending runs after this insert and counts it: the
    // queueing call would find it pending and do nothing.
    if (needs_gc(in) && !work_pending(&in->offload.gc_work))
        queue_work(system_long_wq, &in->offload.gc_work);
    offload_unlock_from_any(bh_on);
}

void br_offload_port_update(bridge_port *p)
{
    bool enabled = p->state == BR_STATE_FORWARDING && br_port_has(p, BR_OFFLOAD);
    offload_lock_bh();
    if (p->offload.enabled != enabled) {
        if (!enabled)
            flow_list_remove(&p->offload.flows, flow_list::port);
        WRITE_ONCE(p->offload.enabled, enabled);
    }
    offload_unlock_bh();
}

void br_offload_port_flush(bridge_port *p)
{
    offload_lock_bh();
    flow_list_remove(&p->offload.flows, flow_list::port);
    // Flows of other ports that leave through p.
    for (bridge_port *q : list_items(&p->br->port_list, &bridge_port::list)) {
        if (q == p)
            continue;
        hlist_node *n = q->offload.flows.first;
        while (n) {
            bridge_flow *flow = container_of(n, bridge_flow, port_node);
            n = n->next;
            if (rcu_dereference_protected(flow->fdb_out->dst, true) == p)
                (void)flow_remove(flow);
        }
    }
    offload_unlock_bh();
}

void br_offload_fdb_flush(bridge_fdb_entry *f)
{
    offload_lock_bh();
    flow_list_remove(&f->offload_in, flow_list::fdb_in);
    flow_list_remove(&f->offload_out, flow_list::fdb_out);
    offload_unlock_bh();
}

namespace {

void recheck_gc(bridge_priv *br)
{
    br_lock_bh(br);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (needs_gc(p))
            queue_work(system_long_wq, &p->offload.gc_work);
    }
    br_unlock_bh(br);
}

} // namespace

int br_flow_cache_set_size(bridge_priv *br, unsigned long value)
{
    WRITE_ONCE(br->offload_cache_size, value);
    recheck_gc(br);
    return 0;
}

int br_flow_cache_set_reserved(bridge_priv *br, unsigned long value)
{
    WRITE_ONCE(br->offload_cache_reserved, value);
    recheck_gc(br);
    return 0;
}
