// io-wq workers: creation (directly or through the owner task), the
// running count the scheduler hooks keep, a worker's exit, cancellation and
// pool shutdown. The thread body is in io-wq_thread.cpp.
#include "io-wq.h"
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/cpuhotplug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

// Keeps an account supplied with threads and takes them down again. A worker that blocks gives up
// its share of nr_running, and if it was the last one with work waiting, a request embedded in it
// is queued as a callback on the owner task, which then spawns the thread. An attempt carries a
// count in nr_running and a reference in worker_refs, handed along until a thread takes them over
// or the attempt ends. Cancellation tries queued items first, then signals running workers. For
// shutdown, io_wq_begin_exit must precede io_wq_finish_exit, which waits for worker_refs to reach
// zero before freeing.
constexpr unsigned long CREATE_PENDING = 0;

void create_worker_task_cb(callback_head *cb);
void retry_worker_task_cb(callback_head *cb);
void retry_worker_work(work_item *work);

bool retryable(long err)
{
    if (err != -EAGAIN && err != -ERESTARTSYS && err != -ERESTARTNOINTR && err != -ERESTARTNOHAND)
        return false;
    return !fatal_signal_pending(get_current());
}

void free_worker_rcu(rcu_callback_node *node) { kfree(container_of(node, io_wq_worker, rcu)); }

// Everything is linked and flagged before the thread runs, because the scheduler hooks reach the
// worker through t->io_worker and worker_main relies on IO_WORKER_F_FREE to tell whether it is on
// the idle list already.
void worker_start(io_wq_node *wqe, io_wq_worker *worker, task_struct *t)
{
    t->io_worker = worker;
    worker->task = t;
    t->flags |= PF_NO_SETAFFINITY;
    list_add(&worker->free_node, &wqe->free_list);
    list_add_tail(&worker->all_node, &wqe->all_list);
    worker->flags |= IO_WORKER_F_FREE;
    io_wq_thread_start(t);
}

void cancel_all_pending(io_wq_node *wqe, io_wq_account *acct)
{
    io_wq_cancel_match match = {[](io_wq_work *, void *) { return true; }, nullptr, 0, 0, true};
    // A pass that removed something is followed by another, so items queued while cancelled ones
    // ran are caught too.
    do {
        match.nr_pending = 0;
        io_wq_cancel_pending_account(wqe, acct, &match);
    } while (match.nr_pending);
}

// The caller has already raised nr_running and worker_refs for the thread to come. True means the
// queued callback now answers for them; false means both were given back here.
bool queue_worker_creation(io_wq_worker *worker, io_wq_account *acct, void (*func)(callback_head *))
{
    io_wq *wq = worker->wqe->wq;
    if (!io_wq_exiting(wq) && io_wq_worker_get(worker)) {
        // create_work is a single node, so only one request per worker may be outstanding. The
        // plain test first spares the atomic write when one is.
        if (!test_bit(CREATE_PENDING, &worker->create_state) && !test_and_set_bit(CREATE_PENDING, &worker->create_state)) {
            // Holds the pool while the callback is queued: the owner may run it at once and drop
            // the caller's reference before io_wq_exiting is read again below.
            atomic_inc(&wq->worker_refs);
            worker->create_work.func = func;
            worker->create_index = (int)acct->index;
            if (!task_callback_queue(wq->task, &worker->create_work, TWA_SIGNAL)) {
                // The pool may have begun exiting after the test above.
                if (io_wq_exiting(wq))
                    io_wq_cancel_creations(wq);
                io_wq_worker_ref_put(wq);
                return true;
            }
            io_wq_worker_ref_put(wq);
            clear_bit(CREATE_PENDING, &worker->create_state);
        }
        io_wq_worker_put(worker);
    }
    atomic_dec(&acct->nr_running);
    io_wq_worker_ref_put(wq);
    return false;
}

