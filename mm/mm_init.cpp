// Zone and memory-map set-up at start-up: zone ranges and the Movable zone,
// node and zone sizes, the descriptor array, pageblock flags, the memory
// summary and the large hash tables.
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/kstrtox.h>
#include <morvu/parser.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include "page_alloc_services.h"

// Turns the boot memory ranges into a node ready for the page allocator. free_area_setup derives
// the zone limits, find_zone_movable_pfns places the Movable zone from the boot options,
// node_free_area_init sizes the zones and allocates the descriptor array and pageblock flags, and
// memmap_init_ranges then fills in the descriptors. These steps share the static zone limits, the
// Movable start and the page totals, so the order matters: options first, then free_area_setup,
// then page reservation and hash tables. The remainder prints the memory summary and registers a
// hotplug callback and the mm kobject.
struct kernel_sections {
    unsigned long stext, etext, sdata, edata, start_rodata, end_rodata;
    unsigned long init_begin, init_end, sinittext, einittext, bss_start, bss_stop;
};
void arch_kernel_sections(kernel_sections *ks);
void *__vmalloc(unsigned long size, gfp_t gfp);

static const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

// Half-open frame ranges, lowest included and highest excluded. The Movable entry stays 0 to 0, so
// zone_range_in_node yields an empty Movable zone unless zone_movable_pfn is set.
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
// First frame of the Movable zone, or 0 when there is none. Each reader here treats 0 as "no such
// zone".
static unsigned long zone_movable_pfn __initdata;
static unsigned long required_kernelcore __initdata;
static unsigned long required_kernelcore_percent __initdata;
static unsigned long required_movablecore __initdata;
static unsigned long required_movablecore_percent __initdata;
static bool mirrored_kernelcore __initdata;
static unsigned long dma_reserve __initdata;
static unsigned long highest_memmap_pfn;
// Index of the zone whose upper frames the Movable zone takes over: the highest other zone with a
// non-empty range.
int movable_zone;
// Both totals grow by addition in node_free_area_init, so they must be zero before it runs.
// large_hash_table_alloc sizes its tables from them.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;

// Drops option values already parsed, so it has to run before the boot options are handled, not
// after.
void mm_init_reset_options()
{
    required_kernelcore = required_kernelcore_percent = 0;
    required_movablecore = required_movablecore_percent = 0;
    mirrored_kernelcore = false;
    zone_movable_pfn = 0;
    nr_kernel_pages = nr_all_pages = 0;
}

unsigned long mm_movable_start_pfn() { return zone_movable_pfn; }

// ---------------------------------------------------------------------------
// Boot options

static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
    // An option given without a value arrives as a null pointer.
    if (!p)
        return -EINVAL;
    char *endptr;
    // This first parse finds the character after the number. On '%' the number is a percentage;
    // otherwise memparse reads the text again to honour a size suffix. With 4 KB pages, "512M"
    // becomes 131072 pages, while "25%" stores 25.
    unsigned long long coremem = simple_strtoull(p, &endptr, 0);
    if (*endptr == '%') {
        WARN_ON(coremem > 100);
        *percent = (unsigned long)coremem;
    } else {
        // A size clears the percentage so that a later size overrides an earlier percentage. The
        // reverse needs no clearing, because find_zone_movable_pfns recomputes the page count
        // whenever a percentage is set.
        coremem = memparse(p, &p);
        u64 pages = coremem >> PAGE_SHIFT;
        WARN_ON(pages > U32_MAX);
        *core = (unsigned long)pages;
        *percent = 0;
    }
    return 0;
}

int __init mm_kernelcore_option(char *p)
{
    if (p && option_list_contains(p, "mirror")) {
        // This flag outranks the sizes: find_zone_movable_pfns tests it first and then ignores
        // them.
        mirrored_kernelcore = true;
        return 0;
    }
    return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}

int __init mm_movablecore_option(char *p)
{
    return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}

