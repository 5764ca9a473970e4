// The bridge forwarding database: (MAC, VLAN) to the port behind it, or to
// no port for the bridge's own addresses. Lookups and refreshes of existing
// entries run under RCU without locks; creation and deletion take the
// bridge's hash lock. A delayed work item ages dynamic entries out.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/slab.h>
#include <morvu/jiffies.h>
#include <morvu/hardirq.h>
#include <morvu/net_utils.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

constexpr unsigned int RTNLGRP_NEIGH = 3;
constexpr u8 AF_BRIDGE_FAMILY = 7;

// One cache serves the entries of every bridge, so br_fdb_cache_init has to succeed before the
// first entry is created.
constinit kmem_cache *br_fdb_cache = nullptr;

// The table's hash of the key's two words under its seed: chained through
// multiplies, then a short final mix instead of the generic word hash's
// rounds. A multiply carries a change only upwards, so the mix folds the
// high half down before and after one more: every key bit reaches the low
// bits the bucket index takes.
[[gnu::always_inline]] inline u32 fdb_words_hash(u32 w0, u32 w1, u32 seed)
{
    constexpr u32 mult = 0x9e3779b1u;
    u32 h = (seed ^ w0) * mult;
    h = (h ^ w1) * mult;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    return h ^ (h >> 13);
}

// Hashes the stored key when the table inserts or moves an entry. It must give the same result as
// fdb_key_words followed by fdb_words_hash, or the in-line lookup would search a different bucket
// from the one the entry is in.
u32 fdb_key_hash(const void *key, u32, u32 seed)
{
    // The key is exactly two words without padding: six address bytes and two of VLAN id. That is
    // why the length argument can be ignored.
    static_assert(sizeof(bridge_fdb_key) == 2 * sizeof(u32) && alignof(bridge_fdb_key) >= 4);
    const auto *w = static_cast<const mem_word_alias *>(key);
    return fdb_words_hash(w[0], w[1], seed);
}

// With no object hash or compare function, the table hashes the key inside the entry through
// hashfn and compares its raw bytes. Automatic shrinking means the table can be resized downwards
// too, so a lookup must be ready to meet a resize at any time.
constexpr rhashtable_params br_fdb_rht_params = {
    .nelem_hint = 0,
    .key_len = sizeof(bridge_fdb_key),
    .key_offset = offsetof(bridge_fdb_entry, key),
    .head_offset = offsetof(bridge_fdb_entry, rhnode),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = fdb_key_hash,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

} // namespace

// Addresses in frames and records are halfword aligned: three halfword
// moves then, bytes otherwise.
static inline void fdb_key_make(bridge_fdb_key *key, const u8 *addr, u16 vid)
{
    // A halfword load from an odd address can trap on some processors, so such an address is
    // copied bytewise.
    if (reinterpret_cast<uintptr_t>(addr) & 1) {
        __builtin_memcpy(key->addr, addr, ETH_ALEN);
    } else {
        auto *from = reinterpret_cast<const mem_half_alias *>(addr);
        auto *to = reinterpret_cast<mem_half_alias *>(key->addr);
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
    }
    key->vlan_id = vid;
}

// Finds an entry for callers that hold the hash lock, which also keeps the entry from being
// deleted while they change it.
__fast_path bridge_fdb_entry *br_fdb_find_locked(bridge_priv *br, const u8 *addr, u16 vid)
{
    bridge_fdb_key key;
    fdb_key_make(&key, addr, vid);
    return static_cast<bridge_fdb_entry *>(rhashtable_lookup(&br->fdb_table, &key, br_fdb_rht_params));
}

// Static addresses live in the unicast filters of the ports that filter.
void br_fdb_add_hw_addr(bridge_priv *br, const u8 *addr)
{
    ASSERT_RTNL();
    // Holds the port whose filter refused the address, or null if all accepted it. If the third of
    // three ports fails, the second walk removes the address from the first two and stops. The
    // caller is not told of the failure.
    bridge_port *done_until = nullptr;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        // A promiscuous port receives every frame anyway and has no use for the filter entry.
        if (br_port_has(p, BR_PROMISC))
            continue;
        if (dev_uc_add(p->dev, addr)) {
            done_until = p;
            break;
        }
    }
    if (!done_until)
        return;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (p == done_until)
            break;
        if (!br_port_has(p, BR_PROMISC))
            (void)dev_uc_del(p->dev, addr);
    }
}

void br_fdb_del_hw_addr(bridge_priv *br, const u8 *addr)
{
    ASSERT_RTNL();
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!br_port_has(p, BR_PROMISC))
            (void)dev_uc_del(p->dev, addr);
    }
}

