// io-wq pools: creation, queueing with per-bucket serialisation of hashed
// work, taking and running work, unstalling and the CPU hot-plug hooks.
#include "io-wq.h"
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

// Queues blocking work on one of a pool's two accounts and lets workers take it off again.
// io_wq_node_enqueue lists an item, then wakes an idle worker or may create one;
// io_wq_worker_run_pending is the worker's side, which pulls items through next_work and runs
// them. Hashed items of one bucket sit side by side in the list, with hash_tail naming the last,
// and a bit in the shared busy_map lets one run of a bucket execute at a time. When only busy
// buckets remain, the account is marked stalled and its node waits on the hash queue until a
// bucket is released.
int io_wq_online_state;

namespace {

constexpr u32 GOLDEN_RATIO_32 = 0x61C88647;

void list_add_tail_work(io_wq_work_list *l, io_wq_work *w)
{
    w->next = nullptr;
    if (!l->first)
        l->first = w;
    else
        l->last->next = w;
    l->last = w;
}

void list_add_after(io_wq_work_list *l, io_wq_work *pos, io_wq_work *w)
{
    w->next = pos->next;
    pos->next = w;
    if (l->last == pos)
        l->last = w;
}

// Cuts first..last out of the list; prev is the item before first.
void list_cut(io_wq_work_list *l, io_wq_work *prev, io_wq_work *last)
{
    if (prev)
        prev->next = last->next;
    else
        l->first = last->next;
    if (l->last == last)
        l->last = prev;
}

void hash_wake_waiters(io_wq_hash *hash)
{
    if (waitqueue_active(&hash->wait))
        __wake_up(&hash->wait, TASK_NORMAL, 0, nullptr);
}

// Wakes an idle worker of the account; true when one was asleep.
bool wake_free_worker(io_wq_node *wqe, io_wq_account *acct)
{
    list_head *p = wqe->free_list.next;
    while (p != &wqe->free_list) {
        auto *w = container_of(p, io_wq_worker, free_node);
        p = p->next;
        // Fails once the count is zero: such a worker is inside io_wq_worker_exit but may still be
        // on the list.
        if (!io_wq_worker_get(w))
            continue;
        if (io_wq_acct_of(w) != acct) {
            io_wq_worker_put(w);
            continue;
        }
        const bool woke = io_wq_thread_wake(w->task);
        io_wq_worker_put(w);
        if (woke)
            return true;
    }
    return false;
}

bool match_work(io_wq_work *work, void *data) { return work == data; }

// Wait-queue callback; entry->task holds the node, put there by io_wq_create. The entry leaves the
// queue first so that a stalling account can queue it again, and the stalled bit is cleared before
// the wake, because io_wq_acct_has_work reports no work while it is set.
int hash_wake(wait_entry *entry, unsigned, int, void *)
{
    auto *wqe = static_cast<io_wq_node *>(entry->task);
    list_del_init(&entry->link);
    for (unsigned i = 0; i < 2; i++) {
        io_wq_account *acct = &wqe->acct[i];
        if (test_and_clear_bit(IO_ACCT_STALLED, &acct->flags))
            (void)wake_free_worker(wqe, acct);
    }
    return 1;
}

// Takes the next item the account may run now, or stalls the account.
noinline io_wq_work *get_next_work(io_wq_account *acct, io_wq_node *wqe)
{
    io_wq_hash *hash = wqe->wq->hash;
    io_wq_work *prev = nullptr;
    unsigned stall = ~0u;
    io_wq_work *w = acct->work_list.first;
    while (w) {
        if (!io_wq_is_hashed(w)) {
            list_cut(&acct->work_list, prev, w);
            w->next = nullptr;
            return w;
        }
        const unsigned b = io_wq_bucket(w);
        io_wq_work *tail = wqe->hash_tail[b];
        // Claiming the bucket hands over its whole run, cut out in one go. With A1 A2 B1 listed
        // and bucket A free, the caller gets A1 linked to A2, hash_tail for A becomes null and B1
        // stays. Work for A queued later starts a new run.
        if (!test_and_set_bit(b, &hash->busy_map)) {
            wqe->hash_tail[b] = nullptr;
            list_cut(&acct->work_list, prev, tail);
            tail->next = nullptr;
            return w;
        }
        if (stall == ~0u)
            stall = b;
        // A busy bucket is skipped as a whole by jumping to its tail, so later unhashed items or
        // other buckets can overtake it.
        prev = tail;
        w = tail->next;
    }
    if (stall != ~0u) {
        set_bit(IO_ACCT_STALLED, &acct->flags);
        bool unstall = false;
        {
            irq_save_guard irq;
            if (!wait_entry_queued(&wqe->wait)) {
                list_add(&wqe->wait.link, &hash->wait.entries);
                // The first busy bucket may have been released between the failed claim and the
                // queueing, when this node was not yet there to be woken. Testing again after
                // list_add catches that; otherwise the account could sleep with runnable work.
                if (!test_bit(stall, &hash->busy_map)) {
                    __set_current_state(TASK_RUNNING);
                    list_del_init(&wqe->wait.link);
                    unstall = true;
                }
            }
        }
        if (unstall) {
            clear_bit(IO_ACCT_STALLED, &acct->flags);
            hash_wake_waiters(hash);
        }
    }
    return nullptr;
}

// get_next_work in line for an empty list or an unhashed item at its
// front, the usual answers.
inline io_wq_work *next_work(io_wq_account *acct, io_wq_node *wqe)
{
    io_wq_work_list *const l = &acct->work_list;
    io_wq_work *const w = l->first;
    if (!w)
        return nullptr;
    if (io_wq_is_hashed(w))
        return get_next_work(acct, wqe);
    l->first = w->next;
    if (l->last == w)
        l->last = nullptr;
    w->next = nullptr;
    return w;
}

int cpu_update(unsigned cpu, hlist_node *node, bool online)
{
    io_wq *wq = container_of(node, io_wq, cpuhp_node);
    io_wq_node *wqe = wq->node;
    list_head *p;
    list_for_each(p, &wqe->all_list) {
        auto *w = container_of(p, io_wq_worker, all_node);
        if (!io_wq_worker_get(w))
            continue;
        if (online)
            wqe->cpu_mask |= 1u << cpu;
        else
            wqe->cpu_mask &= ~(1u << cpu);
        io_wq_worker_put(w);
    }
    return 0;
}

int io_wq_cpu_up(unsigned cpu, hlist_node *node) { return cpu_update(cpu, node, true); }
int io_wq_cpu_down(unsigned cpu, hlist_node *node) { return cpu_update(cpu, node, false); }

u32 online_mask() { return 1u; }

} // namespace

