// fcntl and the I/O owner of a file: descriptor and file flags,
// duplication, the owner and its signal, the asynchronous-notification
// lists, and the commands handed on to locks, pipes, seals and hints.
#include <morvu/fcntl.h>
#include <morvu/memfd.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/address_space.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/file_lock.h>
#include <morvu/fsnotify.h>
#include <morvu/signal.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <asm/current.h>

namespace {

constexpr int sig_urg = 23;
constexpr int sig_max = 64;

constinit kmem_cache *fasync_cache;
// One lock serialises changes to the notification lists of all files. kill_fasync doesn't take it
// and walks under RCU instead, so entries must be published and freed with such readers in mind.
constinit spinlock_t fasync_lock = {};

// Anything other than a thread or a group is looked up as a process, through its thread group ID.
int owner_pid_type(int type)
{
    return type == owner_thread ? PIDTYPE_PID : type == owner_group ? PIDTYPE_PGID : PIDTYPE_TGID;
}

// The tasks an owner names: its thread or process, or every member of its
// process group.
template <typename Fn> void owner_tasks(fown_record *owner, Fn fn)
{
    pid_object *pid = owner->pid_ref;
    if (!pid)
        return;
    // A thread or process owner yields at most one task, and none once pid_task finds nothing
    // attached. Callers hold rcu_read_lock across the walk and the callback.
    if (owner->pid_type != owner_group) {
        task_struct *t = pid_task(pid, owner_pid_type(owner->pid_type));
        if (t)
            fn(t);
        return;
    }
    task_struct *t;
    hlist_for_each_entry(t, &pid->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) fn(t);
}

// Checks the IDs recorded when the owner was set, not those of whoever triggers the event. A
// recorded euid of 0 may signal anyone; otherwise the recorded uid or euid must equal the target's
// uid or suid. Owner IDs of 1000 therefore reach a task with uid 1000, but not one whose uid and
// suid are both 0.
bool sigio_allowed(const fown_record *owner, const task_struct *t)
{
    const credentials *c = t->cred;
    return owner->euid == 0 || owner->euid == c->suid || owner->euid == c->uid || owner->uid == c->suid ||
           owner->uid == c->uid;
}

// Runs after a grace period, when no kill_fasync walk that could have seen the unlinked entry is
// still in progress.
void fasync_free_rcu(rcu_callback_node *head)
{
    kmem_cache_free(fasync_cache, container_of(head, fasync_struct, fa_rcu));
}

// Every check, and the file's own fasync hook, comes before the flag word is written, so a refused
// request leaves the settable flags as they were.
int setfl(int fd, file *f, unsigned long arg)
{
    inode *in = file_inode(f);
    const u32 flags = (u32)arg;
    // The XOR is nonzero when the append bit would change in either direction, so an append-only
    // inode refuses both setting and clearing it but accepts a request that leaves it alone.
    if (((flags ^ f->f_oflags) & open_append) && IS_APPEND(in))
        return -EPERM;
    // Only turning the flag on needs ownership or privilege; keeping it or dropping it passes.
    if ((flags & open_no_atime) && !(f->f_oflags & open_no_atime) && !inode_owner_or_capable(in))
        return -EPERM;
    if ((flags & open_direct) && !S_ISFIFO(in->i_mode)) {
        if (!f->f_pagecache || !f->f_pagecache->a_ops || !f->f_pagecache->a_ops->direct_IO)
            return -EINVAL;
    }
    if (f->f_ops->flags_check) {
        int err = f->f_ops->flags_check((int)flags);
        if (err)
            return err;
    }
    // The hook is called only when the async bit changes. It may return a positive count, as
    // fasync_helper does for a new entry, so only negative results are errors.
    if (((flags ^ f->f_oflags) & open_async) && f->f_ops->fasync) {
        int err = f->f_ops->fasync(fd, f, (flags & open_async) != 0);
        if (err < 0)
            return err;
    }
    // Bits outside the mask, such as the access mode, keep their old value and are ignored without
    // an error when the caller passes them.
    f->f_oflags = (flags & fcntl_setfl_mask) | (f->f_oflags & ~fcntl_setfl_mask);
    return 0;
}

int dupfd(unsigned from, file *f, unsigned flags)
{
    const unsigned limit = task_rlimit(get_current(), RLIMIT_NOFILE);
    // The limit is exclusive: with a limit of 1024, a start of 1023 can still yield descriptor
    // 1023, while 1024 is refused here.
    if (from >= limit)
        return -EINVAL;
    int fd = fd_alloc_in_table(get_current()->files, from, limit, flags);
    if (fd >= 0) {
        // The new descriptor needs its own reference before it is installed, because another
        // thread sharing the table can close it as soon as it becomes visible.
        file_get(f);
        fd_install((unsigned)fd, f);
    }
    return fd;
}

bool hint_valid(u64 hint) { return (u32)hint <= 5; }

long owner_ex_set(file *f, unsigned long arg)
{
    struct {
        s32 type, pid;
    } rec;
    if (_copy_from_user(&rec, reinterpret_cast<const void __user *>(arg), sizeof(rec)))
        return -EFAULT;
    if (rec.type < owner_thread || rec.type > owner_group)
        return -EINVAL;
    // The user copy is finished before this point because it may fault and sleep. The read section
    // keeps the looked-up pid alive until __f_setown has taken its reference.
    rcu_read_lock();
    pid_object *pid = find_vpid(rec.pid);
    long err = 0;
    // A pid of zero is a request to clear the owner, so only a nonzero number that finds nothing
    // is an error, and that leaves the old owner in place.
    if (rec.pid && !pid)
        err = -ESRCH;
    else
        __f_setown(f, pid, rec.type, true);
    rcu_read_unlock();
    return err;
}

long owner_ex_get(file *f, unsigned long arg)
{
    struct {
        s32 type, pid;
    } rec = {};
    fown_record *o = &f->f_owner;
    if (o->pid_type > owner_group) {
        WARN_ONCE(1, "F_GETOWN_EX: unknown owner type %d\n", o->pid_type);
        return -EINVAL;
    }
    rec.type = o->pid_type;
    rcu_read_lock();
    // The number stays zero when there is no owner or its last task has gone; the recorded type is
    // reported either way.
    if (o->pid_ref && pid_task(o->pid_ref, owner_pid_type(o->pid_type)))
        rec.pid = pid_vnr(o->pid_ref);
    rcu_read_unlock();
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &rec, sizeof(rec)) ? -EFAULT : 0;
}