static int __init init_on_switch(char *p, bool *key, const char *name)
{
    bool v;
    // Text that is not a boolean returns the parser's error and leaves *key as it was. The warning
    // below does not stop the change; the key is still set.
    int r = kstrtobool(p, &v);
    if (r)
        return r;
    if (!static_key_initialized)
        WARN(1, "%s(): static key '%pS' used before call to jump_label_init()", v ? "static_key_enable"
                                                                                 : "static_key_disable", key);
    (void)name;
    *key = v;
    return 0;
}

int __init mm_init_on_alloc_option(char *p) { return init_on_switch(p, &init_on_alloc, "init_on_alloc"); }
int __init mm_init_on_free_option(char *p) { return init_on_switch(p, &init_on_free, "init_on_free"); }

early_boot_option("kernelcore", mm_kernelcore_option);
early_boot_option("movablecore", mm_movablecore_option);
early_boot_option("init_on_alloc", mm_init_on_alloc_option);
early_boot_option("init_on_free", mm_init_on_free_option);

// ---------------------------------------------------------------------------
// Memory ranges

template <typename F>
static void for_each_mem_pfn_range(F fn)
{
    // The position -1 both starts the walk and marks its end. The callback gets a half-open frame
    // range and returns true to stop early.
    int pos = -1;
    for (;;) {
        unsigned long s, e;
        int nid;
        memblock_next_pfn_range(&pos, NUMA_NO_NODE, &s, &e, &nid);
        if (pos == -1)
            return;
        if (fn(s, e, nid))
            return;
    }
}

unsigned long __init lowest_memory_pfn()
{
    // All ones means that no range was seen; it is turned into 0 so that callers never start from
    // an absurd frame number.
    unsigned long min_pfn = ~0ul;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long, int) {
        min_pfn = min(min_pfn, s);
        return false;
    });
    return min_pfn == ~0ul ? 0 : min_pfn;
}

// Gives the hull of all ranges, holes included; pfn_range_absent counts the holes. The node number
// is ignored, and no memory at all gives 0 to 0.
void __init node_pfn_range(int, unsigned long *start_pfn, unsigned long *end_pfn)
{
    *start_pfn = ~0ul;
    *end_pfn = 0;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int) {
        *start_pfn = min(*start_pfn, s);
        *end_pfn = max(*end_pfn, e);
        return false;
    });
    if (*start_pfn == ~0ul)
        *start_pfn = 0;
}

unsigned long __init pfn_range_absent(int, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
    // Starts with the whole span and subtracts what memory covers. For ranges 1-159 and 256-32768,
    // ends excluded, the span 1-32768 has 32767 frames, less 158 and 32512, which leaves 97
    // absent.
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int) {
        // A range wholly outside the window has both ends clamped to the same edge, so it
        // subtracts nothing.
        s = clamp(s, range_start_pfn, range_end_pfn);
        e = clamp(e, range_start_pfn, range_end_pfn);
        nr_absent -= e - s;
        return false;
    });
    return nr_absent;
}

static bool __init zone_order_descending() { return false; }

