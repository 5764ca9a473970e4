// The security policy database of each name space: exact hash tables per
// direction for long prefixes, inexact bins with prefix trees for the
// rest, lock-free lookups by flow, lifetimes and table growth.
#include <net/xfrm.h>
#include <net/xfrm_hash.h>
#include <net/xfrm_dst.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/ipv6_stubs.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/gfp.h>
#include <morvu/bug.h>
#include <morvu/jiffies.h>
#include <morvu/timekeeping.h>
#include <morvu/hardirq.h>
#include <morvu/rbtree.h>
#include <morvu/rhashtable.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>

// Files IPsec policies and picks the one that governs a flow. A policy goes on a hash chain when
// both its prefixes reach the direction's thresholds, otherwise into a bin; a lookup tries the
// hash chain, then four bin chains, and the lowest priority number wins. Changes are made under
// xfrm_policy_lock, while lookups run under RCU and retry when a sequence count has moved. Work
// items grow the tables or re-sort them to new thresholds. Removal takes two steps: detach under
// the lock, then retire after its release, which marks the policy dead and drops the list's
// reference.
static bool addr4_match(__be32 a1, __be32 a2, u8 prefixlen)
{
    // A zero length leaves early, because the mask below would shift a 32-bit value by 32, which
    // is undefined.
    if (!prefixlen)
        return true;
    if (prefixlen >= 32)
        return a1 == a2;
    // XOR leaves a one bit where the addresses differ and the mask keeps the prefix part. Length
    // 24 gives ~0u << 8, or 0xffffff00, so a difference in the last byte is ignored. Host order is
    // needed to have the network part in the high bits.
    return !((be32_to_cpu(a1) ^ be32_to_cpu(a2)) & (~0u << (32 - prefixlen)));
}

// Compares whole 32-bit words first, then the leading bits of the next word. Length 50 gives pdw 1
// and pbi 18: four bytes by memcmp, then the top 18 bits of word 1.
static bool addr6_match(const __be32 *a1, const __be32 *a2, u8 prefixlen)
{
    // The cap bounds the index: at 128, pdw is 4 and pbi is 0, so the word past the end of the
    // address is not read.
    if (prefixlen > 128)
        prefixlen = 128;
    unsigned int pdw = prefixlen >> 5, pbi = prefixlen & 31;
    if (pdw && memcmp(a1, a2, pdw << 2))
        return false;
    if (pbi) {
        u32 mask = ~0u << (32 - pbi);
        if ((be32_to_cpu(a1[pdw]) ^ be32_to_cpu(a2[pdw])) & mask)
            return false;
    }
    return true;
}

// The ports a flow offers to a selector, by protocol, from its port word
// in wire order (the first byte highest), and the rest of the selector.
// From values: a port word taken apart through memory gave every match a
// stack frame and its guard.
[[gnu::always_inline]] static inline bool xfrm_sel_ports_match(const xfrm_selector *sel, u8 proto, u32 w, int oif)
{
    u16 sport = 0, dport = 0;
    switch (proto) {
    case 6:
    case 17:
    case 136:
    case 132:
        // Destination port first in the word, then the source port.
        dport = (u16)(w >> 16);
        sport = (u16)w;
        break;
    case 1:
    case 58:
        // Here the first byte of the word stands in for the source port and the second for the
        // destination port. A word of 0x03010000 is offered as sport 3 and dport 1.
        sport = (u16)(w >> 24);
        dport = (u16)((w >> 16) & 0xff);
        break;
    case 135:
        sport = (u16)(w >> 24);
        break;
    case 47:
        sport = (u16)(w >> 16);
        dport = (u16)w;
        break;
    default:
        break;
    }
    // Ports are compared under the selector's masks, so a zero mask accepts any port. A zero proto
    // or ifindex in the selector accepts any value too. A protocol without a case above offers
    // port 0 on both sides.
    return !((cpu_to_be16(dport) ^ sel->dport) & sel->dport_mask) &&
           !((cpu_to_be16(sport) ^ sel->sport) & sel->sport_mask) && (proto == sel->proto || !sel->proto) &&
           (sel->ifindex == oif || !sel->ifindex);
}

// Protocol and interface are read through the ip4 view of the flow even here, so both views must
// keep these fields in the same place.
static noinline bool xfrm_selector_matches6(const xfrm_selector *sel, const route_flow *fl)
{
    __be32 d[4], s[4];
    __builtin_memcpy(d, fl->ip6.daddr, 16);
    __builtin_memcpy(s, fl->ip6.saddr, 16);
    if (!addr6_match(d, sel->daddr.a6, sel->prefixlen_d) || !addr6_match(s, sel->saddr.a6, sel->prefixlen_s))
        return false;
    const u8 proto = fl->ip4.flowi4_proto;
    u32 w;
    // These four take the first word of the key as it stands. For the rest the word is rebuilt:
    // sport 1000 and dport 80 become 80 << 16 | 1000, which xfrm_sel_ports_match splits again.
    if (proto == 1 || proto == 58 || proto == 135 || proto == 47) {
        __be32 uli;
        __builtin_memcpy(&uli, &fl->ip6.uli, 4);
        w = be32_to_cpu(uli);
    } else {
        // The IPv6 key keeps source then destination port; present them as IPv4 does.
        w = (u32)be16_to_cpu(fl->ip6.uli.ports.dport) << 16 | be16_to_cpu(fl->ip6.uli.ports.sport);
    }
    return xfrm_sel_ports_match(sel, proto, w, fl->ip4.flowi4_oif);
}

[[gnu::always_inline]] static inline bool xfrm_selector_matches4(const xfrm_selector *sel, const route_flow *fl)
{
    if (!addr4_match(fl->ip4.daddr, sel->daddr.a4, sel->prefixlen_d) ||
        !addr4_match(fl->ip4.saddr, sel->saddr.a4, sel->prefixlen_s))
        return false;
    return xfrm_sel_ports_match(sel, fl->ip4.flowi4_proto, be32_to_cpu(fl->ip4.uli.spi), fl->ip4.flowi4_oif);
}

bool xfrm_selector_matches(const xfrm_selector *sel, const route_flow *fl, unsigned short family)
{
    if (family == 10)
        return xfrm_selector_matches6(sel, fl);
    // A family that is neither 2 nor 10 matches nothing, since its addresses could not be
    // compared.
    if (family != 2)
        return false;
    return xfrm_selector_matches4(sel, fl);
}

// ---------------------------------------------------------------------------
// Locks, references, allocation.

static void xfrm_pol_lock(xfrm_ns_state *xn)
{
    // Bottom halves go off before the lock is taken, so that a softirq on this CPU cannot
    // interrupt the holder and wait for the same lock. It also keeps such a softirq from spinning
    // in seq_read_begin on a count that the interrupted writer has left odd.
    local_bh_disable();
    spin_lock(&xn->xfrm_policy_lock);
}
static void xfrm_pol_unlock(xfrm_ns_state *xn)
{
    spin_unlock(&xn->xfrm_policy_lock);
    local_bh_enable();
}

// Clears pprev but leaves next alone: a lock-free reader standing on this node can still walk on.
// The null pprev is what hlist_unhashed tests, so a second removal does nothing and
// xfrm_policy_detach can tell whether the policy is hashed.
static void xfrm_hlist_del_rcu(hlist_node *n)
{
    if (hlist_unhashed(n))
        return;
    __hlist_del(n);
    n->pprev = nullptr;
}

static u64 xfrm_now() { return (u64)ktime_get_real_seconds(); }


// The new policy carries one reference, which belongs to the caller; being put on the all-list
// takes another. Both timers are set up but not started. Returns null when memory runs out.
xfrm_policy *xfrm_policy_alloc(net_namespace *net, gfp_t gfp)
{
    auto *policy = static_cast<xfrm_policy *>(kzalloc(sizeof(xfrm_policy), gfp));
    if (!policy)
        return nullptr;
    policy->xp_net = net;
    INIT_LIST_HEAD(&policy->walk.all);
    INIT_HLIST_NODE(&policy->bydst);
    INIT_HLIST_NODE(&policy->byidx);
    INIT_HLIST_NODE(&policy->bydst_inexact_list);
    refcount_set(&policy->refcnt, 1);
    skb_queue_head_init(&policy->polq.hold_queue);
    timer_setup(&policy->timer, xfrm_policy_lifetime_timer, 0);
    timer_setup(&policy->polq.hold_timer, xfrm_hold_queue_timer, 0);
    return policy;
}

static void xfrm_policy_free_cb(rcu_callback_node *head)
{
    kfree(container_of(head, xfrm_policy, rcu));
}

// Reached with no users left, so the policy must have been retired and neither timer may be
// pending, or a timer would later run on freed memory.
void xfrm_policy_destroy(xfrm_policy *policy)
{
    BUG_ON(!policy->walk.dead);
    BUG_ON(timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer));
    // Lookups walk the chains without a reference, so the memory has to outlast the RCU readers
    // that may still see it.
    call_rcu(&policy->rcu, xfrm_policy_free_cb);
}

// ---------------------------------------------------------------------------
// Hashing of the exact tables.

static u32 mask4(__be32 a, u8 bits)
{
    // Length 0 gives 0 for any address, so two addresses compare as equal under it. The early
    // return also avoids an undefined shift by 32.
    if (!bits)
        return 0;
    u32 v = be32_to_cpu(a);
    return bits >= 32 ? v : v & (~0u << (32 - bits));
}

// Hashes the n leading bits of the address. The whole words are the data and the masked rest goes
// in as the start value: n of 50 hashes one word with the top 18 bits of the next as init. At 128
// no rest is read, as word 4 does not exist.
static u32 hash6(const xfrm_address *a, u8 n)
{
    if (n > 128)
        n = 128;
    u32 words = n / 32, bits = n % 32;
    u32 init = bits ? be32_to_cpu(a->a6[words]) & (~0u << (32 - bits)) : 0;
    return jenkins_hash_words(a->a6, words, init);
}

