// XArray tree, cursor operations and the normal index-based operations.
// Writers hold xa_lock; readers run under RCU and meet either complete nodes
// or retry entries left in nodes on their way to being freed.
#include <morvu/xarray.h>
#include <morvu/slab.h>

// ---- node marks: 64 bits as two 32-bit words ----

static inline bool node_get_mark(const xa_node *node, unsigned int offset, xa_mark_t mark)
{
    // Offset 37 is bit 5 of word 1, as 37 / 32 is 1 and 37 % 32 is 5.
    return (node->marks[mark][offset / 32] >> (offset % 32)) & 1;
}

// Returns whether the mark was already set.
static inline bool node_set_mark(xa_node *node, unsigned int offset, xa_mark_t mark)
{
    u32 bit = 1U << (offset % 32);
    u32 *w = &node->marks[mark][offset / 32];
    bool was = *w & bit;
    *w |= bit;
    return was;
}

// Returns whether the mark was set.
static inline bool node_clear_mark(xa_node *node, unsigned int offset, xa_mark_t mark)
{
    u32 bit = 1U << (offset % 32);
    u32 *w = &node->marks[mark][offset / 32];
    bool was = *w & bit;
    *w &= ~bit;
    return was;
}

// Tells xas_clear_mark() whether another slot of this node still needs the mark in the levels
// above.
static inline bool node_any_mark(const xa_node *node, xa_mark_t mark)
{
    return node->marks[mark][0] | node->marks[mark][1];
}

// Serves XA_FREE_MARK, which starts out set on the slots of a new node because they are free.
static inline void node_mark_all(xa_node *node, xa_mark_t mark)
{
    node->marks[mark][0] = ~0U;
    node->marks[mark][1] = ~0U;
}

// First set mark bit at or after offset; XA_CHUNK_SIZE when there is none.
static unsigned int node_find_mark(const xa_node *node, unsigned int offset, xa_mark_t mark)
{
    while (offset < XA_CHUNK_SIZE) {
        // The shift drops the bits below offset, so the count of trailing zeros starts at offset
        // itself. When the rest of a word is empty, (offset | 31) + 1 goes to the next one: 5
        // leads to 32, and 40 leads to 64, which ends the loop.
        u32 w = node->marks[mark][offset / 32] >> (offset % 32);
        if (w)
            return offset + (unsigned int)__builtin_ctz(w);
        offset = (offset | 31) + 1;
    }
    return XA_CHUNK_SIZE;
}

// The array's flags act as the mark level above the top node, so one bit answers for the whole
// tree.
static inline void xa_mark_set(xarray *xa, xa_mark_t mark) { xa->xa_flags |= XA_FLAGS_MARK(mark); }
static inline void xa_mark_clear(xarray *xa, xa_mark_t mark) { xa->xa_flags &= ~XA_FLAGS_MARK(mark); }

// Records that the index lies outside the tree; the null result lets a walk end in one return
// statement.
static inline void *set_bounds(xa_state *xas)
{
    xas->xa_node = XAS_BOUNDS;
    return nullptr;
}

// The xa_node field also carries cursor states. Values up to 3, null included, mean that the
// cursor stands in no node.
static inline bool xas_top(const xa_node *node) { return reinterpret_cast<unsigned long>(node) <= 3; }
// Node pointers are aligned, so a set low bit means a state or an error, not an address.
static inline bool xas_not_node(const xa_node *node) { return (reinterpret_cast<unsigned long>(node) & 3) || !node; }
// Bit 1 makes __xas_next() and __xas_prev() keep the index they hold instead of stepping it.
static inline bool xas_frozen(const xa_node *node) { return reinterpret_cast<unsigned long>(node) & 2; }

// Each level uses six bits of the index: index 200 is slot 3 in a node of shift 6 and slot 8 in
// the leaf below, as 3 * 64 + 8 = 200.
static inline unsigned int get_offset(u32 index, const xa_node *node)
{
    return (index >> node->shift) & XA_CHUNK_MASK;
}

static inline void xas_set_offset(xa_state *xas) { xas->xa_offset = (u8)get_offset(xas->xa_index, xas->xa_node); }

// Index of the first index under slot offset of the cursor's node.
static inline void xas_move_index(xa_state *xas, unsigned int offset)
{
    // The slot's bits and those below it are cleared before the offset is added, so an offset of
    // XA_CHUNK_SIZE carries into the next chunk. In a leaf, index 70 with offset 64 becomes 64 +
    // 64 = 128.
    unsigned int shift = xas->xa_node->shift;
    xas->xa_index &= ~XA_CHUNK_MASK << shift;
    xas->xa_index += offset << shift;
}

// May leave xa_offset at XA_CHUNK_SIZE; the loop in xas_find() sees that and climbs to the parent.
static inline void xas_next_offset(xa_state *xas)
{
    xas->xa_offset++;
    xas_move_index(xas, xas->xa_offset);
}

// Largest index a tree with this head can hold.
static inline u64 max_index(const void *entry)
{
    // A lone entry in the head belongs to index 0. A top node of shift 0 reaches index 63 and one
    // of shift 6 reaches 4095. The result is 64 bits wide because shift 30 would overflow 32.
    if (!xa_is_node(entry))
        return 0;
    return (64ULL << xa_to_node(entry)->shift) - 1;
}

static inline void xas_update(xa_state *xas, xa_node *node)
{
    if (xas->xa_update)
        xas->xa_update(node);
}

