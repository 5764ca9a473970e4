// Page blocks from a static arena until the page allocator exists. A page
// handle is the page's own address; blocks are aligned to their size.
#include <morvu/page_standin.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>

// Hands out blocks of pages from a fixed array, tracked by one flag per page. Allocation takes the
// first free run that starts at a multiple of its own length, and freeing clears the flags again,
// both with interrupts off. The conversion helpers are plain address arithmetic, because a page
// handle is the address of the page itself.
bool init_on_alloc;
bool init_on_free;

namespace {
constexpr unsigned long NR_PAGES = 256;
// Aligned to its full 256 pages, so an index that is a multiple of the block length also gives an
// address aligned to the block size.
alignas(PAGE_SIZE << 8) unsigned char arena[NR_PAGES * PAGE_SIZE];
bool used[NR_PAGES];
} // namespace

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    unsigned long n = 1UL << order;
    irq_save_guard guard;
    // Steps by whole blocks: order 2 tries pages 0, 4, 8 and so on. Order 9 needs 512 pages, so
    // the loop never runs and the result is 0.
    for (unsigned long i = 0; i + n <= NR_PAGES; i += n) {
        unsigned long j = 0;
        while (j < n && !used[i + j])
            j++;
        if (j < n)
            continue;
        for (j = 0; j < n; j++)
            used[i + j] = true;
        void *p = arena + i * PAGE_SIZE;
        if ((gfp & __GFP_ZERO) || init_on_alloc)
            memset(p, 0, n * PAGE_SIZE);
        return reinterpret_cast<unsigned long>(p);
    }
    return 0;
}

// The order must be the one used to allocate, because the block's length is not recorded. Address
// 0 is ignored, so a failed allocation may be passed back.
void free_pages(unsigned long addr, unsigned int order)
{
    if (!addr)
        return;
    unsigned long i = (addr - reinterpret_cast<unsigned long>(arena)) / PAGE_SIZE;
    irq_save_guard guard;
    for (unsigned long j = 0; j < (1UL << order) && i + j < NR_PAGES; j++)
        used[i + j] = false;
}

page *alloc_pages(gfp_t gfp, unsigned int order)
{
    return reinterpret_cast<page *>(__get_free_pages(gfp, order));
}

void __free_pages(page *p, unsigned int order) { free_pages(reinterpret_cast<unsigned long>(p), order); }
void *page_address(const page *p) { return const_cast<page *>(p); }
// Any address inside a page gives that page's handle, not the first page of its block.
page *virt_to_page(const void *addr) { return reinterpret_cast<page *>(reinterpret_cast<uintptr_t>(addr) & PAGE_MASK); }
unsigned long page_to_pfn(const page *p) { return reinterpret_cast<uintptr_t>(p) >> PAGE_SHIFT; }
page *pfn_to_page(unsigned long pfn) { return reinterpret_cast<page *>(pfn << PAGE_SHIFT); }

// The smallest order that holds size bytes: 4096 gives 0, 4097 gives 1, and 0 also gives 0.
unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

unsigned long _totalram_pages = NR_PAGES;
long total_swap_pages;

unsigned long get_zeroed_page(gfp_t gfp)
{
    return __get_free_pages(gfp | __GFP_ZERO, 0);
}
