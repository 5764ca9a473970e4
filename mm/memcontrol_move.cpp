// Version 1: when a process joins a group with move_charge_at_immigrate
// set, the charges of its pages and swap entries follow it. The
// destination is charged in advance for everything found, then the page
// tables are walked again and each page's binding and statistics move.
#include <morvu/memcontrol.h>
#include <morvu/bug.h>
#include <morvu/cgroup.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_util.h>
#include <morvu/mmap.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/shmem_fs.h>
#include <morvu/backing-dev.h>
#include <morvu/swap.h>
#include <morvu/swapfile.h>
#include <morvu/swapops.h>
#include <morvu/task_mm.h>
#include <morvu/wait.h>
#include <morvu/xarray.h>

constinit memcg_move_state memcg_move = {nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, WAIT_QUEUE_INIT(memcg_move.waitq)};

static constexpr unsigned int move_anon = 1; // move_charge_at_immigrate bit 0
static constexpr unsigned int move_file = 2; // bit 1

// --- The page's group, steady for a statistics update ---

mem_cgroup *lock_page_memcg(page *pg)
{
    if (mem_cgroup_disabled())
        return nullptr;
    pg = compound_head(pg);
    for (;;) {
        mem_cgroup *memcg = page_memcg(pg);
        if (!memcg)
            return nullptr;
        if (__atomic_load_n(&memcg->moving_account, __ATOMIC_ACQUIRE) <= 0)
            return memcg;
        const unsigned long flags = arch_local_irq_save();
        if (page_memcg(pg) != memcg) {
            arch_local_irq_restore(flags);
            continue;
        }
        memcg->move_lock_task = get_current();
        memcg->move_lock_flags = flags;
        return memcg;
    }
}

static void move_unlock(mem_cgroup *memcg)
{
    if (!memcg || memcg->move_lock_task != get_current())
        return;
    const unsigned long flags = memcg->move_lock_flags;
    memcg->move_lock_task = nullptr;
    memcg->move_lock_flags = 0;
    arch_local_irq_restore(flags);
}

void unlock_page_memcg(page *pg) { move_unlock(page_memcg(compound_head(pg))); }

// --- Targets ---

