// The shared-memory file system: files whose only home is memory and swap.
// Pages live in the file's page cache; a missing page is a hole, a page
// that is not up to date a placeholder left by fallocate, and a value entry
// the swap slot that holds a page written out.
#include <morvu/migrate.h>
#include <morvu/splice.h>
#include <morvu/file_rw.h>
#include <morvu/fsnotify.h>
#include <morvu/pipe.h>
#include <morvu/shmem_fs.h>
#include <morvu/pagemap.h>
#include <morvu/posix_acl.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/mount.h>
#include <morvu/init.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/mmap.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/swapfile.h>
#include <morvu/timer.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include "filemap_deps.h"
#include "filemap_lookup.h"
#include "filemap_write.h"
#include "shmem_deps.h"
#include "shmem_xattr.h"
#include "../fs/splice_write.h"

// Largest file: (2^32 - 1) pages.
static constexpr loff_t shmem_max_bytes = (loff_t)0xffffffffll << PAGE_SHIFT;
// Only the reclaim behaviour of the caller reaches tree-node allocations.
static constexpr gfp_t shmem_gfp_reclaim_mask = 0xbeee0;
static constexpr u32 shmem_seal_no_more_seals = 0x01;
static constexpr u32 shmem_seal_no_grow = 0x04;
static constexpr u32 shmem_seal_no_write = 0x08;
static constexpr u32 shmem_seal_no_future_write = 0x10;
static constexpr unsigned long vm_noreserve = 0x200000;
// Allocation flags of a page entering the swap cache on its way out.
static constexpr gfp_t shmem_swapout_gfp = __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN;
// fallocate modes.
static constexpr int falloc_keep_size = 1;
static constexpr int falloc_punch_hole = 2;
// Super-block flags of a mount.
static constexpr u32 sb_kernmount = 0x400000;
// Bytes a directory entry adds to its directory's size.
static constexpr loff_t shmem_dirent_size = 20;
static constexpr u32 shmem_ino_batch = 1024;
static constexpr long shmem_name_max = 255;
// Symbolic-link targets up to this length with their terminator stay inline.
static constexpr size_t shmem_short_symlink_len = 128;

enum shmem_get_mode {
    SHMEM_GET_READ,
    SHMEM_GET_CACHE,
    SHMEM_GET_NOHUGE,
    SHMEM_GET_HUGE,
    SHMEM_GET_WRITE,
    SHMEM_GET_FALLOC,
};

// The per-inode record; the inode follows it in one cache object.
struct shmem_inode_state {
    spinlock_t lock;
    u32 seals;
    u32 flags;
    u32 alloced;
    u32 swapped;
    list_head shrinklist;
    list_head swaplist;
    mem_xattrs xattrs;
    atomic_t stop_eviction;
    inode vfs_inode;
};

static inline shmem_inode_state *SHMEM_I(inode *in) { return container_of(in, shmem_inode_state, vfs_inode); }

mem_xattrs *shmem_inode_xattrs(inode *in) { return &SHMEM_I(in)->xattrs; }
u32 *shmem_inode_seals(inode *in) { return &SHMEM_I(in)->seals; }
static inline shmem_mount_state *SHMEM_SB(super_block *sb) { return static_cast<shmem_mount_state *>(sb->s_fs_info); }

static constinit kmem_cache *shmem_inode_cachep;
// Inodes that have or had pages in swap, for swapoff to visit.
static LIST_HEAD(shmem_swapped_inodes);
static DEFINE_MUTEX(shmem_swapped_inodes_lock);
constinit mount *shmem_internal_mount = nullptr;

extern const address_space_operations shmem_aspace_ops;
extern const file_operations shmem_file_fops;
extern const inode_operations shmem_file_iops, shmem_dir_iops, shmem_special_iops, shmem_short_link_iops,
    shmem_long_link_iops;
extern const super_ops shmem_super_ops;

bool mapping_is_shmem(const address_space *mapping) { return mapping && mapping->a_ops == &shmem_aspace_ops; }

// --- Block accounting ---

static bool shmem_block_charge(inode *in)
{
    shmem_mount_state *sbinfo = SHMEM_SB(in->i_sb);
    if (!sbinfo->max_blocks)
        return true;
    bool ok;
    spin_lock(&sbinfo->stat_lock);
    ok = sbinfo->used_blocks <= (s64)sbinfo->max_blocks - 1;
    if (ok)
        sbinfo->used_blocks++;
    spin_unlock(&sbinfo->stat_lock);
    return ok;
}

static void shmem_block_uncharge(inode *in, long pages)
{
    shmem_mount_state *sbinfo = SHMEM_SB(in->i_sb);
    if (!sbinfo->max_blocks)
        return;
    spin_lock(&sbinfo->stat_lock);
    sbinfo->used_blocks -= pages;
    spin_unlock(&sbinfo->stat_lock);
}

// Pages that left the cache without going to swap are given back lazily.
// The record's lock is held with interrupts off.
static void shmem_inode_recount(inode *in)
{
    shmem_inode_state *info = SHMEM_I(in);
    const long freed = (long)info->alloced - (long)info->swapped - (long)in->i_mapping->nrpages;
    if (freed > 0) {
        info->alloced -= (u32)freed;
        in->i_blocks -= (u64)freed * (PAGE_SIZE / 512);
        shmem_block_uncharge(in, freed);
    }
}

static void shmem_recount_locked(inode *in)
{
    unsigned long flags;
    spin_lock_irqsave(&SHMEM_I(in)->lock, flags);
    shmem_inode_recount(in);
    spin_unlock_irqrestore(&SHMEM_I(in)->lock, flags);
}

// --- Pages ---

static int shmem_cache_insert(page *pg, address_space *mapping, unsigned long index, void *expected, gfp_t gfp)
{
    get_page(pg);
    pg->mapping = mapping;
    pg->index = index;
    // A page coming back from swap was charged when it entered the swap cache.
    int err = page_in_swap_cache(pg) ? 0 : memcg_charge_page(pg, get_current()->mm, gfp);
    if (err)
        goto fail;
    {
        XA_STATE(xas, &mapping->i_pages, index);
        do {
            xa_lock_irq(&mapping->i_pages);
            if (xas_load(&xas) != expected) {
                xas_set_err(&xas, -EEXIST);
            } else {
                xas_store(&xas, pg);
                if (!xas_error(&xas)) {
                    mapping->nrpages++;
                    page_lruvec_stat_add(pg, NR_FILE_PAGES, 1);
                    page_lruvec_stat_add(pg, NR_SHMEM, 1);
                }
            }
            xa_unlock_irq(&mapping->i_pages);
        } while (xas_nomem(&xas, gfp));
        err = xas_error(&xas);
    }
    if (!err)
        return 0;
fail:
    pg->mapping = nullptr;
    put_page(pg);
    return err;
}

// --- Swap ---

static bool shmem_slot_holds(address_space *mapping, unsigned long index, void *expected)
{
    return xa_load(&mapping->i_pages, index) == expected;
}

// Brings the page of a swap value back into the file's page cache, locked,
// with its slot freed. -EEXIST: the slot changed meanwhile, look again.
static int shmem_page_from_swap(inode *in, unsigned long index, void *value, page **pagep, shmem_get_mode mode,
                                gfp_t gfp, vm_fault_t *fault)
{
    address_space *mapping = in->i_mapping;
    shmem_inode_state *info = SHMEM_I(in);
    const swap_entry swap = {(u32)xa_to_value(value)};
    int err;
    *pagep = nullptr;
    page *pg = swap_cache_lookup(swap, nullptr, 0);
    if (!pg) {
        if (fault)
            *fault |= VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
        pg = swap_cluster_readahead(swap, gfp, nullptr);
        if (!pg) {
            err = -ENOMEM;
            goto failed;
        }
    }
    lock_page(pg);
    if (!page_in_swap_cache(pg) || (u32)pg->private_ != swap.val || !shmem_slot_holds(mapping, index, value)) {
        err = -EEXIST;
        goto unlock;
    }
    if (!PageFlag(pg, PG_uptodate)) {
        err = -EIO;
        goto failed;
    }
    wait_on_page_writeback(pg);
    err = shmem_cache_insert(pg, mapping, index, value, gfp & shmem_gfp_reclaim_mask);
    if (err)
        goto failed;
    {
        unsigned long flags;
        spin_lock_irqsave(&info->lock, flags);
        info->swapped--;
        shmem_inode_recount(in);
        spin_unlock_irqrestore(&info->lock, flags);
    }
    if (mode == SHMEM_GET_WRITE)
        mark_page_accessed(pg);
    swap_cache_delete(pg);
    (void)set_page_dirty(pg);
    swap_entry_free(swap);
    *pagep = pg;
    return 0;
failed:
    if (!shmem_slot_holds(mapping, index, value))
        err = -EEXIST;
unlock:
    if (pg) {
        unlock_page(pg);
        put_page(pg);
    }
    return err;
}

// Puts the page of a swap value back in place of the page; the tree still
// holds the page (its lock kept everyone else away).
static void shmem_page_replace_by_swap(address_space *mapping, page *pg, void *value)
{
    XA_STATE(xas, &mapping->i_pages, pg->index);
    xa_lock_irq(&mapping->i_pages);
    BUG_ON(xas_load(&xas) != pg);
    xas_store(&xas, value);
    pg->mapping = nullptr;
    mapping->nrpages--;
    page_lruvec_stat_add(pg, NR_FILE_PAGES, -1);
    page_lruvec_stat_add(pg, NR_SHMEM, -1);
    xa_unlock_irq(&mapping->i_pages);
    put_page(pg);
}

