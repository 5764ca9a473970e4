// The swap cache: one page cache per 16384 slots of each area, keyed by
// slot offset, that holds pages on their way to and from swap, and the
// read-ahead of swap-in, by slot or by address within the region. Tree updates run with interrupts off
// (writeback completes from interrupt context).
#include <morvu/swapfile.h>
#include <morvu/address_space.h>
#include <morvu/bitops.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kobject.h>
#include <morvu/mm_pgtable.h>
#include <morvu/memcontrol.h>
#include <morvu/migrate.h>
#include <morvu/mm_util.h>
#include <morvu/mm_fault.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/swap_count.h>
#include <morvu/swapops.h>
#include <morvu/sysfs.h>
#include <morvu/timer.h>
#include <morvu/vmalloc.h>
#include <morvu/vmstat.h>
#include <morvu/writeback.h>
#include <morvu/xarray.h>

// Keeps the in-memory page of each swapped slot findable, and reads slots in ahead of faults.
// swapin_readahead picks one of two window readers; both get pages from swap_cache_get_or_create
// and start a read on those it newly made, while reclaim enters through page_move_to_swap. A
// cached page has a tree entry, private_ with its flag, and the cached mark in the slot's count
// byte: the slot is claimed before the page is added and released after it is removed. Lookups
// record hits on read-ahead pages, and those hits size the next window.
static address_space *swap_spaces[SWAP_AREA_TABLE_SIZE];
static unsigned long nr_swap_spaces[SWAP_AREA_TABLE_SIZE];

static struct {
    unsigned long add_total, del_total, find_success, find_total;
} swap_cache_stats;

// The reclaim-behaviour bits of an allocation request.
constexpr gfp_t swap_gfp_reclaim_mask = 0xbeee0u;

// Hits on read-ahead pages since the last slot-order window, which takes them and sets this back
// to 0. Starting at 4 lets the first window be sized as if there had been hits.
static atomic_t swapin_readahead_hits = {4};
static unsigned long swap_ra_prev_offset;
static unsigned swap_ra_prev_window;
u8 swap_vma_readahead_enabled = 1;

// Read-ahead by address needs areas where neighbouring slots cost nothing
// to seek to.
static bool swap_region_readahead_on() { return swap_vma_readahead_enabled && !swap_rotating_areas; }

static int swap_page_set_dirty(page *pg) { return page_set_dirty_plain(pg); }

static constexpr address_space_operations swap_aops = {
    .writepage = swap_page_write,
    .set_page_dirty = swap_page_set_dirty,
    // A swap-cache page moves with its slot; no write-out first.
    .migratepage = migrate_page,
};

// The count rounds up, so a partly filled last space still gets one: 40000 slots at 16384 a space
// give 3. On -ENOMEM nothing has been published and there is nothing to undo.
int swap_spaces_init(unsigned int type, unsigned long slots)
{
    const unsigned long n = (slots + SWAP_SPACE_PAGES - 1) >> SWAP_SPACE_SHIFT;
    address_space *spaces = static_cast<address_space *>(vzalloc(n * sizeof(address_space)));
    if (!spaces)
        return -ENOMEM;
    for (unsigned long i = 0; i < n; i++) {
        address_space *space = &spaces[i];
        address_space_init_once(space);
        space->a_ops = &swap_aops;
        __atomic_or_fetch(&space->flags, 1ul << AS_NO_WRITEBACK_TAGS, __ATOMIC_RELAXED);
    }
    // Count first, then the pointer with release order; swap_address_space_find loads the pointer
    // with acquire and then reads the count.
    nr_swap_spaces[type] = n;
    __atomic_store_n(&swap_spaces[type], spaces, __ATOMIC_RELEASE);
    return 0;
}

// The pointer goes first so that new lookups get null, then the grace period lets lookups already
// holding it finish before the memory goes. The trees are not walked here, so pages and shadows
// must have left them by now.
void swap_spaces_exit(unsigned int type)
{
    address_space *spaces = swap_spaces[type];
    swap_spaces[type] = nullptr;
    nr_swap_spaces[type] = 0;
    synchronize_rcu();
    vfree(spaces);
}