// Runs after a grace period, when no RCU reader can still hold the entry.
static void fdb_rcu_free(rcu_callback_node *head)
{
    bridge_fdb_entry *f = container_of(head, bridge_fdb_entry, rcu);
    kmem_cache_free(br_fdb_cache, f);
}

// Makes an entry and publishes it in the hash table and the list; the caller holds the hash lock.
// Null means the dynamic limit was reached, memory ran out or the insertion failed, for example
// because the key already exists.
bridge_fdb_entry *br_fdb_create(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid, unsigned long flags)
{
    // An entry counts as dynamic only with none of these four flags. The limit therefore stops a
    // flood of learned source addresses from using up memory but leaves room for local, static,
    // user and externally learned entries.
    bool dynamic = !(flags & ((1ul << BR_FDB_LOCAL) | (1ul << BR_FDB_STATIC) | (1ul << BR_FDB_ADDED_BY_USER) |
                              (1ul << BR_FDB_ADDED_BY_EXT_LEARN)));
    if (dynamic && br->fdb_dynamic_count >= BR_FDB_DYNAMIC_MAX)
        return nullptr;
    // Must not sleep, because the hash lock is held here.
    auto *f = static_cast<bridge_fdb_entry *>(kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC));
    if (!f)
        return nullptr;
    memset(f, 0, sizeof(*f));
    // Key, port, flags and times are all filled in before the insertion, since lock-free lookups
    // can find the entry from that moment on.
    memcpy(f->key.addr, addr, ETH_ALEN);
    f->key.vlan_id = vid;
    f->dst = source;
    f->flags = flags;
    f->updated = f->used = jiffies;
    // Refuses a key that is already present. fdb_learn relies on this, because its own lookup ran
    // before it took the lock. The entry was not published, so it can be freed at once without a
    // grace period.
    if (rhashtable_lookup_insert_fast(&br->fdb_table, &f->rhnode, br_fdb_rht_params)) {
        kmem_cache_free(br_fdb_cache, f);
        return nullptr;
    }
    hlist_add_head(&f->fdb_node, &br->fdb_list);
    if (dynamic) {
        // Marks the entry itself as counted, so that deletion lowers the count exactly once even
        // if its other flags have changed since, as when a learned entry later gains
        // BR_FDB_ADDED_BY_USER.
        fdb_set(f, BR_FDB_COUNTED);
        br->fdb_dynamic_count++;
    }
    return f;
}

// Unlinks an entry under the hash lock and frees it later. A static entry also needs the RTNL,
// which br_fdb_del_hw_addr asserts.
void br_fdb_delete_entry(bridge_priv *br, bridge_fdb_entry *f, bool notify)
{
    if (fdb_test(f, BR_FDB_STATIC))
        br_fdb_del_hw_addr(br, f->key.addr);
    // Leaves the node marked as unhashed, which br_fdb_age_pass tests to recognise an entry that
    // someone else deleted first.
    hlist_del_init(&f->fdb_node);
    (void)rhashtable_remove_fast(&br->fdb_table, &f->rhnode);
    if (fdb_test_and_clear(f, BR_FDB_COUNTED))
        br->fdb_dynamic_count--;
    // Cached flows are dropped on both branches, since br_fdb_notify starts with the same flush.
    if (notify)
        br_fdb_notify(br, f, RTM_DELNEIGH);
    else
        br_offload_fdb_flush(f); // flows must not outlive the entry
    // Lookups that found the entry before it was unlinked may still be reading it, so the memory
    // has to wait for them.
    call_rcu(&f->rcu, fdb_rcu_free);
}

