// The page cache's lock-free lookup of one index, in line for the hot
// callers: the cache core's own and a tmpfs write's per-page lookup; and
// of a run of indices in one leaf, for a tmpfs splice write.
#pragma once
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/rcupdate.h>
#include <morvu/swap.h>
#include <morvu/xarray.h>

// The general walk, for entries the direct one does not decide.
void *page_cache_entry_get_slow(address_space *mapping, unsigned long index);

// The slot of index for a lock-free lookup, walking the nodes directly;
// *entry is what it held. Null when the index lies outside the tree (no
// entry). Internal entries other than nodes are left to the general walk.
inline void **page_tree_slot(xarray *xa, unsigned long index, void **entry)
{
    void **slot = &xa->xa_head;
    void *e = READ_ONCE(*slot);
    if (!xa_is_node(e)) {
        *entry = index ? nullptr : e;
        return index ? nullptr : slot;
    }
    xa_node *node = xa_to_node(e);
    if ((index >> node->shift) > XA_CHUNK_MASK) {
        *entry = nullptr;
        return nullptr;
    }
    for (;;) {
        slot = &node->slots[(index >> node->shift) & XA_CHUNK_MASK];
        e = READ_ONCE(*slot);
        if (!node->shift || !xa_is_node(e))
            break;
        node = xa_to_node(e);
    }
    *entry = e;
    return slot;
}

// The entry at index with a reference on its page, if a page.
__always_inline void *entry_get_referenced(address_space *mapping, unsigned long index)
{
    rcu_read_lock();
    void *entry;
    for (;;) {
        void **slot = page_tree_slot(&mapping->i_pages, index, &entry);
        if (!entry || xa_is_value(entry))
            break;
        if (unlikely(xa_is_internal(entry))) {
            entry = page_cache_entry_get_slow(mapping, index);
            break;
        }
        page *head = compound_head(static_cast<page *>(entry));
        atomic_inc(&head->_refcount);
        // The page may have been freed and reused before the reference.
        if (likely(READ_ONCE(*slot) == entry))
            break;
        put_page(head);
    }
    rcu_read_unlock();
    return entry;
}

// The leaf node that holds index, walking the nodes directly; null when
// there is none (a hole above it, the tree a single entry, or an internal
// entry on the way), for the general walk to decide.
__always_inline xa_node *page_tree_leaf(xarray *xa, unsigned long index)
{
    void *e = READ_ONCE(xa->xa_head);
    if (!xa_is_node(e))
        return nullptr;
    xa_node *node = xa_to_node(e);
    if ((index >> node->shift) > XA_CHUNK_MASK)
        return nullptr;
    while (node->shift) {
        e = READ_ONCE(node->slots[(index >> node->shift) & XA_CHUNK_MASK]);
        if (!xa_is_node(e))
            return nullptr;
        node = xa_to_node(e);
    }
    return node;
}

// Up to n pages at index and after, each referenced, from one walk to
// their leaf: the run stops at the leaf's end and at the first index not
// holding a plain page (a hole, a value, a compound page), which the
// per-index lookup then decides. The number found.
__always_inline unsigned page_run_get_referenced(address_space *mapping, unsigned long index, unsigned n,
                                                 page **pages)
{
    unsigned got = 0;
    rcu_read_lock();
    if (xa_node *node = page_tree_leaf(&mapping->i_pages, index)) {
        const unsigned off = (unsigned)(index & XA_CHUNK_MASK);
        if (n > XA_CHUNK_SIZE - off)
            n = XA_CHUNK_SIZE - off;
        void **const first = &node->slots[off];
        // Each page lands as far into pages as its slot lies past the
        // first: the slot pointer alone steps, and the count comes from
        // where it stopped.
        const uintptr_t to_out = reinterpret_cast<uintptr_t>(pages) - reinterpret_cast<uintptr_t>(first);
        void **slot = first;
        for (void **const end = first + n; slot != end; slot++) {
            void *entry = READ_ONCE(*slot);
            // Values and internal entries have a low bit set.
            if (!entry || (reinterpret_cast<unsigned long>(entry) & 3))
                break;
            page *pg = static_cast<page *>(entry);
            // PageCompound, its two bits tested together: a head's flag or
            // a tail's mark.
            if ((pg->flags >> PG_head | READ_ONCE(pg->compound_head)) & 1)
                break;
            // The page may have been freed and reused before the reference:
            // the slot is read again once the increment is seen, which the
            // barrier between them alone orders.
            __atomic_add_fetch(&pg->_refcount.counter, 1, __ATOMIC_RELAXED);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            if (unlikely(READ_ONCE(*slot) != entry)) {
                put_page(pg);
                break;
            }
            *reinterpret_cast<page **>(reinterpret_cast<uintptr_t>(slot) + to_out) = pg;
        }
        got = (unsigned)(slot - first);
    }
    rcu_read_unlock();
    return got;
}

// Locks a head page found referenced in mapping: false, the reference
// dropped, when it left the mapping before the lock.
__always_inline bool page_lock_if_mapped(address_space *mapping, page *head)
{
    if (__atomic_fetch_or(&head->flags, 1ul << PG_locked, __ATOMIC_ACQUIRE) & (1ul << PG_locked))
        __lock_page(head);
    if (likely(head->mapping == mapping))
        return true;
    unlock_page(head);
    put_page(head);
    return false;
}

// As entry_get_referenced, the page locked and still the mapping's.
__always_inline void *entry_get_locked(address_space *mapping, unsigned long index)
{
    for (;;) {
        void *entry = entry_get_referenced(mapping, index);
        if (!entry || xa_is_value(entry))
            return entry;
        // lock_page on the head found once.
        if (likely(page_lock_if_mapped(mapping, compound_head(static_cast<page *>(entry)))))
            return entry;
    }
}

// unlock_page then put_page of a head page, in line: the per-page release
// of a write.
// The barrier ahead of the unlock orders the write's accesses to the page
// before both (and before any other store that follows, which a caller may
// count on); a put that is the last is ordered before the free.
__always_inline void page_unlock_put_head(page *head)
{
    __atomic_thread_fence(__ATOMIC_RELEASE);
    const unsigned long old = __atomic_fetch_and(&head->flags, ~(1ul << PG_locked), __ATOMIC_RELAXED);
    if (unlikely(old & (1ul << PG_waiters)))
        page_bit_wake(head, PG_locked);
    if (__atomic_sub_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED) == 0) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        __put_page(head);
    }
}

// Any page, through its head.
__always_inline void page_unlock_put(page *pg) { page_unlock_put_head(compound_head(pg)); }