// Drops the swap value at index unless it changed; true when it went.
static bool shmem_swap_value_free(address_space *mapping, unsigned long index, void *value)
{
    XA_STATE(xas, &mapping->i_pages, index);
    xa_lock_irq(&mapping->i_pages);
    const bool same = xas_load(&xas) == value;
    if (same)
        xas_store(&xas, nullptr);
    xa_unlock_irq(&mapping->i_pages);
    if (same)
        (void)swap_entry_free_and_cache({(u32)xa_to_value(value)});
    return same;
}

// The page at index, locked and with a reference, or null for a hole in
// mode READ; an error when none can be had.
static int shmem_obtain_page(inode *in, unsigned long index, page **pagep, shmem_get_mode mode, gfp_t gfp,
                             vm_fault_t *fault = nullptr)
{
    address_space *mapping = in->i_mapping;
    shmem_inode_state *info = SHMEM_I(in);
    if (mode == SHMEM_GET_NOHUGE || mode == SHMEM_GET_HUGE)
        mode = SHMEM_GET_CACHE;
    bool retried = false;
    *pagep = nullptr;
    for (;;) {
        bool alloced_here = false;
        int err;
        if (mode <= SHMEM_GET_CACHE && (loff_t)index << PAGE_SHIFT >= i_size_read(in))
            return -EINVAL;
        void *entry = page_cache_entry_get_locked(mapping, index);
        page *pg = nullptr;
        if (xa_is_value(entry)) {
            err = shmem_page_from_swap(in, index, entry, pagep, mode, gfp, fault);
            if (err == -EEXIST)
                continue;
            return err;
        }
        pg = static_cast<page *>(entry);
        if (pg) {
            if (mode == SHMEM_GET_WRITE)
                mark_page_accessed(pg);
            if (!PageFlag(pg, PG_uptodate) && mode == SHMEM_GET_READ) {
                unlock_page(pg);
                put_page(pg);
                pg = nullptr;
            }
            if (!pg || PageFlag(pg, PG_uptodate)) {
                *pagep = pg;
                return 0;
            }
            goto clear;
        }
        if (mode == SHMEM_GET_READ)
            return 0;
        if (!shmem_block_charge(in)) {
            err = -ENOSPC;
            goto failed;
        }
        pg = alloc_page(gfp);
        if (!pg) {
            shmem_block_uncharge(in, 1);
            return -ENOMEM;
        }
        SetPageFlag(pg, PG_locked);
        SetPageFlag(pg, PG_swapbacked);
        if (mode == SHMEM_GET_WRITE)
            SetPageFlag(pg, PG_referenced);
        err = shmem_cache_insert(pg, mapping, index, nullptr, gfp & shmem_gfp_reclaim_mask);
        if (err) {
            shmem_block_uncharge(in, 1);
            goto failed_page;
        }
        lru_cache_add(pg);
        {
            unsigned long flags;
            spin_lock_irqsave(&info->lock, flags);
            info->alloced++;
            in->i_blocks += PAGE_SIZE / 512;
            shmem_inode_recount(in);
            spin_unlock_irqrestore(&info->lock, flags);
        }
        alloced_here = true;
        if (mode == SHMEM_GET_FALLOC) {
            *pagep = pg;
            return 0;
        }
    clear:
        if (mode != SHMEM_GET_WRITE && !PageFlag(pg, PG_uptodate)) {
            memset(page_address(pg), 0, PAGE_SIZE);
            flush_dcache_page(pg);
            SetPageFlag(pg, PG_uptodate);
        }
        if (mode <= SHMEM_GET_CACHE && (loff_t)index << PAGE_SHIFT >= i_size_read(in)) {
            // Truncated meanwhile.
            if (alloced_here) {
                ClearPageFlag(pg, PG_dirty);
                delete_from_page_cache(pg);
                shmem_recount_locked(in);
            }
            err = -EINVAL;
            goto failed_page;
        }
        *pagep = pg;
        return 0;
    failed_page:
        unlock_page(pg);
        put_page(pg);
    failed:
        if (err == -ENOSPC && !retried) {
            retried = true;
            shmem_recount_locked(in);
            continue;
        }
        if (err == -EEXIST)
            continue;
        return err;
    }
}

// Marks pg accessed unless flags, its head's, show it referenced and
// active already: the mark would leave it so.
static __always_inline void shmem_mark_accessed(page *pg, unsigned long flags)
{
    constexpr unsigned long marked = (1ul << PG_referenced) | (1ul << PG_active);
    if ((flags & marked) != marked)
        mark_page_accessed(pg);
}

// The full lookup of a write's page, handed back through a local so that
// the caller's page stays in a register on its fast path.
static __always_inline int shmem_write_obtain(address_space *mapping, unsigned long index, page **pagep)
{
    page *pg = nullptr;
    const int err = shmem_obtain_page(mapping->host, index, &pg, SHMEM_GET_WRITE, mapping->gfp_mask);
    *pagep = pg;
    return err;
}

// The seals a write's page tests.
static constexpr u32 shmem_write_seals = shmem_seal_no_write | shmem_seal_no_future_write | shmem_seal_no_grow;

// A run's page, locked and still the mapping's: handed back when up to
// date, else given up for the full lookup.
static __always_inline int shmem_write_take_locked(address_space *mapping, loff_t pos, page *found, page **pagep)
{
    // A run's page is never compound: its flags are its head's.
    const unsigned long flags = READ_ONCE(found->flags);
    if (likely(flags & (1ul << PG_uptodate))) {
        shmem_mark_accessed(found, flags);
        *pagep = found;
        return 0;
    }
    unlock_page(found);
    put_page(found);
    return shmem_write_obtain(mapping, (unsigned long)(pos >> PAGE_SHIFT), pagep);
}

// The write's preparation of the page at pos; found, when not null, is
// that index's page as a run lookup referenced it, which stands for the
// first lookup. sealed false: the caller found none of the write's seals
// set under the inode's lock, which the seals change under too.
static __always_inline int shmem_write_prepare_found(address_space *mapping, loff_t pos, unsigned len, page *found,
                                                     page **pagep, bool sealed = true)
{
    inode *in = mapping->host;
    shmem_inode_state *info = SHMEM_I(in);
    if (sealed && ((info->seals & (shmem_seal_no_write | shmem_seal_no_future_write)) ||
                   ((info->seals & shmem_seal_no_grow) && pos + len > in->i_size))) {
        if (found)
            put_page(found);
        return -EPERM;
    }
    const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    // Most writes land on a page already in the cache and up to date: it is
    // handed back locked as the full lookup would hand it. Anything else
    // (a hole, a swapped-out page, one not yet filled) takes that lookup.
    if (likely(found) && likely(page_lock_if_mapped(mapping, found)))
        return shmem_write_take_locked(mapping, pos, found, pagep);
    void *entry = entry_get_locked(mapping, index);
    if (likely(entry) && !xa_is_value(entry)) {
        page *pg = static_cast<page *>(entry);
        if (likely(PageFlag(pg, PG_uptodate))) {
            shmem_mark_accessed(pg, READ_ONCE(compound_head(pg)->flags));
            *pagep = pg;
            return 0;
        }
        unlock_page(pg);
        put_page(pg);
    }
    return shmem_write_obtain(mapping, index, pagep);
}

// As shmem_write_prepare_found for the whole page at index with found, a
// run's page, not null, in a file the caller found without the write's
// seals; but 1 when *pagep is found itself, which is then a head page up to
// date under its lock, so that its commit need test neither again.
static __always_inline int shmem_write_prepare_run(address_space *mapping, unsigned long index, page *found,
                                                   page **pagep)
{
    if (likely(page_lock_if_mapped(mapping, found))) {
        const unsigned long flags = READ_ONCE(found->flags);
        // Up to date, referenced and active, as a page written again and
        // again is: one test, the mark leaving such a page as it is.
        constexpr unsigned long settled = (1ul << PG_uptodate) | (1ul << PG_referenced) | (1ul << PG_active);
        if (likely((flags & settled) == settled)) {
            *pagep = found;
            return 1;
        }
        if (likely(flags & (1ul << PG_uptodate))) {
            mark_page_accessed(found);
            *pagep = found;
            return 1;
        }
        unlock_page(found);
        put_page(found);
        return shmem_write_obtain(mapping, index, pagep);
    }
    return shmem_write_prepare_found(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, nullptr, pagep, false);
}

static __always_inline int shmem_write_prepare(file *, address_space *mapping, loff_t pos, unsigned len, unsigned,
                                               page **pagep, void **)
{
    return shmem_write_prepare_found(mapping, pos, len, nullptr, pagep);
}

// The mapping dirties a shmem page with the plain bit, and set_page_dirty
// also ends a reclaim mark: a page dirty and unmarked needs nothing. A
// plain read: one test, which a read of the flags just before can serve.
static void shmem_page_dirty(page *pg)
{
    const unsigned long bits = (1ul << PG_dirty) | (1ul << PG_reclaim);
    if ((pg->flags & bits) != (1ul << PG_dirty))
        (void)set_page_dirty(pg);
}

// The end of a write's page: grows false, the caller found the whole
// write within the size, which only writes change under the inode's lock.
static __always_inline int shmem_write_commit_page(inode *in, loff_t pos, unsigned copied, page *pg, bool grows)
{
    if (grows && pos + copied > in->i_size)
        in->i_size = pos + copied;
    if (!PageFlag(pg, PG_uptodate)) {
        if (copied < PAGE_SIZE) {
            const unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
            char *kaddr = static_cast<char *>(page_address(pg));
            memset(kaddr, 0, from);
            memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
        }
        SetPageFlag(pg, PG_uptodate);
    }
    shmem_page_dirty(pg);
    page_unlock_put(pg);
    return (int)copied;
}

