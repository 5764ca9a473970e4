// Swap areas: the record of each area, the slot counts and allocation, the
// swap cache keyed by swap entry, and page I/O to the area's device.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/plist.h>
#include <morvu/rbtree.h>
#include <morvu/gfp.h>
#include <morvu/swapops.h>
#include <morvu/swap_count.h>
#include <morvu/workqueue.h>
#include <morvu/mm.h>

#ifndef __user
#define __user
#endif

struct page;
struct file;
struct block_device;
struct address_space;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;
struct bio;
struct sysinfo_mem;
struct mm_struct;

// Flag bits of swap_info::flags.
constexpr u32 SWP_IN_USE = 0x1;
constexpr u32 SWP_WRITEOK = 0x2;
constexpr u32 SWP_CAN_DISCARD = 0x4;
constexpr u32 SWP_NONROTATIONAL = 0x10;
constexpr u32 SWP_HAS_CONT_PAGES = 0x20;
constexpr u32 SWP_ON_BLOCKDEV = 0x40;
constexpr u32 SWP_FS_ACTIVATED = 0x80;
constexpr u32 SWP_THROUGH_FS = 0x100;
constexpr u32 SWP_DISCARD_AREA_ONCE = 0x200;
constexpr u32 SWP_DISCARD_FREED_CLUSTERS = 0x400;
constexpr u32 SWP_STABLE_PAGES = 0x800;
constexpr u32 SWP_SYNC_IO = 0x1000;
constexpr u32 SWP_LIVE = 0x2000;
constexpr u32 SWP_SCANNER_UNIT = 0x4000;

// swapon flags.
constexpr u32 SWAP_FLAG_PRIO_MASK = 0x7fff;
constexpr u32 SWAP_FLAG_PREFER = 0x8000;
constexpr u32 SWAP_FLAG_DISCARD = 0x10000;
constexpr u32 SWAP_FLAG_DISCARD_ONCE = 0x20000;
constexpr u32 SWAP_FLAG_DISCARD_PAGES = 0x40000;
constexpr u32 SWAP_FLAGS_VALID = 0x7ffff;

constexpr unsigned SWAP_AREA_TABLE_SIZE = 30;
constexpr unsigned SWAP_SPACE_SHIFT = 14;
constexpr unsigned long SWAP_SPACE_PAGES = 1ul << SWAP_SPACE_SHIFT;

// A run of slots on consecutive device blocks (page units).
struct swap_extent {
    rb_node rb;
    u32 start_slot;
    u32 nr_slots;
    u64 start_block;
};

struct swap_info {
    u32 flags;
    s16 prio;
    priority_list_node list; // on swap_active_list
    s8 type;
    u32 max;
    u8 *swap_map;
    u32 lowest_bit;
    u32 highest_bit;
    u32 pages;
    u32 inuse_pages;
    u32 cluster_next;
    u32 cluster_nr;
    rb_root extent_root;
    int nr_extents;
    block_device *bdev;
    file *swap_file;
    u32 old_block_size;
    priority_list_node avail; // on swap_avail_list
    // Continuation pages of the count map: one list per count-map page.
    list_head *cont_lists;
    // Non-rotational devices: one record per 256 slots, the free and
    // discard lists, and the cluster this (only) CPU allocates from.
    swap_cluster *cluster_info;
    swap_cluster_list free_clusters;
    swap_cluster_list discard_clusters;
    swap_cluster cpu_cluster;
    u32 cpu_cluster_next;
    // Where this CPU's scans start on a non-rotational area (cluster_next
    // serves rotating ones).
    u32 cpu_next_slot;
    work_item discard_work;
};

extern swap_info *swap_area_table[SWAP_AREA_TABLE_SIZE];
extern unsigned int swap_area_slots_used;
// Free slots of the enabled areas, and their usable slots.
extern long nr_swap_pages;
extern long total_swap_pages;
extern int swap_rotating_areas;

// Lookups.
swap_info *swap_entry_area(swap_entry entry);
swap_info *page_swap_area(page *pg);
swap_info *swap_info_get(swap_entry entry);
swap_info *get_swap_device(swap_entry entry);
inline void put_swap_device(swap_info *) {}

