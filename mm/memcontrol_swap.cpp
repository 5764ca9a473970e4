// Swap owner records: one 16-bit group id per swap slot, packed 2048 to a
// page, naming the group a swapped-out page belonged to. The group's swap
// usage is charged with the slot and uncharged when it is freed, and the
// record's id reference keeps a removed group's counters reachable until
// its last slot goes.
#include <morvu/memcontrol.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/swapfile.h>
#include <morvu/swapops.h>

namespace {
// Keeps, for each swap area, a table of pages holding the owner ids, and moves swap charges
// between pages, groups and slots through it. Setting up an area fills its table entry, and from
// then on a swap entry's type picks the map and its offset picks the page and record. Charging
// pins a group id, writes it into the slot's record and counts the slot; uncharging swaps the
// record for 0, takes the counts back and drops the pin. Id 0 stands for no owner throughout.
struct swap_cgroup_map {
    page **pages;
    unsigned long nr_pages;
};
constexpr unsigned int records_per_page = PAGE_SIZE / sizeof(u16);
} // namespace

static constinit swap_cgroup_map swap_cgroup_maps[SWAP_AREA_TABLE_SIZE] = {};
// Serialises setup and teardown of the table entries only; the record functions mask interrupts
// instead of taking it.
static constinit DEFINE_MUTEX(swap_cgroup_mutex);

int swap_cgroup_map_alloc(unsigned int type, unsigned long slots)
{
    // Rounds up: 5000 slots give 7047 / 2048 = 3 pages. The map's bound counts whole pages, so
    // offsets up to 6143 pass the check in record_of.
    const unsigned long n = (slots + records_per_page - 1) / records_per_page;
    auto **pages = static_cast<page **>(kcalloc(n, sizeof(page *), GFP_KERNEL));
    if (!pages)
        goto nomem;
    mutex_lock(&swap_cgroup_mutex);
    swap_cgroup_maps[type] = {pages, n};
    for (unsigned long i = 0; i < n; i++) {
        // Zeroed pages make each record start out as no owner, which the warning in
        // memcg_try_charge_swap relies on.
        pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!pages[i]) {
            for (unsigned long j = 0; j < i; j++)
                __free_page(pages[j]);
            // The entry is cleared before the mutex is released and the array freed, so the table
            // keeps no pointer to freed memory.
            swap_cgroup_maps[type] = {};
            mutex_unlock(&swap_cgroup_mutex);
            kfree(pages);
            goto nomem;
        }
        if ((i + 1) % 32 == 0)
            cond_resched();
    }
    mutex_unlock(&swap_cgroup_mutex);
    return 0;
nomem:
    pr_info("couldn't allocate enough memory for swap_cgroup\n");
    pr_info("swap_cgroup can be disabled by swapaccount=0 boot option\n");
    return -ENOMEM;
}

void swap_cgroup_map_free(unsigned int type)
{
    mutex_lock(&swap_cgroup_mutex);
    page **pages = swap_cgroup_maps[type].pages;
    const unsigned long n = swap_cgroup_maps[type].nr_pages;
    // Detached under the mutex, then freed outside it, so the loop can reschedule without holding
    // up another area's setup.
    swap_cgroup_maps[type] = {};
    mutex_unlock(&swap_cgroup_mutex);
    if (!pages)
        return;
    for (unsigned long i = 0; i < n; i++) {
        __free_page(pages[i]);
        if ((i + 1) % 32 == 0)
            cond_resched();
    }
    kfree(pages);
}

// The record of a slot; null for an area without a map. Interrupts masked.
static u16 *record_of(swap_entry entry)
{
    const swap_cgroup_map &m = swap_cgroup_maps[swp_type(entry)];
    const unsigned long off = swp_offset(entry);
    if (!m.pages || off / records_per_page >= m.nr_pages)
        return nullptr;
    // Offset 5000 lands in page 2, record 904.
    return static_cast<u16 *>(page_address(m.pages[off / records_per_page])) + off % records_per_page;
}

// Returns the old id of the first record only, so a caller that passes nr above 1 needs the whole
// run to have one owner. Also returns 0 when there is no map; writing stops at the map's end.
unsigned short swap_cgroup_record_set(swap_entry entry, unsigned short id, unsigned int nr)
{
    irq_save_guard irq;
    u16 *rec = record_of(entry);
    if (!rec)
        return 0;
    const unsigned short old = *rec;
    const swap_cgroup_map &m = swap_cgroup_maps[swp_type(entry)];
    unsigned long off = swp_offset(entry);
    for (unsigned int i = 0; i < nr; i++, off++) {
        if (off / records_per_page >= m.nr_pages)
            break;
        static_cast<u16 *>(page_address(m.pages[off / records_per_page]))[off % records_per_page] = id;
    }
    return old;
}