// shmem_write_commit_page for the whole page at index that is its own head
// and was up to date when locked (no one clears that under the lock): the
// unlock and put of page_unlock_put without the head's lookup.
static __always_inline void shmem_write_commit_run(inode *in, unsigned long index, page *pg, bool grows)
{
    const loff_t end = (loff_t)(index + 1) << PAGE_SHIFT;
    if (grows && end > in->i_size)
        in->i_size = end;
    shmem_page_dirty(pg);
    page_unlock_put_head(pg);
}

static __always_inline int shmem_write_commit(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied,
                                              page *pg, void *)
{
    return shmem_write_commit_page(mapping->host, pos, copied, pg, true);
}

// The buffered write loop with the two calls above in line.
static ssize_t shmem_perform_write(file *filp, iov_iter *i, loff_t pos)
{
    return perform_write_with(filp, i, pos, shmem_write_prepare, shmem_write_commit);
}

static ssize_t shmem_file_write_iter(kiocb *iocb, iov_iter *from)
{
    return file_write_iter_with(iocb, from, shmem_perform_write);
}

// Copies `bytes` from the slots at tail, skip bytes into the first: a
// piece may take the ends of several slots, a slot run over pages of its
// own. Slots passed over (empty or written whole) leave the pipe. The tail
// and skip after them come back as the high and low word.
static noinline u64 shmem_copy_from_slots(pipe_info *pipe, char *to, size_t bytes, u32 tail, u32 skip)
{
    pipe_buf *const slots = pipe->slots;
    const u32 mask = pipe->slot_count - 1;
    for (size_t done = 0; done < bytes;) {
        pipe_buf *buf = &slots[tail & mask];
        if (skip == buf->len) {
            pipe_buf_release_inline(pipe, buf);
            tail++;
            skip = 0;
            continue;
        }
        const size_t at = buf->offset + skip;
        size_t n = min((size_t)(buf->len - skip), bytes - done);
        n = min(n, (size_t)(PAGE_SIZE - at % PAGE_SIZE));
        memcpy(to + done, static_cast<const char *>(page_address(buf->page + at / PAGE_SIZE)) + at % PAGE_SIZE, n);
        done += n;
        skip += (u32)n;
    }
    pipe_buf *buf = &slots[tail & mask];
    if (skip == buf->len) {
        pipe_buf_release_inline(pipe, buf);
        tail++;
        skip = 0;
    }
    return (u64)tail << 32 | skip;
}

// The copy and commit of a whole page from a whole-page slot, for a page
// the run's fast steps do not cover (one the full lookup handed back).
static noinline void shmem_write_slot_page(address_space *mapping, loff_t pos, page *pg, const pipe_buf *buf,
                                           bool grows)
{
    if (atomic_read(&mapping->i_mmap_writable) > 0)
        flush_dcache_page(pg);
    memcpy(page_address(pg), static_cast<const char *>(page_address(buf->page)) + buf->offset, PAGE_SIZE);
    flush_dcache_page(pg);
    (void)shmem_write_commit_page(mapping->host, pos, PAGE_SIZE, pg, grows);
}

// The buffered write loop over `count` bytes of a pipe's slots from its
// tail: the steps of shmem_perform_write over a vector of the slots'
// pages, the pieces copied between the pages' kernel mappings. What it
// wrote leaves the pipe as it goes, a part-written slot trimmed at the end.
static ssize_t shmem_write_from_slots(file *filp, pipe_info *pipe, size_t count, loff_t pos)
{
    address_space *mapping = filp->f_pagecache;
    long status = 0;
    // What is written is what the count has lost.
    const size_t total = count;
    // The inode's lock is held: the seals stay as they are, and the size
    // moves only by this loop's pages.
    inode *const in = mapping->host;
    // A file's mapping has its inode: the inode's device is the mapping's,
    // and for a regular file (never a block device's inode) its super
    // block's.
    const super_block *const sb = in->i_sb;
    const bool throttled = bdi_cap_writeback(sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info);
    const bool sealed = SHMEM_I(in)->seals & shmem_write_seals;
    bool grows = pos + (loff_t)count > in->i_size;
    // Decided once: kept from being worked out again at each page.
    __asm__("" : "+r"(grows));
    // The ring's array and size (fixed under the pipe's lock) and the
    // inode are read where a step needs them: held over the whole loop,
    // they would take the page loop's registers.
    u32 tail = pipe->tail;
    // Bytes of the tail slot already copied.
    u32 skip = 0;
    // The destination's pages already in the cache, referenced a run at a
    // time; once a run finds none, each page is looked up alone.
    constexpr unsigned run_max = 16;
    page *run[run_max];
    page **run_next = run, **run_end = run;
    bool runs = true;
    while (count) {
        const unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        const unsigned long bytes = min(PAGE_SIZE - offset, (unsigned long)count);
        if (fatal_signal_pending(get_current())) {
            status = -EINTR;
            break;
        }
        if (run_next == run_end && runs) {
            const unsigned long pages = min((offset + count + PAGE_SIZE - 1) >> PAGE_SHIFT, (unsigned long)run_max);
            run_next = run;
            run_end = run + page_run_get_referenced(mapping, (unsigned long)(pos >> PAGE_SHIFT), (unsigned)pages, run);
            runs = run_end != run;
        }
        // Whole cached pages from whole-page slots, one after another while
        // the run, the count and the ring's stretch to its end last: the
        // steps below with no piece to work out. The first page's signal
        // test is the one above; each page's after it serves the next (past
        // the last, the bytes written are the answer whatever it finds). A
        // sealed file's pages take the steps below, which test the seals at
        // each.
        if (!offset && !skip && !sealed) {
            const u32 at = tail & (pipe->slot_count - 1);
            const u32 n = min(min((u32)(run_end - run_next), (u32)(count >> PAGE_SHIFT)), pipe->slot_count - at);
            pipe_buf *buf = &pipe->slots[at];
            u32 done = 0;
            // Each page's position is worked out where a step needs it,
            // from its index: the loop counts the pages alone.
            const unsigned long start = (unsigned long)(pos >> PAGE_SHIFT);
            while (done < n) {
                if (buf->len != PAGE_SIZE)
                    break;
                page *pg;
                const int got = shmem_write_prepare_run(mapping, start + done, *run_next++, &pg);
                if (likely(got > 0)) {
                    if (atomic_read(&mapping->i_mmap_writable) > 0)
                        flush_dcache_page(pg);
                    memcpy(page_address(pg), static_cast<const char *>(page_address(buf->page)) + buf->offset,
                           PAGE_SIZE);
                    flush_dcache_page(pg);
                    shmem_write_commit_run(mapping->host, start + done, pg, grows);
                } else if (!got) {
                    shmem_write_slot_page(mapping, (loff_t)(start + done) << PAGE_SHIFT, pg, buf, grows);
                } else {
                    status = got;
                    break;
                }
                pipe_buf_release_fenced(pipe, buf++);
                done++;
                // One look at the thread's flags clears both of its tests.
                if (unlikely(task_flag_test(get_current(), TIF_NEED_RESCHED_MASK | TIF_SIGPENDING_MASK |
                                                               TIF_NOTIFY_SIGNAL_MASK)) ||
                    throttled) {
                    if (unlikely(need_resched()))
                        cond_resched();
                    if (throttled)
                        balance_dirty_pages_ratelimited(mapping);
                    if (fatal_signal_pending(get_current())) {
                        status = -EINTR;
                        break;
                    }
                }
            }
            tail += done;
            // From the index: the position is not held over the loop.
            pos = (loff_t)(start + done) << PAGE_SHIFT;
            count -= (size_t)done << PAGE_SHIFT;
            if (unlikely(status))
                goto out;
            if (done)
                continue;
        }
        page *found = run_next != run_end ? *run_next++ : nullptr;
        page *pg;
        const int err = shmem_write_prepare_found(mapping, pos, (unsigned)bytes, found, &pg, sealed);
        if (err < 0) {
            status = err;
            break;
        }
        if (atomic_read(&mapping->i_mmap_writable) > 0)
            flush_dcache_page(pg);
        char *to = static_cast<char *>(page_address(pg)) + offset;
        pipe_buf *buf = pipe_slot(pipe, tail);
        const size_t at = buf->offset + skip;
        // Most pieces lie in the tail slot. The kernel mapping of a slot's
        // pages is linear: the piece is at its first page's address plus
        // the offset, in one copy.
        // A slot the piece ends leaves the pipe after the page's commit,
        // whose unlock orders the copy's reads before the slot's put.
        pipe_buf *ended = nullptr;
        if (likely(buf->len - skip >= bytes)) {
            memcpy(to, static_cast<const char *>(page_address(buf->page)) + at, bytes);
            skip += (u32)bytes;
            if (skip == buf->len) {
                ended = buf;
                tail++;
                skip = 0;
            }
        } else {
            const u64 at_end = shmem_copy_from_slots(pipe, to, bytes, tail, skip);
            tail = (u32)(at_end >> 32);
            skip = (u32)at_end;
        }
        flush_dcache_page(pg);
        (void)shmem_write_commit_page(in, pos, (unsigned)bytes, pg, grows);
        if (ended)
            pipe_buf_release_fenced(pipe, ended);
        if (unlikely(need_resched()))
            cond_resched();
        pos += (loff_t)bytes;
        count -= bytes;
        if (throttled)
            balance_dirty_pages_ratelimited(mapping);
    }
out:
    while (unlikely(run_next != run_end))
        put_page(*run_next++);
    if (skip) {
        pipe_buf *buf = pipe_slot(pipe, tail);
        buf->offset += skip;
        buf->len -= skip;
    }
    pipe->tail = tail;
    return count != total ? (ssize_t)(total - count) : status;
}

