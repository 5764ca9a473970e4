// VM counters: the global totals, the names /proc/vmstat shows them by, the
// fragmentation measures of compaction and the /proc views of the zones.
#include <morvu/workqueue.h>
#include <morvu/mmzone.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/proc_fs.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include <morvu/vmstat.h>

// kswapd failures after which a node counts as unreclaimable.
#define NODE_UNRECLAIMABLE_FAILURES 16

// Keeps the global zone, node and event totals and prints them, with the state of the zones, under
// /proc. For vmstat, the start step copies the counters into one array and the show step finds a
// row's name by its offset in that array, so names and counters must keep the same order. The zone
// views read the zones directly instead, under the zone lock. The fragmentation figures all start
// from contig_info_fill, which sums a zone's free lists for one order; debugfs shows them per
// order.
constinit long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
constinit long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
constinit unsigned long vm_event_states[NR_VM_EVENT_ITEMS];

// The order of /proc/vmstat: zone items, node items, the two writeback
// thresholds, then the events.
constinit const char *const vmstat_text[] = {
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
    "nr_page_table_pages", "nr_bounce", "nr_zspages", "nr_free_cma",
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
    "workingset_nodes", "workingset_refault_anon", "workingset_refault_file",
    "workingset_activate_anon", "workingset_activate_file", "workingset_restore_anon",
    "workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
    "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
    "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_dirtied", "nr_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
    "nr_foll_pin_released", "nr_kernel_stack",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable",
    "allocstall_normal", "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree",
    "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill",
    "pgreuse", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd", "pgscan_direct",
    "pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon", "pgsteal_file",
    "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
    "oom_kill", "pgmigrate_success", "pgmigrate_fail", "thp_migration_success",
    "thp_migration_fail", "thp_migration_split", "compact_migrate_scanned", "compact_free_scanned",
    "compact_isolated", "compact_stall", "compact_fail", "compact_success", "compact_daemon_wake",
    "compact_daemon_migrate_scanned", "compact_daemon_free_scanned", "unevictable_pgs_culled",
    "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra",
    "swap_ra_hit",
};
// A name added or dropped without its counter stops the build. Two swapped names do not, so their
// order has to be checked by hand against the enums.
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == VMSTAT_ITEMS);
// With the two thresholds this makes 12 + 37 + 2 + 61 = 112 rows. A new counter has to be entered
// here as well as in the name table.
static_assert(NR_VM_ZONE_STAT_ITEMS == 12 && NR_VM_NODE_STAT_ITEMS == 37 && NR_VM_EVENT_ITEMS == 61);

// Row numbers in the snapshot and in vmstat_text: node items start at 12, the thresholds at 49 and
// the events at 51, so the last event is row 111.
#define VMSTAT_NODE_FIRST ((int)NR_VM_ZONE_STAT_ITEMS)
#define VMSTAT_WRITEBACK_FIRST (VMSTAT_NODE_FIRST + (int)NR_VM_NODE_STAT_ITEMS)
#define VMSTAT_EVENT_FIRST (VMSTAT_WRITEBACK_FIRST + 2)

// Copies the event counters with interrupts off, so that no interrupt on this processor changes
// one halfway through the copy. The caller's array needs room for NR_VM_EVENT_ITEMS values.
void all_vm_events(unsigned long *ret)
{
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(*ret));
    const unsigned long flags = arch_local_irq_save();
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
        ret[i] = vm_event_states[i];
    arch_local_irq_restore(flags);
}

// Sums the free lists of a zone as seen by a request of the given order. With order 2, three free
// blocks of order 0 and one of order 3 give 4 blocks, 3 + 8 = 11 pages and 2 suitable blocks, as
// the large one splits into two of order 2. No lock is taken here.
void contig_info_fill(const zone *z, unsigned int order, contig_info *info)
{
    info->free_pages = 0;
    info->free_blocks_total = 0;
    info->free_blocks_suitable = 0;
    for (unsigned int o = 0; o < MAX_ORDER; o++) {
        const unsigned long blocks = z->free_area[o].nr_free;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << o;
        // Smaller blocks add to the free pages but cannot serve the request. The test also keeps
        // the unsigned shift count o - order from wrapping below zero.
        if (o >= order)
            info->free_blocks_suitable += blocks << (o - order);
    }
}

// The share of free memory, in thousandths, that lies in blocks too small for the order. For 11
// free pages with 2 suitable blocks of order 2 it is (11 - 8) * 1000 / 11 = 272.
static int unusable_free_index(unsigned int order, const contig_info *info)
{
    // With nothing free the whole is counted as unusable; the division below would otherwise be by
    // zero.
    if (!info->free_pages)
        return 1000;
    return (int)((info->free_pages - (info->free_blocks_suitable << order)) * 1000ul / info->free_pages);
}