static void __init find_zone_movable_pfns()
{
    unsigned long totalpages = 0;
    unsigned long usable_startpfn;
    unsigned long start_pfn, end_pfn;
    node_pfn_range(0, &start_pfn, &end_pfn);

    // movable_zone is chosen before any early exit, so it is set even when no Movable zone is
    // made.
    for (int zi = MAX_NR_ZONES - 1; zi >= 0; zi--) {
        if (zi == ZONE_MOVABLE)
            continue;
        if (arch_zone_highest_possible_pfn[zi] > arch_zone_lowest_possible_pfn[zi]) {
            movable_zone = zi;
            break;
        }
    }
    if (mirrored_kernelcore) {
        // Nothing here marks memory mirrored.
        pr_warn("This configuration results in unmirrored kernel memory.\n");
        goto out2;
    }
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int) {
        totalpages += e - s;
        return false;
    });
    if (required_kernelcore_percent)
        required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
    if (required_movablecore_percent)
        required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;
    if (required_movablecore) {
        // A movable size is restated as a kernel size, and the larger demand wins. With 1024-page
        // blocks, 30000 movable pages out of 100000 round up to 30720, so the kernel gets at least
        // 69280.
        required_movablecore = roundup(required_movablecore, pageblock_nr_pages);
        required_movablecore = min(totalpages, required_movablecore);
        unsigned long corepages = totalpages - required_movablecore;
        required_kernelcore = max(required_kernelcore, corepages);
    }
    // Without a request, or when the kernel needs all memory, zone_movable_pfn keeps the 0 that
    // free_area_setup gave it.
    if (!required_kernelcore || required_kernelcore >= totalpages)
        return;
    usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
    {
        unsigned long kernelcore_remaining = required_kernelcore;
        // Fills the kernel's quota from the lowest frames up; Movable starts where it runs out.
        // With a quota of 20000 and ranges 0-16384 and 20480-65536, the first range gives 16384,
        // the second the other 3616, and Movable starts at 24096.
        for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int) {
            s = max(s, zone_movable_pfn);
            if (s >= e)
                return false;
            // Frames below movable_zone can serve the kernel alone, so they count against the
            // quota in full. A range lying entirely below just pushes the Movable start to its
            // end.
            if (s < usable_startpfn) {
                unsigned long kernel_pages = min(e, usable_startpfn) - s;
                kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
                required_kernelcore -= min(kernel_pages, required_kernelcore);
                if (e <= usable_startpfn) {
                    zone_movable_pfn = e;
                    return false;
                }
                s = usable_startpfn;
            }
            unsigned long size_pages = min(e - s, kernelcore_remaining);
            zone_movable_pfn = s + size_pages;
            required_kernelcore -= min(required_kernelcore, size_pages);
            kernelcore_remaining -= size_pages;
            return kernelcore_remaining == 0;
        });
    }
out2:
    // A pageblock has one migrate type and must not straddle two zones, so the start is rounded
    // up. If that reaches the end of memory, nothing is left and the zone is dropped.
    zone_movable_pfn = roundup(zone_movable_pfn, pageblock_nr_pages);
    if (zone_movable_pfn >= end_pfn)
        zone_movable_pfn = 0;
}

static void __init zone_range_in_node(int zone_type, unsigned long node_start_pfn, unsigned long node_end_pfn,
                                      unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
    unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
    *zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
    *zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
    // The Movable zone overlays movable_zone instead of having limits of its own. A zone that
    // straddles the mark is cut there, and one that starts at or above it becomes empty, so no
    // frame belongs to two zones.
    if (zone_movable_pfn) {
        if (zone_type == ZONE_MOVABLE) {
            *zone_start_pfn = zone_movable_pfn;
            *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
        } else if (*zone_start_pfn < zone_movable_pfn && *zone_end_pfn > zone_movable_pfn) {
            *zone_end_pfn = zone_movable_pfn;
        } else if (*zone_start_pfn >= zone_movable_pfn) {
            *zone_start_pfn = *zone_end_pfn;
        }
    }
}

static void __init calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn,
                                             unsigned long node_end_pfn)
{
    unsigned long totalpages = 0, realtotalpages = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = pgdat->node_zones + i;
        unsigned long zs, ze, size = 0, absent = 0;
        zone_range_in_node(i, node_start_pfn, node_end_pfn, &zs, &ze);
        // Spanned pages include holes and present pages do not. A zone without frames is recorded
        // with start 0 and size 0, which later loops use to skip it.
        if (!(ze < node_start_pfn || zs > node_end_pfn) && ze > zs) {
            ze = min(ze, node_end_pfn);
            zs = max(zs, node_start_pfn);
            size = ze - zs;
            absent = pfn_range_absent(0, zs, ze);
        }
        z->zone_start_pfn = size ? zs : 0;
        z->spanned_pages = size;
        z->present_pages = size - absent;
        totalpages += size;
        realtotalpages += size - absent;
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

static void __init mem_map_alloc(pglist_data *pgdat)
{
    if (!pgdat->node_spanned_pages)
        return;
    // Rounded out to whole blocks of the largest order, so that looking up a buddy's descriptor
    // stays inside the array. With 1024-page blocks, frames 1500 to 5000 get descriptors for 1024
    // to 5120, and node_mem_map points 476 entries in.
    unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
    unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages, MAX_ORDER_NR_PAGES);
    unsigned long size = (end - start) * sizeof(page);
    auto *map = static_cast<page *>(memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, pgdat->node_id));
    if (!map)
        panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, pgdat->node_id);
    pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
    // Every user indexes mem_map by frame number.
    mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
    max_mapnr = end;
}

