// The IPv4 routing tables: a level-compressed trie per table keyed by the
// destination, with the route entries (aliases) of each key on its leaf.
// Writers hold the configuration lock; lookups run under RCU and take no
// lock, so every slot and list link is published after what it points to.
#include <net/ip_fib.h>
#include <net/nexthop.h>
#include <net/inetdevice.h>
#include <net/net_namespace.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>

namespace {

constexpr int KEYLENGTH = 32;
constexpr int MAX_WORK = 10;
constexpr unsigned int FIB_MAX_BITS = 29;
// Fill thresholds in percent; the root may stay denser.
constexpr u64 HALVE_THRESHOLD = 25;
constexpr u64 INFLATE_THRESHOLD = 50;
constexpr u64 HALVE_THRESHOLD_ROOT = 15;
constexpr u64 INFLATE_THRESHOLD_ROOT = 30;

kmem_cache *fn_alias_kmem;
kmem_cache *trie_leaf_kmem;
// Bytes of replaced nodes waiting for their grace period; writers only.
size_t tnode_free_size;

inline size_t tnode_size(unsigned int bits)
{
    return offsetof(fib_trie_node, tnode) + (sizeof(fib_trie_node *) << bits);
}

// Through a pointer to the slots: indexing the member itself costs an add.
inline fib_trie_node *get_child(const fib_trie_node *tn, u32 i)
{
    fib_trie_node *const *slots = tn->tnode;
    return rcu_dereference(slots[i]);
}

inline bool tnode_full(const fib_trie_node *tn, const fib_trie_node *n)
{
    return n && n->bits && (u32)n->pos + n->bits == tn->pos;
}

void node_free_rcu(rcu_callback_node *head)
{
    fib_trie_node *n = container_of(head, fib_trie_node, rcu);
    if (!n->bits)
        kmem_cache_free(trie_leaf_kmem, n);
    else
        kvfree(n);
}

inline void node_free(fib_trie_node *n) { call_rcu(&n->rcu, node_free_rcu); }

fib_trie_node *leaf_new(u32 key, ip_fib_alias *fa)
{
    auto *l = static_cast<fib_trie_node *>(kmem_cache_zalloc(trie_leaf_kmem, GFP_KERNEL));
    if (!l)
        return nullptr;
    l->key = key;
    l->slen = fa->fa_slen;
    INIT_LIST_HEAD(&l->leaf);
    list_add(&fa->fa_list, &l->leaf);
    return l;
}

fib_trie_node *tnode_new(u32 key, int pos, int bits)
{
    if ((unsigned int)bits > FIB_MAX_BITS)
        return nullptr;
    const unsigned int shift = (unsigned int)(pos + bits);
    auto *tn = static_cast<fib_trie_node *>(kvzalloc(tnode_size((unsigned int)bits), GFP_KERNEL));
    if (!tn)
        return nullptr;
    tn->empty_children = 1u << bits;
    tn->key = shift < KEYLENGTH ? (key >> shift) << shift : 0;
    tn->pos = (u8)pos;
    tn->bits = (u8)bits;
    tn->slen = (u8)pos;
    return tn;
}

// Stores n in slot i of an internal node, keeping its counts.
void put_child(fib_trie_node *tn, u32 i, fib_trie_node *n)
{
    fib_trie_node *chi = get_child(tn, i);
    if (!n && chi)
        tn->empty_children++;
    else if (n && !chi)
        tn->empty_children--;
    const bool wasfull = tnode_full(tn, chi);
    const bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        tn->full_children--;
    else if (!wasfull && isfull)
        tn->full_children++;
    if (n && tn->slen < n->slen)
        tn->slen = n->slen;
    rcu_assign_pointer(tn->tnode[i], n);
}

void put_child_root(fib_trie_node *tp, u32 key, fib_trie_node *n)
{
    if (fib_trie_is_root(tp))
        rcu_assign_pointer(tp->tnode[0], n);
    else
        put_child(tp, fib_trie_get_index(key, tp), n);
}

inline void node_set_parent(fib_trie_node *n, fib_trie_node *tp)
{
    if (n)
        rcu_assign_pointer(n->parent, tp);
}

void update_children(fib_trie_node *tn)
{
    for (u32 i = fib_trie_child_length(tn); i;) {
        fib_trie_node *inode = get_child(tn, --i);
        if (!inode)
            continue;
        // A node built for tn already points at it: its children are the ones to fix.
        if (inode->parent == tn)
            update_children(inode);
        else
            node_set_parent(inode, tn);
    }
}

inline void tnode_free_init(fib_trie_node *tn) { tn->rcu.next = nullptr; }
inline void tnode_free_append(fib_trie_node *tn, fib_trie_node *n)
{
    n->rcu.next = tn->rcu.next;
    tn->rcu.next = &n->rcu;
}

// Frees a chain of nodes; waits for readers once enough memory is pending.
void tnode_free(fib_trie_node *tn)
{
    rcu_callback_node *head = &tn->rcu;
    while (head) {
        head = head->next;
        tnode_free_size += tnode_size(tn->bits);
        node_free(tn);
        if (head)
            tn = container_of(head, fib_trie_node, rcu);
    }
    if (tnode_free_size >= fib_sync_mem) {
        tnode_free_size = 0;
        synchronize_rcu();
    }
}

fib_trie_node *resize(fib_trie_root *t, fib_trie_node *tn);

fib_trie_node *replace(fib_trie_root *t, fib_trie_node *oldtnode, fib_trie_node *tn)
{
    fib_trie_node *tp = oldtnode->parent;
    tn->parent = tp;
    put_child_root(tp, tn->key, tn);
    update_children(tn);
    tnode_free(oldtnode);
    for (u32 i = fib_trie_child_length(tn); i;) {
        fib_trie_node *inode = get_child(tn, --i);
        if (tnode_full(tn, inode))
            tn = resize(t, inode);
    }
    return tp;
}

fib_trie_node *inflate(fib_trie_root *t, fib_trie_node *oldtnode)
{
    fib_trie_node *tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    const u32 m = 1u << tn->pos;
    for (u32 i = fib_trie_child_length(oldtnode); i;) {
        fib_trie_node *inode = get_child(oldtnode, --i);
        if (!inode)
            continue;
        if (!tnode_full(oldtnode, inode)) {
            put_child(tn, fib_trie_get_index(inode->key, tn), inode);
            continue;
        }
        tnode_free_append(oldtnode, inode);
        if (inode->bits == 1) {
            put_child(tn, 2 * i + 1, get_child(inode, 1));
            put_child(tn, 2 * i, get_child(inode, 0));
            continue;
        }
        fib_trie_node *node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
        if (!node1)
            goto nomem;
        tnode_free_append(tn, node1);
        {
            fib_trie_node *node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
            if (!node0)
                goto nomem;
            tnode_free_append(tn, node0);
            for (u32 k = fib_trie_child_length(inode), j = k / 2; j;) {
                put_child(node1, --j, get_child(inode, --k));
                put_child(node0, j, get_child(inode, j));
                put_child(node1, --j, get_child(inode, --k));
                put_child(node0, j, get_child(inode, j));
            }
            node1->parent = tn;
            node0->parent = tn;
            put_child(tn, 2 * i + 1, node1);
            put_child(tn, 2 * i, node0);
        }
    }
    return replace(t, oldtnode, tn);
nomem:
    tnode_free(tn);
    return nullptr;
}

fib_trie_node *halve(fib_trie_root *t, fib_trie_node *oldtnode)
{
    fib_trie_node *tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    for (u32 i = fib_trie_child_length(oldtnode); i;) {
        fib_trie_node *node1 = get_child(oldtnode, --i);
        fib_trie_node *node0 = get_child(oldtnode, --i);
        if (!node1 || !node0) {
            put_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        fib_trie_node *inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            tnode_free(tn);
            return nullptr;
        }
        tnode_free_append(tn, inode);
        put_child(inode, 1, node1);
        put_child(inode, 0, node0);
        inode->parent = tn;
        put_child(tn, i / 2, inode);
    }
    return replace(t, oldtnode, tn);
}

fib_trie_node *collapse(fib_trie_node *oldtnode)
{
    fib_trie_node *n = nullptr;
    for (u32 i = fib_trie_child_length(oldtnode); !n && i;)
        n = get_child(oldtnode, --i);
    fib_trie_node *tp = oldtnode->parent;
    put_child_root(tp, oldtnode->key, n);
    node_set_parent(n, tp);
    node_free(oldtnode);
    return tp;
}

bool should_inflate(const fib_trie_node *tp, const fib_trie_node *tn)
{
    u64 used = fib_trie_child_length(tn);
    const u64 threshold = used * (fib_trie_is_root(tp) ? INFLATE_THRESHOLD_ROOT : INFLATE_THRESHOLD);
    used -= tn->empty_children;
    used += tn->full_children;
    return used > 1 && tn->pos && 50 * used >= threshold;
}

bool should_halve(const fib_trie_node *tp, const fib_trie_node *tn)
{
    u64 used = fib_trie_child_length(tn);
    const u64 threshold = used * (fib_trie_is_root(tp) ? HALVE_THRESHOLD_ROOT : HALVE_THRESHOLD);
    used -= tn->empty_children;
    return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(const fib_trie_node *tn) { return fib_trie_child_length(tn) - tn->empty_children < 2; }

fib_trie_node *resize(fib_trie_root *, fib_trie_node *tn);

void node_pull_suffix(fib_trie_node *tn, u8 slen)
{
    u8 node_slen = tn->slen;
    while (node_slen > tn->pos && node_slen > slen) {
        slen = fib_trie_suffix_recompute(tn);
        if (node_slen == slen)
            break;
        tn = tn->parent;
        node_slen = tn->slen;
    }
}

void node_push_suffix(fib_trie_node *tn, u8 slen)
{
    while (tn->slen < slen) {
        tn->slen = slen;
        tn = tn->parent;
    }
}

void trie_rebalance(fib_trie_root *t, fib_trie_node *tn)
{
    while (!fib_trie_is_root(tn))
        tn = fib_trie_node_rebalance(t, tn);
}

int fib_insert_node(fib_trie_root *t, fib_trie_node *tp, ip_fib_alias *fa, u32 key)
{
    fib_trie_node *l = leaf_new(key, fa);
    if (!l)
        return -ENOMEM;
    fib_trie_node *n = get_child(tp, fib_trie_get_index(key, tp));
    if (n) {
        // Branch at the highest bit where the keys differ.
        fib_trie_node *tn = tnode_new(key, (int)(31 - __builtin_clz(key ^ n->key)), 1);
        if (!tn) {
            // Never published: free at once.
            kmem_cache_free(trie_leaf_kmem, l);
            return -ENOMEM;
        }
        tn->parent = tp;
        put_child(tn, fib_trie_get_index(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    node_push_suffix(tp, fa->fa_slen);
    l->parent = tp;
    put_child_root(tp, key, l);
    trie_rebalance(t, tp);
    return 0;
}

inline bool fib_valid_key_len(u32 key, u8 plen, netlink_ack_info *extack)
{
    if (plen > KEYLENGTH) {
        if (extack)
            extack->msg = "Invalid prefix length";
        return false;
    }
    if (plen < KEYLENGTH && (key << plen)) {
        if (extack)
            extack->msg = "Invalid prefix for given prefix length";
        return false;
    }
    return true;
}

// Whether a next hop may carry the flow.
__always_inline bool fib_lookup_good_nhc(const fib_nh_common *nhc, int fib_flags, const ipv4_flow_key *flp)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    // The flag first: the device's setting is read only for a link that is down.
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE) && nhc->nhc_dev &&
        ip_ignore_linkdown(nhc->nhc_dev))
        return false;
    // The interface first: most flows name none.
    if (flp->flowi4_oif && !(flp->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF) && flp->flowi4_oif != nhc->nhc_oif)
        return false;
    return true;
}

inline bool prefix_mismatch(u32 key, const fib_trie_node *n)
{
    const u32 prefix = n->key;
    return (key ^ prefix) & (prefix | (0u - prefix));
}

ip_fib_alias *alias_next_or_null(ip_fib_alias *fa, list_head *head)
{
    return fa->fa_list.next == head ? nullptr : list_next_entry(fa, fa_list);
}

void alias_free_rcu(rcu_callback_node *head)
{
    kmem_cache_free(fn_alias_kmem, container_of(head, ip_fib_alias, rcu));
}

// Links new_fa before fa under RCU rules: the new entry is complete before
// the previous entry's forward link points at it.
inline void alias_add_before(ip_fib_alias *new_fa, ip_fib_alias *fa)
{
    __list_add(&new_fa->fa_list, fa->fa_list.prev, &fa->fa_list);
}

// Readers may still stand on old: its forward link is kept.
inline void alias_replace(ip_fib_alias *old, ip_fib_alias *new_fa)
{
    new_fa->fa_list.next = old->fa_list.next;
    new_fa->fa_list.prev = old->fa_list.prev;
    new_fa->fa_list.next->prev = &new_fa->fa_list;
    WRITE_ONCE(new_fa->fa_list.prev->next, &new_fa->fa_list);
}

inline void alias_unlink(ip_fib_alias *fa) { __list_del_entry(&fa->fa_list); }

ip_fib_alias *alias_alloc()
{
    return static_cast<ip_fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL));
}

