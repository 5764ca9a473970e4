// Page faults inside a region: the anonymous path (zero page or a fresh
// zeroed page), the file path with fault-around, the write-protect path
// (reuse in place or copy on write) and swap-in. Callers hold mmap_lock
// for reading; every path re-checks the entry under the table lock
// (interrupts off) before it installs anything.
#include <morvu/mm_fault.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/mm.h>
#include <morvu/memcontrol.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/writeback.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/uaccess.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/task_mm.h>
#include <asm/tlbflush.h>
#include "memory_internal.h"

// Page alignment is what lets zero_pfn_init turn the physical address into a frame number with a
// plain shift by 12.
__aligned(4096) constinit unsigned char empty_zero_page[4096] = {};
constinit unsigned long zero_pfn;
constinit unsigned long fault_around_bytes = 65536;

static int __init zero_pfn_init()
{
    zero_pfn = (unsigned long)(__pa(empty_zero_page) >> 12);
    return 0;
}
early_startup_call(zero_pfn_init);

// Accepts sizes up to 1024 whole pages and rounds down to a power of two, because fault_around
// builds its address mask from the value. For example 20000 becomes 16384, or four pages. Anything
// up to 4096, zero included, becomes one page, and do_read_fault then skips fault-around.
int fault_around_bytes_set(u64 val)
{
    if (val / 4096 > 1024)
        return -EINVAL;
    if (val > 4096)
        fault_around_bytes = mm_rounddown_pow2((unsigned long)val);
    else
        fault_around_bytes = 4096;
    return 0;
}

namespace {

// The table lock of this build: interrupts off.
class [[nodiscard]] ptl_guard {
public:
    ptl_guard() : flags_(arch_local_irq_save()) {}
    ~ptl_guard() { unlock(); }
    // Safe to call early: held_ makes the destructor's second call do nothing. Paths use this to
    // turn interrupts back on before they drop a page or sleep.
    void unlock()
    {
        if (held_)
            arch_local_irq_restore(flags_);
        held_ = false;
    }
    // A copy would restore the saved interrupt state twice.
    ptl_guard(const ptl_guard &) = delete;
    ptl_guard &operator=(const ptl_guard &) = delete;

private:
    unsigned long flags_;
    bool held_ = true;
};

// The masks are written as plain numbers; the assertions below stop the build if a flag value
// moves away from them.
constexpr vm_fault_t ERR_OR_RETRY = 0xc73;
constexpr vm_fault_t ERR_NOPAGE_RETRY = 0xd73;
constexpr vm_fault_t ERR_OR_NOPAGE = 0x973;
constexpr vm_fault_t ERR_NOPAGE_LOCKED = 0xb73;
constexpr vm_fault_t HANDLER_DONE = 0x1f73;
static_assert(ERR_OR_RETRY == (VM_FAULT_ERROR | VM_FAULT_RETRY));
static_assert(ERR_NOPAGE_RETRY == (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY));
static_assert(ERR_OR_NOPAGE == (VM_FAULT_ERROR | VM_FAULT_NOPAGE));
static_assert(ERR_NOPAGE_LOCKED == (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED));
static_assert(HANDLER_DONE == (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_LOCKED | VM_FAULT_RETRY | VM_FAULT_DONE_COW));

bool is_write(const vm_fault *vmf) { return vmf->flags & FAULT_FLAG_WRITE; }

// Must run before the table lock is taken, since installing a table may allocate. An existing
// table is left alone.
vm_fault_t pte_alloc_for(vm_fault *vmf)
{
    if (*vmf->pmd)
        return 0;
    return pte_table_install(vmf->vma->vm_mm, vmf->pmd) ? VM_FAULT_OOM : 0;
}

// A new user page: movable user-page flags, charged to the address space.
page *user_page_alloc(vm_area_struct *vma, unsigned long addr, bool zero)
{
    // The caller gets one reference. Null covers both a failed allocation and a refused charge,
    // and nothing is left to undo. With zero false the page holds old memory contents, so the
    // caller must overwrite all of it before mapping it.
    page *pg = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, addr);
    if (!pg)
        return nullptr;
    if (zero)
        clear_user_highpage(pg, addr);
    if (memcg_charge_page(pg, vma->vm_mm, GFP_KERNEL)) {
        put_page(pg);
        return nullptr;
    }
    return pg;
}

