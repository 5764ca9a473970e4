// The collector thread: its wake-up rules, and the thread that runs a
// pass whenever there is work, woken by SIGHUP, stopped by SIGSTOP until
// SIGCONT and ended by SIGKILL.
#include "nodelist.h"
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/kthread.h>
#include <morvu/mtd/mtd.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/timer.h>

// Returns 1 as soon as one reason for a pass is found. The cheap list and counter tests come
// first, and the walk over the very dirty blocks runs last. Both the thread and
// jffs2_gc_should_run use it, so the sleeper and its waker apply the same rules.
int jffs2_gc_wake_needed(jffs2_mount_info *c)
{
    if (!list_empty(&c->erase_done_list) || !list_empty(&c->erase_queue_list))
        return 1;
    if (c->unchecked_size)
        return 1;
    // Whole blocks counted as erasing are taken out of the dirt. With 64K sectors, 200K dirty, 64K
    // erasing and two erasing blocks, 200 + 64 - 128 leaves 136K.
    u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
    // Blocks being erased count as free here, since they soon will be. Being short of blocks is
    // not enough: the dirt must also exceed the floor.
    if (c->nr_free_blocks + c->nr_erasing_blocks < c->gc_trigger_free_blocks && dirty > c->no_space_dirt_floor)
        return 1;
    u32 nr_very_dirty = 0;
    for (list_head *p = c->very_dirty_list.next; p != &c->very_dirty_list; p = p->next)
        nr_very_dirty++;
    return nr_very_dirty >= c->gc_trigger_very_dirty_blocks ? 1 : 0;
}

void jffs2_gc_should_run(jffs2_mount_info *c)
{
    // gc_task is null before the thread has started and after it has ended, and then no signal is
    // sent.
    if (c->gc_task && jffs2_gc_wake_needed(c))
        send_sig(SIGHUP, c->gc_task, 1);
}

namespace {

void set_hup_blocked(bool blocked)
{
    sigset64 hup = sigbit(SIGHUP);
    // 0 blocks, 1 unblocks.
    (void)sigprocmask(blocked ? 0 : 1, &hup, nullptr);
}

// Stopped as any task is: SIGCONT clears the dequeued mark (and so keeps
// a late stop from sleeping) and wakes us; SIGKILL wakes us too.
void stop_until_continued(task_struct *self)
{
    for (;;) {
        {
            irq_save_guard irq;
            if (!(self->jobctl & JOBCTL_STOP_DEQUEUED) || fatal_signal_pending(self))
                return;
            // The state changes in the same guarded section as the test, so a wake-up arriving
            // before schedule() makes the task runnable again and is not lost.
            set_current_state(TASK_WAKEKILL | __TASK_STOPPED);
        }
        schedule();
    }
}

int jffs2_garbage_collect_thread(void *data)
{
    auto *c = static_cast<jffs2_mount_info *>(data);
    task_struct *self = get_current();
    // A kernel thread ignores signals by default, so each one it handles must be enabled before
    // gc_task lets others send them.
    kernel_sigaction(SIGKILL, SIG_KTHREAD);
    kernel_sigaction(SIGSTOP, SIG_KTHREAD);
    kernel_sigaction(SIGHUP, SIG_KTHREAD);
    c->gc_task = self;
    complete(&c->gc_start);
    set_user_nice(self, 10);

    for (;;) {
        set_hup_blocked(false);
        if (!jffs2_gc_wake_needed(c)) {
            // The state is set before the signal test. A SIGHUP sent after the check above is
            // either seen as pending or ends the sleep.
            set_current_state(TASK_INTERRUPTIBLE);
            if (!signal_pending(self) && !kthread_should_stop())
                schedule();
            set_current_state(TASK_RUNNING);
        }
        // A little batching of the triggers.
        schedule_timeout_interruptible((long)msecs_to_jiffies(50));
        if (kthread_should_stop())
            break;
        bool killed = false;
        while (signal_pending(self)) {
            kernel_siginfo info;
            int sig;
            {
                irq_save_guard irq;
                sig = dequeue_signal(self, self->blocked, &info);
            }
            // The pending mark can be set with no signal left to take; without this exit the loop
            // would spin.
            if (!sig)
                break;
            // A wake-up needs nothing more; other signals are dropped.
            if (sig == SIGKILL)
                killed = true;
            else if (sig == SIGSTOP)
                stop_until_continued(self);
        }
        if (killed)
            break;
        // A SIGHUP sent during the pass stays pending and does not interrupt its sleeps.
        // Unblocking it at the top of the loop then cuts the next sleep short. SIGKILL stays
        // deliverable.
        set_hup_blocked(true);
        if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
            printk(KERN_NOTICE "No space for garbage collection. Aborting GC thread\n");
            break;
        }
    }
    // Cleared before gc_exit completes, so a caller returning from jffs2_gc_thread_stop may start
    // a new thread without hitting the BUG_ON.
    c->gc_task = nullptr;
    complete(&c->gc_exit);
    return 0;
}

} // namespace

int jffs2_gc_thread_start(jffs2_mount_info *c)
{
    BUG_ON(c->gc_task);
    init_completion(&c->gc_start);
    init_completion(&c->gc_exit);
    task_struct *tsk = kthread_create(jffs2_garbage_collect_thread, c, "jffs2_gcd_mtd%d", c->mtd->index);
    if (IS_ERR(tsk)) {
        printk(KERN_WARNING "fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
        complete(&c->gc_exit);
        return (int)PTR_ERR(tsk);
    }
    // kthread_create leaves the thread asleep. The wait that follows returns once gc_task is set,
    // so a later stop finds the thread.
    wake_up_process(tsk);
    wait_for_completion(&c->gc_start);
    return task_pid_nr(tsk);
}

void jffs2_gc_thread_stop(jffs2_mount_info *c)
{
    if (c->gc_task) {
        send_sig(SIGKILL, c->gc_task, 1);
        wait_for_completion(&c->gc_exit);
    }
}
