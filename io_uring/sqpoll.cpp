// The SQ-poll thread: an I/O thread of the ring creator's process that
// submits what the program puts in the SQ, so that it need not call enter,
// and sleeps with SQ flag 0x1 set after its idle time without work.
#include "io_uring_internal.h"
#include <morvu/clone.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/random_services.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <uapi/errno.h>

namespace {

constexpr u32 DEFAULT_IDLE_MS = 1000;

void set_wakeup_flag(io_uring_ring_context *ctx, bool on)
{
    const u32 f = io_rb_read(ctx->rings, IORING_RB_SQ_FLAGS);
    io_rb_write(ctx->rings, IORING_RB_SQ_FLAGS, on ? f | IORING_SQ_NEED_WAKEUP : f & ~IORING_SQ_NEED_WAKEUP);
}

bool sq_pending(io_uring_ring_context *ctx)
{
    return io_sq_ready(io_rb_read(ctx->rings, IORING_RB_SQ_TAIL), ctx->cached_sq_head) != 0;
}

bool should_stop(io_sq_data *sqd) { return READ_ONCE(sqd->stop) || (sqd->owner->flags & PF_EXITING); }

int sq_thread(void *data)
{
    auto *sqd = static_cast<io_sq_data *>(data);
    io_uring_ring_context *ctx = sqd->ctx;
    task_struct *t = get_current();
    snprintf(t->comm, sizeof(t->comm), "iou-sqp-%d", sqd->owner->pid);
    t->flags |= PF_NO_SETAFFINITY;
    unsigned long deadline = jiffies + sqd->idle;
    while (!should_stop(sqd)) {
        if (signal_pending(t)) {
            signal_delivery ks;
            if (signal_get_deliverable(&ks) || (t->flags & PF_SIGNALED) || fatal_signal_pending(t))
                break;
            task_flag_clear(t, TIF_NOTIFY_SIGNAL_MASK);
        }
        bool progress = false;
        if (sq_pending(ctx) && !(ctx->flags & IORING_SETUP_R_DISABLED) && !READ_ONCE(ctx->dead)) {
            if (io_uring_add_tctx(ctx) == 0) {
                mutex_lock(&ctx->uring_lock);
                progress = io_submit_sqes(ctx, ctx->sq_entries) > 0;
                mutex_unlock(&ctx->uring_lock);
            }
        }
        progress |= io_run_task_work();
        if (progress || time_before(jiffies, deadline)) {
            if (progress)
                deadline = jiffies + sqd->idle;
            cond_resched();
            if (!progress)
                (void)schedule_timeout_interruptible(1);
            continue;
        }
        wait_entry we;
        init_wait_entry(&we, 0);
        prepare_to_wait(&sqd->wait, &we, TASK_INTERRUPTIBLE);
        if (!io_task_work_pending() && !should_stop(sqd)) {
            set_wakeup_flag(ctx, true);
            if (!sq_pending(ctx))
                schedule();
            set_wakeup_flag(ctx, false);
        }
        finish_wait(&sqd->wait, &we);
        deadline = jiffies + sqd->idle;
    }
    // Submitters now enter, and learn that the thread is gone. Its own
    // requests end while the ring is sure to exist.
    set_wakeup_flag(ctx, true);
    WRITE_ONCE(sqd->thread, nullptr);
    io_uring_cancel_on_exit(false);
    complete(&sqd->exited);
    do_exit(0);
}

} // namespace

int io_sq_offload_create(io_uring_ring_context *ctx, const io_uring_params *p)
{
    if ((p->flags & IORING_SETUP_SQ_AFF) && p->sq_thread_cpu != 0)
        return -EINVAL;
    auto *sqd = static_cast<io_sq_data *>(kzalloc(sizeof(io_sq_data), GFP_KERNEL));
    if (!sqd)
        return -ENOMEM;
    sqd->ctx = ctx;
    sqd->owner = get_current();
    get_task_struct(sqd->owner);
    const u32 ms = p->sq_thread_idle ? p->sq_thread_idle : DEFAULT_IDLE_MS;
    sqd->idle = msecs_to_jiffies(ms);
    init_waitqueue_head(&sqd->wait);
    init_completion(&sqd->exited);
    task_struct *t = io_worker_task_spawn(sq_thread, sqd, -1);
    if (IS_ERR(t)) {
        put_task_struct(sqd->owner);
        kfree(sqd);
        return (int)PTR_ERR(t);
    }
    sqd->thread = t;
    ctx->sqd = sqd;
    sched_new_task_wake(t);
    return 0;
}

// The ring goes: the thread stops and the record is freed.
void io_sq_thread_finish(io_uring_ring_context *ctx)
{
    io_sq_data *sqd = ctx->sqd;
    if (!sqd)
        return;
    WRITE_ONCE(sqd->stop, true);
    if (task_struct *t = READ_ONCE(sqd->thread))
        wake_up_process(t);
    wait_for_completion(&sqd->exited);
    put_task_struct(sqd->owner);
    ctx->sqd = nullptr;
    kfree(sqd);
}

// enter on an SQ-poll ring: wake the thread, or report that it is gone.
int io_sq_enter(io_uring_ring_context *ctx, u32 flags)
{
    io_sq_data *sqd = ctx->sqd;
    task_struct *t = READ_ONCE(sqd->thread);
    if (!t)
        return -EOWNERDEAD;
    if (flags & IORING_ENTER_SQ_WAKEUP)
        __wake_up(&sqd->wait, TASK_NORMAL, 0, nullptr);
    return 0;
}

// The creator ends: the threads of the rings it made stop with it.
void io_sq_owner_exit(task_struct *t)
{
    io_uring_task *tctx = t->io_uring;
    if (!tctx)
        return;
    list_head *p;
    list_for_each(p, &tctx->nodes) {
        io_uring_ring_context *ctx = container_of(p, io_tctx_node, task_node)->ctx;
        if (ctx->sqd && ctx->sqd->owner == t)
            __wake_up(&ctx->sqd->wait, TASK_NORMAL, 0, nullptr);
    }
}
