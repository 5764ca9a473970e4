// The creation system calls: fork, vfork, clone and clone3 (entered with a
// full register frame), set_tid_address and unshare.
#include <morvu/mm.h>
#include <morvu/clone.h>
#include <morvu/sched.h>
#include <morvu/pid.h>
#include <morvu/cred.h>
#include <morvu/nsproxy.h>
#include <morvu/fs_struct.h>
#include <morvu/fdtable.h>
#include <morvu/mm_types.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sem.h>

// Turns each creation system call into a clone_request for clone_task_common, and lets a running
// task stop sharing its resources. The frame entry points only cast register values and pass them
// on. unshare_apply prepares all replacements before installing the first, so a failed preparation
// leaves the task's own pointers as they were. files_unshare_for_exec follows the same copy,
// switch and release order for the file table alone.
long clone3_syscall(const void *uargs, size_t size)
{
    // The request keeps a pointer to this array, so it has to stay in this frame until
    // clone_task_common returns.
    int set_tid[MAX_PID_NS_LEVEL];
    clone_request kargs;
    int err = fetch_clone3_args(&kargs, uargs, size, set_tid);
    if (err)
        return err;
    if (!clone3_args_valid(&kargs))
        return -EINVAL;
    return clone_task_common(&kargs);
}

long fork_syscall(void)
{
    clone_request args = {};
    args.exit_signal = SIGCHLD;
    return clone_task_common(&args);
}

long vfork_syscall(void)
{
    clone_request args = {};
    // The child borrows the parent's address space, and the parent waits until the child executes
    // a program or exits.
    args.flags = CLONE_VFORK | CLONE_VM;
    args.exit_signal = SIGCHLD;
    return clone_task_common(&args);
}

long clone_syscall(unsigned long flags, unsigned long newsp, int *parent_tid, unsigned long tls, int *child_tid)
{
    clone_request args = {};
    // The low byte of the legacy flags is the exit signal: 0x01200011 splits into flags 0x01200000
    // and signal 17.
    args.flags = flags & ~0xfful;
    // The legacy call has one argument for both uses, whereas clone3 has a field for each.
    args.pidfd = parent_tid;
    args.child_tid = child_tid;
    args.parent_tid = parent_tid;
    args.exit_signal = (int)(flags & 0xff);
    // Already the initial stack pointer, so no size is added as clone3_stack_valid does.
    args.stack = newsp;
    args.tls = tls;
    return clone_task_common(&args);
}

// The targets of the full-frame entry stubs.
extern "C" long fork_syscall_frame(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                   unsigned long, pt_regs *)
{
    return fork_syscall();
}

extern "C" long vfork_syscall_frame(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                    unsigned long, pt_regs *)
{
    return vfork_syscall();
}

extern "C" long clone_syscall_frame(unsigned long flags, unsigned long newsp, unsigned long ptid, unsigned long tls,
                                    unsigned long ctid, unsigned long, pt_regs *)
{
    return clone_syscall(flags, newsp, reinterpret_cast<int *>(ptid), tls, reinterpret_cast<int *>(ctid));
}

extern "C" long clone3_syscall_frame(unsigned long uargs, unsigned long size, unsigned long, unsigned long,
                                     unsigned long, unsigned long, pt_regs *)
{
    return clone3_syscall(reinterpret_cast<const void *>(uargs), size);
}

long set_tid_address_syscall(int *tidptr)
{
    task_struct *curr = get_current();
    // Only stores the address; nothing is read or written through it here.
    curr->clear_child_tid = tidptr;
    return task_pid_vnr(curr);
}

constexpr unsigned long UNSHARE_REFUSED = 0x81F8F07Ful;
constexpr unsigned long UNSHARE_ALLOWED = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                          CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
                                          CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWCGROUP |
                                          CLONE_NEWTIME;
// Ties the two masks together: adding a flag to one without adjusting the other stops the build.
static_assert(((~UNSHARE_ALLOWED) & 0xffffffffu) == UNSHARE_REFUSED);

static bool thread_group_alone(const task_struct *t) { return t->signal->nr_threads == 1; }