namespace {

// Hand a port's local entry to another port with the same address, to the
// bridge itself, or delete it.
void fdb_delete_local(bridge_priv *br, const bridge_port *p, bridge_fdb_entry *f)
{
    // Two ports may share one address while the table holds a single entry for it, so losing one
    // owner must not lose the entry.
    const u8 *addr = f->key.addr;
    for (bridge_port *op : list_items(&br->port_list, &bridge_port::list)) {
        // The VLAN check lands with VLAN filtering; without it every
        // port carries every VLAN.
        if (op != p && ether_addr_equal(op->dev->dev_addr, addr)) {
            f->dst = op;
            // The entry now stands for the new owner's address and no longer for something the
            // user asked for on the old port.
            fdb_clear(f, BR_FDB_ADDED_BY_USER);
            return;
        }
    }
    // The bridge takes over only entries of VLAN 0. With a null p the entry was the bridge's own
    // and its address is being given up, so handing it back would keep it alive.
    if (p && ether_addr_equal(br->dev->dev_addr, addr) && f->key.vlan_id == 0) {
        f->dst = nullptr;
        fdb_clear(f, BR_FDB_ADDED_BY_USER);
        return;
    }
    br_fdb_delete_entry(br, f, true);
}

// Enters an address of the bridge or of a port as local and static; the caller holds the hash lock
// and the RTNL. Multicast and all-zero addresses give -EINVAL.
int fdb_local_insert(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid)
{
    if (!is_valid_ether_addr(addr))
        return -EINVAL;
    bridge_fdb_entry *f = br_fdb_find_locked(br, addr, vid);
    if (f) {
        // The first owner keeps the entry when a second port has the same address.
        // fdb_delete_local passes it on once that owner goes.
        if (fdb_test(f, BR_FDB_LOCAL))
            return 0;
        printk(KERN_WARNING "%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n",
               br->dev->name, source ? source->dev->name : br->dev->name, addr, (unsigned int)vid);
        // A learned entry would make the insertion below fail as a duplicate, so it has to go
        // first.
        br_fdb_delete_entry(br, f, true);
    }
    f = br_fdb_create(br, source, addr, vid, (1ul << BR_FDB_LOCAL) | (1ul << BR_FDB_STATIC));
    if (!f)
        return -ENOMEM;
    br_fdb_add_hw_addr(br, addr);
    br_fdb_notify(br, f, RTM_NEWNEIGH);
    return 0;
}

// The layout of the cache information as it goes into the message, so fields must not be reordered
// or resized.
struct nda_cacheinfo_rec {
    u32 ndm_confirmed;
    u32 ndm_used;
    u32 ndm_updated;
    u32 ndm_refcnt;
};
static_assert(sizeof(nda_cacheinfo_rec) == 16);

// The largest room one entry's message can need, every optional attribute included. The address
// takes 8 bytes instead of 6, and the VLAN id and the notify byte take 4, because attributes are
// padded to four. That makes 12 + 12 + 8 + 8 + 20 + 4 + 8 = 72, and 88 with the message header of
// 16. An attribute added to br_fdb_fill_info has to be added here too.
constexpr int fdb_msg_payload()
{
    return nlmsg_align((int)sizeof(ndmsg)) + 4 + 8 /* lladdr */ + 4 + 4 /* master */ + 4 + 2 + 2 /* vlan */ +
           4 + 16 /* cacheinfo */ + 4 /* ext nest */ + 4 + 4 /* notify */;
}
static_assert(nlmsg_msg_size(fdb_msg_payload()) == 88);

} // namespace

int br_fdb_cache_init()
{
    br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return br_fdb_cache ? 0 : -ENOMEM;
}

void br_fdb_cache_fini()
{
    kmem_cache_destroy(br_fdb_cache);
    br_fdb_cache = nullptr;
}

int br_fdb_table_init(bridge_priv *br)
{
    spin_lock_init(&br->hash_lock);
    INIT_HLIST_HEAD(&br->fdb_list);
    br->fdb_dynamic_count = 0;
    return rhashtable_init(&br->fdb_table, &br_fdb_rht_params);
}

// Frees the table's buckets but not the entries, which belong to br_fdb_cache.
void br_fdb_table_fini(bridge_priv *br) { rhashtable_destroy(&br->fdb_table); }

// How long an unrefreshed entry stays valid. During a topology change the short forward delay
// applies, so that stale locations vanish quickly: with the defaults, an entry idle for 20 s is
// live under the 300 s ageing time but expired under the 15 s delay.
unsigned long br_fdb_hold_time(const bridge_priv *br)
{
    return br->topology_change ? br->forward_delay : br->ageing_time;
}

// The moment of expiry itself counts as expired: updated at 1000 with a hold of 300, an entry is
// live at 1299 and expired at 1300. time_after keeps this right when jiffies wraps.
bool br_fdb_has_expired(const bridge_priv *br, const bridge_fdb_entry *f)
{
    return !fdb_test(f, BR_FDB_STATIC) && !fdb_test(f, BR_FDB_ADDED_BY_EXT_LEARN) &&
           !time_after(f->updated + br_fdb_hold_time(br), (unsigned long)jiffies);
}

u8 br_fdb_nud_state(const bridge_priv *br, const bridge_fdb_entry *f)
{
    // Tested before the static flag, because fdb_local_insert sets both and the entry should show
    // as permanent.
    if (fdb_test(f, BR_FDB_LOCAL))
        return NUD_PERMANENT;
    if (fdb_test(f, BR_FDB_STATIC))
        return NUD_NOARP;
    return br_fdb_has_expired(br, f) ? NUD_STALE : NUD_REACHABLE;
}

