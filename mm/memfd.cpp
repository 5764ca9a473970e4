// Memory files and their seals. A memory file is an unlinked file of the
// internal tmpfs mount; tmpfs enforces the seals, this file adds them.
#include <morvu/memfd.h>
#include <morvu/address_space.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fcntl.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/shmem_fs.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/timer.h>
#include <morvu/atomic.h>
#include <morvu/uaccess.h>
#include <morvu/usercopy.h>
#include <morvu/xarray.h>

namespace {

constexpr const char memfd_prefix[] = "memfd:";
constexpr long memfd_prefix_len = sizeof(memfd_prefix) - 1;
// The user's part of the name with its terminator: prefix and name fit
// the 255-byte name limit.
constexpr long memfd_name_max = 250;
constexpr u32 memfd_flag_bits = MEMFD_CLOSE_ON_EXEC | MEMFD_SEALABLE | MEMFD_HUGE_PAGES;
// Bits 26 to 31 carry a page-size code for large pages.
constexpr u32 memfd_huge_size_bits = 0xfc000000u;
constexpr u32 memfd_all_seals = 0x1f;
// Entries walked before the tree lock is let go for a moment.
constexpr unsigned memfd_walk_batch = 4096;
constexpr int memfd_last_scan = 4;

// Takes one write denial unless shared writable mappings exist.
bool mapping_deny_writable(address_space *mapping)
{
    int v = atomic_read(&mapping->i_mmap_writable);
    while (v <= 0) {
        int seen = atomic_cmpxchg(&mapping->i_mmap_writable, v, v - 1);
        if (seen == v)
            return true;
        v = seen;
    }
    return false;
}

// A page-cache page with references beyond the cache's own and its maps.
bool memfd_page_pinned(page *pg) { return page_ref_count(pg) - __page_mapcount(pg) != 1; }

// Marks the pinned pages of the mapping with the to-write mark, which a
// memory-only file system never uses for writeback.
void memfd_pins_tag(address_space *mapping)
{
    XA_STATE(xas, &mapping->i_pages, 0);
    unsigned seen = 0;
    void *entry;
    lru_drain_local();
    xa_lock_irq(&mapping->i_pages);
    xas_for_each(&xas, entry, ULONG_MAX)
    {
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        if (memfd_page_pinned(static_cast<page *>(entry)))
            xas_set_mark(&xas, cache_tag_towrite);
        if (++seen % memfd_walk_batch == 0) {
            xas_pause(&xas);
            xa_unlock_irq(&mapping->i_pages);
            cond_resched();
            xa_lock_irq(&mapping->i_pages);
        }
    }
    xa_unlock_irq(&mapping->i_pages);
}

// Waits up to about 150 ms for the marked pages to lose their extra
// references; -EBUSY when one is still pinned at the last scan.
int memfd_pins_wait(address_space *mapping)
{
    int error = 0;
    memfd_pins_tag(mapping);
    for (int scan = 0; scan <= memfd_last_scan; scan++) {
        if (!xa_marked(&mapping->i_pages, cache_tag_towrite))
            break;
        if (!scan)
            lru_drain_all_cpus();
        else if (schedule_timeout_killable((100 << scan) / 200) && fatal_signal_pending(get_current()))
            scan = memfd_last_scan;
        XA_STATE(xas, &mapping->i_pages, 0);
        unsigned seen = 0;
        void *entry;
        xa_lock_irq(&mapping->i_pages);
        xas_for_each_marked(&xas, entry, ULONG_MAX, cache_tag_towrite)
        {
            bool clear = true;
            if (!xa_is_value(entry) && memfd_page_pinned(static_cast<page *>(entry))) {
                if (scan == memfd_last_scan)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear)
                xas_clear_mark(&xas, cache_tag_towrite);
            if (++seen % memfd_walk_batch == 0) {
                xas_pause(&xas);
                xa_unlock_irq(&mapping->i_pages);
                cond_resched();
                xa_lock_irq(&mapping->i_pages);
            }
        }
        xa_unlock_irq(&mapping->i_pages);
    }
    return error;
}

long memfd_seals_read(file *f)
{
    u32 *seals = memfd_seal_word(f);
    return seals ? (long)*seals : -EINVAL;
}

long memfd_seals_add(file *f, u32 add)
{
    if (!(f->f_modebits & fm_write))
        return -EPERM;
    if (add & ~memfd_all_seals)
        return -EINVAL;
    inode *in = file_inode(f);
    inode_lock(in);
    long error = 0;
    u32 *seals = memfd_seal_word(f);
    if (!seals) {
        error = -EINVAL;
    } else if (*seals & SEAL_NO_MORE_SEALS) {
        error = -EPERM;
    } else {
        if ((add & SEAL_NO_WRITE) && !(*seals & SEAL_NO_WRITE)) {
            address_space *mapping = f->f_pagecache;
            // Deny new shared mappings first, so none can start while the
            // pins drain.
            if (!mapping_deny_writable(mapping)) {
                error = -EBUSY;
            } else if (memfd_pins_wait(mapping)) {
                atomic_inc(&mapping->i_mmap_writable);
                error = -EBUSY;
            }
        }
        if (!error)
            *seals |= add;
    }
    inode_unlock(in);
    return error;
}

} // namespace

u32 *memfd_seal_word(file *f)
{
    if (!mapping_is_shmem(f->f_pagecache))
        return nullptr;
    return shmem_inode_seals(file_inode(f));
}

long memfd_seal_control(file *f, unsigned cmd, unsigned long arg)
{
    switch (cmd) {
    case fcntl_add_seals:
        return memfd_seals_add(f, (u32)arg);
    case fcntl_get_seals:
        return memfd_seals_read(f);
    default:
        return -EINVAL;
    }
}

long memfd_create_syscall(const char *uname, u32 flags)
{
    if (flags & MEMFD_HUGE_PAGES) {
        if (flags & ~(memfd_flag_bits | memfd_huge_size_bits))
            return -EINVAL;
    } else if (flags & ~memfd_flag_bits) {
        return -EINVAL;
    }
    long len = strnlen_user(uname, memfd_name_max);
    if (len <= 0)
        return -EFAULT;
    if (len > memfd_name_max)
        return -EINVAL;
    auto *name = static_cast<char *>(kmalloc((size_t)len + memfd_prefix_len, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    long error;
    int fd;
    file *f;
    memcpy(name, memfd_prefix, sizeof(memfd_prefix));
    __check_object_size(name + memfd_prefix_len, (unsigned long)len, false);
    if (_copy_from_user(name + memfd_prefix_len, uname, (unsigned long)len)) {
        error = -EFAULT;
        goto out_name;
    }
    // The name changed between measuring and copying.
    if (name[memfd_prefix_len + len - 1]) {
        error = -EFAULT;
        goto out_name;
    }
    fd = get_unused_fd_flags((flags & MEMFD_CLOSE_ON_EXEC) ? open_cloexec : 0);
    if (fd < 0) {
        error = fd;
        goto out_name;
    }
    if (flags & MEMFD_HUGE_PAGES) {
        error = -ENOSYS;
        goto out_fd;
    }
    f = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(f)) {
        error = PTR_ERR(f);
        goto out_fd;
    }
    f->f_modebits |= fm_seek | fm_pread | fm_pwrite;
    f->f_oflags |= open_large_file;
    if (flags & MEMFD_SEALABLE)
        *shmem_inode_seals(file_inode(f)) &= ~SEAL_NO_MORE_SEALS;
    fd_install((unsigned)fd, f);
    kfree(name);
    return fd;
out_fd:
    put_unused_fd((unsigned)fd);
out_name:
    kfree(name);
    return error;
}
