// Watermarks, lowmem reserves, reserve totals and the sizes of the per-CPU
// page lists, computed at start-up and when their vm tunables change.
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/init.h>
#include <morvu/sysctl.h>
#include <morvu/math.h>
#include "page_alloc_services.h"

// Turns a few vm tunables and the zones' managed page counts into the limits the page allocator
// works with. The watermarks come from min_free_kbytes and watermark_scale_factor, the lowmem
// reserves from lowmem_reserve_ratio, and both setups end in totalreserve_recompute, which sums
// what they left in the zones. List sizes take a separate route, from pcp_sizes through
// pageset_update. The sysctl handlers store the new value first and then rerun the setup that
// depends on it.
int min_free_kbytes = 1024;
// -1 means no value was written through sysctl; an integer square root is larger, so
// wmark_min_init then uses its own figure.
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
// Divisors, not percentages: a larger ratio gives a smaller reserve, and 0 turns the reserve off.
int lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};
int percpu_pagelist_fraction;

// Serialises changes of high and batch; sysctl writers run in process context.
static bool pcp_batch_busy;

void totalreserve_recompute()
{
    unsigned long reserve_pages = 0;
    pglist_data *pgdat = &contig_page_data;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &pgdat->node_zones[i];
        long max = 0;
        for (int j = i; j < MAX_NR_ZONES; j++) {
            if (z->lowmem_reserve[j] > max)
                max = z->lowmem_reserve[j];
        }
        // A zone counts with its largest reserve plus its high watermark, capped below at its
        // managed pages so that a small zone cannot withhold more than it has.
        unsigned long r = (unsigned long)max + high_wmark_pages(z);
        if (r > zone_managed_pages(z))
            r = zone_managed_pages(z);
        reserve_pages += r;
    }
    pgdat->totalreserve_pages = reserve_pages;
    totalreserve_pages = reserve_pages;
}

void lowmem_reserve_setup()
{
    pglist_data *pgdat = &contig_page_data;
    zone *normal = &pgdat->node_zones[ZONE_NORMAL];
    zone *movable = &pgdat->node_zones[ZONE_MOVABLE];
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        for (int j = 0; j < MAX_NR_ZONES; j++)
            pgdat->node_zones[i].lowmem_reserve[j] = 0;
    }
    int ratio = lowmem_reserve_ratio[ZONE_NORMAL];
    // With ratio 32 and 320000 managed movable pages, the normal zone keeps 10000 pages back from
    // requests that could have used the movable zone.
    if (ratio > 0 && zone_managed_pages(normal))
        normal->lowmem_reserve[ZONE_MOVABLE] = (long)(zone_managed_pages(movable) / (unsigned long)ratio);
    totalreserve_recompute();
}

void zone_watermarks_setup()
{
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    for_each_zone(z) lowmem_pages += zone_managed_pages(z);
    for_each_zone(z) {
        irq_save_guard irq;
        unsigned long managed = zone_managed_pages(z);
        // Each zone gets the part of pages_min that matches its share of all managed pages; the
        // u64 product keeps the multiplication from overflowing first.
        u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
        z->watermark[WMARK_MIN] = (unsigned long)tmp;
        u64 f = (u64)watermark_scale_factor;
        // Equals managed * f / 10000, but dividing first keeps the product small, and the
        // remainder term restores the lost precision.
        u64 scaled = (managed / 10000) * f + (managed % 10000) * f / 10000;
        // With min 2000, 1000000 managed pages and factor 10, the gap is max(500, 1000) = 1000, so
        // low is 3000 and high 4000.
        u64 gap = max<u64>(tmp >> 2, scaled);
        z->watermark_boost = 0;
        z->watermark[WMARK_LOW] = (unsigned long)(tmp + gap);
        z->watermark[WMARK_HIGH] = (unsigned long)(tmp + gap * 2);
    }
    totalreserve_recompute();
}

int __init wmark_min_init()
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    // The minimum grows with the square root of memory: 1048576 kB times 16 has the root 4096, so
    // 1 GB asks for 4096 kB.
    int new_min = (int)int_sqrt(lowmem_kbytes * 16);
    if (new_min > user_min_free_kbytes) {
        min_free_kbytes = clamp(new_min, 128, 262144);
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n", new_min,
                user_min_free_kbytes);
    }
    zone_watermarks_setup();
    lowmem_reserve_setup();
    return 0;
}
postcore_startup_call(wmark_min_init);

int zone_pcp_batch_size(zone *z)
{
    unsigned long managed = zone_managed_pages(z);
    unsigned long batch = managed / 1024;
    // True from 257 * 1024 pages on with 4 KB pages; the formula below reaches the same 63 just
    // under that limit.
    if (batch * PAGE_SIZE > 1024 * 1024)
        return 63;
    // Below 4096 pages c would be 0, which has no power of two to round down to.
    if (managed < 4096)
        return 0;
    // 131072 managed pages give c = 32, then 48 rounded down to 32, and a batch of 31.
    unsigned long c = managed / 4096;
    return (int)mm_rounddown_pow2(c + c / 2) - 1;
}