template <bool Direct> static ssize_t shmem_splice_slots_write_as(file *out, pipe_info *pipe, size_t count, loff_t *ppos);

// A block that asks for the direct step: the general steps, out of line,
// so that the usual write's block never leaves its frame.
static noinline ssize_t shmem_splice_slots_write_direct(file *out, pipe_info *pipe, size_t count, loff_t *ppos)
{
    return shmem_splice_slots_write_as<true>(out, pipe, count, ppos);
}

// One write of a splice into the file: the checks and calls of a write of
// the slots' pages through the file's write-iterator operation, with the
// loop above taking the slots themselves; *ppos moves only when it
// writes. Direct: the general steps, the write checks a call.
template <bool Direct>
static __always_inline ssize_t shmem_splice_slots_write_as(file *out, pipe_info *pipe, size_t count, loff_t *ppos)
{
    if (!(out->f_modebits & fm_write))
        return -EBADF;
    if (!(out->f_modebits & fm_can_write))
        return -EINVAL;
    if (!count)
        return 0;
    ssize_t ret = rw_range_check(rw_write, out, ppos, count);
    if (ret)
        return ret;
    kiocb iocb;
    kiocb_init_sync(&iocb, out);
    if (!Direct && unlikely(iocb.ki_flags & iocb_direct))
        return shmem_splice_slots_write_direct(out, pipe, count, ppos);
    iocb.ki_pos = *ppos;
    // The iterator carries the count the write checks may cut, and no
    // segment: its fields as iov_iter_bvec would set them, in line.
    iov_iter from;
    from.type = ITER_KIND_BVEC | ITER_SOURCE;
    from.iov_offset = 0;
    from.count = count;
    from.bvec = nullptr;
    from.nr_segs = 0;
    from.start_head = 0;
    ret = file_write_iter_with<!Direct>(&iocb, &from, [pipe](file *filp, iov_iter *i, loff_t pos) {
        return shmem_write_from_slots(filp, pipe, iov_iter_count(i), pos);
    });
    if (ret > 0) {
        *ppos = iocb.ki_pos;
        (void)fsnotify_file(out, FS_MODIFY);
    }
    return ret;
}

// A tmpfs file has no direct writes (neither open nor F_SETFL gives it
// one), so each write is the buffered loop.
static ssize_t shmem_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags)
{
    if (unlikely(out->f_oflags & open_direct))
        return iter_file_splice_write(pipe, out, ppos, len, flags);
    return splice_write_slots(pipe, out, ppos, len, flags, [](file *f, pipe_info *p, size_t count, loff_t *pos) {
        return shmem_splice_slots_write_as<false>(f, p, count, pos);
    });
}

// Reclaim's write-out: the page goes to a swap slot and the slot's value
// takes its place in the page cache.
static int shmem_page_to_swap(page *pg, writeback_control *wbc)
{
    BUG_ON(!PageLocked(pg));
    address_space *mapping = static_cast<address_space *>(pg->mapping);
    inode *in = mapping->host;
    shmem_inode_state *info = SHMEM_I(in);
    swap_entry swap;
    if ((info->flags & VM_LOCKED) || !total_swap_pages)
        goto redirty;
    if (!wbc->for_reclaim) {
        WARN_ON_ONCE(1);
        goto redirty;
    }
    if (!PageFlag(pg, PG_uptodate)) {
        // A placeholder of a running fallocate stays, or the fallocate
        // would never end.
        auto *prog = static_cast<shmem_fill_progress *>(READ_ONCE(in->i_private));
        if (prog && !prog->waitq && pg->index >= prog->start && pg->index < prog->next) {
            prog->nr_unswapped++;
            goto redirty;
        }
        memset(page_address(pg), 0, PAGE_SIZE);
        flush_dcache_page(pg);
        SetPageFlag(pg, PG_uptodate);
    }
    swap = swap_slot_get(pg);
    if (!swap.val)
        goto redirty;
    mutex_lock(&shmem_swapped_inodes_lock);
    if (list_empty(&info->swaplist))
        list_add(&info->swaplist, &shmem_swapped_inodes);
    if (!swap_cache_add(pg, swap, shmem_swapout_gfp, nullptr)) {
        unsigned long flags;
        spin_lock_irqsave(&info->lock, flags);
        shmem_inode_recount(in);
        info->swapped++;
        spin_unlock_irqrestore(&info->lock, flags);
        swap_entry_mark_shmem(swap);
        shmem_page_replace_by_swap(mapping, pg, xa_mk_value(swap.val));
        mutex_unlock(&shmem_swapped_inodes_lock);
        BUG_ON(page_mapped(pg));
        (void)swap_page_write(pg, wbc);
        return 0;
    }
    mutex_unlock(&shmem_swapped_inodes_lock);
    swap_slot_release_cache_ref(pg, swap);
redirty:
    (void)set_page_dirty(pg);
    if (wbc->for_reclaim)
        return 0x80000;
    unlock_page(pg);
    return 0;
}

// Swaps in every page of one inode whose value names an area of this
// type; stops at the first page that cannot be had for want of memory.
static int shmem_swapoff_unuse_inode(inode *in, unsigned type, unsigned long *to_unuse)
{
    address_space *mapping = in->i_mapping;
    void *entries[PAGEVEC_SIZE];
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long start = 0;
    for (;;) {
        const unsigned n = page_cache_entries_gather(mapping, start, PAGEVEC_SIZE, entries, indices);
        if (!n)
            return 0;
        for (unsigned i = 0; i < n; i++)
            if (!xa_is_value(entries[i]))
                put_page(static_cast<page *>(entries[i]));
        start = indices[n - 1] + 1;
        for (unsigned i = 0; i < n; i++) {
            if (!xa_is_value(entries[i]) || swp_type({(u32)xa_to_value(entries[i])}) != type)
                continue;
            page *pg;
            // -EEXIST: it changed meanwhile; swapoff's next pass looks again.
            const int err =
                shmem_page_from_swap(in, indices[i], entries[i], &pg, SHMEM_GET_CACHE, mapping->gfp_mask, nullptr);
            if (err == -ENOMEM)
                return err;
            if (err)
                continue;
            unlock_page(pg);
            put_page(pg);
            if (*to_unuse && !--*to_unuse)
                return 2;
        }
        cond_resched();
    }
}

int shmem_swapoff_unuse(unsigned int type, bool partial, unsigned long pages_to_unuse)
{
    if (partial || list_empty(&shmem_swapped_inodes))
        return 0;
    int error = 0;
    mutex_lock(&shmem_swapped_inodes_lock);
    list_head *p = shmem_swapped_inodes.next;
    while (p != &shmem_swapped_inodes) {
        shmem_inode_state *info = list_entry(p, shmem_inode_state, swaplist);
        if (!info->swapped) {
            p = p->next;
            list_del_init(&info->swaplist);
            continue;
        }
        // Eviction waits for this; the inode stays on the list meanwhile.
        atomic_inc(&info->stop_eviction);
        mutex_unlock(&shmem_swapped_inodes_lock);
        error = shmem_swapoff_unuse_inode(&info->vfs_inode, type, &pages_to_unuse);
        cond_resched();
        mutex_lock(&shmem_swapped_inodes_lock);
        p = p->next;
        if (!info->swapped)
            list_del_init(&info->swaplist);
        atomic_dec(&info->stop_eviction);
        if (error)
            break;
    }
    mutex_unlock(&shmem_swapped_inodes_lock);
    return error;
}

// --- Range release ---

static void shmem_zero_partial(inode *in, unsigned long index, unsigned from, unsigned to)
{
    page *pg;
    if (shmem_obtain_page(in, index, &pg, SHMEM_GET_READ, in->i_mapping->gfp_mask) || !pg)
        return;
    memset(static_cast<char *>(page_address(pg)) + from, 0, to - from);
    flush_dcache_page(pg);
    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
}

static void shmem_range_release(inode *in, loff_t lstart, loff_t lend, bool placeholders_only)
{
    address_space *mapping = in->i_mapping;
    unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    const unsigned long end = lend == -1 ? ~0ul : (unsigned long)((lend + 1) >> PAGE_SHIFT);
    unsigned partial_start = (unsigned)(lstart & (PAGE_SIZE - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_SIZE - 1));
    void *entries[PAGEVEC_SIZE];
    unsigned long indices[PAGEVEC_SIZE];

    long swaps_freed = 0;
    for (int pass = 0; pass < 2; pass++) {
        unsigned long index = start;
        while (index < end) {
            if (pass)
                cond_resched();
            const unsigned batch = (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE);
            const unsigned n = page_cache_entries_gather(mapping, index, batch, entries, indices);
            if (!n)
                break;
            bool again = false;
            for (unsigned i = 0; i < n; i++) {
                index = indices[i];
                if (index >= end)
                    break;
                if (xa_is_value(entries[i])) {
                    if (placeholders_only)
                        continue;
                    if (shmem_swap_value_free(mapping, index, entries[i]))
                        swaps_freed++;
                    else if (pass)
                        again = true; // swapped back in meanwhile: look at it again
                    if (again)
                        break;
                    continue;
                }
                page *pg = static_cast<page *>(entries[i]);
                if (pass == 0) {
                    if (!trylock_page(pg))
                        continue;
                } else {
                    lock_page(pg);
                }
                if (pg->mapping == mapping && (!placeholders_only || !PageFlag(pg, PG_uptodate)))
                    (void)page_cache_truncate_one(mapping, pg);
                unlock_page(pg);
            }
            for (unsigned i = 0; i < n; i++)
                if (!xa_is_value(entries[i]))
                    put_page(static_cast<page *>(entries[i]));
            if (!again)
                index++;
        }
        if (pass == 0) {
            if (partial_start) {
                const unsigned top = start > end ? partial_end : (unsigned)PAGE_SIZE;
                shmem_zero_partial(in, start - 1, partial_start, top);
                if (start > end)
                    partial_end = 0;
            }
            if (partial_end)
                shmem_zero_partial(in, end, 0, partial_end);
            if (start >= end)
                break;
        }
    }
    unsigned long flags;
    spin_lock_irqsave(&SHMEM_I(in)->lock, flags);
    SHMEM_I(in)->swapped -= (u32)swaps_freed;
    shmem_inode_recount(in);
    spin_unlock_irqrestore(&SHMEM_I(in)->lock, flags);
}

