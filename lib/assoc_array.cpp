// Associative array. Writers are serialised by the user's lock from prepare
// to commit; readers follow each pointer after reading it once, and commit
// orders its stores so a reader meets either the old or a complete new
// structure. Replaced parts go after an RCU grace period.
#include <morvu/assoc_array.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/atomic.h>
#include <morvu/bug.h>

// ---- tagged pointers ----

static inline bool ptr_is_meta(const assoc_array_ptr *x) { return reinterpret_cast<unsigned long>(x) & 1; }
// Leaves carry no tag, so an object's address must have bit 0 clear; assoc_array_insert_prepare
// checks that. Null passes as a leaf too, which is why the slot scans test for null first.
static inline bool ptr_is_leaf(const assoc_array_ptr *x) { return !ptr_is_meta(x); }
// Has a meaning only for tagged pointers: nodes carry the tag 1 and shortcuts 3.
static inline bool ptr_is_shortcut(const assoc_array_ptr *x) { return reinterpret_cast<unsigned long>(x) & 2; }
static inline bool ptr_is_node(const assoc_array_ptr *x) { return !ptr_is_shortcut(x); }
static inline void *ptr_to_leaf(const assoc_array_ptr *x) { return const_cast<assoc_array_ptr *>(x); }
static inline assoc_array_node *ptr_to_node(const assoc_array_ptr *x)
{
    // The tag is subtracted, not masked off, so the kind must be known beforehand: a shortcut
    // passed here would come out two bytes too high.
    return reinterpret_cast<assoc_array_node *>(reinterpret_cast<unsigned long>(x) - 1);
}
static inline assoc_array_shortcut *ptr_to_shortcut(const assoc_array_ptr *x)
{
    return reinterpret_cast<assoc_array_shortcut *>(reinterpret_cast<unsigned long>(x) - 3);
}
static inline assoc_array_ptr *leaf_to_ptr(const void *p) { return static_cast<assoc_array_ptr *>(const_cast<void *>(p)); }
static inline assoc_array_ptr *node_to_ptr(const assoc_array_node *p)
{
    return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) + 1);
}
static inline assoc_array_ptr *shortcut_to_ptr(const assoc_array_shortcut *p)
{
    return reinterpret_cast<assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) + 3);
}

// Rounds a level up to a whole key chunk: 20 gives 32, 32 stays 32 and 33 gives 64.
static inline int round_up_chunk(int level) { return (level + ASSOC_ARRAY_KEY_CHUNK_MASK) & ~ASSOC_ARRAY_KEY_CHUNK_MASK; }
static inline size_t shortcut_size(int keylen) { return sizeof(assoc_array_shortcut) + (size_t)keylen * sizeof(u32); }

static void free_meta(assoc_array_ptr *p)
{
    if (!p)
        return;
    if (ptr_is_shortcut(p))
        kfree(ptr_to_shortcut(p));
    else
        kfree(ptr_to_node(p));
}

// ---- iteration ----

static int assoc_array_subtree_visit(const assoc_array_ptr *root, const assoc_array_ptr *stop,
                                     int (*iterator)(const void *leaf, void *data), void *data)
{
    // Walks depth first without recursion or a stack: back_pointer and parent_slot lead from a
    // finished node to the next slot of the node above. The walk ends when going up would reach
    // stop, the back pointer of the subtree's top. A non-zero result of iterator ends it early and
    // is returned.
    const assoc_array_ptr *cursor = root, *parent, *ptr;
    const assoc_array_node *node;
    int slot, ret;

begin_node:
    if (ptr_is_shortcut(cursor))
        cursor = READ_ONCE(ptr_to_shortcut(cursor)->next_node);
    node = ptr_to_node(cursor);
    // Leaves first, so a reader misses none of a node replaced meanwhile.
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = READ_ONCE(node->slots[slot]);
        if (ptr && ptr_is_leaf(ptr)) {
            ret = iterator(ptr_to_leaf(ptr), data);
            if (ret)
                return ret;
        }
    }
    // The second pass takes only nodes and shortcuts. The way back up enters at continue_node, so
    // the leaves of a node are not visited again.
    slot = 0;
continue_node:
    node = ptr_to_node(cursor);
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = READ_ONCE(node->slots[slot]);
        if (ptr && ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }
    // The commit stores a changed parent_slot before the back pointer that goes with it, so the
    // two belong together here.
    parent = READ_ONCE(node->back_pointer);
    slot = node->parent_slot;
    if (parent == stop)
        return 0;
    if (ptr_is_shortcut(parent)) {
        // On the way up through a shortcut the slot in the upper node is the shortcut's own, not
        // that of the node below it.
        const assoc_array_shortcut *s = ptr_to_shortcut(parent);
        cursor = parent;
        parent = READ_ONCE(s->back_pointer);
        slot = s->parent_slot;
        if (parent == stop)
            return 0;
    }
    cursor = parent;
    slot++;
    goto continue_node;
}

int assoc_array_walk_leaves(const assoc_array *array, int (*iterator)(const void *object, void *data), void *data)
{
    // The root is read once, so the test and the walk see the same tree even if a writer swaps it
    // in between.
    const assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return assoc_array_subtree_visit(root, nullptr, iterator, data);
}