bool io_wq_worker_get(io_wq_worker *w) { return refcount_inc_not_zero(&w->ref); }

// Dropping the last reference frees nothing: it completes ref_done, on which io_wq_worker_exit
// waits before it unlinks the worker.
void io_wq_worker_put(io_wq_worker *w)
{
    if (refcount_dec_and_test(&w->ref))
        complete(&w->ref_done);
}

// Counts the pool's own reference and those of workers and creation attempts; the last one dropped
// releases io_wq_finish_exit.
void io_wq_worker_ref_put(io_wq *wq)
{
    if (atomic_dec_and_test(&wq->worker_refs))
        complete(&wq->worker_done);
}

// Runs the item with the cancel flag set instead of dropping it, so do_work and free_work still
// see it. Whatever free_work hands back is cancelled in turn, which takes down the rest of a
// chain.
void io_wq_run_cancel(io_wq_work *work, io_wq *wq)
{
    do {
        work->flags |= work_flag_cancel;
        wq->do_work(work);
        work = wq->free_work(work);
    } while (work);
}

void io_wq_set_hash(io_wq_work *work, u32 key)
{
    // The top five bits of the product give a bucket from 0 to 31. Key 1 gives 0x61C88647 >> 27 =
    // 12, so the flags gain 0x0C000002. The bits are ORed in, so the item must not carry a bucket
    // yet.
    const u32 bucket = (key * GOLDEN_RATIO_32) >> (32 - 5);
    work->flags |= work_flag_hashed | (bucket << IO_WQ_HASH_SHIFT);
}