[[gnu::always_inline]] static inline u32 xfrm_policy_addr_hash(const xfrm_address *d, const xfrm_address *s, u16 family,
                                                              u8 dbits, u8 sbits)
{
    u32 h;
    if (family == 2)
        h = jenkins_hash_2words(mask4(d->a4, dbits), mask4(s->a4, sbits), 0);
    else if (family == 10)
        h = hash6(d, dbits) ^ hash6(s, sbits);
    else
        return 0;
    // Callers keep just the low bits by masking with hmask, so the high half is folded into them.
    return h ^ (h >> 16);
}

static void xfrm_dir_bits(const xfrm_policy_dir_table *t, u16 family, u8 *dbits, u8 *sbits)
{
    if (family == 10) {
        *dbits = t->dbits6;
        *sbits = t->sbits6;
    } else {
        *dbits = t->dbits4;
        *sbits = t->sbits4;
    }
}

// The exact bucket of a selector, or none when it is inexact.
static hlist_head *xfrm_policy_exact_bucket(xfrm_ns_state *xn, const xfrm_selector *sel, u16 family, int dir)
{
    const xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
    u8 dbits, sbits;
    xfrm_dir_bits(t, family, &dbits, &sbits);
    // Both prefixes must be at least as long as the hashed bits. Otherwise bits that the selector
    // leaves open would enter the hash, and a matching flow could land in another bucket. With
    // thresholds of 24 and 24, a /32 to /24 selector is exact while /32 to /16 belongs in a bin.
    if ((family == 2 || family == 10) && (sel->prefixlen_d < dbits || sel->prefixlen_s < sbits))
        return nullptr;
    return t->table + (xfrm_policy_addr_hash(&sel->daddr, &sel->saddr, family, dbits, sbits) & t->hmask);
}

// Flow lookups call this without the lock. Table, mask and bit counts are read one after the other
// and may stem from two different states during a resize, so the result must not be followed until
// policy_hash_generation has been checked.
static hlist_head *xfrm_policy_direct_bucket(xfrm_ns_state *xn, const xfrm_address *d, const xfrm_address *s,
                                             u16 family, int dir)
{
    const xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
    u8 dbits, sbits;
    xfrm_dir_bits(t, family, &dbits, &sbits);
    hlist_head *table = READ_ONCE(t->table);
    return table + (xfrm_policy_addr_hash(d, s, family, dbits, sbits) & READ_ONCE(t->hmask));
}

// The low three bits of an index are its direction; folding in index >> 8 brings higher bits into
// small tables. Index 0x112 with hmask 7 gives 0x113 & 7, so bucket 3.
static unsigned int idx_hash(u32 index, u32 hmask) { return (index ^ (index >> 8)) & hmask; }

// ---------------------------------------------------------------------------
// Chains.

static bool xfrm_policy_same(const xfrm_policy *a, const xfrm_policy *b)
{
    // Priority is not part of a policy's identity. Inserting the same selector, mark, type and
    // interface id with another priority therefore replaces the old policy instead of adding a
    // second one.
    return a->type == b->type && a->if_id == b->if_id && !memcmp(&a->selector, &b->selector, sizeof(a->selector)) &&
           a->mark.v == b->mark.v && a->mark.m == b->mark.m;
}

// Sorted by priority, equal priorities by age. Returns the same policy
// to replace, none, or -EEXIST.
static xfrm_policy *xfrm_policy_ordered_add(hlist_head *chain, xfrm_policy *policy, bool excl, size_t link_off)
{
    // The same code serves the bydst chains and the inexact list; link_off tells which hlist_node
    // inside the policy is meant.
    auto entry = [link_off](hlist_node *n) {
        return reinterpret_cast<xfrm_policy *>(reinterpret_cast<char *>(n) - link_off);
    };
    hlist_node *link = reinterpret_cast<hlist_node *>(reinterpret_cast<char *>(policy) + link_off);
    xfrm_policy *delpol = nullptr;
    hlist_node *newpos = nullptr;
    // The scan looks for the insert position and for a duplicate at once. While no duplicate is
    // found it goes on past larger priorities, because one may sit there. With 10, 20 (the
    // duplicate) and 30 on the chain and a new priority of 25, newpos stays at 10, delpol is 20,
    // and 30 ends the scan; the new entry goes right behind 10.
    for (hlist_node *n = chain->first; n; n = n->next) {
        xfrm_policy *pol = entry(n);
        if (xfrm_policy_same(pol, policy) && !WARN_ON(delpol)) {
            // Nothing has been linked yet, so a refused insert leaves the chain as it was.
            if (excl)
                return static_cast<xfrm_policy *>(ERR_PTR(-EEXIST));
            // The old entry stays linked for now. xfrm_policy_insert detaches it after the new one
            // is in place, so the chain has no moment without either.
            delpol = pol;
            if (policy->priority > pol->priority)
                continue;
        } else if (policy->priority >= pol->priority) {
            newpos = n;
            continue;
        }
        if (delpol)
            break;
    }
    if (newpos)
        hlist_add_behind(link, newpos);
    else
        hlist_add_head(link, chain);
    return delpol;
}

static xfrm_policy *xfrm_policy_chain_add(hlist_head *chain, xfrm_policy *policy, bool excl)
{
    return xfrm_policy_ordered_add(chain, policy, excl, offsetof(xfrm_policy, bydst));
}