static unsigned long __init usemap_size(unsigned long zone_start_pfn, unsigned long zonesize)
{
    // The offset of the zone's start inside its first pageblock is added first, since a zone that
    // starts mid-block touches one more block. With 1024-page blocks of 4 bits each, a start of
    // 1536 and 1000 pages give 1512, hence 2 blocks, 8 bits, and 4 bytes after rounding to 32
    // bits.
    unsigned long usemapsize = (zone_start_pfn & (pageblock_nr_pages - 1)) + zonesize;
    usemapsize = roundup(usemapsize, pageblock_nr_pages) >> pageblock_order;
    usemapsize *= NR_PAGEBLOCK_BITS;
    return roundup(usemapsize, 32ul) / 8;
}

static void __init zone_free_lists_init(zone *z, unsigned long zone_start_pfn)
{
    pglist_data *pgdat = z->node;
    int zid = zone_idx(z);
    // nr_zones ends one past the highest zone that spans frames. zone_idx works from the zone's
    // node, which the caller has to set beforehand.
    if (zid + 1 > pgdat->nr_zones)
        pgdat->nr_zones = zid + 1;
    z->zone_start_pfn = zone_start_pfn;
    for (auto &area : z->free_area) {
        for (auto &l : area.free_list)
            INIT_LIST_HEAD(&l);
        area.nr_free = 0;
    }
    z->initialized = 1;
}

void __init node_free_area_init(int nid)
{
    pglist_data *pgdat = NODE_DATA(nid);
    unsigned long start_pfn, end_pfn;
    // Expects an untouched node: nr_zones is only ever raised, so a stale value would survive.
    WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);
    node_pfn_range(nid, &start_pfn, &end_pfn);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = start_pfn;
    pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (u64)start_pfn << PAGE_SHIFT,
            end_pfn ? ((u64)end_pfn << PAGE_SHIFT) - 1 : 0);
    // The sizes have to be known before mem_map_alloc, which allocates from node_spanned_pages and
    // does nothing when that is 0.
    calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    mem_map_alloc(pgdat);
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zone *z = pgdat->node_zones + j;
        unsigned long size = z->spanned_pages;
        unsigned long freesize = z->present_pages;
        // The descriptors occupy memory themselves, so their pages are taken off the zone's
        // managed count. With a 32-byte descriptor, 32768 spanned pages cost 1 MB, or 256 pages.
        // Holes are charged too, as the array covers them.
        unsigned long memmap_pages = PAGE_ALIGN(size * sizeof(page)) >> PAGE_SHIFT;
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
        } else {
            pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
        }
        if (j == 0 && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
        }
        nr_kernel_pages += freesize;
        nr_all_pages += freesize;
        z->managed_pages = freesize;
        z->node = pgdat;
        z->name = zone_names[j];
        spin_lock_init(&z->lock);
        z->pcp = &boot_pcp_set;
        if (z->present_pages)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone_names[j], z->present_pages,
                   (unsigned)zone_pcp_batch_size(z));
        // A zone that spans nothing gets neither pageblock flags nor initialised free lists.
        if (!size)
            continue;
        unsigned long usemap = usemap_size(z->zone_start_pfn, size);
        z->pageblock_flags = static_cast<u32 *>(memblock_alloc_try_nid(usemap, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid));
        if (!z->pageblock_flags)
            panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)usemap,
                  zone_names[j], nid);
        zone_free_lists_init(z, z->zone_start_pfn);
    }
}

