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
// A slot of the table's array a, whose capacity the caller read as cap:
// a caller looking up several descriptors reads both once.
inline file *fd_lookup_in_array(fd_array_record *a, unsigned cap, unsigned fd)
{
    if (fd >= cap)
        return nullptr;
    // Clamp so a mispredicted bound cannot index past the array.
    unsigned mask = 0u - (unsigned)(fd < cap);
    return rcu_dereference(a->fd[fd & mask]);
}
// Unreferenced: the caller holds the RCU read side or the table alone.
inline file *fd_lookup_in_table(files_table *t, unsigned fd)
{
    fd_array_record *a = rcu_dereference(t->fdt);
    return fd_lookup_in_array(a, READ_ONCE(a->capacity), fd);
}
// Takes the file out of its slot and frees the descriptor; null when empty.
file *fd_take_from_table(files_table *t, unsigned fd);
[[nodiscard]] int fd_table_grow(files_table *t, unsigned fd);
// Frees a grown array; the inline one stays.
void files_table_free_array(files_table *t);

inline bool fd_is_open(const fd_array_record *a, unsigned fd)
{
    return a->open_fds[fd / 32] & (1u << (fd % 32));
}

struct task_struct;

constexpr int RLIMIT_NOFILE = 7;
extern int sysctl_nr_open;
constexpr unsigned close_range_unshare = 0x2;

// The light lookups answer a word: the file, bit 0 when a reference must be
// dropped, bit 1 when the position lock must be released.
constexpr unsigned long fdword_put = 1;
constexpr unsigned long fdword_unlock = 2;
inline file *fdword_file(unsigned long w) { return reinterpret_cast<file *>(w & ~3ul); }

// The per-task calls, on the current task's table.
[[nodiscard]] int get_unused_fd_flags(unsigned flags);
[[nodiscard]] int fd_alloc_below_limit(unsigned flags, unsigned limit);
void put_unused_fd(unsigned fd);
void fd_install(unsigned fd, file *f);
file *fget(unsigned fd);
file *fget_raw(unsigned fd);
file *fget_from_task(task_struct *task, unsigned fd);
file *task_fd_lookup_rcu(task_struct *task, unsigned fd);
file *task_fd_lookup_next_rcu(task_struct *task, unsigned *fd);
unsigned long __fdget(unsigned fd);
unsigned long fdget_raw_light(int fd);
unsigned long fdget_with_pos(unsigned fd);
void fput(file *f);
inline void fdput(unsigned long word)
{
    if (word & fdword_put)
        fput(fdword_file(word));
}
void fdput_pos_unlock(unsigned long word);
int iterate_fd(files_table *t, unsigned start, int (*cb)(const void *arg, file *f, unsigned fd), const void *arg);
void fd_set_cloexec(unsigned fd, bool on);
bool fd_get_cloexec(unsigned fd);
void fd_close_on_exec_all(files_table *t);
// Closes the file; `owner` is the table it was closed from.
int filp_close(file *f, void *owner);
[[nodiscard]] int close_fd(unsigned fd);
[[nodiscard]] int close_fd_take_file(unsigned fd, file **out);
[[nodiscard]] int fd_close_range(unsigned first, unsigned last, unsigned flags);
[[nodiscard]] int fd_replace(unsigned fd, file *f, unsigned flags);
[[nodiscard]] int fd_receive_install(int fd, file *f, int *ufd, unsigned flags);
[[nodiscard]] int fd_dup3(unsigned oldfd, unsigned newfd, unsigned flags);
files_table *files_struct_get(task_struct *task);
void files_struct_put(files_table *t);
void files_struct_exit(task_struct *task);
// Null with *err set on failure.
files_table *files_struct_dup(files_table *old, unsigned max, int *err);

long dup_syscall(unsigned fd);
long dup2_syscall(unsigned oldfd, unsigned newfd);
long dup3_syscall(unsigned oldfd, unsigned newfd, int flags);
long close_syscall(unsigned fd);
long close_range_syscall(unsigned first, unsigned last, unsigned flags);