int assoc_array_walk_first_branch(const assoc_array *array, int (*iterator)(const void *object, void *data),
                                  void *data)
{
    // Passes on every leaf whose key has 0 in its first four bits, and possibly others. Leaves lie
    // in any free slot of the root node, so all of its leaves are offered and the iterator must
    // tell them apart. Of the subtrees, only the one in slot 0 can hold such keys.
    const assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    if (ptr_is_shortcut(root)) {
        // Every key shares the skipped chunks: all or none lie in slot 0.
        if (ptr_to_shortcut(root)->index_key[0] & ASSOC_ARRAY_FAN_MASK)
            return 0;
        return assoc_array_subtree_visit(root, nullptr, iterator, data);
    }
    const assoc_array_node *node = ptr_to_node(root);
    const assoc_array_ptr *first = READ_ONCE(node->slots[0]);
    if (first) {
        const int ret = ptr_is_meta(first) ? assoc_array_subtree_visit(first, root, iterator, data)
                                           : iterator(ptr_to_leaf(first), data);
        if (ret)
            return ret;
    }
    // Below a full root most slots hold nodes: those cost the least.
    assoc_array_ptr *const *p = node->slots;
#pragma GCC unroll 16
    for (unsigned n = 1; n < ASSOC_ARRAY_FAN_OUT; n++) {
        const assoc_array_ptr *ptr = READ_ONCE(p[n]);
        if (likely(reinterpret_cast<uintptr_t>(ptr) & 1) || !ptr)
            continue;
        if (int ret = iterator(ptr_to_leaf(ptr), data))
            return ret;
    }
    return 0;
}

// ---- descent ----

enum assoc_array_walk_status {
    assoc_array_walk_tree_empty,
    assoc_array_walk_found_terminal_node,
    assoc_array_walk_found_wrong_shortcut,
};

// Only the half that belongs to the returned status is filled in; for an empty tree neither is. In
// wrong_shortcut, level is that of the node above the shortcut, or 0 at the root, and sc_level is
// where the differing chunk was compared.
struct assoc_array_walk_result {
    struct {
        assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_array_shortcut *shortcut;
        int level;
        int sc_level;
        u32 sc_segments;
        u32 dissimilarity;
    } wrong_shortcut;
};

// One key chunk's step through a shortcut at sc_level: the bits in which
// the key leaves the shortcut (only those below the skip-to level count in
// the last chunk), and in *next_sc_level the level the step ends at.
static inline u32 shortcut_chunk_differs(const assoc_array_shortcut *shortcut, u32 dissimilarity, int sc_level,
                                         int *next_sc_level)
{
    // With sc_level 4 and skip_to_level 20 the chunk ends at 32, beyond the shortcut, so only the
    // low 20 bits count and the step ends at 20. With skip_to_level 64 the whole chunk counts and
    // the step ends at (4 + 32) & ~31 = 32.
    if (round_up_chunk(sc_level + 1) > shortcut->skip_to_level) {
        int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
        if (shift)
            dissimilarity &= ~(~0U << shift);
        *next_sc_level = shortcut->skip_to_level;
    } else {
        *next_sc_level = (sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE) & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
    }
    return dissimilarity;
}