void shmem_truncate_range(inode *in, loff_t lstart, loff_t lend)
{
    shmem_range_release(in, lstart, lend, false);
    const timespec64 now = current_time(in);
    in->i_ctime = now;
    in->i_mtime = now;
}

// --- Files ---

// A page in the cache, up to date and (for a page handed on by reference)
// dirty without a reclaim mark, is read under its counted reference alone:
// the lock serves only the pages the locked lookup fills, dirties or brings
// back from swap.
static inline bool shmem_flags_readable(unsigned long flags, shmem_get_mode mode)
{
    const unsigned long dirty = (1ul << PG_dirty) | (1ul << PG_reclaim);
    return (flags & (1ul << PG_uptodate)) && (mode != SHMEM_GET_CACHE || (flags & dirty) == (1ul << PG_dirty));
}

static inline bool shmem_page_readable(const page *pg, shmem_get_mode mode)
{
    return shmem_flags_readable(READ_ONCE(pg->flags), mode);
}

static page *shmem_cached_page(address_space *mapping, unsigned long index, shmem_get_mode mode)
{
    void *entry = page_cache_entry_get(mapping, index);
    if (!entry || xa_is_value(entry))
        return nullptr;
    page *pg = static_cast<page *>(entry);
    if (shmem_page_readable(pg, mode))
        return pg;
    put_page(pg);
    return nullptr;
}

// Whole cached pages from offset 0 into a pipe, each lookup's reference
// becoming a slot's, for as many pages as the pipe and the iterator take:
// what the loop below does for such a page, its pipe's checks made once a
// run. Stops before a page it cannot hand on as it is (one to obtain, the
// file's last part page or beyond); the loop takes that one.
static size_t shmem_pages_into_pipe(inode *in, address_space *mapping, unsigned long *index, iov_iter *to)
{
    constexpr u32 batch = 16;
    page *pages[batch];
    unsigned long idx = *index;
    size_t moved = 0;
    for (u32 room; (room = pipe_iter_room_for_pages(to)) != 0;) {
        u32 want = room < batch ? room : batch;
        const unsigned long whole = (unsigned long)(i_size_read(in) >> PAGE_SHIFT);
        if (idx >= whole)
            break;
        if (want > whole - idx)
            want = (u32)(whole - idx);
        // The run's pages in one walk, in line (it ends at a leaf's end or
        // at anything but a plain page, which the loop below then takes);
        // from the first that cannot go as it is (or that a shrink left
        // past the end) on, they go back.
        const u32 got = page_run_get_referenced(mapping, idx, want, pages);
        const unsigned long now_whole = (unsigned long)(i_size_read(in) >> PAGE_SHIFT);
        // The pages still within the size.
        const u32 within = idx >= now_whole ? 0 : now_whole - idx < got ? (u32)(now_whole - idx) : got;
        u32 n = 0;
        for (; n < within; n++) {
            page *pg = pages[n];
            // A run's page is never compound: one read of its own flags
            // serves the test of a page handed on by reference and the
            // mark's.
            const unsigned long flags = READ_ONCE(pg->flags);
            // Readable, referenced and active, as a page read again and
            // again is: one test serves both, the mark leaving it as it is.
            constexpr unsigned long marked = (1ul << PG_referenced) | (1ul << PG_active);
            constexpr unsigned long ready = (1ul << PG_uptodate) | (1ul << PG_dirty) | marked;
            if (likely((flags & (ready | (1ul << PG_reclaim))) == ready)) {
                if (atomic_read(&mapping->i_mmap_writable) > 0)
                    flush_dcache_page(pg);
                continue;
            }
            if (!shmem_flags_readable(flags, SHMEM_GET_CACHE))
                break;
            if (atomic_read(&mapping->i_mmap_writable) > 0)
                flush_dcache_page(pg);
            shmem_mark_accessed(pg, flags);
        }
        idx += n;
        for (u32 k = n; k < got; k++)
            put_page(pages[k]);
        pipe_iter_give_pages(pages, n, to);
        moved += (size_t)n * PAGE_SIZE;
        if (n < want || !iov_iter_count(to))
            break;
    }
    *index = idx;
    return moved;
}

