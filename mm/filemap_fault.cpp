// File-backed memory: the fault and fault-around handlers of file mappings,
// the write notification of shared writable ones, and the generic mmap
// operations that install them.
#include <morvu/memcontrol.h>
#include <morvu/pagemap.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/mm_fault.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/rcupdate.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/writeback.h>
#include <morvu/xarray.h>
#include "filemap_deps.h"

static constexpr u32 open_flag_noatime = 0x40000;
// Past this many major faults read-around is judged useless for the file.
static constexpr unsigned mmap_miss_cap = 1000;
static constexpr unsigned mmap_miss_giveup = 100;

static unsigned long file_pages(inode *in)
{
    return (unsigned long)((i_size_read(in) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Before anything that may sleep on I/O: a first attempt of a retryable
// fault pins the file and gives up the mmap lock, so that other threads of
// the process do not wait behind the read. A pinned file stays pinned.
static file *fault_unpin_for_io(vm_fault *vmf, file *fpin)
{
    if (fpin)
        return fpin;
    if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT)) !=
        FAULT_FLAG_ALLOW_RETRY)
        return nullptr;
    fpin = vmf->vma->vm_file;
    file_get(fpin);
    up_read(&vmf->vma->vm_mm->mmap_lock);
    return fpin;
}

// Read-ahead for a major fault; may pin the file.
static file *fault_sync_ra(vm_fault *vmf)
{
    file *filp = vmf->vma->vm_file;
    file_ra_state *ra = &filp->f_ra;
    address_space *mapping = filp->f_pagecache;
    file *fpin = nullptr;
    if ((vmf->vma->vm_flags & VM_RANDREAD) || !ra->ra_pages)
        return nullptr;
    if (vmf->vma->vm_flags & VM_SEQREAD) {
        fpin = fault_unpin_for_io(vmf, fpin);
        readahead_request rac = {filp, mapping, vmf->pgoff, 0, 0};
        page_cache_sync_ra(&rac, ra, ra->ra_pages);
        return fpin;
    }
    unsigned miss = READ_ONCE(ra->mmap_miss);
    if (miss < mmap_miss_cap)
        WRITE_ONCE(ra->mmap_miss, ++miss);
    if (miss > mmap_miss_giveup)
        return nullptr;
    fpin = fault_unpin_for_io(vmf, fpin);
    ra->start = vmf->pgoff > ra->ra_pages / 2 ? vmf->pgoff - ra->ra_pages / 2 : 0;
    ra->size = ra->ra_pages;
    ra->async_size = ra->ra_pages / 4;
    readahead_request rac = {filp, mapping, ra->start, 0, 0};
    readahead_bounded(&rac, ra->size, ra->async_size);
    return fpin;
}

// Read-ahead for a fault that found its page; may pin the file.
static file *fault_async_ra(vm_fault *vmf, page *pg, file *fpin)
{
    file *filp = vmf->vma->vm_file;
    file_ra_state *ra = &filp->f_ra;
    if ((vmf->vma->vm_flags & VM_RANDREAD) || !ra->ra_pages)
        return fpin;
    const unsigned miss = READ_ONCE(ra->mmap_miss);
    if (miss)
        WRITE_ONCE(ra->mmap_miss, miss - 1);
    if (PageFlag(pg, PG_reclaim) && !PageFlag(pg, PG_writeback)) {
        fpin = fault_unpin_for_io(vmf, fpin);
        readahead_request rac = {filp, filp->f_pagecache, vmf->pgoff, 0, 0};
        page_cache_async_ra(&rac, ra, pg, ra->ra_pages);
    }
    return fpin;
}

