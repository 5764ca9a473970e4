// Radix-tree interface, the node cache shared with the XArray, the
// per-processor preload reserve and the tree side of the ID maps.
#include <morvu/radix-tree.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/cpuhotplug.h>
#include <morvu/bug.h>

// Maps integer indices to pointers through a tree of fixed-size nodes, each level choosing a slot
// by a few bits of the index. Insertion grows the tree at the top and fills in missing levels on
// the way down; removal frees emptied nodes and lowers the tree again. A tag bit on a slot says
// that something below it has the tag, up to the root flags, so tagged searches skip whole
// subtrees; ID maps mark free places this way with IDR_FREE. Nodes leaving the tree are reclaimed
// after an RCU grace period. Updates take no lock here, so callers must keep writers apart.
kmem_cache *radix_tree_node_cachep;
radix_tree_reserve radix_tree_preloads;

static inline bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    // The marks are 32-bit words: slot 37 has bit 5 of word 1.
    return (node->marks[tag][offset / 32] >> (offset % 32)) & 1;
}
static inline void tag_set(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    node->marks[tag][offset / 32] |= 1U << (offset % 32);
}
static inline void tag_clear(radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    node->marks[tag][offset / 32] &= ~(1U << (offset % 32));
}
static inline bool any_tag_set(const radix_tree_node *node, unsigned int tag)
{
    return node->marks[tag][0] | node->marks[tag][1];
}
static inline void all_tag_set(radix_tree_node *node, unsigned int tag)
{
    node->marks[tag][0] = node->marks[tag][1] = ~0U;
}
// Returns the first tagged slot at or after offset, or RADIX_TREE_MAP_SIZE when none is left. From
// offset 40, word 1 is shifted right by 8, so a tag on slot 45 shows up as bit 5 and gives 40 + 5.
static unsigned int find_next_tag(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    while (offset < RADIX_TREE_MAP_SIZE) {
        u32 w = node->marks[tag][offset / 32] >> (offset % 32);
        if (w)
            return offset + (unsigned int)__builtin_ctz(w);
        // Goes on to the first slot of the next word: (10 | 31) + 1 is 32.
        offset = (offset | 31) + 1;
    }
    return RADIX_TREE_MAP_SIZE;
}

static inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->xa_flags & 0x7ffff0U; }
static inline bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
    return root->xa_flags & (1U << (tag + ROOT_TAG_SHIFT));
}
static inline void root_tag_set(radix_tree_root *root, unsigned int tag) { root->xa_flags |= 1U << (tag + ROOT_TAG_SHIFT); }
static inline void root_tag_clear(radix_tree_root *root, unsigned int tag) { root->xa_flags &= ~(1U << (tag + ROOT_TAG_SHIFT)); }
// Root tags fill the bits from ROOT_TAG_SHIFT up, so the mask keeps what lies below and drops the
// tags in one step.
static inline void root_tag_clear_all(radix_tree_root *root) { root->xa_flags &= (1U << ROOT_TAG_SHIFT) - 1; }
static inline unsigned int root_tags_get(const radix_tree_root *root) { return root->xa_flags >> ROOT_TAG_SHIFT; }
static inline bool is_idr(const radix_tree_root *root) { return root->xa_flags & ROOT_IS_IDR; }

static inline u32 node_maxindex(const radix_tree_node *node)
{
    // Computed in 64 bits, because the top level can span more than a 32-bit index; the cast then
    // gives the full range. With 64 slots, shift 0 gives 63, shift 6 gives 4095 and shift 30 gives
    // 0xFFFFFFFF.
    return (u32)((RADIX_TREE_MAP_SIZE * 1ULL << node->shift) - 1);
}
static inline u64 shift_maxindex(unsigned int shift) { return (RADIX_TREE_MAP_SIZE * 1ULL << shift) - 1; }

static inline unsigned int get_slot_offset(const radix_tree_node *node, void **slot)
{
    return node ? (unsigned int)(slot - node->slots) : 0;
}

static inline bool node_tag_get(const radix_tree_root *root, const radix_tree_node *node,
                                unsigned int tag, unsigned int offset)
{
    if (node)
        return tag_get(node, tag, offset);
    // An entry held directly in the head has its tags in the root flags.
    return root_tag_get(root, tag);
}

