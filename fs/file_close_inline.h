// The close of a plain file's descriptor, in line where the close call
// takes it; file_table.cpp holds the calls and the deferred release.
#pragma once
#include <morvu/compiler.h>
#include <morvu/fs.h>
#include <morvu/preempt.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/stat.h>
#include <morvu/task_work_push.h>

// The final release on the task's way back to user mode, and in a worker.
void task_fput_run(callback_head *cb);
void delayed_fput_queue(file *f);
// A close with something to do before the drop: the file's flush, the
// owner's directory notices and locks.
int filp_close_with_steps(file *f, void *owner);

// The release link serves the lock-free list and the task callback in turn.
inline callback_head *release_callback(file *f) { return reinterpret_cast<callback_head *>(&f->f_release_link); }

// The last drop of a close, and fput_refs.
__always_inline void fput_refs_inline(file *f, unsigned refs)
{
    // Ordered as a full barrier each side, which on the one processor of the
    // kernel build is the compiler's alone.
    smp_mb();
    const int left = __atomic_sub_fetch(&f->f_refcnt.counter, (int)refs, __ATOMIC_RELAXED);
    smp_mb();
    if (left != 0)
        return;
    // An exiting task still takes the callback: its exit runs the callbacks
    // before the parent can reap it, so its locks go with it; the queueing
    // fails once they have run. The callback needs no signal, only the
    // notice on the way back to user mode.
    task_struct *t = get_current();
    if (likely(!in_interrupt()) && likely(!(t->flags & PF_KTHREAD))) {
        callback_head *cb = release_callback(f);
        cb->func = task_fput_run;
        if (likely(!task_callback_push(t, cb))) {
            task_flag_set(t, TIF_NOTIFY_RESUME_MASK);
            return;
        }
    }
    delayed_fput_queue(f);
}

// filp_close: a plain file (no flush, no directory notices, no locks) is
// only dropped.
__always_inline int filp_close_inline(file *f, void *owner)
{
    if (unlikely(!atomic_read(&f->f_refcnt))) {
        pr_err("VFS: Close: file count is 0\n");
        return 0;
    }
    const inode *in = file_inode(f);
    if (unlikely(f->f_ops && f->f_ops->flush) ||
        (!(f->f_modebits & fm_path) && in && (S_ISDIR(in->i_mode) || smp_load_acquire(&in->i_flctx))))
        return filp_close_with_steps(f, owner);
    fput_refs_inline(f, 1);
    return 0;
}