// The memory goes back only after a grace period, so readers already inside can still follow slots
// and parent. The array field turns into a marker at once.
static void xa_node_free(xa_node *node)
{
    node->array = XA_RCU_FREE;
    call_rcu(&node->rcu_head, radix_tree_node_reclaim);
}

// Gives back a spare node the operation did not need. It was never linked into the tree, so no
// grace period is required.
static void xas_destroy(xa_state *xas)
{
    xa_node *node = xas->xa_alloc;
    if (!node)
        return;
    xas->xa_alloc = nullptr;
    kmem_cache_free(radix_tree_node_cachep, node);
}

// True means a spare node is ready and the operation must be run again. False means there is
// nothing to repeat, or that the allocation failed, in which case -ENOMEM stays in the cursor.
// This form does not touch the lock.
bool xas_nomem(xa_state *xas, gfp_t gfp)
{
    if (xas->xa_node != XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    xas->xa_alloc = static_cast<xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    if (!xas->xa_alloc)
        return false;
    xas->xa_alloc->parent = nullptr;
    xas->xa_node = XAS_RESTART;
    return true;
}

// The out-of-memory step under the lock: a sleeping allocation lets go of
// the lock in the array's declared form and takes it back the same way.
static bool __xas_nomem(xa_state *xas, gfp_t gfp)
{
    unsigned int lock_type = xas->xa->xa_flags & 3;
    if (xas->xa_node != XA_ERROR(-ENOMEM)) {
        xas_destroy(xas);
        return false;
    }
    if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
        gfp |= __GFP_ACCOUNT;
    if (gfpflags_allow_blocking(gfp)) {
        // No bottom halves exist yet, so that form is the plain lock.
        if (lock_type == XA_LOCK_IRQ)
            xa_unlock_irq(xas->xa);
        else
            xa_unlock(xas->xa);
        xas->xa_alloc = static_cast<xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (lock_type == XA_LOCK_IRQ)
            xa_lock_irq(xas->xa);
        else
            xa_lock(xas->xa);
    } else {
        xas->xa_alloc = static_cast<xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
    }
    if (!xas->xa_alloc)
        return false;
    xas->xa_alloc->parent = nullptr;
    // The lock may have been dropped, so node pointers from the failed attempt are stale and the
    // walk starts again at the head.
    xas->xa_node = XAS_RESTART;
    return true;
}

// Prepares a node as a child of the cursor's node. The parent's count goes up here, but linking
// the node into a slot is left to the caller. On failure the error takes the place of xa_node.
static xa_node *xas_alloc(xa_state *xas, unsigned int shift)
{
    xa_node *parent = xas->xa_node;
    xa_node *node = xas->xa_alloc;

    if (node) {
        xas->xa_alloc = nullptr;
    } else {
        // This attempt runs under the lock and must not sleep. If it fails, xas_nomem() or
        // __xas_nomem() allocates with the caller's own flags.
        gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
        if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
            gfp |= __GFP_ACCOUNT;
        node = static_cast<xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    // Without a parent the node is to become the top one, and no count changes.
    if (parent) {
        node->offset = xas->xa_offset;
        parent->count++;
        xas_update(xas, parent);
    }
    node->shift = (u8)shift;
    node->count = 0;
    node->nr_values = 0;
    node->parent = parent;
    node->array = xas->xa;
    return node;
}

// ---- walking down ----

static __always_inline void *xas_start(xa_state *xas)
{
    // A cursor that is already placed rereads its slot and skips the walk from the head.
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;

    void *entry = READ_ONCE(xas->xa->xa_head);
    if (!xa_is_node(entry)) {
        if (xas->xa_index)
            return set_bounds(xas);
    } else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
        // With a top node of shift 6, index 4096 gives 64 here, one past the last slot.
        return set_bounds(xas);
    }
    // Null says that the entry sits in the head itself, until a descent puts a node here.
    xas->xa_node = nullptr;
    return entry;
}

static inline void *xas_descend(xa_state *xas, xa_node *node)
{
    unsigned int offset = get_offset(xas->xa_index, node);
    void *entry = READ_ONCE(node->slots[offset]);
    xas->xa_node = node;
    xas->xa_offset = (u8)offset;
    return entry;
}

// The descent ends at the level given by xa_shift, at a leaf, or at the first slot without a child
// node. In that last case the cursor shows where an entry covers the index or where a path is
// missing.
void *xas_load(xa_state *xas)
{
    void *entry = xas_start(xas);
    if (!xa_is_node(entry))
        return entry;
    // The descent in registers; the cursor takes the last node reached.
    const u32 index = xas->xa_index;
    const unsigned int order = xas->xa_shift;
    xa_node *node = xa_to_node(entry), *at = nullptr;
    unsigned int offset = 0;
    while (order <= node->shift) {
        offset = get_offset(index, node);
        entry = READ_ONCE(node->slots[offset]);
        at = node;
        if (!node->shift || !xa_is_node(entry))
            break;
        node = xa_to_node(entry);
    }
    // If no level was walked, the cursor keeps the place xas_start() gave it.
    if (at) {
        xas->xa_node = at;
        xas->xa_offset = (u8)offset;
    }
    return entry;
}

// ---- marks ----

bool xas_get_mark(const xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    // A null node means the head, whose marks are the array's flags.
    if (!xas->xa_node)
        return xa_marked(xas->xa, mark);
    return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

// Sets the mark on the slot and on the path above it. A bit already set ends the climb, because
// the levels above then have it too. Marked searches depend on this: they skip a subtree whose
// slot lacks the mark.
void xas_set_mark(const xa_state *xas, xa_mark_t mark)
{
    xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;
    if (xas_invalid(xas))
        return;
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa_mark_set(xas->xa, mark);
}

// Climbs only while a node has lost its last bit for this mark; a marked neighbour still needs the
// levels above. The array's flag goes when the top node has none left.
void xas_clear_mark(const xa_state *xas, xa_mark_t mark)
{
    xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;
    if (xas_invalid(xas))
        return;
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    xa_mark_clear(xas->xa, mark);
}

// Gives the slot the marks of an empty one: all off, except that XA_FREE_MARK is turned on where
// free indices are tracked.
void xas_init_marks(const xa_state *xas)
{
    // In a node, a mark the slot lacks has nothing to clear above it
    // either: a slot with none (a page cache's clean page) costs one test.
    const xa_node *node = xas_invalid(xas) ? nullptr : xas->xa_node;
    // Free tracking cannot use the shortcut, since there an empty slot has to gain a mark.
    if (node && !xa_track_free(xas->xa)) {
        static_assert(XA_MAX_MARKS == 3);
        const unsigned int w = xas->xa_offset / 32, bit = 1u << (xas->xa_offset % 32);
        if (!((node->marks[0][w] | node->marks[1][w] | node->marks[2][w]) & bit))
            return;
    }
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
        if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
            xas_set_mark(xas, mark);
        else if (!node || node_get_mark(node, xas->xa_offset, mark))
            xas_clear_mark(xas, mark);
    }
}

// Gathers the marks of a multi-slot range onto its first slot.
static void xas_squash_marks(const xa_state *xas)
{
    // With xa_offset 8 and xa_sibs 3, slots 9 to 11 lose their marks and slot 8 takes each mark
    // found there. The node keeps the same kinds of mark, so the levels above need no change.
    unsigned int first = xas->xa_offset, last = first + xas->xa_sibs;
    for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
        bool any = false;
        for (unsigned int i = first + 1; i <= last; i++)
            any |= node_clear_mark(xas->xa_node, i, mark);
        if (any)
            node_set_mark(xas->xa_node, first, mark);
    }
}