void fib_route_announce(int event, u32 key, ip_fib_alias *fa, int plen, u32 tb_id, fib_route_config *cfg,
                        u32 nlflags)
{
    fib_route_notify(event, cpu_to_be32(key), fa, plen, tb_id, &cfg->fc_nlinfo, nlflags);
}

} // namespace

unsigned int fib_sync_mem = 512 * 1024;

const fib_route_type_props fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},          // UNSPEC
    {0, RT_SCOPE_UNIVERSE},         // UNICAST
    {0, RT_SCOPE_HOST},             // LOCAL
    {0, RT_SCOPE_LINK},             // BROADCAST
    {0, RT_SCOPE_LINK},             // ANYCAST
    {0, RT_SCOPE_UNIVERSE},         // MULTICAST
    {-EINVAL, RT_SCOPE_UNIVERSE},   // BLACKHOLE
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, // UNREACHABLE
    {-EACCES, RT_SCOPE_UNIVERSE},   // PROHIBIT
    {-EAGAIN, RT_SCOPE_UNIVERSE},   // THROW
    {-EINVAL, RT_SCOPE_NOWHERE},    // NAT
    {-EINVAL, RT_SCOPE_NOWHERE},    // XRESOLVE
    {-EACCES, RT_SCOPE_UNIVERSE},   // POLICY_FAILED
};