// Tells why a request of this order would fail: values near 0 point to a lack of memory, values
// near 1000 to fragmentation. With 100 single free pages and order 3, (1000 + 100000 / 8) / 100 is
// 135, so the index is 865: there is enough memory, but in pieces.
static int fragmentation_index_of(unsigned int order, const contig_info *info)
{
    // The free lists end below MAX_ORDER, so a larger order has no meaningful index; it warns once
    // and gives 0.
    if (WARN_ON_ONCE(order >= MAX_ORDER))
        return 0;
    // No free block at all is a plain lack of memory, hence 0. This also guards the division at
    // the end.
    if (!info->free_blocks_total)
        return 0;
    // A block that fits exists, so the request would not fail and the index has nothing to
    // explain; -1000 marks that case.
    if (info->free_blocks_suitable)
        return -1000;
    return 1000 - (int)((1000 + ((info->free_pages * 1000ul) >> order)) / info->free_blocks_total);
}

// Takes no lock itself. Unless the caller holds the zone lock, the counts can change between two
// orders and the result is an estimate.
int fragmentation_index(zone *z, unsigned int order)
{
    contig_info info;
    contig_info_fill(z, order, &info);
    return fragmentation_index_of(order, &info);
}

// The same share as unusable_free_index but in percent, 27 for the 272 there. An empty zone gives
// 0 here, not the maximum.
unsigned int extfrag_for_order(zone *z, unsigned int order)
{
    contig_info info;
    contig_info_fill(z, order, &info);
    if (!info.free_pages)
        return 0;
    return (unsigned int)((info.free_pages - (info.free_blocks_suitable << order)) * 100ul / info.free_pages);
}

// One line of "unusable_index" (fragmentation false) or "extfrag_index".
void extfrag_show_zone(seq_file *m, pglist_data *pgdat, zone *z, bool fragmentation)
{
    seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
    for (unsigned int o = 0; o < MAX_ORDER; o++) {
        contig_info info;
        // Filled anew for each order, because the count of suitable blocks depends on the order
        // asked for.
        contig_info_fill(z, o, &info);
        const int index = fragmentation ? fragmentation_index_of(o, &info) : unusable_free_index(o, &info);
        // -1000 prints as -1.000: the sign goes with the whole part.
        seq_printf(m, "%d.%03d ", index / 1000, (index < 0 ? -index : index) % 1000);
    }
    seq_putc(m, '\n');
}

// /proc/vmstat reads every counter once per pass into a snapshot.
static void *vmstat_start(seq_file *m, loff_t *pos)
{
    // A read that starts past the last row ends here before anything is allocated.
    if (*pos >= VMSTAT_ITEMS)
        return nullptr;
    auto *v = static_cast<unsigned long *>(kmalloc_array(VMSTAT_ITEMS, sizeof(unsigned long), GFP_KERNEL));
    // Stored before the check, so that after a failed allocation vmstat_stop finds null, which
    // kfree ignores.
    m->private_data = v;
    if (!v)
        return ERR_PTR(-ENOMEM);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = (unsigned long)global_zone_page_state((zone_stat_item)i);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        v[VMSTAT_NODE_FIRST + i] = (unsigned long)global_node_page_state((node_stat_item)i);
    // The addresses are crossed on purpose: the call's first result belongs in row 50,
    // nr_dirty_background_threshold, and its second in row 49, nr_dirty_threshold.
    global_dirty_thresholds(&v[VMSTAT_WRITEBACK_FIRST + 1], &v[VMSTAT_WRITEBACK_FIRST]);
    all_vm_events(&v[VMSTAT_EVENT_FIRST]);
    // Both are halved in the snapshot alone; vm_event_states keeps the raw count. A raw 2048 shows
    // as 1024.
    v[VMSTAT_EVENT_FIRST + PGPGIN] /= 2;
    v[VMSTAT_EVENT_FIRST + PGPGOUT] /= 2;
    // A read that goes on at a later position gets a new snapshot, so rows from two passes can
    // show different moments.
    return v + *pos;
}

static void *vmstat_next(seq_file *m, void *, loff_t *pos)
{
    (*pos)++;
    // The position has moved on even at the end. Without that, the next start would find the last
    // row again and the file would not finish.
    if (*pos >= VMSTAT_ITEMS)
        return nullptr;
    return static_cast<unsigned long *>(m->private_data) + *pos;
}

