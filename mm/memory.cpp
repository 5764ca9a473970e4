// User page tables: installing and freeing last-level tables, the rule
// that tells which entries stand for a page descriptor, the bad-entry
// report, fork copy, zap, and unmapping a file range everywhere.
#include <morvu/memcontrol.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm_fault.h>
#include <morvu/mm.h>
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/swap.h>
#include <morvu/swapops.h>
#include <morvu/pagemap.h>
#include <morvu/page_alloc.h>
#include <morvu/writeback.h>
#include <morvu/mm_util.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/jiffies.h>
#include <morvu/sched.h>
#include <morvu/task_mm.h>
#include <asm/tlbflush.h>
#include "memory_internal.h"

void dump_page(page *p, const char *reason);

int pte_table_install(mm_struct *mm, unsigned long *pmd)
{
    void *t = pte_table_alloc_page(mm, false);
    if (!t)
        return -ENOMEM;
    if (*pmd) {
        // Another path installed one meanwhile.
        pte_fragment_release(t, false);
        return 0;
    }
    __atomic_add_fetch(&mm->pgtables_bytes, 4096, __ATOMIC_RELAXED);
    *pmd = (unsigned long)t;
    return 0;
}

int kernel_pte_table_alloc(unsigned long *pmd)
{
    void *t = pte_table_alloc_page(&init_mm, true);
    if (!t)
        return -ENOMEM;
    if (*pmd)
        pte_fragment_release(t, true);
    else
        *pmd = (unsigned long)t;
    return 0;
}

// --- The normal-page rule and the bad-entry report ------------------------

namespace {
struct bad_map_state {
    unsigned long burst;
    unsigned long window_end;
    unsigned long suppressed;
};
constinit bad_map_state bad_map = {};
} // namespace

void pte_report_bad(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg)
{
    if (bad_map.burst == 60) {
        if (time_before(jiffies, bad_map.window_end)) {
            bad_map.suppressed++;
            return;
        }
        if (bad_map.suppressed) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", bad_map.suppressed);
            bad_map.suppressed = 0;
        }
        bad_map.burst = 0;
    }
    if (bad_map.burst++ == 0)
        bad_map.window_end = jiffies + 60 * HZ;

    mm_struct *mm = vma->vm_mm;
    unsigned long pmdval = mm && mm->pgd ? *pgd_entry(mm, addr) : 0;
    address_space *mapping = vma_mapping(vma);
    unsigned long index = ((addr - vma->vm_start) >> 12) + vma->vm_pgoff;
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", get_current()->comm,
           (unsigned long long)pte, (unsigned long long)pmdval);
    if (pg)
        dump_page(pg, "bad pte");
    printk(KERN_ALERT "addr:%px vm_flags:%08lx anon_vma:%px mapping:%px index:%lx\n", (void *)addr,
           vma->vm_flags, (void *)vma->anon_vma, (void *)mapping, index);
    printk(KERN_ALERT "file:%pD fault:%ps mmap:%ps readpage:%ps\n", (void *)vma->vm_file,
           vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
           vma->vm_file && vma->vm_file->f_ops ? (void *)vma->vm_file->f_ops->mmap : nullptr,
           mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, true);
}

