// The XArray: a sparse array of pointer-sized entries indexed by a 32-bit
// index, kept as a radix tree of 64-slot nodes. Writers hold the array's
// lock; readers walk under RCU only. Mark 0 doubles as the free mark of an
// allocating array.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/spinlock.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/gfp.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/err.h>

// Stores pointers, small integers and internal markers in one kind of slot, told apart by the two
// low bits of each entry. The xas_ calls work through a cursor that remembers the node and slot it
// reached, and an error is kept in the cursor's node field. The xa_ calls take an index instead
// and need no cursor from the caller. Calls with a leading __ expect the lock to be held, and the
// inline wrappers take it around them. The template at the end adds only types.
#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1U << XA_CHUNK_SHIFT)
// Each level uses six index bits: index 130 is slot 2 of the lowest node (130 & 63), under slot 2
// of its parent (130 >> 6).
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 2 // 32-bit words per 64-bit mark bitmap

using xa_mark_t = unsigned int;
#define XA_MARK_0 0U
#define XA_MARK_1 1U
#define XA_MARK_2 2U
// Lies outside the real marks 0 to 2, so as a search filter it can stand for an entry with or
// without marks.
#define XA_PRESENT 8U
#define XA_MARK_MAX XA_MARK_2
#define XA_FREE_MARK XA_MARK_0

// Flags word of the root.
#define XA_LOCK_IRQ 1U
#define XA_LOCK_BH 2U
#define XA_FLAGS_LOCK_IRQ XA_LOCK_IRQ
#define XA_FLAGS_LOCK_BH XA_LOCK_BH
#define XA_FLAGS_TRACK_FREE 0x4U
#define XA_FLAGS_ZERO_BUSY 0x8U
#define XA_FLAGS_ALLOC_WRAPPED 0x10U
#define XA_FLAGS_ACCOUNT 0x20U
// Mark flags start at bit 23, clear of the behaviour flags in the low bits of the same word.
#define XA_FLAGS_MARK(mark) (0x800000U << (mark))
// Comes to 0x800004: an empty array starts with the free mark already set at its root.
// XA_FLAGS_ALLOC1 starts without it.
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xarray {
    spinlock_t xa_lock;
    gfp_t xa_flags;
    void *xa_head;
};

#define XARRAY_INIT(name, flags) xarray{ { 0 }, (flags), nullptr }
#define DEFINE_XARRAY_FLAGS(name, flags) xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

// Forgets whatever xa_head held without freeing it, so use it on a new or already emptied array.
inline void xa_init_flags(xarray *xa, gfp_t flags)
{
    spin_lock_init(&xa->xa_lock);
    xa->xa_flags = flags;
    xa->xa_head = nullptr;
}
inline void xa_init(xarray *xa) { xa_init_flags(xa, 0); }

struct radix_tree_node {
    u8 shift;
    u8 offset;
    u8 count;
    u8 nr_values;
    radix_tree_node *parent;
    xarray *array; // XA_RCU_FREE once handed to RCU
    // The two members share memory: a node must be off its private list before it goes to RCU, as
    // queueing the callback overwrites the links.
    union {
        list_head private_list;
        rcu_callback_node rcu_head;
    };
    void *slots[XA_CHUNK_SIZE];
    u32 marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
using xa_node = radix_tree_node;

// An odd address cannot belong to a real xarray, so the value is distinct from every owner.
#define XA_RCU_FREE (reinterpret_cast<xarray *>(1))

// ---- entries ----
inline void *xa_mk_value(unsigned long v) { return reinterpret_cast<void *>((v << 1) | 1); }
inline unsigned long xa_to_value(const void *entry) { return reinterpret_cast<unsigned long>(entry) >> 1; }
inline bool xa_is_value(const void *entry) { return reinterpret_cast<unsigned long>(entry) & 1; }
// Low bits 10 mark an internal entry, so stored pointers need at least 4-byte alignment to keep
// both bits clear.
inline void *xa_mk_internal(unsigned long v) { return reinterpret_cast<void *>((v << 2) | 2); }
inline unsigned long xa_to_internal(const void *entry) { return reinterpret_cast<unsigned long>(entry) >> 2; }
inline bool xa_is_internal(const void *entry) { return (reinterpret_cast<unsigned long>(entry) & 3) == 2; }
// Encodes as 1026 and the zero entry as 1030, both below the 4096 above which xa_is_node looks for
// nodes.
#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
// Errors fill the very top of the internal range, from -MAX_ERRNO up to -1, where no node address
// is expected.
inline bool xa_is_err(const void *entry)
{
    return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) >= reinterpret_cast<unsigned long>(xa_mk_internal((unsigned long)-MAX_ERRNO));
}
inline int xa_err(const void *entry)
{
    // The signed shift brings the negative number back: -12 is stored as -46, and -46 >> 2 is -12.
    // The unsigned shift of xa_to_internal would give a huge positive number.
    if (xa_is_err(entry))
        return (int)(reinterpret_cast<long>(entry) >> 2);
    return 0;
}
// The lower bound keeps out sibling, retry and zero entries, and the last test keeps out errors;
// what is left is a tagged node address.
inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) > 4096 && !xa_is_err(entry); }
inline xa_node *xa_to_node(const void *entry) { return reinterpret_cast<xa_node *>(reinterpret_cast<unsigned long>(entry) - 2); }
inline void *xa_mk_node(const xa_node *node) { return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | 2); }
inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
// Accepts offsets 0 to 62. A sibling refers back to an earlier slot of its node, and slot 63 has
// none after it.
inline bool xa_is_sibling(const void *entry) { return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) < reinterpret_cast<unsigned long>(xa_mk_internal(XA_CHUNK_SIZE - 1)); }
inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
// Entries the normal store operations refuse: siblings, retry and the like.
inline bool xa_is_advanced(const void *entry) { return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) <= reinterpret_cast<unsigned long>(XA_RETRY_ENTRY); }
inline void *XA_ERROR(long errno_value) { return reinterpret_cast<void *>((errno_value << 2) | 2); }

