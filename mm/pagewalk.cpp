// Page-table walkers: the callback walk over a range and its regions, the
// walk that finds where one page is mapped inside a region, and the small
// generic entry operations.
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/irqflags.h>
#include <morvu/errno.h>
#include <morvu/swapops.h>
#include <asm/tlbflush.h>

namespace {

// Calls leaf_entry for each page of the range, which must lie within the one table that pmd points
// to. A nonzero result ends the loop, but still passes through the restore below.
int walk_pte_range(unsigned long *pmd, unsigned long addr, unsigned long end, page_walk *walk)
{
    pte_t *pte = pte_offset(pmd, addr);
    // The table lock is interrupts off; walks without regions are unlocked.
    unsigned long flags = walk->no_vma ? 0 : arch_local_irq_save();
    int err = 0;
    for (; addr < end; addr += 4096, pte++) {
        err = walk->ops->leaf_entry(pte, addr, addr + 4096, walk);
        if (err)
            break;
    }
    if (!walk->no_vma)
        arch_local_irq_restore(flags);
    return err;
}

// Walks the range one top-level entry at a time. There are only two table levels, so the callbacks
// for the upper levels and the table all get the same entry. Any nonzero callback result ends the
// walk and is returned.
int walk_pgd_range(unsigned long addr, unsigned long end, page_walk *walk)
{
    const page_walk_ops *ops = walk->ops;
    // A walk may bring its own top table; otherwise the one of mm is used.
    unsigned long *pgd = walk->pgd ? walk->pgd : walk->mm->pgd;
    // When only top_entry is given, the tables below are not looked at and holes are not reported.
    bool lower = ops->level4_entry || ops->level3_entry || ops->table_entry || ops->leaf_entry;
    int err = 0;
    do {
        unsigned long next = pgd_addr_end(addr, end);
        unsigned long *e = &pgd[pgd_index(addr)];
        if (ops->top_entry && (err = ops->top_entry(e, addr, next, walk)))
            return err;
        if (lower) {
            if (ops->level4_entry && (err = ops->level4_entry(e, addr, next, walk)))
                return err;
            if (ops->level3_entry) {
                // Reset for each entry, or an ACTION_CONTINUE from the one before would skip this
                // one too.
                walk->action = ACTION_SUBTREE;
                if ((err = ops->level3_entry(e, addr, next, walk)))
                    return err;
                if (walk->action == ACTION_CONTINUE) {
                    addr = next;
                    continue;
                }
            }
            // An empty entry has no table to descend into, so the whole span up to next is
            // reported as one hole.
            if (!*e) {
                if (ops->hole && (err = ops->hole(addr, next, 0, walk)))
                    return err;
                addr = next;
                continue;
            }
            walk->action = ACTION_SUBTREE;
            for (;;) {
                if (ops->table_entry && (err = ops->table_entry(e, addr, next, walk)))
                    return err;
                if (walk->action != ACTION_AGAIN)
                    break;
            }
            // The entry is read again because table_entry may have cleared it, and an empty one
            // must not be followed.
            if (walk->action != ACTION_CONTINUE && ops->leaf_entry && *e &&
                (err = walk_pte_range(e, addr, next, walk)))
                return err;
        }
        // An address that wraps to 0 past the top of the address space ends the loop as well,
        // which a plain comparison with end would miss.
        addr = next;
    } while (addr < end && addr);
    return 0;
}

// 0 to walk the region, 1 to skip it, or an error.
int walk_region_test(unsigned long start, unsigned long end, page_walk *walk)
{
    const page_walk_ops *ops = walk->ops;
    if (ops->region_test)
        return ops->region_test(start, end, walk);
    // Such mappings have no page descriptors behind them, so the walk passes over them as a hole.
    // A result of 0 from the callback is turned into 1, otherwise the region would be walked after
    // all.
    if (walk->vma->vm_flags & VM_PFNMAP) {
        int err = 1;
        if (ops->hole)
            err = ops->hole(start, end, -1, walk);
        return err ? err : 1;
    }
    return 0;
}

} // namespace

// Splits [start, end) at the region borders. Gaps go to the hole callback with depth -1, and
// regions are tested and then walked. The region list must not change meanwhile, since vm_next is
// followed between callbacks.
int page_table_walk_range(mm_struct *mm, unsigned long start, unsigned long end, const page_walk_ops *ops,
                          void *priv)
{
    if (start >= end || !mm)
        return -EINVAL;
    page_walk walk = {};
    walk.ops = ops;
    walk.mm = mm;
    walk.priv = priv;
    // Gives the first region that ends above start. It may begin after start, which is why the gap
    // case comes before the region case.
    vm_area_struct *vma = find_vma(mm, start);
    int err = 0;
    unsigned long next;
    do {
        if (!vma) {
            walk.vma = nullptr;
            next = end;
            if (ops->hole)
                err = ops->hole(start, next, -1, &walk);
        } else if (start < vma->vm_start) {
            walk.vma = nullptr;
            next = min(end, vma->vm_start);
            if (ops->hole)
                err = ops->hole(start, next, -1, &walk);
        } else {
            walk.vma = vma;
            next = min(end, vma->vm_end);
            // Advanced before the callbacks run, so that the skip below already has the next
            // region at hand.
            vma = vma->vm_next;
            err = walk_region_test(start, next, &walk);
            if (err > 0) {
                err = 0;
                // In a do-while loop this jumps to the condition, which moves start to next; a
                // positive test result is a skip and not an error.
                continue;
            }
            if (err < 0)
                break;
            // If this fails, after_region is not called. Once it has succeeded, after_region runs
            // even when the walk itself fails, so the two can be used as a pair.
            if (ops->before_region && (err = ops->before_region(start, next, &walk)))
                break;
            err = walk_pgd_range(start, next, &walk);
            if (ops->after_region)
                ops->after_region(&walk);
        }
        if (err)
            break;
    } while (start = next, start < end);
    return err;
}