static xfrm_policy *xfrm_policy_chain_find_same(hlist_head *chain, u8 type, u32 if_id, const xfrm_mark *mark,
                                                const xfrm_selector *sel)
{
    xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst) {
        if (pol->type == type && pol->if_id == if_id && pol->mark.v == mark->v && pol->mark.m == mark->m &&
            !memcmp(sel, &pol->selector, sizeof(*sel)))
            return pol;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Inexact bins and prefix trees.

struct xfrm_pol_inexact_key {
    // The bin table is shared by the name spaces, so the name space has to be part of the key.
    net_namespace *net;
    u32 if_id;
    u16 family;
    u8 dir;
    u8 type;
};

// Holds the inexact policies of one key, split by which prefixes are narrow. Both wide: hhead.
// Narrow source only: root_s. Narrow destination: root_d, and when the source is narrow as well,
// the source tree inside the destination node.
struct xfrm_policy_bin {
    xfrm_pol_inexact_key k;
    rhash_link head;
    hlist_head hhead; // any-to-any chain
    u32 count;        // odd while the trees change
    rb_root root_d;
    rb_root root_s;
    list_head inexact_bins;
    rcu_callback_node rcu;
};

// Nodes of one tree cover disjoint prefixes, so an address finds at most one of them. The chain
// may hold policies with longer prefixes than the node's own, which is why a found chain still
// needs the full selector test.
struct xfrm_prefix_node {
    rb_node node;
    // The callback overwrites the address once the node is being freed. A reader still standing on
    // it may then compare garbage and take a wrong turn; the bin's count has changed by then and
    // makes it start again.
    union {
        xfrm_address addr;
        rcu_callback_node rcu; // once unlinked
    };
    u8 prefixlen;
    rb_root root; // source tree of a destination node
    hlist_head hhead;
};
// Keeps the callback within the space of the address, so the union adds nothing to the node.
static_assert(sizeof(rcu_callback_node) <= sizeof(xfrm_address));

// Candidate chains in evaluation order.
enum { XFRM_POL_CAND_BOTH, XFRM_POL_CAND_SADDR, XFRM_POL_CAND_DADDR, XFRM_POL_CAND_ANY, XFRM_POL_CAND_MAX };
// These chains may hold a match, no more than that. An entry stays null when no node covers the
// address.
struct xfrm_candidate_set {
    hlist_head *res[XFRM_POL_CAND_MAX];
};

static u32 xfrm_bin_key_hash(const void *data, u32, u32 seed)
{
    const auto *k = static_cast<const xfrm_pol_inexact_key *>(data);
    // Type, direction and family are packed into one word without overlap: 8 bits from bit 24, 8
    // from bit 16, 16 from bit 0.
    return jenkins_hash_3words((u32)k->type << 24 | (u32)k->dir << 16 | k->family, k->if_id, k->net->hash_mix,
                               seed);
}

static u32 xfrm_bin_obj_hash(const void *data, u32 len, u32 seed)
{
    // Must give the same value as hashing the bare key, or a stored bin would not be found again.
    return xfrm_bin_key_hash(&static_cast<const xfrm_policy_bin *>(data)->k, len, seed);
}

static int xfrm_bin_key_cmp(rhashtable_compare_arg *arg, const void *ptr)
{
    const auto *key = static_cast<const xfrm_pol_inexact_key *>(arg->key);
    const auto *b = static_cast<const xfrm_policy_bin *>(ptr);
    // Zero means equal, as with memcmp. A new key field has to be added here and, if it should
    // spread the bins, in xfrm_bin_key_hash.
    return b->k.net != key->net || b->k.dir != key->dir || b->k.type != key->type || b->k.family != key->family ||
           b->k.if_id != key->if_id;
}

static const rhashtable_params xfrm_pol_inexact_params = {
    .nelem_hint = 0,
    .key_len = sizeof(xfrm_pol_inexact_key),
    .key_offset = offsetof(xfrm_policy_bin, k),
    .head_offset = offsetof(xfrm_policy_bin, head),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = xfrm_bin_key_hash,
    .obj_hashfn = xfrm_bin_obj_hash,
    .obj_cmpfn = xfrm_bin_key_cmp,
};

static constinit rhashtable xfrm_policy_bin_table = {};
// Taken by both work functions, so masks and tables cannot change between a resize reading them
// and taking the policy lock.
static DEFINE_MUTEX(xfrm_policy_resize_mutex);

static void seq_write_begin(u32 *seq)
{
    // Makes the count odd, and the barrier lets other CPUs see that before the changes that
    // follow. Writers must not nest on one count: a second begin would make it even again in the
    // middle of a change.
    WRITE_ONCE(*seq, *seq + 1);
    smp_wmb();
}
static void seq_write_end(u32 *seq)
{
    // The barrier comes first here, so that the changes are visible before the count turns even.
    smp_wmb();
    WRITE_ONCE(*seq, *seq + 1);
}
static u32 seq_read_begin(const u32 *seq)
{
    u32 v;
    // Waits while a writer is at work. A reader that had interrupted the writer on the same CPU
    // would wait forever, so policy generation and bin counts are changed with bottom halves off.
    while ((v = READ_ONCE(*seq)) & 1)
        barrier();
    smp_rmb();
    return v;
}
static bool seq_read_retry(const u32 *seq, u32 start)
{
    // Orders the reader's loads before the second look at the count. Any difference means that
    // what was read may mix old and new state and has to be dropped.
    smp_rmb();
    return READ_ONCE(*seq) != start;
}

// Prefixes shorter than 16 bits for IPv4 or 48 for IPv6, and the all-zero address, stay out of the
// trees. A very short prefix would swallow most other nodes by merging and leave one long chain.
static bool xfrm_prefix_is_wide(const xfrm_address *addr, u8 prefixlen, u16 family)
{
    if (xfrm_addr_any(addr, family))
        return true;
    if (family == 10)
        return prefixlen < 48;
    if (family == 2)
        return prefixlen < 16;
    return false;
}

// Gives the order of the trees: 0 when both addresses share the first prefixlen bits, otherwise -1
// or 1. The addresses are in wire order, so memcmp on whole words and the host-order compare of
// the last partial word agree on which is smaller. Length 0 makes any two addresses equal.
static int xfrm_prefix_compare(const xfrm_address *a, const xfrm_address *b, u8 prefixlen, u16 family)
{
    if (family == 2) {
        u32 x = mask4(a->a4, prefixlen), y = mask4(b->a4, prefixlen);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (prefixlen > 128)
        prefixlen = 128;
    unsigned int pdw = prefixlen >> 5, pbi = prefixlen & 31;
    if (pdw) {
        int delta = memcmp(a->a6, b->a6, pdw << 2);
        if (delta)
            return delta < 0 ? -1 : 1;
    }
    if (pbi) {
        u32 m = ~0u << (32 - pbi);
        u32 x = be32_to_cpu(a->a6[pdw]) & m, y = be32_to_cpu(b->a6[pdw]) & m;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

static void xfrm_prefix_node_free_cb(rcu_callback_node *head)
{
    kfree(container_of(head, xfrm_prefix_node, rcu));
}
static void xfrm_prefix_node_free(xfrm_prefix_node *n) { call_rcu(&n->rcu, xfrm_prefix_node_free_cb); }

static xfrm_prefix_node *xfrm_prefix_node_alloc(const xfrm_address *addr, u8 prefixlen)
{
    // GFP_ATOMIC, because nodes are made under the policy spinlock, where sleeping is not allowed.
    // The zeroed memory is a valid empty source tree and an empty chain.
    auto *n = static_cast<xfrm_prefix_node *>(kzalloc(sizeof(xfrm_prefix_node), GFP_ATOMIC));
    if (n) {
        n->addr = *addr;
        n->prefixlen = prefixlen;
    }
    return n;
}

static xfrm_policy *walk_entry_policy(list_head *pos)
{
    // The all-list also holds the markers of paused walks, whose dead flag is set from the start.
    // They are bare walk entries, so container_of on one would give a bogus policy. Retired
    // policies are flagged dead as well, but they have left the list before.
    auto *w = list_entry(pos, xfrm_policy_walk_entry, all);
    return w->dead ? nullptr : container_of(w, xfrm_policy, walk);
}

// Re-links the flagged policies into the node's chain, oldest first.
static void xfrm_prefix_node_relist(xfrm_ns_state *xn, xfrm_prefix_node *n, u16 family)
{
    bool seen_s = false, seen_d = false;
    // New policies go in at the head of the all-list, so walking from the tail visits the oldest
    // first.
    for (list_head *pos = xn->policy_all.prev; pos != &xn->policy_all; pos = pos->prev) {
        xfrm_policy *policy = walk_entry_policy(pos);
        if (!policy || !policy->bydst_reinsert)
            continue;
        WARN_ON_ONCE(policy->family != family);
        policy->bydst_reinsert = false;
        hlist_node *newpos = nullptr;
        xfrm_policy *p;
        // Sorted by priority, then by pos, the place in the direction's inexact list. Priorities
        // 10 (pos 0) and 20 (pos 2) with a new 20 (pos 1) end up as pos 0, 1, 2.
        hlist_for_each_entry(p, &n->hhead, bydst) {
            if (policy->priority > p->priority || (policy->priority == p->priority && policy->pos > p->pos))
                newpos = &p->bydst;
            else
                break;
        }
        if (newpos)
            hlist_add_behind(&policy->bydst, newpos);
        else
            hlist_add_head(&policy->bydst, &n->hhead);

        // A node holds policies found by one address kind only.
        const bool by_s = !xfrm_prefix_compare(&policy->selector.saddr, &n->addr, n->prefixlen, family);
        const bool by_d = !xfrm_prefix_compare(&policy->selector.daddr, &n->addr, n->prefixlen, family);
        if (by_s && by_d)
            continue;
        WARN_ON_ONCE(!by_s && !by_d);
        seen_s |= by_s;
        seen_d |= by_d;
        WARN_ON_ONCE(seen_s && seen_d);
    }
}

// Takes the policies off a chain and flags them for xfrm_prefix_node_relist, which finds them
// again through the all-list. The two belong together under one hold of the lock: a flagged policy
// that is not relisted is on no chain, and lookups miss it.
static void xfrm_prefix_chain_flag(hlist_head *chain)
{
    hlist_node *pos, *nx;
    hlist_for_each_safe(pos, nx, chain) {
        xfrm_policy *p = container_of(pos, xfrm_policy, bydst);
        p->bydst_reinsert = true;
        xfrm_hlist_del_rcu(&p->bydst);
    }
    chain->first = nullptr;
}

// Moves a source node into another source tree, merging with what covers
// or is covered by it.
static void xfrm_prefix_node_reinsert(xfrm_ns_state *xn, xfrm_prefix_node *n, rb_root *new_root, u16 family)
{
    // The moved node must be a source node. Those have no tree of their own, and one found here
    // would be lost when the node is freed.
    WARN_ON_ONCE(!RB_EMPTY_ROOT(&n->root));
restart:
    rb_node **p = &new_root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        xfrm_prefix_node *node = rb_entry(*p, xfrm_prefix_node, node);
        // Comparing at the shorter of the two lengths finds overlap in either direction. A /24
        // inside an existing /16 compares as equal at 16 bits, and so does a /16 that covers an
        // existing /24.
        u8 prefixlen = min(node->prefixlen, n->prefixlen);
        int delta = xfrm_prefix_compare(&n->addr, &node->addr, prefixlen, family);
        if (delta < 0) {
            p = &parent->rb_left;
        } else if (delta > 0) {
            p = &parent->rb_right;
        } else {
            bool same_prefixlen = node->prefixlen == n->prefixlen;
            // Order matters: flag the policies of n, widen the surviving node, then relist, since
            // relist checks the addresses against the node's new length. After that nothing points
            // to n and it can go.
            xfrm_prefix_chain_flag(&n->hhead);
            node->prefixlen = prefixlen;
            xfrm_prefix_node_relist(xn, node, family);
            xfrm_prefix_node_free(n);
            if (same_prefixlen)
                return;
            // The lengths differed, so the surviving node may be wider than before and overlap its
            // neighbours. It is taken out and inserted again from the top, until it meets no node
            // or one of equal length.
            rb_erase(*p, new_root);
            n = node;
            goto restart;
        }
    }
    rb_link_node_rcu(&n->node, parent, p);
    rb_insert_color(&n->node, new_root);
}

// Merges a covered node v into the node n that now covers it.
static void xfrm_prefix_node_merge(xfrm_ns_state *xn, xfrm_prefix_node *v, xfrm_prefix_node *n, u16 family)
{
    rb_node *rnode;
    // Source nodes move one at a time into the source tree of n, where they may merge with nodes
    // already there. Then the policies of v that have no narrow source move to the chain of n. The
    // caller frees v.
    while ((rnode = rb_first(&v->root)) != nullptr) {
        xfrm_prefix_node *node = rb_entry(rnode, xfrm_prefix_node, node);
        rb_erase(&node->node, &v->root);
        xfrm_prefix_node_reinsert(xn, node, &n->root, family);
    }
    xfrm_prefix_chain_flag(&v->hhead);
    xfrm_prefix_node_relist(xn, n, family);
}

// Returns the node that covers the prefix, making one if needed, and keeps the tree free of
// overlaps. Suppose two /24 nodes lie within a new /16: the first is taken out, shortened to /16
// and kept as cached; the second is merged into it and freed; the third round finds nothing more
// and links cached.
static xfrm_prefix_node *xfrm_prefix_node_insert(xfrm_ns_state *xn, rb_root *root, const xfrm_address *addr,
                                                 u16 family, u8 prefixlen)
{
    xfrm_prefix_node *cached = nullptr;
restart:
    rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        xfrm_prefix_node *node = rb_entry(*p, xfrm_prefix_node, node);
        int delta = xfrm_prefix_compare(addr, &node->addr, node->prefixlen, family);
        // A node that is equal or wider already covers the prefix, so it is shared. Its length
        // stays as it is.
        if (delta == 0 && prefixlen >= node->prefixlen) {
            WARN_ON_ONCE(cached); // policies of a merge would be lost
            return node;
        }
        p = delta < 0 ? &parent->rb_left : &parent->rb_right;
        if (prefixlen < node->prefixlen) {
            delta = xfrm_prefix_compare(addr, &node->addr, prefixlen, family);
            if (delta)
                continue;
            // The new prefix covers this node.
            rb_erase(&node->node, root);
            // The first covered node is reused in place with its chain and source tree, which
            // remain valid under the wider prefix. This also saves an allocation.
            if (!cached) {
                node->addr = *addr;
                node->prefixlen = prefixlen;
                cached = node;
            } else {
                xfrm_prefix_node_merge(xn, node, cached, family);
                xfrm_prefix_node_free(node);
            }
            // Erasing rebalances the tree, so parent and p are stale and the descent has to begin
            // at the root again.
            goto restart;
        }
    }
    xfrm_prefix_node *node = cached;
    // Allocation happens only when nothing was covered. A null return therefore means the tree is
    // untouched and no policy has lost its node.
    if (!node) {
        node = xfrm_prefix_node_alloc(addr, prefixlen);
        if (!node)
            return nullptr;
    }
    rb_link_node_rcu(&node->node, parent, p);
    rb_insert_color(&node->node, root);
    return node;
}

// Run by lookups without the lock, while the tree may be rotating. A wrong result is possible
// here, and the caller must check the bin's count before using it.
static xfrm_prefix_node *xfrm_prefix_node_find(const rb_root *root, const xfrm_address *addr, u16 family)
{
    rb_node *p = READ_ONCE(root->rb_node);
    while (p) {
        xfrm_prefix_node *node = rb_entry(p, xfrm_prefix_node, node);
        int delta = xfrm_prefix_compare(addr, &node->addr, node->prefixlen, family);
        if (delta < 0)
            p = READ_ONCE(p->rb_left);
        else if (delta > 0)
            p = READ_ONCE(p->rb_right);
        else
            return node;
    }
    return nullptr;
}

static void xfrm_bin_free_cb(rcu_callback_node *head) { kfree(container_of(head, xfrm_policy_bin, rcu)); }

static xfrm_policy_bin *xfrm_bin_find(net_namespace *net, u8 type, u16 family, u8 dir, u32 if_id)
{
    xfrm_pol_inexact_key k = {net, if_id, family, dir, type};
    return static_cast<xfrm_policy_bin *>(
        rhashtable_lookup(&xfrm_policy_bin_table, &k, xfrm_pol_inexact_params));
}

// The name space's slot for the bin of this key, or none when the key is
// not one the slots keep.
static xfrm_policy_bin **xfrm_main_bin_slot(net_namespace *net, u8 type, u16 family, u8 dir, u32 if_id)
{
    // The slots save the hash lookup for main policies without an interface id. Other keys give
    // null, and the caller goes to xfrm_bin_find.
    if (type != XFRM_POLICY_TYPE_MAIN || if_id || dir >= XFRM_POLICY_MAX || (family != 2 && family != 10))
        return nullptr;
    return &xfrm_ns(net)->main_bins[family == 10][dir];
}

static xfrm_policy_bin *xfrm_bin_get_or_create(xfrm_ns_state *xn, const xfrm_policy *pol, u8 dir)
{
    xfrm_policy_bin *bin = xfrm_bin_find(pol->xp_net, pol->type, pol->family, dir, pol->if_id);
    if (bin)
        return bin;
    bin = static_cast<xfrm_policy_bin *>(kzalloc(sizeof(xfrm_policy_bin), GFP_ATOMIC));
    if (!bin)
        return nullptr;
    bin->k = {pol->xp_net, pol->if_id, pol->family, dir, pol->type};
    INIT_LIST_HEAD(&bin->inexact_bins);
    // The result has three forms: null when the bin went in, an error pointer, or the bin that
    // already has this key, which is then used in place of the new one.
    void *prev = __rhashtable_insert_fast(&xfrm_policy_bin_table, &bin->k, &bin->head, xfrm_pol_inexact_params);
    if (!prev) {
        list_add(&bin->inexact_bins, &xn->inexact_bins);
        // Published after the bin is filled in, with a barrier, so that a lookup reading the slot
        // does not see a half-made bin.
        if (xfrm_policy_bin **slot = xfrm_main_bin_slot(pol->xp_net, pol->type, pol->family, dir, pol->if_id))
            rcu_assign_pointer(*slot, bin);
        return bin;
    }
    kfree(bin);
    return IS_ERR(prev) ? nullptr : static_cast<xfrm_policy_bin *>(prev);
}

// Frees nodes with an empty chain and no source nodes left. The recursion empties the source tree
// of a destination node first, so that the node itself can then go in the same pass. It is two
// levels deep, as source nodes have no trees of their own.
static void xfrm_prefix_tree_gc(rb_root *r, bool net_exit)
{
    // Repeat until a pass frees nothing more.
    for (;;) {
        bool freed = false;
        for (rb_node *rn = rb_first(r); rn;) {
            xfrm_prefix_node *node = rb_entry(rn, xfrm_prefix_node, node);
            rb_node *next = rb_next(rn);
            xfrm_prefix_tree_gc(&node->root, net_exit);
            if (RB_EMPTY_ROOT(&node->root) && hlist_empty(&node->hhead)) {
                rb_erase(&node->node, r);
                xfrm_prefix_node_free(node);
                freed = true;
                // rb_erase has reshaped the tree, so the walk starts over instead of going on from
                // the saved next node.
                break;
            }
            // At name space exit the policies are gone already, so a node that cannot be freed
            // points to a policy left behind.
            if (net_exit)
                WARN_ON_ONCE(1);
            rn = next;
        }
        if (!freed)
            return;
    }
}

static void xfrm_bin_prune(xfrm_policy_bin *b, bool net_exit)
{
    // Needs the policy lock. Node removal counts as a tree change, so lookups in this bin wait or
    // retry.
    seq_write_begin(&b->count);
    xfrm_prefix_tree_gc(&b->root_d, net_exit);
    xfrm_prefix_tree_gc(&b->root_s, net_exit);
    seq_write_end(&b->count);
    if (!RB_EMPTY_ROOT(&b->root_d) || !RB_EMPTY_ROOT(&b->root_s) || !hlist_empty(&b->hhead)) {
        WARN_ON_ONCE(net_exit);
        return;
    }
    // The bin leaves the hash table, the slot and the list before the RCU free is queued. New
    // lookups cannot reach it, and those under way may finish with it. A slot left set would hand
    // out freed memory.
    if (rhashtable_remove_fast(&xfrm_policy_bin_table, &b->head) == 0) {
        xfrm_policy_bin **slot = xfrm_main_bin_slot(b->k.net, b->k.type, b->k.family, b->k.dir, b->k.if_id);
        if (slot && *slot == b)
            WRITE_ONCE(*slot, nullptr);
        list_del(&b->inexact_bins);
        call_rcu(&b->rcu, xfrm_bin_free_cb);
    }
}

static void xfrm_bin_prune_all(xfrm_ns_state *xn, bool net_exit)
{
    list_head *pos, *n;
    for (pos = xn->inexact_bins.next; pos != &xn->inexact_bins; pos = n) {
        // The next link is read first, because pruning may take this bin off the list.
        n = pos->next;
        xfrm_bin_prune(list_entry(pos, xfrm_policy_bin, inexact_bins), net_exit);
    }
}

static hlist_head *xfrm_bin_chain_for(xfrm_ns_state *xn, xfrm_policy_bin *bin, const xfrm_policy *policy)
{
    const xfrm_selector *sel = &policy->selector;
    u16 family = policy->family;
    bool dwide = xfrm_prefix_is_wide(&sel->daddr, sel->prefixlen_d, family);
    bool swide = xfrm_prefix_is_wide(&sel->saddr, sel->prefixlen_s, family);
    // No tree is touched for this chain, so the count need not change.
    if (dwide && swide)
        return &bin->hhead;
    hlist_head *chain = nullptr;
    // A /24 to /8 selector (source narrow) goes to root_s, /8 to /24 to the chain of a root_d
    // node, and /24 to /24 into that node's source tree. Even finding an existing node is done
    // inside the write section, as the insert may reshape the tree.
    seq_write_begin(&bin->count);
    if (dwide) {
        xfrm_prefix_node *n = xfrm_prefix_node_insert(xn, &bin->root_s, &sel->saddr, family, sel->prefixlen_s);
        chain = n ? &n->hhead : nullptr;
    } else {
        xfrm_prefix_node *n = xfrm_prefix_node_insert(xn, &bin->root_d, &sel->daddr, family, sel->prefixlen_d);
        if (n) {
            if (swide) {
                chain = &n->hhead;
            } else {
                xfrm_prefix_node *s = xfrm_prefix_node_insert(xn, &n->root, &sel->saddr, family,
                                                              sel->prefixlen_s);
                // When the source node cannot be made, the new destination node stays behind
                // empty. The caller prunes the bin on a null result.
                chain = s ? &s->hhead : nullptr;
            }
        }
    }
    seq_write_end(&bin->count);
    return chain;
}

static void xfrm_inexact_list_insert(xfrm_ns_state *xn, xfrm_policy *policy, int dir)
{
    (void)xfrm_policy_ordered_add(&xn->policy_inexact[dir], policy, false, offsetof(xfrm_policy, bydst_inexact_list));
    // Numbers the whole list of the direction anew. These numbers let policies from different
    // chains be compared when their priorities are equal, so they must follow the list after an
    // insert. A removal leaves gaps but keeps the order.
    u32 i = 0;
    xfrm_policy *p;
    hlist_for_each_entry(p, &xn->policy_inexact[dir], bydst_inexact_list)
        p->pos = i++;
}

static xfrm_policy *xfrm_policy_bin_insert(xfrm_ns_state *xn, xfrm_policy *policy, int dir, bool excl)
{
    xfrm_policy_bin *bin = xfrm_bin_get_or_create(xn, policy, (u8)dir);
    if (!bin)
        return static_cast<xfrm_policy *>(ERR_PTR(-ENOMEM));
    hlist_head *chain = xfrm_bin_chain_for(xn, bin, policy);
    // An empty bin or node may have been made for this policy. Pruning takes it away again, so a
    // failed insert leaves no trace.
    if (!chain) {
        xfrm_bin_prune(bin, false);
        return static_cast<xfrm_policy *>(ERR_PTR(-ENOMEM));
    }
    xfrm_policy *delpol = xfrm_policy_chain_add(chain, policy, excl);
    if (IS_ERR(delpol)) {
        xfrm_bin_prune(bin, false);
        return delpol;
    }
    xfrm_inexact_list_insert(xn, policy, dir);
    if (delpol)
        xfrm_bin_prune(bin, false);
    return delpol;
}

// Collects the chains that could match this address pair; no bin gives false and leaves the set
// unwritten. It also serves xfrm_policy_bysel_ctx, with a selector's addresses in place of a
// flow's.
static bool xfrm_bin_candidates(xfrm_candidate_set *cand, xfrm_policy_bin *b, const xfrm_address *saddr,
                                const xfrm_address *daddr)
{
    if (!b)
        return false;
    u16 family = b->k.family;
    u32 seq;
    do {
        // The set is cleared on each try, so no chain from a torn read survives. The heads stay
        // valid after the loop through RCU or the policy lock, one of which the caller must hold.
        seq = seq_read_begin(&b->count);
        *cand = {};
        xfrm_prefix_node *n = xfrm_prefix_node_find(&b->root_d, daddr, family);
        if (n) {
            cand->res[XFRM_POL_CAND_DADDR] = &n->hhead;
            xfrm_prefix_node *s = xfrm_prefix_node_find(&n->root, saddr, family);
            if (s)
                cand->res[XFRM_POL_CAND_BOTH] = &s->hhead;
        }
        n = xfrm_prefix_node_find(&b->root_s, saddr, family);
        if (n)
            cand->res[XFRM_POL_CAND_SADDR] = &n->hhead;
    } while (seq_read_retry(&b->count, seq));
    cand->res[XFRM_POL_CAND_ANY] = &b->hhead;
    return true;
}

// ---------------------------------------------------------------------------
// Attach, detach, retire.

static void xfrm_policy_attach(xfrm_ns_state *xn, xfrm_policy *pol, int dir)
{
    // The list takes a reference of its own, which xfrm_policy_retire drops. The count goes up for
    // socket directions too, in slots 3 and above.
    list_add(&pol->walk.all, &xn->policy_all);
    xn->policy_count[dir]++;
    xfrm_pol_hold(pol);
}

static xfrm_policy *xfrm_policy_detach(xfrm_ns_state *xn, xfrm_policy *pol, int dir)
{
    // An empty link means that another path has detached this policy. The null result tells the
    // caller not to retire it, so the list's reference is dropped once.
    if (list_empty(&pol->walk.all))
        return nullptr;
    // Socket policies are in no chain and skip this part.
    if (!hlist_unhashed(&pol->bydst)) {
        xfrm_hlist_del_rcu(&pol->bydst);
        xfrm_hlist_del_rcu(&pol->bydst_inexact_list);
        hlist_del_init(&pol->byidx);
    }
    list_del_init(&pol->walk.all);
    xn->policy_count[dir]--;
    return pol;
}

void xfrm_policy_retire(xfrm_policy *policy)
{
    local_bh_disable();
    policy->walk.dead = 1;
    local_bh_enable();
    atomic_inc(&policy->genid);
    // A pending timer owns a reference. When del_timer stops it, the handler will not run, so the
    // reference is dropped here; if the lifetime handler is already running, it drops its own.
    if (del_timer(&policy->polq.hold_timer))
        xfrm_pol_put(policy);
    skb_queue_purge(&policy->polq.hold_queue);
    if (del_timer(&policy->timer))
        xfrm_pol_put(policy);
    // Drops the reference that xfrm_policy_attach took. The policy may be freed from here on,
    // unless the caller holds one too.
    xfrm_pol_put(policy);
}

int xfrm_policy_delete(xfrm_policy *pol, int dir)
{
    xfrm_ns_state *xn = xfrm_ns(pol->xp_net);
    xfrm_pol_lock(xn);
    pol = xfrm_policy_detach(xn, pol, dir);
    xfrm_pol_unlock(xn);
    // Two paths may race to delete, such as a timer and a flush. Detach under the lock picks one
    // winner; the other gets -ENOENT.
    if (!pol)
        return -ENOENT;
    xfrm_policy_retire(pol);
    return 0;
}

static u32 xfrm_policy_next_index(xfrm_ns_state *xn, int dir, u32 index)
{
    for (;;) {
        u32 idx;
        if (!index) {
            // The generator moves in steps of 8, which leaves the low three bits for the
            // direction: 16 with direction 2 gives 18, and 18 & 7 is 2 again. Index 0 means
            // "choose one" in the caller's argument, so it is not handed out and 8 takes its
            // place.
            idx = (xn->idx_generator | (u32)dir);
            xn->idx_generator += 8;
            if (idx == 0)
                idx = 8;
        } else {
            // A requested index is tried once. If it is taken, the zeroed index sends the next
            // round to the generator.
            idx = index;
            index = 0;
        }
        bool found = false;
        xfrm_policy *p;
        hlist_for_each_entry(p, xn->policy_byidx + idx_hash(idx, xn->policy_idx_hmask), byidx) {
            if (p->index == idx) {
                found = true;
                break;
            }
        }
        if (!found)
            return idx;
    }
}

static void xfrm_policy_invalidate_routes(net_namespace *net, u16 family)
{
    // Connected sockets look their routes, and so the IPsec check, up again.
    if (family == 2) {
        rt_cache_invalidate_all(net);
    } else if (family == 10) {
        // The flush function is reached through a pointer that may be null, in which case there is
        // nothing to call.
        const fib6_flush_fn flush = __atomic_load_n(&__fib6_flush_trees, __ATOMIC_ACQUIRE);
        if (flush)
            flush(net);
    }
}

static bool xfrm_bydst_should_grow(xfrm_ns_state *xn, int dir)
{
    u32 hmask = xn->policy_bydst[dir].hmask;
    // The count includes inexact policies. With 8 buckets hmask is 7, so the eighth policy of the
    // direction asks for 16 buckets.
    return hmask + 1 < xfrm_policy_hash_limit && xn->policy_count[dir] > hmask;
}

// Returns 0, -EEXIST or -ENOMEM, and on an error the policy is not linked anywhere. The caller
// keeps its own reference in each case.
int xfrm_policy_insert(int dir, xfrm_policy *policy, int excl)
{
    net_namespace *net = policy->xp_net;
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_pol_lock(xn);
    hlist_head *chain = xfrm_policy_exact_bucket(xn, &policy->selector, policy->family, dir);
    xfrm_policy *delpol = chain ? xfrm_policy_chain_add(chain, policy, excl)
                                : xfrm_policy_bin_insert(xn, policy, dir, excl);
    if (IS_ERR(delpol)) {
        xfrm_pol_unlock(xn);
        return (int)PTR_ERR(delpol);
    }
    // The new policy is attached before the old one is detached, and the old index is taken over
    // after that, so the index stays the same across a replacement and is not in the index table
    // twice.
    xfrm_policy_attach(xn, policy, dir);
    xfrm_policy_invalidate_routes(net, policy->family);
    if (delpol) {
        xfrm_hold_queue_move(delpol, policy);
        xfrm_policy_detach(xn, delpol, dir);
        policy->index = delpol->index;
    } else {
        policy->index = xfrm_policy_next_index(xn, dir, policy->index);
    }
    hlist_add_head(&policy->byidx, xn->policy_byidx + idx_hash(policy->index, xn->policy_idx_hmask));
    policy->curlft.add_time = xfrm_now();
    policy->curlft.use_time = 0;
    // mod_timer returns 0 when the timer was idle; the newly started timer then needs a reference.
    // The first check comes after a second, and the handler works out the real delay.
    if (!mod_timer(&policy->timer, jiffies + HZ))
        xfrm_pol_hold(policy);
    xfrm_pol_unlock(xn);
    // A replacement leaves the count as it was, so growth is considered for additions only. The
    // tables grow in a work item because the resize sleeps in synchronize_rcu, which is not
    // possible here.
    if (delpol)
        xfrm_policy_retire(delpol);
    else if (xfrm_bydst_should_grow(xn, dir))
        queue_work(system_wq, &xn->policy_hash_work);
    return 0;
}

// ---------------------------------------------------------------------------
// Socket policies: never hashed nor indexed, no lifetime timer; on the
// all-list as direction 3 + slot so that dumps see them and flushes skip them.

int xfrm_sk_policy_set(sock *sk, int dir, xfrm_policy *pol)
{
    net_namespace *net = sock_net(sk);
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_pol_lock(xn);
    // Pass null to remove the policy. The slot is switched before the old policy is detached and
    // retired, so a reader of the slot sees the old or the new one, not an empty slot, during a
    // replacement.
    xfrm_policy *old = rcu_dereference_protected(sk->sk_policy[dir], true);
    if (pol) {
        pol->curlft.add_time = xfrm_now();
        pol->index = xfrm_policy_next_index(xn, XFRM_POLICY_MAX + dir, 0);
        xfrm_policy_attach(xn, pol, XFRM_POLICY_MAX + dir);
    }
    rcu_assign_pointer(sk->sk_policy[dir], pol);
    if (old) {
        if (pol)
            xfrm_hold_queue_move(old, pol);
        xfrm_policy_detach(xn, old, XFRM_POLICY_MAX + dir);
    }
    xfrm_pol_unlock(xn);
    if (old)
        xfrm_policy_retire(old);
    return 0;
}

int xfrm_sk_policy_clone(sock *newsk, const sock *oldsk)
{
    // Gives the new socket its own copies, so that deleting one socket's policy leaves the other
    // alone. The copy keeps the index of its original, which works because socket policies are not
    // in the index table. If memory runs out at the second slot, the first stays set in the new
    // socket.
    for (int i = 0; i < 2; i++) {
        xfrm_policy *p = rcu_dereference_protected(oldsk->sk_policy[i], true);
        if (!p)
            continue;
        xfrm_policy *c = xfrm_policy_alloc(p->xp_net, GFP_ATOMIC);
        if (!c)
            return -ENOMEM;
        c->selector = p->selector;
        c->lft = p->lft;
        c->curlft = p->curlft;
        c->mark = p->mark;
        c->if_id = p->if_id;
        c->action = p->action;
        c->flags = p->flags;
        c->xfrm_nr = p->xfrm_nr;
        c->index = p->index;
        c->type = p->type;
        c->family = p->family;
        // xfrm_nr has to be copied before this line, as it sets the number of templates to copy.
        memcpy(c->xfrm_vec, p->xfrm_vec, c->xfrm_nr * sizeof(xfrm_tmpl));
        xfrm_ns_state *xn = xfrm_ns(p->xp_net);
        xfrm_pol_lock(xn);
        xfrm_policy_attach(xn, c, XFRM_POLICY_MAX + i);
        xfrm_pol_unlock(xn);
        // Attach took a reference for the list, so the one from allocation is given back. The copy
        // is left with one, which xfrm_policy_delete drops through retire.
        xfrm_pol_put(c);
        rcu_assign_pointer(newsk->sk_policy[i], c);
    }
    return 0;
}

void xfrm_sk_free_policy(sock *sk)
{
    for (int i = 0; i < 2; i++) {
        xfrm_policy *p = rcu_dereference_protected(sk->sk_policy[i], true);
        if (p) {
            (void)xfrm_policy_delete(p, XFRM_POLICY_MAX + i);
            sk->sk_policy[i] = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// Lookups.

[[gnu::always_inline]] static inline bool xfrm_policy_match(const xfrm_policy *pol, const route_flow *fl, u16 family,
                                                           u32 if_id)
{
    // The cheap fields are tested before the selector. The mark test masks the flow's mark and
    // compares with v, so mask 0 with value 0 accepts any mark.
    return pol->family == family && pol->if_id == if_id &&
           (fl->ip4.flowi4_mark & pol->mark.m) == pol->mark.v && pol->type == XFRM_POLICY_TYPE_MAIN &&
           (family == 2 ? xfrm_selector_matches4(&pol->selector, fl)
                        : xfrm_selector_matches(&pol->selector, fl, family));
}

[[gnu::always_inline]] static inline xfrm_policy *xfrm_policy_eval_chain(hlist_head *chain, const route_flow *fl,
                                                                        u16 family, u32 if_id, xfrm_policy *prefer)
{
    if (!chain)
        return prefer;
    // Priority numbers count downwards: a later chain can win only with a number no larger than
    // the match so far. The chain is sorted, so the first larger one ends the walk. With a match
    // at 20 and a chain of 10, 20, 30, the entry with 30 is not tested.
    u32 limit = prefer ? prefer->priority : ~0u;
    xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst) {
        if (pol->priority > limit)
            break;
        if (!xfrm_policy_match(pol, fl, family, if_id))
            continue;
        // Equal priorities are settled by pos, so the earlier policy of the inexact list stays the
        // choice whichever chain it was found on.
        if (prefer && pol->priority == prefer->priority && prefer->pos < pol->pos)
            return prefer;
        return pol;
    }
    return prefer;
}

// The lookup for one family, its addresses already taken from the flow.
template <u16 Family>
[[gnu::always_inline]] static inline xfrm_policy *xfrm_policy_find_in(net_namespace *net, const route_flow *fl,
                                                                      const xfrm_address *d, const xfrm_address *s,
                                                                      u8 dir, u32 if_id)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    rcu_read_lock();
    xfrm_policy *ret;
    for (;;) {
        // The generation guards the hash table as a whole. It is checked once before the chain is
        // followed, since pointer and mask may not belong together, and once after the walk, since
        // a resize moves policies to other chains while it runs.
        u32 seq = seq_read_begin(&xn->policy_hash_generation);
        hlist_head *chain = xfrm_policy_direct_bucket(xn, d, s, Family, dir);
        if (seq_read_retry(&xn->policy_hash_generation, seq))
            continue;
        ret = nullptr;
        xfrm_policy *pol;
        hlist_for_each_entry(pol, chain, bydst) {
            if (xfrm_policy_match(pol, fl, Family, if_id)) {
                ret = pol;
                break;
            }
        }
        xfrm_candidate_set cand;
        // For interface id 0 the bin comes from the slot without hashing; otherwise the bin table
        // is searched.
        xfrm_policy_bin **slot = xfrm_main_bin_slot(net, XFRM_POLICY_TYPE_MAIN, Family, dir, if_id);
        xfrm_policy_bin *bin =
            slot ? rcu_dereference(*slot) : xfrm_bin_find(net, XFRM_POLICY_TYPE_MAIN, Family, dir, if_id);
        // An exact match is just the first candidate. A bin policy with a lower priority number
        // still replaces it.
        if (xfrm_bin_candidates(&cand, bin, s, d))
            for (hlist_head *c : cand.res)
                ret = xfrm_policy_eval_chain(c, fl, Family, if_id, ret);
        if (seq_read_retry(&xn->policy_hash_generation, seq))
            continue;
        // RCU keeps the memory but not the policy alive. A count already at zero cannot be raised
        // again, so the search is repeated; on success the caller owns a reference and must drop
        // it.
        if (ret && !refcount_inc_not_zero(&ret->refcnt))
            continue;
        break;
    }
    rcu_read_unlock();
    return ret;
}

// Out of line, so that the IPv4 lookup's frame holds no IPv6 addresses.
static noinline xfrm_policy *xfrm_policy_find_by_flow6(net_namespace *net, const route_flow *fl, u8 dir, u32 if_id)
{
    xfrm_address d, s;
    __builtin_memcpy(d.bytes, fl->ip6.daddr, 16);
    __builtin_memcpy(s.bytes, fl->ip6.saddr, 16);
    return xfrm_policy_find_in<10>(net, fl, &d, &s, dir, if_id);
}

// Fixed records only on the stack: no guard.
__unguarded xfrm_policy *xfrm_policy_find_by_flow(net_namespace *net, const route_flow *fl, u16 family, u8 dir,
                                                  u32 if_id)
{
    if (family == 10)
        return xfrm_policy_find_by_flow6(net, fl, dir, if_id);
    if (family != 2)
        return nullptr;
    xfrm_address d = {}, s = {};
    d.a4 = fl->ip4.daddr;
    s.a4 = fl->ip4.saddr;
    return xfrm_policy_find_in<2>(net, fl, &d, &s, dir, if_id);
}

// The returned policy carries a reference for the caller, also after deletion. A direction that
// disagrees with the low bits of id gives -ENOENT; a search that finds nothing gives null with
// *err at 0, so callers have to test the pointer.
xfrm_policy *xfrm_policy_byid(net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir, u32 id,
                              int del, int *err)
{
    *err = -ENOENT;
    if ((id & 7) != (u32)dir)
        return nullptr;
    *err = 0;
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_pol_lock(xn);
    xfrm_policy *pol, *ret = nullptr;
    hlist_for_each_entry(pol, xn->policy_byidx + idx_hash(id, xn->policy_idx_hmask), byidx) {
        if (pol->type == type && pol->index == id && pol->if_id == if_id && pol->mark.v == mark->v &&
            pol->mark.m == mark->m) {
            xfrm_pol_hold(pol);
            if (del)
                xfrm_policy_detach(xn, pol, dir);
            // The caller's reference was taken before the detach, so retiring below, which drops
            // the list's reference, leaves the policy usable.
            ret = pol;
            break;
        }
    }
    xfrm_pol_unlock(xn);
    if (ret && del)
        xfrm_policy_retire(ret);
    return ret;
}

xfrm_policy *xfrm_policy_bysel_ctx(net_namespace *net, const xfrm_mark *mark, u32 if_id, u8 type, int dir,
                                   const xfrm_selector *sel, void *, int del, int *err)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_policy *ret = nullptr;
    xfrm_policy_bin *bin = nullptr;
    *err = 0;
    xfrm_pol_lock(xn);
    hlist_head *chain = xfrm_policy_exact_bucket(xn, sel, sel->family, dir);
    if (chain) {
        ret = xfrm_policy_chain_find_same(chain, type, if_id, mark, sel);
    } else {
        bin = xfrm_bin_find(net, type, sel->family, (u8)dir, if_id);
        xfrm_candidate_set cand;
        if (xfrm_bin_candidates(&cand, bin, &sel->saddr, &sel->daddr)) {
            // The same selector could sit on any candidate chain, as nodes hold policies with
            // longer prefixes than their own. Of several hits the one with the smallest pos is
            // taken.
            for (hlist_head *c : cand.res) {
                xfrm_policy *p = c ? xfrm_policy_chain_find_same(c, type, if_id, mark, sel) : nullptr;
                if (p && (!ret || p->pos < ret->pos))
                    ret = p;
            }
        }
    }
    if (ret) {
        xfrm_pol_hold(ret);
        if (del)
            xfrm_policy_detach(xn, ret, dir);
    }
    // Pruning needs the lock and may free the bin, so it comes after the detach that could empty
    // it and before the unlock.
    if (ret && del && bin)
        xfrm_bin_prune(bin, false);
    xfrm_pol_unlock(xn);
    if (ret && del)
        xfrm_policy_retire(ret);
    return ret;
}

int xfrm_policy_flush(net_namespace *net, u8 type, bool)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    int cnt = 0;
    xfrm_pol_lock(xn);
again:
    for (list_head *pos = xn->policy_all.next; pos != &xn->policy_all; pos = pos->next) {
        xfrm_policy *pol = walk_entry_policy(pos);
        if (!pol || pol->type != type)
            continue;
        int dir = (int)(pol->index & 7);
        // Indexes of socket policies end in 3 or more. They belong to their sockets and are left
        // in place.
        if (dir >= XFRM_POLICY_MAX)
            continue;
        xfrm_policy_detach(xn, pol, dir);
        xfrm_pol_unlock(xn);
        xfrm_policy_retire(pol);
        cnt++;
        xfrm_pol_lock(xn);
        // The lock was released to retire the policy, and the list may have changed meanwhile, so
        // the old position is worthless. Each round removes one policy, which brings the walk
        // forward even from the head.
        goto again;
    }
    if (cnt)
        xfrm_bin_prune_all(xn, false);
    xfrm_pol_unlock(xn);
    return cnt ? 0 : -ESRCH;
}

void xfrm_policy_walk_init(xfrm_policy_walker *walk, u8 type)
{
    INIT_LIST_HEAD(&walk->walk.all);
    // Set dead for good: this is how other walks of the all-list know the marker from a policy.
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}

int xfrm_policy_walk(net_namespace *net, xfrm_policy_walker *walk, int (*func)(xfrm_policy *, int, void *),
                     void *data)
{
    if (walk->type >= XFRM_POLICY_MAX && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    // A walk that is not on the list but has counted policies has reached the end, so a further
    // call reports success at once.
    if (list_empty(&walk->walk.all) && walk->seq != 0)
        return 0;
    xfrm_ns_state *xn = xfrm_ns(net);
    int error = 0;
    xfrm_pol_lock(xn);
    list_head *start = list_empty(&walk->walk.all) ? xn->policy_all.next : walk->walk.all.next;
    list_del_init(&walk->walk.all);
    for (list_head *pos = start; pos != &xn->policy_all; pos = pos->next) {
        xfrm_policy *pol = walk_entry_policy(pos);
        if (!pol)
            continue;
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
            continue;
        error = func(pol, (int)(pol->index & 7), data);
        if (error) {
            // The marker goes in front of the policy that func refused, so the next call offers
            // the same policy again. A caller that gives up in the middle must call
            // xfrm_policy_walk_done, or the marker stays on the list.
            list_add_tail(&walk->walk.all, &pol->walk.all);
            goto out;
        }
        walk->seq++;
    }
    // Tells a walk without any fitting policy from one that ended normally.
    if (walk->seq == 0) {
        error = -ENOENT;
        goto out;
    }
    list_del_init(&walk->walk.all);
out:
    xfrm_pol_unlock(xn);
    return error;
}

void xfrm_policy_walk_done(xfrm_policy_walker *walk, net_namespace *net)
{
    if (list_empty(&walk->walk.all))
        return;
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_pol_lock(xn);
    list_del_init(&walk->walk.all);
    xfrm_pol_unlock(xn);
}

void xfrm_spd_getinfo(net_namespace *net, xfrm_spdinfo *si)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    xfrm_pol_lock(xn);
    si->incnt = xn->policy_count[0];
    si->outcnt = xn->policy_count[1];
    si->fwdcnt = xn->policy_count[2];
    si->inscnt = xn->policy_count[3];
    si->outscnt = xn->policy_count[4];
    si->fwdscnt = xn->policy_count[5];
    si->spdhcnt = xn->policy_idx_hmask;
    si->spdhmcnt = xfrm_policy_hash_limit;
    xfrm_pol_unlock(xn);
}

// ---------------------------------------------------------------------------
// Lifetimes.

static void xfrm_policy_timer_rearm(xfrm_policy *xp, s64 secs)
{
    // Long delays are capped before the multiplication, so a huge lifetime gives a late check, not
    // an overflow. The handler then computes the rest anew.
    unsigned long tmo = secs >= 21474836 ? 2147483646ul : (unsigned long)(secs * HZ);
    if (!mod_timer(&xp->timer, jiffies + tmo))
        xfrm_pol_hold(xp);
}

void xfrm_policy_lifetime_timer(wheel_timer *t)
{
    xfrm_policy *xp = container_of(t, xfrm_policy, timer);
    s64 now = (s64)xfrm_now();
    s64 next = S64_MAX;
    bool warn = false;
    int dir = (int)(xp->index & 7);

    // A retired policy may still see its timer fire once; there is nothing left to do but drop the
    // timer's reference.
    if (xp->walk.dead)
        goto out;
    // Takes the nearest of four limits; a zero limit is not set. Suppose a hard limit of 100 s, a
    // soft one of 80 s, add_time 1000 and now 1085: hard leaves 15, soft is 5 past and asks for a
    // warning and 30, so the timer runs again in 15 s.
    if (xp->lft.hard_add_expires_seconds) {
        s64 tmo = (s64)(xp->lft.hard_add_expires_seconds + xp->curlft.add_time) - now;
        if (tmo <= 0)
            goto expired;
        next = min(next, tmo);
    }
    if (xp->lft.hard_use_expires_seconds) {
        // Until the first use is recorded, use_time is 0 and the time of adding counts instead.
        s64 tmo = (s64)(xp->lft.hard_use_expires_seconds +
                        (xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time)) - now;
        if (tmo <= 0)
            goto expired;
        next = min(next, tmo);
    }
    if (xp->lft.soft_add_expires_seconds) {
        s64 tmo = (s64)(xp->lft.soft_add_expires_seconds + xp->curlft.add_time) - now;
        // A passed soft limit does not remove the policy. The warning is repeated every 30 seconds
        // at the latest, until a hard limit ends it.
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        next = min(next, tmo);
    }
    if (xp->lft.soft_use_expires_seconds) {
        s64 tmo = (s64)(xp->lft.soft_use_expires_seconds +
                        (xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time)) - now;
        if (tmo <= 0) {
            warn = true;
            tmo = 30;
        }
        next = min(next, tmo);
    }
    if (warn)
        km_policy_expired(xp, dir, 0, 0);
    // Without a limit next keeps its start value and the timer is not started again.
    if (next != S64_MAX)
        xfrm_policy_timer_rearm(xp, next);
    goto out;

expired:
    // The hard expiry is reported by the path that really removed the policy; if another one was
    // faster, nothing is sent.
    if (!xfrm_policy_delete(xp, dir))
        km_policy_expired(xp, dir, 1, 0);
out:
    // Drops the reference of the timer that has just fired. A rearm above has taken a new one for
    // the next run.
    xfrm_pol_put(xp);
}

// ---------------------------------------------------------------------------
// Growth and re-sorting.

static hlist_head *policy_table_alloc(u32 buckets)
{
    return static_cast<hlist_head *>(xfrm_hash_table_alloc(buckets * sizeof(hlist_head)));
}
static void policy_table_free(hlist_head *t, u32 buckets) { xfrm_hash_table_free(t, buckets * sizeof(hlist_head)); }

// Moves one old bucket into the new table, keeping each new chain's
// relative order.
static void xfrm_dst_hash_transfer(xfrm_ns_state *xn, hlist_head *list, hlist_head *ndsttable, u32 nhashmask,
                                   int dir)
{
    const xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
    // Each pass moves the policies of one new bucket. With A, B, C in the old bucket and B bound
    // elsewhere, the first pass puts A at the head of its new chain and C behind A, and the second
    // moves B. Adding at the head is correct because doubling splits a bucket in two, so a new
    // chain gets entries from a single old one.
    while (list->first) {
        hlist_node *entry0 = nullptr;
        u32 h0 = 0;
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, list) {
            xfrm_policy *pol = container_of(pos, xfrm_policy, bydst);
            u8 dbits, sbits;
            xfrm_dir_bits(t, pol->family, &dbits, &sbits);
            u32 h = xfrm_policy_addr_hash(&pol->selector.daddr, &pol->selector.saddr, pol->family, dbits, sbits) &
                    nhashmask;
            if (!entry0) {
                xfrm_hlist_del_rcu(&pol->bydst);
                hlist_add_head(&pol->bydst, ndsttable + h);
                h0 = h;
            } else {
                if (h != h0)
                    continue;
                xfrm_hlist_del_rcu(&pol->bydst);
                hlist_add_behind(&pol->bydst, entry0);
            }
            entry0 = &pol->bydst;
        }
    }
}

