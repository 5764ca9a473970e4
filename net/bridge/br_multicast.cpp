// The bridge's multicast group database: group entries keyed by (source,
// group, protocol, VLAN), the port memberships and their source lists,
// deferred destruction, the message counters and the data-path lookup.
#include <net/br_private.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ethernet.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/printk.h>
#include <morvu/hardirq.h>

namespace {

// The table hashes and compares the raw bytes of the whole key record, so keys must be cleared
// before they are filled in and must not change while the group is in the table.
constexpr rhashtable_params br_mdb_rht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(br_group_key),
    .key_offset = offsetof(br_mdb_group, key),
    .head_offset = offsetof(br_mdb_group, rhnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// Indexes memberships by port plus group key, for finding one without walking a group's member
// list. br_mdb_member_create enters (S, G) memberships here and leaves (*, G) ones out.
constexpr rhashtable_params br_member_rht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(br_member_key),
    .key_offset = offsetof(br_mdb_member, mk),
    .head_offset = offsetof(br_mdb_member, rhnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

bridge_priv *br_of_timer_group(wheel_timer *t) { return container_of(t, br_mdb_group, timer)->br; }

// Hands an unlinked object to the worker for destruction. The caller must hold the multicast lock,
// which guards gc_list, and must queue an object once only, since its node can sit on one list at
// a time.
void gc_queue(bridge_priv *br, br_mcast_gc_node *gc)
{
    list_add_tail(&gc->node, &br->mc.gc_list);
    (void)queue_work(system_long_wq, &br->mc.gc_work);
}

void group_free_rcu(rcu_callback_node *head) { kfree(container_of(head, br_mdb_group, rcu)); }
void member_free_rcu(rcu_callback_node *head) { kfree(container_of(head, br_mdb_member, rcu)); }
void source_free_rcu(rcu_callback_node *head) { kfree(container_of(head, br_group_source, rcu)); }

// Runs from br_mcast_gc_run without the multicast lock. That is needed because timer_delete_sync
// waits for a running handler, and br_mdb_group_expired takes that lock: waiting with it held
// would deadlock.
void br_mdb_group_destroy(br_mcast_gc_node *gc)
{
    br_mdb_group *mp = container_of(gc, br_mdb_group, gc);
    if (!list_empty(&mp->mdb_node) || mp->members)
        pr_warn("bridge: destroying a group entry that is still linked\n");
    (void)timer_delete_sync(&mp->timer);
    // Lookups in the forwarding path may still hold the pointer under RCU, so the memory is
    // released after a grace period and not at once.
    call_rcu(&mp->rcu, group_free_rcu);
}

// Both timers must be stopped before the memory goes, or a late expiry would touch a freed
// membership. By now br_mdb_member_remove has emptied the source list and taken the member off its
// port; the warning reports when that did not happen.
void br_mdb_member_destroy(br_mcast_gc_node *gc)
{
    br_mdb_member *pg = container_of(gc, br_mdb_member, gc);
    if (!list_empty(&pg->port_node) || !list_empty(&pg->sources))
        pr_warn("bridge: destroying a membership that is still linked\n");
    (void)timer_delete_sync(&pg->rexmit_timer);
    (void)timer_delete_sync(&pg->timer);
    call_rcu(&pg->rcu, member_free_rcu);
}

void br_group_source_destroy(br_mcast_gc_node *gc)
{
    br_group_source *src = container_of(gc, br_group_source, gc);
    if (!list_empty(&src->node))
        pr_warn("bridge: destroying a source that is still listed\n");
    (void)timer_delete_sync(&src->timer);
    call_rcu(&src->rcu, source_free_rcu);
}

void gc_work_fn(work_item *work)
{
    bridge_priv *br = container_of(work, bridge_priv, mc.gc_work);
    br_mcast_gc_run(br);
}

// Ends the host's membership and drops the group if no port is left in it. It is reached when the
// membership interval runs out, and also at once when other code arms the timer with the current
// time because the group became empty.
void br_mdb_group_expired(wheel_timer *t)
{
    br_mdb_group *mp = container_of(t, br_mdb_group, timer);
    bridge_priv *br = br_of_timer_group(t);
    spin_lock(&br->mc.lock);
    // Between the timer firing and the lock being taken, the group may have been removed, the
    // bridge stopped, or a new join may have re-armed the timer. Each of these makes this expiry
    // out of date, and the group is left alone.
    if (!list_empty(&mp->mdb_node) && netif_running(br->dev) && !timer_pending(t)) {
        br_mdb_host_leave(mp, true);
        // Port members carry their own timers, so a group that still has some outlives the host's
        // membership.
        if (!mp->members)
            br_mdb_group_remove(br, mp);
    }
    spin_unlock(&br->mc.lock);
}

void router_timer_expired(wheel_timer *) {}

// Each message kind has neighbouring slots, one per direction: idx names the first and dir the
// offset from it.
void counters_add(br_mcast_counters *c, unsigned int idx, unsigned int dir) { c->c[idx + dir]++; }

} // namespace

// Bottom halves are turned off before the lock is taken. Timer handlers take the same lock in
// bottom-half context, and one that interrupted the holder on this processor would spin forever.
void br_mcast_lock_bh(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->mc.lock);
}

void br_mcast_unlock_bh(bridge_priv *br)
{
    spin_unlock(&br->mc.lock);
    local_bh_enable();
}

// Moves a deadline forward but does not push it back; an idle timer is simply armed. With expiry
// at tick 1000, a call for 900 moves it to 900 and a call for 1200 changes nothing. time_after
// keeps the comparison right when the tick counter wraps.
void br_mcast_timer_lower(wheel_timer *t, u32 when)
{
    if (!timer_pending(t) || time_after(t->expires, when))
        (void)mod_timer(t, when);
}

// Takes proto in host byte order, so callers convert the key's field first. With the versions set
// in br_mcast_bridge_setup, 2 for IGMP and 1 for MLD, it returns false until a newer version is
// configured.
bool br_mcast_sf_enabled(const bridge_priv *br, u16 proto)
{
    if (proto == BR_MC_ETH_P_IP)
        return br->mc.igmp_version == 3;
    if (proto == BR_MC_ETH_P_IPV6)
        return br->mc.mld_version == 2;
    return false;
}

// Sets the defaults and prepares lock, timers, lists and work before anything can use them. It
// allocates nothing here; the tables and counters have their own functions, which can fail.
void br_mcast_bridge_setup(bridge_priv *br)
{
    br_mcast_bridge *mc = &br->mc;
    mc->hash_max = 4096;
    mc->last_member_count = 2;
    mc->startup_query_count = 2;
    mc->igmp_version = 2;
    mc->router = 1;
    mc->mld_version = 1;
    mc->last_member_interval = BR_HZ;
    // The standard timing rule: two query intervals plus one response interval, 2 * 125 + 10 = 260
    // seconds. The querier interval below takes half a response interval instead, 2 * 125 + 5 =
    // 255.
    mc->membership_interval = 260 * BR_HZ;
    mc->querier_interval = 255 * BR_HZ;
    mc->query_interval = 125 * BR_HZ;
    mc->query_response_interval = 10 * BR_HZ;
    // A quarter of the query interval, 31.25 seconds. Multiplying by BR_HZ first keeps the
    // fraction, which 125 / 4 in whole seconds would lose.
    mc->startup_query_interval = 125 * BR_HZ / 4;
    br_opt_toggle(br, BROPT_MULTICAST_ENABLED, true);
    br_opt_toggle(br, BROPT_HAS_IPV6_ADDR, true);
    spin_lock_init(&mc->lock);
    timer_setup(&mc->router_timer, router_timer_expired, 0);
    br_mcast_querier_setup(br);
    INIT_LIST_HEAD(&mc->mdb_groups);
    INIT_LIST_HEAD(&mc->gc_list);
    INIT_LIST_HEAD(&mc->router_ports);
    INIT_WORK(&mc->gc_work, gc_work_fn);
}

// Creates both tables or neither: if the second fails, the first is destroyed again. tables_ready
// is set last, so br_mdb_lookup does not touch a table that is not yet there.
int br_mdb_tables_init(bridge_priv *br)
{
    int err = rhashtable_init(&br->mc.member_table, &br_member_rht_params);
    if (err)
        return err;
    err = rhashtable_init(&br->mc.mdb_table, &br_mdb_rht_params);
    if (err) {
        rhashtable_destroy(&br->mc.member_table);
        return err;
    }
    br->mc.tables_ready = true;
    return 0;
}

void br_mdb_tables_destroy(bridge_priv *br)
{
    // The flag lets this be called when initialisation failed or the tables are already gone. It
    // is cleared before the tables are destroyed, so later lookups return null.
    if (!br->mc.tables_ready)
        return;
    br->mc.tables_ready = false;
    rhashtable_destroy(&br->mc.mdb_table);
    rhashtable_destroy(&br->mc.member_table);
}

int br_mcast_counters_alloc(bridge_priv *br)
{
    br->mc.counters = static_cast<br_mcast_counters *>(
        __alloc_percpu(sizeof(br_mcast_counters), alignof(br_mcast_counters)));
    return br->mc.counters ? 0 : -ENOMEM;
}

void br_mcast_counters_free(bridge_priv *br)
{
    free_percpu(br->mc.counters);
    br->mc.counters = nullptr;
}

// Moves the queue to a private list under the lock and destroys the objects after releasing it,
// because the destroy functions wait for timers whose handlers may need the lock. Callers must
// therefore not hold it.
void br_mcast_gc_run(bridge_priv *br)
{
    list_head batch;
    INIT_LIST_HEAD(&batch);
    br_mcast_lock_bh(br);
    list_splice_init(&br->mc.gc_list, &batch);
    br_mcast_unlock_bh(br);
    while (!list_empty(&batch)) {
        br_mcast_gc_node *gc = container_of(batch.next, br_mcast_gc_node, node);
        // The node lies inside the object that destroy gives up, so it has to leave the batch
        // before the call.
        list_del_init(&gc->node);
        gc->destroy(gc);
    }
}

// Empties the database and waits until the memory is really released. A group can be removed while
// its members are being taken out, but destruction is deferred, so mp can still be read in the
// check that follows.
void br_mcast_bridge_teardown(bridge_priv *br)
{
    br_mcast_lock_bh(br);
    while (!list_empty(&br->mc.mdb_groups)) {
        br_mdb_group *mp = container_of(br->mc.mdb_groups.next, br_mdb_group, mdb_node);
        while (mp->members)
            br_mdb_member_remove(mp, mp->members, &mp->members);
        // Removing an (S, G) member may already have taken the entry.
        if (!list_empty(&mp->mdb_node))
            br_mdb_group_remove(br, mp);
    }
    br_mcast_unlock_bh(br);
    br_mcast_gc_run(br);
    (void)cancel_work_sync(&br->mc.gc_work);
    // Cancelling the work may leave a queue it had not yet handled, so the queue is run once more.
    // rcu_barrier then waits for the pending callbacks that free the objects.
    br_mcast_gc_run(br);
    rcu_barrier();
}

void br_mcast_port_init(bridge_port *p)
{
    p->mc.router = 1;
    INIT_LIST_HEAD(&p->mc.memberships);
    INIT_LIST_HEAD(&p->mc.router_node);
    br_mcast_port_querier_setup(p);
}

// The lists are set up before the allocation, so they are valid even when -ENOMEM is returned.
int br_mcast_port_setup(bridge_port *p)
{
    br_mcast_port_init(p);
    p->mc.counters = static_cast<br_mcast_counters *>(
        __alloc_percpu_gfp(sizeof(br_mcast_counters), alignof(br_mcast_counters), GFP_KERNEL));
    return p->mc.counters ? 0 : -ENOMEM;
}

// Takes the port out of its groups, then stops its timers. The timers are deleted after the lock
// is released because timer_delete_sync waits for a handler in progress, and the counters go last.
void br_mcast_port_teardown(bridge_port *p)
{
    bridge_priv *br = p->br;
    br_mcast_lock_bh(br);
    while (!list_empty(&p->mc.memberships)) {
        br_mdb_member *pg = container_of(p->mc.memberships.next, br_mdb_member, port_node);
        br_mdb_member_find_remove(br, pg);
        // A member the lists lost track of must not stall the loop.
        if (p->mc.memberships.next == &pg->port_node)
            list_del_init(&pg->port_node);
    }
    br_mcast_router_port_unlink(br, p);
    br_mcast_unlock_bh(br);
    br_mcast_gc_run(br);
    (void)timer_delete_sync(&p->mc.router_timer);
    (void)timer_delete_sync(&p->mc.own_query4.timer);
    (void)timer_delete_sync(&p->mc.own_query6.timer);
    free_percpu(p->mc.counters);
    p->mc.counters = nullptr;
}

// Switches snooping on or off; any non-zero value means on. Asking for the current state returns
// early, so the joins and leaves below are not repeated.
int br_mcast_set_snooping(bridge_priv *br, unsigned long value)
{
    const bool on = value != 0;
    br_mcast_lock_bh(br);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED) == on) {
        br_mcast_unlock_bh(br);
        return 0;
    }
    br_opt_toggle(br, BROPT_MULTICAST_ENABLED, on);
    if (on && netif_running(br->dev)) {
        br_mcast_unlock_bh(br);
        br_mcast_bridge_open(br);
        // The groups were not maintained while snooping was off, so the ports that are neither
        // disabled nor blocking are activated again one by one.
        for (bridge_port *p : list_items(&br->port_list, &bridge_port::list))
            if (p->state != BR_STATE_DISABLED && p->state != BR_STATE_BLOCKING)
                br_mcast_port_activate(p);
        br_mcast_snoopers_join(br);
        return 0;
    }
    br_mcast_unlock_bh(br);
    // A stopped bridge left the groups already; leaving twice would drop
    // another user's membership.
    if (!on && netif_running(br->dev))
        br_mcast_snoopers_leave(br);
    return 0;
}

