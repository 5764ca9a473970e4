// Page allocator interfaces used by the pool allocators until the page
// allocator is merged; the names and signatures are its own. A page handle
// here is the page's own kernel address; nothing outside the stand-ins may
// look inside a page record.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

struct page;

// Zero memory on allocation / on free (boot options).
extern bool init_on_alloc;
extern bool init_on_free;
extern unsigned long _totalram_pages;

page *alloc_pages(gfp_t gfp, unsigned int order);
void __free_pages(page *p, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void *page_address(const page *p);
page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const page *p);
page *pfn_to_page(unsigned long pfn);
unsigned int get_order(unsigned long size);