pte_t entry_for(vm_area_struct *vma, page *pg, bool write)
{
    // A write in a region without VM_WRITE yields an entry that is dirty but still not writable;
    // _PAGE_RW follows the region's flags, not the kind of access.
    pte_t e = pfn_pte(page_to_pfn(pg), vma->vm_page_prot);
    if (write) {
        e |= _PAGE_DIRTY;
        if (vma->vm_flags & VM_WRITE)
            e |= _PAGE_RW;
    }
    return e;
}

void pte_set(vm_fault *vmf, pte_t e) { ppc_pte_sync_icache(vmf->vma->vm_mm, vmf->address, vmf->pte, e); }

// --- Anonymous ------------------------------------------------------------

vm_fault_t do_anonymous_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->vm_mm;
    if (vma->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    if (pte_alloc_for(vmf))
        return VM_FAULT_OOM;
    if (!is_write(vmf)) {
        // A read needs no memory of its own: the shared zero page is mapped and no page is
        // counted. On a later write wp_copy recognises the frame and clears a new page instead of
        // copying.
        pte_t e = pfn_pte(zero_pfn, vma->vm_page_prot) | _PAGE_SPECIAL;
        ptl_guard ptl;
        vmf->pte = pte_offset(vmf->pmd, vmf->address);
        // Someone else filled the entry first. Returning 0 lets the access run again against what
        // is there now.
        if (!pte_none(*vmf->pte))
            return 0;
        if (mm->flags & MMF_UNSTABLE)
            return VM_FAULT_SIGBUS;
        pte_set(vmf, e);
        return 0;
    }
    // Everything that can sleep or fail for lack of memory happens before the lock, because
    // interrupts are off while it is held.
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    page *pg = user_page_alloc(vma, vmf->address, true);
    if (!pg)
        return VM_FAULT_OOM;
    SetPageFlag(pg, PG_uptodate);
    pte_t e = entry_for(vma, pg, true);
    ptl_guard ptl;
    vmf->pte = pte_offset(vmf->pmd, vmf->address);
    if (!pte_none(*vmf->pte)) {
        // The lock goes first so that the page is not freed with interrupts off.
        ptl.unlock();
        put_page(pg);
        return 0;
    }
    if (mm->flags & MMF_UNSTABLE) {
        ptl.unlock();
        put_page(pg);
        return VM_FAULT_SIGBUS;
    }
    // The count, the reverse mapping, the LRU and the entry change under one hold of the lock, so
    // the page is never seen mapped but unaccounted. The allocation's reference now belongs to the
    // mapping.
    mm_rss_add(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(pg, vma, vmf->address, false);
    lru_add_new_page_for_vma(pg, vma);
    pte_set(vmf, e);
    return 0;
}

// --- Write-protect --------------------------------------------------------

void wp_reuse(vm_fault *vmf)
{
    // The caller must hold the table lock and have found the entry equal to orig_pte, since the
    // new value is built from orig_pte and would overwrite any later change.
    vm_area_struct *vma = vmf->vma;
    pte_t e = vmf->orig_pte | _PAGE_ACCESSED | _PAGE_DIRTY;
    if (vma->vm_flags & VM_WRITE)
        e |= _PAGE_RW;
    ppc_pte_update_access(vma, vmf->address, vmf->pte, e, 1);
    count_vm_event(PGREUSE);
}

// Copy on write; the table is not locked on entry. old may be null.
vm_fault_t wp_copy(vm_fault *vmf, page *old)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->vm_mm;
    // The caller hands over one extra reference on old, and each exit taken with a non-null old
    // must drop it.
    auto drop_old = [&] {
        if (old)
            put_page(old);
    };
    if (anon_vma_prepare(vma)) {
        drop_old();
        return VM_FAULT_OOM;
    }
    bool zero = is_zero_pfn(pte_pfn(vmf->orig_pte));
    page *np = alloc_page_vma(GFP_HIGHUSER_MOVABLE, vma, vmf->address);
    if (!np) {
        drop_old();
        return VM_FAULT_OOM;
    }
    if (zero) {
        clear_user_highpage(np, vmf->address);
    } else if (old) {
        copy_user_highpage(np, old, vmf->address);
    } else {
        // A raw frame: copy it from the user address itself.
        void *to = page_address(np);
        const void __user *from = reinterpret_cast<const void __user *>(vmf->address);
        bool ok = true;
        // The copy below reads through the user mapping with page faults disabled, so an entry
        // without the accessed bit could make it fail. The bit is set first, but only if the entry
        // is still the one that faulted.
        if (!(vmf->orig_pte & _PAGE_ACCESSED)) {
            ptl_guard ptl;
            if (*vmf->pte != vmf->orig_pte)
                ok = false;
            else
                ppc_pte_update_access(vma, vmf->address, vmf->pte, vmf->orig_pte | _PAGE_ACCESSED, 0);
        }
        if (ok) {
            // With faults disabled, a bad access makes the copy return the number of bytes left
            // instead of entering the fault code again.
            pagefault_disable();
            unsigned long left = raw_copy_from_user(to, from, 4096);
            pagefault_enable();
            if (left) {
                {
                    // A failed copy may only mean that the entry changed. If it did, the work is
                    // dropped and the access faults again; if not, the copy gets one more try.
                    ptl_guard ptl;
                    ok = *vmf->pte == vmf->orig_pte;
                }
                if (ok) {
                    pagefault_disable();
                    left = raw_copy_from_user(to, from, 4096);
                    pagefault_enable();
                    if (left) {
                        WARN_ON_ONCE(1);
                        // The new page was never cleared, so a partial copy would show its
                        // previous contents to user space. Zeros are mapped instead.
                        memset(to, 0, 4096);
                    }
                }
            }
        }
        flush_dcache_page(np);
        // Only the raw-frame case can clear ok, and there old is null, so the new page is the only
        // thing to release.
        if (!ok) {
            put_page(np);
            return 0;
        }
    }
    if (memcg_charge_page(np, mm, GFP_KERNEL)) {
        put_page(np);
        drop_old();
        return VM_FAULT_OOM;
    }
    SetPageFlag(np, PG_uptodate);

    bool replaced = false;
    {
        ptl_guard ptl;
        // The allocation, copy and charge ran without the lock, so the entry may have changed; the
        // new page is used only if it has not.
        if (*vmf->pte == vmf->orig_pte) {
            // Replacing an anonymous page leaves the counts as they are. A file or shmem page
            // moves one from its own counter to MM_ANONPAGES. The zero page or a raw frame was not
            // counted, so only the addition is made.
            if (old) {
                if (!page_is_anon(old)) {
                    mm_rss_add(mm, PageFlag(old, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, -1);
                    mm_rss_add(mm, MM_ANONPAGES, 1);
                }
            } else {
                mm_rss_add(mm, MM_ANONPAGES, 1);
            }
            pte_t e = pfn_pte(page_to_pfn(np), vma->vm_page_prot) | _PAGE_DIRTY;
            if (vma->vm_flags & VM_WRITE)
                e |= _PAGE_RW;
            // The old translation is cleared and flushed before the new entry goes in, so that no
            // access can still reach the old frame through a stale TLB entry.
            pte_clear_and_flush(vma, vmf->address, vmf->pte);
            page_add_new_anon_rmap(np, vma, vmf->address, false);
            lru_add_new_page_for_vma(np, vma);
            pte_set(vmf, e);
            // This comes after the entry has been switched: do_wp_page judges reuse by _mapcount,
            // which must not fall while this entry still points at old.
            if (old)
                page_remove_rmap(old, false);
            replaced = true;
        }
    }
    if (!replaced) {
        put_page(np);
        drop_old();
        return 0;
    }
    if (old) {
        // lock_page can sleep, so this waits until the table lock is gone. The two references
        // still held keep old alive meanwhile.
        if (vma->vm_flags & VM_LOCKED) {
            lock_page(old);
            if (PageFlag(old, PG_mlocked))
                munlock_vma_page(old);
            unlock_page(old);
        }
        put_page(old); // the mapping's reference
        put_page(old); // the one taken for the copy
    }
    return VM_FAULT_WRITE;
}

// The caller passes the page referenced but unlocked. On success the result carries
// VM_FAULT_LOCKED and the page is locked; on 0, an error or VM_FAULT_NOPAGE the callers treat it
// as unlocked and only drop their reference.
vm_fault_t fault_page_mkwrite(vm_fault *vmf)
{
    page *pg = vmf->page;
    unsigned int old_flags = vmf->flags;
    vm_area_struct *vma = vmf->vma;
    if (vma->vm_file && vma->vm_file->f_pagecache && vma->vm_file->f_pagecache->host &&
        IS_SWAPFILE(vma->vm_file->f_pagecache->host))
        return VM_FAULT_SIGBUS;
    // The handler sees just these two flags, without the retry flags of the fault; the caller's
    // flags come back right after the call.
    vmf->flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    vm_fault_t ret = vma->vm_ops->page_mkwrite(vmf);
    vmf->flags = old_flags;
    if (ret & ERR_NOPAGE_LOCKED)
        return ret;
    if (!(ret & VM_FAULT_LOCKED)) {
        lock_page(pg);
        if (!pg->mapping) {
            unlock_page(pg);
            return 0; // truncated meanwhile: fault again
        }
        ret |= VM_FAULT_LOCKED;
    }
    return ret;
}

// Enters with the page locked and unlocks it. VM_FAULT_RETRY means that mmap_lock has already been
// released, so the region must not be touched after that.
vm_fault_t fault_shared_page_dirtied(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    page *pg = vmf->page;
    bool dirtied = set_page_dirty(pg) != 0;
    // Read while the page is still locked, because truncation can detach the page from its mapping
    // once it is unlocked.
    address_space *mapping = page_mapping(pg);
    bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
    unlock_page(pg);
    if (!mkwrite && vma->vm_file)
        (void)file_update_time(vma->vm_file);
    if ((dirtied || mkwrite) && mapping) {
        file *fpin = nullptr;
        // Throttling can sleep for long, so mmap_lock is given up first if the fault may be
        // retried, has not been retried yet and may wait. The file reference is taken before that,
        // since the region that holds the file can vanish once the lock is gone.
        if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT)) ==
            FAULT_FLAG_ALLOW_RETRY && vma->vm_file) {
            fpin = vma->vm_file;
            file_get(fpin);
            up_read(&vma->vm_mm->mmap_lock);
        }
        balance_dirty_pages_ratelimited(mapping);
        if (fpin) {
            fput(fpin);
            return VM_FAULT_RETRY;
        }
    }
    return 0;
}

