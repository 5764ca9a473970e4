// Per-task descriptor calls: reservation and installation through the
// current task's table, lookups under RCU, close-on-exec, closing, dup and
// the table's life across fork, exec and exit.
#include <morvu/file_lock.h>
#include <net/cls_cgroup.h>
#include <morvu/fsnotify.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs_internal.h>
#include <morvu/mutex.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include "file_pos_lookup.h"
#include "fd_table_inline.h"
#include "fd_take_inline.h"
#include "file_close_inline.h"

extern kmem_cache *files_cachep;
// Tables fit the cache's 256-byte objects on this machine; a host build's
// wider pointers take them from kmalloc instead.
constexpr bool table_in_cache = sizeof(files_table) <= 256;
static_assert(table_in_cache || sizeof(void *) != 4, "a table fits its cache's objects");

namespace {

files_table *current_files() { return get_current()->files; }

unsigned nofile_limit() { return task_rlimit(get_current(), RLIMIT_NOFILE); }

bool restart_code(int err) { return err == -512 || err == -513 || err == -514 || err == -516; }

// A referenced file from a table, or null; retried when the slot changed
// under us.
file *lookup_referenced(files_table *t, unsigned fd, u32 refuse)
{
    if (!t)
        return nullptr;
    rcu_read_lock();
    file *f;
    for (;;) {
        f = fd_lookup_in_table(t, fd);
        if (!f)
            break;
        if (!file_get_unless_zero(f))
            continue;
        if (f != fd_lookup_in_table(t, fd)) {
            fput(f);
            continue;
        }
        if (f->f_modebits & refuse) {
            fput(f);
            f = nullptr;
        }
        break;
    }
    rcu_read_unlock();
    return f;
}

} // namespace

// Out of line: the light look-up needs no frame for a private table.
noinline unsigned long fd_lookup_shared_word(files_table *t, unsigned fd, u32 refuse)
{
    file *f = lookup_referenced(t, fd, refuse);
    return f ? reinterpret_cast<unsigned long>(f) | fdword_put : 0;
}

namespace {

files_table *table_alloc()
{
    void *p = table_in_cache ? kmem_cache_alloc(files_cachep, GFP_KERNEL) : kmalloc(sizeof(files_table), GFP_KERNEL);
    auto *t = static_cast<files_table *>(p);
    if (t)
        files_table_init(t);
    return t;
}

void table_free(files_table *t)
{
    files_table_free_array(t);
    if (table_in_cache)
        kmem_cache_free(files_cachep, t);
    else
        kfree(t);
}

// Closes every file of a table being freed, lowest descriptor first.
void table_close_all(files_table *t)
{
    fd_array_record *a = t->fdt;
    for (unsigned fd = 0; fd < a->capacity; fd++) {
        file *f = a->fd[fd];
        if (!f)
            continue;
        a->fd[fd] = nullptr;
        (void)filp_close(f, t);
        cond_resched();
    }
}

// The capacity cut after the last word holding an open descriptor.
unsigned open_span(const fd_array_record *a)
{
    unsigned words = a->capacity / 32;
    while (words && !a->open_fds[words - 1])
        words--;
    return words * 32;
}

} // namespace

int fd_alloc_below_limit(unsigned flags, unsigned limit)
{
    files_table *t = current_files();
    if (!t)
        return -EMFILE;
    return fd_alloc_in_table(t, 0, limit, flags);
}

int get_unused_fd_flags(unsigned flags) { return fd_alloc_below_limit(flags, nofile_limit()); }

void put_unused_fd(unsigned fd) { fd_put_in_table(current_files(), fd); }

__unguarded void fd_install(unsigned fd, file *f) { fd_install_in_table(current_files(), fd, f); }

file *fget(unsigned fd) { return lookup_referenced(current_files(), fd, fm_path); }
file *fget_raw(unsigned fd) { return lookup_referenced(current_files(), fd, 0); }
file *fget_from_task(task_struct *task, unsigned fd) { return lookup_referenced(task->files, fd, 0); }

