// Swap areas: swapon and swapoff, the extents from slots to device blocks,
// the priority lists, /proc/swaps, and the per-slot counts with their
// continuation pages and the slot allocator. Single processor without
// kernel preemption: the area "locks" are interrupt masking where slots are
// freed from interrupt context, nothing elsewhere; nothing below sleeps
// unless it says so.
#include <morvu/swapfile.h>
#include <morvu/memcontrol.h>
#include <morvu/blkdev.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/mm_fault.h>
#include <morvu/mmap.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/proc_fs.h>
#include <morvu/random.h>
#include <morvu/rmap.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/shmem_fs.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/task_mm.h>
#include <morvu/timer.h>
#include <morvu/vmalloc.h>
#include <morvu/writeback.h>
#include <asm/tlbflush.h>

// Brings swap areas up from a device or file, hands out and takes back their slots, and empties
// them again. swapon builds extents, slot map and clusters, then puts the area on both lists;
// swap_get_slots picks areas from the available list and marks slots in swap_map, where
// swap_entry_dup and swap_entry_put count users until swap_slots_release_batch clears the byte.
// The map, inuse_pages, nr_swap_pages and the two slot bounds must change together. swapoff first
// stops new allocation, then pulls the pages back into memory, and frees the structures once
// lookups and scans are done with them.
swap_info *swap_area_table[SWAP_AREA_TABLE_SIZE];
unsigned int swap_area_slots_used;
// Free slots not yet reserved by swap_get_slots. Goes below zero during swapoff: a lone area of
// 1000 slots with 300 in use leaves 700, and taking off all 1000 gives -300, which climbs back to
// 0 as the slots are released.
long nr_swap_pages;
long total_swap_pages;
int swap_rotating_areas;

// Sorted by negated priority, so the highest comes first. swap_avail_head holds just the areas
// that still have room, and its keys can differ.
static priority_list_head swap_active_list = {LIST_HEAD_INIT(swap_active_list.node_list)};
static priority_list_head *swap_avail_head;
static int swap_lowest_auto_prio;
static atomic_t swaps_event_count;
static DEFINE_MUTEX(swapon_lock);

// The kernel opens the area for reading and writing with large-file
// semantics (the processor's O_RDWR | O_LARGEFILE).
constexpr int swap_open_flags = 02 | 0200000;

static long free_swap() { return __atomic_load_n(&nr_swap_pages, __ATOMIC_RELAXED); }
static void free_swap_add(long n) { __atomic_add_fetch(&nr_swap_pages, n, __ATOMIC_RELAXED); }

bool vm_swap_full() { return free_swap() * 2 < total_swap_pages; }

// --- Lookups ------------------------------------------------------------------

swap_info *swap_entry_area(swap_entry entry)
{
    const unsigned type = swp_type(entry);
    // The acquire pairs with the release in swap_info_claim, which fills the table entry before it
    // raises the count.
    if (type >= __atomic_load_n(&swap_area_slots_used, __ATOMIC_ACQUIRE))
        return nullptr;
    return swap_area_table[type];
}

swap_info *page_swap_area(page *pg) { return swap_entry_area({(u32)pg->private_}); }

// For entries that must be in use: apart from the zero entry, a refusal is logged as an error.
// get_swap_device suits entries that may have gone stale, as it refuses an area that is not live
// without a message and does not look at the slot's byte.
swap_info *swap_info_get(swap_entry entry)
{
    if (!entry.val)
        return nullptr;
    swap_info *sis = swap_entry_area(entry);
    const char *why;
    if (!sis)
        why = "Bad swap file entry ";
    else if (!(sis->flags & SWP_IN_USE))
        why = "Unused swap file entry ";
    else if (swp_offset(entry) >= sis->max)
        why = "Bad swap offset entry ";
    else if (!sis->swap_map[swp_offset(entry)])
        why = "Unused swap offset entry ";
    else
        return sis;
    pr_err("swap_info_get: %s%08lx\n", why, (unsigned long)entry.val);
    return nullptr;
}

// Takes no reference. What keeps the area is that swapoff clears SWP_LIVE and then waits a grace
// period, so the result must not be relied on across a sleep unless something else, such as a used
// slot, holds the area.
swap_info *get_swap_device(swap_entry entry)
{
    if (!entry.val)
        return nullptr;
    swap_info *sis = swap_entry_area(entry);
    if (!sis) {
        pr_err("%s: %s%08lx\n", "get_swap_device", "Bad swap file entry ", (unsigned long)entry.val);
        return nullptr;
    }
    if (!(__atomic_load_n(&sis->flags, __ATOMIC_ACQUIRE) & SWP_LIVE) || swp_offset(entry) >= sis->max)
        return nullptr;
    return sis;
}

// --- Extents ------------------------------------------------------------------

int add_swap_extent(swap_info *sis, u32 start_slot, u32 nr_slots, u64 start_block)
{
    // Extents arrive in slot order without gaps, so a new one goes at the right end of the tree
    // and the last is the one that can grow. Slots 0-9 at block 100 followed by slot 10 at block
    // 110 merge into one extent of 11 slots; with slot 10 at block 200 a second extent is made.
    // Returns 1 for a new extent, 0 for a merge, or -ENOMEM.
    rb_node **link = &sis->extent_root.rb_node, *parent = nullptr;
    if (*link) {
        parent = rb_last(&sis->extent_root);
        swap_extent *last = container_of(parent, swap_extent, rb);
        BUG_ON(last->start_slot + last->nr_slots != start_slot);
        if (last->start_block + last->nr_slots == start_block) {
            last->nr_slots += nr_slots;
            return 0;
        }
        link = &parent->rb_right;
    }
    swap_extent *se = static_cast<swap_extent *>(kmalloc(sizeof(swap_extent), GFP_KERNEL));
    if (!se)
        return -ENOMEM;
    se->start_slot = start_slot;
    se->nr_slots = nr_slots;
    se->start_block = start_block;
    rb_link_node(&se->rb, parent, link);
    rb_insert_color(&se->rb, &sis->extent_root);
    sis->nr_extents++;
    return 1;
}

swap_extent *swap_extent_lookup(swap_info *sis, u32 slot)
{
    rb_node *n = sis->extent_root.rb_node;
    while (n) {
        swap_extent *se = container_of(n, swap_extent, rb);
        if (slot < se->start_slot)
            n = n->rb_left;
        else if (slot >= se->start_slot + se->nr_slots)
            n = n->rb_right;
        else
            return se;
    }
    BUG();
}

void swap_extents_destroy(swap_info *sis)
{
    while (rb_node *n = rb_first(&sis->extent_root)) {
        rb_erase(n, &sis->extent_root);
        kfree(container_of(n, swap_extent, rb));
    }
    sis->nr_extents = 0;
    // The file system is told after the extents are gone, and swap_file must still be set here;
    // swapoff and swapon's failure path both clear it later.
    if (sis->flags & SWP_FS_ACTIVATED) {
        sis->flags &= ~SWP_FS_ACTIVATED;
        address_space *mapping = sis->swap_file->f_pagecache;
        if (mapping->a_ops->swap_deactivate)
            mapping->a_ops->swap_deactivate(sis->swap_file);
    }
}

// --- Lists ----------------------------------------------------------------------

static void swap_avail_add(swap_info *sis)
{
    if (WARN_ON(!plist_node_empty(&sis->avail)))
        return;
    plist_node_add(&sis->avail, swap_avail_head);
}

static void swap_avail_del(swap_info *sis)
{
    if (!plist_node_empty(&sis->avail))
        plist_node_del(&sis->avail, swap_avail_head);
}

bool swap_has_active_area() { return !plist_head_empty(&swap_active_list); }