static int vmstat_show(seq_file *m, void *arg)
{
    const unsigned long *v = static_cast<unsigned long *>(arg);
    // The distance from the start of the snapshot is the row number, which picks the name.
    const long off = v - static_cast<unsigned long *>(m->private_data);
    seq_puts(m, vmstat_text[off]);
    seq_put_decimal_ull(m, " ", *v);
    seq_putc(m, '\n');
    // This line has no slot in the snapshot, so it is tied to the last row and appears once.
    if (off == VMSTAT_ITEMS - 1)
        seq_puts(m, "nr_unstable 0\n");
    return 0;
}

// Frees the snapshot of this pass. The pointer must be cleared, because a start past the end
// allocates nothing and is followed by another stop, which would free the old array a second time.
static void vmstat_stop(seq_file *m, void *)
{
    kfree(m->private_data);
    m->private_data = nullptr;
}

static constexpr seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

// Prints one zone; zoneinfo_show calls it with the zone lock held. Most pieces begin with a
// newline instead of ending with one, so each way out has to close the last line itself.
static void zoneinfo_show_zone(seq_file *m, pglist_data *pgdat, zone *z, bool first_populated)
{
    seq_printf(m, "Node %d, zone %8s", pgdat->node_id, z->name);
    if (first_populated) {
        seq_printf(m, "\n  per-node stats");
        for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
            seq_printf(m, "\n      %-12s %lu", vmstat_text[VMSTAT_NODE_FIRST + i],
                       (unsigned long)node_page_state(pgdat, (node_stat_item)i));
    }
    seq_printf(m,
               "\n  pages free     %lu"
               "\n        min      %lu"
               "\n        low      %lu"
               "\n        high     %lu"
               "\n        spanned  %lu"
               "\n        present  %lu"
               "\n        managed  %lu",
               (unsigned long)zone_page_state(z, NR_FREE_PAGES), min_wmark_pages(z), low_wmark_pages(z),
               high_wmark_pages(z), z->spanned_pages, z->present_pages, zone_managed_pages(z));
    // The first value is printed apart from the loop so that commas stand between values and not
    // before the first.
    seq_printf(m, "\n        protection: (%ld", z->lowmem_reserve[0]);
    for (int i = 1; i < MAX_NR_ZONES; i++)
        seq_printf(m, ", %ld", z->lowmem_reserve[i]);
    seq_putc(m, ')');
    // A zone without pages still shows its watermarks and protection, but no counters or page
    // sets.
    if (!populated_zone(z)) {
        seq_putc(m, '\n');
        return;
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        seq_printf(m, "\n      %-12s %lu", vmstat_text[i], (unsigned long)zone_page_state(z, (zone_stat_item)i));
    seq_printf(m, "\n  pagesets");
    // A zone may have no page set here; its three figures then print as 0. One set is shown, for
    // processor 0.
    const pcp_lists *pcp = z->pcp;
    seq_printf(m,
               "\n    cpu: %i"
               "\n              count: %i"
               "\n              high:  %i"
               "\n              batch: %i",
               0, pcp ? pcp->count : 0, pcp ? pcp->high : 0, pcp ? pcp->batch : 0);
    // 15 failures still print 0, the 16th makes it 1.
    seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu",
               pgdat->kswapd_failures >= NODE_UNRECLAIMABLE_FAILURES ? 1u : 0u, z->zone_start_pfn);
    seq_putc(m, '\n');
}

int zoneinfo_show(seq_file *m, void *)
{
    for (pglist_data *pgdat = first_node_data(); pgdat; pgdat = next_node_data(pgdat)) {
        bool first = true;
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            zone *z = &pgdat->node_zones[i];
            // The node's own counters go with its first populated zone. Empty zones before it do
            // not use up the turn.
            const bool head = first && populated_zone(z);
            if (head)
                first = false;
            unsigned long flags;
            spin_lock_irqsave(&z->lock, flags);
            zoneinfo_show_zone(m, pgdat, z, head);
            spin_unlock_irqrestore(&z->lock, flags);
        }
    }
    return 0;
}

// One row per populated zone with the number of free blocks of each order. The lock is held for
// the whole row, so its figures belong together.
int buddyinfo_show(seq_file *m, void *)
{
    pglist_data *pgdat = &contig_page_data;
    for_each_populated_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
        for (unsigned int o = 0; o < MAX_ORDER; o++)
            seq_printf(m, "%6lu ", z->free_area[o].nr_free);
        seq_putc(m, '\n');
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return 0;
}

// Bounds how long one list is walked with the zone lock held and interrupts off.
#define PAGETYPE_COUNT_CAP 100000ul

