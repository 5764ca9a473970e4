// Descriptor tables: reservation, growth, installation and removal.
#include <morvu/bug.h>
#include <morvu/compiler.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include "fd_table_inline.h"
#include "fd_take_inline.h"

// Points the first array at storage inside the table itself, so a new table needs no allocation.
// Comparing fdt with the address of fdtab later tells whether the array came from the heap.
void files_table_init(files_table *t)
{
    memset(t, 0, sizeof(*t));
    atomic_set(&t->count, 1);
    init_waitqueue_head(&t->resize_wait);
    spin_lock_init(&t->file_lock);
    t->fdtab.capacity = fd_inline_count;
    t->fdtab.fd = t->fd_array;
    t->fdtab.close_on_exec = t->close_on_exec_init;
    t->fdtab.open_fds = t->open_fds_init;
    t->fdtab.full_fds_bits = t->full_fds_bits_init;
    t->fdt = &t->fdtab;
}

// fs/nr_open: the ceiling of descriptor numbers and of RLIMIT_NOFILE.
constinit int sysctl_nr_open = 1024 * 1024;

// Answers size when no bit is clear; callers take that as "none".
static unsigned first_zero_bit(const u32 *map, unsigned size, unsigned from)
{
    for (unsigned i = from; i < size; i++)
        if (!(map[i / 32] & (1u << (i % 32))))
            return i;
    return size;
}

// Rounded up to whole 32-bit map words: a setting of 1000 gives 1024.
static unsigned nr_open_ceiling()
{
    return ((unsigned)READ_ONCE(sysctl_nr_open) + 31u) & ~31u;
}

// 256 * the smallest power of two above fd / 256, so 256, 512, 1024...
static unsigned grown_capacity(unsigned fd)
{
    // For fd 600, n is 2, p stops at 4 and the capacity is 1024. The bound on p keeps 256 * p at
    // 2^31 or less, within 32 bits.
    unsigned n = fd / 256;
    unsigned p = 1;
    while (p <= n && p < (1u << 23))
        p <<= 1;
    unsigned cap = 256u * p;
    unsigned ceiling = nr_open_ceiling();
    return cap < ceiling ? cap : ceiling;
}

// Two frees cover the three maps, as close_on_exec and full_fds_bits lie inside the open_fds
// block.
static void free_array(fd_array_record *a)
{
    kvfree(a->fd);
    kvfree(a->open_fds);
    kfree(a);
}

// Runs after a grace period, when readers that picked up the old array without the lock are done
// with it.
static void free_array_rcu(rcu_callback_node *head)
{
    free_array(container_of(head, fd_array_record, rcu));
}

// The contents are left unset; copy_array must fill them before the array is published. For 1024
// descriptors the map block is 128 + 128 + 4 = 260 bytes.
static fd_array_record *alloc_array(unsigned cap)
{
    auto *a = static_cast<fd_array_record *>(kmalloc(sizeof(fd_array_record), GFP_KERNEL));
    if (!a)
        return nullptr;
    a->capacity = cap;
    a->fd = static_cast<file **>(kvmalloc((size_t)cap * sizeof(file *), GFP_KERNEL));
    unsigned map_bytes = cap / 8;
    unsigned full_bytes = ((cap / 32 + 31) / 32) * 4;
    size_t bits = 2 * (size_t)map_bytes + full_bytes;
    if (bits < 32)
        bits = 32;
    a->open_fds = static_cast<u32 *>(kvmalloc(bits, GFP_KERNEL));
    if (!a->fd || !a->open_fds) {
        kvfree(a->fd);
        kvfree(a->open_fds);
        kfree(a);
        return nullptr;
    }
    // Offsets are in words: with 1024 descriptors close_on_exec starts at word 32 and
    // full_fds_bits at word 64.
    a->close_on_exec = a->open_fds + map_bytes / 4;
    a->full_fds_bits = a->close_on_exec + map_bytes / 4;
    return a;
}

// Needs n at least as large as o, or the unsigned lengths of the zeroed tails wrap around.
static void copy_array(fd_array_record *n, const fd_array_record *o)
{
    size_t cpy = (size_t)o->capacity * sizeof(file *);
    memcpy(n->fd, o->fd, cpy);
    memset(reinterpret_cast<char *>(n->fd) + cpy, 0, (size_t)n->capacity * sizeof(file *) - cpy);
    unsigned ob = o->capacity / 8, nb = n->capacity / 8;
    memcpy(n->open_fds, o->open_fds, ob);
    memset(reinterpret_cast<char *>(n->open_fds) + ob, 0, nb - ob);
    memcpy(n->close_on_exec, o->close_on_exec, ob);
    memset(reinterpret_cast<char *>(n->close_on_exec) + ob, 0, nb - ob);
    unsigned ofull = ((o->capacity / 32 + 31) / 32) * 4, nfull = ((n->capacity / 32 + 31) / 32) * 4;
    memcpy(n->full_fds_bits, o->full_fds_bits, ofull);
    memset(reinterpret_cast<char *>(n->full_fds_bits) + ofull, 0, nfull - ofull);
}

