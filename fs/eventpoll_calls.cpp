// The epoll system calls: descriptors resolved, records copied and the
// temporary signal mask of epoll_pwait, over the instance engine.
#include <morvu/eventpoll.h>
#include <morvu/anon_inodes.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/uaccess.h>
#include <uapi/errno.h>

// Connects user descriptors to the epoll instance engine: creation wraps a new instance in an
// anonymous file, while control and wait resolve descriptors to files, pass them on and drop the
// references afterwards. The syscall entries at the end convert user arguments and then share the
// common functions. In creation the descriptor is only reserved at first and is installed last,
// because other threads can use it from that moment.
int epoll_create_common(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    int error = 0;
    eventpoll *ep = epoll_instance_alloc(&error);
    if (!ep)
        return error;
    const u32 fflags = open_read_write | ((u32)flags & open_cloexec);
    int fd = get_unused_fd_flags(fflags);
    if (fd < 0) {
        epoll_instance_free(ep);
        return fd;
    }
    file *f = anon_inode_getfile("[eventpoll]", &epoll_file_ops, ep, (int)fflags);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        epoll_instance_free(ep);
        return (int)PTR_ERR(f);
    }
    epoll_instance_set_file(ep, f);
    fd_install((unsigned)fd, f);
    return fd;
}

int epoll_ctl_common(int epfd, int op, int fd, epoll_event_k *event, bool nonblock)
{
    unsigned long ew = __fdget((unsigned)epfd);
    file *epf = fdword_file(ew);
    if (!epf)
        return -EBADF;
    unsigned long tw = __fdget((unsigned)fd);
    file *tf = fdword_file(tw);
    int error = -EBADF;
    if (tf) {
        // Both files stay referenced across this call; the target's reference is dropped first,
        // then that of the epoll file. With no target file, error is still -EBADF.
        error = epoll_ctl_files(epf, op, tf, fd, event, nonblock);
        fdput(tw);
    }
    fdput(ew);
    return error;
}

int epoll_wait_common(int epfd, void __user *events, int maxevents, int timeout)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    // Each record takes 16 bytes in user memory, so maxevents 8 checks a range of 128 bytes.
    if (!user_range_ok(events, (unsigned long)maxevents * 16))
        return -EFAULT;
    unsigned long w = __fdget((unsigned)epfd);
    file *f = fdword_file(w);
    if (!f)
        return -EBADF;
    int error = is_file_epoll(f) ? epoll_wait_file(f, events, maxevents, timeout) : -EINVAL;
    fdput(w);
    return error;
}

long epoll_create1_syscall(int flags) { return epoll_create_common(flags); }

long epoll_create_syscall(int size) { return size <= 0 ? -EINVAL : epoll_create_common(0); }

long epoll_ctl_syscall(int epfd, int op, int fd, void __user *uevent)
{
    epoll_event_k ev = {0, 0};
    // A delete never reads uevent, so the pointer may be null there; the engine then gets the
    // zeroed ev.
    if (op != EPOLL_CTL_DEL) {
        struct {
            u32 events, pad;
            u64 data;
        } rec;
        static_assert(sizeof(rec) == 16);
        if (_copy_from_user(&rec, uevent, sizeof(rec)))
            return -EFAULT;
        ev.events = rec.events;
        ev.data = rec.data;
    }
    return epoll_ctl_common(epfd, op, fd, &ev, false);
}

long epoll_wait_syscall(int epfd, void __user *events, int maxevents, int timeout)
{
    return epoll_wait_common(epfd, events, maxevents, timeout);
}

long epoll_pwait_syscall(int epfd, void __user *events, int maxevents, int timeout, const void __user *sigmask,
                         size_t sigsetsize)
{
    int error = user_sigmask_install(static_cast<const sigset64 *>(sigmask), sigsetsize);
    if (error)
        return error;
    // On -EINTR the temporary mask has to stay in force until the signal is delivered, or the
    // signal that ended the wait could be blocked again. Any other result, errors included,
    // restores the saved mask here before returning.
    error = epoll_wait_common(epfd, events, maxevents, timeout);
    task_struct *t = get_current();
    if (error == -EINTR) {
        // The signal delivery path puts the saved mask back.
        WARN_ON(!signal_pending(t));
    } else if (t->local_flags & TLF_RESTORE_SIGMASK) {
        t->local_flags &= ~TLF_RESTORE_SIGMASK;
        current_blocked_set(t->saved_sigmask);
    }
    return error;
}
