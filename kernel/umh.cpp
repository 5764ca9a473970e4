// User-mode helpers: requests run from the unbound workqueue, whose worker
// starts a kernel thread that drops to limited credentials and executes
// the program. Ownership of a request passes through its completion
// pointer, so exactly one side frees it.
#include <morvu/atomic.h>
#include <morvu/binfmts.h>
#include <morvu/completion.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/fs_struct.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/pid.h>
#include <morvu/pid_wait.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/timer.h>
#include <morvu/umh.h>
#include <morvu/wait.h>

namespace {

// Starts user programs on behalf of kernel code. A request built by call_usermodehelper_setup goes
// through call_usermodehelper_exec to the workqueue, where umh_exec_work starts a thread that
// executes the program. The caller can leave at once, wait until the program has been loaded, or
// wait until it exits. umh_disable_depth, written under umh_sem, turns requests away, and
// umh_running_count lets usermode_helpers_disable wait for calls still in progress.
constexpr u64 CLONE_PARENT_FLAG = 0x8000;
constexpr int SIGCHLD_NR = 17;

DECLARE_RWSEM(umh_sem);
// 0 lets helpers run. It starts at 2, so requests get -EBUSY until usermode_helpers_enable(0). At
// 2 usermodehelper_read_trylock gives up with -EAGAIN; at other nonzero values it sleeps.
int umh_disable_depth = 2;
DECLARE_WAIT_QUEUE_HEAD(umh_disable_waitq);
atomic_t umh_running_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(umh_running_waitq);

void umh_free(umh_request *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// A non-null pointer means a waiter is still there and will free info, so info must not be touched
// after complete(). Null means that nobody waits or that a killed waiter has left, and the request
// is freed here.
void umh_complete_or_free(umh_request *info)
{
    completion_event *comp = __atomic_exchange_n(&info->complete, nullptr, __ATOMIC_SEQ_CST);
    if (comp)
        complete(comp);
    else
        umh_free(info);
}

int umh_exec_thread(void *data)
{
    auto *info = static_cast<umh_request *>(data);
    task_struct *self = get_current();
    {
        irq_save_guard g;
        signal_handlers_reset(self, true);
    }
    if (self->fs)
        self->fs->umask = 022;
    set_user_nice(self, 0);
    int retval = -ENOMEM;
    credentials *new_cred = prepare_kernel_cred(self);
    if (new_cred) {
        // Each set is joined from two 32-bit words, low word first, and masked, so the limits can
        // take capabilities away but not add any.
        u64 bset = ((u64)new_cred->cap_bset.word[1] << 32 | new_cred->cap_bset.word[0]) & umh_bset;
        u64 inh = ((u64)new_cred->cap_inheritable.word[1] << 32 | new_cred->cap_inheritable.word[0]) &
                  umh_inheritable;
        new_cred->cap_bset = {{(u32)bset, (u32)(bset >> 32)}};
        new_cred->cap_inheritable = {{(u32)inh, (u32)(inh >> 32)}};
        retval = info->init ? info->init(info, new_cred) : 0;
        if (retval) {
            abort_creds(new_cred);
        } else {
            (void)commit_creds(new_cred);
            retval = kernel_exec_program(info->path, const_cast<const char *const *>(info->argv),
                                         const_cast<const char *const *>(info->envp));
        }
    }
    // Stored before the completion, because the waiter reads it as soon as it wakes.
    info->retval = retval;
    // With UMH_WAIT_PROC the worker still uses info after this thread exits, so the worker does
    // the completing.
    if (!(info->wait & UMH_WAIT_PROC))
        umh_complete_or_free(info);
    // On success the thread returns to user mode as the program.
    if (!retval)
        return 0;
    // Exit status 0 keeps umh_exec_work from overwriting the error already stored in info->retval.
    do_exit(0);
}

void umh_exec_work(work_item *work)
{
    umh_request *info = container_of(work, umh_request, work);
    if (info->wait & UMH_WAIT_PROC) {
        // The worker collects the thread's exit itself.
        kernel_sigaction(SIGCHLD_NR, SIG_DFL);
        int pid = start_kernel_thread_fn(umh_exec_thread, info, SIGCHLD_NR);
        if (pid < 0) {
            info->retval = pid;
        } else {
            int status = 0;
            pid_object *p = find_get_pid(pid);
            (void)wait_for_pid_exit(p, &status);
            put_pid(p);
            if (status)
                info->retval = status;
        }
        kernel_sigaction(SIGCHLD_NR, SIG_IGN);
        umh_complete_or_free(info);
        return;
    }
    int pid = start_kernel_thread_fn(umh_exec_thread, info, CLONE_PARENT_FLAG | SIGCHLD_NR);
    if (pid < 0) {
        info->retval = pid;
        umh_complete_or_free(info);
    }
}

void running_count_drop()
{
    if (atomic_dec_and_test(&umh_running_count))
        wake_up_all(&umh_running_waitq);
}

} // namespace

// Only the pointers are stored, so path, argv and envp must stay valid until the program has been
// executed; cleanup is the place to release them.
umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp,
                                       int (*init)(umh_request *, credentials *),
                                       void (*cleanup)(umh_request *), void *data)
{
    auto *info = static_cast<umh_request *>(kzalloc(sizeof(umh_request), gfp));
    if (!info)
        return nullptr;
    INIT_WORK(&info->work, umh_exec_work);
    info->path = path;
    info->argv = argv;
    info->envp = envp;
    info->init = init;
    info->cleanup = cleanup;
    info->data = data;
    return info;
}