// Exact match on source, group, protocol and VLAN, without falling back from (S, G) to (*, G);
// br_mdb_lookup_frame does that itself. Null means either no such group or no tables.
br_mdb_group *br_mdb_lookup(bridge_priv *br, const br_group_key *key)
{
    if (!br->mc.tables_ready)
        return nullptr;
    return static_cast<br_mdb_group *>(rhashtable_lookup(&br->mc.mdb_table, key, br_mdb_rht_params));
}

br_mdb_member *br_mdb_member_lookup(bridge_priv *br, bridge_port *p, const br_group_key *key)
{
    // On this 32-bit machine port and key fill the whole record; where
    // pointers are wider the padding is hashed and compared too.
    br_member_key mk;
    if constexpr (sizeof(mk) != sizeof(mk.port) + sizeof(mk.key))
        memset(&mk, 0, sizeof(mk));
    mk.port = p;
    br_group_key_copy(&mk.key, key);
    return br_mdb_member_lookup_key(br, &mk);
}

br_mdb_member *br_mdb_member_lookup_key(bridge_priv *br, const br_member_key *mk)
{
    return static_cast<br_mdb_member *>(rhashtable_lookup(&br->mc.member_table, mk, br_member_rht_params));
}

// br_mdb_member_lookup_key of the (S, G) key of pg's source src, hashed and
// compared in registers: pg's port and key words with the source's address
// words in place of the first four (IPv4) or sixteen (IPv6) source bytes,
// as the key a copy of pg's key with the source written in would be.
__unguarded br_mdb_member *br_mdb_member_lookup_sg(bridge_priv *br, const br_mdb_member *pg, const br_group_source *src)
{
    if constexpr (sizeof(br_member_key) != 40) {
        // Wider pointers: the key record has padding; build it.
        br_member_key mk;
        memset(&mk, 0, sizeof(mk));
        mk.port = pg->mk.port;
        br_group_key_copy(&mk.key, &pg->mk.key);
        mem_copy_aligned(mk.key.src, src->addr.src, br_group_addr_len(&pg->mk.key));
        return br_mdb_member_lookup_key(br, &mk);
    }
    static_assert(sizeof(void *) != 4 || (sizeof(br_member_key) == 40 && offsetof(br_member_key, key) == 4));
    static_assert(offsetof(br_group_key, src) == 0 && offsetof(br_mdb_member, mk) % 4 == 0 &&
                  offsetof(br_group_source, addr) % 4 == 0);
    const auto *k = reinterpret_cast<const mem_word_alias *>(&pg->mk);
    const auto *a = reinterpret_cast<const mem_word_alias *>(src->addr.src);
    const bool v6 = br_group_addr_len(&pg->mk.key) == 16;
    // Word 0 is the port, words 1 to 4 the source, 5 to 8 the group, and word 9 the protocol and
    // VLAN. For IPv4 just word 1 comes from src; words 2 to 4 are kept from pg's key so that the
    // result matches a key built in memory.
    const u32 w0 = k[0], w1 = a[0], w2 = v6 ? a[1] : k[2], w3 = v6 ? a[2] : k[3], w4 = v6 ? a[3] : k[4];
    const u32 w5 = k[5], w6 = k[6], w7 = k[7], w8 = k[8], w9 = k[9];
    rhash_link *he = rht_lookup_walk(
        rcu_dereference(br->mc.member_table.tbl),
        [&](const rht_table *tbl) __attribute__((always_inline)) {
            u32 x, y, z;
            // The sums must equal the table's own hash of the 40-byte key, or the walk looks in
            // the wrong bucket. Ten words make three rounds of three words, and the tenth goes
            // into the final step.
            x = y = z = 0xdeadbeefU + sizeof(br_member_key) + tbl->hash_rnd;
            x += w0, y += w1, z += w2;
            rht_hash_mix(x, y, z);
            x += w3, y += w4, z += w5;
            rht_hash_mix(x, y, z);
            x += w6, y += w7, z += w8;
            rht_hash_mix(x, y, z);
            return rht_bucket_index(tbl, rht_hash_final(x + w9, y, z));
        },
        [&](rhash_link *link) __attribute__((always_inline)) {
            const auto *m = reinterpret_cast<const mem_word_alias *>(&container_of(link, br_mdb_member, rhnode)->mk);
            // Each XOR is zero just for equal words, so the OR of all ten is zero only for a full
            // match, with one branch instead of ten.
            return !((m[0] ^ w0) | (m[1] ^ w1) | (m[2] ^ w2) | (m[3] ^ w3) | (m[4] ^ w4) | (m[5] ^ w5) |
                     (m[6] ^ w6) | (m[7] ^ w7) | (m[8] ^ w8) | (m[9] ^ w9));
        });
    return he ? container_of(he, br_mdb_member, rhnode) : nullptr;
}