// Overwrites the whole flags word, so pages must be reserved after this, not before. The reference
// count starts at 1: a page counts as in use until it is released to the free lists.
void __init memmap_zone_init(unsigned long size, int, unsigned long zone, unsigned long start_pfn, int context,
                             void *, int migratetype)
{
    unsigned long end_pfn = start_pfn + size;
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        page *p = pfn_to_page(pfn);
        p->flags = zone << PAGE_ZONE_SHIFT;
        set_page_count(p, 1);
        atomic_set(&p->_mapcount, -1);
        p->mapping = nullptr;
        p->index = 0;
        p->private_ = 0;
        p->mem_cgroup = nullptr;
        INIT_LIST_HEAD(&p->lru);
        if (context)
            SetPageReserved(p);
        // The type is set once per block, at its first frame. A block whose first frame lies
        // outside this range gets no type from this call.
        if (!(pfn & (pageblock_nr_pages - 1))) {
            pageblock_type_set(p, migratetype);
            cond_resched();
        }
    }
}

void __init memmap_init_ranges()
{
    // Each memory range is cut to each populated zone, so descriptors for holes are not
    // initialised here.
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int) {
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            zone *z = &contig_page_data.node_zones[j];
            if (!populated_zone(z))
                continue;
            unsigned long zs = max(s, z->zone_start_pfn);
            unsigned long ze = min(e, zone_end_pfn(z));
            if (zs < ze)
                memmap_zone_init(ze - zs, 0, (unsigned long)j, zs, 0, nullptr, MIGRATE_MOVABLE);
        }
        return false;
    });
}

void __init free_area_setup(unsigned long *max_zone_pfn)
{
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    unsigned long start_pfn = lowest_memory_pfn();
    (void)zone_order_descending();
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        // Zones abut: each begins where the one before ended. A limit below the running start is
        // raised to it, which makes the zone empty rather than negative.
        unsigned long end_pfn = max(max_zone_pfn[i], start_pfn);
        arch_zone_lowest_possible_pfn[i] = start_pfn;
        arch_zone_highest_possible_pfn[i] = end_pfn;
        start_pfn = end_pfn;
    }
    zone_movable_pfn = 0;
    find_zone_movable_pfns();

    pr_info("Zone ranges:\n");
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        pr_info("  %-8s ", zone_names[i]);
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            pr_cont("empty\n");
        else
            pr_cont("[mem %#018Lx-%#018Lx]\n", (u64)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                    ((u64)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }
    pr_info("Movable zone start for each node\n");
    if (zone_movable_pfn)
        pr_info("  Node %d: %#018Lx\n", 0, (u64)zone_movable_pfn << PAGE_SHIFT);
    pr_info("Early memory node ranges\n");
    for_each_mem_pfn_range([&](unsigned long s, unsigned long e, int nid) {
        pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, (u64)s << PAGE_SHIFT, ((u64)e << PAGE_SHIFT) - 1);
        return false;
    });
    node_free_area_init(0);
    contig_page_data.has_memory = contig_page_data.node_present_pages != 0;
    memmap_init_ranges();
}

void __init boot_pages_reserve(phys_addr_t start, phys_addr_t end)
{
    // Rounds outwards, so a partly covered page is reserved whole: bytes 0x1800 to 0x3100 reserve
    // frames 1, 2 and 3. Widening the end keeps the round-up from wrapping at the top of the
    // address range.
    unsigned long start_pfn = PFN_DOWN(start);
    unsigned long end_pfn = PFN_UP((u64)end);
    for (; start_pfn < end_pfn; start_pfn++) {
        if (start_pfn >= max_mapnr)
            break;
        page *p = pfn_to_page(start_pfn);
        INIT_LIST_HEAD(&p->lru);
        SetPageReserved(p);
    }
}

// Takes a nested section out of the one that holds it, so that no byte is reported twice. The size
// test keeps the unsigned subtraction from wrapping.
static void adj_init_size(unsigned long start, unsigned long end, unsigned long *size, unsigned long pos,
                          unsigned long adj)
{
    if (start <= pos && pos < end && *size > adj)
        *size -= adj;
}