// An area on its way out has left both totals, so its used slots are added to each. With a lone
// area of 1000 slots and 300 in use, total then reads 300 and free reads 0 rather than -300.
void swap_space_info(sysinfo_mem *info)
{
    unsigned long removing = 0;
    for (unsigned t = 0; t < swap_area_slots_used; t++) {
        swap_info *sis = swap_area_table[t];
        if ((sis->flags & SWP_IN_USE) && !(sis->flags & SWP_WRITEOK))
            removing += sis->inuse_pages;
    }
    info->totalswap = (unsigned long)total_swap_pages + removing;
    info->freeswap = (unsigned long)free_swap() + removing;
}

// --- Counts ------------------------------------------------------------------------

// The byte of the offset'th slot in the i'th continuation page, or null.
static u8 *cont_digit(swap_info *sis, u32 offset, unsigned i)
{
    // offset >> 12 picks the list for a run of 4096 slots, and the low 12 bits pick the byte in
    // each of its pages: slot 5000 uses list 1, byte 904. A list not used yet has a null next,
    // from the zeroed array.
    if (!sis->cont_lists)
        return nullptr;
    list_head *head = &sis->cont_lists[offset >> 12];
    if (!head->next)
        return nullptr;
    for (list_head *n = head->next; n != head; n = n->next)
        if (i-- == 0)
            return static_cast<u8 *>(page_address(list_entry(n, page, lru))) + (offset & 4095);
    return nullptr;
}

static bool swap_count_continue(swap_info *sis, u32 offset, u8 count)
{
    if (!cont_digit(sis, offset, 0)) {
        BUG_ON(count & SWAP_COUNT_CONTINUED);
        return false;
    }
    return swap_count_continue_digits([&](unsigned i) { return cont_digit(sis, offset, i); }, count);
}

// usage is 1 for another reference, SWAP_COUNT_CACHED for the cache's claim, or SWAP_COUNT_SHMEM.
// swap_count_dup works out the new byte, which is stored only on success; the read and the store
// sit under one guard because frees from interrupt context change the same byte.
static int swap_entry_dup(swap_entry entry, u8 usage)
{
    swap_info *sis = get_swap_device(entry);
    if (!sis)
        return -EINVAL;
    irq_save_guard irq;
    const u32 off = swp_offset(entry);
    u8 nb;
    const int err = swap_count_dup(sis->swap_map[off], usage,
                                   [&](u8 c) { return swap_count_continue(sis, off, c); }, &nb);
    if (!err)
        sis->swap_map[off] = nb;
    return err;
}

// Appends a continuation page when every existing one would carry.
int swap_count_continuation_add(swap_entry entry, gfp_t gfp)
{
    page *pg = alloc_page((gfp & ~__GFP_HIGHMEM) | __GFP_ZERO);
    swap_info *sis = get_swap_device(entry);
    if (!sis) {
        if (pg)
            __free_page(pg);
        return 0;
    }
    const u32 off = swp_offset(entry);
    irq_save_guard irq;
    // A slot whose low count is not at its maximum has no need to carry, for example after another
    // user let go, so the caller can just retry.
    if ((sis->swap_map[off] & SWAP_COUNT_BAD) != SWAP_COUNT_MAX) {
        if (pg)
            __free_page(pg);
        return 0;
    }
    if (!pg)
        return -ENOMEM;
    if (!sis->cont_lists) {
        sis->cont_lists = static_cast<list_head *>(
            kcalloc((sis->max + 4095) / 4096, sizeof(list_head), GFP_ATOMIC));
        if (!sis->cont_lists) {
            __free_page(pg);
            return -ENOMEM;
        }
    }
    list_head *head = &sis->cont_lists[off >> 12];
    if (!head->next) {
        BUG_ON(sis->swap_map[off] & SWAP_COUNT_CONTINUED);
        INIT_LIST_HEAD(head);
        sis->flags |= SWP_HAS_CONT_PAGES;
    }
    // Walks the digits from the map byte upward. A byte without the continued mark, or a digit
    // below its maximum, means the pages already there can take the carry, so the new page is
    // dropped. It is appended only when the walk runs off the end of the list.
    u8 c = sis->swap_map[off];
    for (list_head *n = head->next; n != head; n = n->next) {
        if (!(c & SWAP_COUNT_CONTINUED) ||
            ((c = static_cast<u8 *>(page_address(list_entry(n, page, lru)))[off & 4095]) & SWAP_CONT_DIGIT_MAX) !=
                SWAP_CONT_DIGIT_MAX) {
            __free_page(pg);
            return 0;
        }
    }
    list_add_tail(&pg->lru, head);
    return 0;
}

// -ENOMEM from the count means the carry had no page to go to; one is added and the count tried
// again, until it fits or the allocation itself fails. Other errors go straight back.
int swap_duplicate(swap_entry entry)
{
    int err;
    while ((err = swap_entry_dup(entry, 1)) == -ENOMEM) {
        if (swap_count_continuation_add(entry, GFP_ATOMIC) < 0)
            return -ENOMEM;
    }
    return err;
}

int swap_entry_claim_cache(swap_entry entry) { return swap_entry_dup(entry, SWAP_COUNT_CACHED); }

void swap_entry_mark_shmem(swap_entry entry) { (void)swap_entry_dup(entry, SWAP_COUNT_SHMEM); }

// Drops one use; returns the byte the slot is left with (0: it went to
// swap_slot_free).
static u8 swap_entry_put(swap_info *sis, swap_entry entry)
{
    const u32 off = swp_offset(entry);
    u8 nb;
    {
        irq_save_guard irq;
        nb = swap_count_put(sis->swap_map[off], [&](u8 c) { return swap_count_continue(sis, off, c); });
        // The last use leaves the byte at SWAP_COUNT_CACHED rather than 0, so the slot cannot be
        // handed out while swap_slot_free, which may hold it back for a batch, still has it. A 0
        // would also make the later release reject the entry as unused; swap_slots_release_batch
        // writes the 0.
        sis->swap_map[off] = nb ? nb : SWAP_COUNT_CACHED;
    }
    if (!nb)
        swap_slot_free(entry);
    return nb;
}

void swap_entry_free(swap_entry entry)
{
    if (swap_info *sis = swap_info_get(entry))
        (void)swap_entry_put(sis, entry);
}

// Tries to drop the cached page of a slot, if it is there and can be locked without waiting. The
// mode bits say when: 1 in any case, 2 if no one maps the page, 4 if swap is more than half used.
// Non-zero means the page left the cache.
static int swap_slot_try_reclaim(swap_info *sis, u32 offset, unsigned mode)
{
    (void)sis;
    swap_entry entry = swp_entry((unsigned)sis->type, offset);
    address_space *space = swap_space_of(entry);
    if (!space)
        return 0;
    page *pg = find_get_page(space, offset);
    if (!pg)
        return 0;
    int ret = 0;
    if (trylock_page(pg)) {
        if ((mode & 1) || ((mode & 2) && !page_mapped(pg)) || ((mode & 4) && vm_swap_full()))
            ret = swap_cache_try_drop(pg);
        unlock_page(pg);
    }
    put_page(pg);
    return ret;
}

// Non-swap entries hold no slot and count as done. When the cache is the last holder, its page is
// dropped too if it is unmapped or swap is running short, so the slot need not wait for reclaim.
bool swap_entry_free_and_cache(swap_entry entry)
{
    if (non_swap_entry(entry))
        return true;
    swap_info *sis = get_swap_device(entry);
    if (!sis)
        return false;
    const u32 off = swp_offset(entry);
    if (WARN_ON_ONCE(!sis->swap_map[off]))
        return false;
    if (swap_entry_put(sis, entry) == SWAP_COUNT_CACHED)
        (void)swap_slot_try_reclaim(sis, off, 2 | 4);
    return true;
}