// ---- freeing, shrinking and deleting nodes ----

static void xas_free_nodes(xa_state *xas, xa_node *top)
{
    // Walks the subtree depth first without a stack: after a child is finished, its offset + 1 is
    // where the parent goes on. Children are freed before their parent, and top comes last.
    unsigned int offset = 0;
    xa_node *node = top;

    for (;;) {
        void *entry = node->slots[offset];
        if (xa_is_node(entry)) {
            // Readers still inside meet a retry entry, never a dead pointer.
            RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
            node = xa_to_node(entry);
            offset = 0;
            continue;
        }
        if (entry)
            RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
        offset++;
        while (offset == XA_CHUNK_SIZE) {
            xa_node *parent = node->parent;
            offset = node->offset + 1;
            node->count = 0;
            node->nr_values = 0;
            xas_update(xas, node);
            xa_node_free(node);
            if (node == top)
                return;
            node = parent;
        }
    }
}

// Takes away top nodes while slot 0 is the only slot in use. A tree whose top has shift 6 and
// whose indices all lie below 64 loses that node, and its leaf becomes the head.
static void xas_shrink(xa_state *xas)
{
    xarray *xa = xas->xa;
    xa_node *node = xas->xa_node;

    for (;;) {
        if (node->count != 1)
            break;
        void *entry = node->slots[0];
        if (!entry)
            break;
        // In a higher node this entry covers many indices; moved to the head it would cover index
        // 0 alone.
        if (!xa_is_node(entry) && node->shift)
            break;
        // An empty head is enough here, because xas_create() supplies the zero entry again when
        // such a tree grows.
        if (xa_is_zero(entry) && xa_zero_busy(xa))
            entry = nullptr;
        xas->xa_node = XAS_BOUNDS;

        // The head is switched before the old top is given up, so new readers no longer enter it.
        rcu_assign_pointer(xa->xa_head, entry);
        if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
            xa_mark_clear(xa, XA_FREE_MARK);

        node->count = 0;
        node->nr_values = 0;
        // The entry now lives in the head, so readers still in the old leaf have to start over.
        // When slot 0 holds a node, they can go on through it.
        if (!xa_is_node(entry))
            RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
        xas_update(xas, node);
        xa_node_free(node);
        if (!xa_is_node(entry))
            break;
        node = xa_to_node(entry);
        // A null parent is what ends every climb, so the new top must have one.
        node->parent = nullptr;
    }
}

// Frees the cursor's node if it is empty, then each ancestor that this empties. The cursor ends on
// the first node still in use, or at XAS_BOUNDS once the tree is gone. A top node that survives is
// passed to xas_shrink().
static void xas_delete_node(xa_state *xas)
{
    xa_node *node = xas->xa_node;

    for (;;) {
        if (node->count)
            break;
        xa_node *parent = node->parent;
        xas->xa_node = parent;
        xas->xa_offset = node->offset;
        xa_node_free(node);

        if (!parent) {
            xas->xa->xa_head = nullptr;
            xas->xa_node = XAS_BOUNDS;
            return;
        }
        parent->slots[xas->xa_offset] = nullptr;
        parent->count--;
        node = parent;
        xas_update(xas, node);
    }
    if (!node->parent)
        xas_shrink(xas);
}

// ---- making room ----

