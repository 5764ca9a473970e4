// The common descriptor reservation and installation, in line where the
// open call takes them; file.cpp holds the calls and the search.
#pragma once
#include <morvu/bug.h>
#include <morvu/compiler.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/sched.h>

// The search, the growth and the stale-slot warning, under the table's
// lock, which it drops.
int fd_alloc_in_table_locked(files_table *t, unsigned start, unsigned limit, unsigned flags);

__always_inline void fd_set_open(fd_array_record *a, unsigned fd)
{
    a->open_fds[fd / 32] |= 1u << (fd % 32);
    if (a->open_fds[fd / 32] == ~0u)
        a->full_fds_bits[fd / 32 / 32] |= 1u << (fd / 32 % 32);
}

__always_inline void fd_set_cloexec(fd_array_record *a, unsigned fd, bool on)
{
    if (on)
        a->close_on_exec[fd / 32] |= 1u << (fd % 32);
    else
        a->close_on_exec[fd / 32] &= ~(1u << (fd % 32));
}

__always_inline int fd_alloc_in_table_inline(files_table *t, unsigned start, unsigned limit, unsigned flags)
{
    spin_lock(&t->file_lock);
    // The first candidate free, in the array, under the limit and its slot
    // empty: what the search answers.
    fd_array_record *a = t->fdt;
    const unsigned fd = start > t->next_fd ? start : t->next_fd;
    if (likely(fd < a->capacity) && likely(!(a->open_fds[fd / 32] & (1u << (fd % 32)))) && likely(fd < limit) &&
        likely(!a->fd[fd])) {
        if (start <= t->next_fd)
            t->next_fd = fd + 1;
        fd_set_open(a, fd);
        fd_set_cloexec(a, fd, flags & open_cloexec);
        spin_unlock(&t->file_lock);
        return (int)fd;
    }
    return fd_alloc_in_table_locked(t, start, limit, flags);
}

__always_inline void fd_install_in_table_inline(files_table *t, unsigned fd, file *f)
{
    spin_lock(&t->file_lock);
    fd_array_record *a = t->fdt;
    BUG_ON(a->fd[fd] != nullptr);
    rcu_assign_pointer(a->fd[fd], f);
    spin_unlock(&t->file_lock);
}

// get_unused_fd_flags and fd_install.
__always_inline int fd_get_unused_inline(unsigned flags)
{
    task_struct *cur = get_current();
    files_table *t = cur->files;
    if (!t)
        return -EMFILE;
    return fd_alloc_in_table_inline(t, 0, task_rlimit(cur, RLIMIT_NOFILE), flags);
}

__always_inline void fd_install_inline(unsigned fd, file *f) { fd_install_in_table_inline(get_current()->files, fd, f); }