int fib_trie_caches_init()
{
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(ip_fib_alias), 0, SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(fib_trie_node), 0, SLAB_PANIC, nullptr);
    return fn_alias_kmem && trie_leaf_kmem ? 0 : -ENOMEM;
}

size_t fib_trie_leaf_size() { return sizeof(fib_trie_node); }
size_t fib_trie_tnode_header_size() { return offsetof(fib_trie_node, tnode); }
size_t fib_trie_alias_size() { return sizeof(ip_fib_alias); }

u32 fib_trie_child_length(const fib_trie_node *tn) { return (1u << tn->bits) & ~1u; }
fib_trie_node *fib_trie_tnode_parent(const fib_trie_node *n) { return rcu_dereference(n->parent); }

u8 fib_trie_suffix_recompute(fib_trie_node *tn)
{
    u8 slen = tn->pos;
    const u8 slen_max = (u8)min((int)tn->pos + tn->bits - 1, (int)tn->slen);
    // Only slots at multiples of 2^(s - pos) can hold a suffix of s.
    u64 stride = 2;
    for (u64 i = 0; i < fib_trie_child_length(tn); i += stride) {
        const fib_trie_node *n = get_child(tn, (u32)i);
        if (!n || n->slen <= slen)
            continue;
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        if (slen >= slen_max)
            break;
    }
    tn->slen = slen;
    return slen;
}

fib_trie_node *fib_trie_node_rebalance(fib_trie_root *t, fib_trie_node *tn)
{
    return resize(t, tn);
}