namespace {

// rht_word_hash_small of the nine words of an IPv4 (*, G) key, unrolled:
// words 4 (the group) and 8 (protocol and VLAN) are the only ones set.
inline u32 ip4_star_hash(u32 group, u32 pv, u32 seed)
{
    u32 a, b, c;
    a = b = c = 0xdeadbeefU + sizeof(br_group_key) + seed;
    rht_hash_mix(a, b, c); // words 0-2
    b += group;
    rht_hash_mix(a, b, c); // words 3-5
    return rht_hash_final(a, b, c + pv); // words 6-8
}

// br_mdb_lookup of an IPv4 (*, G) key, whose words are all zero but the
// group's and the protocol and VLAN word: hashed and compared in registers
// as the table's word hash and compare take the whole record.
__unguarded br_mdb_group *mdb_lookup_ip4_star(bridge_priv *br, u32 group, __be16 proto, u16 vid)
{
    static_assert(sizeof(br_group_key) == 36 && offsetof(br_group_key, dst) == 16 &&
                  offsetof(br_group_key, proto) == 32 && offsetof(br_group_key, vid) == 34);
    if (!br->mc.tables_ready)
        return nullptr;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const u32 pv = (u32)proto << 16 | vid;
#else
    // Rebuilds word 8 as it lies in memory, protocol at byte 32 and VLAN at byte 34. For IPv4,
    // bytes 08 00, in VLAN 5 a little-endian load gives 0x00050008, while the big-endian branch
    // gives 0x08000005.
    const u32 pv = (u32)vid << 16 | proto;
#endif
    rhash_link *he = rht_lookup_walk(
        rcu_dereference(br->mc.mdb_table.tbl),
        [&](const rht_table *tbl) { return rht_bucket_index(tbl, ip4_star_hash(group, pv, tbl->hash_rnd)); },
        [&](rhash_link *link) {
            const auto *k = reinterpret_cast<const mem_word_alias *>(&container_of(link, br_mdb_group, rhnode)->key);
            // Other groups of the chain differ in the group word: one load.
            return k[4] == group && !((k[8] ^ pv) | k[0] | k[1] | k[2] | k[3] | k[5] | k[6] | k[7]);
        });
    return he ? container_of(he, br_mdb_group, rhnode) : nullptr;
}

} // namespace