// The key's two words as the table hashes and compares them, built in
// registers: no key on the stack.
static inline void fdb_key_words(const u8 *addr, u16 vid, u32 *w0, u32 *w1)
{
    // The words must equal those read from a stored key in memory, hence the two byte orders
    // below. For 02:11:22:33:44:55 in VLAN 10, a little-endian machine gets 0x33221102 and
    // 0x000a5544.
    u32 h0, h1, h2;
    if (reinterpret_cast<uintptr_t>(addr) & 1) {
        u16 t;
        __builtin_memcpy(&t, addr, 2);
        h0 = t;
        __builtin_memcpy(&t, addr + 2, 2);
        h1 = t;
        __builtin_memcpy(&t, addr + 4, 2);
        h2 = t;
    } else {
        auto *from = reinterpret_cast<const mem_half_alias *>(addr);
        h0 = from[0];
        h1 = from[1];
        h2 = from[2];
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    *w0 = h0 << 16 | h1;
    *w1 = h2 << 16 | vid;
#else
    *w0 = h1 << 16 | h0;
    *w1 = (u32)vid << 16 | h2;
#endif
}

// The table's own two-word hash and compare, the key kept in registers.
static inline unsigned int fdb_bucket_of(const rht_table *tbl, u32 w0, u32 w1)
{
    // The seed belongs to the table, so a bucket number is good for that one table and has to be
    // worked out again for the next.
    return rht_bucket_index(tbl, fdb_words_hash(w0, w1, tbl->hash_rnd));
}
static inline bool fdb_link_matches(rhash_link *link, u32 w0, u32 w1)
{
    const auto *k = reinterpret_cast<const mem_word_alias *>(&container_of(link, bridge_fdb_entry, rhnode)->key);
    // Each XOR is zero only for equal words, so a single test of their OR decides on both.
    return !((k[0] ^ w0) | (k[1] ^ w1));
}

// The general walk from tbl on: a nested table's, or a resize's next
// tables after a miss in the first. Out of line, so that the usual
// lookup makes no call and saves no registers.
static noinline bridge_fdb_entry *fdb_lookup_walk(const rht_table *tbl, u32 w0, u32 w1)
{
    // Both callbacks get the key words by reference; the bucket is recomputed for each table the
    // walk visits during a resize.
    rhash_link *he = rht_lookup_walk(
        tbl, [&](const rht_table *t) { return fdb_bucket_of(t, w0, w1); },
        [&](rhash_link *link) { return fdb_link_matches(link, w0, w1); });
    return he ? container_of(he, bridge_fdb_entry, rhnode) : nullptr;
}

// rhashtable_lookup: a flat first table in line, in learning too.
[[gnu::always_inline]] static inline bridge_fdb_entry *fdb_lookup(bridge_priv *br, const u8 *addr, u16 vid)
{
    static_assert(offsetof(bridge_fdb_key, vlan_id) == ETH_ALEN);
    u32 w0, w1;
    fdb_key_words(addr, vid, &w0, &w1);
    // The caller must be in an RCU read section, which keeps both the table and the entry from
    // being freed under it.
    const rht_table *tbl = rcu_dereference(br->fdb_table.tbl);
    // A nested table's buckets sit behind further levels of pointers, so indexing them directly as
    // below would be wrong.
    if (unlikely(tbl->nest))
        return fdb_lookup_walk(tbl, w0, w1);
    if (rhash_link *he = rht_bucket_walk(&tbl->buckets[fdb_bucket_of(tbl, w0, w1)],
                                         [&](rhash_link *link) { return fdb_link_matches(link, w0, w1); }))
        return container_of(he, bridge_fdb_entry, rhnode);
    // Orders the bucket reads before the read of future_tbl. A resize moves entries to the next
    // table, and without the barrier the lookup could miss a moved entry here and also fail to see
    // the table it went to.
    smp_rmb();
    tbl = rcu_dereference(tbl->future_tbl);
    return unlikely(tbl) ? fdb_lookup_walk(tbl, w0, w1) : nullptr;
}

// The entry returned may be used only until the caller's RCU read section ends, unless the hash
// lock is held.
__fast_path bridge_fdb_entry *br_fdb_lookup(bridge_priv *br, const u8 *addr, u16 vid) { return fdb_lookup(br, addr, vid); }

// Gives the port device behind an address. Null stands for a device that is no bridge, an unknown
// address or one of the bridge's own.
net_device *br_fdb_find_port(const net_device *br_dev, const u8 *addr, u16 vid)
{
    ASSERT_RTNL();
    if (!(br_dev->priv_flags & IFF_EBRIDGE))
        return nullptr;
    auto *br = static_cast<bridge_priv *>(netdev_priv(br_dev));
    rcu_read_lock();
    bridge_fdb_entry *f = br_fdb_lookup(br, addr, vid);
    bridge_port *p = f ? rcu_dereference(f->dst) : nullptr;
    // The device is used after the RCU section ends; it is the RTNL, asserted above, that keeps
    // the port in the bridge for the caller.
    net_device *dev = p ? p->dev : nullptr;
    rcu_read_unlock();
    return dev;
}

// Counts by walking the list and includes local and static entries, unlike fdb_dynamic_count.
unsigned int br_fdb_count(bridge_priv *br)
{
    unsigned int n = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        (void)f;
        n++;
    }
    return n;
}