static void xfrm_bydst_resize(xfrm_ns_state *xn, int dir)
{
    xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
    u32 hmask = t->hmask, nsize = (hmask + 1) * 2, nhashmask = nsize - 1;
    hlist_head *ndst = policy_table_alloc(nsize);
    // Without memory the old table stays in use; chains get longer but lookups remain right.
    if (!ndst)
        return;
    xfrm_pol_lock(xn);
    // Policies change chains one by one from here, so a lookup could miss one. The odd generation
    // holds back new lookups and makes those under way repeat.
    seq_write_begin(&xn->policy_hash_generation);
    hlist_head *odst = t->table;
    for (int i = (int)hmask; i >= 0; i--)
        xfrm_dst_hash_transfer(xn, odst + i, ndst, nhashmask, dir);
    rcu_assign_pointer(t->table, ndst);
    WRITE_ONCE(t->hmask, nhashmask);
    seq_write_end(&xn->policy_hash_generation);
    xfrm_pol_unlock(xn);
    // Lookups may still be reading the old heads, so they must finish before the table is freed.
    synchronize_rcu();
    policy_table_free(odst, hmask + 1);
}

static void xfrm_byidx_resize(xfrm_ns_state *xn)
{
    u32 hmask = xn->policy_idx_hmask, nsize = (hmask + 1) * 2, nhashmask = nsize - 1;
    hlist_head *nidx = policy_table_alloc(nsize);
    if (!nidx)
        return;
    xfrm_pol_lock(xn);
    hlist_head *oidx = xn->policy_byidx;
    for (u32 i = 0; i <= hmask; i++) {
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, oidx + i) {
            xfrm_policy *pol = container_of(pos, xfrm_policy, byidx);
            // Nodes are linked anew without being removed first, because the old heads are thrown
            // away. The next node was saved before its link is overwritten.
            hlist_add_head(&pol->byidx, nidx + idx_hash(pol->index, nhashmask));
        }
    }
    xn->policy_byidx = nidx;
    xn->policy_idx_hmask = nhashmask;
    xfrm_pol_unlock(xn);
    // No RCU wait is needed: the index table is read under the policy lock, which was held during
    // the switch.
    policy_table_free(oidx, hmask + 1);
}