long hint_out(u64 hint, unsigned long arg)
{
    return _copy_to_user(reinterpret_cast<void __user *>(arg), &hint, sizeof(hint)) ? -EFAULT : 0;
}

long hint_in(u64 *hint, unsigned long arg)
{
    if (_copy_from_user(hint, reinterpret_cast<const void __user *>(arg), sizeof(*hint)))
        return -EFAULT;
    return hint_valid(*hint) ? 0 : -EINVAL;
}

// Copies the user's lock record in, runs the operation on the kernel copy, and writes it back only
// on success and only for queries. Rec selects the 32-bit or 64-bit layout, so it must match what
// the command's caller passed.
template <typename Rec, typename Op> long lock_call(unsigned long arg, bool copy_back, Op op)
{
    Rec rec;
    if (_copy_from_user(&rec, reinterpret_cast<const void __user *>(arg), sizeof(rec)))
        return -EFAULT;
    long err = op(&rec);
    if (!err && copy_back && _copy_to_user(reinterpret_cast<void __user *>(arg), &rec, sizeof(rec)))
        err = -EFAULT;
    return err;
}

// Commands 0 to 3 duplicate a descriptor, read or set its close-on-exec flag, or read the file
// flags. F_SETFL is 4 and so is refused on a path-only file.
bool path_only_allowed(unsigned cmd) { return cmd <= F_GETFL || cmd == F_DUPFD_CLOEXEC; }

} // namespace

void __init fasync_cache_init()
{
    // SLAB_PANIC stops the boot on failure, so users of the cache needn't check it for null.
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, SLAB_PANIC, nullptr);
}