constinit const skbuff *br_fdb_carried_skb = nullptr;

// In line in both forms, so neither calls the other.
[[gnu::always_inline]] static inline bridge_fdb_entry *fdb_learn(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid,
                                          unsigned long flags)
{
    // With a hold time of zero an entry would be expired as soon as it was made, so nothing is
    // learned at all.
    if (br_fdb_hold_time(br) == 0)
        return nullptr;
    bridge_fdb_entry *f = fdb_lookup(br, addr, vid);
    if (f) {
        // A frame from outside with the bridge's own address as its source points to a loop or a
        // duplicate address. Learning it would send the host's traffic out of a port, so the entry
        // is left alone, and the warning is rate limited because a loop brings many such frames.
        if (fdb_test(f, BR_FDB_LOCAL)) {
            if (net_ratelimit())
                printk(KERN_WARNING "%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
                       br->dev->name, source->dev->name, addr, (unsigned int)vid);
            return nullptr;
        }
        bool modified = false;
        unsigned long now = jiffies;
        // Written at most once per tick for a busy station, which spares other CPUs from losing
        // the cache line with every frame.
        if (now != f->updated) {
            f->updated = now;
            // The first frame after a quiet spell ends the inactive state that br_fdb_age_pass
            // set, and listeners are told.
            if (fdb_test_and_clear(f, BR_FDB_NOTIFY_INACTIVE))
                modified = true;
        }
        // The station has moved to another port, and the entry follows unless it is sticky. It
        // then rests on the bridge's own learning, so the external mark goes; without that mark,
        // an entry that is not static can age out again.
        if (rcu_dereference(f->dst) != source && !fdb_test(f, BR_FDB_STICKY)) {
            rcu_assign_pointer(f->dst, source);
            fdb_clear(f, BR_FDB_ADDED_BY_EXT_LEARN);
            modified = true;
        }
        if (flags & (1ul << BR_FDB_ADDED_BY_USER))
            fdb_set(f, BR_FDB_ADDED_BY_USER);
        // A mere refresh of the time sends nothing; otherwise every tick of traffic would produce
        // a message.
        if (modified)
            br_fdb_notify(br, f, RTM_NEWNEIGH);
        return f;
    }
    // Bottom halves are not disabled here, so the caller must already run with them off, as the
    // other holders of this lock do.
    spin_lock(&br->hash_lock);
    // Another CPU may have added the same address since the lookup. The insertion then fails, this
    // call returns null, and the next frame finds the other entry.
    f = br_fdb_create(br, source, addr, vid, flags);
    if (f)
        br_fdb_notify(br, f, RTM_NEWNEIGH);
    spin_unlock(&br->hash_lock);
    return f;
}

__fast_path void br_fdb_learn(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid, unsigned long flags)
{
    (void)fdb_learn(br, source, addr, vid, flags);
}

// Learns like br_fdb_learn and hands back the entry, or null if learning is off, the address is
// local or the creation failed.
__fast_path bridge_fdb_entry *br_fdb_learn_entry(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid,
                                     unsigned long flags)
{
    return fdb_learn(br, source, addr, vid, flags);
}