namespace {

enum move_target_kind { TARGET_NONE, TARGET_PAGE, TARGET_SWAP };

struct move_target {
    page *pg;       // with a reference
    swap_entry ent;
};

bool bound_to_from(page *pg) { return page_memcg(pg) == memcg_move.from; }

move_target_kind present_target(vm_area_struct *vma, pte_t pte, move_target *t)
{
    // Frame maps and special entries carry no charged page.
    if ((pte & _PAGE_SPECIAL) || (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) || !pfn_valid(pte_pfn(pte)))
        return TARGET_NONE;
    page *pg = pfn_to_page(pte_pfn(pte));
    if (!page_mapped(pg))
        return TARGET_NONE;
    const bool anon = reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_ANON;
    if (!(memcg_move.flags & (anon ? move_anon : move_file)))
        return TARGET_NONE;
    if (!bound_to_from(pg))
        return TARGET_NONE;
    get_page(pg);
    t->pg = pg;
    return TARGET_PAGE;
}

move_target_kind swap_target(pte_t pte, move_target *t)
{
    const swap_entry ent = pte_to_swp_entry(pte);
    if (!(memcg_move.flags & move_anon) || non_swap_entry(ent))
        return TARGET_NONE;
    if (swap_cgroup_lookup(ent) != (unsigned short)memcg_move.from->id)
        return TARGET_NONE;
    t->ent = ent;
    return TARGET_SWAP;
}

// An empty entry of a file mapping: the cached page behind it, a
// shared-memory page gone to the swap cache included.
move_target_kind file_target(vm_area_struct *vma, unsigned long addr, move_target *t)
{
    if (!vma->vm_file || !(memcg_move.flags & move_file))
        return TARGET_NONE;
    address_space *mapping = vma_mapping(vma);
    const unsigned long index = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    void *entry = page_cache_entry_get(mapping, index);
    page *pg = nullptr;
    if (xa_is_value(entry)) {
        const swap_entry ent = {(u32)xa_to_value(entry)};
        if (!mapping_is_shmem(mapping) || non_swap_entry(ent))
            return TARGET_NONE;
        pg = swap_cache_lookup(ent, vma, addr);
    } else {
        pg = static_cast<page *>(entry);
    }
    if (!pg)
        return TARGET_NONE;
    if (!bound_to_from(pg)) {
        put_page(pg);
        return TARGET_NONE;
    }
    t->pg = pg;
    return TARGET_PAGE;
}

move_target_kind target_of(vm_area_struct *vma, unsigned long addr, pte_t pte, move_target *t)
{
    *t = {};
    if (pte_present(pte))
        return present_target(vma, pte, t);
    if (pte_none(pte))
        return file_target(vma, addr, t);
    if (is_swap_pte(pte))
        return swap_target(pte, t);
    return TARGET_NONE;
}

// Calls fn on each entry of each present table of the address space from
// start on, with the table lock (interrupts masked) held across a table.
// A non-zero answer stops the walk and is returned. Two levels, no huge
// pages on this build.
int walk_entries(mm_struct *mm, unsigned long start, int (*fn)(vm_area_struct *, unsigned long, pte_t, void *),
                 void *arg)
{
    for (vm_area_struct *vma = find_vma(mm, start); vma; vma = vma->vm_next) {
        if (vma->vm_flags & VM_PFNMAP)
            continue;
        unsigned long addr = start > vma->vm_start ? start : vma->vm_start;
        while (addr < vma->vm_end) {
            const unsigned long next = pgd_addr_end(addr, vma->vm_end);
            unsigned long *pmd = pgd_entry(mm, addr);
            if (*pmd && !pgd_bad(*pmd)) {
                const unsigned long flags = arch_local_irq_save();
                pte_t *pte = pte_offset(pmd, addr);
                for (; addr < next; addr += PAGE_SIZE, pte++)
                    if (const int r = fn(vma, addr, *pte, arg)) {
                        arch_local_irq_restore(flags);
                        return r;
                    }
                arch_local_irq_restore(flags);
            }
            addr = next;
        }
    }
    return 0;
}

int count_entry(vm_area_struct *vma, unsigned long addr, pte_t pte, void *arg)
{
    move_target t;
    if (target_of(vma, addr, pte, &t) == TARGET_NONE)
        return 0;
    if (t.pg)
        put_page(t.pg);
    ++*static_cast<unsigned long *>(arg);
    return 0;
}

unsigned long count_targets(mm_struct *mm)
{
    unsigned long count = 0;
    down_read(&mm->mmap_lock);
    (void)walk_entries(mm, 0, count_entry, &count);
    up_read(&mm->mmap_lock);
    return count;
}

void uncharge_counters(mem_cgroup *memcg, unsigned long nr)
{
    if (mem_cgroup_is_root(memcg) || !nr)
        return;
    page_counter_sub_pages(&memcg->memory, nr);
    if (memcg_memsw_accounting())
        page_counter_sub_pages(&memcg->swap, nr);
}

// All at once without direct reclaim; otherwise page by page, reclaiming,
// until the first refusal.
int precharge(unsigned long count)
{
    mem_cgroup *to = memcg_move.to;
    if (!memcg_try_charge_pages(to, GFP_KERNEL & ~__GFP_DIRECT_RECLAIM, (unsigned int)count)) {
        memcg_move.precharge += count;
        return 0;
    }
    while (count--) {
        if (memcg_try_charge_pages(to, GFP_KERNEL | __GFP_NORETRY, 1))
            return -ENOMEM;
        memcg_move.precharge++;
        cond_resched();
    }
    return 0;
}

// Returns what was charged in advance and not used, gives back the moved
// pages' old charges and the moved swap entries' memory+swap charges, and
// wakes chargers that waited for the move.
void move_settle()
{
    memcg_move_state &mc = memcg_move;
    mem_cgroup *from = mc.from, *to = mc.to;
    uncharge_counters(to, mc.precharge);
    mc.precharge = 0;
    uncharge_counters(from, mc.moved_charge);
    mc.moved_charge = 0;
    if (mc.moved_swap) {
        if (!mem_cgroup_is_root(from) && memcg_memsw_accounting())
            page_counter_sub_pages(&from->swap, mc.moved_swap);
        memcg_id_unpin(from, (long)mc.moved_swap);
        // The entries keep to's memory+swap charge, not its memory one.
        if (!mem_cgroup_is_root(to))
            page_counter_sub_pages(&to->memory, mc.moved_swap);
        mc.moved_swap = 0;
    }
    memcg_oom_wake_waiters(from);
    memcg_oom_wake_waiters(to);
    wake_up_all(&mc.waitq);
}

void move_clear()
{
    memcg_move_state &mc = memcg_move;
    mc.moving_task = nullptr;
    move_settle();
    mm_struct *mm = mc.mm;
    mc.from = nullptr;
    mc.to = nullptr;
    mc.mm = nullptr;
    mc.flags = 0;
    mmput(mm);
}

} // namespace