vm_fault_t fault_finish_mkwrite(vm_fault *vmf)
{
    WARN_ON_ONCE(!(vmf->vma->vm_flags & VM_SHARED));
    ptl_guard ptl;
    // The mkwrite handler ran without the table lock, so the entry is looked up and compared
    // again. VM_FAULT_NOPAGE reports that it changed and nothing was written.
    vmf->pte = pte_offset(vmf->pmd, vmf->address);
    if (*vmf->pte != vmf->orig_pte)
        return VM_FAULT_NOPAGE;
    wp_reuse(vmf);
    return 0;
}

// Write fault on a present entry without write permission.
vm_fault_t do_wp_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    page *pg = vma_pte_to_page(vma, vmf->address, vmf->orig_pte);
    vmf->page = pg;
    // Both bits are needed for writing to the shared page in place. Any other region gets a
    // private copy, unless the page is anonymous and can be reused.
    bool shared_writable = (vma->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE);
    if (!pg) {
        if (shared_writable) {
            if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
                vmf->flags |= FAULT_FLAG_MKWRITE;
                vm_fault_t ret = vma->vm_ops->pfn_mkwrite(vmf);
                if (ret & ERR_OR_NOPAGE)
                    return ret;
                return fault_finish_mkwrite(vmf);
            }
            ptl_guard ptl;
            if (*vmf->pte == vmf->orig_pte)
                wp_reuse(vmf);
            return VM_FAULT_WRITE;
        }
        return wp_copy(vmf, nullptr);
    }
    if (page_is_anon(pg)) {
        // Only the one mapping holds it: write in place. A page someone
        // holds locked is copied rather than waited for.
        bool reuse = false;
        // The first count check is cheap and avoids pointless locking; the second, under the page
        // lock, is the one that decides. A _mapcount of 0 means one mapping, as the field starts
        // at -1.
        if (page_ref_count(pg) == 1 && trylock_page(pg)) {
            reuse = atomic_read(&pg->_mapcount) == 0 && page_ref_count(pg) == 1;
            unlock_page(pg);
        }
        if (reuse) {
            ptl_guard ptl;
            if (*vmf->pte == vmf->orig_pte)
                wp_reuse(vmf);
            return VM_FAULT_WRITE;
        }
        // Keeps the page alive while wp_copy works without the table lock; wp_copy drops this
        // reference.
        get_page(pg);
        return wp_copy(vmf, pg);
    }
    if (shared_writable) {
        get_page(pg);
        vm_fault_t ret;
        if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
            ret = fault_page_mkwrite(vmf);
            if (!ret || (ret & ERR_OR_NOPAGE)) {
                put_page(pg);
                return ret;
            }
            ret = fault_finish_mkwrite(vmf);
            // The page is still locked from fault_page_mkwrite, so this exit unlocks it. On
            // success fault_shared_page_dirtied does that.
            if (ret & ERR_OR_NOPAGE) {
                unlock_page(pg);
                put_page(pg);
                return ret;
            }
        } else {
            {
                // The guard has its own block because lock_page below may sleep and must run with
                // interrupts restored.
                ptl_guard ptl;
                if (*vmf->pte == vmf->orig_pte)
                    wp_reuse(vmf);
            }
            lock_page(pg);
        }
        ret = VM_FAULT_WRITE | fault_shared_page_dirtied(vmf);
        put_page(pg);
        return ret;
    }
    get_page(pg);
    return wp_copy(vmf, pg);
}