// Consumes info on every path, errors included, so the caller must not use it afterwards.
int call_usermodehelper_exec(umh_request *info, int wait)
{
    if (!info->path) {
        umh_free(info);
        return -EINVAL;
    }
    // Counted before the depth is tested: usermode_helpers_disable sets the depth first and then
    // reads the count, so a call that slips past the test is waited for.
    atomic_inc(&umh_running_count);
    int retval = 0;
    DECLARE_COMPLETION(done);
    if (READ_ONCE(umh_disable_depth)) {
        umh_free(info);
        retval = -EBUSY;
        goto out;
    }
    // An empty path switches a helper off.
    if (!info->path[0]) {
        umh_free(info);
        goto out;
    }
    info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
    info->wait = wait;
    queue_work(system_unbound_wq, &info->work);
    if (wait == UMH_NO_WAIT)
        goto out;
    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // Killed: whoever takes the pointer first owns the request.
        if (__atomic_exchange_n(&info->complete, nullptr, __ATOMIC_SEQ_CST))
            goto out;
        // The other side took the pointer first and will complete done, which lives on this stack,
        // so the function cannot return yet. The request's own result then replaces the kill
        // error.
        wait_for_completion(&done);
    } else {
        wait_for_completion(&done);
    }
wait_done:
    retval = info->retval;
    umh_free(info);
out:
    running_count_drop();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp = wait == UMH_NO_WAIT ? GFP_ATOMIC : GFP_KERNEL;
    umh_request *info = call_usermodehelper_setup(path, argv, envp, gfp, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock()
{
    wait_entry w;
    init_wait_entry(&w, 0);
    int ret = 0;
    down_read(&umh_sem);
    for (;;) {
        // Queued before the test, so a wake-up between the test and schedule() is not lost.
        prepare_to_wait(&umh_disable_waitq, &w, TASK_INTERRUPTIBLE);
        if (!umh_disable_depth)
            break;
        if (umh_disable_depth == 2)
            ret = -EAGAIN;
        up_read(&umh_sem);
        if (ret)
            break;
        schedule();
        down_read(&umh_sem);
    }
    finish_wait(&umh_disable_waitq, &w);
    return ret;
}

// For a positive timeout, a positive result is the time left and means umh_sem is held for
// reading; 0 means time ran out and the lock is not held.
long usermodehelper_read_lock_wait(long timeout)
{
    if (timeout < 0)
        return -EINVAL;
    wait_entry w;
    init_wait_entry(&w, 0);
    down_read(&umh_sem);
    for (;;) {
        prepare_to_wait(&umh_disable_waitq, &w, TASK_UNINTERRUPTIBLE);
        if (!umh_disable_depth)
            break;
        up_read(&umh_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umh_sem);
    }
    finish_wait(&umh_disable_waitq, &w);
    return timeout;
}

void usermodehelper_read_unlock() { up_read(&umh_sem); }

void usermode_helpers_enable(int depth)
{
    down_write(&umh_sem);
    umh_disable_depth = depth;
    wake_up_all(&umh_disable_waitq);
    up_write(&umh_sem);
}

int usermode_helpers_disable(int depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umh_sem);
    umh_disable_depth = depth;
    up_write(&umh_sem);
    // Requests accepted before the switch may still be starting.
    wait_entry w;
    init_wait_entry(&w, 0);
    long left = 5 * HZ;
    for (;;) {
        prepare_to_wait(&umh_running_waitq, &w, TASK_UNINTERRUPTIBLE);
        if (!atomic_read(&umh_running_count) || !left)
            break;
        left = schedule_timeout(left);
    }
    finish_wait(&umh_running_waitq, &w);
    // Read again, since the count may have drained just as the time ran out. If it has not,
    // helpers are switched back on and the caller gets -EAGAIN.
    if (!atomic_read(&umh_running_count))
        return 0;
    usermode_helpers_enable(0);
    return -EAGAIN;
}