address_space *swap_address_space_find(unsigned int type, unsigned long index)
{
    if (type >= SWAP_AREA_TABLE_SIZE)
        return nullptr;
    address_space *spaces = __atomic_load_n(&swap_spaces[type], __ATOMIC_ACQUIRE);
    if (!spaces || index >= nr_swap_spaces[type])
        return nullptr;
    return &spaces[index];
}

address_space *swap_space_of(swap_entry entry)
{
    return swap_address_space_find(swp_type(entry), swp_offset(entry) >> SWAP_SPACE_SHIFT);
}

// The slot must already carry the cached mark; this adds the page and takes a reference for the
// tree. Returns 0, -ENOENT when the area has no such space, or the tree's error such as -EEXIST,
// with the page put back as it was. A shadow found in the slot's place is handed out through
// shadowp.
int swap_cache_add(page *pg, swap_entry entry, gfp_t gfp, void **shadowp)
{
    BUG_ON(!PageFlag(pg, PG_locked) || !PageFlag(pg, PG_swapbacked) || page_in_swap_cache(pg));
    address_space *space = swap_space_of(entry);
    if (!space)
        return -ENOENT;
    XA_STATE(xas, &space->i_pages, swp_offset(entry));
    get_page(pg);
    // Flag and entry are set before the page can be found in the tree, since whoever finds it
    // reads its slot from private_.
    SetPageFlag(pg, PG_owner_priv_1);
    pg->private_ = entry.val;
    do {
        // The guard ends with each pass, so xas_nomem in the loop condition allocates with
        // interrupts restored. A pass that failed for lack of a node has counted nothing, and the
        // store is simply tried again.
        irq_save_guard irq;
        void *old = xas_load(&xas);
        // A real page here means the slot is already cached; a value entry is just the shadow of
        // an evicted page and may be overwritten.
        if (old && !xa_is_value(old)) {
            xas_set_err(&xas, -EEXIST);
            break;
        }
        xas_store(&xas, pg);
        if (!xas_error(&xas)) {
            if (old) {
                space->nrexceptional--;
                if (shadowp)
                    *shadowp = old;
            }
            space->nrpages++;
            mod_node_page_state(&contig_page_data, NR_FILE_PAGES, 1);
            swap_cache_stats.add_total++;
        }
    } while (xas_nomem(&xas, gfp));
    const int err = xas_error(&xas);
    if (err) {
        pg->private_ = 0;
        ClearPageFlag(pg, PG_owner_priv_1);
        put_page(pg);
    }
    return err;
}

// Interrupts are off.
void swap_cache_remove_page(page *pg, swap_entry entry, void *shadow)
{
    address_space *space = swap_space_of(entry);
    XA_STATE(xas, &space->i_pages, swp_offset(entry));
    xas_store(&xas, shadow);
    pg->private_ = 0;
    ClearPageFlag(pg, PG_owner_priv_1);
    // A non-null shadow stays in the tree in the page's place and is counted apart from pages,
    // until a later add replaces it or swap_cache_clear_shadows removes it.
    if (shadow)
        space->nrexceptional++;
    space->nrpages--;
    mod_node_page_state(&contig_page_data, NR_FILE_PAGES, -1);
    swap_cache_stats.del_total++;
}

// The put_page at the end drops the tree's reference, so the caller must hold one of its own to go
// on using the page.
void swap_cache_delete(page *pg)
{
    swap_entry entry = {(u32)pg->private_};
    {
        irq_save_guard irq;
        swap_cache_remove_page(pg, entry, nullptr);
    }
    swap_slot_release_cache_ref(pg, entry);
    put_page(pg);
}

// Returns 1 with the page in the swap cache and dirty, 0 when no slot was to be had or the add
// failed. The slot comes from swap_slot_get already marked as cached, so there is no claim step,
// and a failed add has to give that mark back.
int page_move_to_swap(page *pg)
{
    BUG_ON(!PageFlag(pg, PG_locked) || !PageFlag(pg, PG_uptodate));
    swap_entry entry = swap_slot_get(pg);
    if (!entry.val)
        return 0;
    if (swap_cache_add(pg, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr)) {
        swap_slot_release_cache_ref(pg, entry);
        return 0;
    }
    // Dirty, so that reclaim writes it out before it lets it go.
    set_page_dirty(pg);
    return 1;
}