void swap_slot_release_cache_ref(page *, swap_entry entry)
{
    swap_info *sis = swap_info_get(entry);
    if (!sis)
        return;
    const u32 off = swp_offset(entry);
    bool release;
    {
        irq_save_guard irq;
        // Just the cached mark is cleared. With uses left the slot stays; with none it is parked
        // as cached again, as in swap_entry_put, and goes to swap_slot_free once interrupts are
        // restored.
        const u8 b = sis->swap_map[off] & (u8)~SWAP_COUNT_CACHED;
        release = !b;
        sis->swap_map[off] = release ? SWAP_COUNT_CACHED : b;
    }
    if (release)
        swap_slot_free(entry);
}

int swap_entry_count(swap_entry entry)
{
    swap_info *sis = get_swap_device(entry);
    return sis ? swap_count_of(sis->swap_map[swp_offset(entry)]) : 0;
}

int page_swap_count(page *pg)
{
    swap_entry entry = {(u32)pg->private_};
    swap_info *sis = swap_info_get(entry);
    return sis ? swap_count_of(sis->swap_map[swp_offset(entry)]) : 0;
}

// Tells whether the page has a single user. Mappings and swap entries both count, _mapcount
// starting from -1: one mapping plus one swap entry gives 2 and false. With one user and no
// writeback the page also leaves the cache and is made dirty, as the slot's copy is given up.
bool swap_page_reuse_check(page *pg, int *total)
{
    int count = atomic_read(&pg->_mapcount) + 1;
    const bool cached = page_in_swap_cache(pg);
    if (cached)
        count += page_swap_count(pg);
    if (total)
        *total = count;
    if (count == 1 && cached) {
        if (!PageFlag(pg, PG_writeback)) {
            swap_cache_delete(pg);
            SetPageFlag(pg, PG_dirty);
        } else if (swap_info *sis = page_swap_area(pg); sis && (sis->flags & SWP_STABLE_PAGES)) {
            // The device needs the page unchanged while it is written, so it may not be reused
            // until writeback ends.
            return false;
        }
    }
    return count <= 1;
}

// --- Clusters ----------------------------------------------------------------------

// Counts a taken slot in its cluster. The free cluster being taken is
// always the free list's first.
static void swap_cluster_use_slot(swap_info *sis, u32 offset)
{
    if (!sis->cluster_info)
        return;
    const u32 idx = offset / SWAP_CLUSTER_PAGES;
    swap_cluster *c = &sis->cluster_info[idx];
    if (cluster_is_free(*c)) {
        // Clusters are unlinked only at the head of the list, so a free cluster in any other place
        // must not be entered; the cluster path and the plain scan both check this before they
        // take a slot.
        BUG_ON(cluster_list_first(&sis->free_clusters) != idx);
        (void)cluster_list_del_first(&sis->free_clusters, sis->cluster_info);
        cluster_set(c, 0, 0);
    }
    cluster_set_data(c, cluster_data(*c) + 1);
}

// Uncounts a freed slot; a cluster left empty goes back to the free list,
// or first to the discard list when freed clusters are discarded.
// Interrupts are off.
static void swap_cluster_free_slot(swap_info *sis, u32 offset)
{
    if (!sis->cluster_info)
        return;
    const u32 idx = offset / SWAP_CLUSTER_PAGES;
    swap_cluster *c = &sis->cluster_info[idx];
    cluster_set_data(c, cluster_data(*c) - 1);
    if (cluster_data(*c))
        return;
    // Both flags must be set: once swapoff has cleared SWP_WRITEOK no new discard is queued, and
    // the emptied cluster goes to the free list.
    if ((sis->flags & (SWP_WRITEOK | SWP_DISCARD_FREED_CLUSTERS)) == (SWP_WRITEOK | SWP_DISCARD_FREED_CLUSTERS)) {
        // Not to be handed out until the device has forgotten it.
        memset(sis->swap_map + idx * SWAP_CLUSTER_PAGES, SWAP_COUNT_BAD, SWAP_CLUSTER_PAGES);
        cluster_list_add_tail(&sis->discard_clusters, sis->cluster_info, idx);
        (void)queue_work(system_wq, &sis->discard_work);
        return;
    }
    cluster_set(c, 0, CLUSTER_FREE);
    cluster_list_add_tail(&sis->free_clusters, sis->cluster_info, idx);
}

static void swap_discard_cluster(swap_info *sis, u32 idx)
{
    // A cluster may span several extents, so it is discarded piece by piece. Slot 250 in an extent
    // of slots 200-299 at block 1000 maps to block 1050, and << 3 turns 4096-byte blocks into
    // 512-byte sectors, here 8400. A failed discard just ends the loop; the caller still puts the
    // cluster back in use.
    u32 slot = idx * SWAP_CLUSTER_PAGES, left = SWAP_CLUSTER_PAGES;
    while (left) {
        const swap_extent *se = swap_extent_lookup(sis, slot);
        const u32 n = min(left, se->start_slot + se->nr_slots - slot);
        const u64 block = se->start_block + (slot - se->start_slot);
        if (blkdev_issue_discard(sis->bdev, block << 3, (u64)n << 3, GFP_NOIO, 0))
            return;
        slot += n;
        left -= n;
    }
}

static void swap_run_scheduled_discards(swap_info *sis)
{
    for (;;) {
        u32 idx;
        {
            irq_save_guard irq;
            if (cluster_list_empty(&sis->discard_clusters))
                return;
            idx = cluster_list_del_first(&sis->discard_clusters, sis->cluster_info);
        }
        // Done outside the guards, since a discard may sleep. The cluster is on neither list
        // meanwhile and its bytes read SWAP_COUNT_BAD, so no scan can take a slot from it.
        swap_discard_cluster(sis, idx);
        irq_save_guard irq;
        // Flag, list and map bytes change under one guard, so no one sees free bytes in a cluster
        // that is not yet listed.
        cluster_set(&sis->cluster_info[idx], 0, CLUSTER_FREE);
        cluster_list_add_tail(&sis->free_clusters, sis->cluster_info, idx);
        memset(sis->swap_map + idx * SWAP_CLUSTER_PAGES, 0, SWAP_CLUSTER_PAGES);
    }
}

static void swap_discard_worker(work_item *work)
{
    swap_run_scheduled_discards(container_of(work, swap_info, discard_work));
}

// The next free slot of the cluster this CPU allocates from, taking the
// first free cluster when it has none; false when no cluster is free.
static bool swap_cpu_cluster_next(swap_info *sis, u32 *offset)
{
    for (;;) {
        // With no current cluster, the head of the free list is taken without unlinking it;
        // swap_cluster_use_slot does that with the first slot. If there are just pending discards,
        // they are run now and the search starts again.
        if (cluster_flags(sis->cpu_cluster) & CLUSTER_NEXT_NULL) {
            if (!cluster_list_empty(&sis->free_clusters)) {
                const u32 idx = cluster_list_first(&sis->free_clusters);
                cluster_set(&sis->cpu_cluster, idx, 0);
                sis->cpu_cluster_next = idx * SWAP_CLUSTER_PAGES;
            } else if (!cluster_list_empty(&sis->discard_clusters)) {
                swap_run_scheduled_discards(sis);
                continue;
            } else {
                return false;
            }
        }
        const u32 idx = cluster_data(sis->cpu_cluster);
        // Ours went free and back on the list behind others: start afresh.
        if (cluster_is_free(sis->cluster_info[idx]) && cluster_list_first(&sis->free_clusters) != idx) {
            cluster_set(&sis->cpu_cluster, 0, CLUSTER_NEXT_NULL);
            continue;
        }
        const u32 end = min(sis->max, (idx + 1) * SWAP_CLUSTER_PAGES);
        for (u32 off = sis->cpu_cluster_next; off < end; off++) {
            if (!sis->swap_map[off]) {
                sis->cpu_cluster_next = off + 1;
                *offset = off;
                return true;
            }
        }
        cluster_set(&sis->cpu_cluster, 0, CLUSTER_NEXT_NULL);
    }
}

// --- Allocation -------------------------------------------------------------------

