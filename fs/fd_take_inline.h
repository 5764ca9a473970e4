// A descriptor's removal from its table, in line where the close call
// takes it; fd_take_from_table is the call for everybody else.
#pragma once
#include <morvu/compiler.h>
#include <morvu/fdtable.h>

__always_inline void fd_clear_open(fd_array_record *a, unsigned fd)
{
    a->open_fds[fd / 32] &= ~(1u << (fd % 32));
    a->full_fds_bits[fd / 32 / 32] &= ~(1u << (fd / 32 % 32));
}

__always_inline file *fd_take_from_table_inline(files_table *t, unsigned fd)
{
    spin_lock(&t->file_lock);
    fd_array_record *a = t->fdt;
    file *f = nullptr;
    if (fd < a->capacity && a->fd[fd]) {
        f = a->fd[fd];
        rcu_assign_pointer(a->fd[fd], nullptr);
        fd_clear_open(a, fd);
        if (fd < t->next_fd)
            t->next_fd = fd;
    }
    spin_unlock(&t->file_lock);
    return f;
}