// Prints two tables: the free blocks by migrate type and order, then the number of page blocks of
// each type. The first has to walk the lists, as nr_free covers all types of an order together.
int pagetypeinfo_show(seq_file *m, void *)
{
    pglist_data *pgdat = &contig_page_data;
    if (!pgdat->has_memory)
        return 0;
    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int o = 0; o < MAX_ORDER; o++)
        seq_printf(m, "%6d ", o);
    seq_putc(m, '\n');
    for_each_populated_zone(z) {
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, z->name, migratetype_names[t]);
            for (unsigned int o = 0; o < MAX_ORDER; o++) {
                unsigned long n = 0;
                bool capped = false;
                list_head *p;
                list_for_each(p, &z->free_area[o].free_list[t]) {
                    // At 100000 entries the walk stops and the figure prints as ">100000", meaning
                    // at least that many.
                    if (++n >= PAGETYPE_COUNT_CAP) {
                        capped = true;
                        break;
                    }
                }
                seq_printf(m, "%s%6lu ", capped ? ">" : "", n);
                // Long lists: let interrupts and other tasks in between orders.
                spin_unlock_irqrestore(&z->lock, flags);
                cond_resched();
                // Taken again before the next list is touched. No walk spans the gap, but the
                // figures of one row can come from different moments.
                spin_lock_irqsave(&z->lock, flags);
            }
            seq_putc(m, '\n');
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (int t = 0; t < MIGRATE_TYPES; t++)
        seq_printf(m, "%12s ", migratetype_names[t]);
    seq_putc(m, '\n');
    for_each_populated_zone(z) {
        unsigned long counts[MIGRATE_TYPES] = {};
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        // Looks at the first page of each block, since the type is kept per block and not per
        // page.
        for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages) {
            // A zone's span can have holes with no page behind the number; these must be skipped
            // before pfn_to_page.
            if (!pfn_valid(pfn))
                continue;
            page *p = pfn_to_page(pfn);
            // The span of a zone may also cover pages of another zone, which are counted there.
            if (page_zone(p) != z)
                continue;
            const int t = pageblock_migratetype(p);
            // Keeps a type outside the table from writing past counts.
            if (t >= 0 && t < MIGRATE_TYPES)
                counts[t]++;
        }
        spin_unlock_irqrestore(&z->lock, flags);
        seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, z->name);
        for (int t = 0; t < MIGRATE_TYPES; t++)
            seq_printf(m, "%12lu ", counts[t]);
        seq_putc(m, '\n');
    }
    return 0;
}

// Made in process 1's start-up, with the vmstat files.
constinit workqueue *mm_percpu_wq;

void vmstat_setup()
{
    // The page allocator drains other processors' lists through it.
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
    // Start-up stops here if the queue is missing, so later users need not expect a null
    // mm_percpu_wq.
    BUG_ON(!mm_percpu_wq);
    proc_create_seq_private("vmstat", 0444, nullptr, &vmstat_op, 0, nullptr);
    proc_create_single_data("zoneinfo", 0444, nullptr, zoneinfo_show, nullptr);
    proc_create_single_data("buddyinfo", 0444, nullptr, buddyinfo_show, nullptr);
    // Readable by its owner only, unlike the three files above: a read can walk long lists with
    // interrupts off.
    proc_create_single_data("pagetypeinfo", 0400, nullptr, pagetypeinfo_show, nullptr);
}

// --- debugfs "extfrag" ---

static int extfrag_show_all(seq_file *m, bool fragmentation)
{
    pglist_data *pgdat = &contig_page_data;
    for_each_populated_zone(z) {
        unsigned long flags;
        // Held over all orders of the zone, because extfrag_show_zone reads the free lists once
        // per order and takes no lock.
        spin_lock_irqsave(&z->lock, flags);
        extfrag_show_zone(m, pgdat, z, fragmentation);
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return 0;
}

// The show callback has no room for the flag, so each file gets its own small function that fixes
// it.
static int unusable_index_show(seq_file *m, void *) { return extfrag_show_all(m, false); }
static int extfrag_index_show(seq_file *m, void *) { return extfrag_show_all(m, true); }
static int unusable_index_open(inode *, file *f) { return single_open(f, unusable_index_show, nullptr); }
static int extfrag_index_open(inode *, file *f) { return single_open(f, extfrag_index_show, nullptr); }

static constexpr file_operations unusable_index_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = unusable_index_open,
    .release = single_release,
};
static constexpr file_operations extfrag_index_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = extfrag_index_open,
    .release = single_release,
};

static int extfrag_debug_setup()
{
    dentry *dir = debugfs_create_dir("extfrag", nullptr);
    // Without debugfs the files are simply not there.
    if (IS_ERR_OR_NULL(dir))
        return 0;
    (void)debugfs_create_file("unusable_index", 0444, dir, nullptr, &unusable_index_fops);
    (void)debugfs_create_file("extfrag_index", 0444, dir, nullptr, &extfrag_index_fops);
    return 0;
}
device_startup_call(extfrag_debug_setup);