file *task_fd_lookup_rcu(task_struct *task, unsigned fd)
{
    files_table *t = task->files;
    return t ? fd_lookup_in_table(t, fd) : nullptr;
}

file *task_fd_lookup_next_rcu(task_struct *task, unsigned *fd)
{
    files_table *t = task->files;
    if (!t)
        return nullptr;
    fd_array_record *a = rcu_dereference(t->fdt);
    for (unsigned i = *fd; i < READ_ONCE(a->capacity); i++) {
        file *f = fd_lookup_in_table(t, i);
        if (f) {
            *fd = i;
            return f;
        }
    }
    return nullptr;
}

__unguarded unsigned long __fdget(unsigned fd) { return fd_lookup_light(fd, fm_path); }
__unguarded unsigned long fdget_raw_light(int fd) { return fd_lookup_light((unsigned)fd, 0); }

noinline unsigned long fd_pos_lock_word(unsigned long w)
{
    file *f = fdword_file(w);
    if (atomic_read(&f->f_refcnt) > 1 || S_ISDIR(file_inode(f)->i_mode)) {
        mutex_lock(&f->f_pos_lock);
        w |= fdword_unlock;
    }
    return w;
}

__unguarded unsigned long fdget_with_pos(unsigned fd) { return fd_lookup_with_pos(fd); }

__unguarded void fdput_pos_unlock(unsigned long word)
{
    if (word & fdword_unlock)
        mutex_unlock(&fdword_file(word)->f_pos_lock);
    fdput(word);
}

int iterate_fd(files_table *t, unsigned start, int (*cb)(const void *, file *, unsigned), const void *arg)
{
    if (!t)
        return 0;
    spin_lock(&t->file_lock);
    int res = 0;
    for (unsigned fd = start; !res && fd < t->fdt->capacity; fd++) {
        file *f = t->fdt->fd[fd];
        if (f)
            res = cb(arg, f, fd);
    }
    spin_unlock(&t->file_lock);
    return res;
}

void fd_set_cloexec(unsigned fd, bool on)
{
    files_table *t = current_files();
    spin_lock(&t->file_lock);
    fd_array_record *a = t->fdt;
    if (fd < a->capacity) {
        if (on)
            a->close_on_exec[fd / 32] |= 1u << (fd % 32);
        else
            a->close_on_exec[fd / 32] &= ~(1u << (fd % 32));
    }
    spin_unlock(&t->file_lock);
}

bool fd_get_cloexec(unsigned fd)
{
    files_table *t = current_files();
    fd_array_record *a = rcu_dereference(t->fdt);
    return fd < a->capacity && (a->close_on_exec[fd / 32] & (1u << (fd % 32)));
}

void fd_close_on_exec_all(files_table *t)
{
    spin_lock(&t->file_lock);
    for (unsigned w = 0;; w++) {
        fd_array_record *a = t->fdt;
        if (w >= a->capacity / 32)
            break;
        u32 set = a->close_on_exec[w];
        if (!set)
            continue;
        a->close_on_exec[w] = 0;
        for (unsigned b = 0; b < 32; b++) {
            if (!(set & (1u << b)))
                continue;
            unsigned fd = w * 32 + b;
            file *f = a->fd[fd];
            if (!f)
                continue;
            rcu_assign_pointer(a->fd[fd], nullptr);
            a->open_fds[w] &= ~(1u << b);
            a->full_fds_bits[w / 32] &= ~(1u << (w % 32));
            if (fd < t->next_fd)
                t->next_fd = fd;
            spin_unlock(&t->file_lock);
            (void)filp_close(f, t);
            cond_resched();
            spin_lock(&t->file_lock);
            a = t->fdt;
        }
    }
    spin_unlock(&t->file_lock);
}