// Hands out one free slot for the given first use. Interrupts are off.
static swap_entry swap_slot_take(swap_info *sis, u32 offset, u8 usage)
{
    sis->swap_map[offset] = usage;
    swap_cluster_use_slot(sis, offset);
    // The bounds are loose: each moves by one when its own slot is taken, so every free slot lies
    // within them, though the slots at the ends may themselves be used.
    if (offset == sis->lowest_bit)
        sis->lowest_bit++;
    if (offset == sis->highest_bit)
        sis->highest_bit--;
    // Area full: lowest_bit above highest_bit makes the range empty, highest_bit 0 is what the
    // scans and swap_get_slots test for, and the area leaves the available list until a release
    // brings it back.
    if (++sis->inuse_pages == sis->pages) {
        sis->lowest_bit = sis->max;
        sis->highest_bit = 0;
        swap_avail_del(sis);
    }
    return swp_entry((unsigned)sis->type, offset);
}

static void swap_next_slot_set(swap_info *sis, u32 next)
{
    if (!(sis->flags & SWP_NONROTATIONAL)) {
        sis->cluster_next = next;
        return;
    }
    sis->cpu_next_slot = swap_next_slot_hint(sis->cpu_next_slot, next, sis->lowest_bit, sis->highest_bit,
                                             get_random_u32());
}

// Takes slots of one area for the given first use: on a non-rotational
// area from the CPU's cluster, else (or when no cluster is free) a plain
// scan upward from the next-slot hint, wrapping once to the lowest free
// slot.
static int swap_scan_slots(swap_info *sis, u8 usage, int n, swap_entry *out)
{
    int got = 0;
    // A count of scanners kept above the flag bits. swapoff waits until it is gone before it takes
    // the map away, so each way out must take the unit off again.
    sis->flags += SWP_SCANNER_UNIT;
    if (sis->cluster_info) {
        u32 offset;
        while (got < n && (sis->flags & SWP_WRITEOK) && sis->highest_bit && swap_cpu_cluster_next(sis, &offset)) {
            irq_save_guard irq;
            out[got++] = swap_slot_take(sis, offset, usage);
        }
        if (got) {
            swap_next_slot_set(sis, swp_offset(out[got - 1]) + 1);
            sis->flags -= SWP_SCANNER_UNIT;
            return got;
        }
    }
    const bool nonrot = sis->flags & SWP_NONROTATIONAL;
    u32 offset = nonrot ? sis->cpu_next_slot : sis->cluster_next;
    u32 scanned = 0;
    while (got < n && (sis->flags & SWP_WRITEOK) && sis->highest_bit) {
        if (offset > sis->highest_bit || offset < sis->lowest_bit)
            offset = sis->lowest_bit;
        // Limits the work to about one turn of the area. As the bounds are loose, a scan may find
        // no free slot even though highest_bit is set.
        if (scanned++ > sis->max)
            break;
        u8 b = sis->swap_map[offset];
        // When swap runs short, a slot held only by a clean swap-cache page
        // is taken back.
        if (b == SWAP_COUNT_CACHED && vm_swap_full() && swap_slot_try_reclaim(sis, offset, 1))
            b = sis->swap_map[offset];
        // A free cluster is taken only from the head of its list.
        if (!b && sis->cluster_info && cluster_is_free(sis->cluster_info[offset / SWAP_CLUSTER_PAGES]) &&
            cluster_list_first(&sis->free_clusters) != offset / SWAP_CLUSTER_PAGES)
            b = SWAP_COUNT_BAD;
        if (b) {
            offset++;
            continue;
        }
        irq_save_guard irq;
        out[got++] = swap_slot_take(sis, offset, usage);
        offset++;
    }
    swap_next_slot_set(sis, offset);
    sis->flags -= SWP_SCANNER_UNIT;
    return got;
}

// Fills out with up to n slots marked as cached and returns how many. n is cut to 64 and to the
// free count, then reserved up front, and what was not found goes back: 64 asked and 10 found
// returns 54 to the counter.
int swap_get_slots(int n, swap_entry *out)
{
    const long avail = free_swap();
    if (avail <= 0 || !swap_avail_head)
        return 0;
    if (n > 64)
        n = 64;
    if (n > avail)
        n = (int)avail;
    free_swap_add(-n);
    int got = 0;
    for (unsigned tries = 0; tries < SWAP_AREA_TABLE_SIZE && !plist_head_empty(swap_avail_head); tries++) {
        swap_info *sis = container_of(plist_first(swap_avail_head), swap_info, avail);
        // The area goes behind the others of the same priority, so equal areas take turns call by
        // call.
        plist_node_requeue(&sis->avail, swap_avail_head);
        if (!sis->highest_bit) {
            pr_warn("swap_info %d in list but !highest_bit\n", sis->type);
            swap_avail_del(sis);
            continue;
        }
        if (!(sis->flags & SWP_WRITEOK)) {
            pr_warn("swap_info %d in list but !SWP_WRITEOK\n", sis->type);
            swap_avail_del(sis);
            continue;
        }
        got = swap_scan_slots(sis, SWAP_COUNT_CACHED, n, out);
        if (got)
            break;
    }
    free_swap_add(n - got);
    return got;
}

// Puts slots back for reuse. Each entry must still have a non-zero byte, or swap_info_get logs an
// error and the entry is skipped.
void swap_slots_release_batch(swap_entry *entries, int n)
{
    for (int i = 0; i < n; i++) {
        swap_info *sis = swap_info_get(entries[i]);
        if (!sis)
            continue;
        const u32 off = swp_offset(entries[i]);
        {
            irq_save_guard irq;
            // Cleared before the cluster is told: if this was its last slot and freed clusters are
            // discarded, swap_cluster_free_slot marks the whole cluster bad, and a later 0 would
            // undo that for this slot.
            sis->swap_map[off] = 0;
            swap_cluster_free_slot(sis, off);
            if (off < sis->lowest_bit)
                sis->lowest_bit = off;
            if (off > sis->highest_bit) {
                // highest_bit 0 is the mark of a full area, and the first slot freed from it puts
                // the area back on the available list. During swapoff SWP_WRITEOK is clear and the
                // area stays off.
                const bool was_full = !sis->highest_bit;
                sis->highest_bit = off;
                if (was_full && (sis->flags & SWP_WRITEOK))
                    swap_avail_add(sis);
            }
            free_swap_add(1);
            sis->inuse_pages--;
        }
        // A disk that keeps its own copy of each slot (a compressing RAM
        // disk) may drop it now.
        if ((sis->flags & SWP_ON_BLOCKDEV) && sis->bdev && sis->bdev->bd_disk) {
            const blk_disk_ops *ops = sis->bdev->bd_disk->ops;
            if (ops && ops->swap_slot_free_notify)
                ops->swap_slot_free_notify(sis->bdev, off);
        }
        // The shadow tells of the page that used to live here; the slot's next user must not
        // inherit it.
        swap_cache_clear_shadows((unsigned)sis->type, off, off);
    }
}


// --- Address spaces holding swap entries ---------------------------------------------

static bool mm_users_get_unless_zero(mm_struct *mm)
{
    for (int u = atomic_read(&mm->mm_users); u; u = atomic_read(&mm->mm_users))
        if (atomic_cmpxchg(&mm->mm_users, u, u + 1) == u)
            return true;
    return false;
}

static void mmlist_head_ready()
{
    if (!init_mm.mmlist.next)
        INIT_LIST_HEAD(&init_mm.mmlist);
}

// Puts an address space on the list that swap_area_unuse walks; swapoff would miss the swap
// entries of one that never joined. A second join does nothing. The newcomer goes right after from
// when that is listed, else right after the list head.
void swap_mmlist_join(mm_struct *mm, mm_struct *from)
{
    irq_save_guard irq;
    mmlist_head_ready();
    if (mm == &init_mm || (mm->mmlist.next && !list_empty(&mm->mmlist)))
        return;
    if (from != &init_mm && (!from->mmlist.next || list_empty(&from->mmlist)))
        from = &init_mm;
    list_add(&mm->mmlist, &from->mmlist);
}

