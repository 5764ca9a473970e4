// The page allocator: allocation and free of page blocks, the wrappers
// around them, page fragments and the memory figures.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/mm.h>
#include <morvu/mem_switches.h>

// Internal allocation modes chosen from the flags.
#define AMODE_WMARK_MIN 0x00u
// The two low bits hold a number from 0 to 2, not separate flags. Compare them after masking with
// AMODE_WMARK_MASK: AMODE_WMARK_MIN is 0, so a bit test for it can never succeed, and ORing LOW
// with HIGH gives 3, which names no watermark.
#define AMODE_WMARK_LOW 0x01u
#define AMODE_WMARK_HIGH 0x02u
#define AMODE_WMARK_MASK 0x03u
#define AMODE_NO_WATERMARKS 0x04u
#define AMODE_OOM 0x08u
#define AMODE_HARDER 0x10u
#define AMODE_HIGH 0x20u
#define AMODE_CPUSET 0x40u
#define AMODE_KSWAPD 0x800u
// The equal values let these two bits pass from a gfp word into a mode with a plain mask, without
// a test for each. Renumbering either side alone stops the build here.
static_assert(AMODE_HIGH == __GFP_HIGH && AMODE_KSWAPD == __GFP_KSWAPD_RECLAIM);

// Free-path flags.
#define FPI_NONE 0u
#define FPI_TO_TAIL 2u

// The full mask less 0xcc0. One of the bits left out is 0x800, which the assertion above ties to
// __GFP_KSWAPD_RECLAIM, so a gfp word cut down with this mask no longer carries the kswapd
// request.
#define GFP_BOOT_MASK 0x7ff33fu
#define GFP_ALL_MASK 0x7fffffu
extern gfp_t gfp_allowed_mask;

// One word of bits, so node numbers must stay below its width: 64 on a 64-bit build.
struct nodemask_t {
    unsigned long bits[1];
};

using zonelist_t = zonelist;
// The part of a request that stays the same across attempts. freelist_get_page,
// alloc_direct_compact, highatomic_unreserve and kswapd_wake_all take it by const pointer, while
// order, gfp and mode travel as arguments of their own, so a caller can try again under another
// mode with the same record.
struct alloc_request {
    zonelist_t *zonelist;
    nodemask_t *nodemask;
    zoneref *preferred_zoneref;
    int migratetype;
    int highest_zoneidx;
    bool spread_dirty_pages;
};

struct frag_cache {
    void *va;
    // Sixteen bits are enough only because a cache block is at most PAGE_FRAG_CACHE_MAX_SIZE: with
    // 4096-byte pages order 3 gives 32768, but order 4 would give 65536, which wraps to 0 here and
    // in size. Raising the order means widening both fields.
    u16 offset;
    u16 size;
    u32 pagecnt_bias;
    bool pfmemalloc;
};
#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE 32768u

struct sysinfo_mem {
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    // Filled by swap_space_info, in pages.
    unsigned long totalswap;
    unsigned long freeswap;
};

// Both names are references into mem_auto_init, so a write through either changes that record.
// constinit has them bound at compile time, which makes them usable before any start-up code has
// run. page_standin.h declares the same names as plain bool objects, so one source file cannot
// include both headers.
inline constinit bool &init_on_alloc = mem_auto_init.alloc;
inline constinit bool &init_on_free = mem_auto_init.free;
// Non-zero when either is on.
inline unsigned mem_auto_init_any()
{
    // Reads both switches with one load, which relies on their being the first two bytes of
    // mem_auto_init. The value is good only for a test against zero: with just the first byte set
    // it is 0x0100 on a big-endian machine and 0x0001 on a little-endian one.
    u16 both;
    __builtin_memcpy(&both, &mem_auto_init, sizeof(both));
    return both;
}
extern int watermark_boost_factor;
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int lowmem_reserve_ratio[MAX_NR_ZONES];
extern int percpu_pagelist_fraction;
extern pcp_lists boot_pcp_set;