// --- File -----------------------------------------------------------------

vm_fault_t fault_call_handler(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    // The table is allocated now so that fault_install_pte need not allocate while the file page
    // is locked. If it stays unused, do_fault releases it.
    if (!*vmf->pmd && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_table_alloc_page(vma->vm_mm, false);
        if (!vmf->prealloc_pte)
            return VM_FAULT_OOM;
    }
    vm_fault_t ret = vma->vm_ops->fault(vmf);
    if (ret & HANDLER_DONE)
        return ret;
    // The handler returned its page unlocked. Locking it here means that callers past their error
    // checks hold a locked page, unless VM_FAULT_DONE_COW is set.
    lock_page(vmf->page);
    return ret;
}

vm_fault_t fault_around(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    unsigned long address = vmf->address;
    unsigned long nr = fault_around_bytes >> 12;
    unsigned long mask = ~(nr * 4096 - 1);
    // With 65536 bytes, nr is 16. A fault at 0x10025000 with pgoff 105 starts at 0x10020000 if the
    // region reaches that far down, so first is 105 - 5 = 100. The limits below keep last within
    // this page table, the region and the window, here at most 115.
    unsigned long start = max(address & mask, vma->vm_start);
    vmf->address = start;
    unsigned long first = vmf->pgoff - (((address - start) >> 12) & 1023);
    unsigned long last = first + (1023 - pte_index(start));
    last = min(last, first + ((vma->vm_end - start) >> 12) - 1);
    last = min(last, first + nr - 1);
    vm_fault_t ret = 0;
    if (!*vmf->pmd && !vmf->prealloc_pte) {
        vmf->prealloc_pte = pte_table_alloc_page(vma->vm_mm, false);
        // Fault-around is only an optimisation, so lack of memory is no error here; 0 sends the
        // caller on to the ordinary handler.
        if (!vmf->prealloc_pte) {
            vmf->address = address;
            return 0;
        }
    }
    vma->vm_ops->map_pages(vmf, first, last);
    // A non-null pte tells that map_pages took the lock. Only the entry of the faulting address
    // decides the result: if it is still empty, 0 makes do_read_fault call the handler.
    if (vmf->pte) {
        pte_t *p = pte_offset(vmf->pmd, address);
        if (!pte_none(*p))
            ret = VM_FAULT_NOPAGE;
        fault_pte_unlock(vmf); // map_pages left it taken
    }
    vmf->address = address;
    // The pointer may refer to another address of the window, so it is cleared and
    // fault_install_pte looks it up afresh.
    vmf->pte = nullptr;
    return ret;
}