// The key is a fixed record filled by fixed-size copies: no guard.
__unguarded br_mdb_group *br_mdb_lookup_frame(bridge_priv *br, skbuff *skb, u16 vid)
{
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED) || BR_INPUT_SKB_CB(skb)->igmp)
        return nullptr;
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IP)) {
        // The network header must lie in the linear part of the buffer before its addresses are
        // read directly. The same test guards the IPv6 branch with its longer header.
        if (skb_headlen(skb) < (unsigned int)skb_network_offset(skb) + sizeof(iphdr))
            return nullptr;
        const iphdr *iph = ip_hdr(skb);
        // With IGMPv3 an entry for this very source takes precedence, and the (*, G) entry serves
        // as the fallback. Older versions have no per-source entries to look for, so the first
        // lookup is saved.
        if (br->mc.igmp_version == 3) {
            br_group_key key;
            memset(&key, 0, sizeof(key));
            key.proto = skb->protocol;
            key.vid = vid;
            memcpy(key.dst, &iph->daddr, 4);
            memcpy(key.src, &iph->saddr, 4);
            br_mdb_group *mp = br_mdb_lookup(br, &key);
            if (mp)
                return mp;
        }
        // The header is word-aligned: the group is one load.
        return mdb_lookup_ip4_star(br, iph->daddr, skb->protocol, vid);
    }
    br_group_key key;
    memset(&key, 0, sizeof(key));
    key.proto = skb->protocol;
    key.vid = vid;
    br_mdb_group *mp;
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IPV6)) {
        if (skb_headlen(skb) < (unsigned int)skb_network_offset(skb) + sizeof(ipv6hdr))
            return nullptr;
        const ipv6hdr *ip6h = ipv6_hdr(skb);
        memcpy(key.dst, &ip6h->daddr, 16);
        if (br->mc.mld_version == 2) {
            memcpy(key.src, &ip6h->saddr, 16);
            mp = br_mdb_lookup(br, &key);
            if (mp)
                return mp;
            // The source is cleared again so that the final lookup uses the (*, G) key; with it
            // left in, the second lookup would repeat the first.
            memset(key.src, 0, sizeof(key.src));
        }
    } else {
        return nullptr;
    }
    return br_mdb_lookup(br, &key);
}

