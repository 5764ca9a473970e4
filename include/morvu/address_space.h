// The page cache of one file: the mapping record embedded in every inode and
// the table through which the page cache calls the file system.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/errseq.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/rwsem.h>
#include <morvu/spinlock.h>
#include <morvu/xarray.h>

struct inode;
struct file;
struct page;
struct kiocb;
struct iov_iter;
struct writeback_control;
struct readahead_request;
struct swap_info;
struct address_space;

// Flag bits of address_space::flags (atomic bit operations).
#define mapping_flag_eio 0     // legacy: a write failed
#define mapping_flag_enospc 1  // legacy: a write ran out of space
#define AS_UNEVICTABLE 3       // pages never leave memory (ramfs, locked shm)
#define mapping_flag_exiting 4 // final truncation has begun
#define AS_NO_WRITEBACK_TAGS 5 // swap cache: no dirty or writeback tags
#define AS_THP_SUPPORT 6

// readpage's result when it found the page truncated and unlocked it.
#define readpage_truncated 0x80001
// write_begin flags: the write only extends the file to pos (length 0,
// from generic_cont_expand_simple); the allocation must not recurse into
// the file system.
#define write_begin_cont_expand 1
#define write_begin_nofs 2

// A missing slot is null.
struct address_space_operations {
    int (*writepage)(page *pg, writeback_control *wbc) = nullptr;
    int (*readpage)(file *filp, page *pg) = nullptr;
    int (*writepages)(address_space *mapping, writeback_control *wbc) = nullptr;
    int (*set_page_dirty)(page *pg) = nullptr;
    int (*readpages)(file *filp, address_space *mapping, list_head *pages, unsigned nr_pages) = nullptr;
    void (*readahead)(readahead_request *rac) = nullptr;
    int (*write_begin)(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       page **pagep, void **fsdata) = nullptr;
    int (*write_end)(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     page *pg, void *fsdata) = nullptr;
    u64 (*bmap)(address_space *mapping, u64 block) = nullptr;
    void (*invalidatepage)(page *pg, unsigned offset, unsigned length) = nullptr;
    int (*releasepage)(page *pg, gfp_t gfp) = nullptr;
    void (*freepage)(page *pg) = nullptr;
    ssize_t (*direct_IO)(kiocb *iocb, iov_iter *iter) = nullptr;
    int (*migratepage)(address_space *mapping, page *newpage, page *pg, int mode) = nullptr;
    bool (*isolate_page)(page *pg, unsigned mode) = nullptr;
    void (*putback_page)(page *pg) = nullptr;
    int (*launder_page)(page *pg) = nullptr;
    int (*is_partially_uptodate)(page *pg, unsigned long from, unsigned long count) = nullptr;
    void (*is_dirty_writeback)(page *pg, bool *dirty, bool *writeback) = nullptr;
    int (*error_remove_page)(address_space *mapping, page *pg) = nullptr;
    int (*swap_activate)(swap_info *sis, file *filp, u64 *span) = nullptr;
    void (*swap_deactivate)(file *filp) = nullptr;
};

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
    errseq_t wb_err;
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