// --- swapon ----------------------------------------------------------------------------

static swap_info *swap_info_claim()
{
    // Allocated before the search because this may sleep. From the search to the setting of
    // SWP_IN_USE nothing does, so two callers cannot claim the same index.
    swap_info *sis = static_cast<swap_info *>(kzalloc(sizeof(swap_info), GFP_KERNEL));
    if (!sis)
        return ERR_PTR<swap_info>(-ENOMEM);
    unsigned type;
    for (type = 0; type < swap_area_slots_used; type++)
        if (!(swap_area_table[type]->flags & SWP_IN_USE))
            break;
    if (type >= SWAP_AREA_TABLE_SIZE) {
        kfree(sis);
        return ERR_PTR<swap_info>(-EPERM);
    }
    if (type >= swap_area_slots_used) {
        sis->type = (s8)type;
        swap_area_table[type] = sis;
        __atomic_store_n(&swap_area_slots_used, type + 1, __ATOMIC_RELEASE);
    } else {
        // A record once in the table is reused, not freed, since lookups hold plain pointers to
        // it; the new one is dropped.
        kfree(sis);
        sis = swap_area_table[type];
    }
    sis->extent_root = RB_ROOT;
    sis->nr_extents = 0;
    plist_node_init(&sis->list, 0);
    plist_node_init(&sis->avail, 0);
    INIT_WORK(&sis->discard_work, swap_discard_worker);
    sis->flags = SWP_IN_USE;
    return sis;
}

static void swap_header_report(swap_header_fault f, const swap_header_info &h)
{
    switch (f) {
    case swap_header_fault::no_signature:
        pr_err("Unable to find swap-space signature\n");
        break;
    case swap_header_fault::bad_version:
        pr_warn("Unable to handle swap header version %d\n", (int)h.version);
        break;
    case swap_header_fault::empty:
        pr_warn("Empty swap-file\n");
        break;
    case swap_header_fault::too_short:
        pr_warn("Swap area shorter than signature indicates\n");
        break;
    default:
        break;
    }
}

static void swap_cluster_count(swap_info *sis, u32 slot)
{
    if (sis->cluster_info) {
        swap_cluster *c = &sis->cluster_info[slot / SWAP_CLUSTER_PAGES];
        cluster_set_data(c, cluster_data(*c) + 1);
    }
}

// The slots past the area's end count as used, so that a cluster they
// share is never free (the end is the built one: a swap file may end
// before its header says), and every empty cluster goes on the free list.
static void swap_clusters_ready(swap_info *sis, u32 maxpages)
{
    cluster_list_init(&sis->free_clusters);
    cluster_list_init(&sis->discard_clusters);
    cluster_set(&sis->cpu_cluster, 0, CLUSTER_NEXT_NULL);
    if (!sis->cluster_info)
        return;
    const u32 clusters = (maxpages + SWAP_CLUSTER_PAGES - 1) / SWAP_CLUSTER_PAGES;
    for (u32 slot = sis->max; slot < clusters * SWAP_CLUSTER_PAGES; slot++)
        swap_cluster_count(sis, slot);
    cluster_free_list_build(&sis->free_clusters, sis->cluster_info, clusters, sis->cluster_next);
}

// A swap file of a file system without its own activation: its blocks one
// by one through the block map. Only whole pages of contiguous, aligned
// blocks become slots.
static int swapfile_map_blocks(swap_info *sis, inode *in, u64 *span)
{
    swap_blockmap_result r;
    const int ret = swap_blockmap_walk(
        in->i_blkbits, (u64)in->i_size, sis->max,
        [&](u64 block, u64 *disk) {
            *disk = block;
            return bmap(in, disk);
        },
        [&](u32 slot, u64 first) { return add_swap_extent(sis, slot, 1, first); }, &r);
    if (ret < 0) {
        if (r.holes)
            pr_err("swapon: swapfile has holes\n");
        return ret;
    }
    *span = r.span;
    sis->max = r.pages;
    sis->pages = r.pages - 1;
    sis->highest_bit = r.pages - 1;
    return ret;
}

// Marks the header and the bad pages, builds the extents; the usable slots
// end in sis->pages. *span gets the device span of the area in pages.
static int swap_map_setup(swap_info *sis, const u8 *hdr, const swap_header_info &h, u64 *span)
{
    // Slot 0 is the header, so one less than maxpages is usable. A bad page listed twice is
    // counted once, and one beyond a truncated area is ignored: maxpages 100 with bad pages 5, 5
    // and 9 leaves 97.
    u32 good = h.maxpages - 1;
    for (u32 i = 0; i < h.nr_badpages; i++) {
        const u32 bad = swap_header_badpage(hdr, i);
        if (bad == 0 || bad > h.last_page)
            return -EINVAL;
        if (bad < h.maxpages && sis->swap_map[bad] != SWAP_COUNT_BAD) {
            sis->swap_map[bad] = SWAP_COUNT_BAD;
            good--;
            swap_cluster_count(sis, bad);
        }
    }
    if (!good) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    sis->swap_map[0] = SWAP_COUNT_BAD;
    swap_cluster_count(sis, 0);
    sis->max = h.maxpages;
    sis->pages = good;
    inode *in = sis->swap_file->f_pagecache->host;
    int ret;
    if (S_ISBLK(in->i_mode)) {
        ret = add_swap_extent(sis, 0, sis->max, 0);
        if (ret < 0)
            return ret;
        *span = sis->pages;
        swap_clusters_ready(sis, h.maxpages);
        return 0;
    }
    address_space *mapping = sis->swap_file->f_pagecache;
    if (mapping->a_ops->swap_activate) {
        ret = mapping->a_ops->swap_activate(sis, sis->swap_file, span);
        if (ret < 0)
            return ret;
        // Set as soon as activation succeeds, so that a later failure still reaches
        // swap_deactivate through swap_extents_destroy.
        sis->flags |= SWP_FS_ACTIVATED;
        if (ret == 0) {
            // The file system reads and writes the slots itself.
            sis->flags |= SWP_THROUGH_FS;
            ret = add_swap_extent(sis, 0, sis->max, 0);
            if (ret < 0)
                return ret;
            *span = sis->pages;
        }
    } else {
        // Slots go to the file's blocks by bio: a device is needed.
        if (!sis->bdev)
            return -EINVAL;
        ret = swapfile_map_blocks(sis, in, span);
        if (ret < 0)
            return ret;
    }
    if (!sis->pages) {
        pr_warn("Empty swap-file\n");
        return -EINVAL;
    }
    swap_clusters_ready(sis, h.maxpages);
    return 0;
}

// The whole area but its header goes back to the device, extent by extent.
static int swap_discard_area(swap_info *sis)
{
    for (rb_node *n = rb_first(&sis->extent_root); n; n = rb_next(n)) {
        const swap_extent *se = container_of(n, swap_extent, rb);
        u64 block = se->start_block, nr = se->nr_slots;
        // Slot 0 is the header and must survive; an extent holding nothing else leaves nr at 0 and
        // is passed over.
        if (se->start_slot == 0) {
            block++;
            nr--;
        }
        if (nr) {
            const int err = blkdev_issue_discard(sis->bdev, block << 3, nr << 3, GFP_KERNEL, 0);
            if (err)
                return err;
        }
        cond_resched();
    }
    return 0;
}