// Returns the existing group or creates an empty one; failure is an ERR_PTR and not null. The
// caller must hold the multicast lock. A new group has no timer running, so the caller has to add
// a member or a host join to give it a lifetime.
br_mdb_group *br_mdb_group_obtain(bridge_priv *br, const br_group_key *key)
{
    br_mdb_group *mp = br_mdb_lookup(br, key);
    if (mp)
        return mp;
    if (!br->mc.tables_ready)
        return static_cast<br_mdb_group *>(ERR_PTR(-ENOMEM));
    // At the limit, 4096 groups by default, snooping is switched off for the whole bridge and the
    // caller gets -E2BIG. Existing groups are still found after this point, as the lookup above
    // comes first.
    if ((u32)atomic_read(&br->mc.mdb_table.nelems) >= br->mc.hash_max) {
        br_opt_toggle(br, BROPT_MULTICAST_ENABLED, false);
        return static_cast<br_mdb_group *>(ERR_PTR(-E2BIG));
    }
    mp = static_cast<br_mdb_group *>(kzalloc(sizeof(*mp), GFP_ATOMIC));
    if (!mp)
        return static_cast<br_mdb_group *>(ERR_PTR(-ENOMEM));
    mp->br = br;
    mp->key = *key;
    mp->gc.destroy = br_mdb_group_destroy;
    INIT_LIST_HEAD(&mp->gc.node);
    INIT_LIST_HEAD(&mp->mdb_node);
    timer_setup(&mp->timer, br_mdb_group_expired, 0);
    // The key, lists and timer are set before the insert because lookups can find the group as
    // soon as it is in the table. A group that failed to go in was not visible to anyone, so a
    // plain kfree is enough.
    int err = rhashtable_lookup_insert_fast(&br->mc.mdb_table, &mp->rhnode);
    if (err) {
        kfree(mp);
        return static_cast<br_mdb_group *>(ERR_PTR(err));
    }
    list_add(&mp->mdb_node, &br->mc.mdb_groups);
    return mp;
}

