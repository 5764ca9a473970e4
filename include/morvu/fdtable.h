// Descriptor tables: the array of open files a task reaches by number.
#pragma once
#include <morvu/atomic.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <morvu/types.h>
#include <morvu/wait.h>

struct file;

constexpr unsigned fd_inline_count = 32;

// One array generation; replaced whole when the table grows, freed after a
// grace period since lookups read it under RCU.
struct fd_array_record {
    unsigned capacity; // a multiple of 32
    file **fd;
    u32 *close_on_exec;
    u32 *open_fds;
    u32 *full_fds_bits;
    rcu_callback_node rcu;
};

struct files_table {
    atomic_t count;
    bool resize_in_progress;
    wait_queue resize_wait;
    fd_array_record *fdt;
    fd_array_record fdtab;
    spinlock_t file_lock;
    unsigned next_fd;
    u32 close_on_exec_init[1];
    u32 open_fds_init[1];
    u32 full_fds_bits_init[1];
    file *fd_array[fd_inline_count];
};

// A fresh table with the inline array, count 1.
void files_table_init(files_table *t);
// The table engines behind the per-task calls.
[[nodiscard]] int fd_alloc_in_table(files_table *t, unsigned start, unsigned limit, unsigned flags);
void fd_put_in_table(files_table *t, unsigned fd);
void fd_install_in_table(files_table *t, unsigned fd, file *f);
// Unreferenced: the caller holds the RCU read side or the table alone.
file *fd_lookup_in_table(files_table *t, unsigned fd);
// Takes the file out of its slot and frees the descriptor; null when empty.
file *fd_take_from_table(files_table *t, unsigned fd);
[[nodiscard]] int fd_table_grow(files_table *t, unsigned fd);
// Frees a grown array; the inline one stays.
void files_table_free_array(files_table *t);

inline bool fd_is_open(const fd_array_record *a, unsigned fd)
{
    return a->open_fds[fd / 32] & (1u << (fd % 32));
}