static void xfrm_policy_tables_grow(work_item *work)
{
    xfrm_ns_state *xn = container_of(work, xfrm_ns_state, policy_hash_work);
    mutex_lock(&xfrm_policy_resize_mutex);
    u32 total = 0;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        if (xfrm_bydst_should_grow(xn, dir))
            xfrm_bydst_resize(xn, dir);
        total += xn->policy_count[dir];
    }
    // The index table serves all three directions, so it is measured against their sum.
    if (xn->policy_idx_hmask + 1 < xfrm_policy_hash_limit && total > xn->policy_idx_hmask)
        xfrm_byidx_resize(xn);
    mutex_unlock(&xfrm_policy_resize_mutex);
}

static void xfrm_policy_threshold_rehash(work_item *work)
{
    xfrm_ns_state *xn = container_of(work, xfrm_ns_state, policy_hthresh.work);
    xfrm_policy_hthresh *th = &xn->policy_hthresh;
    u8 lbits4, rbits4, lbits6, rbits6;
    u32 seq;
    mutex_lock(&xfrm_policy_resize_mutex);
    do {
        // Copies the four thresholds as one consistent set, so that half of a change is not
        // applied.
        seq = seq_read_begin(&th->seq);
        lbits4 = th->lbits4;
        rbits4 = th->rbits4;
        lbits6 = th->lbits6;
        rbits6 = th->rbits6;
    } while (seq_read_retry(&th->seq, seq));

    xfrm_pol_lock(xn);
    seq_write_begin(&xn->policy_hash_generation);
    auto bits_for = [&](int dir, u16 family, u8 *dbits, u8 *sbits) {
        // Thresholds are given for the local and the remote side. Outgoing traffic has the remote
        // side as destination, the other directions have the local one.
        bool out = dir == XFRM_POLICY_OUT;
        if (family == 10) {
            *dbits = out ? rbits6 : lbits6;
            *sbits = out ? lbits6 : rbits6;
        } else {
            *dbits = out ? rbits4 : lbits4;
            *sbits = out ? lbits4 : rbits4;
        }
    };
    // Make sure every policy that becomes inexact has its bin and chain.
    for (list_head *pos = xn->policy_all.prev; pos != &xn->policy_all; pos = pos->prev) {
        xfrm_policy *pol = walk_entry_policy(pos);
        if (!pol)
            continue;
        int dir = (int)(pol->index & 7);
        if (dir >= XFRM_POLICY_MAX)
            continue;
        u8 dbits, sbits;
        bits_for(dir, pol->family, &dbits, &sbits);
        // Memory is taken while the policies are still linked and the old thresholds still hold.
        // On failure the work ends here with the tables as before, and the prune below removes
        // bins and nodes made for nothing.
        if (pol->selector.prefixlen_d < dbits || pol->selector.prefixlen_s < sbits) {
            xfrm_policy_bin *bin = xfrm_bin_get_or_create(xn, pol, (u8)dir);
            if (!bin || !xfrm_bin_chain_for(xn, bin, pol))
                goto out_unlock;
        }
    }
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        hlist_node *p, *n;
        // Takes the policies off both kinds of chain before the thresholds change. The index table
        // and the all-list are left alone; the latter is what the next loop rebuilds from.
        hlist_for_each_safe(p, n, &xn->policy_inexact[dir]) {
            xfrm_policy *pol = container_of(p, xfrm_policy, bydst_inexact_list);
            xfrm_hlist_del_rcu(&pol->bydst);
            xfrm_hlist_del_rcu(&pol->bydst_inexact_list);
        }
        xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
        for (int i = (int)t->hmask; i >= 0; i--) {
            hlist_for_each_safe(p, n, t->table + i) {
                xfrm_policy *pol = container_of(p, xfrm_policy, bydst);
                xfrm_hlist_del_rcu(&pol->bydst);
            }
        }
        bits_for(dir, 2, &t->dbits4, &t->sbits4);
        bits_for(dir, 10, &t->dbits6, &t->sbits6);
    }
    // From the tail, so the oldest come first. Together with the >= below, policies of equal
    // priority keep the order in which they were added.
    for (list_head *pos = xn->policy_all.prev; pos != &xn->policy_all; pos = pos->prev) {
        xfrm_policy *pol = walk_entry_policy(pos);
        if (!pol)
            continue;
        int dir = (int)(pol->index & 7);
        if (dir >= XFRM_POLICY_MAX)
            continue;
        hlist_head *chain = xfrm_policy_exact_bucket(xn, &pol->selector, pol->family, dir);
        if (chain) {
            hlist_node *newpos = nullptr;
            xfrm_policy *p;
            hlist_for_each_entry(p, chain, bydst) {
                if (pol->priority >= p->priority)
                    newpos = &p->bydst;
                else
                    break;
            }
            if (newpos)
                hlist_add_behind(&pol->bydst, newpos);
            else
                hlist_add_head(&pol->bydst, chain);
        } else {
            xfrm_policy *r = xfrm_policy_bin_insert(xn, pol, dir, false);
            if (IS_ERR(r))
                WARN_ONCE(1, "reinsert: %ld\n", PTR_ERR(r));
        }
    }
