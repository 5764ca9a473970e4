// process_madvise: reclaim advice for another process's ranges, named by a
// process descriptor and gated by tracing access and CAP_SYS_NICE.
#include <morvu/mm.h>
#include <morvu/mmap.h>
#include <morvu/mman.h>
#include <morvu/mm_types.h>
#include <morvu/task_mm.h>
#include <morvu/sched.h>
#include <morvu/pidfd.h>
#include <morvu/pid.h>
#include <morvu/uio.h>
#include <morvu/cred.h>
#include <morvu/slab.h>
#include <morvu/ptrace.h>
#include <morvu/err.h>
#include <morvu/errno.h>

// Imports the caller's range vector, resolves the descriptor to a task and its memory map, checks
// access, and runs madvise_apply on each range in turn. References are taken in the order pid,
// task, mm, and the labels at the end drop them in reverse, so each failure jumps to the label for
// what it already holds.
long sys_process_madvise(int pidfd, const iovec __user *vec, unsigned long vlen, int advice, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    iovec fast[8];
    iovec *iov = fast;
    iov_iter iter;
    ssize_t ret = import_iovec(ITER_DEST, vec, static_cast<unsigned>(vlen), 8, &iov, &iter);
    if (ret < 0)
        return ret;
    unsigned int f_flags;
    pid_object *pid = pidfd_to_pid(static_cast<unsigned>(pidfd), &f_flags);
    if (IS_ERR(pid)) {
        kfree(iov);
        return PTR_ERR(pid);
    }
    task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    mm_struct *mm = nullptr;
    // Set before the first goto, because C++ forbids jumping over an initialization.
    size_t total = iov_iter_count(&iter), left = total;
    if (!task) {
        ret = -ESRCH;
        goto release_pid;
    }
    // Only the advice that reclaims may reach another process.
    if (advice != ADVICE_COLD && advice != ADVICE_PAGE_OUT) {
        ret = -EINVAL;
        goto release_task;
    }
    mm = task_mm_get_checked(task, PTRACE_MODE_READ_FSCREDS);
    if (IS_ERR_OR_NULL(mm)) {
        ret = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
        goto release_task;
    }
    if (!capable(CAP_SYS_NICE)) {
        ret = -EPERM;
        goto release_mm;
    }
    ret = 0;
    for (unsigned long i = 0; i < iter.nr_segs; i++) {
        const unsigned long base = reinterpret_cast<unsigned long>(iter.iov[i].base);
        const size_t len = iter.iov[i].len;
        // madvise_apply does not check alignment, so it is done here.
        if (base & ~PAGE_MASK) {
            ret = -EINVAL;
            break;
        }
        ret = madvise_apply(mm, base, len, advice);
        if (ret < 0)
            break;
        left -= len;
    }
    // Progress outranks an error: with three 4096-byte ranges and a failure on the second, the
    // result is 4096. The error shows only when no bytes were advised.
    if (left != total)
        ret = static_cast<ssize_t>(total - left);
release_mm:
    mmput(mm);
release_task:
    put_task_struct(task);
release_pid:
    put_pid(pid);
    kfree(iov);
    return ret;
}