vm_fault_t do_read_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (vma->vm_ops->map_pages && (fault_around_bytes >> 12) > 1) {
        vm_fault_t ret = fault_around(vmf);
        if (ret)
            return ret;
    }
    vm_fault_t ret = fault_call_handler(vmf);
    if (ret & ERR_NOPAGE_RETRY)
        return ret;
    ret |= fault_finish(vmf);
    unlock_page(vmf->page);
    // If nothing was installed, the handler's reference is dropped; otherwise the mapping keeps
    // it.
    if (ret & ERR_NOPAGE_RETRY)
        put_page(vmf->page);
    return ret;
}

vm_fault_t do_cow_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    // Allocated before the handler returns a locked file page. It is not cleared, because the copy
    // below overwrites all of it.
    vmf->cow_page = user_page_alloc(vma, vmf->address, false);
    if (!vmf->cow_page)
        return VM_FAULT_OOM;
    vm_fault_t ret = fault_call_handler(vmf);
    if (ret & ERR_NOPAGE_RETRY) {
        put_page(vmf->cow_page);
        return ret;
    }
    if (ret & VM_FAULT_DONE_COW)
        return ret;
    copy_user_highpage(vmf->cow_page, vmf->page, vmf->address);
    SetPageFlag(vmf->cow_page, PG_uptodate);
    ret |= fault_finish(vmf);
    unlock_page(vmf->page);
    // The file page was only the source of the copy, so its reference always goes. The reference
    // on cow_page stays with the mapping if the install worked.
    put_page(vmf->page);
    if (ret & ERR_NOPAGE_RETRY)
        put_page(vmf->cow_page);
    return ret;
}