// Adds or takes over an entry on behalf of a control plane outside the bridge. Repeating the same
// call refreshes the times without a new notification.
int br_fdb_external_learn(bridge_priv *br, bridge_port *p, const u8 *addr, u16 vid, bool from_user)
{
    int err = 0;
    local_bh_disable();
    spin_lock(&br->hash_lock);
    bridge_fdb_entry *f = br_fdb_find_locked(br, addr, vid);
    if (!f) {
        unsigned long flags = 1ul << BR_FDB_ADDED_BY_EXT_LEARN;
        if (from_user)
            flags |= 1ul << BR_FDB_ADDED_BY_USER;
        // No port means the address belongs to the bridge itself.
        if (!p)
            flags |= 1ul << BR_FDB_LOCAL;
        f = br_fdb_create(br, p, addr, vid, flags);
        if (f)
            br_fdb_notify(br, f, RTM_NEWNEIGH);
        else
            err = -ENOMEM;
    } else {
        bool modified = false;
        f->updated = jiffies;
        if (f->dst != p) {
            rcu_assign_pointer(f->dst, p);
            modified = true;
        }
        if (fdb_test(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
            // An entry already marked external only has its use refreshed. One that is neither
            // external nor from the user is taken over and gets the mark, which exempts it from
            // ageing; a user's entry keeps its kind.
            f->used = jiffies;
        } else if (!fdb_test(f, BR_FDB_ADDED_BY_USER)) {
            fdb_set(f, BR_FDB_ADDED_BY_EXT_LEARN);
            modified = true;
        }
        if (from_user)
            fdb_set(f, BR_FDB_ADDED_BY_USER);
        if (!p)
            fdb_set(f, BR_FDB_LOCAL);
        if (modified)
            br_fdb_notify(br, f, RTM_NEWNEIGH);
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
    return err;
}

// Takes no lock: the caller holds the hash lock with bottom halves off.
int br_fdb_local_insert(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid)
{
    return fdb_local_insert(br, source, addr, vid);
}

// Takes the hash lock itself, so it must not be called with the lock held; in br_fdb_find_locked
// the same suffix means the opposite.
int br_fdb_local_insert_locked(bridge_priv *br, bridge_port *source, const u8 *addr, u16 vid)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    int ret = fdb_local_insert(br, source, addr, vid);
    spin_unlock(&br->hash_lock);
    local_bh_enable();
    return ret;
}

void br_fdb_drop_local_of_port(bridge_priv *br, bridge_port *p, const u8 *addr, u16 vid)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    bridge_fdb_entry *f = br_fdb_find_locked(br, addr, vid);
    // A user's entry stays, and so does one that already passed to another port, whose dst is no
    // longer p.
    if (f && fdb_test(f, BR_FDB_LOCAL) && !fdb_test(f, BR_FDB_ADDED_BY_USER) && f->dst == p)
        fdb_delete_local(br, p, f);
    spin_unlock(&br->hash_lock);
    local_bh_enable();
}

void br_fdb_flush_dynamic(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    hlist_node *n;
    for (hlist_node *pos = br->fdb_list.first; pos; pos = n) {
        // The successor is read first, because deletion resets the node's links.
        n = pos->next;
        bridge_fdb_entry *f = hlist_entry(pos, bridge_fdb_entry, fdb_node);
        // Everything not static goes, which includes externally learned entries and the user's
        // non-static ones.
        if (!fdb_test(f, BR_FDB_STATIC))
            br_fdb_delete_entry(br, f, true);
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
}

// Removes the entries that point to port p. With all set, vid is ignored and static entries go
// too; otherwise vid 10 limits the removal to VLAN 10 and vid 0 means every VLAN.
void br_fdb_remove_port_entries(bridge_priv *br, const bridge_port *p, u16 vid, bool all)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    hlist_node *n;
    for (hlist_node *pos = br->fdb_list.first; pos; pos = n) {
        n = pos->next;
        bridge_fdb_entry *f = hlist_entry(pos, bridge_fdb_entry, fdb_node);
        if (f->dst != p)
            continue;
        if (!all) {
            // Externally learned entries belong to their control plane and are spared here, unless
            // they are marked as offloaded.
            if (fdb_test(f, BR_FDB_STATIC) ||
                (fdb_test(f, BR_FDB_ADDED_BY_EXT_LEARN) && !fdb_test(f, BR_FDB_OFFLOADED)) ||
                (vid && f->key.vlan_id != vid))
                continue;
        }
        // Local entries take the detour because another port or the bridge may share the address
        // and inherit the entry.
        if (fdb_test(f, BR_FDB_LOCAL))
            fdb_delete_local(br, p, f);
        else
            br_fdb_delete_entry(br, f, true);
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
}

void br_fdb_delete_bridge_own(bridge_priv *br)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    hlist_node *n;
    for (hlist_node *pos = br->fdb_list.first; pos; pos = n) {
        n = pos->next;
        bridge_fdb_entry *f = hlist_entry(pos, bridge_fdb_entry, fdb_node);
        // An entry without a port is the bridge's own. It is deleted outright, with no attempt to
        // hand it to a port.
        if (!f->dst)
            br_fdb_delete_entry(br, f, true);
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
}

void br_fdb_clear_offload(const net_device *dev, u16 vid)
{
    ASSERT_RTNL();
    if (!(dev->priv_flags & IFF_BRIDGE_PORT))
        return;
    bridge_port *p = br_port_get_rcu(dev);
    if (!p)
        return;
    for (bridge_fdb_entry *f : hlist_items(&p->br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        // The VLAN id must match exactly, so 0 selects only entries of VLAN 0 and not all VLANs as
        // in br_fdb_remove_port_entries.
        if (f->dst == p && f->key.vlan_id == vid)
            fdb_clear(f, BR_FDB_OFFLOADED);
    }
}

// Loads every static address into one port's unicast filter, or none of them: if the third of five
// is refused, the first two are removed again and that error is returned.
int br_fdb_port_static_sync(bridge_priv *br, bridge_port *p)
{
    ASSERT_RTNL();
    bridge_fdb_entry *failed = nullptr;
    int err = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (!fdb_test(f, BR_FDB_STATIC))
            continue;
        err = dev_uc_add(p->dev, f->key.addr);
        if (err) {
            failed = f;
            break;
        }
    }
    if (!failed)
        return 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (f == failed)
            break;
        // The same test as in the first walk, so that only addresses added there are taken out.
        if (fdb_test(f, BR_FDB_STATIC))
            (void)dev_uc_del(p->dev, f->key.addr);
    }
    return err;
}

