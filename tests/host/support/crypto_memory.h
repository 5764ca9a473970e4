// 64 MB of "physical" memory for programs outside the test fixtures (fuzz
// targets, host tools): the early map, then the page allocator over it.
#pragma once
#include <sys/mman.h>
#include <cstdlib>
#include "host_names.h"
#include "seam.h"
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>

inline void crypto_memory_setup()
{
    constexpr size_t size = 64ul << 20;
    void *buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (buf == MAP_FAILED)
        abort();
    seam_page_offset = reinterpret_cast<unsigned long>(buf);
    memblock_virt_base = seam_page_offset;
    memblock_add(0, (phys_addr_t)size);
    memblock_reserve(0, 1 << 20);
    unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
    free_area_setup(max_zone_pfn);
    zonelists_build_all(nullptr);
    memblock_release_to_buddy();
    pcp_setup_all();
    wmark_min_init();
}