// Entry points.
page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
// Node 0 is the preferred node here and no node mask is given; a caller that wants another node
// uses __alloc_pages_nodemask itself.
inline page *alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages_nodemask(gfp, order, 0, nullptr); }
inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
void __free_pages(page *p, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
inline void __free_page(page *p) { __free_pages(p, 0); }
inline void free_page(unsigned long addr) { free_pages(addr, 0); }
void put_page(page *p);

page *freelist_get_page(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac);
// There is no order parameter, so pages go this way one at a time. A larger block needs a call
// that carries its order, such as pages_free_to_buddy, which also takes the FPI_ flags.
void page_free_to_pcp(page *p);
void page_list_free_to_pcp(list_head *list);
void pages_free_to_buddy(page *p, unsigned int order, unsigned int fpi);
void pages_free_core(page *p, unsigned int order);
void compound_page_free(page *p);
void split_page(page *p, unsigned int order);
void pcp_drain_local(zone *z);
void pcp_drain_all(zone *z);
unsigned long buddy_isolate_free_page(page *p, unsigned int order);
// The caller supplies the free count, which is signed while mark is unsigned: comparing the two
// directly would turn a negative count into a huge one. The two variants below take no count.
bool zone_watermark_check(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                          unsigned int mode, long free_pages);
bool zone_watermark_check_default(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                                  unsigned int mode);
bool zone_watermark_check_safe(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
unsigned long pageblock_flags_get(const page *p, unsigned long pfn, unsigned long mask);
// The new flags come before pfn, whereas pageblock_flags_get has pfn straight after the page. All
// these arguments are unsigned long, so a swapped pair compiles without complaint.
void pageblock_flags_set(page *p, unsigned long flags, unsigned long pfn, unsigned long mask);
void pageblock_type_set(page *p, int migratetype);
int pageblock_migratetype(const page *p);
unsigned long pageblock_free_pages_move(zone *z, page *p, int migratetype, int *num_movable);
int migratetype_fallback_find(buddy_free_area *area, unsigned int order, int migratetype,
                              bool only_stealable, bool *can_steal);
bool highatomic_unreserve(const alloc_request *ac, bool force);
void kswapd_wake_all(unsigned int order, gfp_t gfp, const alloc_request *ac);
void page_prep_after_alloc(page *p);
page *pageblock_first_page_in_zone(unsigned long start_pfn, unsigned long end_pfn, zone *z);
void zone_contiguity_check(zone *z);
bool gfp_may_use_reserves(gfp_t gfp);
bool alloc_fault_inject(gfp_t gfp, unsigned int order);
int gfp_migratetype(gfp_t gfp);
int gfp_highest_zone(gfp_t gfp);

// Slow path and its report.
__printf(3, 4) void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...);
void free_areas_report(unsigned int filter, nodemask_t *nodemask);
page *alloc_direct_compact(gfp_t gfp, unsigned int order, unsigned int mode, const alloc_request *ac,
                           int prio, int *compact_result);

// Wrappers, fragments, zonelists, figures.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
// The result is an address, not a descriptor, so it goes back through free_page and not
// __free_page.
unsigned long get_zeroed_page(gfp_t gfp);
void *alloc_pages_exact(size_t size, gfp_t gfp);
void *alloc_pages_exact_node(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void *addr, size_t size);
// Needs the order as well as the size because the two seldom agree: 20480 bytes fill 5 pages of
// 4096, but the smallest block that holds them is order 3, 8 pages, which leaves 3 over.
void *exact_alloc_trim(unsigned long addr, unsigned int order, size_t size);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
unsigned long reserved_area_free(void *start, void *end, int poison, const char *name);
void *page_frag_alloc(frag_cache *nc, unsigned int fragsz, gfp_t gfp);
// Takes the address alone, so whoever frees a fragment need not know which frag_cache it came
// from.
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *p, unsigned int count);
void zonelists_build_all(pglist_data *pgdat);
void zonelists_rebuild(pglist_data *pgdat);
void zonelists_boot_build();
void zonelist_build_node(pglist_data *pgdat);
unsigned long zones_free_above_high(int highest_zoneidx);
unsigned long nr_free_buffer_pages();
void si_meminfo(sysinfo_mem *info);
long si_mem_available();
// count is signed, so one call serves for adding pages and for taking them away.
void adjust_managed_page_count(page *p, long count);
unsigned int get_order(unsigned long size);

// Watermarks, reserves and per-CPU list sizing.
int wmark_min_init();
void zone_watermarks_setup();
void lowmem_reserve_setup();
void totalreserve_recompute();
int zone_pcp_batch_size(zone *z);
void pcp_high_batch_set(zone *z, pcp_lists *pcp);
void zone_pcp_setup(zone *z);
void pcp_setup_all();
void zone_pcp_refresh(zone *z);
void zone_pcp_follow_managed(zone *z);
struct sysctl_entry;
// The four handlers share one signature, so a single function pointer type can hold any of them;
// change them together.
int vm_min_free_kbytes_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos);
int vm_watermark_scale_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos);
int vm_lowmem_ratio_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos);
int vm_pcp_fraction_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos);

// The hand-over of the free early memory; returns the pages given.
unsigned long memblock_release_to_buddy();

// Zone and memory-map set-up.
void free_area_setup(unsigned long *max_zone_pfn);
void node_free_area_init(int nid);
void memmap_init_ranges();
void memmap_zone_init(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
                      int context, void *altmap, int migratetype);
// The bounds are physical byte addresses, not the frame numbers that pfn_range_absent takes.
void boot_pages_reserve(phys_addr_t start, phys_addr_t end);
void memory_summary_print(const char *str);
void zones_contiguity_init();
void page_alloc_hotplug_setup();
int mm_kobject_init();
// /sys/kernel/mm, for the memory subsystems' own directories.
extern struct kobject *mm_kobj;
unsigned long lowest_memory_pfn();
void node_pfn_range(int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long pfn_range_absent(int nid, unsigned long start_pfn, unsigned long end_pfn);
// Shift and mask come back through pointers beside the table. A mask reaches every bucket only
// when their number is a power of two: 4096 buckets go with shift 12 and mask 4095.
void *large_hash_table_alloc(const char *name, unsigned long bucketsize, unsigned long numentries,
                             int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                             unsigned long low_limit, unsigned long high_limit);
// Separate bits, to be ORed into the flags argument above.
#define HASH_EARLY 0x1
#define HASH_SMALL 0x2
#define HASH_ZERO 0x4
extern int movable_zone;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
void mm_init_reset_options(); // back to no "kernelcore"/"movablecore"
int mm_kernelcore_option(char *p);
int mm_movablecore_option(char *p);
int mm_init_on_alloc_option(char *p);
int mm_init_on_free_option(char *p);
unsigned long mm_movable_start_pfn();
void bad_page_report(page *p, const char *reason);
void page_alloc_reports_reset(); // burst state of the bad-page report