// Allocates and fills a membership but does not put it in the group: the caller does that with
// br_mdb_member_link at the position it got next from. Neither timer is armed here. Null covers
// both lack of memory and a failed table insert.
br_mdb_member *br_mdb_member_create(bridge_port *p, const br_group_key *key, br_mdb_member *next, u8 flags,
                                    const u8 *src, u8 filter_mode, u8 rt_protocol)
{
    bridge_priv *br = p->br;
    auto *pg = static_cast<br_mdb_member *>(kzalloc(sizeof(br_mdb_member), GFP_ATOMIC));
    if (!pg)
        return nullptr;
    pg->mk.port = p;
    pg->mk.key = *key;
    pg->flags = flags;
    pg->filter_mode = filter_mode;
    pg->rt_protocol = rt_protocol;
    INIT_LIST_HEAD(&pg->sources);
    INIT_LIST_HEAD(&pg->port_node);
    INIT_LIST_HEAD(&pg->gc.node);
    pg->gc.destroy = br_mdb_member_destroy;
    // (*, G) memberships stay out of the member table. For (S, G), an insert that fails, for
    // instance because the port already has this key, drops the new record before it reaches any
    // list.
    if (!br_group_key_is_star(key)) {
        if (rhashtable_lookup_insert_fast(&br->mc.member_table, &pg->rhnode)) {
            kfree(pg);
            return nullptr;
        }
    }
    pg->next = next;
    timer_setup(&pg->timer, br_mdb_member_expired, 0);
    timer_setup(&pg->rexmit_timer, br_mdb_member_rexmit_expired, 0);
    list_add(&pg->port_node, &p->mc.memberships);
    if (src)
        memcpy(pg->eth_addr, src, 6);
    else
        memset(pg->eth_addr, 0xff, 6);
    return pg;
}

// Readers walk the list under RCU without the lock. rcu_assign_pointer orders the writes so that a
// reader who sees the member also sees its fields, including the next pointer set earlier.
void br_mdb_member_link(br_mdb_group *, br_mdb_member **pp, br_mdb_member *pg) { rcu_assign_pointer(*pp, pg); }

// Records a join learned from a host. It has three outcomes: an ERR_PTR on failure, the membership
// on success, and null when the join was ignored or was the bridge's own. Null is thus no error,
// and group is written as soon as the group exists.
br_mdb_member *br_mcast_join_port_group(bridge_priv *br, bridge_port *p, const br_group_key *key, const u8 *src,
                                        u8 filter_mode, bool compat, bool blocked, br_mdb_group **group)
{
    if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED))
        return nullptr;
    br_mdb_group *mp = br_mdb_group_obtain(br, key);
    if (IS_ERR(mp))
        return reinterpret_cast<br_mdb_member *>(mp);
    *group = mp;
    if (!p) {
        br_mdb_host_join(mp, true);
        return nullptr;
    }
    br_mdb_member **pp = &mp->members;
    br_mdb_member *pg;
    for (; (pg = *pp) != nullptr; pp = &pg->next) {
        // Normally a port has one membership per group. With multicast-to-unicast it has one per
        // host, so the address must match too, and a second host behind the same port gets its own
        // record. A join without an address then matches none.
        if (pg->mk.port == p &&
            (!br_port_has(p, BR_MULTICAST_TO_UNICAST) || (src && ether_addr_equal(src, pg->eth_addr))))
            goto found;
        if ((unsigned long)pg->mk.port < (unsigned long)p)
            break;
    }
    pg = br_mdb_member_create(p, key, *pp, 0, src, filter_mode, BR_RTPROT_KERNEL);
    if (!pg)
        return static_cast<br_mdb_member *>(ERR_PTR(-ENOMEM));
    br_mdb_member_link(mp, pp, pg);
    // The flag is set before the announcement so that the message shows the member as blocked from
    // the start.
    if (blocked)
        pg->flags |= MDB_PG_BLOCKED;
    br_mdb_announce(br, mp, pg, RTM_NEWMDB);
found:
    // A repeated join lands here with the existing member: no second record and no second
    // notification, just a fresh interval on the timer if compat asks for it.
    if (compat)
        (void)mod_timer(&pg->timer, jiffies + br->mc.membership_interval);
    return pg;
}

// Unhooks a member, drops its sources, announces the deletion and queues the record for
// destruction. The multicast lock must be held and pp must be the link that points to pg. pg->next
// is left in place, so an RCU reader standing on pg can still reach the rest of the list.
void br_mdb_member_remove(br_mdb_group *mp, br_mdb_member *pg, br_mdb_member **pp)
{
    bridge_priv *br = mp->br;
    rcu_assign_pointer(*pp, pg->next);
    list_del_init(&pg->port_node);
    while (!list_empty(&pg->sources))
        br_group_source_remove(container_of(pg->sources.next, br_group_source, node));
    br_mdb_announce(br, mp, pg, RTM_DELMDB);
    // This comes after the unlinking, so the loop below sees just the members that remain.
    if (!br_group_key_is_star(&pg->mk.key)) {
        (void)rhashtable_remove_fast(&br->mc.member_table, &pg->rhnode);
        bool only_helpers = true;
        // Checks whether the remaining members are all flagged MDB_PG_STAR_EXCL or
        // MDB_PG_PERMANENT. If so, nothing else holds the entry: the host flag is dropped and the
        // members that are not permanent go too. With one of each kind left, the first is removed
        // and the permanent one stays. An empty list passes the test as well.
        for (br_mdb_member *m = mp->members; m; m = m->next)
            if (!(m->flags & (MDB_PG_STAR_EXCL | MDB_PG_PERMANENT)))
                only_helpers = false;
        if (only_helpers) {
            mp->host_joined = false;
            br_mdb_member **q = &mp->members;
            // The call below removes *q and may remove further members through its own pass, so
            // the link is read afresh each time and moves on only past permanent members.
            while (*q) {
                if ((*q)->flags & MDB_PG_PERMANENT)
                    q = &(*q)->next;
                else
                    br_mdb_member_remove(mp, *q, q);
            }
        }
    } else {
        br_mdb_star_mode_apply(pg, BR_MCAST_INCLUDE);
    }
    gc_queue(br, &pg->gc);
    // An empty group is handed to its timer, which removes it. The test of mdb_node keeps the
    // timer from being started again on a group that has already left the database and is waiting
    // for destruction.
    if (!mp->members && !mp->host_joined && netif_running(br->dev) && !list_empty(&mp->mdb_node))
        (void)mod_timer(&mp->timer, jiffies);
}

