// The hand-over of the early memory map to the page allocator: reserved
// pages are marked, free ranges go over in the largest aligned blocks.
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/printk.h>

static bool managed_reset_done __initdata;

unsigned long __init memblock_release_to_buddy()
{
    if (!managed_reset_done) {
        for_each_zone(z) z->managed_pages = 0;
        managed_reset_done = true;
    }
    memblock_clear_hotplug(0, PHYS_ADDR_MAX);
    for (u32 i = 0; i < memblock.reserved.count; i++) {
        const memblock_region &r = memblock.reserved.regions[i];
        if (r.size)
            boot_pages_reserve(r.base, (phys_addr_t)min<u64>((u64)r.base + r.size, PHYS_ADDR_MAX));
    }
    unsigned long count = 0;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end) {
        unsigned long first = PFN_UP((u64)start);
        unsigned long last = min<unsigned long>((unsigned long)((u64)end >> PAGE_SHIFT), max_mapnr);
        while (first < last) {
            unsigned int order = first ? min<unsigned int>((unsigned)__builtin_ctzl(first), MAX_ORDER - 1)
                                       : MAX_ORDER - 1;
            while (first + (1ul << order) > last)
                order--;
            pages_free_core(pfn_to_page(first), order);
            count += 1ul << order;
            first += 1ul << order;
        }
    }
    _totalram_pages += count;
    return count;
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug) {
        phys_addr_t end = base + size - 1;
        pr_info("%s: [%pa-%pa] %pS\n", "__memblock_free_late", &base, &end, __builtin_return_address(0));
    }
    unsigned long first = PFN_UP((u64)base);
    unsigned long last = (unsigned long)(((u64)base + size) >> PAGE_SHIFT);
    for (unsigned long pfn = first; pfn < last; pfn++) {
        pages_free_core(pfn_to_page(pfn), 0);
        _totalram_pages++;
    }
}

// Test fixtures set the memory map up more than once.
void memblock_release_reset() { managed_reset_done = false; }