namespace {

// The plain file's close in line, with the descriptor's removal: in the
// close call, and one call elsewhere.
__always_inline int close_fd_inline(unsigned fd)
{
    files_table *t = current_files();
    file *f = t ? fd_take_from_table_inline(t, fd) : nullptr;
    if (!f)
        return -EBADF;
    return filp_close_inline(f, t);
}

} // namespace

int close_fd(unsigned fd) { return close_fd_inline(fd); }

int close_fd_take_file(unsigned fd, file **out)
{
    files_table *t = current_files();
    file *f = t ? fd_take_from_table(t, fd) : nullptr;
    *out = f;
    if (!f)
        return -ENOENT;
    file_get(f);
    return 0;
}

int fd_close_range(unsigned first, unsigned last, unsigned flags)
{
    if ((flags & ~close_range_unshare) || first > last)
        return -EINVAL;
    task_struct *me = get_current();
    files_table *cur = me->files;
    if (!cur)
        return 0;
    files_table *copy = nullptr;
    if (flags & close_range_unshare) {
        if (atomic_read(&cur->count) > 1) {
            unsigned max = last >= cur->fdt->capacity - 1 ? first : ~0u;
            int err;
            copy = files_struct_dup(cur, max, &err);
            if (!copy)
                return err;
        }
    }
    files_table *t = copy ? copy : cur;
    for (unsigned fd = first; fd <= last; fd++) {
        if (fd >= t->fdt->capacity)
            break;
        file *f = fd_take_from_table(t, fd);
        if (f) {
            (void)filp_close(f, t);
            cond_resched();
        }
        if (fd == ~0u)
            break;
    }
    if (copy) {
        me->files = copy;
        files_struct_put(cur);
    }
    return 0;
}

// Installs a new reference at fd, closing what was there; the table is
// locked on entry and unlocked on return.
static int dup_over(files_table *t, file *f, unsigned fd, unsigned flags)
{
    fd_array_record *a = t->fdt;
    file *old = a->fd[fd];
    if (!old && fd_is_open(a, fd)) {
        spin_unlock(&t->file_lock);
        return -EBUSY;
    }
    file_get(f);
    rcu_assign_pointer(a->fd[fd], f);
    a->open_fds[fd / 32] |= 1u << (fd % 32);
    if (a->open_fds[fd / 32] == ~0u)
        a->full_fds_bits[fd / 32 / 32] |= 1u << (fd / 32 % 32);
    if (flags & open_cloexec)
        a->close_on_exec[fd / 32] |= 1u << (fd % 32);
    else
        a->close_on_exec[fd / 32] &= ~(1u << (fd % 32));
    spin_unlock(&t->file_lock);
    if (old)
        (void)filp_close(old, t);
    return (int)fd;
}

int fd_replace(unsigned fd, file *f, unsigned flags)
{
    if (!f)
        return close_fd(fd);
    if (fd >= nofile_limit())
        return -EBADF;
    files_table *t = current_files();
    if (!t)
        return -EBADF;
    spin_lock(&t->file_lock);
    int err = fd_table_grow(t, fd);
    if (err < 0) {
        spin_unlock(&t->file_lock);
        return err;
    }
    return dup_over(t, f, fd, flags);
}

int fd_receive_install(int fd, file *f, int __user *ufd, unsigned flags)
{
    int new_fd = fd;
    if (fd < 0) {
        new_fd = get_unused_fd_flags(flags);
        if (new_fd < 0)
            return new_fd;
    }
    if (ufd) {
        int v = new_fd;
        if (_copy_to_user(ufd, &v, sizeof(v))) {
            if (fd < 0)
                put_unused_fd((unsigned)new_fd);
            return -EFAULT;
        }
    }
    if (fd < 0) {
        file_get(f);
        fd_install((unsigned)new_fd, f);
        sock_file_received(f);
        return new_fd;
    }
    const int ret = fd_replace((unsigned)fd, f, flags);
    if (ret >= 0)
        sock_file_received(f);
    return ret;
}