// For callers that reach a member through its port and do not know the link that leads to it. It
// finds the group by key and walks its members until the link is found. If either search fails it
// warns and removes nothing, which br_mcast_port_teardown allows for.
void br_mdb_member_find_remove(bridge_priv *br, br_mdb_member *pg)
{
    br_mdb_group *mp = br_mdb_lookup(br, &pg->mk.key);
    if (!mp) {
        pr_warn("bridge: membership without its group entry\n");
        return;
    }
    for (br_mdb_member **pp = &mp->members; *pp; pp = &(*pp)->next) {
        if (*pp == pg) {
            br_mdb_member_remove(mp, pg, pp);
            return;
        }
    }
    pr_warn("bridge: membership missing from its group entry\n");
}

// Takes the group out of the table and the list and queues it. It does not look at the members, so
// callers empty the group first; the lock must be held.
void br_mdb_group_remove(bridge_priv *br, br_mdb_group *mp)
{
    (void)rhashtable_remove_fast(&br->mc.mdb_table, &mp->rhnode);
    list_del_init(&mp->mdb_node);
    gc_queue(br, &mp->gc);
}

// Marks the bridge itself as a receiver. The flag changes and the notice goes out on the first
// join alone, while the timer is renewed on each call, so repeated reports keep the membership
// alive.
void br_mdb_host_join(br_mdb_group *mp, bool notify)
{
    if (!mp->host_joined) {
        mp->host_joined = true;
        // Host membership of a (*, G) entry also affects the (S, G) entries of that group. The
        // flag is set first, so the propagation sees the new state.
        if (br_group_key_is_star(&mp->key))
            br_mdb_star_host_propagate(mp);
        if (notify)
            br_mdb_announce(mp->br, mp, nullptr, RTM_NEWMDB);
    }
    (void)mod_timer(&mp->timer, jiffies + mp->br->mc.membership_interval);
}

// Does nothing if the host had not joined, so no false deletion is announced. The group itself
// stays; removing it when empty is up to the caller.
void br_mdb_host_leave(br_mdb_group *mp, bool notify)
{
    if (!mp->host_joined)
        return;
    mp->host_joined = false;
    if (br_group_key_is_star(&mp->key))
        br_mdb_star_host_propagate(mp);
    if (notify)
        br_mdb_announce(mp->br, mp, nullptr, RTM_DELMDB);
}

br_group_source *br_group_source_find(br_mdb_member *pg, const u8 *addr, unsigned int len)
{
    // The two address sizes compared in line; a host's sources mostly
    // differ in their last byte, so a miss is decided there.
    if (len == 16) {
        for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
            if (s->addr.src[15] == addr[15] && mem_equal(s->addr.src, addr, 16))
                return s;
        return nullptr;
    }
    if (len == 4) {
        for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
            if (s->addr.src[3] == addr[3] && mem_equal(s->addr.src, addr, 4))
                return s;
        return nullptr;
    }
    for (br_group_source *s : list_items(&pg->sources, &br_group_source::node))
        if (!memcmp(s->addr.src, addr, len))
            return s;
    return nullptr;
}

// Adds a source to a membership, with its timer prepared but not running. Null can mean a full
// list, an unusable address or no memory. It does not look for duplicates, so callers should try
// br_group_source_find first.
br_group_source *br_group_source_create(br_mdb_member *pg, const u8 *addr, unsigned int len)
{
    if (pg->src_count >= BR_MCAST_MAX_SOURCES)
        return nullptr;
    if (len == 4) {
        __be32 a;
        memcpy(&a, addr, 4);
        const u32 h = be32_to_cpu(a);
        if (!h || (h & 0xf0000000u) == 0xe0000000u)
            return nullptr;
    } else {
        in6_addr a;
        memcpy(&a, addr, 16);
        if (ipv6_addr_any(&a) || ipv6_addr_is_multicast(&a))
            return nullptr;
    }
    auto *src = static_cast<br_group_source *>(kzalloc(sizeof(br_group_source), GFP_ATOMIC));
    if (!src)
        return nullptr;
    src->pg = pg;
    src->br = pg->mk.port->br;
    src->addr.proto = pg->mk.key.proto;
    memcpy(src->addr.src, addr, len);
    src->gc.destroy = br_group_source_destroy;
    INIT_LIST_HEAD(&src->gc.node);
    timer_setup(&src->timer, br_group_source_expired, 0);
    list_add(&src->node, &pg->sources);
    pg->src_count++;
    return src;
}

// The source is uninstalled while it is still listed and counted, then unlinked. The count must
// drop along with the list, as it limits new sources and sizes the notification.
void br_group_source_remove(br_group_source *src)
{
    br_group_source_uninstall(src);
    list_del_init(&src->node);
    src->pg->src_count--;
    gc_queue(src->br, &src->gc);
}