static void pageset_update(pcp_lists *pcp, int high, int batch)
{
    // A reader never sees a batch above the high of an older setting; an
    // interrupt that resizes the same set cannot land between the stores.
    irq_save_guard irq;
    // Going from 186/31 to 378/63, the batch drops to 1, high becomes 378, and only then does the
    // batch rise to 63. The barriers keep the compiler from reordering the stores.
    WRITE_ONCE(pcp->batch, 1);
    barrier();
    WRITE_ONCE(pcp->high, high);
    barrier();
    WRITE_ONCE(pcp->batch, batch);
}

static void pcp_sizes(zone *z, int *high, int *batch)
{
    // A fraction of 8 on 262144 pages gives high 32768 and a batch cut from 8192 to PAGE_SHIFT *
    // 8. Without a fraction, high is six batches, taken before the batch is raised to 1, so a tiny
    // zone ends with high 0 and batch 1.
    if (percpu_pagelist_fraction) {
        *high = (int)(zone_managed_pages(z) / (unsigned long)percpu_pagelist_fraction);
        *batch = max(1, *high / 4);
        if (*high / 4 > (PAGE_SHIFT * 8))
            *batch = PAGE_SHIFT * 8;
    } else {
        *batch = zone_pcp_batch_size(z);
        *high = 6 * *batch;
        *batch = max(1, *batch);
    }
}

void pcp_high_batch_set(zone *z, pcp_lists *pcp)
{
    int high, batch;
    pcp_sizes(z, &high, &batch);
    pageset_update(pcp, high, batch);
}

// The lists are first sized before the init area, the archive and the
// image's early tables come back: their sizes follow every change of the
// zone's managed pages. The shared boot set keeps its fixed sizes.
void zone_pcp_follow_managed(zone *z)
{
    pcp_lists *pcp = z->pcp;
    if (!pcp || pcp == &boot_pcp_set)
        return;
    int high, batch;
    pcp_sizes(z, &high, &batch);
    // adjust_managed_page_count comes here for each page released, while the sizes move in steps;
    // most calls should leave the set alone.
    if (READ_ONCE(pcp->high) != high || READ_ONCE(pcp->batch) != batch)
        pageset_update(pcp, high, batch);
}

// Storage for the zones' list sets: one CPU, so one set per zone.
static pcp_lists zone_pcp_storage[MAX_NR_ZONES];

void zone_pcp_setup(zone *z)
{
    pcp_lists *pcp = &zone_pcp_storage[zone_idx(z)];
    irq_save_guard irq;
    // Pages on the boot set go back to the free lists before the switch.
    if (z->pcp == &boot_pcp_set && boot_pcp_set.count)
        pcp_drain_local(z);
    pcp->count = 0;
    pcp->high = 0;
    pcp->batch = 0;
    for (auto &l : pcp->lists)
        INIT_LIST_HEAD(&l);
    pcp_high_batch_set(z, pcp);
    // Published last, with interrupts still off, so that no interrupt finds lists without heads or
    // sizes.
    z->pcp = pcp;
}

void __init pcp_setup_all()
{
    for_each_populated_zone(z) zone_pcp_setup(z);
}

void zone_pcp_refresh(zone *z)
{
    // While this is set, a write to the fraction tunable gets -EBUSY instead of resizing the same
    // lists.
    pcp_batch_busy = true;
    pcp_high_batch_set(z, z->pcp);
    pcp_batch_busy = false;
}

int vm_min_free_kbytes_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    sysctl_entry t = *table;
    t.handler_arg1 = SYSCTL_ZERO;
    int rc = proc_dointvec_minmax(&t, write, buffer, length, ppos);
    if (rc)
        return rc;
    if (write) {
        // Remembered so that a later wmark_min_init replaces the value only with a larger one.
        user_min_free_kbytes = min_free_kbytes;
        zone_watermarks_setup();
    }
    return 0;
}

int vm_watermark_scale_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    sysctl_entry t = *table;
    t.handler_arg1 = SYSCTL_ONE;
    t.handler_arg2 = SYSCTL_LIMIT(THREE_THOUSAND);
    int rc = proc_dointvec_minmax(&t, write, buffer, length, ppos);
    if (rc)
        return rc;
    if (write)
        zone_watermarks_setup();
    return 0;
}

int vm_lowmem_ratio_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    (void)proc_dointvec_minmax(table, write, buffer, length, ppos);
    // Negative entries become 0, which lowmem_reserve_setup reads as no reserve. The setup runs
    // after reads too and then arrives at the same figures.
    for (int &r : lowmem_reserve_ratio) {
        if (r < 1)
            r = 0;
    }
    lowmem_reserve_setup();
    return 0;
}

int vm_pcp_fraction_handler(const sysctl_entry *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    if (pcp_batch_busy)
        return -EBUSY;
    pcp_batch_busy = true;
    int old = percpu_pagelist_fraction;
    sysctl_entry t = *table;
    t.handler_arg1 = SYSCTL_ZERO;
    int ret = proc_dointvec_minmax(&t, write, buffer, length, ppos);
    if (!write || ret < 0)
        goto out;
    // 0 selects the default sizing and 8 is the lowest fraction, so high stays within an eighth of
    // a zone; 1 to 7 put the old value back.
    if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
        percpu_pagelist_fraction = old;
        ret = -EINVAL;
        goto out;
    }
    if (percpu_pagelist_fraction == old)
        goto out;
    for_each_populated_zone(z) pcp_high_batch_set(z, z->pcp);
out:
    pcp_batch_busy = false;
    return ret;
}