// Shift of the level above the top node (0 for a head without a node).
static unsigned int radix_tree_load_root(const radix_tree_root *root, void **nodep, u32 *maxindex)
{
    void *node = READ_ONCE(root->xa_head);
    *nodep = node;
    if (radix_tree_is_internal_node(node)) {
        radix_tree_node *n = xa_to_node(node);
        *maxindex = node_maxindex(n);
        // With 64 slots, a leaf on top (shift 0) gives 6 here and a maxindex of 63. Descents
        // subtract RADIX_TREE_MAP_SHIFT again before they use a level.
        return n->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    // An empty tree and a lone entry in the head both cover index 0 alone.
    return 0;
}

static unsigned int radix_tree_descend(const radix_tree_node *parent, void **nodep, u32 index)
{
    // With 64 slots, index 4165 splits into offset 1 at shift 12, offset 1 at shift 6 and offset 5
    // at shift 0.
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = READ_ONCE(parent->slots[offset]);
    return offset;
}

// ---- node cache and reserve ----

void radix_tree_node_init_object(void *arg)
{
    auto *node = static_cast<radix_tree_node *>(arg);
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_reclaim(rcu_callback_node *head)
{
    radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);
    // radix_tree_node_get fills in just the header fields, so a node has to go back with its slots
    // and marks zeroed, as the constructor left them. This waits for the callback because readers
    // may use the slots until then.
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

static void radix_tree_node_free(radix_tree_node *node)
{
    WARN_ON_ONCE(!list_empty(&node->private_list));
    // Marks the node as waiting for its callback. The slots stay as they are for readers who are
    // still in the node.
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu_head, radix_tree_node_reclaim);
}

radix_tree_node *radix_tree_node_get(gfp_t gfp, radix_tree_node *parent, radix_tree_root *root,
                                     unsigned int shift, unsigned int offset, unsigned int count,
                                     unsigned int nr_values)
{
    radix_tree_node *ret = nullptr;

    // Interrupt context never touches the reserve: the preloaded section it
    // interrupted may be using it.
    if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
        // A failure here is no cause for a warning, since the reserve may still supply a node.
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
        if (!ret) {
            radix_tree_reserve *rtp = &radix_tree_preloads;
            if (rtp->nr) {
                ret = rtp->nodes;
                // The reserve chains its nodes through parent; the link is overwritten below when
                // the node gets its real parent.
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    }
    if (ret) {
        ret->shift = (u8)shift;
        ret->offset = (u8)offset;
        ret->count = (u8)count;
        ret->nr_values = (u8)nr_values;
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

int radix_tree_drain_cpu_reserve(unsigned int)
{
    radix_tree_reserve *rtp = &radix_tree_preloads;
    while (rtp->nr) {
        radix_tree_node *node = rtp->nodes;
        // The link has to be read before the node is freed.
        rtp->nodes = node->parent;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

// Fills the reserve up to nr nodes, so that later allocations which may not sleep have something
// to fall back on. After -ENOMEM the nodes already added stay in the reserve.
static int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
    radix_tree_reserve *rtp = &radix_tree_preloads;
    // Preloaded nodes belong to no memory group.
    gfp &= ~__GFP_ACCOUNT;
    while (rtp->nr < nr) {
        auto *node = static_cast<radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node)
            return -ENOMEM;
        // The allocation may sleep, and another caller can fill the reserve meanwhile; the surplus
        // node then goes back to the cache.
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    // A mask that may not sleep adds nothing and still returns 0, so the caller relies on what the
    // reserve already holds.
    if (gfpflags_allow_blocking(gfp_mask))
        return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
    return 0;
}

void idr_preload(gfp_t gfp_mask)
{
    // A shortfall shows up as -ENOMEM from the allocation itself.
    (void)__radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

void radix_tree_cache_init()
{
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
                                               radix_tree_node_init_object);
    BUG_ON(!radix_tree_node_cachep);
    int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_drain_cpu_reserve);
    BUG_ON(ret < 0);
}

// ---- growing, shrinking, pruning ----

// Grows the tree to reach index; returns the new shift above the top node.
static int radix_tree_extend(radix_tree_root *root, gfp_t gfp, u32 index, unsigned int shift)
{
    // shift is the level above the present top. With 64 slots, a leaf on top and index 5000, shift
    // 6 reaches 4095 and shift 12 reaches 262143, so nodes with shifts 6 and 12 are added and 18
    // is returned.
    unsigned int maxshift = shift;
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = root->xa_head;
    // An empty tree needs no chain of nodes yet: the returned shift is enough for the caller to
    // build its path from the top. In an ID map, a null head that is not tagged free counts as
    // taken, and growing must carry that down.
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
        goto out;

    do {
        radix_tree_node *node = radix_tree_node_get(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;
        if (is_idr(root)) {
            // The places a new top node adds are free. Slot 0 stands for the old tree, so it loses
            // the tag if that tree was full, while the root gains it because of the new places.
            all_tag_set(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    tag_set(node, tag, 0);
        }
        // The old head moves into slot 0: a node needs its link upward, and a value entry has to
        // be counted.
        if (radix_tree_is_internal_node(entry))
            xa_to_node(entry)->parent = node;
        else if (xa_is_value(entry))
            node->nr_values = 1;
        node->slots[0] = entry;
        entry = xa_mk_node(node);
        // Published after the node is filled in, so a reader finds the old contents under either
        // head.
        rcu_assign_pointer(root->xa_head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
out:
    return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Removes top nodes whose sole entry is in slot 0, which leaves the remaining indices unchanged.
// With 64 slots, a tree holding just index 70 keeps its height, since the top node uses slot 1.
static bool radix_tree_shrink(radix_tree_root *root)
{
    bool shrunk = false;

    for (;;) {
        void *entry = root->xa_head;
        if (!radix_tree_is_internal_node(entry))
            break;
        radix_tree_node *node = xa_to_node(entry);
        if (node->count != 1)
            break;
        void *child = node->slots[0];
        if (!child)
            break;
        // An ID map keeps its leaf, so a caller pointer that looks internal
        // never reaches the head.
        if (!node->shift && is_idr(root))
            break;
        if (node->shift)
            xa_to_node(child)->parent = nullptr;

        rcu_assign_pointer(root->xa_head, child);
        // Nothing below slot 0 was free, so the root may not claim a free place once the other
        // slots are gone.
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
            root_tag_clear(root, IDR_FREE);

        node->count = 0;
        // Readers may still be in the old leaf while the entry now lives in the head and can
        // change there. The marker replaces a copy that would go stale.
        if (!node->shift)
            node->slots[0] = RADIX_TREE_RETRY;
        radix_tree_node_free(node);
        shrunk = true;
    }
    return shrunk;
}

// Climbs from node as long as the nodes are empty, unhooking each from its parent. The first node
// still in use ends the climb, and if it is the top, radix_tree_shrink may lower the tree. A true
// result means that nodes were freed, so the caller may no longer rely on the node it passed in.
static bool delete_node(radix_tree_root *root, radix_tree_node *node)
{
    bool deleted = false;

    do {
        if (node->count) {
            if (xa_mk_node(node) == root->xa_head)
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node *parent = node->parent;
        if (parent) {
            parent->slots[node->offset] = nullptr;
            parent->count--;
        } else {
            // Readers may still be inside; the ID map keeps its free tag.
            if (!is_idr(root))
                root_tag_clear_all(root);
            root->xa_head = nullptr;
        }
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

// Finds the slot for index and adds missing nodes on the way. A null *nodep means that the slot is
// the head itself: index 0 in an empty tree needs no node at all, since both shift and maxindex
// are 0.
static int __radix_tree_create(radix_tree_root *root, u32 index, radix_tree_node **nodep, void ***slotp)
{
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->xa_head;
    u32 maxindex;
    unsigned int offset = 0;
    gfp_t gfp = root_gfp_mask(root);

    int shift = (int)radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, (unsigned int)shift);
        if (error < 0)
            return error;
        shift = error;
        // Growing may have put a new node on top, so the head is read again.
        child = root->xa_head;
    }

    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            auto *n = radix_tree_node_get(gfp, node, root, (unsigned int)shift, offset, 0, 0);
            if (!n)
                return -ENOMEM;
            child = xa_mk_node(n);
            rcu_assign_pointer(*slot, child);
            // A parent counts its child nodes just as a leaf counts its items; delete_node relies
            // on this to see when a node is empty.
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }

    *nodep = node;
    *slotp = slot;
    return 0;
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node;
    void **slot;

    // Later walks would take such an item for a node and follow it.
    BUG_ON(radix_tree_is_internal_node(item));
    int error = __radix_tree_create(root, (u32)index, &node, &slot);
    if (error)
        return error;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);

    if (node) {
        unsigned int offset = get_slot_offset(node, slot);
        node->count++;
        if (xa_is_value(item))
            node->nr_values++;
        // An empty slot must have no tags left, or the new item would inherit them.
        // __radix_tree_delete clears them before it empties a slot.
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            BUG_ON(tag_get(node, tag, offset));
    } else {
        BUG_ON(root_tags_get(root));
    }
    return 0;
}

// Reports the slot and its node even when the slot is empty. An index beyond the tree returns null
// and leaves *nodep and *slotp untouched, which is why radix_tree_delete_item sets its slot to
// null first.
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index,
                          radix_tree_node **nodep, void ***slotp)
{
    radix_tree_node *parent;
    void *node;
    void **slot;
    u32 maxindex;

restart:
    parent = nullptr;
    slot = const_cast<void **>(&root->xa_head);
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (radix_tree_is_internal_node(node)) {
        if (node == RADIX_TREE_RETRY)
            goto restart;
        parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, (u32)index);
        slot = parent->slots + offset;
        if (parent->shift == 0)
            break;
    }

    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
    void **slot;
    // An empty slot also gives null, so callers get a slot just where an item is stored.
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

static void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
    if (node && (count || values)) {
        node->count = (u8)(node->count + count);
        node->nr_values = (u8)(node->nr_values + values);
    }
    rcu_assign_pointer(*slot, item);
}

// Works out how the node's count changes: null to an item is +1, an item to null is -1, one item
// for another is 0. In an ID map the count follows the tag, because an allocated ID may hold a
// null pointer: a slot not tagged free is already counted, and an empty free one adds 1.
static int calculate_count(const radix_tree_root *root, const radix_tree_node *node, void **slot,
                           void *item, void *old)
{
    if (is_idr(root)) {
        unsigned int offset = get_slot_offset(node, slot);
        bool free = node_tag_get(root, node, IDR_FREE, offset);
        if (!free)
            return 0;
        if (!old)
            return 1;
    }
    return !!item - !!old;
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item)
{
    void *old = *slot;
    int values = !!xa_is_value(item) - !!xa_is_value(old);
    int count = calculate_count(root, node, slot, item, old);

    // Without a node the counts cannot follow a change of occupancy.
    WARN_ON_ONCE(!node && (slot != &root->xa_head) && (count || values));
    replace_slot(slot, item, node, count, values);
    if (!node)
        return;
    // Storing null may have emptied the node or left the top with one entry, so the tree is tidied
    // up here.
    delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
    // With no node to count in, this call suits swapping one item for another of the same kind. It
    // is not meant to fill or empty a slot inside a node.
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_store(radix_tree_root *root, const radix_tree_iter *iter, void **slot, void *item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

// ---- tags ----

static void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    // A level loses its bit only when no other slot of the node below has the tag. With slots 3
    // and 9 tagged, clearing 3 stops in this node, and the parent's bit stays for slot 9. A bit
    // that is already clear ends the climb too.
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
}

static void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    // A bit that is already set ends the climb, because the levels above then have theirs as well.
    while (node) {
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
}

// The index must hold an item: tags are set on the way down, and an empty slot on the path is a
// BUG. Without that rule a tag could point to nothing.
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    u32 maxindex;

    radix_tree_load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);

    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, (u32)index);
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
        // A leaf entry is not followed, even if it looks like an internal one.
        if (parent->shift == 0)
            break;
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    radix_tree_node *parent = nullptr;
    void *node;
    u32 maxindex;
    unsigned int offset = 0;

    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (radix_tree_is_internal_node(node)) {
        parent = xa_to_node(node);
        offset = radix_tree_descend(parent, &node, (u32)index);
        if (parent->shift == 0)
            break;
    }
    // Tags are cleared from the leaf upward, because a higher bit may go only when its whole
    // subtree is untagged. An empty slot has nothing to clear.
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_clear_tag(radix_tree_root *root, const radix_tree_iter *iter, unsigned int tag)
{
    // Iterators stand on leaf entries, so the low bits of index are the offset in the node.
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
    void *node;
    u32 maxindex;

    // The root flag settles the answer for a tree without this tag, with no walk.
    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;

    while (radix_tree_is_internal_node(node)) {
        radix_tree_node *parent = xa_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, (u32)index);
        // A clear bit at a higher level answers for the whole subtree below it.
        if (!tag_get(parent, tag, offset))
            return 0;
        if (node == RADIX_TREE_RETRY || parent->shift == 0)
            break;
    }
    return 1;
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

// ---- deletion ----

static bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
    void *old = *slot;
    int values = xa_is_value(old) ? -1 : 0;
    unsigned int offset = get_slot_offset(node, slot);

    // Deleting from an ID map frees the place, so the tag is set and spreads upward; in other
    // trees the slot loses its tags. Both happen before delete_node can free the node whose parent
    // links they climb.
    if (is_idr(root))
        node_tag_set(root, node, IDR_FREE, offset);
    else
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);

    // The count drops by one even if the old entry is null, since an allocated ID with a null
    // pointer was counted too.
    replace_slot(slot, nullptr, node, -1, values);
    return node && delete_node(root, node);
}

// A null item deletes whatever is there; otherwise the entry must match, and a mismatch changes
// nothing and returns null. In an ID map null can also be the entry of an ID that was deleted.
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
    radix_tree_node *node = nullptr;
    void **slot = nullptr;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);

    if (!slot)
        return nullptr;
    // In an ID map an allocated ID may hold a null pointer.
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
        return nullptr;
    if (item && entry != item)
        return nullptr;

    __radix_tree_delete(root, node, slot);
    return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot)
{
    // The node may be gone, so the rest of its chunk must not be visited. Moving index to
    // next_index leaves nothing of the chunk to walk.
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

// ---- iteration ----

static void set_iter_tags(radix_tree_iter *iter, const radix_tree_node *node, unsigned int offset, unsigned int tag)
{
    unsigned int tag_long = offset / 32;
    unsigned int tag_bit = offset % 32;

    // The head is a chunk of one slot, so a single bit describes it.
    if (!node) {
        iter->tags = 1;
        return;
    }
    iter->tags = node->marks[tag][tag_long] >> tag_bit;
    // A chunk starting in the lower half is clipped to the 32 bits of tags.
    if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
        // From offset 10, slots 10 to 31 land in bits 0 to 21, and the second word, shifted left
        // by 22, supplies slots 32 to 41. At bit 0 the first word already fills the tags, and a
        // shift by 32 would be undefined.
        if (tag_bit)
            iter->tags |= node->marks[tag][tag_long + 1] << (32 - tag_bit);
        iter->next_index = iter->index + 32;
    }
}

// Ends the current chunk just after index, and the null result makes the loop look up a new one
// from the tree. A walk that has let go of its nodes can continue this way without touching them.
void **radix_tree_iter_resume(void **, radix_tree_iter *iter)
{
    iter->index++;
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

// Finds the next run of slots within one node, from next_index on, and describes it in the
// iterator: index and next_index give its bounds, node its place, and tags the marked slots of a
// tagged walk. Returns the first slot, or null when nothing is left.
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned int flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    radix_tree_node *node;
    void *child;
    u32 index, maxindex;
    unsigned int offset;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    index = iter->next_index;
    // next_index wraps to 0 after the last index. With a non-zero index this means the walk is
    // over; with both at 0 it is just starting.
    if (!index && iter->index)
        return nullptr;

restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;

    if (!radix_tree_is_internal_node(child)) {
        // A head without a node is a one-slot tree.
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return const_cast<void **>(&root->xa_head);
    }

    do {
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);

        if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
            // A contiguous walk ends at the first hole.
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = find_next_tag(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE) {
                    if (READ_ONCE(node->slots[offset]))
                        break;
                }
            }
            // Moves index to the start of the range the found slot covers. With 64 slots, index
            // 130 in a node with shift 6 and a next used offset of 5 give 0 + 5 * 64 = 320.
            index &= ~node_maxindex(node);
            index += offset << node->shift;
            if (!index)
                return nullptr; // ran past the last index
            // Nothing more in this node: index now lies just past it, and the search begins again
            // from the head.
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = READ_ONCE(node->slots[offset]);
        }

        // A deletion can empty the slot after its tag or pointer was first seen, so the search
        // starts over.
        if (!child)
            goto restart;
        if (child == RADIX_TREE_RETRY)
            break;
    } while (node->shift && radix_tree_is_internal_node(child));

    // In a leaf with 64 slots, index 70 has offset 6: index stays 70 and next_index becomes (70 |
    // 63) + 1 = 128.
    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, offset, tag);
    return node->slots + offset;
}

