// State shared by the range allocator (vmap_area.cpp) and the mapping and
// allocation layer (vmalloc.cpp).
#pragma once
#include <morvu/sched.h>
#include <morvu/vmalloc.h>
#include <morvu/rbtree_augmented.h>
#include <morvu/xarray.h>
#include <morvu/mutex.h>
#include <morvu/rcupdate.h>

struct kmem_cache;
struct mm_struct;
struct seq_file;

// What the architecture provides: the kernel page directory (entries hold
// the kernel addresses of page-table pages), page-table pages, the TLB
// flush of a kernel range and the bottom of the I/O mapping region.
extern unsigned long kernel_pg_dir[1024];
void *pte_table_alloc_page(mm_struct *mm, bool kernel);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
extern unsigned long ioremap_bot;

constexpr unsigned long VMAP_BLOCK_PAGES = 1024;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BLOCK_PAGES << 12;
// Lazily freed pages beyond which the pending areas are purged at once.
constexpr long VMAP_LAZY_MAX = 8192;

// Busy and free sets; on one CPU without preemption their locks only order
// code, so none are taken.
extern rb_root vmap_busy_tree;
extern list_head vmap_busy_list;
extern rb_root vmap_free_tree;
extern list_head vmap_free_list;
extern llist vmap_purge_pending;
extern long vmap_lazy_pages;
extern sleep_mutex vmap_purge_mutex;
extern vmap_area *vmap_spare_area;
extern bool vmap_ready;
extern kmem_cache *vmap_area_cache;
extern vm_area *vm_area_early_list;

struct vmap_block {
    vmap_area *area;
    unsigned long free;
    unsigned long dirty;
    unsigned long dirty_min;
    unsigned long dirty_max;
    list_head free_link;
    rcu_callback_node rcu;
    list_head purge_link;
};
extern xarray vmap_block_index;
extern list_head vmap_block_cpu_list;

// The flags an allocation passes on to the records it needs.
constexpr gfp_t GFP_RECLAIM_BITS = __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_ATOMIC | __GFP_DIRECT_RECLAIM |
                                   __GFP_KSWAPD_RECLAIM | __GFP_NOWARN | __GFP_RETRY_MAYFAIL | __GFP_NOFAIL |
                                   __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC;

void vmap_area_busy_insert(vmap_area *va);
// Checks both trees and lists: order, links and subtree_max. Returns true
// when consistent; prints what is wrong otherwise.
bool vmap_area_trees_check();
// The deferred-free lists of vmalloc.cpp, set up with the range allocator.
void vfree_deferred_init();
// Flushes lazily freed ranges and handed-back block pages together with
// [start, end); with flush set the range is flushed even when nothing else is.
void vmap_unmap_aliases_range(unsigned long start, unsigned long end, bool flush);

// From the virtual-memory core: one page into a user mapping, and the
// marks of a mapping that neither grows nor goes into core dumps.
int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
void vma_mark_fixed_nodump(vm_area_struct *vma);