void create_worker_task_cb(callback_head *cb)
{
    io_wq_worker *worker = container_of(cb, io_wq_worker, create_work);
    io_wq *wq = worker->wqe->wq;
    io_wq_account *acct = &worker->wqe->acct[worker->create_index];
    // The limit is tested here, not when the request was queued. With max_workers 4, a count of 3
    // goes to 4 and spawns, while a count of 4 gives back what the requester took.
    if (acct->nr_workers < acct->max_workers) {
        acct->nr_workers++;
        (void)io_wq_create_worker(wq, worker->wqe, acct->index);
    } else {
        atomic_dec(&acct->nr_running);
        io_wq_worker_ref_put(wq);
    }
    // The reference goes last, for without it the worker could finish exiting and be freed under
    // the clear_bit.
    clear_bit(CREATE_PENDING, &worker->create_state);
    io_wq_worker_put(worker);
}

// A creation that failed for good: what the account would have run is
// cancelled if it has no worker left.
void creation_failed(io_wq_worker *worker, io_wq_account *acct)
{
    io_wq_node *wqe = worker->wqe;
    io_wq *wq = wqe->wq;
    atomic_dec(&acct->nr_running);
    acct->nr_workers--;
    if (!acct->nr_workers)
        cancel_all_pending(wqe, acct);
    io_wq_worker_ref_put(wq);
    kfree(worker);
}

// Here the worker is the one still to be started, not a live one as in create_worker_task_cb.
void retry_worker_task_cb(callback_head *cb)
{
    io_wq_worker *worker = container_of(cb, io_wq_worker, create_work);
    io_wq_node *wqe = worker->wqe;
    io_wq_account *acct = &wqe->acct[worker->create_index];
    clear_bit(CREATE_PENDING, &worker->create_state);
    task_struct *t = io_wq_thread_spawn(worker, wqe->node);
    if (!IS_ERR(t)) {
        io_wq_worker_put(worker);
        worker_start(wqe, worker, t);
        return;
    }
    if (retryable(PTR_ERR(t))) {
        io_wq_worker_put(worker);
        INIT_WORK(&worker->work, retry_worker_work);
        queue_work(system_wq, &worker->work);
        return;
    }
    creation_failed(worker, acct);
}

void retry_worker_work(work_item *work)
{
    io_wq_worker *worker = container_of(work, io_wq_worker, work);
    io_wq_account *acct = &worker->wqe->acct[(worker->flags & IO_WORKER_F_BOUND) ? 0 : 1];
    if (!queue_worker_creation(worker, acct, retry_worker_task_cb))
        kfree(worker);
}

void creation_cancelled(io_wq_worker *worker)
{
    io_wq_account *acct = &worker->wqe->acct[worker->create_index];
    atomic_dec(&acct->nr_running);
    acct->nr_workers--;
    io_wq_worker_ref_put(worker->wqe->wq);
    clear_bit(CREATE_PENDING, &worker->create_state);
    io_wq_worker_put(worker);
}

bool matches_pool_creation(callback_head *cb, void *data)
{
    if (cb->func != create_worker_task_cb && cb->func != retry_worker_task_cb)
        return false;
    return container_of(cb, io_wq_worker, create_work)->wqe->wq == data;
}

bool matches_worker_creation(callback_head *cb, void *data)
{
    return cb->func == create_worker_task_cb && container_of(cb, io_wq_worker, create_work) == data;
}

bool cancel_pending_one(io_wq_node *wqe, io_wq_account *acct, io_wq_cancel_match *match)
{
    io_wq_work *prev = nullptr;
    for (io_wq_work *w = acct->work_list.first; w; prev = w, w = w->next) {
        if (!match->fn(w, match->data))
            continue;
        if (io_wq_is_hashed(w)) {
            const unsigned b = io_wq_bucket(w);
            // Relies on a bucket's items being adjacent. If A1 A2 are queued and A2 goes, A1
            // becomes the tail; if A1 goes, the tail stays A2; if the last one goes, the tail
            // becomes null and the next enqueue starts a new run.
            if (wqe->hash_tail[b] == w)
                wqe->hash_tail[b] = prev && io_wq_is_hashed(prev) && io_wq_bucket(prev) == b ? prev : nullptr;
        }
        if (prev)
            prev->next = w->next;
        else
            acct->work_list.first = w->next;
        if (acct->work_list.last == w)
            acct->work_list.last = prev;
        w->next = nullptr;
        // The item is fully unlinked by now, as running it may queue further work on this same
        // list. For that reason the walk ends here and a caller that wants more starts over.
        io_wq_run_cancel(w, wqe->wq);
        match->nr_pending++;
        return true;
    }
    return false;
}