// Extents.
[[nodiscard]] int add_swap_extent(swap_info *sis, u32 start_slot, u32 nr_slots, u64 start_block);
swap_extent *swap_extent_lookup(swap_info *sis, u32 slot);
void swap_extents_destroy(swap_info *sis);

bool swap_has_active_area();
void swap_space_info(sysinfo_mem *info);
[[nodiscard]] int swap_area_unuse(unsigned int type);
long swapon_syscall(const char __user *path, int flags);
long swapoff_syscall(const char __user *path);
// More than half the swap is in use.
bool vm_swap_full();

// Counts and slots.
[[nodiscard]] int swap_duplicate(swap_entry entry);
[[nodiscard]] int swap_count_continuation_add(swap_entry entry, gfp_t gfp);
[[nodiscard]] int swap_entry_claim_cache(swap_entry entry);
void swap_entry_mark_shmem(swap_entry entry);
void swap_entry_free(swap_entry entry);
bool swap_entry_free_and_cache(swap_entry entry);
void swap_slot_release_cache_ref(page *pg, swap_entry entry);
int swap_entry_count(swap_entry entry);
int page_swap_count(page *pg);
bool swap_page_reuse_check(page *pg, int *total);
swap_entry swap_slot_get(page *pg);
int swap_get_slots(int n, swap_entry *out);
void swap_slot_free(swap_entry entry);
void swap_slots_release_batch(swap_entry *entries, int n);
// The slot cache: switched on by every successful swapon; swapoff keeps it
// off and drained while it empties an area.
void enable_swap_slots_cache();
void swap_slot_cache_disable_lock();
void swap_slot_cache_reenable_unlock();
void swap_mmlist_join(mm_struct *mm, mm_struct *from);

// The swap cache.
inline bool page_in_swap_cache(const page *pg)
{
    // Both flags in one test: the common page has only the first.
    constexpr unsigned long both = (1ul << PG_swapbacked) | (1ul << PG_owner_priv_1);
    return (pg->flags & both) == both;
}
[[nodiscard]] int swap_spaces_init(unsigned int type, unsigned long slots);
void swap_spaces_exit(unsigned int type);
address_space *swap_address_space_find(unsigned int type, unsigned long index);
address_space *swap_space_of(swap_entry entry);
[[nodiscard]] int swap_cache_add(page *pg, swap_entry entry, gfp_t gfp, void **shadowp);
void swap_cache_remove_page(page *pg, swap_entry entry, void *shadow);
void swap_cache_delete(page *pg);
int page_move_to_swap(page *pg);
page *swap_cache_lookup(swap_entry entry, vm_area_struct *vma, unsigned long addr);
void swap_cache_clear_shadows(unsigned int type, unsigned long first, unsigned long last);
bool swap_cache_try_drop(page *pg);
// Releases all n pages, each first losing its swap copy when unmapped.
void swap_cache_free_pages(page **pages, int n);
unsigned long swap_cache_total_pages();
page *swap_cache_get_or_create(swap_entry entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr,
                               bool *created);
page *swap_cache_read_async(swap_entry entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr,
                            bool poll = false);
page *swapin_readahead(swap_entry entry, gfp_t gfp, vm_fault *vmf);
// Read-ahead by address within the region (when no area rotates); the
// "vma_ra_enabled" file.
extern u8 swap_vma_readahead_enabled;
page *swap_cluster_readahead(swap_entry entry, gfp_t gfp, vm_fault *vmf);
void swap_cache_info_show();

// Page I/O.
[[nodiscard]] int swap_page_read(page *pg, bool synchronous);
int swap_page_write(page *pg, writeback_control *wbc);
int __swap_writepage(page *pg, writeback_control *wbc, void (*end_io)(bio *b));
u64 swap_page_sector(page *pg);
address_space *__page_file_mapping(page *pg);
unsigned long __page_file_index(page *pg);

// Start-up.
int swap_lists_init();
int swaps_proc_init();