inline bool xa_marked(const xarray *xa, xa_mark_t mark) { return xa->xa_flags & XA_FLAGS_MARK(mark); }
inline bool xa_empty(const xarray *xa) { return xa->xa_head == nullptr; }
inline bool xa_track_free(const xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
inline bool xa_zero_busy(const xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }

// ---- the cursor ----
using xa_update_node_t = void (*)(xa_node *node);

// xa_node holds the position or the reason there is none: a node, null when the entry sits
// directly in xa_head, XAS_BOUNDS, XAS_RESTART or an encoded error. Setting an error therefore
// loses the position.
struct xa_state {
    xarray *xa;
    u32 xa_index;
    u8 xa_shift;
    u8 xa_sibs;
    u8 xa_offset;
    u8 xa_pad;
    radix_tree_node *xa_node;
    radix_tree_node *xa_alloc;
    xa_update_node_t xa_update;
};

// Both constants are odd, so xas_invalid catches them by the low bits, while xas_error does not
// take them for errors, whose low bits are 10.
#define XAS_BOUNDS (reinterpret_cast<xa_node *>(1UL))
#define XAS_RESTART (reinterpret_cast<xa_node *>(3UL))
// The initialiser is positional and must follow the field order of xa_state.
#define XA_STATE(name, array, index) \
    xa_state name = { (array), (u32)(index), 0, 0, 0, 0, XAS_RESTART, nullptr, nullptr }
// Rounds the index down to the entry's start and splits the order into whole levels and sibling
// slots. For index 1000 and order 8 this gives index 768, shift 6 and 3 siblings: four slots of 64
// indices each.
#define XA_STATE_ORDER(name, array, index, order)                                          \
    xa_state name = { (array), (u32)((index) >> (order) << (order)),                         \
                      (u8)((order) - ((order) % XA_CHUNK_SHIFT)),                            \
                      (u8)((1U << ((order) % XA_CHUNK_SHIFT)) - 1), 0, 0, XAS_RESTART, nullptr, nullptr }

inline int xas_error(const xa_state *xas) { return xa_err(xas->xa_node); }
inline void xas_set_err(xa_state *xas, long err) { xas->xa_node = static_cast<xa_node *>(XA_ERROR(err)); }
inline bool xas_invalid(const xa_state *xas) { return reinterpret_cast<unsigned long>(xas->xa_node) & 3; }
inline bool xas_valid(const xa_state *xas) { return !xas_invalid(xas); }
// False also for a valid cursor whose entry sits in xa_head, as there is no node to look into.
inline bool xas_is_node(const xa_state *xas) { return xas_valid(xas) && xas->xa_node; }
inline void xas_reset(xa_state *xas) { xas->xa_node = XAS_RESTART; }
// Also clears a stored error. xa_shift and xa_sibs stay, so a cursor made for a larger order keeps
// it, and the new index is not rounded here.
inline void xas_set(xa_state *xas, unsigned long index) { xas->xa_index = (u32)index; xas->xa_node = XAS_RESTART; }
inline void xas_set_update(xa_state *xas, xa_update_node_t update) { xas->xa_update = update; }
inline bool xas_retry(xa_state *xas, const void *entry)
{
    // A reserved slot is just skipped and the cursor keeps its place. A retry entry means the node
    // can no longer be relied on, so the cursor is reset and the next step walks from the root.
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}

void *xas_load(xa_state *xas);
void *xas_store(xa_state *xas, void *entry);
void *xas_find(xa_state *xas, unsigned long max);
void *xas_find_marked(xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(xa_state *xas);
void xas_pause(xa_state *xas);
void *__xas_next(xa_state *xas);
void *__xas_prev(xa_state *xas);
bool xas_get_mark(const xa_state *xas, xa_mark_t mark);
void xas_set_mark(const xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const xa_state *xas, xa_mark_t mark);
void xas_init_marks(const xa_state *xas);
bool xas_nomem(xa_state *xas, gfp_t gfp);
void xas_create_range(xa_state *xas);

inline void *xas_next(xa_state *xas) { return __xas_next(xas); }
inline void *xas_prev(xa_state *xas) { return __xas_prev(xas); }
// Reads the slot again without a new walk, for instance to see whether an entry changed after a
// lockless load. The cursor must be valid: a restart, bounds or error value in xa_node would be
// used as a node address.
inline void *xas_reload(xa_state *xas)
{
    xa_node *node = xas->xa_node;
    if (!node)
        return READ_ONCE(xas->xa->xa_head);
    return READ_ONCE(node->slots[xas->xa_offset]);
}

// The walk starts at the cursor's own index. Lockless users should pass each entry through
// xas_retry before using it as a pointer.
#define xas_for_each(xas, entry, max) \
    for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
    for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))

