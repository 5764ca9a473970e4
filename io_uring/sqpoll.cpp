// The SQ-poll thread: an I/O thread of the ring creator's process that
// submits what the program puts in the SQs of its rings, so that it need
// not call enter, and sleeps with SQ flag 0x1 set after its idle time
// without work. Rings of one process may share a thread.
#include "io_uring_internal.h"
#include <morvu/bitops.h>
#include <morvu/clone.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/jiffies.h>
#include <morvu/random_services.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <uapi/errno.h>

namespace {

constexpr u32 DEFAULT_IDLE_MS = 1000;
constexpr unsigned SQD_STOP = 0, SQD_PARK = 1;
// With more than one ring, none may keep the thread to itself.
constexpr u32 SHARED_SUBMIT_CAP = 8;

void set_wakeup_flag(io_uring_ring_context *ctx, bool on)
{
    const u32 f = io_rb_read(ctx->rings, IORING_RB_SQ_FLAGS);
    io_rb_write(ctx->rings, IORING_RB_SQ_FLAGS, on ? f | IORING_SQ_NEED_WAKEUP : f & ~IORING_SQ_NEED_WAKEUP);
}

void set_wakeup_flags(io_sq_data *sqd, bool on)
{
    list_head *p;
    list_for_each(p, &sqd->ctx_list)
    {
        set_wakeup_flag(container_of(p, io_uring_ring_context, sqd_node), on);
    }
}

u32 sq_pending(io_uring_ring_context *ctx)
{
    return io_sq_ready(io_rb_read(ctx->rings, IORING_RB_SQ_TAIL), ctx->cached_sq_head);
}

bool any_pending(io_sq_data *sqd)
{
    list_head *p;
    list_for_each(p, &sqd->ctx_list)
    {
        if (sq_pending(container_of(p, io_uring_ring_context, sqd_node)))
            return true;
    }
    return false;
}

bool should_stop(io_sq_data *sqd)
{
    return test_bit(SQD_STOP, &sqd->state) || (sqd->owner->flags & PF_EXITING);
}

// One pass over the rings; true when one of them submitted something.
bool submit_pass(io_sq_data *sqd)
{
    const bool shared = sqd->ctx_list.next != sqd->ctx_list.prev;
    bool progress = false;
    list_head *p;
    list_for_each(p, &sqd->ctx_list)
    {
        io_uring_ring_context *ctx = container_of(p, io_uring_ring_context, sqd_node);
        u32 n = sq_pending(ctx);
        if ((!n && list_empty(&ctx->iopoll_list)) || (ctx->flags & IORING_SETUP_R_DISABLED) || READ_ONCE(ctx->dead))
            continue;
        if (shared && n > SHARED_SUBMIT_CAP)
            n = SHARED_SUBMIT_CAP;
        if (io_uring_add_tctx(ctx))
            continue;
        mutex_lock(&ctx->uring_lock);
        if (!list_empty(&ctx->iopoll_list)) {
            unsigned nr = 0;
            (void)io_do_iopoll(ctx, &nr, 0);
        }
        if (n)
            progress |= io_submit_sqes(ctx, n) > 0;
        // Polled requests in flight keep the thread polling.
        progress |= !list_empty(&ctx->iopoll_list);
        mutex_unlock(&ctx->uring_lock);
    }
    return progress;
}

int sq_thread(void *data)
{
    auto *sqd = static_cast<io_sq_data *>(data);
    task_struct *t = get_current();
    snprintf(t->comm, sizeof(t->comm), "iou-sqp-%d", sqd->owner->pid);
    t->flags |= PF_NO_SETAFFINITY;
    mutex_lock(&sqd->lock);
    unsigned long deadline = jiffies + sqd->idle;
    while (!should_stop(sqd)) {
        if (test_bit(SQD_PARK, &sqd->state) || signal_pending(t)) {
            // Parked: the parker holds the lock until it unparks.
            mutex_unlock(&sqd->lock);
            bool end = false;
            if (signal_pending(t)) {
                signal_delivery ks;
                end = signal_get_deliverable(&ks) || (t->flags & PF_SIGNALED) || fatal_signal_pending(t);
                if (!end)
                    task_flag_clear(t, TIF_NOTIFY_SIGNAL_MASK);
            }
            cond_resched();
            mutex_lock(&sqd->lock);
            if (end)
                break;
            deadline = jiffies + sqd->idle;
            continue;
        }
        bool progress = submit_pass(sqd);
        progress |= io_run_task_work();
        if (progress || time_before(jiffies, deadline)) {
            if (progress)
                deadline = jiffies + sqd->idle;
            cond_resched();
            if (!progress) {
                mutex_unlock(&sqd->lock);
                (void)schedule_timeout_interruptible(1);
                mutex_lock(&sqd->lock);
            }
            continue;
        }
        wait_entry we;
        init_wait_entry(&we, 0);
        prepare_to_wait(&sqd->wait, &we, TASK_INTERRUPTIBLE);
        if (!io_task_work_pending() && !should_stop(sqd) && !test_bit(SQD_PARK, &sqd->state)) {
            set_wakeup_flags(sqd, true);
            if (!any_pending(sqd)) {
                mutex_unlock(&sqd->lock);
                schedule();
                mutex_lock(&sqd->lock);
            }
            set_wakeup_flags(sqd, false);
        }
        finish_wait(&sqd->wait, &we);
        deadline = jiffies + sqd->idle;
    }
    // Submitters now enter, and learn that the thread is gone. All of its
    // own requests end while the rings are sure to exist.
    set_wakeup_flags(sqd, true);
    WRITE_ONCE(sqd->thread, nullptr);
    io_uring_cancel_on_exit(true);
    mutex_unlock(&sqd->lock);
    complete(&sqd->exited);
    do_exit(0);
}

// Not from the thread itself.
void sqd_park(io_sq_data *sqd)
{
    atomic_inc(&sqd->park_pending);
    set_bit(SQD_PARK, &sqd->state);
    mutex_lock(&sqd->lock);
    if (task_struct *t = READ_ONCE(sqd->thread))
        wake_up_process(t);
}

void sqd_unpark(io_sq_data *sqd)
{
    clear_bit(SQD_PARK, &sqd->state);
    if (atomic_dec_return(&sqd->park_pending))
        set_bit(SQD_PARK, &sqd->state);
    mutex_unlock(&sqd->lock);
}

// The record of the ring behind wq_fd, for a ring of this process to share.
io_sq_data *attach_target(u32 fd, int *err)
{
    file *f = fget(fd);
    if (!f) {
        *err = -ENXIO;
        return nullptr;
    }
    io_sq_data *sqd = nullptr;
    *err = -EINVAL;
    if (io_uring_file_is_ring(f)) {
        io_uring_ring_context *other = ring_of(f);
        if (other->sqd && other->sqd->owner->tgid != get_current()->tgid) {
            *err = -EPERM;
        } else if (other->sqd) {
            sqd = other->sqd;
            *err = 0;
        }
    }
    fput(f);
    return sqd;
}

} // namespace