io_wq *io_wq_create(unsigned bounded, const io_wq_setup *data)
{
    if (WARN_ON_ONCE(!data->free || !data->run))
        return ERR_PTR<io_wq>(-EINVAL);
    if (WARN_ON_ONCE(!bounded))
        return ERR_PTR<io_wq>(-EINVAL);
    auto *wq = static_cast<io_wq *>(kzalloc(sizeof(io_wq), GFP_KERNEL));
    if (!wq)
        return ERR_PTR<io_wq>(-ENOMEM);
    int ret = __cpuhp_state_add_instance(io_wq_online_state, &wq->cpuhp_node, false);
    if (ret) {
        kfree(wq);
        return ERR_PTR<io_wq>(ret);
    }
    refcount_inc(&data->hash->refs);
    wq->hash = data->hash;
    wq->free_work = data->free;
    wq->do_work = data->run;
    auto *wqe = static_cast<io_wq_node *>(kzalloc(sizeof(io_wq_node), GFP_KERNEL));
    if (!wqe) {
        if (refcount_dec_and_test(&wq->hash->refs))
            kfree(wq->hash);
        (void)__cpuhp_state_remove_instance(io_wq_online_state, &wq->cpuhp_node, false);
        kfree(wq);
        return ERR_PTR<io_wq>(-ENOMEM);
    }
    wq->node = wqe;
    wqe->acct[IO_WQ_ACCT_BOUND].max_workers = bounded;
    wqe->acct[IO_WQ_ACCT_UNBOUND].max_workers = task_rlimit(get_current(), RLIMIT_NPROC);
    for (unsigned i = 0; i < 2; i++) {
        wqe->acct[i].index = i;
        atomic_set(&wqe->acct[i].nr_running, 0);
    }
    wqe->node = 0;
    INIT_LIST_HEAD(&wqe->free_list);
    INIT_LIST_HEAD(&wqe->all_list);
    init_wait_entry(&wqe->wait, 0);
    wqe->wait.callback = hash_wake;
    wqe->wait.task = wqe;
    wqe->wq = wq;
    wqe->cpu_mask = online_mask();
    wq->task = data->task;
    get_task_struct(wq->task);
    // The pool's own reference, dropped by io_wq_finish_exit; without it worker_done would
    // complete whenever the last living worker left.
    atomic_set(&wq->worker_refs, 1);
    init_completion(&wq->worker_done);
    return wq;
}

void io_wq_node_enqueue(io_wq_node *wqe, io_wq_work *work)
{
    io_wq *wq = wqe->wq;
    if (io_wq_exiting(wq) || (work->flags & work_flag_cancel)) {
        io_wq_run_cancel(work, wq);
        return;
    }
    io_wq_account *acct = &wqe->acct[(work->flags & work_flag_unbound) ? IO_WQ_ACCT_UNBOUND : IO_WQ_ACCT_BOUND];
    if (!io_wq_is_hashed(work)) {
        list_add_tail_work(&acct->work_list, work);
    } else {
        const unsigned b = io_wq_bucket(work);
        io_wq_work *tail = wqe->hash_tail[b];
        wqe->hash_tail[b] = work;
        if (!tail)
            list_add_tail_work(&acct->work_list, work);
        else
            list_add_after(&acct->work_list, tail, work);
    }
    // The new item may be runnable even if the older ones are blocked, so the stall mark goes and
    // a worker looks again.
    clear_bit(IO_ACCT_STALLED, &acct->flags);
    if (wake_free_worker(wqe, acct))
        return;
    // An awake worker of this account will look at the list after its present work; only
    // concurrent items ask for another worker regardless.
    if (!(work->flags & work_flag_concurrent) && atomic_read(&acct->nr_running))
        return;
    if (!acct->max_workers) {
        // Waiting for a limit that may never come would leave the
        // request pending for ever: it is cancelled instead.
        pr_warn_once("io-wq is not configured for unbound workers");
    } else {
        if (acct->nr_workers >= acct->max_workers)
            return;
        acct->nr_workers++;
        atomic_inc(&acct->nr_running);
        atomic_inc(&wq->worker_refs);
        if (io_wq_create_worker(wq, wqe, acct->index))
            return;
        if (acct->nr_workers)
            return;
    }
    io_wq_cancel_match match = {match_work, work, 0, 0, false};
    io_wq_cancel_pending_account(wqe, acct, &match);
}

void io_wq_enqueue(io_wq *wq, io_wq_work *work) { io_wq_node_enqueue(wq->node, work); }

bool io_wq_notifications_run(io_wq_worker *worker)
{
    task_struct *t = worker->task;
    __set_current_state(TASK_RUNNING);
    task_flag_clear(t, TIF_NOTIFY_SIGNAL_MASK);
    if (t == get_current())
        task_callbacks_run();
    return true;
}

