// A fixture memory map for the page allocator: "physical" memory is a
// buffer of the test, described to the early memory map and handed over.
// Shared by the page allocator's tests and those of its users.
#pragma once
#include <sys/mman.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/init.h>

inline bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
inline int log_count(const char *s)
{
    std::string l = seam_log();
    int n = 0;
    for (size_t pos = 0; (pos = l.find(s, pos)) != std::string::npos; pos++)
        n++;
    return n;
}

void memblock_release_reset();

// The early memory map back to empty, mapped at the fixture's buffer.
inline void memblock_reset()
{
    memblock_virt_base = seam_page_offset;
    memset(memory_init_regions, 0, sizeof(memory_init_regions));
    memset(reserved_init_regions, 0, sizeof(reserved_init_regions));
    memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
    memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
    memblock.current_limit = PHYS_ADDR_MAX;
    memblock.bottom_up = false;
    memblock_can_resize = false;
}

struct pa_memory {
    void *buf = nullptr;
    size_t size = 0;

    // Sets up zones and free lists over 'mb' megabytes; 'options' runs
    // before the zones are sized (boot options).
    void setup(unsigned mb, void (*options)() = nullptr, bool pcp = true, bool wmarks = true)
    {
        size = (size_t)mb << 20;
        buf = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(buf, MAP_FAILED);
        seam_page_offset = reinterpret_cast<unsigned long>(buf);
        memset(&contig_page_data, 0, sizeof(contig_page_data));
        memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
        memset(vm_node_stat, 0, sizeof(vm_node_stat));
        memset(vm_event_states, 0, sizeof(vm_event_states));
        _totalram_pages = totalreserve_pages = 0;
        mem_map = nullptr;
        max_mapnr = 0;
        page_group_by_mobility_disabled = 0;
        min_free_kbytes = 1024;
        user_min_free_kbytes = -1;
        percpu_pagelist_fraction = 0;
        watermark_scale_factor = 10;
        lowmem_reserve_ratio[0] = 32;
        init_on_alloc = init_on_free = false;
        system_state = 0;
        gfp_allowed_mask = GFP_ALL_MASK;
        page_alloc_reports_reset();
        mm_init_reset_options();
        memblock_reset();
        memblock_release_reset();
        memblock_add(0, (phys_addr_t)size);
        memblock_reserve(0, 1 << 20); // the "kernel image"
        if (options)
            options();
        unsigned long max_zone_pfn[MAX_NR_ZONES] = {size >> PAGE_SHIFT, 0};
        free_area_setup(max_zone_pfn);
        zonelists_build_all(nullptr);
        memblock_release_to_buddy();
        if (pcp)
            pcp_setup_all();
        if (wmarks)
            wmark_min_init();
        seam_log_clear();
    }

    // The zones go with the memory: free lists into unmapped pages and the
    // counts of them would otherwise size the next case's dirty limits.
    ~pa_memory()
    {
        if (buf)
            munmap(buf, size);
        mem_map = nullptr;
        if (!buf)
            return;
        memset(&contig_page_data, 0, sizeof(contig_page_data));
        memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
        memset(vm_node_stat, 0, sizeof(vm_node_stat));
        _totalram_pages = totalreserve_pages = 0;
    }
};

inline zone *normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Free blocks per order, counted by walking the lists.
inline unsigned long list_blocks(zone *z, unsigned order)
{
    unsigned long n = 0;
    for (int t = 0; t < MIGRATE_TYPES; t++) {
        for (list_head *l = z->free_area[order].free_list[t].next; l != &z->free_area[order].free_list[t]; l = l->next)
            n++;
    }
    return n;
}

// Pages taken from the zone and not yet given back; the per-CPU lists are
// drained first so that freed pages count as free.
inline long pa_pages_in_use()
{
    zone *z = normal_zone();
    pcp_drain_local(z);
    return (long)zone_managed_pages(z) - zone_page_state(z, NR_FREE_PAGES);
}