// Changes the record only if it still holds old, and returns old when it did. Since 0 also reports
// failure, the answer tells nothing when old is 0.
unsigned short swap_cgroup_exchange(swap_entry entry, unsigned short old, unsigned short id)
{
    irq_save_guard irq;
    u16 *rec = record_of(entry);
    if (!rec || *rec != old)
        return 0;
    *rec = id;
    return old;
}

unsigned short swap_cgroup_lookup(swap_entry entry)
{
    irq_save_guard irq;
    const u16 *rec = record_of(entry);
    return rec ? *rec : 0;
}

int memcg_try_charge_swap(page *pg, swap_entry entry)
{
    if (mem_cgroup_disabled() || !memory_cgrp_subsys_on_dfl_key)
        return 0;
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg)
        return 0;
    if (!entry.val) {
        memcg_raise_event(memcg, MEMCG_SWAP_FAIL);
        return 0;
    }
    // The pin may answer a different group from the page's, so the charge, the record and the
    // statistic all use the group it returns.
    memcg = memcg_id_pin_online(memcg);
    if (!memcg_noswap && !mem_cgroup_is_root(memcg)) {
        page_counter *fail;
        if (!page_counter_try_add_pages(&memcg->swap, 1, &fail)) {
            memcg_raise_event(memcg, MEMCG_SWAP_MAX);
            memcg_raise_event(memcg, MEMCG_SWAP_FAIL);
            // No record names the group yet, so the pin has to be dropped here.
            memcg_id_unpin(memcg, 1);
            return -ENOMEM;
        }
    }
    const unsigned short old = swap_cgroup_record_set(entry, (unsigned short)memcg->id, 1);
    WARN_ON_ONCE(old);
    memcg_stat_add(memcg, MEMCG_SWAP, 1);
    return 0; // the id reference belongs to the slot now
}

// Version 1, interrupts masked, after the write and before the page
// leaves the swap cache: the entry takes over the page's memory+swap
// charge; only the memory charge goes.
void memcg_swapout(page *pg, swap_entry entry)
{
    if (memory_cgrp_subsys_on_dfl_key)
        return;
    mem_cgroup *memcg = page_memcg(pg);
    if (!memcg)
        return;
    mem_cgroup *owner = memcg_id_pin_online(memcg);
    (void)swap_cgroup_record_set(entry, mem_cgroup_disabled() ? 0 : (unsigned short)owner->id, 1);
    memcg_stat_add(owner, MEMCG_SWAP, 1);
    pg->mem_cgroup = nullptr;
    if (!mem_cgroup_is_root(memcg))
        page_counter_sub_pages(&memcg->memory, 1);
    // With the same group on both sides the swap counter already holds the charge and stays as it
    // is; only a different owner needs it moved.
    if (!memcg_noswap && owner != memcg) {
        if (!mem_cgroup_is_root(owner))
            page_counter_add_pages(&owner->swap, 1);
        page_counter_sub_pages(&memcg->swap, 1);
    }
    memcg_events_count(memcg, PGPGOUT, 1);
    memcg_page_events(memcg, pg, 1);
    // Last, because the counters and events above still use the group.
    css_put(memcg);
}

void memcg_uncharge_swap(swap_entry entry, unsigned int nr)
{
    const unsigned short id = swap_cgroup_record_set(entry, 0, nr);
    if (!id)
        return;
    mem_cgroup *memcg = memcg_from_id(id);
    if (!memcg)
        return;
    if (!memcg_noswap && !mem_cgroup_is_root(memcg))
        page_counter_sub_pages(&memcg->swap, nr);
    memcg_stat_add(memcg, MEMCG_SWAP, -(long)nr);
    // The pins go last, as they keep the group reachable for the updates above.
    memcg_id_unpin(memcg, nr);
}

mem_cgroup *memcg_swap_owner(swap_entry entry)
{
    const unsigned short id = swap_cgroup_lookup(entry);
    return id ? memcg_from_id(id) : nullptr;
}

bool memcg_swap_nearly_full(page *pg)
{
    // With a total of 1000, 499 answers true and 500 goes on to the group checks.
    if (nr_swap_pages * 2 < (long)total_swap_pages)
        return true;
    mem_cgroup *memcg = page_memcg(pg);
    if (memcg_noswap || !memory_cgrp_subsys_on_dfl_key || !memcg)
        return false;
    for (mem_cgroup *m = memcg; m && !mem_cgroup_is_root(m); m = m->parent) {
        const unsigned long usage = page_counter_read(&m->swap);
        // One group at half of either limit is enough: a usage of 50 against a high of 100 answers
        // true, even if that group is an ancestor.
        if (usage * 2 >= READ_ONCE(m->swap.high) || usage * 2 >= READ_ONCE(m->swap.max))
            return true;
    }
    return false;
}