namespace {

// A hashed item ran and its bucket holds no more: the bucket is free again
// and so is the account, and the bucket's waiters are woken. Apart from
// the loop, which then keeps fewer registers for the usual unhashed item.
noinline void hash_bucket_done(io_wq_hash *hash, io_wq_account *acct, u32 flags)
{
    {
        irq_save_guard irq;
        clear_bit(flags >> IO_WQ_HASH_SHIFT, &hash->busy_map);
        clear_bit(IO_ACCT_STALLED, &acct->flags);
    }
    // Comes after the bit is cleared: get_next_work queues its entry first and tests the bit
    // second, so one side sees the other.
    hash_wake_waiters(hash);
}

} // namespace

void io_wq_worker_run_pending(io_wq_worker *worker)
{
    io_wq_account *acct = io_wq_acct_of(worker);
    io_wq_node *wqe = worker->wqe;
    io_wq *wq = wqe->wq;
    const bool kill = io_wq_exiting(wq);
    for (;;) {
        io_wq_work *work = next_work(acct, wqe);
        if (!work)
            return;
        // The worker leaves the idle list with its first item, so wake_free_worker does not pick a
        // busy one.
        if (worker->flags & IO_WORKER_F_FREE) {
            worker->flags &= ~IO_WORKER_F_FREE;
            list_del_init(&worker->free_node);
        }
        do {
            (void)io_wq_flush_notifications(worker);
            // The call only when a switch is due, what it tests first.
            if (need_resched())
                cond_resched();
            // Published for cancel_running_one, and cleared before free_work so that no cancel
            // matches an item that is being released.
            worker->cur_work = work;
            __set_current_state(TASK_RUNNING);
            // Flags and successor are saved now because free_work may release the item.
            const u32 flags = work->flags;
            io_wq_work *next_hashed = io_wq_is_hashed(work) ? work->next : nullptr;
            if (kill && (flags & work_flag_unbound))
                work->flags |= work_flag_cancel;
            wq->do_work(work);
            worker->cur_work = nullptr;
            io_wq_work *linked = wq->free_work(work);
            work = next_hashed;
            // An unhashed follow-up runs here at once if the bucket's run is finished; otherwise
            // it goes back through the queue, as a hashed one does.
            if (!work && linked && !io_wq_is_hashed(linked)) {
                work = linked;
                linked = nullptr;
            }
            if (linked)
                io_wq_node_enqueue(wqe, linked);
            if ((flags & work_flag_hashed) && !next_hashed)
                hash_bucket_done(wq->hash, acct, flags);
        } while (work);
    }
}

int io_wq_set_affinity(io_wq *wq, const u32 *mask)
{
    wq->node->cpu_mask = mask ? *mask : online_mask();
    return 0;
}

int io_wq_set_max_workers(io_wq *wq, int *new_count)
{
    const u32 limit = task_rlimit(get_current(), RLIMIT_NPROC);
    // A negative count turns into a huge unsigned one and is cut to the limit as well. With a
    // limit of 100, {-1, 20} becomes {100, 20}.
    for (unsigned i = 0; i < 2; i++)
        if ((u32)new_count[i] > limit)
            new_count[i] = (int)limit;
    int prev[2];
    for (unsigned i = 0; i < 2; i++) {
        io_wq_account *acct = &wq->node->acct[i];
        prev[i] = (int)acct->max_workers > 0 ? (int)acct->max_workers : 0;
        // Zero leaves the limit as it is, so {0, 0} only reads the old values.
        if (new_count[i])
            acct->max_workers = (u32)new_count[i];
    }
    new_count[0] = prev[0];
    new_count[1] = prev[1];
    return 0;
}

bool io_wq_current_is_worker()
{
    const task_struct *t = get_current();
    return !in_interrupt() && (t->flags & PF_IO_WORKER) && t->io_worker;
}

bool io_wq_current_worker_stopping()
{
    task_struct *t = get_current();
    if (WARN_ON_ONCE(in_interrupt()) || WARN_ON_ONCE(!(t->flags & PF_IO_WORKER)) || WARN_ON_ONCE(!t->io_worker))
        return true;
    return io_wq_exiting(t->io_worker->wqe->wq);
}

int io_wq_init()
{
    // For the dynamic range a positive return is the state number allotted, which the instance
    // calls in io_wq_create and io_wq_finish_exit need.
    const int ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "io-wq/online", io_wq_cpu_up, io_wq_cpu_down);
    if (ret < 0)
        return ret;
    io_wq_online_state = ret;
    return 0;
}

#ifndef MORVU_HOST
static int __init io_wq_startup() { return io_wq_init(); }
subsys_startup_call(io_wq_startup);
#endif