// --- Moving ---

static int move_account(page *pg, mem_cgroup *from, mem_cgroup *to)
{
    if (!trylock_page(pg))
        return -EBUSY;
    int ret = -EINVAL;
    if (page_memcg(pg) == from) {
        address_space *mapping = page_mapping(pg);
        const bool anon = reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_ANON;
        (void)lock_page_memcg(pg);
        struct {
            node_stat_item item;
            bool applies;
        } const rows[] = {
            {NR_ANON_MAPPED, anon && page_mapped(pg)},
            {NR_FILE_PAGES, !anon},
            {NR_SHMEM, !anon && PageFlag(pg, PG_swapbacked)},
            {NR_FILE_MAPPED, !anon && page_mapped(pg)},
            {NR_DIRTY, !anon && PageFlag(pg, PG_dirty) && mapping && mapping_can_writeback(mapping)},
            {NR_WRITEBACK, PageFlag(pg, PG_writeback)},
        };
        for (const auto &r : rows) {
            if (!r.applies)
                continue;
            memcg_lruvec_stat_add(from, r.item, -1);
            memcg_lruvec_stat_add(to, r.item, 1);
        }
        css_get(to);
        memcg_page_rebind(pg, to);
        // The page names to now: from's lock is the one to release.
        move_unlock(from);
        css_put(from);
        ret = 0;
        {
            irq_save_guard irq;
            memcg_events_count(to, PGPGIN, 1);
            memcg_events_count(from, PGPGOUT, 1);
        }
        memcg_page_events(to, pg, 1);
        memcg_page_events(from, pg, 1);
    }
    unlock_page(pg);
    return ret;
}