// Grows the tree until it can hold the cursor's range; returns the shift of
// the level above the top node, or -ENOMEM.
static int xas_expand(xa_state *xas, void *head)
{
    xarray *xa = xas->xa;
    xa_node *node = nullptr;
    unsigned int shift = 0;
    u64 max = xas->xa_index;

    if (xas->xa_shift || xas->xa_sibs) {
        // Shift 0 with 3 siblings at index 8 gives mask 3 and max 11. Shift 6 at index 0 gives 63
        // for both, raised to 64, which forces a node of shift 6 whose slot 0 can take the entry.
        u64 mask = ((u64)(xas->xa_sibs + 1) << xas->xa_shift) - 1;
        max |= mask;
        // A range starting at 0 must not end up in the head.
        if (mask == max)
            max++;
    }

    // Nothing is allocated for an empty tree. For max 100 the loop stops at shift 6 and 12 is
    // returned, from which xas_create() builds a node of shift 6 and then a leaf.
    if (!head) {
        if (max == 0)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return (int)(shift + XA_CHUNK_SHIFT);
    } else if (xa_is_node(head)) {
        node = xa_to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    // Keeps xas_alloc() from taking an old cursor node as the parent of a new top.
    xas->xa_node = nullptr;

    // Each round adds one node on top, with the old head in slot 0. For a head of shift 0 and max
    // 5000, nodes of shift 6 and 12 are added, since shift 6 reaches only 4095.
    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        node->count = 1;
        if (xa_is_value(head))
            node->nr_values = 1;
        RCU_INIT_POINTER(node->slots[0], head);

        for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
            if (xa_track_free(xa) && mark == XA_FREE_MARK) {
                // Slots 1 to 63 are new and free. Slot 0 stays marked only if something below the
                // old head was free; otherwise its bit is cleared, and the array's flag is set
                // because the tree has free slots again.
                node_mark_all(node, XA_FREE_MARK);
                if (!xa_marked(xa, XA_FREE_MARK)) {
                    node_clear_mark(node, 0, XA_FREE_MARK);
                    xa_mark_set(xa, XA_FREE_MARK);
                }
            } else if (xa_marked(xa, mark)) {
                node_set_mark(node, 0, mark);
            }
        }

        // The new node is complete before anyone can reach it.
        if (xa_is_node(head)) {
            xa_to_node(head)->offset = 0;
            rcu_assign_pointer(xa_to_node(head)->parent, node);
        }
        head = xa_mk_node(node);
        rcu_assign_pointer(xa->xa_head, head);
        xas_update(xas, node);
        shift += XA_CHUNK_SHIFT;
    }
    xas->xa_node = node;
    return (int)shift;
}

// Builds the path to the cursor's index; returns the entry there.
static void *xas_create(xa_state *xas, bool allow_root)
{
    xarray *xa = xas->xa;
    void *entry;
    void **slot;
    xa_node *node = xas->xa_node;
    int shift;
    unsigned int order = xas->xa_shift;

    if (xas_top(node)) {
        entry = xa->xa_head;
        xas->xa_node = nullptr;
        // Index 0 counts as taken although the head is empty. Growing from a zero entry puts it
        // into slot 0 of the new node, so the index stays taken.
        if (!entry && xa_zero_busy(xa))
            entry = XA_ZERO_ENTRY;
        shift = xas_expand(xas, entry);
        if (shift < 0)
            return nullptr;
        // The entry may not stand in the head, so at least one leaf is built even for index 0.
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        // Read again because xas_expand() may have put new nodes on top.
        entry = xa->xa_head;
        slot = &xa->xa_head;
    } else {
        if (xas_error(xas))
            return nullptr;
        unsigned int offset = xas->xa_offset;
        shift = node->shift;
        entry = node->slots[offset];
        slot = &node->slots[offset];
    }

    // Goes down one level per pass and builds a node where the slot is empty. Its fields and free
    // marks are set before the pointer is published, so readers meet a finished node. An entry
    // that is not a node stops the descent early and is returned, with the cursor above the wanted
    // level.
    while (shift > (int)order) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, (unsigned int)shift);
            if (!node)
                break;
            if (xa_track_free(xa))
                node_mark_all(node, XA_FREE_MARK);
            rcu_assign_pointer(*slot, xa_mk_node(node));
        } else if (xa_is_node(entry)) {
            node = xa_to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        slot = &node->slots[xas->xa_offset];
    }
    return entry;
}

// Builds the leaves for a whole range in advance. Shift 6 with 7 siblings at index 0 covers 512
// indices, and the walk goes from 511 down to 63 in steps of 64, which makes eight leaves. An
// error restores the range in the cursor; success leaves it on the first index, covering one slot.
void xas_create_range(xa_state *xas)
{
    u32 index = xas->xa_index;
    unsigned char shift = xas->xa_shift;
    unsigned char sibs = xas->xa_sibs;

    // Build from the last index of the range backwards.
    xas->xa_index |= (u32)(((u64)(sibs + 1) << shift) - 1);
    if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
        xas->xa_offset |= sibs;
    xas->xa_shift = 0;
    xas->xa_sibs = 0;

    for (;;) {
        xas_create(xas, true);
        if (xas_error(xas))
            goto restore;
        if (xas->xa_index <= (index | XA_CHUNK_MASK))
            goto success;
        xas->xa_index -= XA_CHUNK_SIZE;

        for (;;) {
            // Climbs only as far as needed and steps one slot to the left, where the next
            // xas_create() goes on without a walk from the head. A node at offset 0 has no left
            // neighbour under its parent, so the climb continues.
            xa_node *node = xas->xa_node;
            if (node->shift >= shift)
                break;
            xas->xa_node = node->parent;
            xas->xa_offset = node->offset - 1;
            if (node->offset != 0)
                break;
        }
    }

restore:
    xas->xa_shift = shift;
    xas->xa_sibs = sibs;
    xas->xa_index = index;
    return;
success:
    xas->xa_index = index;
    if (xas->xa_node)
        xas_set_offset(xas);
}