static ssize_t shmem_read_to_iter(kiocb *iocb, iov_iter *to)
{
    file *filp = iocb->ki_filp;
    inode *in = file_inode(filp);
    address_space *mapping = in->i_mapping;
    const shmem_get_mode mode = iter_is_iovec(to) ? SHMEM_GET_READ : SHMEM_GET_CACHE;
    unsigned long index = (unsigned long)(iocb->ki_pos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(iocb->ki_pos & (PAGE_SIZE - 1));
    ssize_t retval = 0;
    int error = 0;
    const bool into_pipe = iov_iter_is_pipe(to);
    for (;;) {
        if (into_pipe && !offset) {
            retval += (ssize_t)shmem_pages_into_pipe(in, mapping, &index, to);
            if (!iov_iter_count(to))
                break;
        }
        loff_t isize = i_size_read(in);
        unsigned long end_index = (unsigned long)(isize >> PAGE_SHIFT);
        if (index > end_index)
            break;
        if (index == end_index && (unsigned long)(isize & (PAGE_SIZE - 1)) <= offset)
            break;
        page *pg = shmem_cached_page(mapping, index, mode);
        if (!pg) {
            error = shmem_obtain_page(in, index, &pg, mode, mapping->gfp_mask);
            if (error) {
                if (error == -EINVAL)
                    error = 0;
                break;
            }
            if (pg) {
                if (mode == SHMEM_GET_CACHE)
                    shmem_page_dirty(pg);
                unlock_page(pg);
            }
        }
        // The size may have changed while the page was looked up.
        isize = i_size_read(in);
        end_index = (unsigned long)(isize >> PAGE_SHIFT);
        unsigned long nr = PAGE_SIZE;
        if (index == end_index) {
            nr = (unsigned long)(isize & (PAGE_SIZE - 1));
            if (nr <= offset) {
                if (pg)
                    put_page(pg);
                break;
            }
        }
        nr -= offset;
        size_t ret;
        if (pg) {
            if (atomic_read(&mapping->i_mmap_writable) > 0)
                flush_dcache_page(pg);
            if (!offset)
                mark_page_accessed(pg);
            // Into a pipe the lookup's reference becomes the slot's.
            if (into_pipe) {
                ret = pipe_iter_give_page(pg, offset, nr, to);
            } else {
                ret = copy_page_to_iter(pg, offset, nr, to);
                put_page(pg);
            }
        } else {
            // A hole reads as zeros and stays a hole.
            ret = iov_iter_zero(nr, to);
        }
        retval += (ssize_t)ret;
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        if (unlikely(need_resched()))
            cond_resched();
    }
    iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    if (!(filp->f_oflags & 0x40000))
        touch_atime(&filp->f_location);
    return retval ? retval : error;
}

// The first index of [index, end) holding data (or a hole), else end.
static unsigned long shmem_scan_data_hole(address_space *mapping, unsigned long index, unsigned long end, int whence)
{
    void *entries[PAGEVEC_SIZE];
    unsigned long indices[PAGEVEC_SIZE];
    unsigned want = 1;
    for (;;) {
        const unsigned n = page_cache_entries_gather(mapping, index, want, entries, indices);
        want = PAGEVEC_SIZE;
        unsigned i = 0;
        bool done = false;
        for (; i < n && !done; i++) {
            if (whence == SEEK_HOLE && indices[i] != index) {
                done = true; // a gap before this entry
                break;
            }
            if (indices[i] >= end) {
                index = end;
                done = true;
                break;
            }
            index = indices[i];
            const bool data = xa_is_value(entries[i]) || PageFlag(static_cast<page *>(entries[i]), PG_uptodate);
            if (data == (whence == SEEK_DATA)) {
                done = true;
                break;
            }
            index++;
        }
        for (unsigned k = 0; k < n; k++)
            if (!xa_is_value(entries[k]))
                put_page(static_cast<page *>(entries[k]));
        if (done || index >= end)
            return min(index, end);
        if (!n)
            return whence == SEEK_HOLE ? index : end;
    }
}

static loff_t shmem_seek(file *filp, loff_t offset, int whence)
{
    inode *in = file_inode(filp);
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(filp, offset, whence, shmem_max_bytes, i_size_read(in));
    inode_lock(in);
    const loff_t isize = i_size_read(in);
    if (offset < 0 || offset >= isize) {
        inode_unlock(in);
        return -ENXIO;
    }
    const unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
    const unsigned long end = (unsigned long)((isize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    const loff_t found = (loff_t)shmem_scan_data_hole(in->i_mapping, start, end, whence) << PAGE_SHIFT;
    if (found > offset) {
        if (found < isize)
            offset = found;
        else if (whence == SEEK_DATA)
            offset = -ENXIO;
        else
            offset = isize;
    }
    if (offset >= 0)
        offset = vfs_setpos(filp, offset, shmem_max_bytes);
    inode_unlock(in);
    return offset;
}

// Publishes or (null) withdraws the record of a running fallocate; a
// withdrawn hole punch wakes the faults that waited on it.
static void shmem_progress_publish(inode *in, shmem_fill_progress *prog)
{
    shmem_inode_state *info = SHMEM_I(in);
    unsigned long flags;
    spin_lock_irqsave(&info->lock, flags);
    auto *old = static_cast<shmem_fill_progress *>(in->i_private);
    in->i_private = prog;
    if (!prog && old && old->waitq) {
        wake_up_all(old->waitq);
        WARN_ON_ONCE(!list_empty(&old->waitq->entries));
    }
    spin_unlock_irqrestore(&info->lock, flags);
}

static long shmem_space_reserve(file *filp, int mode, loff_t offset, loff_t len)
{
    inode *in = file_inode(filp);
    shmem_inode_state *info = SHMEM_I(in);
    shmem_mount_state *sbinfo = SHMEM_SB(in->i_sb);
    if (mode & ~(falloc_keep_size | falloc_punch_hole))
        return -EOPNOTSUPP;
    inode_lock(in);
    long error = 0;
    if (mode & falloc_punch_hole) {
        if (info->seals & (shmem_seal_no_write | shmem_seal_no_future_write)) {
            error = -EPERM;
            goto out;
        }
        DECLARE_WAIT_QUEUE_HEAD(hole_waitq);
        shmem_fill_progress prog = {};
        prog.waitq = &hole_waitq;
        prog.start = (u32)((offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
        prog.next = (u32)((offset + len) >> PAGE_SHIFT);
        shmem_progress_publish(in, &prog);
        const loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        const loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
        if (unmap_end > unmap_start)
            unmap_mapping_range(in->i_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(in, offset, offset + len - 1);
        shmem_progress_publish(in, nullptr);
        goto out;
    }
    {
        error = inode_newsize_ok(in, offset + len);
        if (error)
            goto out;
        if ((info->seals & shmem_seal_no_grow) && offset + len > in->i_size) {
            error = -EPERM;
            goto out;
        }
        const unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
        const unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // Refuse at once what cannot fit, before allocating anything.
        if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
            error = -ENOSPC;
            goto out;
        }
        shmem_fill_progress prog = {};
        prog.start = prog.next = (u32)start;
        shmem_progress_publish(in, &prog);
        for (unsigned long index = start; index < end; index++) {
            page *pg;
            if (signal_pending(get_current()))
                error = -EINTR;
            else if (prog.nr_unswapped > prog.nr_falloced)
                error = -ENOMEM; // reclaim keeps meeting our placeholders
            else
                error = shmem_obtain_page(in, index, &pg, SHMEM_GET_FALLOC, in->i_mapping->gfp_mask);
            if (error) {
                // Only the placeholders made here go again.
                if (index > start)
                    shmem_range_release(in, (loff_t)start << PAGE_SHIFT, ((loff_t)index << PAGE_SHIFT) - 1, true);
                shmem_progress_publish(in, nullptr);
                goto out;
            }
            prog.next++;
            if (!PageFlag(pg, PG_uptodate))
                prog.nr_falloced++;
            // Dirty, so that reclaim swaps it rather than drops it.
            (void)set_page_dirty(pg);
            unlock_page(pg);
            put_page(pg);
            cond_resched();
        }
        if (!(mode & falloc_keep_size) && offset + len > in->i_size)
            in->i_size = offset + len;
        in->i_ctime = current_time(in);
        shmem_progress_publish(in, nullptr);
    }
out:
    inode_unlock(in);
    return error;
}

// Address-space flag: large pages disabled for the whole process.
static constexpr unsigned long mmf_disable_thp = 1ul << 24;

// Faults inside a hole being punched wait for the punch, so that they do
// not refill the hole behind it. The punch's queue lives on its stack: the
// wait ends under the record's lock, which the punch takes to withdraw it.
static bool shmem_fault_waits_for_punch(vm_fault *vmf, inode *in, vm_fault_t *ret)
{
    shmem_inode_state *info = SHMEM_I(in);
    unsigned long flags;
    spin_lock_irqsave(&info->lock, flags);
    auto *prog = static_cast<shmem_fill_progress *>(in->i_private);
    if (!prog || !prog->waitq || vmf->pgoff < prog->start || vmf->pgoff >= prog->next) {
        spin_unlock_irqrestore(&info->lock, flags);
        return false;
    }
    wait_queue *waitq = prog->waitq;
    file *fpin = nullptr;
    *ret = VM_FAULT_NOPAGE;
    if ((vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT)) ==
        FAULT_FLAG_ALLOW_RETRY) {
        fpin = vmf->vma->vm_file;
        file_get(fpin);
        up_read(&vmf->vma->vm_mm->mmap_lock);
        *ret = VM_FAULT_RETRY;
    }
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&info->lock, flags);
    schedule();
    spin_lock_irqsave(&info->lock, flags);
    finish_wait(waitq, &wait);
    spin_unlock_irqrestore(&info->lock, flags);
    if (fpin)
        fput(fpin);
    return true;
}

static vm_fault_t shmem_region_fault(vm_fault *vmf)
{
    vm_area_struct *vma = vmf->vma;
    inode *in = file_inode(vma->vm_file);
    vm_fault_t ret;
    if (unlikely(READ_ONCE(in->i_private)) && shmem_fault_waits_for_punch(vmf, in, &ret))
        return ret;
    shmem_get_mode mode = SHMEM_GET_CACHE;
    if ((vma->vm_flags & VM_NOHUGEPAGE) || (vma->vm_mm->flags & mmf_disable_thp))
        mode = SHMEM_GET_NOHUGE;
    else if (vma->vm_flags & VM_HUGEPAGE)
        mode = SHMEM_GET_HUGE;
    page *pg = nullptr;
    vm_fault_t fault = 0;
    const int error = shmem_obtain_page(in, vmf->pgoff, &pg, mode, in->i_mapping->gfp_mask, &fault);
    if (error)
        return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    vmf->page = pg;
    return VM_FAULT_LOCKED | fault;
}

// No page_mkwrite: a write fault on a shared mapping only dirties the page.
const vm_operations_struct shmem_region_ops = {
    .fault = shmem_region_fault,
    .map_pages = filemap_map_pages,
};

bool vma_is_shmem_backed(const vm_area_struct *vma) { return vma->vm_ops == &shmem_region_ops; }

static int shmem_map_file(file *filp, vm_area_struct *vma)
{
    shmem_inode_state *info = SHMEM_I(file_inode(filp));
    if (info->seals & shmem_seal_no_future_write) {
        if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE))
            return -EPERM;
        if (vma->vm_flags & VM_SHARED)
            vma->vm_flags &= ~VM_MAYWRITE;
    }
    if (!(filp->f_oflags & 0x40000))
        touch_atime(&filp->f_location);
    vma->vm_ops = &shmem_region_ops;
    return 0;
}

static int shmem_attr_change(dentry *d, iattr *attr)
{
    inode *in = d_inode(d);
    shmem_inode_state *info = SHMEM_I(in);
    int error = setattr_prepare(d, attr);
    if (error)
        return error;
    if (S_ISREG(in->i_mode) && (attr->ia_valid & CHG_SIZE)) {
        const loff_t oldsize = in->i_size, newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & 0x02)) || (newsize > oldsize && (info->seals & shmem_seal_no_grow)))
            return -EPERM;
        if (newsize != oldsize) {
            in->i_size = newsize;
            const timespec64 now = current_time(in);
            in->i_ctime = now;
            in->i_mtime = now;
        }
        if (newsize <= oldsize) {
            const loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
            if (oldsize > holebegin)
                unmap_mapping_range(in->i_mapping, holebegin, 0, 1);
            if (info->alloced)
                shmem_truncate_range(in, newsize, -1);
            if (oldsize > holebegin)
                unmap_mapping_range(in->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(in, attr);
    if (attr->ia_valid & CHG_MODE)
        error = posix_acl_chmod(in, in->i_mode);
    return error;
}

// --- Inodes ---

static bool shmem_reserve_inode(super_block *sb)
{
    shmem_mount_state *sbinfo = SHMEM_SB(sb);
    bool ok = true;
    spin_lock(&sbinfo->stat_lock);
    if (sbinfo->max_inodes) {
        if (!sbinfo->free_inodes)
            ok = false;
        else
            sbinfo->free_inodes--;
    }
    spin_unlock(&sbinfo->stat_lock);
    return ok;
}

static void shmem_free_inode(super_block *sb)
{
    shmem_mount_state *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
        spin_unlock(&sbinfo->stat_lock);
    }
}