vm_fault_t do_shared_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret = fault_call_handler(vmf);
    if (ret & ERR_NOPAGE_RETRY)
        return ret;
    if (vma->vm_ops->page_mkwrite) {
        // fault_page_mkwrite takes the page lock itself and would deadlock on a page that is still
        // locked. On success it gives the page back locked.
        unlock_page(vmf->page);
        vm_fault_t tmp = fault_page_mkwrite(vmf);
        if (!tmp || (tmp & ERR_OR_NOPAGE)) {
            put_page(vmf->page);
            return tmp;
        }
    }
    ret |= fault_finish(vmf);
    if (ret & ERR_NOPAGE_RETRY) {
        unlock_page(vmf->page);
        put_page(vmf->page);
        return ret;
    }
    // The mapping now owns the handler's reference, so even a VM_FAULT_RETRY from here must not
    // drop it.
    ret |= fault_shared_page_dirtied(vmf);
    return ret;
}

vm_fault_t do_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    vm_fault_t ret;
    if (!vma->vm_ops->fault) {
        if (!*vmf->pmd) {
            ret = VM_FAULT_SIGBUS;
        } else {
            ptl_guard ptl;
            // The entry was empty when the fault began. If it has been filled since, the access
            // can simply run again.
            ret = pte_none(*pte_offset(vmf->pmd, vmf->address)) ? VM_FAULT_SIGBUS : VM_FAULT_NOPAGE;
        }
    } else if (!is_write(vmf)) {
        ret = do_read_fault(vmf);
    } else if (!(vma->vm_flags & VM_SHARED)) {
        ret = do_cow_fault(vmf);
    } else {
        ret = do_shared_fault(vmf);
    }
    // fault_install_pte clears this pointer when it uses the table, so only an unused one is
    // freed.
    if (vmf->prealloc_pte) {
        pte_fragment_release(vmf->prealloc_pte, false);
        vmf->prealloc_pte = nullptr;
    }
    return ret;
}

// --- Swap-in ----------------------------------------------------------------