namespace {

// The walk stops with this to charge one more page outside the table lock.
constexpr int walk_needs_charge = 1;

struct move_walk {
    unsigned long resume; // where a stopped walk takes up again
};

int move_entry(vm_area_struct *vma, unsigned long addr, pte_t pte, void *arg)
{
    memcg_move_state &mc = memcg_move;
    move_target t;
    const move_target_kind kind = target_of(vma, addr, pte, &t);
    if (kind != TARGET_NONE && !mc.precharge) {
        if (t.pg)
            put_page(t.pg);
        static_cast<move_walk *>(arg)->resume = addr;
        return walk_needs_charge;
    }
    switch (kind) {
    case TARGET_PAGE:
        if (!isolate_lru_page(t.pg)) {
            if (!move_account(t.pg, mc.from, mc.to)) {
                mc.precharge--;
                mc.moved_charge++;
            }
            page_return_to_lru(t.pg);
        }
        put_page(t.pg);
        break;
    case TARGET_SWAP:
        if (swap_cgroup_exchange(t.ent, (unsigned short)mc.from->id, (unsigned short)mc.to->id)) {
            memcg_stat_add(mc.from, MEMCG_SWAP, -1);
            memcg_stat_add(mc.to, MEMCG_SWAP, 1);
            __atomic_add_fetch(&mc.to->id_ref, 1, __ATOMIC_ACQ_REL);
            mc.precharge--;
            mc.moved_swap++;
        }
        break;
    case TARGET_NONE:
        break;
    }
    return 0;
}

void move_charges()
{
    memcg_move_state &mc = memcg_move;
    lru_drain_all_cpus();
    // Statistics updaters take from's move lock from here on.
    __atomic_add_fetch(&mc.from->moving_account, 1, __ATOMIC_ACQ_REL);
    synchronize_rcu();
    while (!down_read_trylock(&mc.mm->mmap_lock)) {
        // Whoever holds the lock may be charging and waiting on this move.
        move_settle();
        cond_resched();
    }
    move_walk w = {0};
    for (;;) {
        const int r = walk_entries(mc.mm, w.resume, move_entry, &w);
        if (r != walk_needs_charge)
            break;
        if (precharge(1))
            break;
    }
    up_read(&mc.mm->mmap_lock);
    __atomic_sub_fetch(&mc.from->moving_account, 1, __ATOMIC_ACQ_REL);
}

} // namespace

// --- The controller's attach steps ---

int memcg_can_attach(cgroup_migration_set *tset)
{
    if (memory_cgrp_subsys_on_dfl_key)
        return 0;
    cgroup_controller_state *css = nullptr, *dst = nullptr;
    task_struct *leader = nullptr;
    for (task_struct *p = cgroup_taskset_begin(tset, &dst); p; p = cgroup_taskset_advance(tset, &dst)) {
        if (p->group_leader != p)
            continue;
        WARN_ON_ONCE(leader != nullptr);
        if (!leader) {
            leader = p;
            css = dst;
        }
    }
    if (!leader || !css)
        return 0;
    mem_cgroup *to = mem_cgroup_from_css(css);
    const unsigned int flags = READ_ONCE(to->move_charge_at_immigrate);
    if (!flags)
        return 0;
    mem_cgroup *from = mem_cgroup_from_task(leader);
    if (!from || from == to)
        return 0;
    mm_struct *mm = get_task_mm(leader);
    if (!mm)
        return 0;
    // Only the owner's move takes the address space's charges along.
    if (mm->owner != leader) {
        mmput(mm);
        return 0;
    }
    memcg_move_state &mc = memcg_move;
    BUG_ON(mc.from || mc.to || mc.precharge || mc.moved_charge || mc.moved_swap);
    mc.mm = mm;
    mc.from = from;
    mc.to = to;
    mc.flags = flags;
    const unsigned long count = count_targets(mm);
    mc.moving_task = get_current();
    const int err = count ? precharge(count) : 0;
    if (err)
        move_clear();
    return err;
}

void memcg_cancel_attach(cgroup_migration_set *)
{
    if (memcg_move.to)
        move_clear();
}

void memcg_move_task()
{
    if (!memcg_move.to)
        return;
    move_charges();
    move_clear();
}

bool memcg_move_wait(mem_cgroup *over)
{
    memcg_move_state &mc = memcg_move;
    task_struct *mover = READ_ONCE(mc.moving_task);
    if (!mover || mover == get_current())
        return false;
    mem_cgroup *from = mc.from, *to = mc.to;
    if (!from || !to)
        return false;
    const bool involved = over == from || over == to ||
                          (over->use_hierarchy && (memcg_is_descendant(from, over) || memcg_is_descendant(to, over)));
    if (!involved)
        return false;
    wait_entry w;
    init_wait_entry(&w, 0);
    prepare_to_wait(&mc.waitq, &w, TASK_INTERRUPTIBLE);
    if (READ_ONCE(mc.moving_task))
        schedule();
    finish_wait(&mc.waitq, &w);
    return true;
}