page *vma_pte_to_page(vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (pte & _PAGE_SPECIAL) {
        if (vma->vm_ops && vma->vm_ops->find_special_page)
            return vma->vm_ops->find_special_page(vma, addr);
        if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
            return nullptr;
        if (is_zero_pfn(pfn))
            return nullptr;
        pte_report_bad(vma, addr, pte, nullptr);
        return nullptr;
    }
    if (pfn >= max_mapnr) {
        pte_report_bad(vma, addr, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

// --- Freeing tables -------------------------------------------------------

void pgd_report_bad(unsigned long *pgd)
{
    printk(KERN_ERR "%s:%d: bad pgd %08lx.\n", "mm/pgtable-generic.c", 50, *pgd);
    *pgd = 0;
}

void free_page_table_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                           unsigned long ceiling)
{
    constexpr unsigned long STEP = 0x400000ul;
    addr &= ~(STEP - 1);
    if (addr < floor) {
        addr += STEP;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= ~(STEP - 1);
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= STEP;
    if (addr > end - 1)
        return;
    mmu_gather_set_page_size(tlb, 4096);
    mm_struct *mm = tlb->mm;
    for (;;) {
        unsigned long *pmd = pgd_entry(mm, addr);
        if (*pmd) {
            if (pgd_bad(*pmd)) {
                pgd_report_bad(pmd);
            } else {
                void *table = reinterpret_cast<void *>(*pmd);
                *pmd = 0;
                mmu_gather_note_table(tlb, addr);
                mmu_gather_add_table(tlb, table);
                __atomic_sub_fetch(&mm->pgtables_bytes, 4096, __ATOMIC_RELAXED);
            }
        }
        addr += STEP;
        if (!addr || addr > end - 1)
            break;
    }
}

void free_region_tables(mmu_gather *tlb, vm_area_struct *vma, unsigned long floor, unsigned long ceiling)
{
    while (vma) {
        vm_area_struct *next = vma->vm_next;
        unsigned long addr = vma->vm_start;
        unlink_anon_vmas(vma);
        vma_file_unlink(vma);
        // Neighbours within one table's reach share the call.
        while (next && next->vm_start <= vma->vm_end + 0x400000ul) {
            vma = next;
            next = vma->vm_next;
            unlink_anon_vmas(vma);
            vma_file_unlink(vma);
        }
        free_page_table_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

// --- Fork copy ------------------------------------------------------------

namespace {

// The fast paths' page of a normal entry: entries below the map's end in
// entry form name a page of it, whose record is the page number times four
// (one rotate-and-mask) times the record's size in words away.
struct entry_map {
    page *map;
    pte_t end;
    entry_map() : map(mem_map), end(max_mapnr < (~(pte_t)0 >> 12) ? (pte_t)(max_mapnr << 12) : ~(pte_t)0) {}
    bool covers(pte_t e) const { return !(e & _PAGE_SPECIAL) && e < end; }
    page *of(pte_t e) const
    {
        return reinterpret_cast<page *>(reinterpret_cast<char *>(map) +
                                        ((unsigned long)(e >> (PAGE_SHIFT - 2)) & ~3ul) * (sizeof(page) / 4));
    }
};

void rss_apply(mm_struct *mm, const long *rss)
{
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            mm_rss_add(mm, i, rss[i]);
}

bool vma_is_cow(const vm_area_struct *vma) { return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE; }

bool page_maybe_pinned(page *pg)
{
    page *head = compound_head(pg);
    if (PageCompound(head) && compound_order(head) > 1)
        return (long)compound_pincount_of(head) > 0;
    return page_ref_count(head) >= 1024;
}

enum class copy_stop { done, resched, need_page, need_swap_cont };

// A present entry whose page the parent may be doing DMA into: the child
// gets its own copy now and the parent keeps its entry. False when a page
// is needed first.
noinline bool copy_pinned_page(vm_area_struct *dst, pte_t *dpte, unsigned long addr, page *pg, page **prealloc,
                               long *rss)
{
    page *np = *prealloc;
    if (!np)
        return false;
    *prealloc = nullptr;
    copy_user_highpage(np, pg, addr);
    SetPageFlag(np, PG_uptodate);
    page_add_new_anon_rmap(np, dst, addr, false);
    lru_add_new_page_for_vma(np, dst);
    rss[MM_ANONPAGES]++;
    pte_t npte = pfn_pte(page_to_pfn(np), dst->vm_page_prot) | _PAGE_DIRTY;
    if (dst->vm_flags & VM_WRITE)
        npte |= _PAGE_RW;
    ppc_pte_sync_icache(dst->vm_mm, addr, dpte, npte);
    return true;
}

// A swap or migration entry.
noinline copy_stop copy_swap_entry(mm_struct *dst_mm, mm_struct *src_mm, pte_t *dpte, pte_t *spte, bool cow,
                                   long *rss)
{
    pte_t pte = *spte;
    swap_entry entry = pte_to_swp_entry(pte);
    if (!non_swap_entry(entry)) {
        int err = swap_duplicate(entry);
        if (err == -ENOMEM)
            return copy_stop::need_swap_cont;
        if (!dst_mm->mmlist.next || list_empty(&dst_mm->mmlist))
            swap_mmlist_join(dst_mm, src_mm);
        rss[MM_SWAPENTS]++;
    } else if (is_migration_entry(entry)) {
        page *mp = pfn_to_page(migration_entry_to_pfn(entry));
        rss[mm_counter_of(mp)]++;
        if (is_writable_migration_entry(entry) && cow) {
            pte = swp_entry_to_pte(make_migration_entry(migration_entry_to_pfn(entry), false));
            *spte = pte;
        }
    }
    *dpte = pte;
    return copy_stop::done;
}

// Copies the entries of one table: where it stopped and why. The usual
// entries, a small page of the map or the zero page, are handled in line
// with the anonymous count in a register.
__fast_loop copy_stop copy_pte_table(vm_area_struct *dst, vm_area_struct *src, pte_t *dpte, pte_t *spte, unsigned long *addrp,
               unsigned long end, page **prealloc, long *rss)
{
    mm_struct *src_mm = src->vm_mm, *dst_mm = dst->vm_mm;
    const bool cow = vma_is_cow(src);
    // What an entry loses: write access in a private writable region (in
    // the parent too), dirtiness in a shared one, and the accessed bit.
    const pte_t keep = ~((cow ? _PAGE_RW : 0) | (src->vm_flags & VM_SHARED ? _PAGE_DIRTY : 0) | _PAGE_ACCESSED);
    // vma_pte_to_page's answer for the zero page needs no call in a region
    // without its own special pages.
    const bool plain_special = !(src->vm_ops && src->vm_ops->find_special_page) &&
                               !(src->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
    const entry_map map;
    // The zero page's frame where that answer holds, else a value no frame
    // number (a page-table entry's top 20 bits) takes.
    const unsigned long zero = plain_special ? zero_pfn : ~0ul;
    // Pinning needs the space's lock, which fork holds: it cannot start now.
    const bool pinned = cow && atomic_read(&src_mm->has_pinned);
    long anon = 0;
    int progress = 0;
    unsigned long addr = *addrp;
    copy_stop why = copy_stop::done;
    for (; addr < end; addr += 4096, dpte++, spte++) {
        if (progress >= 32) {
            progress = 0;
            if (need_resched()) {
                why = copy_stop::resched;
                break;
            }
        }
        pte_t pte = *spte;
        if (pte_none(pte)) {
            progress++;
            continue;
        }
        progress += 8;
        if (unlikely(!pte_present(pte))) {
            why = copy_swap_entry(dst_mm, src_mm, dpte, spte, cow, rss);
            if (why != copy_stop::done)
                break;
            continue;
        }
        page *pg;
        if (likely(map.covers(pte))) {
            pg = map.of(pte);
        } else {
            pg = (pte & _PAGE_SPECIAL) && pte_pfn(pte) == zero ? nullptr
                                                                                : vma_pte_to_page(src, addr, pte);
            if (!pg)
                goto entry;
        }
        {
            page *head = compound_head(pg);
            const unsigned long mapping = reinterpret_cast<unsigned long>(head->mapping);
            if (unlikely(pinned && (mapping & PAGE_MAPPING_ANON) && page_maybe_pinned(pg))) {
                if (!copy_pinned_page(dst, dpte, addr, pg, prealloc, rss)) {
                    why = copy_stop::need_page;
                    break;
                }
                continue;
            }
            // Counted for the child.
            if (likely(mapping & PAGE_MAPPING_ANON))
                anon++;
            else
                rss[PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]++;
            // get_page and page_dup_rmap; one processor, so no barriers. A
            // reference may be dropped from an interrupt, so its increment
            // is atomic; the map count changes only in process context under
            // the table's lock (as zap's decrement has it), so a plain one.
            __atomic_add_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED);
            WRITE_ONCE(pg->_mapcount.counter, READ_ONCE(pg->_mapcount.counter) + 1);
        }
    entry:
        // Stored whether or not it was writable: the same value again for
        // an entry that was not, and no test.
        if (cow)
            *spte = pte & ~(pte_t)_PAGE_RW;
        pte &= keep;
        if (unlikely(pte & _PAGE_EXEC))
            ppc_pte_sync_icache(dst_mm, addr, dpte, pte);
        else
            *dpte = pte;
    }
    rss[MM_ANONPAGES] += anon;
    *addrp = addr;
    return why;
}

} // namespace

int copy_vma_page_tables(vm_area_struct *dst, vm_area_struct *src)
{
    if (!src->anon_vma && !(src->vm_flags & (VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP)))
        return 0;
    mm_struct *src_mm = src->vm_mm, *dst_mm = dst->vm_mm;
    bool cow = vma_is_cow(src);
    if (cow)
        write_seqcount_begin(&src_mm->write_protect_seq);
    int ret = 0;
    page *prealloc = nullptr;
    unsigned long addr = src->vm_start, end = src->vm_end;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        unsigned long *spmd = pgd_entry(src_mm, addr);
        if (!*spmd) {
            addr = next;
            continue;
        }
        if (pgd_bad(*spmd)) {
            pgd_report_bad(spmd);
            addr = next;
            continue;
        }
        unsigned long *dpmd = pgd_entry(dst_mm, addr);
        if (!*dpmd && pte_table_install(dst_mm, dpmd)) {
            ret = -ENOMEM;
            break;
        }
        long rss[NR_MM_COUNTERS] = {};
        copy_stop why = copy_pte_table(dst, src, pte_offset(dpmd, addr), pte_offset(spmd, addr), &addr, next,
                                       &prealloc, rss);
        rss_apply(dst_mm, rss);
        if (why == copy_stop::need_page) {
            prealloc = alloc_page_vma(GFP_HIGHUSER_MOVABLE, src, addr);
            if (!prealloc || memcg_charge_page(prealloc, src_mm, GFP_KERNEL)) {
                if (prealloc)
                    put_page(prealloc);
                prealloc = nullptr;
                ret = -ENOMEM;
                break;
            }
        } else if (why == copy_stop::need_swap_cont) {
            if (swap_count_continuation_add(pte_to_swp_entry(*pte_offset(spmd, addr)), GFP_KERNEL) < 0) {
                ret = -ENOMEM;
                break;
            }
        }
        if (why != copy_stop::done)
            cond_resched();
        else
            cond_resched();
    }
    if (prealloc)
        put_page(prealloc);
    if (cow)
        write_seqcount_end(&src_mm->write_protect_seq);
    return ret;
}

// --- Zap ------------------------------------------------------------------

namespace {

// The rare branches of a present entry's zap, out of line.
noinline void zap_file_page(vm_area_struct *vma, page *pg, pte_t e, bool *force_flush)
{
    if (e & _PAGE_DIRTY) {
        *force_flush = true;
        set_page_dirty(pg);
    }
    if ((e & _PAGE_ACCESSED) && !(vma->vm_flags & VM_SEQREAD))
        mark_page_accessed(pg);
}

noinline void zap_swap_entry(vm_area_struct *vma, unsigned long addr, pte_t *pte, zap_filter *filter, long *rss)
{
    pte_t e = *pte;
    swap_entry entry = pte_to_swp_entry(e);
    bool has_filter = filter && filter->check_mapping;
    if (!non_swap_entry(entry)) {
        if (has_filter)
            return;
        rss[MM_SWAPENTS]--;
        if (!swap_entry_free_and_cache(entry))
            pte_report_bad(vma, addr, e, nullptr);
    } else if (is_migration_entry(entry)) {
        page *mp = pfn_to_page(migration_entry_to_pfn(entry));
        if (has_filter && filter->check_mapping != page_mapping(mp))
            return;
        rss[mm_counter_of(mp)]--;
    } else {
        pte_report_bad(vma, addr, e, nullptr);
    }
    *pte = 0;
}

// page_remove_rmap's last-mapping work but the statistic, which the zap
// counts for the whole table: 1 when the page counts as a file mapping.
noinline int zap_last_mapping(vm_area_struct *vma, unsigned long addr, pte_t e, page *pg, int mapcount,
                              unsigned long mapping)
{
    if (mapcount < -1)
        pte_report_bad(vma, addr, e, pg);
    if (PageFlag(pg, PG_mlocked))
        clear_page_mlock(pg);
    return (mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON;
}

// Any other page's zap but the gather slot: a file page, or an anonymous
// one of another kind. Answers what the table's counts gain.
constexpr unsigned ZAPPED_ANON = 1, ZAPPED_LAST = 2, ZAPPED_FILE_MAPPED = 4;
noinline unsigned zap_other_page(vm_area_struct *vma, unsigned long addr, pte_t e, page *pg, unsigned long mapping,
                                 bool *force_flush, long *rss)
{
    unsigned r = 0;
    if (mapping & PAGE_MAPPING_ANON) {
        r |= ZAPPED_ANON;
    } else {
        zap_file_page(vma, pg, e, force_flush);
        rss[PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES]--;
    }
    int m = __atomic_sub_fetch(&pg->_mapcount.counter, 1, __ATOMIC_RELAXED);
    if (m < 0) {
        r |= ZAPPED_LAST;
        if (zap_last_mapping(vma, addr, e, pg, m, mapping))
            r |= ZAPPED_FILE_MAPPED;
    }
    return r;
}

// A tail page's head's mapping word, out of line.
noinline unsigned long tail_head_mapping(page *pg) { return reinterpret_cast<unsigned long>(compound_head(pg)->mapping); }

// compound_head(pg)->mapping, read from the page itself when it is no tail.
inline unsigned long head_mapping(page *pg)
{
    if (unlikely(READ_ONCE(pg->compound_head) & 1))
        return tail_head_mapping(pg);
    return reinterpret_cast<unsigned long>(pg->mapping);
}

// Zaps [addr, end) of one table; returns where it stopped. The usual
// entry, a small page of the map, is handled in line with its counts in
// registers; the gather's range and slots, the resident counts and the
// mapped-page statistics are settled once for the table.
// The groups' share of the zap's last mappings while the pages run in one
// group: the table's running counts at the group's start, so that a page
// of the same group costs only the group test.
// The group's pages since its start, settled when the group changes or
// at the end.
noinline void zap_group_settle(mem_cgroup *memcg, long anon, long file)
{
    if (anon)
        memcg_lruvec_stat_add(memcg, NR_ANON_MAPPED, -anon);
    if (file)
        memcg_lruvec_stat_add(memcg, NR_FILE_MAPPED, -file);
}

// Held in the zap's registers: nothing takes its address.
struct zap_stat_batch {
    mem_cgroup *memcg = nullptr;
    long anon_base = 0, file_base = 0;
    // The running counts before the page that changes the group, or at
    // the end.
    void flush(long anon_now, long file_now)
    {
        zap_group_settle(memcg, anon_now - anon_base, file_now - file_base);
        anon_base = anon_now;
        file_base = file_now;
    }
    // The group is read again after the settle's call, so that the usual
    // page's test keeps the group in one register.
    void note(const page *pg, long anon_now, long file_now)
    {
        if (unlikely(page_memcg(pg) != memcg)) {
            flush(anon_now, file_now);
            memcg = page_memcg(pg);
        }
    }
};

// The run's next entries while each is a small page of a plain anonymous
// mapping of the group memcg that loses its last mapping unlocked, or one
// still mapped elsewhere (counted in *shared): cleared, their map counts
// dropped and their pages slotted from slot on, as the general step does.
// Apart, so that its loop calls nothing and counts in the count register.
// Answers the first entry it left as it was for the general step, or stop.
noinline pte_t *zap_plain_run(pte_t *pte, pte_t *const stop, page **slot, page *const map,
                              const unsigned long map_end, const mem_cgroup *const memcg, long *shared)
{
    // Stepped before each access, so that the access steps them.
    pte_t *p = pte - 1;
    page **s = slot - 1;
    long held = 0;
    // The record's size out of the compiler's sight: one multiply finds a
    // page's record, where the constant is spelt as two shifts and two adds.
    unsigned long record = sizeof(page);
    asm("" : "+r"(record));
    // A group record is word-aligned: the two low bits of its difference
    // from another are free to carry the mapping test's.
    static_assert(alignof(mem_cgroup) >= 4 && PAGE_MAPPING_FLAGS == 3);
    for (unsigned long n = (unsigned long)(stop - pte); n; n--) {
        const pte_t e = *++p;
        const unsigned long key = usual_entry_map::key(e);
        if (unlikely(key >= map_end))
            goto left;
        page *const pg = reinterpret_cast<page *>(reinterpret_cast<char *>(map) + key * record);
        const unsigned long own = reinterpret_cast<unsigned long>(pg->mapping);
        // Low bits zero for no tail of a plain anonymous mapping.
        const unsigned long kind = (own ^ PAGE_MAPPING_ANON) | READ_ONCE(pg->compound_head);
        const unsigned long group =
            (reinterpret_cast<unsigned long>(page_memcg(pg)) ^ reinterpret_cast<unsigned long>(memcg));
        unsigned long both = (group & ~PAGE_MAPPING_FLAGS) | (kind & PAGE_MAPPING_FLAGS);
        // Kept whole, so that its two halves join in one insert.
        asm("" : "+r"(both));
        const int c = READ_ONCE(pg->_mapcount.counter);
        // The usual page in one test: that kind, of the group, not locked,
        // losing its last mapping (the count falls to -1).
        if (likely((both | (unsigned long)c | (pg->flags & (1ul << PG_mlocked))) == 0)) {
        } else if (!(both & PAGE_MAPPING_FLAGS) && c > 0) {
            held++;
        } else {
            goto left;
        }
        *p = 0;
        WRITE_ONCE(pg->_mapcount.counter, c - 1);
        *++s = pg;
    }
    *shared = held;
    return stop;
left:
    *shared = held;
    return p;
}

// The entries walked between two reads of the reschedule flag.
constexpr unsigned ZAP_RESCHED_STRETCH = 32;

// Built once for a zap with a filter and once without, which most are.
template <bool FILTERED>
unsigned long zap_pte_table(mmu_gather *tlb, vm_area_struct *vma, unsigned long *pmd, unsigned long addr,
                            unsigned long end, zap_filter *filter)
{
    zap_stat_batch groups;
    mm_struct *mm = tlb->mm;
    // The resident counts of the entries that are no usual page (a swap
    // entry, a file page, any other kind): zeroed when the first of them
    // comes, so that a table of usual pages settles its one count alone.
    long rss[NR_MM_COUNTERS];
    bool rss_used = false;
    auto other_rss = [&]() -> long * {
        if (!rss_used) {
            for (long &c : rss)
                c = 0;
            rss_used = true;
        }
        return rss;
    };
    // The usual page, an anonymous one losing its last mapping, counts in
    // both anon_pages and last_mappings once the walk ends.
    long anon_pages = 0, file_mapped = 0, last_mappings = 0;
    bool force_flush = false;
    address_space *only = FILTERED && filter ? filter->check_mapping : nullptr;
    const usual_entry_map map(mem_map, max_mapnr);
    mmu_gather_batch *batch = tlb->active_batch;
    page **slot = gather_batch_pages(batch) + batch->nr, **slot_end = gather_batch_pages(batch) + batch->max;
    // The walk steps the entry pointer alone; an entry's address is worked
    // out from it where needed.
    pte_t *const pte_start = pte_offset(pmd, addr);
    pte_t *const pte_end = pte_start + ((end - addr + 4095) >> 12);
    const unsigned long start = addr;
    auto at = [=](const pte_t *p) { return start + ((unsigned long)(p - pte_start) << 12); };
    // first is null while no entry is cleared; run_end is one past the
    // last cleared one.
    pte_t *first = nullptr, *run_end = nullptr;
    pte_t *pte = pte_start;
    // The pages slotted before the current batch, and those of them and
    // of this one that are no usual page: the usual pages' count follows
    // from the slots.
    long slotted = -(long)batch->nr, unusual = 0;
    auto plain_now = [&] { return slotted + (slot - gather_batch_pages(batch)) - unusual; };
    // Whether the last entry cleared was a small page of a plain anonymous
    // mapping. Kept from a stretch that the plain pages' loop ended, so that
    // the next one goes on with that loop rather than the general step.
    bool plain_last = false;
    for (;;) {
        // Each entry fills at most one slot: up to stop the batch cannot
        // fill but at the stretch's last entry. A stretch is short enough
        // that a reschedule falling due inside it waits little: the flag is
        // read once at its start, and stops the walk before its first entry
        // that is not empty.
        pte_t *const stop = pte + min(min(pte_end - pte, slot_end - slot), (ptrdiff_t)ZAP_RESCHED_STRETCH);
        if (unlikely(need_resched())) {
            pte_t *q = pte;
            while (q != stop && pte_none(*q))
                q++;
            if (q != stop) {
                pte = q;
                goto out;
            }
        }
        // An entry: true when it was cleared, its address then belonging in
        // the gather's range. An empty one is not present, so the usual
        // entry's one test rules it out too.
        auto zap_entry = [&](pte_t *p, const pte_t e) __attribute__((always_inline)) -> bool {
            page *pg;
            // Present, not special and inside the map in one test.
            const unsigned long key = usual_entry_map::key(e);
            if (likely(key < map.end)) {
                pg = map.map + key;
                // A page of the map: the test for none below needs no check.
                if (!pg)
                    __builtin_unreachable();
            } else if (unlikely(pte_none(e))) {
                return false;
            } else if (unlikely(!pte_present(e))) {
                zap_swap_entry(vma, at(p), p, filter, other_rss());
                return false;
            } else {
                pg = vma_pte_to_page(vma, at(p), e);
            }
            if (only && pg && only != page_mapping(pg))
                return false;
            *p = 0;
            if (!pg) {
                plain_last = false;
                return true;
            }
            // A page that is no tail (the link word's low bits are clear
            // but in a tail) of a plain anonymous mapping, in one test; any
            // other page reads its head's mapping.
            const unsigned long own = reinterpret_cast<unsigned long>(pg->mapping);
            const bool plain_anon =
                (((own ^ PAGE_MAPPING_ANON) | READ_ONCE(pg->compound_head)) & PAGE_MAPPING_FLAGS) == 0;
            plain_last = plain_anon;
            const unsigned long mapping = likely(plain_anon) ? own : head_mapping(pg);
            if (likely(plain_anon) || (mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON) {
                // page_remove_rmap of a small page of a plain anonymous
                // mapping; the one test is for its usual last mapping, of a
                // page not locked (the count falls to -1).
                // A plain decrement: the map count changes only in process
                // context under the table's lock, never from an interrupt,
                // and there is one processor.
                const int m = READ_ONCE(pg->_mapcount.counter) - 1;
                WRITE_ONCE(pg->_mapcount.counter, m);
                if (likely(((unsigned long)(m + 1) | (pg->flags & (1ul << PG_mlocked))) == 0)) {
                    groups.note(pg, last_mappings + plain_now() - file_mapped, file_mapped);
                } else if (m < 0) {
                    groups.note(pg, last_mappings + plain_now() - file_mapped, file_mapped);
                    (void)zap_last_mapping(vma, at(p), e, pg, m, mapping);
                } else {
                    anon_pages++;
                    unusual++;
                }
            } else {
                const unsigned r = zap_other_page(vma, at(p), e, pg, mapping, &force_flush, other_rss());
                anon_pages += r & ZAPPED_ANON;
                if (r & ZAPPED_LAST)
                    groups.note(pg, last_mappings + plain_now() - file_mapped, file_mapped);
                last_mappings += (r & ZAPPED_LAST) != 0;
                file_mapped += (r & ZAPPED_FILE_MAPPED) != 0;
                unusual++;
            }
            *slot++ = pg;
            return true;
        };
        // The range is kept per run of cleared entries: its first entry
        // (the range's start, the first time) and, when it ends, its last,
        // so that an entry inside a run costs no bookkeeping of its own.
        // The run the last stretch ended in goes on from the entry before
        // this stretch, a plain page cleared.
        if (!FILTERED && plain_last && pte != stop) {
            pte--;
            goto in_run;
        }
        for (; pte != stop; pte++) {
            if (const pte_t e = *pte; pte_none(e) || !zap_entry(pte, e))
                continue;
            if (!first)
                first = pte;
        in_run:
            // The entry that ends the run is one the walk has dealt with.
            // The plain pages' loop follows a plain page: after any other
            // kind (a file page, say) its next entry is seldom plain.
            for (;;) {
                if (!FILTERED && plain_last) {
                    pte_t *const from = pte + 1;
                    long shared;
                    pte = zap_plain_run(from, stop, slot, map.map, map.end, groups.memcg, &shared);
                    slot += pte - from;
                    anon_pages += shared;
                    unusual += shared;
                    if (pte == stop) {
                        run_end = stop;
                        goto stretch_done;
                    }
                } else if (++pte == stop) {
                    run_end = stop;
                    goto stretch_done;
                }
                // A run's next entry is seldom empty: the entry's own test
                // sees to that.
                if (unlikely(!zap_entry(pte, *pte)))
                    break;
            }
            run_end = pte;
        }
        // The stretch ended outside a run: its last entry may be any kind.
        plain_last = false;
    stretch_done:
        if (slot == slot_end) {
            batch->nr = batch->max;
            if (mmu_gather_batch_full(tlb)) {
                force_flush = true;
                break;
            }
            slotted += batch->max;
            batch = tlb->active_batch;
            slotted -= batch->nr;
            slot = gather_batch_pages(batch) + batch->nr;
            slot_end = gather_batch_pages(batch) + batch->max;
        }
        if (pte == pte_end)
            break;
    }
out:
    const long plain = plain_now();
    batch->nr = (unsigned)(slot - gather_batch_pages(batch));
    if (first)
        mmu_gather_note_entries(tlb, at(first), at(run_end - 1));
    anon_pages += plain;
    last_mappings += plain;
    if (last_mappings) {
        irq_save_guard irq;
        __mod_node_page_state(&contig_page_data, NR_FILE_MAPPED, -file_mapped);
        __mod_node_page_state(&contig_page_data, NR_ANON_MAPPED, -(last_mappings - file_mapped));
    }
    groups.flush(last_mappings - file_mapped, file_mapped);
    if (likely(!rss_used)) {
        if (anon_pages)
            mm_rss_add(mm, MM_ANONPAGES, -anon_pages);
    } else {
        rss[MM_ANONPAGES] -= anon_pages;
        rss_apply(mm, rss);
    }
    if (force_flush)
        mmu_gather_flush(tlb);
    return at(pte);
}

} // namespace

void zap_vma_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                        zap_filter *filter)
{
    BUG_ON(start >= end);
    mm_struct *mm = vma->vm_mm;
    unsigned long addr = start;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        unsigned long *pmd = pgd_entry(mm, addr);
        if (!*pmd) {
            addr = next;
            continue;
        }
        if (pgd_bad(*pmd)) {
            pgd_report_bad(pmd);
            addr = next;
            continue;
        }
        mmu_gather_set_page_size(tlb, 4096);
        while (addr < next) {
            addr = filter ? zap_pte_table<true>(tlb, vma, pmd, addr, next, filter)
                          : zap_pte_table<false>(tlb, vma, pmd, addr, next, nullptr);
            if (addr < next)
                cond_resched();
        }
    }
}

void zap_region_list(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end)
{
    for (; vma && vma->vm_start < end; vma = vma->vm_next) {
        unsigned long s = max(vma->vm_start, start), e = min(vma->vm_end, end);
        if (s < e)
            zap_vma_page_range(tlb, vma, s, e, nullptr);
    }
}

namespace {
void hiwater_rss_update(mm_struct *mm)
{
    unsigned long rss = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
                                        get_mm_counter(mm, MM_SHMEMPAGES));
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}
} // namespace

void zap_user_range(vm_area_struct *vma, unsigned long start, unsigned long size)
{
    mmu_gather tlb;
    unsigned long end = start + size;
    lru_drain_local();
    mmu_gather_begin(&tlb, vma->vm_mm, start, end);
    hiwater_rss_update(vma->vm_mm);
    for (; vma && vma->vm_start < end; vma = vma->vm_next) {
        unsigned long s = max(vma->vm_start, start), e = min(vma->vm_end, end);
        if (s < e)
            zap_vma_page_range(&tlb, vma, s, e, nullptr);
    }
    mmu_gather_finish(&tlb, start, end);
}

void zap_one_region(vm_area_struct *vma, unsigned long start, unsigned long size, zap_filter *filter)
{
    mmu_gather tlb;
    unsigned long end = start + size;
    lru_drain_local();
    mmu_gather_begin(&tlb, vma->vm_mm, start, end);
    hiwater_rss_update(vma->vm_mm);
    unsigned long s = max(vma->vm_start, start), e = min(vma->vm_end, end);
    if (s < e)
        zap_vma_page_range(&tlb, vma, s, e, filter);
    mmu_gather_finish(&tlb, start, end);
}

void zap_vma_ptes(vm_area_struct *vma, unsigned long start, unsigned long size)
{
    if (start < vma->vm_start || start + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
        return;
    zap_one_region(vma, start, size, nullptr);
}

// --- Unmapping a file range -----------------------------------------------

void unmap_mapping_page_range(address_space *mapping, unsigned long first, unsigned long nr, bool even_cows)
{
    zap_filter filter = {};
    filter.check_mapping = even_cows ? nullptr : mapping;
    unsigned long last = first + nr - 1;
    if (last < first)
        last = ~0ul;
    filter.first_index = first;
    filter.last_index = last;
    down_write(&mapping->i_mmap_rwsem);
    for (vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last)) {
        unsigned long vba = vma->vm_pgoff, vea = vba + vma_pages(vma) - 1;
        unsigned long zba = max(first, vba), zea = min(last, vea);
        unsigned long s = ((zba - vba) << 12) + vma->vm_start;
        unsigned long e = ((zea - vba + 1) << 12) + vma->vm_start;
        zap_one_region(vma, s, e - s, &filter);
    }
    up_write(&mapping->i_mmap_rwsem);
}

void unmap_mapping_page_range(address_space *mapping, unsigned long first, unsigned long nr)
{
    unmap_mapping_page_range(mapping, first, nr, false);
}

void unmap_mapping_range(address_space *mapping, s64 start, s64 len, int even_cows)
{
    unsigned long first = (unsigned long)((u64)start >> 12);
    u64 hlen = ((u64)len + 4095) >> 12;
    unsigned long nr = (unsigned long)hlen;
    if (hlen != nr || first + nr < first || first + hlen > 0xfffffffful)
        nr = ~0ul - first;
    unmap_mapping_page_range(mapping, first, nr, even_cows != 0);
}

void unmap_mapping_single_page(page *pg)
{
    address_space *mapping = page_mapping(pg);
    if (!mapping)
        return;
    unmap_mapping_page_range(mapping, pg->index, 1, false);
}

// --- The region report ------------------------------------------------------

void print_vma_of_address(const char *prefix, unsigned long addr)
{
    mm_struct *mm = get_current()->mm;
    if (!mm || !down_read_trylock(&mm->mmap_lock))
        return;
    vm_area_struct *vma = find_vma(mm, addr);
    if (vma && vma->vm_file)
        printk("%s%pD[%lx+%lx]", prefix, static_cast<void *>(vma->vm_file), vma->vm_start,
               vma->vm_end - vma->vm_start);
    up_read(&mm->mmap_lock);
}