namespace {
fib_trie_node *resize(fib_trie_root *t, fib_trie_node *tn)
{
    fib_trie_node *tp = tn->parent;
    const u32 cindex = fib_trie_get_index(tn->key, tp);
    int max_work = MAX_WORK;
    while (should_inflate(tp, tn) && max_work) {
        fib_trie_node *np = inflate(t, tn);
        if (!np)
            break;
        tp = np;
        max_work--;
        tn = get_child(tp, cindex);
    }
    tp = tn->parent;
    if (max_work != MAX_WORK)
        return tp;
    while (should_halve(tp, tn) && max_work) {
        fib_trie_node *np = halve(t, tn);
        if (!np)
            break;
        tp = np;
        max_work--;
        tn = get_child(tp, cindex);
    }
    if (should_collapse(tn))
        return collapse(tn);
    return tn->parent;
}
} // namespace

fib_table *fib_trie_table_alloc(u32 id, fib_table *alias)
{
    const size_t sz = sizeof(fib_table) + (alias ? 0 : sizeof(fib_trie_root));
    auto *tb = static_cast<fib_table *>(kzalloc(sz, GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    if (alias) {
        tb->tb_trie = alias->tb_trie;
    } else {
        fib_trie_root *t = &tb->tb_own[0];
        t->kv.key = 0;
        t->kv.pos = KEYLENGTH;
        t->kv.slen = KEYLENGTH;
        t->kv.bits = 0;
        tb->tb_trie = t;
    }
    return tb;
}

static void fib_table_free_rcu(rcu_callback_node *head) { kfree(container_of(head, fib_table, rcu)); }

void fib_trie_table_free(fib_table *tb) { call_rcu(&tb->rcu, fib_table_free_rcu); }

fib_trie_node *fib_trie_leaf_find(fib_trie_root *t, u32 key, fib_trie_node **tp)
{
    fib_trie_node *pn, *n = &t->kv;
    u32 index = 0;
    do {
        pn = n;
        n = get_child(n, index);
        if (!n)
            break;
        index = fib_trie_get_index(key, n);
        // A mismatch in the skipped bits, or a leaf of another key.
        if ((u64)index >= (1ull << n->bits)) {
            n = nullptr;
            break;
        }
    } while (n->bits);
    *tp = pn;
    return n;
}

ip_fib_alias *fib_trie_alias_find(list_head *fah, u8 slen, u32 tb_id, u8 tos, u32 prio, bool find_first)
{
    if (!fah)
        return nullptr;
    ip_fib_alias *fa;
    list_for_each_entry(fa, fah, fa_list) {
        if (fa->fa_slen < slen)
            continue;
        if (fa->fa_slen != slen)
            break;
        if (fa->tb_id > tb_id)
            continue;
        if (fa->tb_id != tb_id)
            break;
        if (find_first)
            return fa;
        if (fa->fa_tos > tos)
            continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

int fib_trie_alias_link(fib_trie_root *t, fib_trie_node *tp, fib_trie_node *l, ip_fib_alias *new_fa,
                        ip_fib_alias *fa, u32 key)
{
    if (!l)
        return fib_insert_node(t, tp, new_fa, key);
    if (fa) {
        alias_add_before(new_fa, fa);
    } else {
        ip_fib_alias *last;
        list_head *at = &l->leaf;
        list_for_each_entry(last, &l->leaf, fa_list) {
            if (new_fa->fa_slen < last->fa_slen)
                break;
            if (new_fa->fa_slen == last->fa_slen && new_fa->tb_id > last->tb_id)
                break;
            at = &last->fa_list;
        }
        __list_add(&new_fa->fa_list, at, at->next);
    }
    if (l->slen < new_fa->fa_slen) {
        l->slen = new_fa->fa_slen;
        node_push_suffix(tp, new_fa->fa_slen);
    }
    return 0;
}

void fib_trie_alias_unlink(fib_trie_root *t, fib_trie_node *tp, fib_trie_node *l, ip_fib_alias *old)
{
    const bool was_last = old->fa_list.next == &l->leaf;
    list_head *prev = old->fa_list.prev;
    alias_unlink(old);
    if (list_empty(&l->leaf)) {
        put_child_root(tp, l->key, nullptr);
        if (tp->slen == l->slen)
            node_pull_suffix(tp, tp->pos);
        node_free(l);
        trie_rebalance(t, tp);
        return;
    }
    if (!was_last)
        return;
    const ip_fib_alias *fa = list_entry(prev, ip_fib_alias, fa_list);
    l->slen = fa->fa_slen;
    node_pull_suffix(tp, fa->fa_slen);
}

void fib_alias_free(ip_fib_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

ip_fib_alias *fib_trie_alias_alloc() { return alias_alloc(); }
void fib_trie_alias_free_now(ip_fib_alias *fa) { kmem_cache_free(fn_alias_kmem, fa); }

void fib_trie_node_put_leaf(fib_trie_node *l) { node_free(l); }

void fib_trie_leaf_resize(fib_trie_root *t, fib_trie_node *tn) { trie_rebalance(t, tn); }

namespace {

// The child index of key in a node below the root (position under 32).
inline u32 node_index(u32 key, const fib_trie_node *n) { return (key ^ n->key) >> n->pos; }

// Bits needed to hold d: an alias covers a key at distance d from its
// leaf when its suffix length is at least this.
inline u32 key_distance_bits(u32 d) { return d ? 32 - (u32)__builtin_clz(d) : 0; }

// The first usable path of a next-hop object, or null; *sel is its index.
__always_inline fib_nh_common *nexthop_first_usable(const nexthop *nh, int fib_flags, const ipv4_flow_key *flp,
                                                    int *sel)
{
    if (!nh->is_group) {
        fib_nh_common *c = &static_cast<nexthop_single *>(rcu_dereference(nh->nh_info))->fib_nhc;
        *sel = 0;
        return fib_lookup_good_nhc(c, fib_flags, flp) ? c : nullptr;
    }
    const nexthop_group *g = static_cast<const nexthop_group *>(rcu_dereference(nh->nh_info));
    const int paths = g->is_multipath ? g->num_nh : 1;
    for (int i = 0; i < paths; i++) {
        fib_nh_common *c = &static_cast<nexthop_single *>(rcu_dereference(g->nh_entries[i].nh->nh_info))->fib_nhc;
        if (fib_lookup_good_nhc(c, fib_flags, flp)) {
            *sel = i;
            return c;
        }
    }
    return nullptr;
}

} // namespace

__fast_path int fib_table_lookup(fib_table *tb, const ipv4_flow_key *flp, fib_result *res, int fib_flags)
{
    fib_trie_root *t = tb->tb_trie;
    const u32 key = be32_to_cpu(flp->daddr);
    fib_trie_node *pn = &t->kv;
    u32 cindex = 0;
    fib_trie_node *n = get_child(pn, cindex);
    if (!n)
        return -EAGAIN;

    // Descend to the longest candidate, remembering the last node that may
    // hold a shorter prefix. Every node below the root has a position
    // under 32 and at most FIB_MAX_BITS bits.
    for (;;) {
        const u32 index = node_index(key, n);
        if (index >> n->bits)
            break;
        if (!n->bits)
            goto found;
        if (n->slen > n->pos) {
            pn = n;
            cindex = index;
        }
        n = get_child(n, index);
        if (!n)
            goto backtrace;
    }

    for (;;) {
        // n is the node to check: a prefix bit differing from the key, or
        // nothing shorter inside, sends us back up.
        if (prefix_mismatch(key, n) || n->slen == n->pos)
            goto backtrace;
    matched:
        if (!n->bits)
            goto found;
        n = get_child(n, 0);
        if (n)
            continue;
    backtrace: {
        // The slots of pn, kept while its lower indexes are tried; the
        // root's one slot was the way down, so reaching it ends the walk.
        fib_trie_node *const *slots = pn->tnode;
        for (;;) {
            if (!cindex) {
                if (fib_trie_is_root(pn))
                    return -EAGAIN;
                do {
                    const u32 pkey = pn->key;
                    pn = fib_trie_tnode_parent(pn);
                    if (fib_trie_is_root(pn))
                        return -EAGAIN;
                    cindex = node_index(pkey, pn);
                } while (!cindex);
                slots = pn->tnode;
            }
            cindex &= cindex - 1;
            n = rcu_dereference(slots[cindex]);
            // The same check as above, here to stay in this loop on a miss.
            if (n && !prefix_mismatch(key, n) && n->slen != n->pos)
                goto matched;
        }
    }

    found:
        // The aliases run from the longest prefix to the shortest, and the
        // leaf's suffix length is the largest of theirs: when even that
        // one does not cover the key, none does.
        const u32 need = key_distance_bits(key ^ n->key);
        if (n->slen < need)
            goto backtrace;
        ip_fib_alias *fa;
        list_for_each_entry(fa, &n->leaf, fa_list) {
            fib_info *fi = fa->fa_info;
            if (fa->fa_slen < need)
                continue;
            if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
                continue;
            if (fi->fib_dead)
                continue;
            if (fi->fib_scope < flp->flowi4_scope)
                continue;
            if (!(fa->fa_state & FA_S_ACCESSED))
                WRITE_ONCE(fa->fa_state, (u8)(fa->fa_state | FA_S_ACCESSED));
            const int err = fib_props[fa->fa_type].error;
            if (err < 0)
                return err;
            if (fi->fib_flags & RTNH_F_DEAD)
                continue;
            int nhsel = 0;
            fib_nh_common *nhc = nullptr;
            if (fi->nh) {
                const nexthop_group *g = fi->nh->is_group
                                             ? static_cast<const nexthop_group *>(rcu_dereference(fi->nh->nh_info))
                                             : nullptr;
                const nexthop *single = g ? (g->num_nh > 1 ? nullptr : g->nh_entries[0].nh) : fi->nh;
                if (single && static_cast<const nexthop_single *>(rcu_dereference(single->nh_info))->reject_nh)
                    return fib_props[RTN_BLACKHOLE].error;
                // The object's first usable path, or a shorter prefix.
                nhc = nexthop_first_usable(fi->nh, fib_flags, flp, &nhsel);
                if (!nhc)
                    goto backtrace;
            } else if (fib_lookup_good_nhc(&fi->fib_nh[0].nh_common, fib_flags, flp)) {
                // Most routes have one path: the first is tried on its own.
                // Attributes without a next-hop object have at least one.
                nhc = &fi->fib_nh[0].nh_common;
            } else {
                for (nhsel = 1; nhsel < fi->fib_nhs; nhsel++) {
                    fib_nh_common *c = &fi->fib_nh[nhsel].nh_common;
                    if (fib_lookup_good_nhc(c, fib_flags, flp)) {
                        nhc = c;
                        break;
                    }
                }
                if (!nhc)
                    continue;
            }
            if (!(fib_flags & FIB_LOOKUP_NOREF))
                refcount_inc(&fi->fib_clntref);
            res->prefix = cpu_to_be32(n->key);
            res->prefixlen = (u8)(KEYLENGTH - fa->fa_slen);
            res->nh_sel = (u8)nhsel;
            res->nhc = nhc;
            res->type = fa->fa_type;
            res->scope = fi->fib_scope;
            res->fi = fi;
            res->table = tb;
            res->fa_head = &n->leaf;
            return 0;
        }
        goto backtrace;
    }
}

void fib_trie_notify_alias_delete(net_namespace *net, u32 key, list_head *fah, ip_fib_alias *fa,
                                  netlink_ack_info *extack)
{
    const u8 dst_len = (u8)(KEYLENGTH - fa->fa_slen);
    // Listeners know only the first alias of each (suffix, table) section.
    if (fib_trie_alias_find(fah, fa->fa_slen, fa->tb_id, 0, 0, true) != fa)
        return;
    ip_fib_alias *next = alias_next_or_null(fa, fah);
    if (next && next->fa_slen == fa->fa_slen && next->tb_id == fa->tb_id)
        (void)fib_trie_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, dst_len, next, extack);
    else
        (void)fib_trie_entry_notify(net, FIB_EVENT_ENTRY_DEL, key, dst_len, fa, extack);
}

int fib_trie_route_insert(net_namespace *net, fib_table *tb, fib_route_config *cfg, netlink_ack_info *extack)
{
    fib_trie_root *t = tb->tb_trie;
    const u8 plen = cfg->fc_dst_len;
    const u8 slen = (u8)(KEYLENGTH - plen);
    const u8 tos = cfg->fc_tos;
    const u32 key = be32_to_cpu(cfg->fc_dst);
    u32 nlflags = NLM_F_EXCL;
    int err;

    if (!fib_valid_key_len(key, plen, extack))
        return -EINVAL;
    fib_info *fi = fib_info_create(cfg, extack);
    if (IS_ERR(fi))
        return (int)PTR_ERR(fi);

    fib_trie_node *tp;
    fib_trie_node *l = fib_trie_leaf_find(t, key, &tp);
    ip_fib_alias *fa = l ? fib_trie_alias_find(&l->leaf, slen, tb->tb_id, tos, fi->fib_priority, false) : nullptr;
    ip_fib_alias *new_fa;

    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        nlflags &= ~(u32)NLM_F_EXCL;
        ip_fib_alias *fa_first = fa;
        ip_fib_alias *fa_match = nullptr;
        // The group of equal (suffix, table, TOS, priority); fa ends on the
        // first alias after it, or null at the list end.
        for (; fa; fa = alias_next_or_null(fa, &l->leaf)) {
            if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos)
                break;
            if (fa->fa_info->fib_priority != fi->fib_priority)
                break;
            if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
                fa_match = fa;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            nlflags |= NLM_F_REPLACE;
            fa = fa_first;
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = alias_alloc();
            if (!new_fa)
                goto out;
            fib_info *fi_drop = fa->fa_info;
            const u8 state = fa->fa_state;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            new_fa->fa_default = -1;
            alias_replace(fa, new_fa);
            if (fib_trie_alias_find(&l->leaf, fa->fa_slen, tb->tb_id, 0, 0, true) == new_fa) {
                err = fib_trie_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
                if (err) {
                    alias_replace(new_fa, fa);
                    kmem_cache_free(fn_alias_kmem, new_fa);
                    goto out;
                }
            }
            fib_route_announce(RTM_NEWROUTE, key, new_fa, plen, tb->tb_id, cfg, nlflags);
            fib_alias_free(fa);
            fib_info_tree_put(fi_drop);
            if (state & FA_S_ACCESSED)
                rt_cache_invalidate_all(cfg->fc_nlinfo.nl_net);
            return 0;
        }
        if (fa_match)
            goto out;
        if (cfg->fc_nlflags & NLM_F_APPEND)
            nlflags |= NLM_F_APPEND;
        else
            fa = fa_first;
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;
    nlflags |= NLM_F_CREATE;
    err = -ENOBUFS;
    new_fa = alias_alloc();
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;
    new_fa->fa_slen = slen;
    new_fa->tb_id = tb->tb_id;
    new_fa->fa_default = -1;
    err = fib_trie_alias_link(t, tp, l, new_fa, fa, key);
    if (err) {
        kmem_cache_free(fn_alias_kmem, new_fa);
        goto out;
    }
    if (!l)
        l = fib_trie_leaf_find(t, key, &tp);
    if (fib_trie_alias_find(&l->leaf, slen, tb->tb_id, 0, 0, true) == new_fa) {
        err = fib_trie_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
        if (err) {
            fib_trie_alias_unlink(t, tp, l, new_fa);
            fib_alias_free(new_fa);
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    rt_cache_invalidate_all(cfg->fc_nlinfo.nl_net);
    fib_route_announce(RTM_NEWROUTE, key, new_fa, plen, new_fa->tb_id, cfg, nlflags);
    return 0;
out:
    fib_info_tree_put(fi);
    return err;
}

int fib_trie_route_delete(net_namespace *net, fib_table *tb, fib_route_config *cfg, netlink_ack_info *extack)
{
    fib_trie_root *t = tb->tb_trie;
    const u8 plen = cfg->fc_dst_len;
    const u8 slen = (u8)(KEYLENGTH - plen);
    const u8 tos = cfg->fc_tos;
    const u32 key = be32_to_cpu(cfg->fc_dst);

    if (!fib_valid_key_len(key, plen, extack))
        return -EINVAL;
    fib_trie_node *tp;
    fib_trie_node *l = fib_trie_leaf_find(t, key, &tp);
    if (!l)
        return -ESRCH;
    ip_fib_alias *fa = fib_trie_alias_find(&l->leaf, slen, tb->tb_id, tos, 0, false);
    if (!fa)
        return -ESRCH;
    ip_fib_alias *fa_to_delete = nullptr;
    for (; fa; fa = alias_next_or_null(fa, &l->leaf)) {
        fib_info *fi = fa->fa_info;
        if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_tos != tos)
            break;
        if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
            fib_route_nh_compare(net, cfg, fi, extack) == 0 && fib_route_metrics_compare(cfg, fi)) {
            fa_to_delete = fa;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;
    fib_trie_notify_alias_delete(net, key, &l->leaf, fa_to_delete, extack);
    fib_route_announce(RTM_DELROUTE, key, fa_to_delete, plen, tb->tb_id, cfg, 0);
    if (!plen)
        tb->tb_num_default--;
    fib_trie_alias_unlink(t, tp, l, fa_to_delete);
    if (fa_to_delete->fa_state & FA_S_ACCESSED)
        rt_cache_invalidate_all(cfg->fc_nlinfo.nl_net);
    fib_info_tree_put(fa_to_delete->fa_info);
    fib_alias_free(fa_to_delete);
    return 0;
}

fib_trie_node *fib_trie_next_leaf(fib_trie_node **tn, u32 key)
{
    fib_trie_node *pn, *n = *tn;
    u64 cindex;
    do {
        pn = n;
        cindex = key > pn->key ? fib_trie_get_index(key, pn) : 0;
        if (cindex >> pn->bits)
            break;
        n = get_child(pn, (u32)cindex++);
        if (!n)
            break;
        if (!n->bits && n->key >= key)
            goto found;
    } while (n->bits);

    // The next leaf of a larger key, climbing when a node is used up.
    while (!fib_trie_is_root(pn)) {
        if (cindex >= (1ull << pn->bits)) {
            const u32 pkey = pn->key;
            pn = fib_trie_tnode_parent(pn);
            cindex = (u64)fib_trie_get_index(pkey, pn) + 1;
            continue;
        }
        n = get_child(pn, (u32)cindex++);
        if (!n)
            continue;
        if (!n->bits)
            goto found;
        pn = n;
        cindex = 0;
    }
    *tn = pn;
    return nullptr;
found:
    *tn = pn;
    return n;
}

namespace {
// Writes the aliases of one leaf; the alias and exception indexes resume
// inside it.
int fib_leaf_dump(fib_trie_node *l, fib_table *tb, skbuff *skb, netlink_callback *cb,
                  fib_route_dump_filter *filter)
{
    const unsigned int flags = NLM_F_MULTI | (filter->filter_set || !filter->dump_routes || !filter->dump_exceptions
                                                  ? NLM_F_DUMP_FILTERED
                                                  : 0);
    const __be32 xkey = cpu_to_be32(l->key);
    int i = 0;
    const int s_i = (int)cb->args[4];
    long fa_index = cb->args[5];
    int err = 0;
    ip_fib_alias *fa;
    list_for_each_entry(fa, &l->leaf, fa_list) {
        fib_info *fi = fa->fa_info;
        if (i < s_i)
            goto next;
        if (tb->tb_id != fa->tb_id)
            goto next;
        if (filter->filter_set) {
            if (filter->rt_type && fa->fa_type != filter->rt_type)
                goto next;
            if (filter->protocol && fi->fib_protocol != filter->protocol)
                goto next;
            if (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev))
                goto next;
        }
        if (filter->dump_routes) {
            if (!fa_index) {
                fib_route_info fri;
                fri.fi = fi;
                fri.tb_id = tb->tb_id;
                fri.dst = xkey;
                fri.dst_len = KEYLENGTH - fa->fa_slen;
                fri.tos = fa->fa_tos;
                fri.type = fa->fa_type;
                fri.offload = fa->offload;
                fri.trap = fa->trap;
                err = fib_route_msg_fill(skb, netlink_cb(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, &fri,
                                         flags);
                if (err < 0)
                    goto stop;
            }
            fa_index++;
        }
        if (filter->dump_exceptions) {
            err = fnhe_dump_entries(skb, cb, tb->tb_id, fi, &fa_index, (int)cb->args[5], flags);
            if (err < 0)
                goto stop;
        }
    next:
        i++;
        fa_index = 0;
    }
    cb->args[4] = i;
    return skb->len;
stop:
    cb->args[4] = i;
    cb->args[5] = fa_index;
    return err;
}
} // namespace

int fib_trie_route_dump(fib_table *tb, skbuff *skb, netlink_callback *cb, fib_route_dump_filter *filter)
{
    fib_trie_root *t = tb->tb_trie;
    fib_trie_node *tp = &t->kv;
    long count = cb->args[2];
    u32 key = (u32)cb->args[3];
    // Wrapped past the last key on an earlier call.
    if (count && !key)
        return skb->len;
    fib_trie_node *l;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        const int err = fib_leaf_dump(l, tb, skb, cb, filter);
        if (err < 0) {
            cb->args[3] = key;
            cb->args[2] = count;
            return err;
        }
        ++count;
        key = l->key + 1;
        cb->args[4] = 0;
        cb->args[5] = 0;
        if (key < l->key)
            break;
    }
    cb->args[3] = key;
    cb->args[2] = count;
    return skb->len;
}

void fib_trie_notify_nh_updated(net_namespace *net, fib_nl_info *info)
{
    fib_net_state *fn = fib_net(net);
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &fn->fib_table_hash[h], tb_hlist) {
            fib_trie_node *tp = &tb->tb_trie->kv;
            u32 key = 0;
            fib_trie_node *l;
            while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
                ip_fib_alias *fa;
                list_for_each_entry(fa, &l->leaf, fa_list) {
                    fib_info *fi = fa->fa_info;
                    if (!fi || !fi->nh_updated || fa->tb_id != tb->tb_id)
                        continue;
                    fib_route_notify(RTM_NEWROUTE, cpu_to_be32(l->key), fa, KEYLENGTH - fa->fa_slen, fa->tb_id, info,
                                     NLM_F_REPLACE);
                    (void)fib_trie_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, l->key, KEYLENGTH - fa->fa_slen, fa,
                                                nullptr);
                }
                key = l->key + 1;
                if (key < l->key)
                    break;
            }
        }
    }
}