// Stores up to max_items items in index order and returns how many. The walk holds no lock of its
// own, so items added or removed meanwhile may or may not appear.
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = rcu_dereference_raw(*slot);
        // The slot was emptied during the walk. ret does not advance, so the next item overwrites
        // the null.
        if (!results[ret])
            continue;
        // An internal entry in an item slot means the tree changed under the walk, so this chunk
        // is looked up again.
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = rcu_dereference_raw(*slot);
        // The tag was seen earlier than the item, which may have been deleted since.
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag)
{
    radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;

    if (!max_items)
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        // Hands out the slot without reading it, so the caller must load the entry and cope with
        // one that has changed.
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// ---- ID-map support ----

void **idr_find_free_slot(radix_tree_root *root, radix_tree_iter *iter, gfp_t gfp, unsigned long max_ul)
{
    // Searches from iter->next_index up to max for an ID tagged IDR_FREE and builds the path to
    // its leaf if needed. The tag stays set, so the ID is not taken until the caller clears it.
    // Failures come back as error pointers: -ENOSPC when no ID in the range is free, -ENOMEM when
    // a node is missing.
    radix_tree_node *node = nullptr;
    void *child;
    void **slot = &root->xa_head;
    u32 maxindex, start = iter->next_index;
    u32 max = max_ul > U32_MAX ? U32_MAX : (u32)max_ul;
    int shift;
    unsigned int offset = 0;

grow:
    shift = (int)radix_tree_load_root(root, &child, &maxindex);
    if (!root_tag_get(root, IDR_FREE)) {
        // A full tree: only indices beyond it are free.
        if ((u64)maxindex + 1 > U32_MAX)
            return reinterpret_cast<void **>(ERR_PTR(-ENOSPC));
        // With 64 slots, a full leaf on top has maxindex 63, so the search goes on at 64 and the
        // tree grows below.
        start = ::max<u32>(start, maxindex + 1);
    }
    if (start > max)
        return reinterpret_cast<void **>(ERR_PTR(-ENOSPC));

    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, (unsigned int)shift);
        if (error < 0)
            return reinterpret_cast<void **>(ERR_PTR(error));
        shift = error;
        child = root->xa_head;
    }
    // Index 0 of an ID map lives in a leaf, never in the head.
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            auto *n = radix_tree_node_get(gfp, node, root, (unsigned int)shift, offset, 0, 0);
            if (!n)
                return reinterpret_cast<void **>(ERR_PTR(-ENOMEM));
            // A new node covers IDs that are not in use, so its places all start as free.
            all_tag_set(n, IDR_FREE);
            child = xa_mk_node(n);
            rcu_assign_pointer(*slot, child);
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }

        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = find_next_tag(node, IDR_FREE, offset + 1);
            // The first ID of the found slot's range, or the first ID after this node when offset
            // is RADIX_TREE_MAP_SIZE. A result of 0 means that the last ID was passed.
            start = (start & ~node_maxindex(node)) + (offset << node->shift);
            if (start > max || start == 0)
                return reinterpret_cast<void **>(ERR_PTR(-ENOSPC));
            // This node has no free place left, so the search climbs until a parent has a further
            // slot; past the top the tree has to grow. The new slot may be full as well, and the
            // next round then searches on from there.
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1u;
                node = node->parent;
                if (!node)
                    goto grow;
                // The loop takes the level from shift, so it must match the node that the climb
                // ended in.
                shift = node->shift;
            }
            child = READ_ONCE(node->slots[offset]);
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    // The chunk ends at max or at the end of the leaf, whichever comes first. With 64 slots, a
    // start of 100 and a max of 120 give 121.
    if (node)
        iter->next_index = 1 + ::min<u32>(max, start | node_maxindex(node));
    else
        iter->next_index = 1;
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