void br_fdb_port_static_unsync(bridge_priv *br, bridge_port *p)
{
    ASSERT_RTNL();
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (fdb_test(f, BR_FDB_STATIC))
            (void)dev_uc_del(p->dev, f->key.addr);
    }
}

// Deletes expired entries and returns the ticks until the next pass is due. That starts at the
// full hold time and shrinks to the earliest expiry found: with a hold of 300, an entry refreshed
// 100 ticks ago gives 200.
unsigned long br_fdb_age_pass(bridge_priv *br)
{
    unsigned long hold = br_fdb_hold_time(br);
    unsigned long next = hold;
    unsigned long now = jiffies;
    rcu_read_lock();
    hlist_node *n;
    for (hlist_node *pos = br->fdb_list.first; pos; pos = n) {
        n = pos->next;
        bridge_fdb_entry *f = hlist_entry(pos, bridge_fdb_entry, fdb_node);
        unsigned long this_timer = f->updated + hold;
        // These entries don't age out, but those with BR_FDB_NOTIFY are still watched for
        // activity. After a quiet hold time they are marked inactive, and the test-and-set makes
        // sure this is reported once until fdb_learn sees the station again.
        if (fdb_test(f, BR_FDB_STATIC) || fdb_test(f, BR_FDB_ADDED_BY_EXT_LEARN)) {
            if (fdb_test(f, BR_FDB_NOTIFY)) {
                if (time_after(this_timer, now))
                    next = min(next, this_timer - now);
                else if (!fdb_test_and_set(f, BR_FDB_NOTIFY_INACTIVE))
                    br_fdb_notify(br, f, RTM_NEWNEIGH);
            }
            continue;
        }
        if (time_after(this_timer, now)) {
            next = min(next, this_timer - now);
        } else {
            // The lock is taken for each expired entry rather than for the whole pass, so learning
            // isn't held up while a long list is walked.
            local_bh_disable();
            spin_lock(&br->hash_lock);
            // Someone may have deleted the entry before the lock was won; a second deletion would
            // lower the count and free the memory twice. The RCU section keeps the node readable
            // for this test.
            if (!hlist_unhashed(&f->fdb_node))
                br_fdb_delete_entry(br, f, true);
            spin_unlock(&br->hash_lock);
            local_bh_enable();
        }
    }
    rcu_read_unlock();
    // At least one tick, so that a hold time of zero doesn't requeue the work without a pause.
    return max(next, 1ul);
}

void br_fdb_age_sweep(work_item *work)
{
    bridge_priv *br = container_of(to_delayed_work(work), bridge_priv, gc_timer);
    // The sweep queues itself again after each pass, so it goes on until the work is cancelled.
    queue_delayed_work(system_long_wq, &br->gc_timer, br_fdb_age_pass(br));
}

// Copies live entries in the old fixed-size format and returns how many were written. buf must
// have room for maxnum records, all of which are cleared first, so fields left unset, such as a
// static entry's age, read as zero.
int br_fdb_copy_entries(bridge_priv *br, void *buf, unsigned long maxnum, unsigned long skip)
{
    auto *fe = static_cast<bridge_fdb_legacy *>(buf);
    memset(buf, 0, maxnum * sizeof(bridge_fdb_legacy));
    unsigned long num = 0;
    rcu_read_lock();
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (num >= maxnum)
            break;
        if (br_fdb_has_expired(br, f))
            continue;
        bridge_port *dst = rcu_dereference(f->dst);
        if (!dst)
            continue;
        // Counted only after expired and portless entries were passed over, so skip is in units of
        // reported records and a caller can continue where the last batch ended.
        if (skip) {
            --skip;
            continue;
        }
        memcpy(fe->mac_addr, f->key.addr, ETH_ALEN);
        // The port number is split over two fields, the low byte first: 0x0123 becomes 0x23 and
        // 0x01.
        fe->port_no = (u8)(dst->port_no & 0xff);
        fe->port_hi = (u8)(dst->port_no >> 8);
        fe->is_local = fdb_test(f, BR_FDB_LOCAL);
        if (!fdb_test(f, BR_FDB_STATIC)) {
            unsigned long age = jiffies - f->updated;
            // Another CPU may refresh the entry after jiffies was read, which makes the age
            // negative; it is then reported as 0 rather than as a huge number.
            fe->ageing_timer_value = (long)age < 0 ? 0 : jiffies_to_clock_t((u32)age);
        }
        ++fe;
        ++num;
    }
    rcu_read_unlock();
    return (int)num;
}