// Returns 1 when an entry was added or removed, 0 when nothing had to be linked or unlinked, and a
// negative error when allocation fails. A file has at most one entry per list.
int fasync_helper(int fd, file *f, int on, fasync_struct **list)
{
    if (!on) {
        spin_lock(&fasync_lock);
        int found = 0;
        for (fasync_struct **p = list; *p; p = &(*p)->fa_next) {
            fasync_struct *fa = *p;
            if (fa->fa_file != f)
                continue;
            // A walker already on this entry sees the null file and skips it. Its fa_next is left
            // intact so that the walker can still reach the rest of the list.
            fa->fa_file = nullptr;
            *p = fa->fa_next;
            call_rcu(&fa->fa_rcu, fasync_free_rcu);
            found = 1;
            break;
        }
        f->f_oflags &= ~open_async;
        spin_unlock(&fasync_lock);
        return found;
    }
    // Allocated before taking the spinlock because GFP_KERNEL may sleep; the spare is freed if the
    // file turns out to be listed already.
    auto *fresh = static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
    if (!fresh)
        return -ENOMEM;
    spin_lock(&fasync_lock);
    for (fasync_struct *fa = *list; fa; fa = fa->fa_next)
        if (fa->fa_file == f) {
            fa->fa_fd = fd;
            spin_unlock(&fasync_lock);
            kmem_cache_free(fasync_cache, fresh);
            return 0;
        }
    *fresh = {fasync_magic, fd, *list, f, {}};
    // The release store makes the filled-in entry, including its next pointer, visible before the
    // new head; it pairs with the acquire load in kill_fasync.
    __atomic_store_n(list, fresh, __ATOMIC_RELEASE);
    f->f_oflags |= open_async;
    spin_unlock(&fasync_lock);
    return 1;
}

fasync_struct *fasync_alloc() { return static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

// Frees at once without a grace period, so it suits only an entry that never went on a list.
void fasync_free(fasync_struct *fa) { kmem_cache_free(fasync_cache, fa); }

// For callers that must allocate beforehand with fasync_alloc. Null means the list now owns fresh;
// a non-null result is the file's existing entry with its descriptor updated, and fresh still
// belongs to the caller.
fasync_struct *fasync_insert_entry(int fd, file *f, fasync_struct **list, fasync_struct *fresh)
{
    spin_lock(&fasync_lock);
    for (fasync_struct *fa = *list; fa; fa = fa->fa_next)
        if (fa->fa_file == f) {
            fa->fa_fd = fd;
            spin_unlock(&fasync_lock);
            return fa;
        }
    *fresh = {fasync_magic, fd, *list, f, {}};
    __atomic_store_n(list, fresh, __ATOMIC_RELEASE);
    f->f_oflags |= open_async;
    spin_unlock(&fasync_lock);
    return nullptr;
}

void kill_fasync(fasync_struct **list, int sig, int band)
{
    if (!*list)
        return;
    rcu_read_lock();
    for (fasync_struct *fa = __atomic_load_n(list, __ATOMIC_ACQUIRE); fa; fa = fa->fa_next) {
        // The walk stops rather than skips, since the next pointer of a damaged entry may be junk
        // too.
        if (fa->magic != fasync_magic) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            break;
        }
        file *f = fa->fa_file;
        if (!f)
            continue;
        fown_record *owner = &f->f_owner;
        // With no signal chosen, SIGURG isn't turned into the default SIGIO, as urgent data has
        // its own path in sigurg_send.
        if (!(sig == sig_urg && owner->signum == 0))
            sigio_send(owner, fa->fa_fd, band);
    }
    rcu_read_unlock();
}

void __f_setown(file *f, pid_object *pid, int type, bool force)
{
    fown_record *o = &f->f_owner;
    irq_save_guard irq;
    // Without force an existing owner wins silently: f_setown still returns 0 in that case.
    if (!force && o->pid_ref)
        return;
    put_pid(o->pid_ref);
    o->pid_ref = get_pid(pid);
    o->pid_type = type;
    // Records the IDs of the task setting the owner, for sigio_allowed to test at each later
    // delivery.
    if (pid) {
        const credentials *c = current_cred();
        o->uid = c->uid;
        o->euid = c->euid;
    }
}