// Counts one group message for a port, or for the bridge when p is null. Type 0 means that the
// frame was not such a message. The header offsets must be set, since queries are told apart by
// their length.
void br_mcast_count_typed(bridge_priv *br, const bridge_port *p, const skbuff *skb, u8 type, unsigned int dir)
{
    if (!type || !br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    br_mcast_counters *c = p ? p->mc.counters : br->mc.counters;
    if (!c) {
        pr_warn("bridge: multicast counters missing\n");
        return;
    }
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IP)) {
        switch (type) {
        case 0x11: {
            const iphdr *iph = ip_hdr(skb);
            // Type 0x11 is shared by all IGMP queries. Eight bytes after the IP header mean
            // version 1 or 2, and a zero code byte then marks version 1; another length counts as
            // version 3. A total of 32 with a 24-byte header leaves 8.
            const unsigned int len = be16_to_cpu(iph->tot_len) - ip_hdrlen(skb);
            if (len == 8) {
                u8 code;
                if (skb_copy_bits(skb, skb_transport_offset(skb) + 1, &code, 1))
                    return;
                counters_add(c, code ? BR_MC_IGMP_V2Q : BR_MC_IGMP_V1Q, dir);
            } else {
                counters_add(c, BR_MC_IGMP_V3Q, dir);
            }
            break;
        }
        case 0x12: counters_add(c, BR_MC_IGMP_V1R, dir); break;
        case 0x16: counters_add(c, BR_MC_IGMP_V2R, dir); break;
        case 0x17: counters_add(c, BR_MC_IGMP_LEAVE, dir); break;
        case 0x22: counters_add(c, BR_MC_IGMP_V3R, dir); break;
        default: break;
        }
    } else if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IPV6)) {
        switch (type) {
        case 130: {
            // Length of the MLD message itself: the IPv6 packet minus all that precedes the
            // transport header. A payload of 32 with an 8-byte extension header gives 32 + 40 - 48
            // = 24, a version 1 query; other lengths count as version 2.
            const unsigned int len = be16_to_cpu(ipv6_hdr(skb)->payload_len) + (unsigned int)sizeof(ipv6hdr) -
                                     (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
            counters_add(c, len == 24 ? BR_MC_MLD_V1Q : BR_MC_MLD_V2Q, dir);
            break;
        }
        case 131: counters_add(c, BR_MC_MLD_V1R, dir); break;
        case 132: counters_add(c, BR_MC_MLD_LEAVE, dir); break;
        case 143: counters_add(c, BR_MC_MLD_V2R, dir); break;
        default: break;
        }
    }
}

// Counts a malformed message. proto is in host byte order here, unlike skb->protocol above, and
// there is no direction to add. Other protocols are ignored.
void br_mcast_count_parse_error(bridge_priv *br, const bridge_port *p, u16 proto)
{
    if (!br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    br_mcast_counters *c = p ? p->mc.counters : br->mc.counters;
    if (!c)
        return;
    if (proto == BR_MC_ETH_P_IP)
        c->c[BR_MC_IGMP_PARSE_ERR]++;
    else if (proto == BR_MC_ETH_P_IPV6)
        c->c[BR_MC_MLD_PARSE_ERR]++;
}

// The result is cleared first, so counters that were not allocated read as zeros and the caller
// needs no special case.
void br_mcast_counters_read(const br_mcast_counters *src, br_mcast_counters *dst)
{
    memset(dst, 0, sizeof(*dst));
    if (!src)
        return;
    // One processor: the per-CPU area is the only copy.
    for (unsigned int i = 0; i < BR_MC_BYTES; i++)
        dst->c[i] += src->c[i];
}

bool br_multicast_enabled(const net_device *dev)
{
    if (!dev || !netif_is_bridge_master(dev))
        return false;
    return br_opt_get(static_cast<const bridge_priv *>(netdev_priv(dev)), BROPT_MULTICAST_ENABLED);
}

// Lists the groups joined behind the other ports of the bridge that dev belongs to. The entries
// are copies which the caller must free. A group joined on two ports appears twice, and if memory
// runs out the entries so far stay on the list and are counted.
int br_multicast_list_adjacent(net_device *dev, list_head *groups)
{
    if (!groups || !dev || !(dev->priv_flags & IFF_BRIDGE_PORT))
        return 0;
    int count = 0;
    rcu_read_lock();
    bridge_port *port = br_port_get_rcu(dev);
    if (!port || !port->br)
        goto out;
    for (bridge_port *p : list_items(&port->br->port_list, &bridge_port::list)) {
        // The port asked about is left out, so the result holds what its neighbours want and not
        // its own memberships.
        if (!p->dev || p == port)
            continue;
        for (br_mdb_member *pg : list_items(&p->mc.memberships, &br_mdb_member::port_node)) {
            // The allocation must not sleep because it happens inside the RCU read section that
            // keeps the ports and memberships in place.
            auto *entry = static_cast<br_adjacent_group *>(kmalloc(sizeof(br_adjacent_group), GFP_ATOMIC));
            if (!entry)
                goto out;
            entry->addr = pg->mk.key;
            list_add(&entry->list, groups);
            count++;
        }
    }
out:
    rcu_read_unlock();
    return count;
}