bool cancel_running_one(io_wq_worker *worker, io_wq_cancel_match *match)
{
    io_wq_work *w = READ_ONCE(worker->cur_work);
    if (!w || !match->fn(w, match->data))
        return false;
    task_struct *t = worker->task;
    if (!task_flag_test(t, TIF_NOTIFY_SIGNAL_MASK)) {
        task_flag_set(t, TIF_NOTIFY_SIGNAL_MASK);
        (void)io_wq_thread_wake(t);
    }
    match->nr_running++;
    return true;
}

} // namespace

bool io_wq_create_worker(io_wq *wq, io_wq_node *wqe, unsigned index)
{
    io_wq_account *acct = &wqe->acct[index];
    __set_current_state(TASK_RUNNING);
    auto *worker = static_cast<io_wq_worker *>(kzalloc(sizeof(io_wq_worker), GFP_KERNEL));
    if (!worker) {
    fail:
        atomic_dec(&acct->nr_running);
        acct->nr_workers--;
        io_wq_worker_ref_put(wq);
        return false;
    }
    refcount_set(&worker->ref, 1);
    worker->wqe = wqe;
    init_completion(&worker->ref_done);
    INIT_LIST_HEAD(&worker->free_node);
    INIT_LIST_HEAD(&worker->all_node);
    if (index == IO_WQ_ACCT_BOUND)
        worker->flags |= IO_WORKER_F_BOUND;
    task_struct *t = io_wq_thread_spawn(worker, wqe->node);
    if (!IS_ERR(t)) {
        worker_start(wqe, worker, t);
        return true;
    }
    // True here says that an attempt is still going on, not that a thread exists; the counts stay
    // taken.
    if (retryable(PTR_ERR(t))) {
        worker->create_index = (int)index;
        INIT_WORK(&worker->work, retry_worker_work);
        queue_work(system_wq, &worker->work);
        return true;
    }
    kfree(worker);
    goto fail;
}

void io_wq_worker_stops_running(io_wq_worker *worker)
{
    if (!(worker->flags & IO_WORKER_F_UP))
        return;
    io_wq_account *acct = io_wq_acct_of(worker);
    // Only the last running worker goes on. From 2 to 1 nothing more happens; from 1 to 0 with
    // work waiting, the count returns to 1 on behalf of the replacement.
    if (!atomic_dec_and_test(&acct->nr_running))
        return;
    if (!io_wq_acct_has_work(acct))
        return;
    atomic_inc(&acct->nr_running);
    atomic_inc(&worker->wqe->wq->worker_refs);
    (void)queue_worker_creation(worker, acct, create_worker_task_cb);
}

void io_wq_worker_blocking(task_struct *t)
{
    io_wq_worker *worker = t->io_worker;
    if (!worker || (worker->flags & (IO_WORKER_F_UP | IO_WORKER_F_RUNNING)) != (IO_WORKER_F_UP | IO_WORKER_F_RUNNING))
        return;
    worker->flags &= ~IO_WORKER_F_RUNNING;
    io_wq_worker_stops_running(worker);
}

void io_wq_worker_resumed(task_struct *t)
{
    io_wq_worker *worker = t->io_worker;
    if (!worker || !(worker->flags & IO_WORKER_F_UP) || (worker->flags & IO_WORKER_F_RUNNING))
        return;
    worker->flags |= IO_WORKER_F_RUNNING;
    atomic_inc(&io_wq_acct_of(worker)->nr_running);
}

// The worker leaves: called by its own thread before it ends.
void io_wq_worker_exit(io_wq_worker *worker)
{
    io_wq_node *wqe = worker->wqe;
    io_wq *wq = wqe->wq;
    // A queued request holds a reference on this worker, so it is withdrawn first; otherwise the
    // wait for ref_done would last until the owner ran it.
    while (callback_head *cb = task_callback_cancel_matching(wq->task, matches_worker_creation, worker))
        creation_cancelled(container_of(cb, io_wq_worker, create_work));
    io_wq_worker_put(worker);
    wait_for_completion(&worker->ref_done);
    if (worker->flags & IO_WORKER_F_FREE)
        list_del_init(&worker->free_node);
    list_del_init(&worker->all_node);
    // Comes before the flags are zeroed, since without IO_WORKER_F_UP the call returns at once and
    // nr_running would stay one too high.
    io_wq_worker_stops_running(worker);
    worker->flags = 0;
    if (worker->task) {
        worker->task->flags &= ~PF_IO_WORKER;
        worker->task->io_worker = nullptr;
    }
    call_rcu(&worker->rcu, free_worker_rcu);
    io_wq_worker_ref_put(wq);
}