vm_fault_t do_swap_page(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    swap_entry entry = pte_to_swp_entry(vmf->orig_pte);
    if (non_swap_entry(entry)) {
        if (is_migration_entry(entry))
            migration_entry_wait(vma->vm_mm, vmf->pmd, vmf->address);
        else
            pte_report_bad(vma, vmf->address, vmf->orig_pte, nullptr);
        return 0;
    }
    vm_fault_t ret = 0;
    page *pg = swap_cache_lookup(entry, vma, vmf->address);
    if (!pg) {
        pg = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vmf);
        if (!pg) {
            ptl_guard ptl;
            // Failing to get the page counts as out of memory only if the entry still asks for it;
            // otherwise someone else has dealt with the fault.
            return *vmf->pte == vmf->orig_pte ? VM_FAULT_OOM : 0;
        }
        ret = VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
        memcg_count_mm_event(vma->vm_mm, PGMAJFAULT);
    }
    if (!trylock_page(pg) && !page_lock_or_retry_fault(pg, vma->vm_mm, vmf->flags)) {
        put_page(pg);
        return ret | VM_FAULT_RETRY;
    }
    auto give_up = [&](vm_fault_t r) {
        unlock_page(pg);
        put_page(pg);
        return r;
    };
    // The page was found without its lock and may have left the swap cache or been used for
    // another entry. If so, the access faults again.
    if (!PageFlag(pg, PG_swapbacked) || !PageFlag(pg, PG_owner_priv_1) || pg->private_ != entry.val)
        return give_up(ret);
    {
        ptl_guard ptl;
        if (*vmf->pte != vmf->orig_pte) {
            ptl.unlock();
            return give_up(ret);
        }
        // The page is locked but has no valid contents, so mapping it would expose bad data; the
        // fault ends in SIGBUS.
        if (!PageFlag(pg, PG_uptodate)) {
            ptl.unlock();
            return give_up(VM_FAULT_SIGBUS);
        }
        mm_rss_add(vma->vm_mm, MM_ANONPAGES, 1);
        mm_rss_add(vma->vm_mm, MM_SWAPENTS, -1);
        pte_t e = pfn_pte(page_to_pfn(pg), vma->vm_page_prot);
        unsigned int rflags = 0;
        // When nobody else needs the page, it is mapped writable at once. Clearing
        // FAULT_FLAG_WRITE then keeps the tail of this function from calling do_wp_page for a
        // write already settled.
        if (is_write(vmf) && swap_page_reuse_check(pg, nullptr)) {
            e |= _PAGE_DIRTY;
            if (vma->vm_flags & VM_WRITE)
                e |= _PAGE_RW;
            vmf->flags &= ~FAULT_FLAG_WRITE;
            ret |= VM_FAULT_WRITE;
            rflags = RMAP_EXCLUSIVE;
        }
        pte_set(vmf, e);
        // do_wp_page compares the table with orig_pte; with the old swap entry left here it would
        // never match.
        vmf->orig_pte = e;
        page_add_anon_rmap_flags(pg, vma, vmf->address, rflags);
    }
    // Drops the use that the replaced table entry had on the slot, so it must follow the install.
    swap_entry_free(entry);
    // Keep the slot only while swap has room and the page may go out again.
    if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageFlag(pg, PG_mlocked))
        (void)swap_cache_try_drop(pg);
    // Unlocked before do_wp_page, whose trylock on this same page would otherwise fail and force a
    // copy.
    unlock_page(pg);
    if (is_write(vmf)) {
        ret |= do_wp_page(vmf);
        // On an error only the error bits remain, so flags such as VM_FAULT_MAJOR from the swap-in
        // are not reported with it.
        if (ret & VM_FAULT_ERROR)
            ret &= VM_FAULT_ERROR;
    }
    return ret;
}

vm_fault_t handle_pte_fault(vm_fault *vmf)
{
    // A null pte stands for a missing table as well as an empty entry; handle_mm_fault sets it so.
    if (!vmf->pte)
        return vmf->vma->vm_ops ? do_fault(vmf) : do_anonymous_page(vmf);
    if (!pte_present(vmf->orig_pte))
        return do_swap_page(vmf);
    ptl_guard ptl;
    pte_t e = *vmf->pte;
    if (e != vmf->orig_pte)
        return 0;
    if (is_write(vmf)) {
        if (!(e & _PAGE_RW)) {
            // do_wp_page takes the table lock and may sleep, so it must be entered with the lock
            // released.
            ptl.unlock();
            return do_wp_page(vmf);
        }
        e |= _PAGE_DIRTY;
    }
    e |= _PAGE_ACCESSED;
    // The entry already permits the write here. If the update returns 0, a stale local translation
    // may have caused the fault, so it is flushed, except on a retried fault.
    if (!ppc_pte_update_access(vmf->vma, vmf->address, vmf->pte, e, is_write(vmf)) && is_write(vmf) &&
        !(vmf->flags & FAULT_FLAG_TRIED))
        local_flush_tlb_page(vmf->vma, vmf->address);
    return 0;
}

} // namespace

void fault_pte_lock(vm_fault *vmf)
{
    // The interrupt state is kept in vmf, so the same vmf must be passed to fault_pte_unlock.
    // Locking twice would overwrite the saved state and leave interrupts off.
    vmf->ptl_flags = arch_local_irq_save();
    vmf->ptl = vmf;
}

void fault_pte_unlock(vm_fault *vmf)
{
    // ptl doubles as the held marker, so unlocking a vmf that is not locked does nothing.
    if (!vmf->ptl)
        return;
    vmf->ptl = nullptr;
    arch_local_irq_restore(vmf->ptl_flags);
}