static void radix_tree_free_nodes(radix_tree_node *top)
{
    // Walks the tree depth first without a stack: parent and offset lead back up, and a node is
    // freed after its last slot was visited.
    unsigned int offset = 0;
    radix_tree_node *child = top;

    for (;;) {
        void *entry = child->slots[offset];
        // In a leaf the shift is 0, so a stored pointer that looks like a node is left alone.
        if (xa_is_node(entry) && child->shift) {
            child = xa_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        // A loop, because finishing a node in its parent's last slot finishes the parent too: with
        // 64 slots, offset 63 becomes 64 one level up.
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node *old = child;
            offset = child->offset + 1u;
            child = child->parent;
            radix_tree_node_free(old);
            // The top has no parent, so the walk must end before another slot is read.
            if (old == top)
                return;
        }
    }
}

void idr_destroy(idr *map)
{
    void *node = READ_ONCE(map->idr_rt.xa_head);
    // Entries stay in the nodes for readers still inside.
    if (radix_tree_is_internal_node(node))
        radix_tree_free_nodes(xa_to_node(node));
    map->idr_rt.xa_head = nullptr;
    // An empty map has its places free, and with the tag back on the root it can hand out IDs
    // again from the start.
    root_tag_set(&map->idr_rt, IDR_FREE);
}