int f_setown(file *f, int who, bool force)
{
    // The most negative int has no positive counterpart, so negating it below would overflow.
    if (who == (int)0x80000000)
        return -EINVAL;
    int type = owner_process;
    // A negative number names a process group: -500 becomes group 500. Zero skips the lookup and
    // clears the owner.
    if (who < 0) {
        type = owner_group;
        who = -who;
    }
    rcu_read_lock();
    pid_object *pid = nullptr;
    int err = 0;
    if (who) {
        pid = find_vpid(who);
        if (!pid)
            err = -ESRCH;
    }
    if (!err)
        __f_setown(f, pid, type, force);
    rcu_read_unlock();
    return err;
}

void file_owner_clear(file *f) { __f_setown(f, nullptr, owner_process, true); }

int file_owner_pid(file *f)
{
    fown_record *o = &f->f_owner;
    rcu_read_lock();
    int nr = o->pid_ref ? pid_vnr(o->pid_ref) : 0;
    rcu_read_unlock();
    // Mirrors the sign convention of f_setown, so an owner of group 500 reads back as -500.
    return o->pid_type == owner_group ? -nr : nr;
}

// The owner's own signal would carry its reason, band and descriptor; until
// queued signal information exists it goes out as the plain signal.
void sigio_send(fown_record *owner, int fd, int band)
{
    // Keeps the table index within 0 to 5: POLL_IN is 1 and reads entry 0 (0x41), POLL_HUP is 6
    // and reads entry 5 (0x18).
    BUG_ON(band < POLL_IN || band > POLL_HUP);
    // The poll events of each reason, reported as the band.
    static constexpr s32 band_table[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};
    // Copied once so that all members of a group get the same signal even if F_SETSIG changes it
    // during the walk.
    const int signum = owner->signum;
    rcu_read_lock();
    owner_tasks(owner, [&](task_struct *t) {
        if (!sigio_allowed(owner, t))
            return;
        if (!signum) {
            (void)send_sig(SIGIO, t, 1);
            return;
        }
        kernel_siginfo si = {};
        si.si_signo = signum;
        // Signals with codes of their own get the generic one.
        const bool own_codes = signum == SIGILL || signum == SIGTRAP || signum == SIGBUS || signum == SIGFPE ||
                               signum == SIGSEGV || signum == SIGCHLD || signum == SIGSYS;
        // These signals give their own meaning to low si_code values, so a band code there would
        // be misread, for instance as a kind of memory fault.
        si.si_code = own_codes ? SI_SIGIO : band;
        si.poll.band = band_table[band - POLL_IN];
        si.poll.fd = fd;
        // If the chosen signal can't be sent with its details, plain SIGIO still tells the task
        // that something happened.
        if (send_sig_info(signum, &si, t))
            (void)send_sig(SIGIO, t, 1);
    });
    rcu_read_unlock();
}

// Returns 1 whenever an owner is recorded, even if no task was found or permitted, and 0 only
// without one.
int sigurg_send(fown_record *owner)
{
    if (!owner->pid_ref)
        return 0;
    rcu_read_lock();
    owner_tasks(owner, [&](task_struct *t) {
        if (sigio_allowed(owner, t))
            (void)send_sig(sig_urg, t, 1);
    });
    rcu_read_unlock();
    return 1;
}