namespace {
// Visits every leaf from the highest slot down, handing each to fn, which
// unlinks what goes and returns the suffix length of what stays; empty
// leaves are cleared and each node is fixed up once walked.
template <typename F>
void fib_trie_reverse_walk(fib_trie_root *t, F &&fn)
{
    fib_trie_node *pn = &t->kv;
    u64 cindex = 1;
    for (;;) {
        if (!(cindex--)) {
            const u32 pkey = pn->key;
            if (fib_trie_is_root(pn))
                break;
            if (pn->slen > pn->pos)
                fib_trie_suffix_recompute(pn);
            pn = resize(t, pn);
            cindex = fib_trie_get_index(pkey, pn);
            continue;
        }
        fib_trie_node *n = get_child(pn, (u32)cindex);
        if (!n)
            continue;
        if (n->bits) {
            pn = n;
            cindex = 1ull << n->bits;
            continue;
        }
        n->slen = fn(n);
        if (list_empty(&n->leaf)) {
            put_child_root(pn, n->key, nullptr);
            node_free(n);
        }
    }
}
} // namespace

int fib_trie_flush_dead(net_namespace *net, fib_table *tb, bool flush_all)
{
    int found = 0;
    fib_nl_info info{};
    info.nl_net = net;
    fib_trie_reverse_walk(tb->tb_trie, [&](fib_trie_node *n) -> u8 {
        u8 slen = 0;
        ip_fib_alias *fa, *tmp;
        list_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
            fib_info *fi = fa->fa_info;
            if (!fi || tb->tb_id != fa->tb_id ||
                (!(fi->fib_flags & RTNH_F_DEAD) && !fib_props[fa->fa_type].error)) {
                slen = fa->fa_slen;
                continue;
            }
            // Error routes stay while the namespace lives.
            if (!flush_all && fib_props[fa->fa_type].error) {
                slen = fa->fa_slen;
                continue;
            }
            fib_trie_notify_alias_delete(net, n->key, &n->leaf, fa, nullptr);
            if (fi->pfsrc_removed)
                fib_route_notify(RTM_DELROUTE, cpu_to_be32(n->key), fa, KEYLENGTH - fa->fa_slen, tb->tb_id, &info, 0);
            alias_unlink(fa);
            fib_info_tree_put(fi);
            fib_alias_free(fa);
            found++;
        }
        return slen;
    });
    return found;
}