void __init memory_summary_print(const char *str)
{
    kernel_sections ks;
    arch_kernel_sections(&ks);
    unsigned long physpages = contig_page_data.node_present_pages;
    unsigned long codesize = ks.etext - ks.stext;
    unsigned long datasize = ks.edata - ks.sdata;
    unsigned long rosize = ks.end_rodata - ks.start_rodata;
    unsigned long bss_size = ks.bss_stop - ks.bss_start;
    unsigned long init_data_size = ks.init_end - ks.init_begin;
    unsigned long init_code_size = ks.einittext - ks.sinittext;
    // The order matters: init data loses the init code first, and the reduced figure is what the
    // data size is then corrected by.
    adj_init_size(ks.init_begin, ks.init_end, &init_data_size, ks.sinittext, init_code_size);
    adj_init_size(ks.stext, ks.etext, &codesize, ks.sinittext, init_code_size);
    adj_init_size(ks.sdata, ks.edata, &datasize, ks.init_begin, init_data_size);
    adj_init_size(ks.stext, ks.etext, &codesize, ks.start_rodata, rosize);
    adj_init_size(ks.sdata, ks.edata, &datasize, ks.start_rodata, rosize);
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved%s%s)\n",
            (unsigned long)global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10),
            physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10, rosize >> 10,
            (init_data_size + init_code_size) >> 10, bss_size >> 10,
            (physpages - _totalram_pages) << (PAGE_SHIFT - 10), 0ul, str ? ", " : "", str ? str : "");
}

void *__init large_hash_table_alloc(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                                    int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                                    unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;
    bool virt = false;
    // Without a requested count the table scales with memory, one bucket per 2^scale bytes. With 4
    // KB pages, 32768 pages and a scale of 14, the count is shifted right by 2 to 8192 buckets,
    // one per 16 KB.
    if (!numentries) {
        numentries = nr_kernel_pages;
        numentries = roundup(numentries, (1ul << 20) / PAGE_SIZE);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        // Here *hash_shift is an input, the smallest table wanted, so the pointer must not be null
        // with HASH_SMALL even though it is optional otherwise.
        if (flags & HASH_SMALL) {
            WARN_ON(!(flags & HASH_EARLY));
            if (!(numentries >> *hash_shift))
                numentries = 1ul << *hash_shift;
        } else if (numentries * bucketsize < PAGE_SIZE) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    numentries = mm_roundup_pow2(numentries);
    // A limit of 0 means one sixteenth of memory: with 32768 pages of 4 KB and 4-byte buckets, 8
    // MB or 2097152 buckets.
    if (max == 0)
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
    max = min(max, 0x80000000ULL);
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;
    log2qty = (unsigned long)mm_ilog2(numentries);
    gfp_t gfp = GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0);
    // On failure the bucket count is halved and the allocation retried, until a table of a page or
    // less has failed too; then start-up panics. The shift and mask reported below come from the
    // size actually obtained.
    do {
        virt = false;
        size = bucketsize << log2qty;
        // Early tables come from memblock. Later ones use contiguous pages, or __vmalloc when the
        // size exceeds what the page allocator hands out in one block.
        if (flags & HASH_EARLY) {
            if (flags & HASH_ZERO)
                table = memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
            else
                table = memblock_alloc_try_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
        } else if (get_order(size) >= MAX_ORDER) {
            table = __vmalloc(size, gfp);
            virt = true;
        } else {
            table = alloc_pages_exact(size, gfp);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1l << log2qty,
            mm_ilog2(size) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");
    if (hash_shift)
        *hash_shift = (unsigned int)log2qty;
    if (hash_mask)
        *hash_mask = (unsigned int)((1ul << log2qty) - 1);
    return table;
}

void __init zones_contiguity_init()
{
    for_each_populated_zone(z) zone_contiguity_check(z);
}


static int pcp_cpu_dead(unsigned int)
{
    pcp_drain_local(nullptr);
    return 0;
}

void __init page_alloc_hotplug_setup()
{
    // Registers a teardown callback alone, without running it for processors already up.
    int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC, "mm/page_alloc:dead", nullptr, pcp_cpu_dead);
    WARN_ON(ret < 0);
}

kobject *mm_kobj;

int __init mm_kobject_init()
{
    // mm_kobj stays null until this start-up call has run, and also if it fails.
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    if (!mm_kobj)
        return -ENOMEM;
    return 0;
}
postcore_startup_call(mm_kobject_init);