// Returns the page with a reference the caller must drop, or null. The page may still be under
// read, so lock it before relying on its contents.
page *swap_cache_lookup(swap_entry entry, vm_area_struct *vma, unsigned long addr)
{
    if (!get_swap_device(entry))
        return nullptr;
    address_space *space = swap_space_of(entry);
    if (!space)
        return nullptr;
    page *pg = find_get_page(space, swp_offset(entry));
    swap_cache_stats.find_total++;
    if (!pg)
        return nullptr;
    swap_cache_stats.find_success++;
    const bool region_ra = swap_region_readahead_on();
    // Read-ahead pages carry the reclaim bit until their first lookup.
    const bool ra_hit = !PageFlag(pg, PG_writeback) && test_and_clear_bit(PG_reclaim, &pg->flags);
    // A lookup for a region notes its address and adds any hit to the vma's own record. The shared
    // counter below belongs to slot-order read-ahead, so a hit is booked in one of the two.
    if (vma && region_ra) {
        swap_ra_info info = swap_ra_info_unpack((u32)atomic_read(&vma->swap_readahead_info));
        atomic_set(&vma->swap_readahead_info,
                   (int)swap_ra_info_pack(addr, info.window, ra_hit ? info.hits + 1 : info.hits));
    }
    if (ra_hit) {
        count_vm_event(SWAP_RA_HIT);
        if (!vma || !region_ra)
            atomic_inc(&swapin_readahead_hits);
    }
    return pg;
}

void swap_cache_clear_shadows(unsigned int type, unsigned long first, unsigned long last)
{
    for (unsigned long off = first; off <= last; off++) {
        address_space *space = swap_address_space_find(type, off >> SWAP_SPACE_SHIFT);
        if (!space)
            return;
        XA_STATE(xas, &space->i_pages, off);
        irq_save_guard irq;
        void *e = xas_load(&xas);
        if (e && xa_is_value(e)) {
            xas_store(&xas, nullptr);
            space->nrexceptional--;
        }
    }
}

// Drops a page that no swap entry refers to any more and that is not being written out; returns
// whether it did.
bool swap_cache_try_drop(page *pg)
{
    BUG_ON(!PageFlag(pg, PG_locked));
    if (!page_in_swap_cache(pg) || PageFlag(pg, PG_writeback) || page_swap_count(pg))
        return false;
    swap_cache_delete(pg);
    // The slot's copy has been given up, so memory holds the contents alone and a clean page could
    // be discarded with them.
    set_page_dirty(pg);
    return true;
}

unsigned long swap_cache_total_pages()
{
    unsigned long n = 0;
    const unsigned used = swap_area_slots_used < SWAP_AREA_TABLE_SIZE ? swap_area_slots_used : SWAP_AREA_TABLE_SIZE;
    for (unsigned t = 0; t < used; t++) {
        if (!swap_area_table[t] || !(swap_area_table[t]->flags & SWP_LIVE))
            continue;
        for (unsigned long i = 0; i < nr_swap_spaces[t]; i++)
            n += swap_spaces[t][i].nrpages;
    }
    return n;
}

// Returns a referenced page, or null if the entry is stale, its count is zero, or memory or the
// charge fails. With *created set the page is new, locked and still without contents, and the
// caller must start the read; otherwise that is the business of whoever made it.
page *swap_cache_get_or_create(swap_entry entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr,
                               bool *created)
{
    *created = false;
    page *pg;
    for (;;) {
        if (!get_swap_device(entry))
            return nullptr;
        address_space *space = swap_space_of(entry);
        if (!space)
            return nullptr;
        if ((pg = find_get_page(space, swp_offset(entry))))
            return pg;
        // Free, or on its way back to the area.
        if (!swap_entry_count(entry))
            return nullptr;
        (void)vma;
        (void)addr;
        pg = alloc_page(gfp);
        if (!pg)
            return nullptr;
        // The cached mark decides between tasks: the one that sets it adds the page, and the
        // others get -EEXIST, wait a tick and look again. The page is allocated before the claim
        // so that the mark is not held through that allocation.
        const int err = swap_entry_claim_cache(entry);
        if (!err)
            break;
        put_page(pg);
        if (err != -EEXIST)
            return nullptr;
        // Another task is bringing the page in, or it is leaving the cache.
        schedule_timeout_uninterruptible(1);
    }
    // A plain update will do while no one else can reach the page. It must be locked before it
    // enters the tree, so that finders wait for its contents.
    pg->flags |= (1ul << PG_locked) | (1ul << PG_swapbacked);
    void *shadow = nullptr;
    if (swap_cache_add(pg, entry, gfp & swap_gfp_reclaim_mask, &shadow)) {
        // The claim has no page behind it now, so the mark goes back; left in place it would keep
        // later callers looping on -EEXIST.
        swap_slot_release_cache_ref(pg, entry);
        unlock_page(pg);
        put_page(pg);
        return nullptr;
    }
    if (memcg_charge_page(pg, nullptr, gfp)) {
        swap_cache_delete(pg);
        unlock_page(pg);
        put_page(pg);
        return nullptr;
    }
    if (shadow)
        workingset_check_refault(pg, shadow);
    SetPageFlag(pg, PG_workingset);
    lru_cache_add(pg);
    *created = true;
    return pg;
}