// Applies both differences before the callback runs. A falling count may have emptied the node or
// left a top node fit for shrinking, so the node may be gone when this returns.
static void update_node(xa_state *xas, xa_node *node, int count, int values)
{
    if (!node || (!count && !values))
        return;
    node->count = (u8)(node->count + count);
    node->nr_values = (u8)(node->nr_values + values);
    xas_update(xas, node);
    if (count < 0)
        xas_delete_node(xas);
}

static noinline void *xas_store_walk(xa_state *xas, void *entry);

void *xas_store(xa_state *xas, void *entry)
{
    // One slot of a leaf the cursor already stands on, given an entry (a
    // page giving way to its shadow): what the walk comes to, without its
    // frame.
    xa_node *node = xas->xa_node;
    // Null is kept out because erasing also has to reset marks and may free nodes.
    if (entry && !xas->xa_sibs && xas_is_node(xas) && !node->shift && !xa_is_node(entry)) {
        void **slot = &node->slots[xas->xa_offset];
        void *first = *slot;
        if (first == entry)
            return first;
        rcu_assign_pointer(*slot, entry);
        // Each negation is 0 or 1. A value entry replacing a pointer gives count 0 and values 1 -
        // 0 = 1; a pointer put into an empty slot gives count 1 and values 1 - 1 = 0.
        update_node(xas, node, !first, !xa_is_value(first) - !xa_is_value(entry));
        return first;
    }
    return xas_store_walk(xas, entry);
}

static noinline void *xas_store_walk(xa_state *xas, void *entry)
{
    xa_node *node;
    void **slot = &xas->xa->xa_head;
    unsigned int offset, max;
    int count = 0, values = 0;
    void *first, *next;
    bool value = xa_is_value(entry);

    // A store builds the missing path. An erase only looks it up, since a missing path already
    // means an empty index, and so it needs no memory.
    if (entry) {
        bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
        first = xas_create(xas, allow_root);
    } else {
        first = xas_load(xas);
    }

    // Covers a failed build and an erase beyond the tree; in both cases nothing has been changed.
    if (xas_invalid(xas))
        return first;
    node = xas->xa_node;
    // The cursor stopped above the requested level, where a single slot covers the whole range.
    if (node && (xas->xa_shift < node->shift))
        xas->xa_sibs = 0;
    if ((first == entry) && !xas->xa_sibs)
        return first;

    // From here next is the old content of the slot at hand, while first is the latest old entry
    // that was not a sibling. Siblings take their value accounting from first.
    next = first;
    offset = xas->xa_offset;
    max = xas->xa_offset + xas->xa_sibs;
    if (node) {
        slot = &node->slots[offset];
        if (xas->xa_sibs)
            xas_squash_marks(xas);
    }
    // Marks go first so that a marked walk never stops on an empty slot.
    if (!entry)
        xas_init_marks(xas);

    for (;;) {
        rcu_assign_pointer(*slot, entry);
        // The slot has already been overwritten, so new readers cannot enter the subtree being
        // freed.
        if (xa_is_node(next) && (!node || node->shift))
            xas_free_nodes(xas, xa_to_node(next));
        if (!node)
            break;
        // Filling an empty slot adds 1, clearing a used one subtracts 1 and replacing adds 0. In
        // the same way, values rises when a value entry arrives and falls when one leaves.
        count += !next - !entry;
        values += !xa_is_value(first) - !value;
        // A store ends at max and fills the slots after the first with siblings that point back to
        // it. An erase goes on past max while siblings follow, so none outlives the entry it
        // points to.
        if (entry) {
            if (offset == max)
                break;
            if (!xa_is_sibling(entry))
                entry = xa_mk_sibling(xas->xa_offset);
        } else {
            if (offset == XA_CHUNK_MASK)
                break;
        }
        next = node->slots[++offset];
        if (!xa_is_sibling(next)) {
            if (!entry && (offset > max))
                break;
            first = next;
        }
        slot++;
    }

    update_node(xas, node, count, values);
    return first;
}

// ---- finding ----