// The discard choices of swapon's flags, for a device that discards; a file
// system that does its own swap I/O has no extents on the device to give.
static void swap_discard_setup(swap_info *sis, u32 flags)
{
    if (!sis->bdev || !(flags & SWAP_FLAG_DISCARD) || (sis->flags & SWP_THROUGH_FS) ||
        !test_bit(qflag_discard, &bdev_get_queue(sis->bdev)->queue_flags))
        return;
    // With neither refinement in the flags both kinds stay on: the whole area now, and clusters as
    // they empty. Naming one turns the other off. A failed discard is logged and swapon goes on.
    sis->flags |= SWP_CAN_DISCARD | SWP_DISCARD_AREA_ONCE | SWP_DISCARD_FREED_CLUSTERS;
    if (flags & SWAP_FLAG_DISCARD_ONCE)
        sis->flags &= ~SWP_DISCARD_FREED_CLUSTERS;
    else if (flags & SWAP_FLAG_DISCARD_PAGES)
        sis->flags &= ~SWP_DISCARD_AREA_ONCE;
    if (sis->flags & SWP_DISCARD_AREA_ONCE) {
        const int err = swap_discard_area(sis);
        if (err)
            pr_err("swapon: discard_swap(%p): %d\n", sis, err);
    }
}

// Called with swapon_lock held, by swapon and by a swapoff that failed. In the second case the
// used slots are already missing from nr_swap_pages, so adding all of pages gives the right
// figure: -300 + 1000 = 700.
static void swap_enable(swap_info *sis, int prio)
{
    sis->prio = (s16)prio;
    sis->list.prio = -prio;
    // Lower keys come first: priority 5 becomes -5. Automatic areas with a device all get 1, so
    // they share the load in turn, while those without one keep their own rank, -3 becoming 3.
    sis->avail.prio = prio >= 0 ? -prio : (sis->bdev ? 1 : -prio);
    // The map, clusters and spaces must be in place for all lookups before SWP_LIVE lets
    // get_swap_device hand the area out.
    synchronize_rcu();
    irq_save_guard irq;
    __atomic_or_fetch(&sis->flags, SWP_WRITEOK | SWP_LIVE, __ATOMIC_RELEASE);
    free_swap_add(sis->pages);
    total_swap_pages += sis->pages;
    plist_node_add(&sis->list, &swap_active_list);
    swap_avail_add(sis);
}

long swapon_syscall(const char __user *upath, int flags)
{
    if ((u32)flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!swap_avail_head)
        return -ENOMEM;
    swap_info *sis = swap_info_claim();
    if (IS_ERR(sis))
        return PTR_ERR(sis);

    long err;
    bool inode_locked = false, counted_rotating = false;
    page *hpage = nullptr;
    u8 *hdr = nullptr;
    inode *in = nullptr;
    address_space *mapping = nullptr;
    swap_header_info h{};
    u64 span = 0;
    filename *name = filename_from_user(upath);
    if (IS_ERR(name)) {
        err = PTR_ERR(name);
        name = nullptr;
        goto fail;
    }
    {
        file *f = filename_open(name, swap_open_flags, 0);
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            goto fail;
        }
        sis->swap_file = f;
    }
    mapping = sis->swap_file->f_pagecache;
    in = mapping->host;
    if (S_ISBLK(in->i_mode)) {
        block_device *bdev = blkdev_get_by_dev(in->i_rdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, sis);
        if (IS_ERR(bdev)) {
            err = PTR_ERR(bdev);
            goto fail;
        }
        sis->bdev = bdev;
        sis->old_block_size = block_size(bdev);
        if ((err = set_blocksize(bdev, 4096)))
            goto fail;
        sis->flags |= SWP_ON_BLOCKDEV;
    } else if (S_ISREG(in->i_mode)) {
        sis->bdev = in->i_sb ? in->i_sb->s_bdev : nullptr;
    }
    // Held from the swapfile test until the flag is set and beyond, so that two swapons of one
    // file cannot both pass.
    inode_lock(in);
    inode_locked = true;
    if (IS_SWAPFILE(in)) {
        err = -EBUSY;
        goto fail;
    }
    if (!mapping->a_ops || !mapping->a_ops->readpage) {
        err = -EINVAL;
        goto fail;
    }
    hpage = read_cache_page(mapping, 0, nullptr, sis->swap_file);
    if (IS_ERR(hpage)) {
        err = PTR_ERR(hpage);
        hpage = nullptr;
        goto fail;
    }
    // The check byte-swaps a foreign header: work on a copy, not the cache.
    hdr = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    if (!hdr) {
        err = -ENOMEM;
        goto fail;
    }
    memcpy(hdr, page_address(hpage), 4096);
    sis->lowest_bit = 1;
    sis->cluster_next = 1;
    sis->cluster_nr = 0;
    if (swap_header_fault f = swap_header_check(hdr, (u64)mapping->host->i_size >> 12, S_ISREG(in->i_mode), &h);
        f != swap_header_fault::none) {
        swap_header_report(f, h);
        err = -EINVAL;
        goto fail;
    }
    if (h.truncated)
        pr_warn("Truncating oversized swap area, only using %luk out of %luk\n",
                (unsigned long)SWAP_AREA_MAX_PAGES * 4, (unsigned long)h.last_page * 4);
    sis->highest_bit = h.maxpages - 1;
    sis->swap_map = static_cast<u8 *>(vzalloc(h.maxpages));
    if (!sis->swap_map) {
        err = -ENOMEM;
        goto fail;
    }
    if ((err = swap_cgroup_map_alloc((unsigned)sis->type, h.maxpages)))
        goto fail;
    if (sis->bdev) {
        request_queue *q = bdev_get_queue(sis->bdev);
        if (test_bit(qflag_stable_writes, &q->queue_flags))
            sis->flags |= SWP_STABLE_PAGES;
        if (sis->bdev->bd_disk->ops && sis->bdev->bd_disk->ops->rw_page)
            sis->flags |= SWP_SYNC_IO;
    }
    if (sis->bdev && test_bit(qflag_nonrotational, &bdev_get_queue(sis->bdev)->queue_flags)) {
        sis->flags |= SWP_NONROTATIONAL;
        sis->cpu_next_slot = get_random_u32() % (sis->highest_bit + 1);
        const u32 clusters = (h.maxpages + SWAP_CLUSTER_PAGES - 1) / SWAP_CLUSTER_PAGES;
        sis->cluster_info = static_cast<swap_cluster *>(vzalloc(clusters * sizeof(swap_cluster)));
        if (!sis->cluster_info) {
            err = -ENOMEM;
            goto fail;
        }
    } else {
        // Read-ahead goes by slot number while any area is rotating.
        swap_rotating_areas++;
        counted_rotating = true;
    }
    if ((err = swap_map_setup(sis, hdr, h, &span)))
        goto fail;
    swap_discard_setup(sis, (u32)flags);
    // Sized from sis->max, which swap_map_setup may have lowered, so this has to come after it.
    if ((err = swap_spaces_init((unsigned)sis->type, sis->max)))
        goto fail;
    // The flag goes up first, then direct I/O drains and dirty cached pages are written out; a
    // file page written back later would land on top of a swapped-out one.
    in->i_flags |= IFL_SWAPFILE;
    inode_dio_wait(in);
    if ((err = filemap_write_and_wait_range(mapping, 0, 0x7fffffffffffffffll))) {
        in->i_flags &= ~IFL_SWAPFILE;
        swap_spaces_exit((unsigned)sis->type);
        goto fail;
    }
    {
        mutex_lock(&swapon_lock);
        int prio = (flags & SWAP_FLAG_PREFER) ? (int)(flags & SWAP_FLAG_PRIO_MASK) : --swap_lowest_auto_prio;
        swap_enable(sis, prio);
        pr_info("Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n", sis->pages * 4,
                name->name, sis->prio, sis->nr_extents, (unsigned long long)span * 4,
                (sis->flags & SWP_NONROTATIONAL) ? "SS" : "", (sis->flags & SWP_CAN_DISCARD) ? "D" : "",
                (sis->flags & SWP_DISCARD_AREA_ONCE) ? "s" : "",
                (sis->flags & SWP_DISCARD_FREED_CLUSTERS) ? "c" : "", "");
        mutex_unlock(&swapon_lock);
    }
    atomic_inc(&swaps_event_count);
    kfree(hdr);
    put_page(hpage);
    filename_put(name);
    inode_unlock(in);
    enable_swap_slots_cache();
    return 0;