vm_fault_t filemap_fault(vm_fault *vmf)
{
    file *filp = vmf->vma->vm_file;
    address_space *mapping = filp->f_pagecache;
    inode *in = mapping->host;
    const unsigned long offset = vmf->pgoff;
    file *fpin = nullptr;
    vm_fault_t ret = 0;
    int error = 0;

    if (unlikely(offset >= file_pages(in)))
        return VM_FAULT_SIGBUS;

    page *pg = find_get_page(mapping, offset);
    if (pg) {
        if (!(vmf->flags & FAULT_FLAG_TRIED))
            fpin = fault_async_ra(vmf, pg, fpin);
    } else {
        count_vm_event(PGMAJFAULT);
        memcg_count_mm_event(vmf->vma->vm_mm, PGMAJFAULT);
        ret = VM_FAULT_MAJOR;
        fpin = fault_sync_ra(vmf);
    }

    for (;;) {
        if (!pg) {
            // Retry-find.
            pg = pagecache_get_page(mapping, offset, cache_get_create | cache_get_for_mmap, vmf->gfp_mask);
            if (!pg) {
                if (fpin)
                    break;
                return VM_FAULT_OOM;
            }
        }
        if (!trylock_page(pg)) {
            if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
                break;
            fpin = fault_unpin_for_io(vmf, fpin);
            if (vmf->flags & FAULT_FLAG_KILLABLE) {
                if (__lock_page_killable(pg)) {
                    if (!fpin)
                        up_read(&vmf->vma->vm_mm->mmap_lock);
                    break;
                }
            } else {
                __lock_page(pg);
            }
        }
        if (unlikely(compound_head(pg)->mapping != mapping)) {
            unlock_page(pg);
            put_page(pg);
            pg = nullptr;
            continue;
        }
        if (likely(PageFlag(pg, PG_uptodate))) {
            // The lock was given up: redo the fault, the page is cached now.
            if (fpin) {
                unlock_page(pg);
                break;
            }
            if (unlikely(offset >= file_pages(in))) {
                unlock_page(pg);
                put_page(pg);
                return VM_FAULT_SIGBUS;
            }
            vmf->page = pg;
            return ret | VM_FAULT_LOCKED;
        }
        // Re-read once, synchronously: the error may have been transient.
        ClearPageFlag(pg, PG_error);
        fpin = fault_unpin_for_io(vmf, fpin);
        error = mapping->a_ops->readpage(filp, pg);
        if (!error) {
            wait_on_page_bit(pg, PG_locked);
            if (!PageFlag(pg, PG_uptodate))
                error = -EIO;
        }
        if (fpin)
            break;
        put_page(pg);
        pg = nullptr;
        if (!error || error == readpage_truncated)
            continue;
        filp->f_ra.ra_pages /= 4;
        return VM_FAULT_SIGBUS;
    }
    // Retry-exit.
    if (pg)
        put_page(pg);
    if (fpin)
        fput(fpin);
    return ret | VM_FAULT_RETRY;
}

vm_fault_t filemap_map_pages(vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff)
{
    file *filp = vmf->vma->vm_file;
    address_space *mapping = filp->f_pagecache;
    unsigned long last_pgoff = start_pgoff;
    unsigned miss = READ_ONCE(filp->f_ra.mmap_miss);
    XA_STATE(xas, &mapping->i_pages, start_pgoff);

    rcu_read_lock();
    void *entry;
    xas_for_each(&xas, entry, end_pgoff) {
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        page *head = compound_head(static_cast<page *>(entry));
        if (PageLocked(head))
            continue;
        if (!page_cache_get_confirm(&xas, entry))
            continue;
        page *pg = static_cast<page *>(entry);
        if (!PageFlag(pg, PG_uptodate) || PageFlag(pg, PG_reclaim) || !trylock_page(pg)) {
            put_page(pg);
            continue;
        }
        const unsigned long max_idx = file_pages(mapping->host);
        if (pg->mapping != mapping || !PageFlag(pg, PG_uptodate) || xas.xa_index >= max_idx) {
            unlock_page(pg);
            put_page(pg);
            continue;
        }
        if (miss)
            miss--;
        const unsigned long step = xas.xa_index - last_pgoff;
        vmf->address += step << PAGE_SHIFT;
        if (vmf->pte)
            vmf->pte += step;
        last_pgoff = xas.xa_index;
        const vm_fault_t r = fault_install_pte(vmf, pg);
        unlock_page(pg);
        if (r)
            put_page(pg); // an entry was already there
    }
    rcu_read_unlock();
    // The caller reads the faulting entry under the table lock and drops it.
    if (vmf->pte)
        fault_pte_lock(vmf);
    WRITE_ONCE(filp->f_ra.mmap_miss, miss);
    return 0;
}

vm_fault_t filemap_page_mkwrite(vm_fault *vmf)
{
    page *pg = vmf->page;
    inode *in = file_inode(vmf->vma->vm_file);
    vm_fault_t ret = VM_FAULT_LOCKED;
    sb_start_pagefault(in->i_sb);
    (void)file_update_time(vmf->vma->vm_file);
    lock_page(pg);
    if (pg->mapping != in->i_mapping) {
        unlock_page(pg);
        ret = VM_FAULT_NOPAGE;
    } else {
        // Dirty before writeback can see the page, then keep it stable.
        (void)set_page_dirty(pg);
        wait_for_stable_page(pg);
    }
    sb_end_pagefault(in->i_sb);
    return ret;
}

const vm_operations_struct file_region_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *filp, vm_area_struct *vma)
{
    if (!filp->f_pagecache->a_ops || !filp->f_pagecache->a_ops->readpage)
        return -ENOEXEC;
    if (!(filp->f_oflags & open_flag_noatime))
        touch_atime(&filp->f_location);
    vma->vm_ops = &file_region_ops;
    return 0;
}

int generic_file_readonly_mmap(file *filp, vm_area_struct *vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(filp, vma);
}