int fd_dup3(unsigned oldfd, unsigned newfd, unsigned flags)
{
    if ((flags & ~open_cloexec) || oldfd == newfd)
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    files_table *t = current_files();
    if (!t)
        return -EBADF;
    spin_lock(&t->file_lock);
    int err = fd_table_grow(t, newfd);
    file *f = fd_lookup_in_table(t, oldfd);
    if (!f) {
        spin_unlock(&t->file_lock);
        return -EBADF;
    }
    if (err < 0) {
        spin_unlock(&t->file_lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return dup_over(t, f, newfd, flags);
}

files_table *files_struct_get(task_struct *task)
{
    files_table *t = task->files;
    if (t)
        atomic_inc(&t->count);
    return t;
}

void files_struct_put(files_table *t)
{
    if (!atomic_dec_and_test(&t->count))
        return;
    table_close_all(t);
    table_free(t);
}

void files_struct_exit(task_struct *task)
{
    files_table *t = task->files;
    if (!t)
        return;
    task->files = nullptr;
    files_struct_put(t);
}

files_table *files_struct_dup(files_table *old, unsigned max, int *err)
{
    files_table *n = table_alloc();
    *err = -ENOMEM;
    if (!n)
        return nullptr;
    unsigned floor = max > 32 ? max : 32;
    spin_lock(&old->file_lock);
    unsigned size;
    for (;;) {
        size = open_span(old->fdt);
        if (size > floor)
            size = floor;
        size = (size + 31) & ~31u;
        if (size <= n->fdt->capacity)
            break;
        spin_unlock(&old->file_lock);
        spin_lock(&n->file_lock);
        int r = fd_table_grow(n, size - 1);
        spin_unlock(&n->file_lock);
        if (r < 0) {
            *err = r;
            table_free(n);
            return nullptr;
        }
        spin_lock(&old->file_lock);
    }
    fd_array_record *o = old->fdt, *a = n->fdt;
    memcpy(a->open_fds, o->open_fds, size / 8);
    memcpy(a->close_on_exec, o->close_on_exec, size / 8);
    for (unsigned fd = 0; fd < size; fd++) {
        file *f = o->fd[fd];
        if (f) {
            file_get(f);
        } else if (fd_is_open(a, fd)) {
            // Reserved by a sibling that has not installed yet: free here.
            a->open_fds[fd / 32] &= ~(1u << (fd % 32));
            a->close_on_exec[fd / 32] &= ~(1u << (fd % 32));
        }
        a->fd[fd] = f;
    }
    spin_unlock(&old->file_lock);
    for (unsigned w = 0; w < size / 32; w++)
        if (a->open_fds[w] == ~0u)
            a->full_fds_bits[w / 32] |= 1u << (w % 32);
    *err = 0;
    return n;
}

long dup_syscall(unsigned fd)
{
    file *f = fget_raw(fd);
    if (!f)
        return -EBADF;
    int n = get_unused_fd_flags(0);
    if (n < 0) {
        fput(f);
        return n;
    }
    fd_install((unsigned)n, f);
    return n;
}

long dup2_syscall(unsigned oldfd, unsigned newfd)
{
    if (oldfd == newfd) {
        files_table *t = current_files();
        rcu_read_lock();
        file *f = t ? fd_lookup_in_table(t, oldfd) : nullptr;
        rcu_read_unlock();
        return f ? (long)newfd : -EBADF;
    }
    return fd_dup3(oldfd, newfd, 0);
}

long dup3_syscall(unsigned oldfd, unsigned newfd, int flags) { return fd_dup3(oldfd, newfd, (unsigned)flags); }

long close_syscall(unsigned fd)
{
    int r = close_fd_inline(fd);
    return restart_code(r) ? -EINTR : r;
}

long close_range_syscall(unsigned first, unsigned last, unsigned flags)
{
    return fd_close_range(first, last, flags);
}