void *xas_find(xa_state *xas, unsigned long max_ul)
{
    // Indices have 32 bits, so a higher limit simply means up to the last index.
    u32 max = max_ul > U32_MAX ? U32_MAX : (u32)max_ul;
    void *entry;

    if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
        return nullptr;
    if (xas->xa_index > max)
        return set_bounds(xas);

    // The head's entry at index 0 was the previous result, and nothing can follow it.
    if (!xas->xa_node) {
        xas->xa_index = 1;
        return set_bounds(xas);
    } else if (xas->xa_node == XAS_RESTART) {
        // On a fresh or paused cursor the entry at xa_index itself still counts. Only an empty
        // slot falls through to the search from the next one.
        entry = xas_load(xas);
        if (entry || xas_not_node(xas->xa_node))
            return entry;
    } else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
        xas->xa_offset = (u8)(((xas->xa_index - 1) & XA_CHUNK_MASK) + 1);
    }

    xas_next_offset(xas);

    while (xas->xa_node && (xas->xa_index <= max)) {
        // Climbs to the slot after the finished child. The index already carried over when the
        // offset reached XA_CHUNK_SIZE, so it stays as it is.
        if (xas->xa_offset == XA_CHUNK_SIZE) {
            xas->xa_offset = (u8)(xas->xa_node->offset + 1);
            xas->xa_node = xas->xa_node->parent;
            continue;
        }
        entry = READ_ONCE(xas->xa_node->slots[xas->xa_offset]);
        if (xa_is_node(entry)) {
            xas->xa_node = xa_to_node(entry);
            xas->xa_offset = 0;
            continue;
        }
        if (entry && !xa_is_sibling(entry))
            return entry;
        xas_next_offset(xas);
    }

    // Leaving through the top ends the search for good, while stopping past max lets a later call
    // start again from xa_index.
    if (!xas->xa_node)
        xas->xa_node = XAS_BOUNDS;
    else
        xas->xa_node = XAS_RESTART;
    return nullptr;
}

void *xas_find_marked(xa_state *xas, unsigned long max_ul, xa_mark_t mark)
{
    u32 max = max_ul > U32_MAX ? U32_MAX : (u32)max_ul;
    // True while the slot at xa_offset was the previous result, so that the search begins one slot
    // further. A move to another slot makes it false.
    bool advance = true;
    unsigned int offset;
    void *entry;

    if (xas_error(xas))
        return nullptr;
    if (xas->xa_index > max)
        goto out_max;

    if (!xas->xa_node) {
        xas->xa_index = 1;
        goto out;
    } else if (xas_top(xas->xa_node)) {
        advance = false;
        entry = READ_ONCE(xas->xa->xa_head);
        xas->xa_node = nullptr;
        // The index is kept: for __xa_alloc() an index beyond the tree is a free one.
        if (xas->xa_index > max_index(entry))
            goto out;
        if (!xa_is_node(entry)) {
            if (xa_marked(xas->xa, mark))
                return entry;
            // Only index 0 can live in the head, so 1 is the first index outside this tree and the
            // next one __xa_alloc() may take.
            xas->xa_index = 1;
            goto out;
        }
        xas->xa_node = xa_to_node(entry);
        xas->xa_offset = (u8)(xas->xa_index >> xas->xa_node->shift);
    }

    while (xas->xa_index <= max) {
        if (xas->xa_offset == XA_CHUNK_SIZE) {
            xas->xa_offset = (u8)(xas->xa_node->offset + 1);
            xas->xa_node = xas->xa_node->parent;
            if (!xas->xa_node)
                break;
            advance = false;
            continue;
        }

        // Unmarked slots are passed without reading their entries. With no mark left the offset
        // becomes XA_CHUNK_SIZE, the index moves beyond the node and the next round climbs.
        offset = node_find_mark(xas->xa_node, xas->xa_offset + (advance ? 1 : 0), mark);
        if (offset > xas->xa_offset) {
            advance = false;
            xas_move_index(xas, offset);
            // Past max, or wrapped past the last index.
            if ((u32)(xas->xa_index - 1) >= max)
                goto out_max;
            xas->xa_offset = (u8)offset;
            if (offset == XA_CHUNK_SIZE)
                continue;
        }

        entry = READ_ONCE(xas->xa_node->slots[xas->xa_offset]);
        // When free indices are sought, an empty slot is a hit: null is returned with the cursor
        // standing on it.
        if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK))
            continue;
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        // The offset comes from the index because the first descent may begin in the middle of a
        // subtree.
        xas_set_offset(xas);
    }

out:
    // Both endings return null and differ in the cursor: XAS_BOUNDS leaves an index within max
    // that lies outside the tree, XAS_RESTART means nothing was found up to max. __xa_alloc()
    // relies on the difference.
    if (xas->xa_index > max)
        goto out_max;
    return set_bounds(xas);
out_max:
    xas->xa_node = XAS_RESTART;
    return nullptr;
}

// Each call returns the next entry in the cursor's range, and null once there are no more. The
// first call walks down from the head; later calls go on from where the cursor stands.
void *xas_find_conflict(xa_state *xas)
{
    void *curr;

    if (xas_error(xas))
        return nullptr;
    if (!xas->xa_node)
        return nullptr;

    if (xas_top(xas->xa_node)) {
        curr = xas_start(xas);
        if (!curr)
            return nullptr;
        // Goes below xa_shift on purpose, since smaller entries inside the range are in the way as
        // well.
        while (xa_is_node(curr))
            curr = xas_descend(xas, xa_to_node(curr));
        if (curr)
            return curr;
        if (!xas->xa_node)
            return nullptr;
    }

    // The walk ended at an empty slot above the range's level, which covers the whole range.
    if (xas->xa_node->shift > xas->xa_shift)
        return nullptr;

    for (;;) {
        if (xas->xa_node->shift == xas->xa_shift) {
            // Offsets 8 to 11 with xa_sibs 3 end at 11, the first of them where offset & 3 equals
            // 3.
            if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
                break;
        } else if (xas->xa_offset == XA_CHUNK_MASK) {
            xas->xa_offset = xas->xa_node->offset;
            xas->xa_node = xas->xa_node->parent;
            if (!xas->xa_node)
                break;
            continue;
        }
        curr = xas->xa_node->slots[++xas->xa_offset];
        if (xa_is_sibling(curr))
            continue;
        while (xa_is_node(curr)) {
            xas->xa_node = xa_to_node(curr);
            xas->xa_offset = 0;
            curr = xas->xa_node->slots[0];
        }
        if (curr)
            return curr;
    }
    // Goes back to the first slot of the range, so a store can follow at once.
    xas->xa_offset = (u8)(xas->xa_offset - xas->xa_sibs);
    return nullptr;
}