fail:
    // Reached from many steps, so what may not exist yet is tested or is null. A regular file's
    // bdev belongs to its file system and is not put here, which is why SWP_ON_BLOCKDEV is checked
    // as well.
    if (sis->bdev && (sis->flags & SWP_ON_BLOCKDEV)) {
        if (sis->old_block_size)
            (void)set_blocksize(sis->bdev, (int)sis->old_block_size);
        blkdev_put(sis->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    sis->bdev = nullptr;
    swap_extents_destroy(sis);
    if (counted_rotating)
        swap_rotating_areas--;
    file *f = sis->swap_file;
    sis->swap_file = nullptr;
    sis->flags = 0;
    swap_cgroup_map_free((unsigned)sis->type);
    vfree(sis->swap_map);
    sis->swap_map = nullptr;
    vfree(sis->cluster_info);
    sis->cluster_info = nullptr;
    sis->max = 0;
    sis->old_block_size = 0;
    kfree(hdr);
    if (hpage)
        put_page(hpage);
    if (inode_locked)
        inode_unlock(in);
    if (f)
        fput(f);
    if (name)
        filename_put(name);
    return err;
}

// --- swapoff ---------------------------------------------------------------------------

// Brings back every page of one address space whose entry is of this type.
static int swap_unuse_mm(mm_struct *mm, unsigned type)
{
    swap_info *sis = swap_area_table[type];
    down_read(&mm->mmap_lock);
    for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        if (!vma->anon_vma)
            continue;
        for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += 4096) {
            unsigned long *pmd = pgd_entry(mm, addr);
            if (!*pmd) {
                // No page table here: step to the last page it would cover, as the loop adds 4096
                // again.
                addr = pgd_addr_end(addr, vma->vm_end) - 4096;
                continue;
            }
            pte_t *pte = pte_offset(pmd, addr);
            const pte_t e = *pte;
            if (!is_swap_pte(e))
                continue;
            const swap_entry entry = pte_to_swp_entry(e);
            if (non_swap_entry(entry) || swp_type(entry) != type)
                continue;
            page *pg = swap_cache_lookup(entry, vma, addr);
            if (!pg) {
                vm_fault vmf = {};
                vmf.vma = vma;
                vmf.address = addr;
                vmf.pmd = pmd;
                vmf.orig_pte = e;
                pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, &vmf);
            }
            if (!pg) {
                // No page and no use of the slot means the entry was dealt with in the meantime,
                // which is no failure; a byte still in use is taken as lack of memory.
                const u8 b = sis->swap_map[swp_offset(entry)];
                if (!b || b == SWAP_COUNT_BAD)
                    continue;
                up_read(&mm->mmap_lock);
                return -ENOMEM;
            }
            lock_page(pg);
            wait_on_page_writeback(pg);
            bool installed = false;
            if (PageFlag(pg, PG_uptodate)) {
                irq_save_guard irq;
                // The entry may have been changed by a fault while the page was read or waited
                // for, so it is replaced only if it is still the same. Otherwise the slot's use is
                // not ours to drop.
                if (*pte == e) {
                    mm_rss_add(mm, MM_SWAPENTS, -1);
                    mm_rss_add(mm, MM_ANONPAGES, 1);
                    get_page(pg);
                    *pte = pfn_pte(page_to_pfn(pg), vma->vm_page_prot) & ~(pte_t)_PAGE_ACCESSED;
                    page_add_anon_rmap(pg, vma, addr, false);
                    installed = true;
                }
            }
            // The slot's use goes before the attempt below, since the cache gives up only a page
            // with no swap entries left.
            if (installed)
                swap_entry_free(entry);
            (void)swap_cache_try_drop(pg);
            unlock_page(pg);
            put_page(pg);
        }
        cond_resched();
    }
    up_read(&mm->mmap_lock);
    return 0;
}

// Repeats passes over shared memory, listed address spaces and leftover cached pages until
// inuse_pages reaches 0. Returns -EINTR on a signal, or the first error; whatever was brought back
// by then stays in memory, and swapoff puts the area back in service.
int swap_area_unuse(unsigned int type)
{
    swap_info *sis = swap_area_table[type];
    task_struct *me = get_current();
    for (;;) {
        if (!__atomic_load_n(&sis->inuse_pages, __ATOMIC_RELAXED))
            return 0;
        int err = shmem_swapoff_unuse(type, false, 0);
        if (err)
            return err;
        mmlist_head_ready();
        mm_struct *prev = nullptr;
        list_head *p = &init_mm.mmlist;
        for (;;) {
            mm_struct *mm = nullptr;
            {
                irq_save_guard irq;
                for (p = p->next; p != &init_mm.mmlist; p = p->next) {
                    mm_struct *cand = list_entry(p, mm_struct, mmlist);
                    if (mm_users_get_unless_zero(cand)) {
                        mm = cand;
                        break;
                    }
                }
            }
            // prev is kept referenced until the next one is found: that pins its place in the list
            // while interrupts are on and its pages are read.
            if (prev)
                mmput(prev);
            prev = mm;
            if (!mm)
                break;
            if (!sis->inuse_pages || signal_pending(me))
                break;
            err = swap_unuse_mm(mm, type);
            if (err) {
                mmput(mm);
                return err;
            }
            cond_resched();
        }
        if (prev)
            mmput(prev);
        // Catches slots with no user but the cache, which the walk above does not visit.
        for (u32 off = 1; off < sis->max && sis->inuse_pages && !signal_pending(me); off++) {
            const u8 b = sis->swap_map[off];
            if (!b || b == SWAP_COUNT_BAD)
                continue;
            address_space *space = swap_space_of(swp_entry(type, off));
            page *pg = space ? find_get_page(space, off) : nullptr;
            if (pg) {
                lock_page(pg);
                wait_on_page_writeback(pg);
                (void)swap_cache_try_drop(pg);
                unlock_page(pg);
                put_page(pg);
            }
            if (!(off & 255))
                cond_resched();
        }
        if (!sis->inuse_pages)
            return 0;
        if (signal_pending(me))
            return -EINTR;
        // Slots held by exiting address spaces or by pages in flight go at
        // their own pace.
        schedule_timeout_uninterruptible(1);
    }
}

static void swap_reinsert(swap_info *sis)
{
    mutex_lock(&swapon_lock);
    // An automatic area comes back as the lowest, because swapoff had already moved those behind
    // it up by one.
    swap_enable(sis, sis->prio >= 0 ? sis->prio : --swap_lowest_auto_prio);
    mutex_unlock(&swapon_lock);
}