static inode *shmem_inode_new(super_block *sb, const inode *dir, umode_t mode, dev_t dev, unsigned long flags)
{
    shmem_mount_state *sbinfo = SHMEM_SB(sb);
    if (!shmem_reserve_inode(sb))
        return nullptr;
    unsigned long ino;
    if (sb->s_flags & sb_kernmount) {
        // The internal mount hands out numbers in batches of 1024 without
        // the stat lock for each one (one processor: one batch).
        u32 batch = sbinfo->ino_batch;
        if (!(batch % shmem_ino_batch)) {
            spin_lock(&sbinfo->stat_lock);
            batch = sbinfo->next_ino;
            sbinfo->next_ino += shmem_ino_batch;
            spin_unlock(&sbinfo->stat_lock);
            if (!batch)
                batch = 1;
        }
        ino = batch;
        sbinfo->ino_batch = batch + 1;
    } else {
        spin_lock(&sbinfo->stat_lock);
        ino = sbinfo->next_ino++;
        if (!ino)
            ino = sbinfo->next_ino++;
        spin_unlock(&sbinfo->stat_lock);
    }
    inode *in = new_inode(sb);
    if (!in) {
        shmem_free_inode(sb);
        return nullptr;
    }
    in->i_ino = ino;
    inode_init_owner(in, dir, mode);
    in->i_blocks = 0;
    const timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    in->i_generation = get_random_u32();
    shmem_inode_state *info = SHMEM_I(in);
    spin_lock_init(&info->lock);
    info->seals = shmem_seal_no_more_seals;
    info->flags = (u32)(flags & vm_noreserve);
    info->alloced = info->swapped = 0;
    INIT_LIST_HEAD(&info->shrinklist);
    INIT_LIST_HEAD(&info->swaplist);
    mem_xattrs_init(&info->xattrs);
    atomic_set(&info->stop_eviction, 0);
    switch (mode & S_IFMT) {
    case S_IFREG:
        in->i_mapping->a_ops = &shmem_aspace_ops;
        in->i_op = &shmem_file_iops;
        in->i_fop = &shmem_file_fops;
        break;
    case S_IFDIR:
        inc_nlink(in);
        in->i_size = 2 * shmem_dirent_size;
        in->i_op = &shmem_dir_iops;
        in->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    default:
        in->i_op = &shmem_special_iops;
        init_special_inode(in, mode, dev);
        break;
    }
    return in;
}

static inode *shmem_inode_alloc(super_block *)
{
    auto *info = static_cast<shmem_inode_state *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

static void shmem_inode_release(inode *in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(in));
}

static void shmem_inode_destroy(inode *) {}

static void shmem_inode_evict(inode *in)
{
    if (in->i_mapping->a_ops == &shmem_aspace_ops) {
        shmem_inode_state *info = SHMEM_I(in);
        in->i_size = 0;
        shmem_truncate_range(in, 0, -1);
        // Off the swapped list once swapoff has let go of it.
        while (!list_empty(&info->swaplist)) {
            if (atomic_read(&info->stop_eviction)) {
                schedule_timeout_uninterruptible(1);
                continue;
            }
            mutex_lock(&shmem_swapped_inodes_lock);
            if (!atomic_read(&info->stop_eviction))
                list_del_init(&info->swaplist);
            mutex_unlock(&shmem_swapped_inodes_lock);
        }
    }
    mem_xattrs_free(&SHMEM_I(in)->xattrs);
    WARN_ON(in->i_blocks);
    shmem_free_inode(in->i_sb);
    clear_inode(in);
}

static void shmem_inode_once(void *p)
{
    inode_init_once(&static_cast<shmem_inode_state *>(p)->vfs_inode);
}

// --- Directories ---

static int shmem_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev)
{
    inode *in = shmem_inode_new(dir->i_sb, dir, mode, dev, vm_noreserve);
    if (!in)
        return -ENOSPC;
    const int error = acl_create_cached(dir, in);
    if (error) {
        iput(in);
        return error;
    }
    dir->i_size += shmem_dirent_size;
    const timespec64 now = current_time(dir);
    dir->i_ctime = now;
    dir->i_mtime = now;
    d_instantiate(d, in);
    // The dentry pins the inode for the mount's lifetime.
    dentry_get(d);
    return 0;
}

static int shmem_tmpfile(inode *dir, dentry *d, umode_t mode)
{
    inode *in = shmem_inode_new(dir->i_sb, dir, mode, 0, vm_noreserve);
    if (!in)
        return -ENOSPC;
    const int error = acl_create_cached(dir, in);
    if (error) {
        iput(in);
        return error;
    }
    d_tmpfile(d, in);
    return 0;
}

static int shmem_create(inode *dir, dentry *d, umode_t mode, bool) { return shmem_mknod(dir, d, mode | S_IFREG, 0); }

static int shmem_mkdir(inode *dir, dentry *d, umode_t mode)
{
    const int error = shmem_mknod(dir, d, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

static int shmem_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *in = d_inode(old_dentry);
    if (in->i_nlink && !shmem_reserve_inode(in->i_sb))
        return -ENOSPC;
    dir->i_size += shmem_dirent_size;
    const timespec64 now = current_time(in);
    in->i_ctime = now;
    dir->i_ctime = now;
    dir->i_mtime = now;
    inc_nlink(in);
    ihold(in);
    dentry_get(d);
    d_instantiate(d, in);
    return 0;
}

static int shmem_unlink(inode *dir, dentry *d)
{
    inode *in = d_inode(d);
    if (in->i_nlink > 1 && !S_ISDIR(in->i_mode))
        shmem_free_inode(in->i_sb);
    dir->i_size -= shmem_dirent_size;
    const timespec64 now = current_time(in);
    in->i_ctime = now;
    dir->i_ctime = now;
    dir->i_mtime = now;
    drop_nlink(in);
    dput(d);
    return 0;
}

static int shmem_rmdir(inode *dir, dentry *d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    drop_nlink(d_inode(d));
    drop_nlink(dir);
    return shmem_unlink(dir, d);
}

// Rename flags.
static constexpr unsigned rename_noreplace = 1, rename_exchange = 2, rename_whiteout = 4;

static void shmem_touch_dirs(inode *old_dir, inode *new_dir, inode *in)
{
    const timespec64 now = current_time(old_dir);
    old_dir->i_ctime = now;
    old_dir->i_mtime = now;
    new_dir->i_ctime = now;
    new_dir->i_mtime = now;
    in->i_ctime = now;
}

// The name walk moves the dentries afterwards; only counts and times change here.
static int shmem_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags)
{
    inode *in = d_inode(old_dentry);
    const bool they_are_dirs = S_ISDIR(in->i_mode);
    if (flags & ~(rename_noreplace | rename_exchange | rename_whiteout))
        return -EINVAL;
    if (flags & rename_exchange) {
        inode *other = d_inode(new_dentry);
        const bool other_is_dir = other && S_ISDIR(other->i_mode);
        if (old_dir != new_dir && they_are_dirs != other_is_dir) {
            if (they_are_dirs) {
                drop_nlink(old_dir);
                inc_nlink(new_dir);
            } else {
                drop_nlink(new_dir);
                inc_nlink(old_dir);
            }
        }
        shmem_touch_dirs(old_dir, new_dir, in);
        if (other)
            other->i_ctime = in->i_ctime;
        return 0;
    }
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & rename_whiteout) {
        dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
        if (!whiteout)
            return -ENOMEM;
        const int error = shmem_mknod(old_dir, whiteout, S_IFCHR | 0, 0);
        // The whiteout stays hashed under the old name.
        if (!error)
            d_rehash(whiteout);
        dput(whiteout);
        if (error)
            return error;
    }
    if (d_really_is_positive(new_dentry)) {
        (void)shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= shmem_dirent_size;
    new_dir->i_size += shmem_dirent_size;
    shmem_touch_dirs(old_dir, new_dir, in);
    return 0;
}

static int shmem_symlink(inode *dir, dentry *d, const char *target)
{
    const size_t len = strlen(target) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    inode *in = shmem_inode_new(dir->i_sb, dir, S_IFLNK | 0777, 0, vm_noreserve);
    if (!in)
        return -ENOSPC;
    in->i_size = (loff_t)len - 1;
    if (len <= shmem_short_symlink_len) {
        in->i_link = static_cast<char *>(kmemdup(target, len, GFP_KERNEL));
        if (!in->i_link) {
            iput(in);
            return -ENOMEM;
        }
        in->i_op = &shmem_short_link_iops;
    } else {
        inode_nohighmem(in);
        in->i_mapping->a_ops = &shmem_aspace_ops;
        page *pg;
        const int error = shmem_obtain_page(in, 0, &pg, SHMEM_GET_WRITE, in->i_mapping->gfp_mask);
        if (error) {
            iput(in);
            return error;
        }
        in->i_op = &shmem_long_link_iops;
        memcpy(page_address(pg), target, len);
        SetPageFlag(pg, PG_uptodate);
        (void)set_page_dirty(pg);
        unlock_page(pg);
        put_page(pg);
    }
    dir->i_size += shmem_dirent_size;
    const timespec64 now = current_time(dir);
    dir->i_ctime = now;
    dir->i_mtime = now;
    d_instantiate(d, in);
    dentry_get(d);
    return 0;
}

static void shmem_link_page_put(void *arg)
{
    page *pg = static_cast<page *>(arg);
    mark_page_accessed(pg);
    put_page(pg);
}

static const char *shmem_link_read(dentry *d, inode *in, delayed_call *done)
{
    page *pg = nullptr;
    if (!d) {
        pg = find_get_page(in->i_mapping, 0);
        if (!pg)
            return ERR_PTR<const char>(-ECHILD);
        if (!PageFlag(pg, PG_uptodate)) {
            put_page(pg);
            return ERR_PTR<const char>(-ECHILD);
        }
    } else {
        const int error = shmem_obtain_page(in, 0, &pg, SHMEM_GET_READ, in->i_mapping->gfp_mask);
        if (error)
            return ERR_PTR<const char>(error);
        if (!pg)
            return ERR_PTR<const char>(-ECHILD);
        unlock_page(pg);
    }
    set_delayed_call(done, shmem_link_page_put, pg);
    return static_cast<const char *>(page_address(pg));
}