// Follows index_key from the root and records where it stops, for the insert and remove code.
// Reaching a terminal node does not mean that the key is present: its leaf may lie in any slot of
// that node, so the caller has to compare all the leaves there.
static assoc_array_walk_status assoc_array_descend(const assoc_array *array, const assoc_array_ops *ops,
                                                   const void *index_key, assoc_array_walk_result *result)
{
    assoc_array_ptr *cursor = READ_ONCE(array->root), *ptr;
    int level = 0;

    if (!cursor)
        return assoc_array_walk_tree_empty;

for_cursor:
    if (ptr_is_shortcut(cursor)) {
        assoc_array_shortcut *shortcut = ptr_to_shortcut(cursor);
        // The node above has used the four bits at level, so the comparison starts one step later.
        // At the root no node came first, but the XOR covers the whole chunk, so the lowest four
        // bits are compared as well.
        int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
        BUG_ON(sc_level > shortcut->skip_to_level);
        do {
            u32 segments = ops->get_key_chunk(index_key, sc_level);
            u32 sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
            int next_sc_level;
            u32 dissimilarity = shortcut_chunk_differs(shortcut, segments ^ sc_segments, sc_level, &next_sc_level);
            if (dissimilarity) {
                result->wrong_shortcut.shortcut = shortcut;
                result->wrong_shortcut.level = level;
                result->wrong_shortcut.sc_level = sc_level;
                result->wrong_shortcut.sc_segments = sc_segments;
                result->wrong_shortcut.dissimilarity = dissimilarity;
                return assoc_array_walk_found_wrong_shortcut;
            }
            sc_level = next_sc_level;
        } while (sc_level < shortcut->skip_to_level);
        cursor = READ_ONCE(shortcut->next_node);
        level = sc_level;
    }

    for (;;) {
        assoc_array_node *node = ptr_to_node(cursor);
        u32 segments = ops->get_key_chunk(index_key, level);
        // At level 36 the shift is 36 & 31 = 4, so bits 4 to 7 of the second chunk pick one of the
        // 16 slots.
        int slot = (int)((segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
        ptr = READ_ONCE(node->slots[slot]);
        if (!ptr || ptr_is_leaf(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return assoc_array_walk_found_terminal_node;
        }
        cursor = ptr;
        // level is not raised before this jump, because the shortcut code adds the step itself.
        if (ptr_is_shortcut(ptr))
            goto for_cursor;
        level += ASSOC_ARRAY_LEVEL_STEP;
    }
}

// A lookup's pass over a shortcut met at level: the level it skips to, or
// -1 when the key leaves it. Out of line, so that the node steps keep
// their registers.
static noinline int lookup_shortcut(const assoc_array_shortcut *shortcut, const assoc_array_ops *ops,
                                    const void *index_key, int level)
{
    int sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
    BUG_ON(sc_level > shortcut->skip_to_level);
    do {
        int next_sc_level;
        if (shortcut_chunk_differs(shortcut,
                                   ops->get_key_chunk(index_key, sc_level) ^
                                       shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT],
                                   sc_level, &next_sc_level))
            return -1;
        sc_level = next_sc_level;
    } while (sc_level < shortcut->skip_to_level);
    return sc_level;
}

// The descent of assoc_array_descend without its record of where it
// stopped, each key chunk fetched once, then the terminal node's leaves.
void *assoc_array_lookup(const assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    const assoc_array_ptr *cursor = READ_ONCE(array->root);
    if (!cursor)
        return nullptr;
    // The key chunk of the level is fetched at each 32-level boundary and
    // after a shortcut, which may end inside a chunk.
    int level = 0;
    u32 segments = 0;
    const assoc_array_node *node;
    // A shortcut at the root has no node before it, so the loop is entered in its middle. That
    // part fetches segments itself, for the level at which the shortcut ends.
    if (unlikely(ptr_is_shortcut(cursor)))
        goto shortcut;
    segments = ops->get_key_chunk(index_key, 0);
    for (;;) {
        node = ptr_to_node(cursor);
        {
            const unsigned slot = (segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
            const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
            // The slot that ends the descent does not matter further, only its node: the leaf
            // sought may lie in any of the node's slots.
            if (!ptr || ptr_is_leaf(ptr))
                break;
            cursor = ptr;
        }
        if (unlikely(ptr_is_shortcut(cursor))) {
        shortcut:
            const assoc_array_shortcut *sc = ptr_to_shortcut(cursor);
            level = lookup_shortcut(sc, ops, index_key, level);
            if (level < 0)
                return nullptr;
            cursor = READ_ONCE(sc->next_node);
            segments = ops->get_key_chunk(index_key, level);
            continue;
        }
        level += ASSOC_ARRAY_LEVEL_STEP;
        // Levels 0 to 28 take their bits from one chunk; at 32 the next one is needed.
        if (!(level & ASSOC_ARRAY_KEY_CHUNK_MASK))
            segments = ops->get_key_chunk(index_key, level);
    }
    bool (*const compare)(const void *, const void *) = ops->compare_object;
    // Unrolled: a terminal node's empty slots cost a load and a branch.
    assoc_array_ptr *const *p = node->slots;
#pragma GCC unroll 16
    for (unsigned n = 0; n < ASSOC_ARRAY_FAN_OUT; n++) {
        const assoc_array_ptr *ptr = READ_ONCE(p[n]);
        if (ptr && ptr_is_leaf(ptr) && compare(ptr_to_leaf(ptr), index_key))
            return ptr_to_leaf(ptr);
    }
    return nullptr;
}

// ---- whole-subtree disposal ----

static void assoc_array_destroy_subtree(assoc_array_ptr *root, const assoc_array_ops *ops)
{
    if (!root)
        return;
    // Works from the bottom up without recursion: a node is freed once all its slots have been
    // scanned. Nothing here waits for readers, so the caller must make sure that none can still be
    // inside the subtree.
    assoc_array_ptr *cursor = root;
    assoc_array_node *node;
    int slot;

descend:
    if (ptr_is_shortcut(cursor))
        cursor = ptr_to_shortcut(cursor)->next_node;
    node = ptr_to_node(cursor);
    slot = 0;
resume:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (ptr_is_meta(ptr)) {
            cursor = ptr;
            goto descend;
        }
        // With a null ops, or one without free_object, only nodes and shortcuts go and the objects
        // are left alone. Edits use this when the leaves live on in a new node.
        if (ops && ops->free_object)
            ops->free_object(ptr_to_leaf(ptr));
    }
    {
        // Everything needed for the climb is read before the node is freed.
        assoc_array_ptr *parent = node->back_pointer;
        assoc_array_ptr *self = node_to_ptr(node);
        slot = node->parent_slot;
        kfree(node);
        if (self == root)
            return;
        if (ptr_is_shortcut(parent)) {
            assoc_array_shortcut *s = ptr_to_shortcut(parent);
            assoc_array_ptr *up = s->back_pointer;
            slot = s->parent_slot;
            kfree(s);
            // When root is a shortcut, the node below it does not end the walk; the shortcut has
            // to be freed first.
            if (parent == root)
                return;
            parent = up;
        }
        node = ptr_to_node(parent);
        slot++;
        goto resume;
    }
}

void assoc_array_dispose(assoc_array *array, const assoc_array_ops *ops)
{
    // Takes the tree down at once, without a grace period, so no reader may be left. The array is
    // a valid empty one afterwards.
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

// ---- edit scripts ----

void assoc_array_discard_edit(assoc_array_edit *edit)
{
    // Frees the parts that were never linked in. Whatever excised_meta and excised_subtree name
    // still belongs to the live tree, and the object of a failed or abandoned insertion stays with
    // the caller.
    for (auto *p : edit->new_meta)
        free_meta(p);
    kfree(edit);
}

// Runs after the grace period, when no reader can still hold the replaced parts. For a dead leaf
// free_object is called without a test, so an array whose leaves are replaced or removed must
// provide it.
static void assoc_array_edit_release(rcu_callback_node *head)
{
    assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(ptr_to_leaf(edit->dead_leaf));
    for (auto *p : edit->excised_meta)
        free_meta(p);
    if (edit->excised_subtree) {
        BUG_ON(ptr_is_leaf(edit->excised_subtree));
        if (ptr_is_node(edit->excised_subtree))
            ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
        else
            ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
        // ops_for_excised_subtree is null when the leaves live on elsewhere or the removed one was
        // already released as dead_leaf above. It is set when the objects go with the subtree.
        assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

// Makes the prepared change visible. It allocates nothing and cannot fail. The first barrier puts
// all that the prepare step wrote into new nodes before the stores below. When a leaf only fills a
// free slot or replaces another, the store through leaf_p is itself the publication.
void assoc_array_commit_edit(assoc_array_edit *edit)
{
    smp_wmb();
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    smp_wmb();
    // Slots go before back pointers, or a reader climbing by a new back pointer could pair it with
    // the old slot and miss or repeat part of the node above.
    for (auto &s : edit->set_parent_slot)
        if (s.p)
            *s.p = s.to;
    smp_wmb();
    // From here on a reader inside a carried-over child can climb into the new node, before any
    // link downwards leads there. The new node must therefore be complete by now, its new leaf
    // included.
    for (auto *bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    smp_wmb();
    for (auto &s : edit->set)
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);

    if (!edit->array->root) {
        edit->array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        // Corrects the count of each node from adjust_count_on up to the root, passing over
        // shortcuts. A new node starts with the count of the branch it replaces, so this one
        // addition brings it up to date. An edit that swaps one leaf for another leaves
        // adjust_count_on null.
        assoc_array_node *node = edit->adjust_count_on;
        for (;;) {
            node->nr_leaves_on_branch += (unsigned long)edit->adjust_count_by;
            assoc_array_ptr *ptr = node->back_pointer;
            if (!ptr)
                break;
            if (ptr_is_shortcut(ptr)) {
                ptr = ptr_to_shortcut(ptr)->back_pointer;
                if (!ptr)
                    break;
            }
            BUG_ON(!ptr_is_node(ptr));
            node = ptr_to_node(ptr);
        }
        edit->array->nr_leaves_on_tree += (unsigned long)edit->adjust_count_by;
    }
    // The edit now belongs to the callback, which frees it; the caller must not touch it again.
    call_rcu(&edit->rcu, assoc_array_edit_release);
}

// The slot, root or shortcut link that points at a node or shortcut.
static assoc_array_ptr **pointer_to(assoc_array *array, assoc_array_ptr *back_pointer, int parent_slot)
{
    // A null back pointer marks the top of the tree, whose link is the array's root. A shortcut
    // has a single link down, so parent_slot is ignored for it.
    if (!back_pointer)
        return &array->root;
    if (ptr_is_node(back_pointer))
        return &ptr_to_node(back_pointer)->slots[parent_slot];
    return &ptr_to_shortcut(back_pointer)->next_node;
}

// The leaf goes to slot 0 whatever its key, because lookups compare all leaves of a terminal node.
// The zeroed back_pointer makes the node the root, and the commit raises its count from 0 to 1.
static bool insert_in_empty_tree(assoc_array_edit *edit)
{
    auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
    if (!new_n0)
        return false;
    edit->new_meta[0] = node_to_ptr(new_n0);
    edit->leaf_p = &new_n0->slots[0];
    edit->adjust_count_on = new_n0;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = node_to_ptr(new_n0);
    return true;
}

// Takes the cheapest way that works: replace the leaf with the same key, fill a free slot, or
// split the full node into n0, which takes its place, and n1 below it. The live node is not
// changed here; the edit only records what the commit has to store. False means that an allocation
// failed, and the caller then discards the edit.
static bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops,
                                      const void *index_key, const assoc_array_walk_result *result)
{
    assoc_array_node *node = result->terminal_node.node;
    int level = result->terminal_node.level;
    int free_slot = -1, i, j, next_slot;
    bool has_meta = false;

    // Entry 16, after those for the node's own slots, is the segment of the new key.
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)result->terminal_node.slot;

    // All 16 slots are looked at before a free one is used; otherwise a key present in a later
    // slot would be entered twice.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (ptr_is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key)) {
            // Same key: replace in place; the old object goes later.
            edit->leaf_p = &node->slots[i];
            // adjust_count_on stays null: one leaf goes and one comes.
            edit->dead_leaf = node->slots[i];
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // The node is full: split it.
    auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
    if (!new_n0)
        return false;
    edit->new_meta[0] = node_to_ptr(new_n0);
    auto *new_n1 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
    if (!new_n1)
        return false;
    edit->new_meta[1] = node_to_ptr(new_n1);

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (ptr_is_meta(ptr)) {
            // 0xff lies outside the segment range 0 to 15 and marks a slot with a node or shortcut
            // in it.
            edit->segment_cache[i] = 0xff;
            has_meta = true;
            continue;
        }
        u32 seg = ops->get_object_key_chunk(ptr_to_leaf(ptr), level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK);
        edit->segment_cache[i] = (u8)(seg & ASSOC_ARRAY_FAN_MASK);
    }

    new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    edit->set[0].ptr = pointer_to(edit->array, node->back_pointer, node->parent_slot);
    edit->set[0].to = node_to_ptr(new_n0);
    edit->excised_meta[0] = node_to_ptr(node);

    // A child sits at a segment that none of the leaves has, since such a leaf would be stored
    // below it. With a child present the keys therefore already part at this level and no shortcut
    // is possible.
    bool all_same = !has_meta;
    for (i = 0; all_same && i < ASSOC_ARRAY_FAN_OUT; i++)
        if (edit->segment_cache[i] != edit->segment_cache[ASSOC_ARRAY_FAN_OUT])
            all_same = false;

    if (!all_same) {
        new_n0->back_pointer = node->back_pointer;
        new_n0->parent_slot = node->parent_slot;
    } else {
        // All 17 keys share this segment: skip the shared bits with a
        // shortcut and split below it.
        int diff = INT_MAX;
        // Finds the first bit at which any of the old keys leaves the new one. All 17 agree in the
        // segment at level, so it must lie beyond that segment.
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            int x = ops->diff_objects(ptr_to_leaf(node->slots[i]), index_key);
            if (x < diff) {
                BUG_ON(x < 0);
                diff = x;
            }
        }
        BUG_ON(diff == INT_MAX);
        BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

        // For diff 21 keylen is 1, n0 works at level 20 and index_key[0] keeps its low 20 bits,
        // the ones shortcut_chunk_differs compares.
        int keylen = round_up_chunk(diff) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        auto *new_s0 = static_cast<assoc_array_shortcut *>(kzalloc(shortcut_size(keylen), GFP_KERNEL));
        if (!new_s0)
            return false;
        edit->new_meta[2] = shortcut_to_ptr(new_s0);
        edit->set[0].to = shortcut_to_ptr(new_s0);
        assoc_array_ptr *place = node->back_pointer;
        int place_slot = node->parent_slot;
        if (place && ptr_is_shortcut(place)) {
            // A collapse can leave the node right below a shortcut. A
            // shortcut never leads to another: the new one takes the old
            // one's place, and the old shortcut and node go together as a
            // subtree whose objects stay.
            assoc_array_shortcut *old_s = ptr_to_shortcut(place);
            place = old_s->back_pointer;
            place_slot = old_s->parent_slot;
            edit->set[0].ptr = pointer_to(edit->array, place, place_slot);
            // The node is freed as part of the subtree below old_s; if it stayed in excised_meta
            // it would be freed twice.
            edit->excised_meta[0] = nullptr;
            edit->excised_subtree = shortcut_to_ptr(old_s);
            edit->ops_for_excised_subtree = nullptr;
        }
        new_s0->back_pointer = place;
        new_s0->parent_slot = place_slot;
        new_s0->next_node = node_to_ptr(new_n0);
        new_n0->back_pointer = shortcut_to_ptr(new_s0);
        new_n0->parent_slot = 0;
        level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
        new_s0->skip_to_level = level;
        for (i = 0; i < keylen; i++)
            new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
        if (level & ASSOC_ARRAY_KEY_CHUNK_MASK)
            new_s0->index_key[keylen - 1] &= ~(~0U << (level & ASSOC_ARRAY_KEY_CHUNK_MASK));

        // At the old level the segments were all equal, so they are taken afresh at the new one,
        // where at least one old key differs from the new key.
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            u32 seg = ops->get_object_key_chunk(ptr_to_leaf(node->slots[i]), level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK);
            edit->segment_cache[i] = (u8)(seg & ASSOC_ARRAY_FAN_MASK);
        }
        u32 seg = ops->get_key_chunk(index_key, level) >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK);
        edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)(seg & ASSOC_ARRAY_FAN_MASK);
    }

    new_n1->back_pointer = node_to_ptr(new_n0);
    new_n1->nr_leaves_on_branch = 0;

    // Two of the 17 share a segment: that one becomes n1's slot.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        // If k slots hold children, 17 - k keys share the 16 - k other segments, so a pair must
        // exist. The inner loop runs to entry 16 because the new key may be one of the pair.
        u8 x = edit->segment_cache[i];
        if (x == 0xff)
            continue;
        for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
            if (edit->segment_cache[j] == x)
                goto found;
    }
    BUG();