int io_sq_offload_create(io_uring_ring_context *ctx, const io_uring_params *p)
{
    if ((p->flags & IORING_SETUP_SQ_AFF) && p->sq_thread_cpu != 0)
        return -EINVAL;
    const u32 ms = p->sq_thread_idle ? p->sq_thread_idle : DEFAULT_IDLE_MS;
    ctx->sq_idle = msecs_to_jiffies(ms);
    if (p->flags & IORING_SETUP_ATTACH_WQ) {
        int err;
        io_sq_data *sqd = attach_target(p->wq_fd, &err);
        if (!sqd)
            return err;
        sqd_park(sqd);
        sqd->refs++;
        list_add_tail(&ctx->sqd_node, &sqd->ctx_list);
        if (ctx->sq_idle > sqd->idle)
            sqd->idle = ctx->sq_idle;
        ctx->sqd = sqd;
        sqd_unpark(sqd);
        return 0;
    }
    auto *sqd = static_cast<io_sq_data *>(kzalloc(sizeof(io_sq_data), GFP_KERNEL));
    if (!sqd)
        return -ENOMEM;
    sqd->refs = 1;
    INIT_LIST_HEAD(&sqd->ctx_list);
    list_add_tail(&ctx->sqd_node, &sqd->ctx_list);
    __mutex_init(&sqd->lock, "&sqd->lock");
    atomic_set(&sqd->park_pending, 0);
    sqd->owner = get_current();
    get_task_struct(sqd->owner);
    sqd->idle = ctx->sq_idle;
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

// The ring goes: it leaves its record; the last ring stops the thread and
// frees the record.
void io_sq_thread_finish(io_uring_ring_context *ctx)
{
    io_sq_data *sqd = ctx->sqd;
    if (!sqd)
        return;
    sqd_park(sqd);
    list_del_init(&ctx->sqd_node);
    const bool last = --sqd->refs == 0;
    sqd->idle = 0;
    list_head *p;
    list_for_each(p, &sqd->ctx_list)
    {
        const unsigned long idle = container_of(p, io_uring_ring_context, sqd_node)->sq_idle;
        if (idle > sqd->idle)
            sqd->idle = idle;
    }
    if (last)
        set_bit(SQD_STOP, &sqd->state);
    sqd_unpark(sqd);
    ctx->sqd = nullptr;
    if (!last)
        return;
    if (task_struct *t = READ_ONCE(sqd->thread))
        wake_up_process(t);
    wait_for_completion(&sqd->exited);
    put_task_struct(sqd->owner);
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