long fcntl_dispatch(int fd, unsigned cmd, unsigned long arg, file *f)
{
    switch (cmd) {
    case F_DUPFD:
        return dupfd((unsigned)arg, f, 0);
    case F_DUPFD_CLOEXEC:
        return dupfd((unsigned)arg, f, open_cloexec);
    case F_GETFD:
        return fd_get_cloexec((unsigned)fd) ? FD_CLOEXEC : 0;
    case F_SETFD:
        fd_set_cloexec((unsigned)fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return (long)f->f_oflags;
    case F_SETFL:
        return setfl(fd, f, arg);
    case F_GETLK:
    case F_OFD_GETLK:
        return lock_call<flock32_record>(arg, true, [&](flock32_record *r) { return lock_fcntl_get(f, cmd, r); });
    case F_SETLK:
    case F_SETLKW:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return lock_call<flock32_record>(arg, false,
                                         [&](flock32_record *r) { return lock_fcntl_set((unsigned)fd, f, cmd, r); });
    case F_SETOWN:
        return f_setown(f, (int)arg, true);
    case F_GETOWN:
        return file_owner_pid(f);
    case fcntl_set_signal:
        // The comparison is unsigned, so a negative number passed by the user becomes huge and is
        // refused. Zero is accepted and restores the default SIGIO.
        if (arg > (unsigned long)sig_max)
            return -EINVAL;
        f->f_owner.signum = (int)arg;
        return 0;
    case fcntl_get_signal:
        return f->f_owner.signum;
    case fcntl_set_owner_ex:
        return owner_ex_set(f, arg);
    case fcntl_get_owner_ex:
        return owner_ex_get(f, arg);
    case fcntl_set_lease:
        return lease_fcntl_set((unsigned)fd, f, (long)arg);
    case fcntl_get_lease:
        return lease_fcntl_get(f);
    case fcntl_dir_notify:
        return dnotify_fcntl(fd, f, arg);
    case fcntl_set_pipe_size:
    case fcntl_get_pipe_size:
        return pipe_size_fcntl(f, cmd, arg);
    case fcntl_add_seals:
    case fcntl_get_seals:
        return memfd_seal_control(f, cmd, arg);
    case fcntl_get_inode_hint:
        return hint_out(file_inode(f)->i_write_hint, arg);
    case fcntl_set_inode_hint: {
        u64 hint;
        long err = hint_in(&hint, arg);
        if (err)
            return err;
        inode *in = file_inode(f);
        inode_lock(in);
        in->i_write_hint = (u8)hint;
        inode_unlock(in);
        return 0;
    }
    case fcntl_get_file_hint:
        // A file hint of zero counts as unset and falls back to the inode's, so storing zero on
        // the file brings the inode's hint back into effect.
        return hint_out(f->f_write_hint ? f->f_write_hint : file_inode(f)->i_write_hint, arg);
    case fcntl_set_file_hint: {
        u64 hint;
        long err = hint_in(&hint, arg);
        if (!err)
            f->f_write_hint = (u32)hint;
        return err;
    }
    default:
        return -EINVAL;
    }
}

long fcntl_syscall(unsigned fd, unsigned cmd, unsigned long arg)
{
    // The raw lookup also returns path-only files, which is why the mode bit is tested below. Once
    // a file is found, every route must reach the fdput.
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long err = -EBADF;
    if (!(f->f_modebits & fm_path) || path_only_allowed(cmd))
        err = fcntl_dispatch((int)fd, cmd, arg, f);
    fdput(w);
    return err;
}

long fcntl64_syscall(unsigned fd, unsigned cmd, unsigned long arg)
{
    unsigned long w = fdget_raw_light((int)fd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    long err = -EBADF;
    if (f->f_modebits & fm_path) {
        if (path_only_allowed(cmd))
            err = fcntl_dispatch((int)fd, cmd, arg, f);
    } else if (cmd == F_GETLK64 || cmd == F_OFD_GETLK) {
        // The 64-bit lock commands are caught before fcntl_dispatch, which would read the user's
        // record in the 32-bit layout. The F_OFD commands exist in both entry points, so here the
        // syscall used decides the layout.
        err = lock_call<flock64_record>(arg, true, [&](flock64_record *r) { return lock_fcntl_get64(f, cmd, r); });
    } else if (cmd == F_SETLK64 || cmd == F_SETLKW64 || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        err = lock_call<flock64_record>(arg, false,
                                        [&](flock64_record *r) { return lock_fcntl_set64(fd, f, cmd, r); });
    } else {
        err = fcntl_dispatch((int)fd, cmd, arg, f);
    }
    fdput(w);
    return err;
}