found:
    new_n1->parent_slot = edit->segment_cache[i];

    // Children keep their slots, because the slot is part of the key path that leads to them. Only
    // leaves may move.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        new_n0->slots[i] = ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    BUG_ON(new_n0->slots[new_n1->parent_slot]);
    new_n0->slots[new_n1->parent_slot] = node_to_ptr(new_n1);

    free_slot = -1;
    next_slot = 0;
    // Leaves of n1's segment move down and the rest fill free slots of n0. There is room: the 16
    // old entries and the new leaf make 17, at least two go to n1, and n1 itself takes one slot,
    // so n0 needs 16 at most.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *p = node->slots[i];
        if (ptr_is_meta(p))
            continue;
        if (edit->segment_cache[i] == new_n1->parent_slot) {
            new_n1->slots[next_slot++] = p;
            new_n1->nr_leaves_on_branch++;
        } else {
            do {
                free_slot++;
            } while (new_n0->slots[free_slot]);
            new_n0->slots[free_slot] = p;
        }
    }
    // The new leaf's slot is only chosen here; the commit stores edit->leaf in it, so the object
    // can still be exchanged until then.
    if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == new_n1->parent_slot) {
        edit->leaf_p = &new_n1->slots[next_slot++];
        edit->adjust_count_on = new_n1;
    } else {
        do {
            free_slot++;
        } while (new_n0->slots[free_slot]);
        edit->leaf_p = &new_n0->slots[free_slot];
        edit->adjust_count_on = new_n0;
    }
    BUG_ON(next_slot <= 1);

    // Children carried over into n0 still point back at the old node. Their links are only
    // collected here, because the live tree must stay whole in case the edit is discarded. Their
    // parent_slot remains right, as they kept their slots.
    edit->set_backpointers_to = node_to_ptr(new_n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (edit->segment_cache[i] == 0xff && ptr_is_meta(node->slots[i])) {
            assoc_array_ptr *ptr = node->slots[i];
            if (ptr_is_node(ptr))
                edit->set_backpointers[i] = &ptr_to_node(ptr)->back_pointer;
            else
                edit->set_backpointers[i] = &ptr_to_shortcut(ptr)->back_pointer;
        }
    }
    return true;
}