out_unlock:
    // Bins and nodes whose policies are now exact have become empty and go here, still within the
    // write section.
    xfrm_bin_prune_all(xn, false);
    seq_write_end(&xn->policy_hash_generation);
    xfrm_pol_unlock(xn);
    mutex_unlock(&xfrm_policy_resize_mutex);
}

// Queues the work and returns, so new thresholds take effect some time later. Queuing it again
// while it waits adds no second run.
void xfrm_policy_hash_rebuild(net_namespace *net) { queue_work(system_wq, &xfrm_ns(net)->policy_hthresh.work); }

// ---------------------------------------------------------------------------
// Name spaces.

static void xfrm_policy_ns_teardown(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    if (work_pending(&xn->policy_hash_work))
        flush_work(&xn->policy_hash_work);
    if (work_pending(&xn->policy_hthresh.work))
        flush_work(&xn->policy_hthresh.work);
    (void)xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);
    WARN_ON(!list_empty(&xn->policy_all));
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        WARN_ON(!hlist_empty(&xn->policy_inexact[dir]));
        WARN_ON(!hlist_empty(xn->policy_bydst[dir].table));
        policy_table_free(xn->policy_bydst[dir].table, xn->policy_bydst[dir].hmask + 1);
    }
    WARN_ON(!hlist_empty(xn->policy_byidx));
    policy_table_free(xn->policy_byidx, xn->policy_idx_hmask + 1);
    // Bins go last: the flush has taken the policies off their chains, so each bin should be free
    // to go.
    xfrm_pol_lock(xn);
    xfrm_bin_prune_all(xn, true);
    xfrm_pol_unlock(xn);
}

