// Kernel virtual address space outside the linear map: ranges (vmap areas),
// vmalloc memory, mappings of page arrays and the kernel page-table work
// behind them.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/rbtree.h>
#include <morvu/list.h>
#include <morvu/llist.h>

struct page;
struct notifier_entry;
struct seq_file;
struct vm_area_struct;

// vm_area flags.
#define AREA_IOREMAP 0x1u
#define AREA_VMALLOC 0x2u
#define AREA_VMAP 0x4u
#define AREA_USER 0x8u
#define AREA_DMA_COHERENT 0x10u
#define AREA_PARTIAL 0x20u
#define AREA_GUARDLESS 0x40u
#define AREA_RESET_DIRECT 0x100u
#define AREA_OWNS_PAGE_ARRAY 0x200u

// Protection of vmalloc memory: present, accessed, dirty, rw.
#define VMALLOC_PROT 0x2du

// Largest mapping served from the 4 MB blocks.
#define VMAP_MAX_BLOCK_PAGES 32u

// A reserved range of kernel virtual space.
struct vm_area {
    vm_area *next; // early list only
    void *addr;
    unsigned long size; // bytes, guard page included unless AREA_GUARDLESS
    unsigned long flags;
    page **pages;
    unsigned int page_count;
    u32 phys_start;
    const void *caller;
};

// One busy or free range [start, end) of kernel virtual space.
struct vmap_area {
    unsigned long start;
    unsigned long end;
    rb_node tree_link;
    list_head list_link;
    union {
        unsigned long subtree_max; // free: largest free length below, itself included
        vm_area *area;             // busy
        llist_link purge_link;     // waiting for the lazy purge
    };
};

// Bounds of the vmalloc space: from the end of the linear map plus 16 MB
// (rounded down to 16 MB) up to the bottom of the I/O mapping region.
unsigned long vmalloc_base();
unsigned long vmalloc_limit();
bool addr_in_vmalloc_space(unsigned long addr);
bool is_vmalloc_addr(const void *addr);

// Ranges.
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp);
void vmap_area_free_lazily(vmap_area *va);
void vmap_purge();
void vm_unmap_aliases();
void *vmap_block_alloc(unsigned long size, gfp_t gfp);
void vmap_block_free(const void *addr, unsigned long size);
vm_area *vm_area_find_by_addr(const void *addr);
vmap_area *vmap_area_find(unsigned long addr);
int register_vmap_purge_notifier(notifier_entry *nb);
int unregister_vmap_purge_notifier(notifier_entry *nb);
void vmalloc_space_init();
void vm_area_place_early(vm_area *area, unsigned long align);
void vm_area_list_early(vm_area *area);

// Reserving and releasing areas.
vm_area *vm_area_reserve_node(unsigned long size, unsigned long align, unsigned long flags,
                              unsigned long start, unsigned long end, gfp_t gfp, const void *caller);
vm_area *vm_area_reserve_caller(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end, const void *caller);
vm_area *vm_area_reserve_range(unsigned long size, unsigned long flags);
vm_area *vm_area_detach(const void *addr);
void free_vm_area(vm_area *area);

// Kernel page-table work.
int vmap_pages_map(unsigned long addr, unsigned long size, u32 prot, page **pages);
void kernel_range_unmap(unsigned long addr, unsigned long size);
void kernel_range_unmap_flush(unsigned long addr, unsigned long size);
int ioremap_map_range(unsigned long addr, unsigned long end, phys_addr_t phys, u32 prot);

// Allocation and freeing.
extern long vmalloc_pages_total;
void *vmalloc_node_range_core(unsigned long size, unsigned long align, unsigned long start,
                              unsigned long end, gfp_t gfp, u32 prot, unsigned long area_flags,
                              int node, const void *caller);
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_node_sized(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller);
void vfree(const void *addr);
void vfree_deferred(const void *addr);
void vunmap(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, u32 prot);
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *addr, unsigned int count);
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long pgoff, unsigned long size);
int remap_vmalloc_range(vm_area_struct *vma, void *kaddr, unsigned long pgoff);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// The /proc/vmallocinfo listing: one record per busy range.
void *vmalloc_info_start(seq_file *m, loff_t *pos);
void *vmalloc_info_next(seq_file *m, void *v, loff_t *pos);
void vmalloc_info_stop(seq_file *m, void *v);
int vmalloc_info_show(seq_file *m, void *v);
struct seq_operations;
extern const seq_operations vmalloc_info_ops;