// Breaks a shortcut at the first segment where the key leaves it. Take one below a node at level 0
// that skips to 20, with the difference at level 8: a leading shortcut now skips to 8, the new
// node works there, and a trailing shortcut skips on to 20. Either shortcut is left out when it
// would have nothing to skip.
static bool insert_mid_shortcut(assoc_array_edit *edit, const assoc_array_walk_result *result)
{
    assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    u32 sc_segments = result->wrong_shortcut.sc_segments;
    u32 dissimilarity = result->wrong_shortcut.dissimilarity;

    // The first differing 4-bit segment.
    int diff = __builtin_ctz(dissimilarity);
    diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

    BUG_ON(shortcut->back_pointer && !ptr_is_node(shortcut->back_pointer));
    edit->set[0].ptr = pointer_to(edit->array, shortcut->back_pointer, shortcut->parent_slot);
    // Recorded before the allocations, which may still fail; assoc_array_discard_edit frees
    // new_meta only, so the live shortcut is not touched then.
    edit->excised_meta[0] = shortcut_to_ptr(shortcut);

    auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
    if (!new_n0)
        return false;
    edit->new_meta[0] = node_to_ptr(new_n0);
    edit->adjust_count_on = new_n0;

    // Below a node at level L the new node works at L + 4; at the root it
    // works at 0, so any d above that needs a leading shortcut.
    int first_level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
    if (diff > first_level) {
        int keylen = round_up_chunk(diff) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        auto *new_s0 = static_cast<assoc_array_shortcut *>(kzalloc(shortcut_size(keylen), GFP_KERNEL));
        if (!new_s0)
            return false;
        edit->new_meta[1] = shortcut_to_ptr(new_s0);
        edit->set[0].to = shortcut_to_ptr(new_s0);
        new_s0->back_pointer = shortcut->back_pointer;
        new_s0->parent_slot = shortcut->parent_slot;
        new_s0->next_node = node_to_ptr(new_n0);
        new_s0->skip_to_level = diff;
        new_n0->back_pointer = shortcut_to_ptr(new_s0);
        new_n0->parent_slot = 0;
        // index_key is counted from level 0 wherever the shortcut stands, so its leading chunks
        // can be copied as they are. The bits from diff on are cleared.
        memcpy(new_s0->index_key, shortcut->index_key, (size_t)keylen * sizeof(u32));
        if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
            new_s0->index_key[keylen - 1] &= ~(~0U << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
    } else {
        edit->set[0].to = node_to_ptr(new_n0);
        new_n0->back_pointer = shortcut->back_pointer;
        new_n0->parent_slot = (u8)shortcut->parent_slot;
    }

    assoc_array_node *side = ptr_to_node(shortcut->next_node);
    // Starts with the count of all that hung below the old shortcut; the commit adds the new leaf.
    new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

    int sc_slot = (int)((sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
    int next_level = diff + ASSOC_ARRAY_LEVEL_STEP;
    // With diff 8 the new node uses bits 8 to 11. A shortcut to level 20 still has bits 12 to 19
    // to cover, while one to level 12 has nothing left, and side hangs directly in sc_slot.
    if (shortcut->skip_to_level > next_level) {
        int keylen = round_up_chunk(shortcut->skip_to_level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        auto *new_s1 = static_cast<assoc_array_shortcut *>(kzalloc(shortcut_size(keylen), GFP_KERNEL));
        if (!new_s1)
            return false;
        edit->new_meta[2] = shortcut_to_ptr(new_s1);
        new_s1->back_pointer = node_to_ptr(new_n0);
        new_s1->parent_slot = sc_slot;
        new_s1->next_node = shortcut->next_node;
        new_s1->skip_to_level = shortcut->skip_to_level;
        memcpy(new_s1->index_key, shortcut->index_key, (size_t)keylen * sizeof(u32));
        new_n0->slots[sc_slot] = shortcut_to_ptr(new_s1);
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = shortcut_to_ptr(new_s1);
    } else {
        new_n0->slots[sc_slot] = shortcut->next_node;
        // This slot is stored ahead of side's back pointer. Until that pointer changes, a reader
        // leaving side goes up through the old shortcut and takes the slot from there, so the
        // early store does not mislead it.
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = (u8)sc_slot;
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = node_to_ptr(new_n0);
    }

    // The old branch has to be in sc_slot, but a leaf may lie anywhere, so it takes slot 0, or
    // slot 1 when 0 is in use.
    edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

// Allocates all that the change needs and leaves the tree as it is, so that the commit has nothing
// that can fail. The result is an edit or ERR_PTR(-ENOMEM), never null. An edit must be either
// committed or discarded, and as it holds addresses of live slots, no other change to the array
// may come in between.
assoc_array_edit *assoc_array_insert_prepare(assoc_array *array, const assoc_array_ops *ops,
                                             const void *index_key, void *object)
{
    assoc_array_walk_result result;

    BUG_ON(ptr_is_meta(leaf_to_ptr(object)));
    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->array = array;
    edit->ops = ops;
    edit->leaf = leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    bool ok = false;
    switch (assoc_array_descend(array, ops, index_key, &result)) {
    case assoc_array_walk_tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case assoc_array_walk_found_terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case assoc_array_walk_found_wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        // A step that failed may already have attached new nodes, so a bare kfree of the edit
        // would leak them.
        assoc_array_discard_edit(edit);
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    }
    return edit;
}

// Exchanges the object before the commit. Its place in the tree was worked out from the key given
// to assoc_array_insert_prepare, so the new object must have that same key.
void assoc_array_edit_set_leaf(assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = leaf_to_ptr(object);
}

// State for collapse_iterator: the node being filled, the leaf under removal, which is left out,
// and the next free slot.
struct collapse_ctx {
    assoc_array_node *node;
    const void *skip_leaf;
    int slot;
};

static int collapse_iterator(const void *leaf, void *data)
{
    auto *c = static_cast<collapse_ctx *>(data);
    if (leaf == c->skip_leaf)
        return 0;
    // The branch being folded has at most 17 leaves and one of them is skipped, so 16 slots are
    // enough.
    BUG_ON(c->slot >= ASSOC_ARRAY_FAN_OUT);
    c->node->slots[c->slot++] = leaf_to_ptr(leaf);
    return 0;
}

// Returns null when the key is absent, ERR_PTR(-ENOMEM) when an allocation fails, and otherwise an
// edit that clears the leaf's slot. If the leaves that remain in the branch fit into one node, the
// edit also puts a single new node in the branch's place.
assoc_array_edit *assoc_array_remove_prepare(assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    assoc_array_walk_result result;
    assoc_array_node *node;
    int slot;

    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->array = array;
    edit->ops = ops;
    edit->adjust_count_by = -1;

    if (assoc_array_descend(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
        goto absent;
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && ptr_is_leaf(ptr) && ops->compare_object(ptr_to_leaf(ptr), index_key))
            goto found_leaf;
    }
absent:
    kfree(edit);
    return nullptr;

found_leaf:
    BUG_ON(array->nr_leaves_on_tree == 0);
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    if (array->nr_leaves_on_tree == 1) {
        // The last leaf: the whole tree goes (its objects are not freed).
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        // The commit sets the tree's count to 0 when it finds the root null, so there is no node
        // to adjust. The removed object itself is released through dead_leaf.
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    // The count still includes the leaf being removed, so 17 here means 16 afterwards, which fit
    // into one node.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
            if (ptr_is_meta(node->slots[i])) {
                has_meta = true;
                break;
            }
        }
        assoc_array_node *parent = node;
        // Climbs to the highest node whose branch also fits, so that several levels fold at once.
        // With counts of 5, 12 and 40 on the way up, the node with 12 is replaced.
        for (;;) {
            assoc_array_ptr *ptr = parent->back_pointer;
            if (!ptr)
                break;
            if (ptr_is_shortcut(ptr)) {
                ptr = ptr_to_shortcut(ptr)->back_pointer;
                if (!ptr)
                    break;
            }
            assoc_array_node *grandparent = ptr_to_node(ptr);
            if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            parent = grandparent;
        }

        // A node with only leaves and no small enough node above it would gain nothing from a
        // copy; clearing the slot is all it needs.
        if (has_meta || parent != node) {
            node = parent;
            auto *new_n0 = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
            if (!new_n0) {
                kfree(edit);
                return ERR_PTR<assoc_array_edit>(-ENOMEM);
            }
            edit->new_meta[0] = node_to_ptr(new_n0);
            new_n0->back_pointer = node->back_pointer;
            new_n0->parent_slot = node->parent_slot;
            // Copied with the removed leaf still counted; through adjust_count_on the commit takes
            // one off here and in the nodes above.
            new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
            edit->adjust_count_on = new_n0;

            collapse_ctx c = { new_n0, ptr_to_leaf(edit->dead_leaf), 0 };
            // With node's own back pointer as stop the walk does not leave this branch.
            assoc_array_subtree_visit(node_to_ptr(node), node->back_pointer, collapse_iterator, &c);
            BUG_ON((unsigned long)c.slot != new_n0->nr_leaves_on_branch - 1);

            edit->set[1].ptr = pointer_to(array, node->back_pointer, node->parent_slot);
            edit->set[1].to = node_to_ptr(new_n0);
            // The nodes of the old branch go as a whole. ops_for_excised_subtree stays null,
            // because the remaining leaves now also hang in new_n0.
            edit->excised_subtree = node_to_ptr(node);
        }
    }
    return edit;
}

// An array that is already empty gives null, which is not an error. Only the root link changes at
// commit, so readers inside the old tree can finish. With ops_for_excised_subtree set, the
// callback then releases the objects along with the nodes.
assoc_array_edit *assoc_array_clear_prepare(assoc_array *array, const assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->array = array;
    edit->ops = ops;
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

// ---- garbage collection ----

int assoc_array_collect_garbage(assoc_array *array, const assoc_array_ops *ops,
                                bool (*keep)(void *object, void *data), void *data)
{
    // Builds a thinned copy of the tree beside the old one and swaps the root at the end. cursor
    // and node walk the old tree while new_n, new_s and new_parent follow in the copy, and
    // new_ptr_pp is the link that waits for the next copied part. A node's copy is compressed once
    // all its slots are done, so children are finished before their parents.
    assoc_array_shortcut *shortcut, *new_s;
    assoc_array_node *node, *new_n;
    assoc_array_ptr *cursor, *ptr;
    assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp;
    unsigned long nr_leaves_on_tree = 0;
    int slot, nr_free, next_slot;

    if (!array->root)
        return 0;
    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return -ENOMEM;
    edit->array = array;
    edit->ops = ops;
    // The callback calls free_object for each object of the old tree, kept ones included. What
    // remains for those is the reference that keep took.
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;

    new_ptr_pp = &new_root;
    cursor = array->root;

descend:
    if (ptr_is_shortcut(cursor)) {
        shortcut = ptr_to_shortcut(cursor);
        int keylen = round_up_chunk(shortcut->skip_to_level) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        new_s = static_cast<assoc_array_shortcut *>(kmalloc(shortcut_size(keylen), GFP_KERNEL));
        if (!new_s)
            goto enomem;
        memcpy(new_s, shortcut, shortcut_size(keylen));
        new_s->back_pointer = new_parent;
        new_s->parent_slot = shortcut->parent_slot;
        *new_ptr_pp = new_parent = shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }

    node = ptr_to_node(cursor);
    new_n = static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (ptr_is_leaf(ptr)) {
            // The callback takes its own reference on what it keeps.
            if (keep(ptr_to_leaf(ptr), data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    for (;;) {
        // Compress the copy: fold in children that fit.
        bool retained = false;
        // Each pass counts afresh, because folding in the pass before has turned child slots into
        // leaf slots or free ones.
        new_n->nr_leaves_on_branch = 0;
        nr_free = 0;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            ptr = new_n->slots[slot];
            if (!ptr)
                nr_free++;
            else if (ptr_is_leaf(ptr))
                new_n->nr_leaves_on_branch++;
        }
        next_slot = 0;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            ptr = new_n->slots[slot];
            if (!ptr || ptr_is_leaf(ptr))
                continue;
            assoc_array_shortcut *s = nullptr;
            if (ptr_is_shortcut(ptr)) {
                s = ptr_to_shortcut(ptr);
                ptr = s->next_node;
            }
            assoc_array_node *child = ptr_to_node(ptr);
            new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;
            // The child's own slot becomes free as well, hence the + 1: with 3 free slots a child
            // with 4 leaves just fits.
            if (child->nr_leaves_on_branch <= (unsigned long)nr_free + 1) {
                // At most 15 slots can be free beside the child, so it has 16 leaves or fewer. A
                // copy that small has already lost the shortcut above it and folded in its own
                // children, which is why neither may turn up here.
                BUG_ON(s);
                new_n->slots[slot] = nullptr;
                nr_free++;
                // The slot just freed may lie before next_slot, and the search for room only goes
                // forward.
                if (slot < next_slot)
                    next_slot = slot;
                for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
                    assoc_array_ptr *p = child->slots[i];
                    if (!p)
                        continue;
                    BUG_ON(ptr_is_meta(p));
                    while (new_n->slots[next_slot])
                        next_slot++;
                    BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                    new_n->slots[next_slot++] = p;
                    nr_free--;
                }
                kfree(child);
            } else {
                retained = true;
            }
        }
        // Repeats while children remain although all leaves would fit into 16 slots. Each such
        // pass folds at least one child: if none of C children fitted into F free slots, they
        // would hold more than C * (F + 1) leaves, too many for a total of 16.
        if (!(retained && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT))
            break;
    }
    // Overwritten at each level on the way up. The root's copy is compressed last, so its count is
    // the one that stays.
    nr_leaves_on_tree = new_n->nr_leaves_on_branch;

    // A copy holding only a shortcut is dropped; the shortcut moves up.
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
            if ((ptr = new_n->slots[slot]))
                break;
        if (ptr_is_meta(ptr) && ptr_is_shortcut(ptr)) {
            // The shortcut's index_key covers the path from level 0, so it stays right when it
            // moves up: the dropped node's level simply becomes one more that it skips.
            new_s = ptr_to_shortcut(ptr);
            new_parent = new_n->back_pointer;
            slot = new_n->parent_slot;
            kfree(new_n);
            if (!new_parent) {
                new_s->back_pointer = nullptr;
                new_s->parent_slot = 0;
                new_root = ptr;
                goto gc_complete;
            }
            // The dropped copy may itself have hung below a shortcut. One shortcut never leads to
            // another, so that one goes too and new_s takes its place.
            if (ptr_is_shortcut(new_parent)) {
                assoc_array_shortcut *s = ptr_to_shortcut(new_parent);
                new_parent = new_s->back_pointer = s->back_pointer;
                slot = new_s->parent_slot = s->parent_slot;
                kfree(s);
                if (!new_parent) {
                    new_s->back_pointer = nullptr;
                    new_s->parent_slot = 0;
                    new_root = ptr;
                    goto gc_complete;
                }
            }
            new_s->back_pointer = new_parent;
            new_s->parent_slot = slot;
            new_n = ptr_to_node(new_parent);
            // Overwrites the link that led to the freed copy, or to the shortcut above it.
            new_n->slots[slot] = ptr;
            goto ascend_old_tree;
        }
    }

    // A shortcut above a copy with at most 16 leaves is not needed.
    ptr = new_n->back_pointer;
    if (!ptr)
        goto gc_complete;
    if (ptr_is_shortcut(ptr)) {
        new_s = ptr_to_shortcut(ptr);
        new_parent = new_s->back_pointer;
        slot = new_s->parent_slot;
        // Lookups stay right without the shortcut, because compare_object checks the key against
        // the leaves in the terminal node. Taking it away also lets the parent fold this copy in.
        if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
            new_n->back_pointer = new_parent;
            new_n->parent_slot = (u8)slot;
            kfree(new_s);
            if (!new_parent) {
                new_root = node_to_ptr(new_n);
                goto gc_complete;
            }
            ptr_to_node(new_parent)->slots[slot] = node_to_ptr(new_n);
        }
    } else {
        new_parent = ptr;
    }
    // If a shortcut that stays is the root of the copy, new_parent is null and new_n is not used
    // again: the climb below then ends at gc_complete.
    new_n = ptr_to_node(new_parent);

ascend_old_tree:
    // The climb uses the old tree's own links, since the copy may have lost nodes and shortcuts
    // and no longer has the same shape.
    ptr = node->back_pointer;
    if (ptr_is_shortcut(ptr)) {
        shortcut = ptr_to_shortcut(ptr);
        slot = shortcut->parent_slot;
        cursor = shortcut->back_pointer;
        if (!cursor)
            goto gc_complete;
    } else {
        slot = node->parent_slot;
        cursor = ptr;
    }
    BUG_ON(!cursor);
    node = ptr_to_node(cursor);
    slot++;
    goto continue_node;

gc_complete:
    // If keep refused every leaf, new_root is an empty node and not null; a later insertion finds
    // its free slots there.
    edit->set[0].to = new_root;
    assoc_array_commit_edit(edit);
    // The edit has no adjust_count_on, so the commit leaves the tree's count alone and it is set
    // here.
    array->nr_leaves_on_tree = nr_leaves_on_tree;
    return 0;

enomem:
    // Only the copy's nodes and shortcuts go; the objects stay the old tree's.
    assoc_array_destroy_subtree(new_root, nullptr);
    kfree(edit);
    return -ENOMEM;
}