page *swap_cache_read_async(swap_entry entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr, bool poll)
{
    bool created;
    page *pg = swap_cache_get_or_create(entry, gfp, vma, addr, &created);
    if (pg && created)
        (void)swap_page_read(pg, poll);
    return pg;
}

page *swap_cluster_readahead(swap_entry entry, gfp_t gfp, vm_fault *vmf)
{
    vm_area_struct *vma = vmf ? vmf->vma : nullptr;
    const unsigned long addr = vmf ? vmf->address : 0;
    const unsigned long offset = swp_offset(entry);
    const unsigned max = 1u << (page_cluster < 0 ? 0 : page_cluster > 8 ? 8 : page_cluster);
    const unsigned hits = (unsigned)atomic_xchg(&swapin_readahead_hits, 0);
    const unsigned window = swap_ra_window(swap_ra_prev_offset, offset, hits, max, swap_ra_prev_window);
    if (!hits)
        swap_ra_prev_offset = offset;
    swap_ra_prev_window = window;
    swap_info *sis = get_swap_device(entry);
    if (window <= 1 || !sis)
        return swap_cache_read_async(entry, gfp, vma, addr, true);

    // The window is used as a power of two, giving the aligned block around the fault: offset 37
    // with a window of 8 gives mask 7 and slots 32 to 39. Slot 0, the header, is left out below.
    const unsigned long mask = window - 1;
    unsigned long start = offset & ~mask, end = offset | mask;
    if (!start)
        start = 1;
    if (end >= sis->max)
        end = sis->max - 1;
    task_plug plug;
    blk_start_plug(&plug);
    for (unsigned long off = start; off <= end; off++) {
        bool created;
        page *pg = swap_cache_get_or_create(swp_entry(swp_type(entry), (u32)off), gfp, vma, addr, &created);
        if (!pg)
            continue;
        if (created) {
            (void)swap_page_read(pg, false);
            if (off != offset) {
                SetPageFlag(pg, PG_reclaim);
                count_vm_event(SWAP_RA);
            }
        }
        put_page(pg);
    }
    blk_finish_plug(&plug);
    lru_drain_local();
    return swap_cache_read_async(entry, gfp, vma, addr, false);
}

