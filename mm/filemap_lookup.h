// The page cache's lock-free lookup of one index, in line for the hot
// callers: the cache core's own and a tmpfs write's per-page lookup.
#pragma once
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/rcupdate.h>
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

// As entry_get_referenced, the page locked and still the mapping's.
__always_inline void *entry_get_locked(address_space *mapping, unsigned long index)
{
    for (;;) {
        void *entry = entry_get_referenced(mapping, index);
        if (!entry || xa_is_value(entry))
            return entry;
        page *pg = static_cast<page *>(entry);
        lock_page(pg);
        if (likely(compound_head(pg)->mapping == mapping))
            return pg;
        unlock_page(pg);
        put_page(pg);
    }
}