static bool xfrm_first_ns_done = false;

int xfrm_ns_init(net_namespace *net)
{
    xfrm_ns_state *xn = xfrm_ns(net);
    xn->policy_hash_generation = 0;
    xn->sysctl_hdr = nullptr;
    xn->sysctl_table = nullptr;
    mutex_init(&xn->xfrm_cfg_mutex);
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
        xn->policy_default[dir] = 2;
    int err = xfrm_state_ns_init(net);
    if (err)
        return err;
    // The bin table is common to the name spaces and is set up with the first of them; a second
    // set-up would lose the bins already there.
    if (!xfrm_first_ns_done) {
        xfrm_first_ns_done = true;
        BUG_ON(rhashtable_init(&xfrm_policy_bin_table, &xfrm_pol_inexact_params));
    }
    spin_lock_init(&xn->xfrm_policy_lock);
    xn->policy_byidx = policy_table_alloc(8);
    if (!xn->policy_byidx)
        goto fail_state;
    xn->policy_idx_hmask = 7;
    xn->idx_generator = 0;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        xn->policy_count[dir] = 0;
        xn->policy_count[XFRM_POLICY_MAX + dir] = 0;
        xn->main_bins[0][dir] = xn->main_bins[1][dir] = nullptr;
        INIT_HLIST_HEAD(&xn->policy_inexact[dir]);
        xfrm_policy_dir_table *t = &xn->policy_bydst[dir];
        t->table = policy_table_alloc(8);
        if (!t->table) {
            // Releases the tables of the directions done so far, then the index table, before the
            // state part is undone.
            for (int j = 0; j < dir; j++)
                policy_table_free(xn->policy_bydst[j].table, 8);
            policy_table_free(xn->policy_byidx, 8);
            goto fail_state;
        }
        // Mask 7 belongs to the 8 buckets allocated above. Thresholds of 32 and 128 mean that at
        // first a policy is exact when both prefixes have full length. They must agree with the
        // policy_hthresh values set below.
        t->hmask = 7;
        t->dbits4 = 32;
        t->sbits4 = 32;
        t->dbits6 = 128;
        t->sbits6 = 128;
    }
    xn->policy_hthresh.seq = 0;
    xn->policy_hthresh.lbits4 = 32;
    xn->policy_hthresh.rbits4 = 32;
    xn->policy_hthresh.lbits6 = 128;
    xn->policy_hthresh.rbits6 = 128;
    INIT_LIST_HEAD(&xn->policy_all);
    INIT_LIST_HEAD(&xn->inexact_bins);
    INIT_WORK(&xn->policy_hash_work, xfrm_policy_tables_grow);
    INIT_WORK(&xn->policy_hthresh.work, xfrm_policy_threshold_rehash);
    err = xfrm_sysctl_ns_init(net);
    if (err) {
        // The full teardown can run here because lists, work items, lock and tables have been set
        // up by now. A new step that can fail must mind this order.
        xfrm_policy_ns_teardown(net);
        xfrm_state_ns_exit(net);
        return err;
    }
    return 0;

fail_state:
    xfrm_state_ns_exit(net);
    return -ENOMEM;
}

void xfrm_ns_exit(net_namespace *net)
{
    // Undoes xfrm_ns_init in reverse: the sysctl part first, then the policies, the state part
    // last.
    xfrm_sysctl_ns_exit(net);
    xfrm_policy_ns_teardown(net);
    xfrm_state_ns_exit(net);
}

static constinit pernet_ops xfrm_net_ops = {
    .init = xfrm_ns_init,
    .exit = xfrm_ns_exit,
    .id = &xfrm_net_id,
    .size = sizeof(xfrm_ns_state),
};

constinit bool xfrm_ns_ready = false;

void xfrm_subsys_init()
{
    static bool done;
    // Later calls return at once. The flag is set before the work is done, so a failed
    // registration is not tried again.
    if (done)
        return;
    done = true;
    xfrm_state_init();
    xfrm_dst_cache_init();
    if (register_pernet_subsys(&xfrm_net_ops))
        pr_err("IPsec: name space set-up failed\n");
    else
        xfrm_ns_ready = true;
    // Runs even when registration failed; xfrm_ns_ready is what tells the two cases apart.
    xfrm_device_glue_init();
    xfrm_input_layer_init();
}