// Reads the swapped pages of the region around the fault, at most 8, from
// the page-table entries copied first so the table need not stay put
// during the reads.
static page *swap_vma_readahead(swap_entry entry, gfp_t gfp, vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    const unsigned max = 1u << (page_cluster < 0 ? 0 : page_cluster > 3 ? 3 : page_cluster);
    // This also decides polling at the end: 1 means a lone read, which is polled, while 0 means a
    // batch was read or the fault's entry had changed.
    unsigned window = 1;
    if (max > 1 && vmf->pmd && *vmf->pmd) {
        const unsigned long cur = vmf->address >> PAGE_SHIFT;
        unsigned long prev = 0;
        pte_t fault_pte;
        {
            irq_save_guard irq;
            fault_pte = *pte_offset(vmf->pmd, vmf->address);
        }
        if (!is_swap_pte(fault_pte) || non_swap_entry(pte_to_swp_entry(fault_pte))) {
            window = 0;
        } else {
            const swap_ra_info info = swap_ra_info_unpack((u32)atomic_read(&vma->swap_readahead_info));
            prev = info.addr >> PAGE_SHIFT;
            window = swap_ra_window(prev, cur, info.hits, max, info.window);
            atomic_set(&vma->swap_readahead_info, (int)swap_ra_info_pack(vmf->address, window, 0));
        }
        if (window > 1) {
            unsigned long first, last;
            swap_ra_region_place(cur, prev, window, vma->vm_start >> PAGE_SHIFT, vma->vm_end >> PAGE_SHIFT, &first,
                                 &last);
            pte_t copy[8];
            const unsigned n = (unsigned)(last - first) > 8 ? 8 : (unsigned)(last - first);
            {
                irq_save_guard irq;
                const pte_t *pte = pte_offset(vmf->pmd, first << PAGE_SHIFT);
                for (unsigned i = 0; i < n; i++)
                    copy[i] = pte[i];
            }
            task_plug plug;
            blk_start_plug(&plug);
            for (unsigned i = 0; i < n; i++) {
                if (!is_swap_pte(copy[i]))
                    continue;
                const swap_entry e = pte_to_swp_entry(copy[i]);
                if (non_swap_entry(e))
                    continue;
                bool created;
                page *pg = swap_cache_get_or_create(e, gfp, vma, vmf->address, &created);
                if (!pg)
                    continue;
                if (created) {
                    (void)swap_page_read(pg, false);
                    if (first + i != cur) {
                        SetPageFlag(pg, PG_reclaim);
                        count_vm_event(SWAP_RA);
                    }
                }
                put_page(pg);
            }
            blk_finish_plug(&plug);
            lru_drain_local();
            window = 0;
        }
    }
    return swap_cache_read_async(entry, gfp, vma, vmf->address, window == 1);
}

// Address order needs a vma and is chosen when it is switched on and no rotating area is in use.
// Slot order serves the rest, callers without a fault included.
page *swapin_readahead(swap_entry entry, gfp_t gfp, vm_fault *vmf)
{
    if (vmf && vmf->vma && swap_region_readahead_on())
        return swap_vma_readahead(entry, gfp, vmf);
    return swap_cluster_readahead(entry, gfp, vmf);
}

void swap_cache_info_show()
{
    printk("%lu pages in swap cache\n", swap_cache_total_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_stats.add_total,
           swap_cache_stats.del_total, swap_cache_stats.find_success, swap_cache_stats.find_total);
    printk("Free swap  = %ldkB\n", nr_swap_pages * 4);
    printk("Total swap = %lukB\n", (unsigned long)total_swap_pages * 4);
}

// --- /sys/kernel/mm/swap -----------------------------------------------------------

static ssize_t vma_ra_enabled_show(kobject *, kobject_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", swap_vma_readahead_enabled ? "true" : "false");
}

// Compares just the leading characters, so the newline a shell write adds is accepted; count is
// checked first, so a short write is not read past its end.
static ssize_t vma_ra_enabled_store(kobject *, kobject_attribute *, const char *buf, size_t count)
{
    auto starts = [buf, count](const char *word) {
        const size_t n = strlen(word);
        return count >= n && !strncmp(buf, word, n);
    };
    if (starts("true") || starts("1"))
        swap_vma_readahead_enabled = 1;
    else if (starts("false") || starts("0"))
        swap_vma_readahead_enabled = 0;
    else
        return -EINVAL;
    return (ssize_t)count;
}

static kobject_attribute vma_ra_enabled_attr = {{"vma_ra_enabled", 0644}, vma_ra_enabled_show,
                                                vma_ra_enabled_store};
static attribute *swap_attrs[] = {&vma_ra_enabled_attr.attr, nullptr};
static const attribute_group swap_attr_group = {nullptr, nullptr, nullptr, swap_attrs, nullptr};

int __init swap_sysfs_init()
{
    kobject *swap_kobj = kobject_create_and_add("swap", mm_kobj);
    if (!swap_kobj) {
        pr_err("failed to create swap kobject\n");
        return -ENOMEM;
    }
    const int err = sysfs_create_group(swap_kobj, &swap_attr_group);
    if (err) {
        pr_err("failed to register swap group\n");
        kobject_put(swap_kobj);
        return err;
    }
    return 0;
}
subsys_startup_call(swap_sysfs_init);
