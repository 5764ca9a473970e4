// Page allocator and vmalloc interfaces used by the pool allocators until
// those subsystems land. A page handle here is the page's own kernel
// address; nothing outside the stand-ins may look inside a page record.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#endif
#define NUMA_NO_NODE (-1)

struct page;

// Zero memory on allocation / on free (boot options).
extern bool init_on_alloc;
extern bool init_on_free;

page *alloc_pages(gfp_t gfp, unsigned int order);
void __free_pages(page *p, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void *page_address(const page *p);
page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const page *p);
page *pfn_to_page(unsigned long pfn);
inline page *nth_page(page *p, unsigned long n) { return pfn_to_page(page_to_pfn(p) + n); }
inline unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

void *__vmalloc(unsigned long size, gfp_t gfp);
void *vmalloc_node_sized(unsigned long size, unsigned long align, gfp_t gfp, int node, const void *caller);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
bool is_vmalloc_addr(const void *addr);

// Memory figures for the overcommit policy.
unsigned long totalram_pages();
extern long total_swap_pages;

// Address spaces: the counters the accounting reads, and what the
// architecture's context switch needs.
struct mm_struct {
    unsigned long total_vm;
    unsigned long locked_vm;
    u32 *pgd = nullptr;
    unsigned long cpu_mask = 0;
    struct { int ctx_id; u32 active_count; } context = {-1, 0};
};

struct vm_area_struct {
    mm_struct *vm_mm = nullptr;
};

extern mm_struct init_mm;

// Kernel image layout: the read-only data section.
bool is_kernel_rodata(unsigned long addr);