// --- Where a page is mapped in a region ----------------------------------------

namespace {

// Tells whether the entry maps the wanted page. In migration mode a present entry doesn't count:
// only a migration entry that holds the page's frame number does.
bool pvmw_check(const page_vma_walk *pvmw)
{
    pte_t e = *pvmw->pte;
    if (pvmw->flags & PAGE_WALK_MIGRATION) {
        if (!is_swap_pte(e))
            return false;
        swap_entry entry = pte_to_swp_entry(e);
        return is_migration_entry(entry) && migration_entry_to_pfn(entry) == page_to_pfn(pvmw->page);
    }
    return pte_present(e) && pte_pfn(e) == page_to_pfn(pvmw->page);
}

void pvmw_unlock(page_vma_walk *pvmw)
{
    if (pvmw->ptl) {
        // Bit 0 was added by pvmw_lock and is not part of the saved flags.
        arch_local_irq_restore(reinterpret_cast<unsigned long>(pvmw->ptl) & ~1ul);
        pvmw->ptl = nullptr;
    }
}

void pvmw_lock(page_vma_walk *pvmw)
{
    // The saved interrupt flags are kept in ptl itself. Bit 0 makes the word nonzero whatever the
    // flags were, so null can stand for unlocked. A second call while locked does nothing and
    // doesn't overwrite the first flags.
    if (!pvmw->ptl)
        pvmw->ptl = reinterpret_cast<void *>(arch_local_irq_save() | 1ul);
}

} // namespace

// On true, pte points at the matching entry and interrupts are off. The caller then either calls
// again until false or ends with page_vma_walk_done, which turns them back on.
bool page_vma_walk_next(page_vma_walk *pvmw)
{
    mm_struct *mm = pvmw->vma->vm_mm;
    // The window is one page from the current address. After a match, the next call steps 4096
    // bytes, reaches end, unlocks and returns false.
    unsigned long end = pvmw->address + 4096;
    // A pmd without a pte is what a finished walk leaves behind, so a further call stays false.
    if (pvmw->pmd && !pvmw->pte)
        return false;
    if (pvmw->pte)
        goto next_pte;
    for (;;) {
        pvmw->pmd = pgd_entry(mm, pvmw->address);
        if (!*pvmw->pmd) {
            // Goes to the next 4 MB boundary, the span of one page table: 0x401000 becomes
            // 0x800000.
            pvmw->address = (pvmw->address + 0x400000ul) & ~0x3ffffful;
            if (pvmw->address >= end || !pvmw->address) {
                pvmw->pte = nullptr;
                return false;
            }
            continue;
        }
        pvmw->pte = pte_offset(pvmw->pmd, pvmw->address);
        // Without PAGE_WALK_SYNC a quick look is made before locking, which spares the lock for
        // entries that can't match. With it, a change still in progress must be waited out, so the
        // lock comes first.
        if (!(pvmw->flags & PAGE_WALK_SYNC)) {
            pte_t e = *pvmw->pte;
            bool skip = (pvmw->flags & PAGE_WALK_MIGRATION) ? !is_swap_pte(e) : !pte_present(e);
            if (skip)
                goto next_pte;
        }
        pvmw_lock(pvmw);
        for (;;) {
            // The entry is read afresh under the lock, as it may have changed since the unlocked
            // look.
            if (pvmw_check(pvmw))
                return true;
        next_pte:
            do {
                pvmw->address += 4096;
                if (pvmw->address >= end || !pvmw->address) {
                    pvmw_unlock(pvmw);
                    pvmw->pte = nullptr;
                    return false;
                }
                if (pte_index(pvmw->address) == 0) {
                    pvmw_unlock(pvmw);
                    pvmw->pte = nullptr;
                    goto restart;
                }
                pvmw->pte++;
                if ((pvmw->flags & PAGE_WALK_SYNC) && !pvmw->ptl)
                    pvmw_lock(pvmw);
            } while (pte_none(*pvmw->pte));
            pvmw_lock(pvmw);
        }
    restart:;
    }
}

void page_vma_walk_done(page_vma_walk *pvmw)
{
    pvmw_unlock(pvmw);
    pvmw->pte = nullptr;
}

// --- Generic entry operations ---------------------------------------------

pte_t pte_clear_and_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    // The old entry is returned so that the caller can still see its frame and its accessed and
    // dirty bits.
    pte_t old = *ptep;
    *ptep = 0;
    // Must follow the clearing: flushed earlier, the processor could load the old entry into the
    // TLB again.
    local_flush_tlb_page(vma, addr);
    return old;
}

bool pte_clear_young_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    bool young = *ptep & _PAGE_ACCESSED;
    // The flush is needed only if the bit was set. While a translation stays cached, the processor
    // need not set the bit again, and later use would go unseen.
    if (young) {
        *ptep &= ~(pte_t)_PAGE_ACCESSED;
        local_flush_tlb_page(vma, addr);
    }
    return young;
}