// ---- normal operations ----
struct xa_id_range {
    u32 max;
    u32 min;
};
// Takes the low bound first although the struct stores max first, so use the macro rather than a
// bare initialiser.
#define XA_LIMIT(lo, hi) (xa_id_range{ (u32)(hi), (u32)(lo) })
#define xa_limit_32b XA_LIMIT(0, U32_MAX)
#define xa_limit_31b XA_LIMIT(0, S32_MAX)
#define xa_limit_16b XA_LIMIT(0, U16_MAX)

void *xa_load(xarray *xa, unsigned long index);
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(xarray *xa, unsigned long index);
void *__xa_erase(xarray *xa, unsigned long index);
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_range limit, gfp_t gfp);
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_range limit, u32 *next, gfp_t gfp);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter);
void xa_destroy(xarray *xa);
void xa_delete_node(xa_node *node, xa_update_node_t update);

// The plain form leaves interrupts on. If an interrupt handler also takes this array's lock, use
// an irq form with the __ calls, as the inline wrappers below take the plain one.
#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)
#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

// Returns the entry found at the index: the exchange took place if that equals old. A failure
// comes back as an error entry, so check with xa_err.
inline void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
    xa_unlock(xa);
    return curr;
}
[[nodiscard]] inline int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}
[[nodiscard]] inline int xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_range limit, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc(xa, id, entry, limit, gfp);
    xa_unlock(xa);
    return err;
}
// The counter behind next is handled with the lock held, so callers sharing it for one array do
// not race.
inline int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_range limit, u32 *next, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
    xa_unlock(xa);
    return err;
}
inline int xa_reserve(xarray *xa, unsigned long index, gfp_t gfp)
{
    // A slot already in use also gives 0, since xa_err is 0 for an ordinary entry; success does
    // not tell whether the reservation is new.
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
// Clears the slot only while it still holds the reservation; an entry stored in the meantime
// stays.
inline void xa_release(xarray *xa, unsigned long index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0); }

// Only index carries the position, and each step searches again from it, so no cursor goes stale
// if the body changes the array. The body must not change index unless it means to move the walk.
// entry is null when the loop runs out.
#define xa_for_each_range(xa, index, entry, start, last)                    \
    for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry; \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each(xa, index, entry) xa_for_each_range(xa, index, entry, 0, ULONG_MAX)
#define xa_for_each_marked(xa, index, entry, filter)                              \
    for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;        \
         entry = xa_find_after(xa, &index, ULONG_MAX, filter))

// An XArray of T pointers: the same operations without casts at call sites.
template <typename T>
struct xarray_of {
    xarray xa;

    void init(gfp_t flags = 0) { xa_init_flags(&xa, flags); }
    // The cast checks nothing: an integer stored with xa_mk_value would come back as a bad T
    // pointer.
    T *load(unsigned long index) { return static_cast<T *>(xa_load(&xa, index)); }
    // Returns 0 or a negative errno; the old entry goes through old when given.
    int store(unsigned long index, T *item, gfp_t gfp, T **old = nullptr)
    {
        void *prev = xa_store(&xa, index, item, gfp);
        // The error test comes before the cast because an error entry is no T pointer. On failure
        // old is left untouched.
        if (int err = xa_err(prev))
            return err;
        if (old)
            *old = static_cast<T *>(prev);
        return 0;
    }
    // Hands back the removed pointer; the item itself is not freed, so the caller still has to
    // deal with it.
    T *erase(unsigned long index) { return static_cast<T *>(xa_erase(&xa, index)); }
    int insert(unsigned long index, T *item, gfp_t gfp) { return xa_insert(&xa, index, item, gfp); }
    int alloc(u32 *id, T *item, xa_id_range limit, gfp_t gfp) { return xa_alloc(&xa, id, item, limit, gfp); }
    T *find(unsigned long *index, unsigned long max, xa_mark_t filter = XA_PRESENT)
    {
        return static_cast<T *>(xa_find(&xa, index, max, filter));
    }
    // Looks strictly past *index, while find may return the entry at *index itself; both move
    // *index to the entry found.
    T *find_after(unsigned long *index, unsigned long max, xa_mark_t filter = XA_PRESENT)
    {
        return static_cast<T *>(xa_find_after(&xa, index, max, filter));
    }
    // Only the array is passed on, so the T items are not freed; release them first if the array
    // holds the last pointers to them.
    void destroy() { xa_destroy(&xa); }
};

// Node cache shared with the radix-tree interface (lib/radix-tree.cpp).
struct kmem_cache;
extern kmem_cache *radix_tree_node_cachep;
void radix_tree_node_reclaim(rcu_callback_node *head);