void io_wq_cancel_pending_account(io_wq_node *wqe, io_wq_account *acct, io_wq_cancel_match *match)
{
    while (cancel_pending_one(wqe, acct, match))
        if (!match->cancel_all)
            return;
}

io_wq_cancel io_wq_cancel_matching(io_wq *wq, bool (*fn)(io_wq_work *, void *), void *data, bool cancel_all)
{
    io_wq_cancel_match match = {fn, data, 0, 0, cancel_all};
    io_wq_node *wqe = wq->node;
    for (unsigned i = 0; i < 2; i++) {
        if (cancel_pending_one(wqe, &wqe->acct[i], &match)) {
            if (!cancel_all)
                return cancel_result_removed;
            i = ~0u; // again from the bound account
        }
    }
    list_head *p;
    list_for_each(p, &wqe->all_list) {
        auto *w = container_of(p, io_wq_worker, all_node);
        if (!io_wq_worker_get(w))
            continue;
        const bool hit = w->task && cancel_running_one(w, &match);
        io_wq_worker_put(w);
        if (hit && !cancel_all)
            break;
    }
    // A running match outranks removed ones: with two removed and one signalled the answer is
    // cancel_result_running, since that item may not have finished yet.
    if (match.nr_running)
        return cancel_result_running;
    return match.nr_pending ? cancel_result_removed : cancel_result_not_found;
}

void io_wq_cancel_creations(io_wq *wq)
{
    while (callback_head *cb = task_callback_cancel_matching(wq->task, matches_pool_creation, wq)) {
        io_wq_worker *worker = container_of(cb, io_wq_worker, create_work);
        // Read before creation_cancelled, whose reference drop may let a live worker exit and be
        // freed together with its callback.
        const bool retry = cb->func == retry_worker_task_cb;
        creation_cancelled(worker);
        // A retry's worker has no thread that would free it.
        if (retry)
            kfree(worker);
    }
}

void io_wq_worker_kick_all(io_wq *wq)
{
    list_head *p;
    list_for_each(p, &wq->node->all_list) {
        auto *w = container_of(p, io_wq_worker, all_node);
        if (!io_wq_worker_get(w))
            continue;
        if (w->task) {
            task_flag_set(w->task, TIF_NOTIFY_SIGNAL_MASK);
            (void)io_wq_thread_wake(w->task);
        }
        io_wq_worker_put(w);
    }
}

// queue_worker_creation tests this bit again after queueing, so a request that slips in behind
// io_wq_cancel_creations is withdrawn by its sender.
void io_wq_begin_exit(io_wq *wq) { __atomic_fetch_or(&wq->state, 1ul << IO_WQ_BIT_EXIT, __ATOMIC_SEQ_CST); }

void io_wq_finish_exit(io_wq *wq)
{
    WARN_ON_ONCE(!io_wq_exiting(wq));
    io_wq_node *wqe = wq->node;
    if (wq->task) {
        io_wq_cancel_creations(wq);
        io_wq_worker_kick_all(wq);
        io_wq_worker_ref_put(wq);
        wait_for_completion(&wq->worker_done);
        {
            irq_save_guard irq;
            // The hash may outlive this pool, and its wait queue must not keep an entry inside the
            // node freed below.
            if (wait_entry_queued(&wqe->wait))
                list_del_init(&wqe->wait.link);
        }
        put_task_struct(wq->task);
        wq->task = nullptr;
    }
    (void)__cpuhp_state_remove_instance(io_wq_online_state, &wq->cpuhp_node, false);
    // No worker remains to run what is still queued, so it is run as cancelled while the node
    // exists.
    for (unsigned i = 0; i < 2; i++)
        cancel_all_pending(wqe, &wqe->acct[i]);
    kfree(wqe);
    if (refcount_dec_and_test(&wq->hash->refs))
        kfree(wq->hash);
    kfree(wq);
}
