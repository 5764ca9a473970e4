// The page cache of a file: its mapping record and the mapping flag bits.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/xarray.h>

struct inode;
struct address_space_operations;

// Mapping flag bits.
#define AS_UNEVICTABLE 3 // pages never leave memory (ramfs, locked shm)
#define AS_THP_SUPPORT 6

struct address_space {
    inode *host;
    xarray i_pages;
    gfp_t gfp_mask;
    atomic_t i_mmap_writable;
    rb_root_cached i_mmap;
    rw_sem i_mmap_rwsem;
    unsigned long nrpages;
    unsigned long nrexceptional;
    unsigned long writeback_index;
    const address_space_operations *a_ops;
    unsigned long flags;
    u32 wb_err;
    spinlock_t private_lock;
    list_head private_list;
    void *private_data;
};

inline bool mapping_unevictable(const address_space *mapping)
{
    return mapping && ((mapping->flags >> AS_UNEVICTABLE) & 1);
}
inline void mapping_set_unevictable(address_space *m) { __atomic_or_fetch(&m->flags, 1ul << AS_UNEVICTABLE, __ATOMIC_RELAXED); }
inline void mapping_clear_unevictable(address_space *m) { __atomic_and_fetch(&m->flags, ~(1ul << AS_UNEVICTABLE), __ATOMIC_RELAXED); }

// The file mapping of a page cache page; null for anonymous pages.
inline address_space *page_file_mapping_of(void *mapping_word)
{
    const unsigned long w = reinterpret_cast<unsigned long>(mapping_word);
    return (w & 0x3ul) ? nullptr : static_cast<address_space *>(mapping_word);
}