long swapoff_syscall(const char __user *upath)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    BUG_ON(!get_current()->mm);
    filename *name = filename_from_user(upath);
    if (IS_ERR(name))
        return PTR_ERR(name);
    file *victim = filename_open(name, swap_open_flags, 0);
    filename_put(name);
    if (IS_ERR(victim))
        return PTR_ERR(victim);
    address_space *mapping = victim->f_pagecache;
    swap_info *sis = nullptr;
    {
        // Interrupts stay off from the search to the clearing of SWP_WRITEOK, so the lists, the
        // totals and the flag change as one step.
        irq_save_guard irq;
        list_head *n;
        list_for_each(n, &swap_active_list.node_list) {
            swap_info *s = container_of(list_entry(n, priority_list_node, node_list), swap_info, list);
            if ((s->flags & SWP_WRITEOK) && s->swap_file->f_pagecache == mapping) {
                sis = s;
                break;
            }
        }
        if (!sis) {
            fput(victim);
            return -EINVAL;
        }
        // Asks whether memory could take the whole area's pages. Just the answer is wanted, so the
        // pages the check committed are taken off again at once.
        if (vm_commit_check(get_current()->mm, (long)sis->pages, true)) {
            fput(victim);
            return -ENOMEM;
        }
        vm_committed_pages -= sis->pages;
        swap_avail_del(sis);
        if (sis->prio < 0) {
            list_head *m;
            // Closes the gap among automatic priorities. With areas at -1, -2 and -3, removing -2
            // lifts -3 to -2, its list key drops from 3 to 2, and the next area to arrive gets -3
            // again. A key of 1 on the available list is left as it is, so device areas go on
            // sharing it.
            for (m = sis->list.node_list.next; m != &swap_active_list.node_list; m = m->next) {
                swap_info *s = container_of(list_entry(m, priority_list_node, node_list), swap_info, list);
                s->prio++;
                s->list.prio--;
                if (s->avail.prio != 1)
                    s->avail.prio--;
            }
            swap_lowest_auto_prio++;
        }
        plist_node_del(&sis->list, &swap_active_list);
        free_swap_add(-(long)sis->pages);
        total_swap_pages -= sis->pages;
        sis->flags &= ~SWP_WRITEOK;
    }
    // No slot leaves a cache while the area empties; those the cache holds
    // go back first.
    swap_slot_cache_disable_lock();
    int err = swap_area_unuse((unsigned)sis->type);
    if (err) {
        // Back on the active list before the slot cache is switched on again, because that step
        // asks whether an active area exists.
        swap_reinsert(sis);
        swap_slot_cache_reenable_unlock();
        fput(victim);
        return err;
    }
    swap_slot_cache_reenable_unlock();
    // From here get_swap_device refuses the area. The grace period lets earlier callers finish,
    // and the flush ends the discard worker, which still needs the extents freed next.
    __atomic_and_fetch(&sis->flags, ~SWP_LIVE, __ATOMIC_RELEASE);
    synchronize_rcu();
    (void)flush_work(&sis->discard_work);
    swap_extents_destroy(sis);
    if (sis->flags & SWP_HAS_CONT_PAGES) {
        for (u32 i = 0; i < (sis->max + 4095) / 4096; i++) {
            list_head *head = &sis->cont_lists[i];
            if (!head->next)
                continue;
            while (!list_empty(head)) {
                page *pg = list_first_entry(head, page, lru);
                list_del(&pg->lru);
                __free_page(pg);
            }
        }
    }
    kfree(sis->cont_lists);
    sis->cont_lists = nullptr;
    if (!(sis->flags & SWP_NONROTATIONAL))
        swap_rotating_areas--;
    file *swap_file;
    u8 *map;
    swap_cluster *clusters;
    {
        mutex_lock(&swapon_lock);
        bool any = false;
        // The list of address spaces serves all areas, so it is emptied only when no other area
        // has slots in use; otherwise a later swapoff would miss users.
        for (unsigned t = 0; t < swap_area_slots_used; t++)
            if (swap_area_table[t] != sis && swap_area_table[t]->inuse_pages)
                any = true;
        if (!any) {
            irq_save_guard irq;
            mmlist_head_ready();
            while (!list_empty(&init_mm.mmlist))
                list_del_init(init_mm.mmlist.next);
        }
        // Scans test highest_bit on each step, so 0 makes them stop. The wait ends when the last
        // scanner has taken its unit off flags, and after that the map can go.
        sis->highest_bit = 0;
        while (sis->flags >= SWP_SCANNER_UNIT)
            schedule_timeout_uninterruptible(1);
        swap_file = sis->swap_file;
        sis->swap_file = nullptr;
        sis->max = 0;
        map = sis->swap_map;
        // Cleared under swapon_lock, which readers of /proc/swaps hold: the record is still in use
        // but has no map, so it is no longer listed.
        sis->swap_map = nullptr;
        clusters = sis->cluster_info;
        sis->cluster_info = nullptr;
        mutex_unlock(&swapon_lock);
    }
    vfree(map);
    vfree(clusters);
    swap_cgroup_map_free((unsigned)sis->type);
    swap_spaces_exit((unsigned)sis->type);
    inode *in = swap_file->f_pagecache->host;
    if (sis->bdev && (sis->flags & SWP_ON_BLOCKDEV)) {
        (void)set_blocksize(sis->bdev, (int)sis->old_block_size);
        blkdev_put(sis->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    sis->bdev = nullptr;
    inode_lock(in);
    in->i_flags &= ~IFL_SWAPFILE;
    inode_unlock(in);
    fput(swap_file);
    // Comes after the teardown: with SWP_IN_USE gone, swap_info_claim may take this record for
    // another area.
    sis->flags = 0;
    atomic_inc(&swaps_event_count);
    fput(victim);
    return 0;
}

// --- /proc/swaps ------------------------------------------------------------------------

static char swaps_header_token;

// The lock is taken even when the result is null, and swaps_seq_stop releases it in every case.
// Position 0 is the heading and n is the n-th listed area: with types 0 and 2 in use, position 2
// gives type 2.
static void *swaps_seq_start(seq_file *, loff_t *pos)
{
    mutex_lock(&swapon_lock);
    if (!*pos)
        return &swaps_header_token;
    loff_t n = *pos;
    for (unsigned t = 0; t < swap_area_slots_used; t++) {
        swap_info *sis = swap_area_table[t];
        if (!(sis->flags & SWP_IN_USE) || !sis->swap_map)
            continue;
        if (--n == 0)
            return sis;
    }
    return nullptr;
}

static void *swaps_seq_next(seq_file *, void *v, loff_t *pos)
{
    unsigned t = v == &swaps_header_token ? 0 : (unsigned)static_cast<swap_info *>(v)->type + 1;
    ++*pos;
    for (; t < swap_area_slots_used; t++) {
        swap_info *sis = swap_area_table[t];
        if ((sis->flags & SWP_IN_USE) && sis->swap_map)
            return sis;
    }
    return nullptr;
}

static void swaps_seq_stop(seq_file *, void *) { mutex_unlock(&swapon_lock); }

static int swaps_seq_show(seq_file *m, void *v)
{
    if (v == &swaps_header_token) {
        seq_puts(m, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
        return 0;
    }
    swap_info *sis = static_cast<swap_info *>(v);
    // Blanks, tabs, newlines and backslashes in the path are escaped so that the columns stay
    // apart. A path of 9 characters gets 31 of padding, one of 40 or more a single blank. Sizes
    // are in kilobytes, 4 per slot.
    const int len = seq_file_path(m, sis->swap_file, " \t\n\\");
    const unsigned size = sis->pages * 4, used = sis->inuse_pages * 4;
    seq_printf(m, "%*s%s\t%u\t%s%u\t%s%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(sis->swap_file)->i_mode) ? "partition" : "file\t", size,
               size < 10000000 ? "\t" : "", used, used < 10000000 ? "\t" : "", sis->prio);
    return 0;
}

static constexpr seq_operations swaps_seq_ops = {
    .start = swaps_seq_start,
    .stop = swaps_seq_stop,
    .next = swaps_seq_next,
    .show = swaps_seq_show,
};

int swaps_proc_init()
{
    proc_create_seq("swaps", 0, nullptr, &swaps_seq_ops);
    return 0;
}
device_startup_call(swaps_proc_init);

int swap_lists_init()
{
    swap_avail_head = static_cast<priority_list_head *>(kmalloc(sizeof(priority_list_head), GFP_KERNEL));
    // Left null, the head makes swapon answer -ENOMEM and swap_get_slots return 0, so the system
    // runs without swap.
    if (!swap_avail_head) {
        pr_emerg("Not enough memory for swap heads, swap is disabled\n");
        return -ENOMEM;
    }
    plist_head_init(swap_avail_head);
    return 0;
}
subsys_startup_call(swap_lists_init);
