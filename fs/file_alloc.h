// The counted allocation of an open-file record, in line where the open
// walk takes it; file_table.cpp holds the cache, the count and the call.
#pragma once
#include <morvu/compiler.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/fs.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <morvu/file_table.h>

extern kmem_cache *filp_cachep;
// A word-sized count: the open files of a 32-bit address space fit it many
// times over, and its updates are in-line reservation loops, not calls.
extern atomic_t nr_files;
// A statistic and a limit's estimate: nothing is ordered by its updates.
inline void nr_files_add(int n) { (void)__atomic_add_fetch(&nr_files.counter, n, __ATOMIC_RELAXED); }
// At the limit: whether the caller is refused, logging each new high.
bool file_limit_refuses();

// The record is small and word-aligned: zeroed by its own stores, in line,
// for less than the general zeroing the allocator would call.
__always_inline void file_record_clear(file *f)
{
    static_assert(sizeof(file) % (4 * sizeof(u32)) == 0 && alignof(file) >= alignof(u32));
#if defined(__powerpc__) && !defined(MORVU_HOST)
    // A record on whole 32-byte data-cache lines (the line of every core
    // this kernel runs on; host builds run on others), as the cache's line
    // alignment gives it: one line-zeroing instruction a line. A record
    // placed otherwise (the slab's debugging red zones) takes the stores,
    // which touch nothing outside it.
    constexpr uintptr_t line = 32;
    if (sizeof(file) % line == 0 && likely(!(reinterpret_cast<uintptr_t>(f) & (line - 1)))) {
        char *p = reinterpret_cast<char *>(f);
        for (size_t i = 0; i < sizeof(file); i += line)
            asm volatile("dcbz 0,%0" : : "r"(p + i) : "memory");
        return;
    }
#endif
    auto *w = reinterpret_cast<u32_alias *>(f);
    for (size_t i = 0; i < sizeof(file) / sizeof(u32); i += 4) {
        w[i] = 0;
        w[i + 1] = 0;
        w[i + 2] = 0;
        w[i + 3] = 0;
    }
}

// The file's own reference on the opener's set. The opener holds one
// throughout, so the count cannot reach zero meanwhile: the increment needs
// no ordering (the puts keep theirs).
__always_inline const credentials *file_creds_get(const credentials *c)
{
    auto *nc = const_cast<credentials *>(c);
    nc->non_rcu = 0;
    (void)__atomic_add_fetch(&nc->usage.counter, 1, __ATOMIC_RELAXED);
    return c;
}

// A new record's fields, from zero.
__always_inline void file_record_init(file *f, u32 flags, const credentials *creds)
{
    file_record_clear(f);
    // The opener's set may be a short override or die with its task before
    // the file is closed: the file holds its own reference.
    f->f_creds = creds ? file_creds_get(creds) : nullptr;
    atomic_set(&f->f_refcnt, 1);
    // What the initialiser call stores, without the call: the owner word is
    // the cleared record's 0, the waiter list is set.
    static_assert(sizeof(sleep_mutex) == sizeof(unsigned long) + sizeof(list_head));
    INIT_LIST_HEAD(&f->f_pos_lock.waiters);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    f->f_oflags = flags;
    f->f_modebits = ((flags + 1) & 3) | (flags & fm_no_notify);
}

// Every open's allocation: under the system-wide limit, counted. In line
// in the open walk; file_alloc_counted elsewhere.
__always_inline file *file_alloc_counted_inline(u32 flags, const credentials *creds)
{
    if (unlikely((unsigned long)atomic_read(&nr_files) >= READ_ONCE(files_stat_max)) && file_limit_refuses())
        return ERR_PTR<file>(-ENFILE);
    auto *f = static_cast<file *>(kmem_cache_alloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    file_record_init(f, flags, creds);
    nr_files_add(1);
    return f;
}