// Gives up the node pointer, so the lock or RCU section may be left before the walk goes on. The
// index moves past the current entry first: at leaf offset 5 with siblings in 6 and 7, the scan
// stops at 8 and the index grows by 3.
void xas_pause(xa_state *xas)
{
    xa_node *node = xas->xa_node;

    if (xas_invalid(xas))
        return;
    xas->xa_node = XAS_RESTART;
    if (node) {
        unsigned int offset = xas->xa_offset;
        while (++offset < XA_CHUNK_SIZE) {
            if (!xa_is_sibling(node->slots[offset]))
                break;
        }
        xas->xa_index += (u32)(offset - xas->xa_offset) << node->shift;
        // Zero means the index wrapped past the last one; a restart would begin again at the
        // front.
        if (xas->xa_index == 0)
            xas->xa_node = XAS_BOUNDS;
    } else {
        xas->xa_index++;
    }
}

// Moves by a single index and returns what is there, null included, whereas xas_find() skips empty
// slots.
void *__xas_next(xa_state *xas)
{
    void *entry;

    if (!xas_frozen(xas->xa_node))
        xas->xa_index++;
    if (!xas->xa_node)
        return set_bounds(xas);
    if (xas_not_node(xas->xa_node))
        return xas_load(xas);

    // Under an entry in a higher node many indices share one slot, so the offset moves only when
    // the index has left it.
    if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
        xas->xa_offset++;

    while (xas->xa_offset == XA_CHUNK_SIZE) {
        xas->xa_offset = (u8)(xas->xa_node->offset + 1);
        xas->xa_node = xas->xa_node->parent;
        if (!xas->xa_node)
            return set_bounds(xas);
    }

    for (;;) {
        entry = READ_ONCE(xas->xa_node->slots[xas->xa_offset]);
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

void *__xas_prev(xa_state *xas)
{
    void *entry;

    if (!xas_frozen(xas->xa_node))
        xas->xa_index--;
    if (!xas->xa_node)
        return set_bounds(xas);
    if (xas_not_node(xas->xa_node))
        return xas_load(xas);

    if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
        xas->xa_offset--;

    // The offset is a u8, so a step down from slot 0 gives 255. A parent offset of 0 minus 1 wraps
    // the same way, and the climb goes on.
    while (xas->xa_offset == 255) {
        xas->xa_offset = (u8)(xas->xa_node->offset - 1);
        xas->xa_node = xas->xa_node->parent;
        if (!xas->xa_node)
            return set_bounds(xas);
    }

    for (;;) {
        entry = READ_ONCE(xas->xa_node->slots[xas->xa_offset]);
        if (!xa_is_node(entry))
            return entry;
        xas->xa_node = xa_to_node(entry);
        xas_set_offset(xas);
    }
}

// ---- normal operations ----

static inline void *xas_result(const xa_state *xas, void *curr)
{
    // Zero entries hold a place inside the tree and are reported as empty. After a failure the
    // cursor's xa_node is itself the error pointer to return.
    if (xa_is_zero(curr))
        return nullptr;
    if (xas_error(xas))
        curr = xas->xa_node;
    return curr;
}

// Needs no lock. A retry entry shows that the walk ran into a node being freed, so it is repeated
// within the same read section.
void *xa_load(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    void *entry;

    rcu_read_lock();
    do {
        entry = xas_load(&xas);
        if (xa_is_zero(entry))
            entry = nullptr;
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();
    return entry;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    return xas_result(&xas, xas_store(&xas, nullptr));
}

void *xa_erase(xarray *xa, unsigned long index)
{
    xa_lock(xa);
    void *entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

// Runs under xa_lock, which __xas_nomem() may drop to allocate; the store is then repeated from
// the head. The result is the old entry or an error pointer.
void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;

    // An advanced entry has a meaning to the tree itself and would be misread as part of its
    // structure.
    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);
    // An allocated index keeps its place even when it holds nothing.
    if (xa_track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;

    do {
        curr = xas_store(&xas, entry);
        // After a failed store the cursor holds an error, and xas_clear_mark() returns without
        // doing anything.
        if (xa_track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, curr);
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return XA_ERROR(-EINVAL);

    do {
        // Loaded again on every pass, since the entry may have changed while __xas_nomem() had the
        // lock dropped.
        curr = xas_load(&xas);
        if (curr == old) {
            xas_store(&xas, entry);
            // Only an index going from empty to used loses its free mark here. Storing null brings
            // the mark back through xas_init_marks().
            if (xa_track_free(xa) && entry && !curr)
                xas_clear_mark(&xas, XA_FREE_MARK);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_result(&xas, curr);
}

// Stores only into an empty index. Null reserves the index with a zero entry, and a reserved index
// counts as used, so a second insert gets -EBUSY.
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    void *curr;

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        curr = xas_load(&xas);
        if (!curr) {
            xas_store(&xas, entry);
            if (xa_track_free(xa))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else {
            // This error also ends the loop, because __xas_nomem() asks for another pass only
            // after -ENOMEM.
            xas_set_err(&xas, -EBUSY);
        }
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    void *entry = xas_load(&xas);
    if (entry)
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    void *entry = xas_load(&xas);
    if (entry)
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

// Follows the mark down from the head and gives up at the first level without it, so an array with
// no such mark costs one test of its flags.
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    bool found = false;

    rcu_read_lock();
    void *entry = xas_start(&xas);
    while (xas_get_mark(&xas, mark)) {
        if (!xa_is_node(entry)) {
            found = true;
            break;
        }
        entry = xas_descend(&xas, xa_to_node(entry));
    }
    rcu_read_unlock();
    return found;
}

// Takes the lowest free index within limit, both ends included, and writes it to *id before the
// store. A failed store can therefore leave *id changed, and the return value decides whether it
// counts.
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_range limit, gfp_t gfp)
{
    XA_STATE(xas, xa, 0);

    if (WARN_ON_ONCE(xa_is_advanced(entry)))
        return -EINVAL;
    if (WARN_ON_ONCE(!xa_track_free(xa)))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;

    do {
        xas.xa_index = limit.min;
        xas_find_marked(&xas, limit.max, XA_FREE_MARK);
        // XAS_RESTART means that no index up to limit.max is free. Otherwise the index is free,
        // either in a slot at hand or outside the tree, where xas_store() builds the path.
        if (xas.xa_node == XAS_RESTART)
            xas_set_err(&xas, -EBUSY);
        else
            *id = xas.xa_index;
        xas_store(&xas, entry);
        xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));

    return xas_error(&xas);
}

// Searches from *next first and then from limit.min. Returns 0, or 1 when the search wrapped, or a
// negative error. With limits 1 to 5, *next 5 and index 5 taken, the second search starts at 1; if
// that is free, 1 is returned and *next becomes 2.
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_range limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    int ret;

    limit.min = max(min, *next);
    ret = __xa_alloc(xa, id, entry, limit, gfp);
    // An earlier call handed out the highest index and *next wrapped to 0. The flag lets this call
    // report the wrap, once.
    if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    if (ret < 0 && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

// A filter above the last mark selects by presence alone.
static void *xas_find_filtered(xa_state *xas, unsigned long max, xa_mark_t filter)
{
    if (filter <= XA_MARK_MAX)
        return xas_find_marked(xas, max, filter);
    return xas_find(xas, max);
}

// The search includes *indexp itself, and *indexp changes only when an entry is found.
void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp);
    void *entry;

    if (*indexp > U32_MAX)
        return nullptr;
    rcu_read_lock();
    do {
        entry = xas_find_filtered(&xas, max, filter);
    } while (xas_retry(&xas, entry));
    rcu_read_unlock();

    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    XA_STATE(xas, xa, *indexp + 1);
    void *entry;

    // Nothing follows the last index, and a larger value does not fit the 32-bit cursor.
    if (*indexp >= U32_MAX)
        return nullptr;
    rcu_read_lock();
    for (;;) {
        entry = xas_find_filtered(&xas, max, filter);
        // An invalid cursor means the search is over, so this is tested before a retry is
        // considered.
        if (xas_invalid(&xas))
            break;
        if (!xas_retry(&xas, entry))
            break;
    }
    rcu_read_unlock();

    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

// Copies at most n entry pointers to dst and returns how many. Retry entries are not copied and
// take no place in the count. The read lock is released before the caller sees the pointers, so
// keeping their targets alive is up to the caller.
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter)
{
    XA_STATE(xas, xa, start);
    unsigned int i = 0;

    if (!n)
        return 0;
    rcu_read_lock();
    for (void *entry = xas_find_filtered(&xas, max, filter); entry;
         entry = xas_find_filtered(&xas, max, filter)) {
        if (xas_retry(&xas, entry))
            continue;
        dst[i++] = entry;
        if (i == n)
            break;
    }
    rcu_read_unlock();
    return i;
}

// Empties the array and frees its nodes. The objects behind the entries are left alone, so whoever
// stored them has to release them.
void xa_destroy(xarray *xa)
{
    XA_STATE(xas, xa, 0);
    unsigned long flags;

    xas.xa_node = nullptr; // at the head
    xa_lock_irqsave(xa, flags);
    void *entry = xa->xa_head;
    // Cleared before the nodes are freed: new readers find an empty array, and those already
    // inside meet retry entries.
    RCU_INIT_POINTER(xa->xa_head, nullptr);
    xas_init_marks(&xas);
    // xas_init_marks() has just set the free mark for the head, but in such an array index 0 is
    // not free.
    if (xa_zero_busy(xa))
        xa_mark_clear(xa, XA_FREE_MARK);
    if (xa_is_node(entry))
        xas_free_nodes(&xas, xa_to_node(entry));
    xa_unlock_irqrestore(xa, flags);
}

// Removes a node and all below it by storing null in the parent's slot that holds it. The cursor
// is built directly on the parent, so there is no walk from the head.
void xa_delete_node(xa_node *node, xa_update_node_t update)
{
    unsigned int order = node->shift + XA_CHUNK_SHIFT;
    // Holds only the node's own slot bits and not those of its ancestors, which is enough for a
    // cursor already placed. A top node of shift 30 gives order 36, too far to shift a 32-bit
    // value, hence the 0.
    u32 index = order < 32 ? (u32)node->offset << order : 0;
    XA_STATE(xas, node->array, 0);

    xas.xa_index = index;
    xas.xa_shift = (u8)order;
    xas.xa_sibs = 0;
    xas.xa_node = node->parent;
    xas.xa_offset = node->offset;
    xas.xa_update = update;
    xas_store(&xas, nullptr);
}
