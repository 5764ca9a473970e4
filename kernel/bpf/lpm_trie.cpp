// Longest-prefix-match trie: a path-compressed binary trie of prefixes,
// with intermediate nodes only where two stored prefixes part. Readers
// walk without the lock under RCU; writers publish nodes and links in
// order and free what they unlink after a grace period.
#include <morvu/bpf_maps.h>
#include <morvu/btf.h>
#include <morvu/byteorder.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>

namespace {

// Keeps prefixes in a binary tree whose prefix lengths grow strictly from root to leaf, so a
// search picks each next child by one key bit and remembers the last stored prefix that matched in
// full. Update and delete hold the trie's lock, finish a node before linking it, and then change
// one parent link or one flag, so the tree stays walkable at each step. Lookup and next-key load
// links with READ_ONCE and rely on their caller's RCU read section to keep nodes alive.
// Destruction waits for queued node frees first.
constexpr u32 LPM_TREE_NODE_INTERMEDIATE = 1;
constexpr u32 LPM_DATA_SIZE_MAX = 256;
constexpr u32 LPM_VAL_SIZE_MAX = 4194024;
constexpr u32 LPM_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY |
                                     BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

// One allocation holds the header, data_size bytes of prefix data and, for a stored prefix, the
// value right behind them. A node that update makes as intermediate has no room for a value, so
// the flag must be tested before a value is handed out.
struct lpm_trie_node {
    rcu_callback_node rcu;
    lpm_trie_node *child[2];
    u32 prefixlen;
    u32 flags;
    alignas(8) u8 data[];
};

// The map must stay the first member, because trie_of casts the map pointer straight back. entries
// counts stored prefixes and leaves out intermediate nodes; it changes under the lock.
struct lpm_trie {
    bpf_map map;
    lpm_trie_node *root;
    u32 entries;
    u32 max_prefixlen;
    u32 data_size;
    spinlock_t lock;
};

lpm_trie *trie_of(bpf_map *map) { return reinterpret_cast<lpm_trie *>(map); }

// The key: a big-endian 32-bit prefix length, then the data.
u32 key_prefixlen(const void *key)
{
    // Reading byte by byte puts no alignment demand on the key: bytes 0, 0, 0, 24 give 24.
    const u8 *k = static_cast<const u8 *>(key);
    return (u32)k[0] << 24 | (u32)k[1] << 16 | (u32)k[2] << 8 | k[3];
}
const u8 *key_data(const void *key) { return static_cast<const u8 *>(key) + 4; }

// Bit 0 is the top bit of the first byte: for data 0xC0, index 1 gives 1 and index 2 gives 0. The
// index must be below data_size * 8.
int extract_bit(const u8 *data, u32 index) { return !!(data[index / 8] & (1 << (7 - (index % 8)))); }

u32 be_word(const u8 *p, u32 n)
{
    u32 v = 0;
    for (u32 i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

// Counts the leading bits that node and key share, capped at the shorter of their prefix lengths.
// Node 0x0a010000/16 against key 0x0a018000/24: the xor is 0x00008000 with 16 leading zeros, so
// the result is 16 and the node matches in full.
u32 lpm_prefix_match(const lpm_trie *trie, const lpm_trie_node *node, const void *key)
{
    const u32 kplen = key_prefixlen(key);
    const u32 limit = node->prefixlen < kplen ? node->prefixlen : kplen;
    const u8 *kd = key_data(key);
    u32 count = 0, i = 0;
    static constexpr u32 widths[] = {4, 2, 1};
    for (u32 width : widths) {
        while (trie->data_size >= i + width) {
            const u32 diff = be_word(node->data + i, width) ^ be_word(kd + i, width);
            const u32 bits = width * 8;
            // clz works on 32 bits, so the unused upper bits of a narrower step are taken off: at
            // width 1 a diff of 0x10 gives 27 - 24 = 3 equal bits. A zero diff is split off
            // because clz of 0 is undefined.
            count += diff ? (u32)__builtin_clz(diff) - (32 - bits) : bits;
            if (count >= limit)
                return limit;
            if (diff)
                return count;
            i += width;
            // After the word steps fewer than four bytes remain, so one step of each smaller width
            // is enough: 7 bytes go as 4, 2, 1.
            if (width != 4)
                break;
        }
    }
    return count < limit ? count : limit;
}

// Leaves prefixlen and data unset, so the caller must fill both before linking the node. The
// allocation must not sleep, because update calls this under its spinlock with interrupts off.
lpm_trie_node *lpm_trie_node_alloc(const lpm_trie *trie, const void *value)
{
    size_t size = sizeof(lpm_trie_node) + trie->data_size;
    if (value)
        size += trie->map.value_size;
    lpm_trie_node *n = static_cast<lpm_trie_node *>(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
    if (!n)
        return nullptr;
    n->flags = 0;
    n->child[0] = n->child[1] = nullptr;
    if (value)
        memcpy(n->data + trie->data_size, value, trie->map.value_size);
    return n;
}

void node_free_rcu(rcu_callback_node *head) { kfree(container_of(head, lpm_trie_node, rcu)); }
void node_free_later(lpm_trie_node *n) { call_rcu(&n->rcu, node_free_rcu); }

bpf_map *lpm_trie_create(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    if (!bpf_capable())
        return ERR_PTR<bpf_map>(-EPERM);
    const u32 flags = bpf_attr_u32(attr, map_flags), ks = bpf_attr_u32(attr, key_size),
              vs = bpf_attr_u32(attr, value_size), max = bpf_attr_u32(attr, max_entries);
    // A key needs its 4 length bytes and at least one data byte, hence the minimum of 5.
    if (!max || !(flags & BPF_F_NO_PREALLOC) || (flags & ~LPM_CREATE_FLAG_MASK) ||
        ((flags & BPF_F_RDONLY_PROG) && (flags & BPF_F_WRONLY_PROG)) || ks < 5 || ks > 4 + LPM_DATA_SIZE_MAX ||
        vs < 1 || vs > LPM_VAL_SIZE_MAX)
        return ERR_PTR<bpf_map>(-EINVAL);
    lpm_trie *t = static_cast<lpm_trie *>(kzalloc(sizeof(*t), GFP_USER | __GFP_NOWARN));
    if (!t)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_create_attr(&t->map, attr);
    t->data_size = ks - 4;
    t->max_prefixlen = t->data_size * 8;
    spin_lock_init(&t->lock);
    // Widening max first keeps the product in 64 bits, so a huge max_entries cannot wrap into a
    // small charge.
    const u64 cost = (u64)max * (sizeof(lpm_trie_node) + vs + t->data_size) + sizeof(*t);
    const int r = bpf_map_charge_setup(&t->map.charge, cost);
    if (r) {
        kfree(t);
        return ERR_PTR<bpf_map>(r);
    }
    return &t->map;
}

// Frees one leaf per descent and clears the link to it, starting again at the root each time,
// which needs neither recursion nor a stack. It takes no lock, so readers and writers must be
// gone.
void lpm_trie_destroy(bpf_map *map)
{
    lpm_trie *t = trie_of(map);
    rcu_barrier();
    for (;;) {
        lpm_trie_node **slot = &t->root;
        lpm_trie_node *n = *slot;
        if (!n)
            break;
        for (;;) {
            if (n->child[0])
                slot = &n->child[0];
            else if (n->child[1])
                slot = &n->child[1];
            else
                break;
            n = *slot;
        }
        kfree(n);
        *slot = nullptr;
    }
    kfree(t);
}

// Four bytes of data, as IPv4 keys have: the key's word and prefix length
// are read once, and each node costs one compare of its own word.
using aliased_u32 = u32 __attribute__((may_alias));

// Needs data_size 4 and kplen of at most 32, both checked by lpm_trie_lookup.
void *lpm_trie_lookup_word(const lpm_trie *t, u32 kplen, const u8 *kd)
{
    const u32 kw = be_word(kd, 4);
    const lpm_trie_node *found = nullptr;
    for (const lpm_trie_node *n = READ_ONCE(t->root); n;) {
        // The data is aligned for a word: read it as one.
        const u32 nw = *reinterpret_cast<const aliased_u32 *>(n->data);
        const u32 diff = be32_to_cpu(nw) ^ kw;
        const u32 plen = n->prefixlen;
        u32 m = diff ? (u32)__builtin_clz(diff) : 32;
        m = m < plen ? m : plen;
        m = m < kplen ? m : kplen;
        if (m == 32) {
            found = n;
            break;
        }
        // The node differs from the key inside its own prefix, and everything below shares that
        // prefix, so nothing deeper can match.
        if (m < plen)
            break;
        if (!(n->flags & LPM_TREE_NODE_INTERMEDIATE))
            found = n;
        // plen <= m < 32 here.
        n = READ_ONCE(n->child[(kw >> (31 - plen)) & 1]);
    }
    return found ? const_cast<u8 *>(found->data) + 4 : nullptr;
}

// Returns a pointer into the node, not a copy, so it is good only inside the caller's RCU read
// section.
void *lpm_trie_lookup(bpf_map *map, const void *key)
{
    lpm_trie *t = trie_of(map);
    const u32 kplen = key_prefixlen(key);
    if (kplen > t->max_prefixlen)
        return nullptr;
    if (t->data_size == 4)
        return lpm_trie_lookup_word(t, kplen, key_data(key));
    lpm_trie_node *found = nullptr;
    for (lpm_trie_node *n = READ_ONCE(t->root); n;) {
        const u32 m = lpm_prefix_match(t, n, key);
        // A match over all data bits cannot be beaten by a longer prefix, so the walk ends here.
        if (m == t->max_prefixlen) {
            found = n;
            break;
        }
        if (m < n->prefixlen)
            break;
        if (!(n->flags & LPM_TREE_NODE_INTERMEDIATE))
            found = n;
        n = READ_ONCE(n->child[extract_bit(key_data(key), n->prefixlen)]);
    }
    return found ? found->data + t->data_size : nullptr;
}

int lpm_trie_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    lpm_trie *t = trie_of(map);
    if ((flags >> 32) || flags > BPF_EXIST)
        return -EINVAL;
    const u32 kplen = key_prefixlen(key);
    if (kplen > t->max_prefixlen)
        return -EINVAL;
    spin_lock_irqsave_guard g(&t->lock);
    if (t->entries == map->max_entries)
        return -ENOSPC;
    lpm_trie_node *nn = lpm_trie_node_alloc(t, value);
    if (!nn)
        return -ENOMEM;
    // Counted up front, then given back if this replaces a stored prefix or the second allocation
    // fails.
    t->entries++;
    nn->prefixlen = kplen;
    memcpy(nn->data, key_data(key), t->data_size);
    // slot is the address of the link to change, so the root and a child link need no separate
    // cases.
    lpm_trie_node **slot = &t->root;
    lpm_trie_node *n;
    u32 m = 0;
    while ((n = *slot)) {
        m = lpm_prefix_match(t, n, key);
        if (n->prefixlen != m || n->prefixlen == kplen || n->prefixlen == t->max_prefixlen)
            break;
        slot = &n->child[extract_bit(key_data(key), n->prefixlen)];
    }
    if (!n) {
        WRITE_ONCE(*slot, nn);
        return 0;
    }
    // Same prefix: the new node takes over both children before it replaces the old one, so
    // readers never lose the subtree. Replacing an intermediate node adds an entry.
    if (n->prefixlen == m && n->prefixlen == kplen) {
        nn->child[0] = n->child[0];
        nn->child[1] = n->child[1];
        WRITE_ONCE(*slot, nn);
        if (!(n->flags & LPM_TREE_NODE_INTERMEDIATE))
            t->entries--;
        node_free_later(n);
        return 0;
    }
    // The new prefix is shorter and covers n, so it becomes its parent. Adding 0x0a000000/8 above
    // 0x0a010000/16 gives m = 8, and bit 8 of n is 0, so n becomes child[0].
    if (m == kplen) {
        nn->child[extract_bit(n->data, kplen)] = n;
        WRITE_ONCE(*slot, nn);
        return 0;
    }
    // The two prefixes part at bit m, before either ends, so a fork is needed. With 0x0a010000/16
    // stored and 0x0a800000/16 added, m is 8 and the key's bit 8 is 1: the old node becomes
    // child[0], the new one child[1].
    lpm_trie_node *im = lpm_trie_node_alloc(t, nullptr);
    if (!im) {
        // nn was never linked, so no reader can hold it and it needs no grace period.
        kfree(nn);
        t->entries--;
        return -ENOMEM;
    }
    im->prefixlen = m;
    im->flags |= LPM_TREE_NODE_INTERMEDIATE;
    memcpy(im->data, n->data, t->data_size);
    if (extract_bit(key_data(key), m)) {
        im->child[0] = n;
        im->child[1] = nn;
    } else {
        im->child[0] = nn;
        im->child[1] = n;
    }
    WRITE_ONCE(*slot, im);
    return 0;
}

int lpm_trie_delete(bpf_map *map, const void *key)
{
    lpm_trie *t = trie_of(map);
    const u32 kplen = key_prefixlen(key);
    if (kplen > t->max_prefixlen)
        return -EINVAL;
    spin_lock_irqsave_guard g(&t->lock);
    lpm_trie_node **slot = &t->root, **parent_slot = nullptr;
    lpm_trie_node *n, *parent = nullptr;
    u32 m = 0;
    while ((n = *slot)) {
        m = lpm_prefix_match(t, n, key);
        if (n->prefixlen != m || n->prefixlen == kplen)
            break;
        parent = n;
        parent_slot = slot;
        slot = &n->child[extract_bit(key_data(key), n->prefixlen)];
    }
    if (!n || n->prefixlen != kplen || n->prefixlen != m || (n->flags & LPM_TREE_NODE_INTERMEDIATE))
        return -ENOENT;
    t->entries--;
    // With two children the node is still needed as a fork, so it merely stops counting as stored.
    if (n->child[0] && n->child[1]) {
        n->flags |= LPM_TREE_NODE_INTERMEDIATE;
        return 0;
    }
    // A leaf below an intermediate parent leaves that fork with one child, so the sibling takes
    // the parent's place and both nodes go. This keeps two children under every intermediate node.
    if (parent && (parent->flags & LPM_TREE_NODE_INTERMEDIATE) && !n->child[0] && !n->child[1]) {
        WRITE_ONCE(*parent_slot, n == parent->child[0] ? parent->child[1] : parent->child[0]);
        node_free_later(parent);
        node_free_later(n);
        return 0;
    }
    // At most one child is left here; it moves up, or the link becomes null for a leaf.
    WRITE_ONCE(*slot, n->child[0] ? n->child[0] : n->child[1]);
    node_free_later(n);
    return 0;
}

// Finds the first stored prefix in an order that puts children before their parent, by going down
// until no child is left.
lpm_trie_node *leftmost(lpm_trie_node *start)
{
    lpm_trie_node *found = nullptr;
    for (lpm_trie_node *n = start; n;) {
        if (n->flags & LPM_TREE_NODE_INTERMEDIATE) {
            n = READ_ONCE(n->child[0]);
            continue;
        }
        found = n;
        n = READ_ONCE(n->child[0]) ? READ_ONCE(n->child[0]) : READ_ONCE(n->child[1]);
    }
    return found;
}

int lpm_trie_next_key(bpf_map *map, const void *key, void *next_key)
{
    lpm_trie *t = trie_of(map);
    lpm_trie_node *search_root = READ_ONCE(t->root);
    if (!search_root)
        return -ENOENT;
    lpm_trie_node *answer = nullptr;
    if (key && key_prefixlen(key) <= t->max_prefixlen) {
        const u32 kplen = key_prefixlen(key);
        // A path holds each prefix length at most once, from 0 to max_prefixlen, hence the extra
        // slot: 33 for 32-bit data. The map command calls this inside an RCU read section, so the
        // allocation must not sleep.
        lpm_trie_node **stack = static_cast<lpm_trie_node **>(
            kmalloc_array(t->max_prefixlen + 1, sizeof(lpm_trie_node *), GFP_ATOMIC | __GFP_NOWARN));
        if (!stack)
            return -ENOMEM;
        int depth = 0;
        lpm_trie_node *n = search_root;
        bool from_root = false;
        while (n) {
            stack[depth++] = n;
            const u32 m = lpm_prefix_match(t, n, key);
            if (n->prefixlen != m || n->prefixlen == kplen)
                break;
            n = READ_ONCE(n->child[extract_bit(key_data(key), n->prefixlen)]);
        }
        if (!n) {
            from_root = true;
        } else {
            n = stack[depth - 1];
            // A key that is not stored, such as one deleted during the iteration, restarts from
            // the first prefix.
            if ((n->flags & LPM_TREE_NODE_INTERMEDIATE) || n->prefixlen != kplen ||
                lpm_prefix_match(t, n, key) != kplen)
                from_root = true;
        }
        if (from_root) {
            answer = leftmost(search_root);
        } else {
            lpm_trie_node *node = stack[--depth];
            bool done = false;
            while (depth > 0) {
                lpm_trie_node *parent = stack[--depth];
                // Coming up from the left child, the right subtree is next; a stored parent
                // follows once both sides are done.
                if (READ_ONCE(parent->child[0]) == node && READ_ONCE(parent->child[1])) {
                    answer = leftmost(READ_ONCE(parent->child[1]));
                    done = true;
                    break;
                }
                if (!(parent->flags & LPM_TREE_NODE_INTERMEDIATE)) {
                    answer = parent;
                    done = true;
                    break;
                }
                node = parent;
            }
            // The given key was the last one, which ends the iteration.
            if (!done) {
                kfree(stack);
                return -ENOENT;
            }
        }
        kfree(stack);
    } else {
        answer = leftmost(search_root);
    }
    if (!answer)
        return -ENOENT;
    u8 *out = static_cast<u8 *>(next_key);
    out[0] = (u8)(answer->prefixlen >> 24);
    out[1] = (u8)(answer->prefixlen >> 16);
    out[2] = (u8)(answer->prefixlen >> 8);
    out[3] = (u8)answer->prefixlen;
    memcpy(out + 4, answer->data, t->data_size);
    return 0;
}

// The key is a prefix length followed by the data: only a struct says so.
int lpm_trie_check_btf(const bpf_map *, const btf *, const void *key_type, const void *)
{
    return btf_kind_of(static_cast<const btf_type_record *>(key_type)) == BTF_KIND_STRUCT ? 0 : -EINVAL;
}

} // namespace

constexpr bpf_map_operations lpm_trie_map_ops = {
    .map_create = lpm_trie_create,
    .map_free = lpm_trie_destroy,
    .map_next_key = lpm_trie_next_key,
    .map_lookup = lpm_trie_lookup,
    .map_update = lpm_trie_update,
    .map_delete = lpm_trie_delete,
    .map_check_btf = lpm_trie_check_btf,
    .map_template_equal = map_template_equal,
    .map_btf_name = "lpm_trie",
};