int unshare_apply(unsigned long flags)
{
    if (flags & CLONE_NEWUSER)
        flags |= CLONE_THREAD | CLONE_FS;
    // The order matters, as each implied flag may imply the next: CLONE_VM alone (0x100) gains
    // CLONE_SIGHAND and then CLONE_THREAD, giving 0x10900.
    if (flags & CLONE_VM)
        flags |= CLONE_SIGHAND;
    if (flags & CLONE_SIGHAND)
        flags |= CLONE_THREAD;
    if (flags & CLONE_NEWNS)
        flags |= CLONE_FS;
    if (flags & UNSHARE_REFUSED)
        return -EINVAL;
    task_struct *curr = get_current();
    // Nothing is copied for these three flags. The request succeeds only if the task already
    // shares none of what they name, which this and the next two tests establish.
    if ((flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_alone(curr))
        return -EINVAL;
    if ((flags & (CLONE_SIGHAND | CLONE_VM)) && atomic_read(&curr->sighand->count) > 1)
        return -EINVAL;
    if ((flags & CLONE_VM) && curr->mm && !current_mm_single_user())
        return -EINVAL;

    // Until the switch these pointers hold prepared copies; after it, new_fs and new_fd hold the
    // old objects to release, or null. The exit labels can thus serve both success and failure.
    fs_struct *new_fs = nullptr;
    files_table *new_fd = nullptr;
    credentials *new_cred = nullptr;
    nsproxy *new_nsproxy = nullptr;
    int err = 0;
    // A sole user already has a private record, so no copy is made.
    if ((flags & CLONE_FS) && curr->fs && curr->fs->users > 1) {
        new_fs = fs_struct_copy(curr->fs);
        if (!new_fs)
            return -ENOMEM;
    }
    if ((flags & CLONE_FILES) && curr->files && atomic_read(&curr->files->count) > 1) {
        new_fd = files_struct_dup(curr->files, 0, &err);
        if (!new_fd)
            goto out_fs;
    }
    err = user_ns_unshare(flags, &new_cred);
    if (err)
        goto out_fd;
    // Runs after the credentials and the fs copy are prepared, because it takes both.
    err = nsproxy_unshare(flags, &new_nsproxy, new_cred, new_fs);
    if (err)
        goto out_cred;
    if (new_fs || new_fd || new_cred || new_nsproxy || (flags & (CLONE_NEWIPC | CLONE_SYSVSEM))) {
        // Undo records name sets of the IPC name space being left.
        if (flags & CLONE_NEWIPC)
            sem_undo_on_exit(curr);
        if (new_nsproxy) {
            nsproxy_switch(curr, new_nsproxy);
            new_nsproxy = nullptr;
        }
        if (new_fs) {
            fs_struct *old = curr->fs;
            spin_lock(&old->lock);
            curr->fs = new_fs;
            // Another sharer may have left since the copy was made, so the count can reach zero
            // here, and then the old record is freed at out_fs. With users going from 2 to 1 the
            // other holder keeps it.
            bool last = --old->users == 0;
            spin_unlock(&old->lock);
            new_fs = last ? old : nullptr;
        }
        if (new_fd) {
            files_table *old = curr->files;
            {
                irq_save_guard irq;
                curr->files = new_fd;
            }
            // Put at out_fd, once interrupts are restored, since dropping the last reference may
            // close files.
            new_fd = old;
        }
        if (new_cred) {
            (void)commit_creds(new_cred);
            // The task owns the credentials now; clearing the pointer keeps out_cred from aborting
            // them.
            new_cred = nullptr;
        }
    }
// The labels fall through, releasing in reverse order of preparation. The success path passes here
// as well, with err at zero.
out_cred:
    if (new_cred)
        abort_creds(new_cred);
out_fd:
    if (new_fd)
        files_struct_put(new_fd);
out_fs:
    if (new_fs)
        fs_struct_free(new_fs);
    return err;
}

long unshare_syscall(unsigned long flags) { return unshare_apply(flags); }

// Gives the task a file table of its own, so that changes made during exec do not reach other
// sharers. With no table or a sole user there is nothing to do, and a failed copy leaves the
// shared table in place.
int files_unshare_for_exec(void)
{
    task_struct *curr = get_current();
    files_table *old = curr->files;
    if (!old || atomic_read(&old->count) == 1)
        return 0;
    int err;
    files_table *copy = files_struct_dup(old, 0, &err);
    if (!copy)
        return err;
    {
        irq_save_guard irq;
        curr->files = copy;
    }
    // Dropped only after the switch, so curr->files does not point at a table whose reference is
    // gone.
    files_struct_put(old);
    return 0;
}