vm_fault_t fault_install_pte(vm_fault *vmf, page *pg)
{
    vm_area_struct *vma = vmf->vma;
    mm_struct *mm = vma->vm_mm;
    bool write = is_write(vmf);
    // A caller that has already set pte skips the table lookup. On success the caller's page
    // reference passes to the mapping; on VM_FAULT_OOM or VM_FAULT_NOPAGE the caller still owns
    // it.
    if (!vmf->pte) {
        if (!*vmf->pmd) {
            if (vmf->prealloc_pte) {
                __atomic_add_fetch(&mm->pgtables_bytes, 4096, __ATOMIC_RELAXED);
                *vmf->pmd = (unsigned long)vmf->prealloc_pte;
                vmf->prealloc_pte = nullptr;
            } else if (pte_table_install(mm, vmf->pmd)) {
                return VM_FAULT_OOM;
            }
        }
        vmf->pte = pte_offset(vmf->pmd, vmf->address);
    }
    irq_save_guard ptl;
    if (!pte_none(*vmf->pte))
        return VM_FAULT_NOPAGE;
    pte_t e = entry_for(vma, pg, write);
    // A private write maps the fresh copy, which is anonymous. Everything else maps the file's own
    // page and is counted as shmem or file.
    if (write && !(vma->vm_flags & VM_SHARED)) {
        mm_rss_add(mm, MM_ANONPAGES, 1);
        page_add_new_anon_rmap(pg, vma, vmf->address, false);
        lru_add_new_page_for_vma(pg, vma);
    } else {
        mm_rss_add(mm, PageFlag(pg, PG_swapbacked) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
        page_add_file_rmap(pg, false);
    }
    pte_set(vmf, e);
    return 0;
}

vm_fault_t fault_finish(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    bool cow = is_write(vmf) && !(vma->vm_flags & VM_SHARED);
    page *pg = cow ? vmf->cow_page : vmf->page;
    if (!(vma->vm_flags & VM_SHARED) && (vma->vm_mm->flags & MMF_UNSTABLE))
        return VM_FAULT_SIGBUS;
    vm_fault_t ret = fault_install_pte(vmf, pg);
    // The pointer served this one install; clearing it makes a later use look the entry up again.
    vmf->pte = nullptr;
    return ret;
}

vm_fault_t handle_mm_fault(vm_area_struct *vma, unsigned long address, unsigned int flags, pt_regs *)
{
    task_struct *tsk = get_current();
    set_current_state(TASK_RUNNING);
    count_vm_event(PGFAULT);
    memcg_count_mm_event(vma->vm_mm, PGFAULT);
    vm_fault vmf = {};
    vmf.vma = vma;
    vmf.flags = flags;
    address_space *mapping = vma_mapping(vma);
    vmf.gfp_mask = mapping ? (mapping->gfp_mask | __GFP_FS | __GFP_IO) : GFP_KERNEL;
    // With vm_start 0x10000000, vm_pgoff 8 and address 0x10003abc, pgoff is 3 + 8 = 11, and the
    // address is cut to 0x10003000.
    vmf.pgoff = ((address - vma->vm_start) >> 12) + vma->vm_pgoff;
    vmf.address = address & PAGE_MASK;
    vmf.pmd = vmf.pud = pgd_entry(vma->vm_mm, address);
    if (*vmf.pmd) {
        vmf.pte = pte_offset(vmf.pmd, vmf.address);
        // Read without the table lock, so this is only a snapshot; the paths below compare it with
        // the table before they rely on it.
        vmf.orig_pte = *vmf.pte;
        if (pte_none(vmf.orig_pte))
            vmf.pte = nullptr;
    }
    // A group that must not kill makes a charge of a user fault wait at
    // the fault's end; a fault that ended otherwise drops that wait.
    const u8 was_user = tsk->in_user_fault;
    if (flags & FAULT_FLAG_USER)
        tsk->in_user_fault = 1;
    vm_fault_t ret = handle_pte_fault(&vmf);
    tsk->in_user_fault = was_user;
    if (tsk->memcg_in_oom && !(ret & VM_FAULT_OOM))
        (void)memcg_oom_wait_or_kill(false);
    // A fault that failed or must be retried is not counted here. The retry arrives with
    // FAULT_FLAG_TRIED and, once it completes, counts as major.
    if (!(ret & ERR_OR_RETRY)) {
        if ((ret & VM_FAULT_MAJOR) || (flags & FAULT_FLAG_TRIED))
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return ret;
}