// Appends one entry to skb as a neighbour message. It returns 0, or -EMSGSIZE with skb as it was
// before.
int br_fdb_fill_info(skbuff *skb, const bridge_priv *br, const bridge_fdb_entry *f, u32 portid, u32 seq, int type,
                     unsigned int flags)
{
    nlmsg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = static_cast<ndmsg *>(nlmsg_data(nlh));
    // Read once, since learning may move the entry meanwhile: the null test and the use below have
    // to see the same pointer.
    const bridge_port *dst = READ_ONCE(f->dst);
    ndm->ndm_family = AF_BRIDGE_FAMILY;
    // Padding is set as well, so that no leftover buffer contents reach the listener.
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = 0;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;
    ndm->ndm_state = br_fdb_nud_state(br, f);
    if (fdb_test(f, BR_FDB_OFFLOADED))
        ndm->ndm_flags |= NTF_OFFLOADED;
    if (fdb_test(f, BR_FDB_ADDED_BY_EXT_LEARN))
        ndm->ndm_flags |= NTF_EXT_LEARNED;
    if (fdb_test(f, BR_FDB_STICKY))
        ndm->ndm_flags |= NTF_STICKY;

    nda_cacheinfo_rec ci;
    unsigned long now = jiffies;
    ci.ndm_confirmed = 0;
    ci.ndm_used = jiffies_to_clock_t((u32)(now - f->used));
    ci.ndm_updated = jiffies_to_clock_t((u32)(now - f->updated));
    ci.ndm_refcnt = 0;
    if (nla_put(skb, NDA_LLADDR, ETH_ALEN, f->key.addr) || nla_put_u32(skb, NDA_MASTER, (u32)br->dev->ifindex) ||
        nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
        goto fail;
    // VLAN 0 stands for no VLAN and is expressed by leaving the attribute out.
    if (f->key.vlan_id && nla_put(skb, NDA_VLAN, sizeof(u16), &f->key.vlan_id))
        goto fail;
    if (fdb_test(f, BR_FDB_NOTIFY)) {
        netlink_attribute *nest = nla_nest_start(skb, NDA_FDB_EXT_ATTRS);
        u8 notify_bits = FDB_NOTIFY_BIT;
        if (!nest)
            goto fail;
        if (fdb_test(f, BR_FDB_NOTIFY_INACTIVE))
            notify_bits |= FDB_NOTIFY_INACTIVE_BIT;
        if (nla_put_u8(skb, NFEA_ACTIVITY_NOTIFY, notify_bits)) {
            goto fail;
        }
        nla_nest_end(skb, nest);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Cuts off the half-written message; complete ones already in the buffer, as in a dump,
    // remain.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void br_fdb_notify(bridge_priv *br, const bridge_fdb_entry *f, int type)
{
    // Comes before anything that can fail: cached flows may still lead to the old port, even if no
    // message can be sent.
    br_offload_fdb_flush(const_cast<bridge_fdb_entry *>(f));
    net_namespace *net = dev_net(br->dev);
    // Must not sleep, as callers such as fdb_learn hold the hash lock.
    skbuff *skb = nlmsg_new((size_t)fdb_msg_payload(), GFP_ATOMIC);
    if (!skb) {
        // Listeners get an error on their sockets, so they know that they missed a change and can
        // read the table again.
        rtnl_set_sk_err(net, RTNLGRP_NEIGH, -ENOBUFS);
        return;
    }
    int err = br_fdb_fill_info(skb, br, f, 0, 0, type, 0);
    if (err < 0) {
        // The buffer was sized for the largest message, so running out of room means that
        // fdb_msg_payload and br_fdb_fill_info disagree.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
        return;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
}

// Replaces the bridge's own local entry when its address changes. It has to run while dev_addr
// still holds the old address, which is the key for finding the old entry.
void br_fdb_bridge_addr_changed(bridge_priv *br, const u8 *newaddr)
{
    local_bh_disable();
    spin_lock(&br->hash_lock);
    bridge_fdb_entry *f = br_fdb_find_locked(br, br->dev->dev_addr, 0);
    // The null port tells fdb_delete_local not to give the entry back to the bridge; a port with
    // the same address can still inherit it. An entry that the user added is kept.
    if (f && fdb_test(f, BR_FDB_LOCAL) && !f->dst && !fdb_test(f, BR_FDB_ADDED_BY_USER))
        fdb_delete_local(br, nullptr, f);
    (void)fdb_local_insert(br, nullptr, newaddr, 0);
    spin_unlock(&br->hash_lock);
    local_bh_enable();
}
