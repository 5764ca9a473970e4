// Process descriptors: a pid held by an open file, so that user space can
// poll, wait for and signal a process without reusing its number.
#include <morvu/pidfd.h>
#include <morvu/pid.h>
#include <morvu/sched.h>
#include <morvu/fs.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/anon_inodes.h>
#include <morvu/poll.h>
#include <morvu/seq_file.h>
#include <morvu/rwsem.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Wraps a pid_object in an anonymous file whose private_data owns one reference to it, taken on
// creation and dropped on release. pidfd_new goes from pid to descriptor, while pidfd_file_pid and
// pidfd_to_pid go back from a file or a number to the pid. pidfd_getfd_syscall uses that way back
// to reach a task and install one of its open files in the caller's table.
bool ptrace_access_allowed(task_struct *task, unsigned int mode);

constexpr unsigned int PTRACE_MODE_ATTACH_REALCREDS = 0x02 | 0x08;
constexpr unsigned int POLL_READABLE = 0x41;

static int pidfd_release(inode *, file *f)
{
    put_pid(static_cast<pid_object *>(f->private_data));
    return 0;
}

static unsigned int pidfd_poll(file *f, poll_request *req)
{
    auto *pid = static_cast<pid_object *>(f->private_data);
    // Queues the caller before testing for exit, so an exit that falls between the two steps still
    // wakes it.
    poll_wait(f, &pid->wait_pidfd, req);
    return thread_group_exited(pid) ? POLL_READABLE : 0;
}

static constexpr file_operations pidfd_fops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
    .fdinfo_show = pidfd_fdinfo_show,
};

// The numbers as the reader's name space sees them; this system has one pid
// name space, so the reader's is the initial one.
void pidfd_fdinfo_show(seq_file *m, file *f)
{
    auto *pid = static_cast<pid_object *>(f->private_data);
    pid_namespace *ns = &init_pid_ns;
    // Stays -1 once no task holds the pid, which also skips the per-level loop below.
    int nr = -1;
    if (pid_task(pid, PIDTYPE_PID))
        nr = pid_nr_ns(pid, ns);
    if (nr == 0)
        nr = -1;
    seq_printf(m, "Pid:\t%d\n", nr);
    seq_printf(m, "NSpid:\t%d", nr);
    // With ns->level 0 and pid->level 2 this adds numbers[1] and numbers[2] to the line.
    if (nr > 0)
        for (unsigned int i = ns->level + 1; i <= pid->level; i++)
            seq_printf(m, "\t%d", pid->numbers[i].nr);
    seq_printf(m, "\n");
}

file *pidfd_file_create(pid_object *pid, unsigned int flags)
{
    file *f = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, (int)(flags | open_read_write));
    // The file's own reference, dropped by pidfd_release; a failed creation takes none, so the
    // caller's count is unchanged.
    if (!IS_ERR(f))
        get_pid(pid);
    return f;
}

int pidfd_new(pid_object *pid, unsigned int flags)
{
    // The PIDTYPE_TGID lookup turns away the pid of a thread that doesn't lead its group.
    if (!pid || !pid_task(pid, PIDTYPE_TGID))
        return -EINVAL;
    if (flags & ~(open_nonblock | open_read_write | open_cloexec))
        return -EINVAL;
    int fd = get_unused_fd_flags(open_cloexec | (flags & open_cloexec));
    if (fd < 0)
        return fd;
    file *f = pidfd_file_create(pid, flags & ~open_cloexec);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    // Installing comes last, because from here on other threads can use the descriptor.
    fd_install((unsigned)fd, f);
    return fd;
}

pid_object *pidfd_file_pid(const file *f)
{
    // The operations table shows that private_data holds a pid_object. The result is borrowed from
    // the file, so a caller that drops the file must first take its own reference.
    if (f->f_ops != &pidfd_fops)
        return ERR_PTR<pid_object>(-EBADF);
    return static_cast<pid_object *>(f->private_data);
}

// On success the caller owns a pid reference; on error *flags is left untouched.
pid_object *pidfd_to_pid(unsigned int fd, unsigned int *flags)
{
    file *f = fget(fd);
    if (!f)
        return ERR_PTR<pid_object>(-EBADF);
    pid_object *pid = pidfd_file_pid(f);
    if (!IS_ERR(pid)) {
        get_pid(pid);
        *flags = f->f_oflags;
    }
    fput(f);
    return pid;
}

long pidfd_open_syscall(int upid, unsigned int flags)
{
    if (flags & ~open_nonblock)
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    pid_object *pid = find_get_pid(upid);
    if (!pid)
        return -ESRCH;
    // The new file takes its own reference, so the one from the lookup is dropped whether or not
    // this succeeds.
    int fd = pidfd_new(pid, flags);
    put_pid(pid);
    return fd;
}

long pidfd_getfd_syscall(int pidfd, int fd, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    file *pf = fget((unsigned)pidfd);
    if (!pf)
        return -EBADF;
    pid_object *pid = pidfd_file_pid(pf);
    if (IS_ERR(pid)) {
        fput(pf);
        return PTR_ERR(pid);
    }
    // pid is borrowed from pf, so the task has to be pinned before pf is let go.
    task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    fput(pf);
    if (!task)
        return -ESRCH;
    // Held across the access check and the file lookup, so that an exec can't change the task's
    // credentials between them.
    long ret = down_read_killable(&task->signal->exec_update_lock);
    if (ret) {
        put_task_struct(task);
        return ret;
    }
    file *target = nullptr;
    if (!ptrace_access_allowed(task, PTRACE_MODE_ATTACH_REALCREDS))
        ret = -EPERM;
    else if (!(target = fget_from_task(task, (unsigned)fd)))
        ret = -EBADF;
    up_read(&task->signal->exec_update_lock);
    put_task_struct(task);
    if (ret)
        return ret;
    int nfd = get_unused_fd_flags(open_cloexec);
    if (nfd < 0) {
        fput(target);
        return nfd;
    }
    // Hands the reference on target to the descriptor table; until here a failure has to drop it.
    fd_install((unsigned)nfd, target);
    return nfd;
}