// --- Super block ---

static int shmem_options_show(seq_file *m, dentry *root)
{
    shmem_options_show_state(m, SHMEM_SB(root->d_sb));
    return 0;
}

static int shmem_fs_stat(dentry *d, kstatfs *buf)
{
    shmem_mount_state *sbinfo = SHMEM_SB(d->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = shmem_name_max;
    spin_lock(&sbinfo->stat_lock);
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = (u64)(sbinfo->max_blocks - sbinfo->used_blocks);
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    spin_unlock(&sbinfo->stat_lock);
    return 0;
}

static void shmem_super_release(super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

static int shmem_super_fill(super_block *sb, fs_context *fc)
{
    auto *ctx = static_cast<shmem_mount_options *>(fc->fs_private);
    auto *sbinfo = static_cast<shmem_mount_state *>(kzalloc(sizeof(shmem_mount_state), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    sb->s_xattr = shmem_xattr_handlers;
    if (!(sb->s_flags & sb_kernmount)) {
        if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
            ctx->blocks = shmem_default_max_blocks();
        if (!(ctx->seen & SHMEM_SEEN_INODES))
            ctx->inodes = shmem_default_max_inodes();
        ctx->full_inums = false;
        sb->s_flags |= SB_NOSEC;
    } else {
        sb->s_flags |= SB_NOUSER | SB_NOSEC;
    }
    sbinfo->max_blocks = (u32)ctx->blocks;
    sbinfo->max_inodes = (u32)ctx->inodes;
    sbinfo->free_inodes = (u32)ctx->inodes;
    sbinfo->uid = ctx->uid;
    sbinfo->gid = ctx->gid;
    sbinfo->full_inums = ctx->full_inums;
    sbinfo->mode = ctx->mode;
    sbinfo->huge = (u8)ctx->huge;
    sbinfo->mpol = ctx->mpol;
    ctx->mpol = nullptr;
    spin_lock_init(&sbinfo->stat_lock);
    spin_lock_init(&sbinfo->shrinklist_lock);
    INIT_LIST_HEAD(&sbinfo->shrinklist);
    sb->s_maxbytes = shmem_max_bytes;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_super_ops;
    sb->s_export_op = &shmem_handle_ops;
    sb->s_time_gran = 1;
    get_random_bytes(sb->s_uuid, sizeof(sb->s_uuid));
    inode *root = shmem_inode_new(sb, nullptr, (umode_t)(S_IFDIR | sbinfo->mode), 0, vm_noreserve);
    if (!root)
        return -ENOMEM;
    root->i_uid = sbinfo->uid;
    root->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

static int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_super_fill); }

static constexpr fs_context_ops shmem_context_ops = {
    .free = shmem_context_free,
    .parse_param = shmem_option_parse,
    .parse_monolithic = shmem_options_split,
    .get_tree = shmem_get_tree,
    .reconfigure = shmem_remount_apply,
};

static int shmem_context_setup(fs_context *fc)
{
    const int error = shmem_context_init(fc);
    if (!error)
        fc->ops = &shmem_context_ops;
    return error;
}

// --- Tables ---

constexpr address_space_operations shmem_aspace_ops = {
    .writepage = shmem_page_to_swap,
    .set_page_dirty = page_set_dirty_plain,
    .write_begin = shmem_write_prepare,
    .write_end = shmem_write_commit,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

constexpr file_operations shmem_file_fops = {
    .llseek = shmem_seek,
    .read_iter = shmem_read_to_iter,
    .write_iter = shmem_file_write_iter,
    .mmap = shmem_map_file,
    .fsync = noop_fsync,
    .splice_write = shmem_file_splice_write,
    // shmem_read_to_iter marks the access.
    .splice_read = iter_splice_read_marked,
    .fallocate = shmem_space_reserve,
};

constexpr inode_operations shmem_file_iops = {
    .setattr = shmem_attr_change, .listxattr = shmem_xattr_list, .set_acl = mem_set_acl};
constexpr inode_operations shmem_dir_iops = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .setattr = shmem_attr_change,
    .listxattr = shmem_xattr_list,
    .tmpfile = shmem_tmpfile,
    .set_acl = mem_set_acl,
};
constexpr inode_operations shmem_special_iops = {
    .setattr = shmem_attr_change, .listxattr = shmem_xattr_list, .set_acl = mem_set_acl};
constexpr inode_operations shmem_short_link_iops = {.get_link = simple_get_link, .listxattr = shmem_xattr_list};
constexpr inode_operations shmem_long_link_iops = {.get_link = shmem_link_read, .listxattr = shmem_xattr_list};

constexpr super_ops shmem_super_ops = {
    .alloc_inode = shmem_inode_alloc,
    .destroy_inode = shmem_inode_destroy,
    .free_inode = shmem_inode_release,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_inode_evict,
    .put_super = shmem_super_release,
    .statfs = shmem_fs_stat,
    .show_options = shmem_options_show,
};

constinit fs_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT | FS_THP_SUPPORT,
    .init_fs_context = shmem_context_setup,
    .parameters = shmem_mount_params,
    .kill_sb = kill_litter_super,
};

// --- Unlinked files for the kernel ---

static file *shmem_file_create(mount *mnt, const char *name, loff_t size, unsigned long vm_flags, u32 inode_flags)
{
    if (IS_ERR(mnt))
        return ERR_CAST<file>(mnt);
    if (size < 0 || size > shmem_max_bytes)
        return ERR_PTR<file>(-EINVAL);
    inode *in = shmem_inode_new(mnt->mnt_sb, nullptr, S_IFREG | 0777, 0, vm_flags);
    if (!in)
        return ERR_PTR<file>(-ENOSPC);
    in->i_flags |= inode_flags;
    in->i_size = size;
    clear_nlink(in);
    file *res = alloc_file_pseudo(in, mnt, name, open_read_write, &shmem_file_fops);
    if (IS_ERR(res))
        iput(in);
    return res;
}

file *shmem_file_setup(const char *name, loff_t size, unsigned long vm_flags)
{
    return shmem_file_create(shmem_internal_mount, name, size, vm_flags, 0);
}

file *shmem_file_setup_with_mnt(mount *mnt, const char *name, loff_t size, unsigned long vm_flags)
{
    return shmem_file_create(mnt, name, size, vm_flags, 0);
}

file *shmem_private_file_setup(const char *name, loff_t size, unsigned long vm_flags)
{
    return shmem_file_create(shmem_internal_mount, name, size, vm_flags, IFL_PRIVATE);
}

// Locked segments keep their pages off the evictable lists; the charge
// goes to the user's locked-memory count.
int shmem_set_locked(file *f, bool lock, uid_accounting *user)
{
    inode *in = file_inode(f);
    shmem_inode_state *info = SHMEM_I(in);
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&info->lock, flags);
    if (lock && !(info->flags & VM_LOCKED)) {
        if (user_shm_lock((size_t)in->i_size, user)) {
            info->flags |= VM_LOCKED;
            mapping_set_unevictable(f->f_pagecache);
        } else {
            ret = -ENOMEM;
        }
    } else if (!lock && (info->flags & VM_LOCKED) && user) {
        user_shm_unlock((size_t)in->i_size, user);
        info->flags &= ~(u32)VM_LOCKED;
        mapping_clear_unevictable(f->f_pagecache);
    }
    spin_unlock_irqrestore(&info->lock, flags);
    return ret;
}

void shmem_make_mapping_evictable(address_space *mapping)
{
    pagevec pvec;
    pagevec_init(&pvec);
    unsigned long index = 0;
    while (!mapping_unevictable(mapping) && pagevec_lookup_range(&pvec, mapping, &index, ~0ul)) {
        check_move_unevictable_pages(&pvec);
        pagevec_release(&pvec);
        cond_resched();
    }
}

unsigned long shmem_swapped_pages(inode *in)
{
    shmem_inode_state *info = SHMEM_I(in);
    unsigned long flags;
    spin_lock_irqsave(&info->lock, flags);
    const unsigned long n = info->swapped;
    spin_unlock_irqrestore(&info->lock, flags);
    return n;
}

page *shmem_read_mapping_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
    BUG_ON(!mapping_is_shmem(mapping));
    page *pg = nullptr;
    const int error = shmem_obtain_page(mapping->host, index, &pg, SHMEM_GET_CACHE, gfp);
    if (error)
        return ERR_PTR<page>(error);
    unlock_page(pg);
    return pg;
}

int shmem_zero_mapping_setup(vm_area_struct *vma)
{
    const loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
    file *f = shmem_file_create(shmem_internal_mount, "dev/zero", size, vma->vm_flags, IFL_PRIVATE);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = f;
    vma->vm_ops = &shmem_region_ops;
    return 0;
}

int shmem_fs_start()
{
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_state), 0,
                                           SLAB_PANIC | SLAB_ACCOUNT, shmem_inode_once);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        pr_err("Could not register tmpfs\n");
    } else {
        shmem_internal_mount = kern_mount(&shmem_fs_type);
        if (!IS_ERR(shmem_internal_mount))
            return 0;
        error = (int)PTR_ERR(shmem_internal_mount);
        pr_err("Could not kern_mount tmpfs\n");
        (void)unregister_filesystem(&shmem_fs_type);
    }
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shmem_internal_mount = static_cast<mount *>(ERR_PTR(error));
    return error;
}