void fib_trie_drop_foreign_aliases(fib_table *tb)
{
    fib_trie_reverse_walk(tb->tb_trie, [&](fib_trie_node *n) -> u8 {
        u8 slen = 0;
        ip_fib_alias *fa, *tmp;
        list_for_each_entry_safe(fa, tmp, &n->leaf, fa_list) {
            if (fa->tb_id == tb->tb_id) {
                slen = fa->fa_slen;
                continue;
            }
            alias_unlink(fa);
            fib_alias_free(fa);
        }
        return slen;
    });
}

fib_table *fib_trie_split_local(fib_table *oldtb)
{
    if (oldtb->tb_trie == &oldtb->tb_own[0])
        return oldtb;
    fib_table *local_tb = fib_trie_table_alloc(RT_TABLE_LOCAL, nullptr);
    if (!local_tb)
        return nullptr;
    fib_trie_root *ot = oldtb->tb_trie;
    fib_trie_root *lt = local_tb->tb_trie;
    fib_trie_node *l, *tp = &ot->kv;
    u32 key = 0;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        ip_fib_alias *fa;
        list_for_each_entry(fa, &l->leaf, fa_list) {
            if (fa->tb_id != local_tb->tb_id)
                continue;
            ip_fib_alias *new_fa = alias_alloc();
            if (!new_fa)
                goto out;
            memcpy(new_fa, fa, sizeof(*fa));
            fib_trie_node *ltp;
            fib_trie_node *ll = fib_trie_leaf_find(lt, l->key, &ltp);
            if (fib_trie_alias_link(lt, ltp, ll, new_fa, nullptr, l->key)) {
                kmem_cache_free(fn_alias_kmem, new_fa);
                goto out;
            }
        }
        key = l->key + 1;
        if (key < l->key)
            break;
    }
    return local_tb;
out:
    // The copies share their fib_info records with the originals: drop
    // only the aliases and nodes.
    local_tb->tb_id = RT_TABLE_UNSPEC;
    fib_trie_drop_foreign_aliases(local_tb);
    fib_trie_table_free(local_tb);
    return nullptr;
}