// Called and returns with the table locked; 1 when it dropped the lock.
int fd_table_grow(files_table *t, unsigned fd)
{
    int waited = 0;
    for (;;) {
        // Tested anew after each wait, as the grower waited for may have made enough room.
        if (fd < t->fdt->capacity)
            return waited;
        if (fd >= (unsigned)READ_ONCE(sysctl_nr_open))
            return -EMFILE;
        if (!t->resize_in_progress)
            break;
        spin_unlock(&t->file_lock);
        wait_entry w;
        init_wait_entry(&w, 0);
        while (READ_ONCE(t->resize_in_progress)) {
            // Queued before the flag is read again, so a wake-up between the two is not lost.
            prepare_to_wait(&t->resize_wait, &w, TASK_UNINTERRUPTIBLE);
            if (READ_ONCE(t->resize_in_progress))
                schedule();
        }
        finish_wait(&t->resize_wait, &w);
        spin_lock(&t->file_lock);
        waited = 1;
    }
    // Admits one grower at a time, so no other growth replaces the array while the lock is dropped
    // to allocate.
    t->resize_in_progress = true;
    spin_unlock(&t->file_lock);
    unsigned cap = grown_capacity(fd);
    fd_array_record *n = alloc_array(cap);
    if (atomic_read(&t->count) > 1)
        synchronize_rcu();
    spin_lock(&t->file_lock);
    int ret = 1;
    if (!n) {
        ret = -ENOMEM;
    } else if (cap <= fd) {
        free_array(n);
        ret = -EMFILE;
    } else {
        fd_array_record *old = t->fdt;
        // Copied after the lock is retaken, so descriptors reserved or closed during the
        // allocation are carried over. Only the filled array is published.
        copy_array(n, old);
        rcu_assign_pointer(t->fdt, n);
        // The first array is part of the table and must not be freed.
        if (old != &t->fdtab)
            call_rcu(&old->rcu, free_array_rcu);
    }
    t->resize_in_progress = false;
    // Failures wake the waiters too; they then check the capacity and may try growing themselves.
    wake_up_all(&t->resize_wait);
    return ret;
}

noinline int fd_alloc_in_table_locked(files_table *t, unsigned start, unsigned limit, unsigned flags)
{
    int err;
    unsigned fd;
    for (;;) {
        fd_array_record *a = t->fdt;
        fd = start > t->next_fd ? start : t->next_fd;
        // The first candidate is most often free: the scans would answer it.
        if (fd < a->capacity && !(a->open_fds[fd / 32] & (1u << (fd % 32)))) {
        } else if (fd < a->capacity) {
            unsigned words = a->capacity / 32;
            // Skips full words first. From fd 70, if word 2 is full and word 3 is not, the bit
            // scan starts at 96; if word 2 has room, it starts at 70 rather than 64, keeping to
            // the lower bound.
            unsigned w = first_zero_bit(a->full_fds_bits, words, fd / 32);
            unsigned base = w * 32;
            if (base >= a->capacity)
                fd = a->capacity;
            else
                fd = first_zero_bit(a->open_fds, a->capacity, fd > base ? fd : base);
        }
        err = -EMFILE;
        // Comes before growing, so a number beyond the limit never enlarges the table.
        if (fd >= limit)
            goto out;
        // What fd_table_grow answers for a slot the array has, without its frame.
        if (likely(fd < t->fdt->capacity))
            break;
        err = fd_table_grow(t, fd);
        if (err < 0)
            goto out;
        // A 1 means the lock was dropped and fd may have been taken meanwhile, so the search
        // starts over.
        if (err == 0)
            break;
    }
    {
        fd_array_record *a = t->fdt;
        // No free number lies below next_fd. With next_fd 3 and start 10, taking 10 must leave it
        // at 3, since 3 to 9 were not searched.
        if (start <= t->next_fd)
            t->next_fd = fd + 1;
        fd_set_open(a, fd);
        fd_set_cloexec(a, fd, flags & open_cloexec);
        // fd_install_in_table_inline stops on an occupied slot, so a leftover pointer is cleared
        // here.
        if (a->fd[fd]) {
            pr_warn("alloc_fd: slot %d not NULL!\n", fd);
            a->fd[fd] = nullptr;
        }
    }
    err = (int)fd;
out:
    spin_unlock(&t->file_lock);
    return err;
}

int fd_alloc_in_table(files_table *t, unsigned start, unsigned limit, unsigned flags)
{
    return fd_alloc_in_table_inline(t, start, limit, flags);
}

// Gives back a number reserved but never installed; the file slot is not touched. Lowering next_fd
// lets the next search find it.
void fd_put_in_table(files_table *t, unsigned fd)
{
    spin_lock(&t->file_lock);
    fd_clear_open(t->fdt, fd);
    if (fd < t->next_fd)
        t->next_fd = fd;
    spin_unlock(&t->file_lock);
}

__unguarded void fd_install_in_table(files_table *t, unsigned fd, file *f) { fd_install_in_table_inline(t, fd, f); }

__unguarded file *fd_take_from_table(files_table *t, unsigned fd) { return fd_take_from_table_inline(t, fd); }

// Frees at once, without a grace period, so no reader may still be using the array. Pointing back
// at the built-in one makes a second call free nothing.
void files_table_free_array(files_table *t)
{
    if (t->fdt != &t->fdtab)
        free_array(t->fdt);
    t->fdt = &t->fdtab;
}
