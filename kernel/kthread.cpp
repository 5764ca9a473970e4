// Kernel threads: kthreadd forks every one of them on request, so that each
// starts from the same clean context; stopping and parking hand over
// through completions in the thread's kthread_control.
#include <morvu/kthread.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/maccess.h>
#include <morvu/bitops.h>
#include <morvu/jiffies.h>

// Creates, parks and stops kernel threads, and builds on them workers that run queued items one at
// a time. A creator queues a request, wakes kthreadd_task and waits; the new thread reports back
// through that request and sleeps until it is woken to run its function. Control then goes through
// flag bits in kthread_control: the controlling side sets a bit and wakes the thread, and the
// thread tests the bit at points of its own choosing. Workers keep their items on lists guarded by
// disabling interrupts, since timer callbacks also move items between them.
constexpr unsigned long CLONE_FS = 0x200;
constexpr unsigned long CLONE_FILES = 0x400;

// Allocated by the creator and shared with kthreadd and the new thread. The done pointer decides
// who frees it: see req_take_done.
struct kthread_create_req {
    int (*threadfn)(void *data);
    void *data;
    int node;
    task_struct *result;
    // Points to a completion on the creator's stack, so it may be used only by the side that took
    // it out with req_take_done.
    completion_event *done;
    list_head list;
};

static constinit list_head kthread_create_queue = LIST_HEAD_INIT(kthread_create_queue);
constinit task_struct *kthreadd_task;

static kthread_control *to_kthread(task_struct *k)
{
    WARN_ON(!(k->flags & PF_KTHREAD));
    return k->kthread;
}

// Swaps done for null in one step, so exactly one of the two sides gets the pointer. If the
// creator gets it, the other side finds null and frees the request; if the other side gets it, the
// creator must still wait for the completion and frees the request itself.
static completion_event *req_take_done(kthread_create_req *req)
{
    return __atomic_exchange_n(&req->done, nullptr, __ATOMIC_SEQ_CST);
}

static void kthread_park_self(kthread_control *self)
{
    for (;;) {
        // The state is set before the flag is tested. An unpark that clears the flag and wakes the
        // thread in between puts it back to running, so schedule() does not lose the wakeup.
        set_current_state(TASK_PARKED);
        if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
            break;
        complete(&self->parked);
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

static int kthread_entry(void *arg)
{
    auto *req = static_cast<kthread_create_req *>(arg);
    // Copied out first, because the request may be freed by the creator as soon as done is
    // completed, and is freed below if the creator gave up.
    int (*threadfn)(void *) = req->threadfn;
    void *data = req->data;
    task_struct *self_task = get_current();
    auto *self = static_cast<kthread_control *>(kzalloc(sizeof(kthread_control), GFP_KERNEL));
    self_task->kthread = self;

    completion_event *done = req_take_done(req);
    if (!done) {
        // The creator was killed and left the request to us.
        kfree(req);
        do_exit(-EINTR);
    }
    // Out of memory is reported only after done was taken, so that a waiting creator gets the
    // error instead of sleeping on.
    if (!self) {
        req->result = ERR_PTR<task_struct>(-ENOMEM);
        complete(done);
        do_exit(-ENOMEM);
    }
    self->threadfn = threadfn;
    self->data = data;
    init_completion(&self->exited);
    init_completion(&self->parked);
    // kthread_stop waits on exited, which nothing here completes directly; hanging it on
    // vfork_done ties it to the thread's exit.
    self_task->vfork_done = &self->exited;

    // Sleep until the creator wakes us; the request is the creator's now.
    __set_current_state(TASK_UNINTERRUPTIBLE);
    // The sleeping state is already set, so a creator that wakes the thread straight after
    // complete() is not missed. The result must be stored before complete(), as the creator reads
    // it on waking.
    req->result = self_task;
    complete(done);
    schedule_with_preempt_off();

    // A thread stopped before its first run never enters threadfn, and kthread_stop then returns
    // -EINTR.
    int ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
        // A park request made before the first wakeup is honoured here, ahead of any of threadfn's
        // work.
        kthread_park_self(self);
        ret = threadfn(data);
    }
    do_exit(ret);
}

// Forks the thread for one request. On success the request belongs to kthread_entry and must not
// be touched here again; on failure this function answers in the thread's place, under the same
// ownership rule.
static void create_kthread(kthread_create_req *req)
{
    int pid = start_kernel_thread_fn(kthread_entry, req, CLONE_FS | CLONE_FILES | SIGCHLD);
    if (pid >= 0)
        return;
    completion_event *done = req_take_done(req);
    if (!done) {
        kfree(req);
        return;
    }
    req->result = ERR_PTR<task_struct>(pid);
    complete(done);
}

void signals_ignore_all(task_struct *t);

int kthreadd_main(void *)
{
    task_struct *tsk = get_current();
    (void)strscpy_pad(tsk->comm, "kthreadd", sizeof(tsk->comm));
    // Its threads are reaped as they exit and start with every signal ignored.
    signals_ignore_all(tsk);
    tsk->flags |= PF_NOFREEZE;
    // Its children start with every signal ignored.
    signals_ignore_all(tsk);
    for (;;) {
        // Set before the queue is tested: a creator that adds a request after the test also wakes
        // this task, which makes it runnable again and lets schedule() return.
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_queue))
            schedule();
        __set_current_state(TASK_RUNNING);
        for (;;) {
            kthread_create_req *req;
            {
                // The guard covers only the unlinking. It ends with this block, so interrupts are
                // restored before create_kthread forks.
                irq_save_guard irq;
                if (list_empty(&kthread_create_queue))
                    break;
                req = list_first_entry(&kthread_create_queue, kthread_create_req, list);
                list_del_init(&req->list);
            }
            create_kthread(req);
        }
    }
}

// Common path of all creators: returns a thread that is still asleep, or an ERR_PTR. It may sleep,
// and kthreadd_task must be set before the first call.
static task_struct *kthread_create_request(int (*threadfn)(void *), void *data, int node, const char *namefmt,
                                           va_list args)
{
    DECLARE_COMPLETION(done);
    auto *req = static_cast<kthread_create_req *>(kmalloc(sizeof(kthread_create_req), GFP_KERNEL));
    if (!req)
        return ERR_PTR<task_struct>(-ENOMEM);
    req->threadfn = threadfn;
    req->data = data;
    req->node = node;
    req->result = nullptr;
    req->done = &done;
    {
        // Queue first, wake second: kthreadd must find the request when it looks.
        irq_save_guard irq;
        list_add_tail(&req->list, &kthread_create_queue);
    }
    wake_up_process(kthreadd_task);
    if (unlikely(wait_for_completion_killable(&done))) {
        // Killed: whoever takes the pointer last frees the request.
        if (req_take_done(req))
            return ERR_PTR<task_struct>(-EINTR);
        // The other side took the pointer first and is about to complete done, which lives on this
        // stack, so returning now would leave it writing to a dead frame. The wait is no longer
        // killable, and the request is then handled as if no kill had come.
        wait_for_completion(&done);
    }
    task_struct *task = req->result;
    kfree(req);
    // The thread sleeps in kthread_entry, so its name and policy are settled before threadfn can
    // run.
    if (!IS_ERR(task)) {
        (void)vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
        static const unsigned int param = 0;
        (void)sched_policy_apply_internal(task, SCHED_NORMAL, &param);
    }
    return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *task = kthread_create_request(threadfn, data, node, namefmt, args);
    va_end(args);
    return task;
}

task_struct *kthread_run(int (*threadfn)(void *data), void *data, const char *name)
{
    // The name goes through "%s", so a percent sign in it is not taken as a format.
    task_struct *task = kthread_create_on_node(threadfn, data, NUMA_NO_NODE, "%s", name);
    if (!IS_ERR(task))
        wake_up_process(task);
    return task;
}

void kthread_bind_to_mask(task_struct *p, unsigned long)
{
    // One CPU: binding only forbids later affinity changes.
    irq_save_guard irq;
    p->flags |= PF_NO_SETAFFINITY;
}

// The mask is built for the interface only; kthread_bind_to_mask ignores it.
void kthread_bind(task_struct *p, unsigned int cpu) { kthread_bind_to_mask(p, 1UL << cpu); }

// Turns the single cpu argument into a va_list for kthread_create_request.
static task_struct *kthread_create_for_cpu_v(int (*threadfn)(void *), void *data, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    task_struct *p = kthread_create_request(threadfn, data, 0, namefmt, args);
    va_end(args);
    return p;
}

// namefmt may use the cpu number once: "name/%u" with cpu 0 gives "name/0". The thread is returned
// asleep, bound and marked per-CPU, so kthread_unpark binds it again.
task_struct *kthread_create_for_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt)
{
    task_struct *p = kthread_create_for_cpu_v(threadfn, data, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_bind(p, cpu);
    kthread_control *kthread = to_kthread(p);
    kthread->cpu = cpu;
    set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
    return p;
}

// A negative cpu only clears the mark. Otherwise the thread should already be bound, which the
// warning checks.
void kthread_mark_per_cpu(task_struct *p, int cpu)
{
    kthread_control *kthread = to_kthread(p);
    if (!kthread)
        return;
    if (cpu < 0) {
        clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
        return;
    }
    WARN_ON_ONCE(!(p->flags & PF_NO_SETAFFINITY));
    kthread->cpu = (unsigned int)cpu;
    set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

// Process 1 and kthreadd run without a thread record: nobody can ask them
// to stop or park.
bool kthread_should_stop()
{
    kthread_control *kthread = to_kthread(get_current());
    return kthread && test_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
}
bool __kthread_should_park(task_struct *k)
{
    kthread_control *kthread = to_kthread(k);
    return kthread && test_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
}
bool kthread_should_park() { return __kthread_should_park(get_current()); }

bool kthread_freezable_should_stop(bool *was_frozen)
{
    // No freezer: never frozen.
    if (was_frozen)
        *was_frozen = false;
    return kthread_should_stop();
}

// Called by a thread on itself; returns at once unless a park was requested. The thread must have
// a kthread_control.
void kthread_parkme() { kthread_park_self(to_kthread(get_current())); }

// Asks the thread to park and waits until it has. The thread must reach kthread_parkme, or still
// be short of its first run, for the wait to end. A second request before kthread_unpark gets
// -EBUSY.
int kthread_park(task_struct *k)
{
    kthread_control *kthread = to_kthread(k);
    if (WARN_ON(k->flags & PF_EXITING))
        return -ENOSYS;
    if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kthread->flags)))
        return -EBUSY;
    // Drops completions left from an earlier park, which would otherwise end the wait below at
    // once. This has to come before the flag is set, since the thread may complete parked as soon
    // as it sees it.
    reinit_completion(&kthread->parked);
    set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    // A thread parking itself cannot wait for its own completion; it only sets the flag and sleeps
    // at its next kthread_parkme.
    if (k != get_current()) {
        wake_up_process(k);
        wait_for_completion(&kthread->parked);
    }
    return 0;
}

void kthread_unpark(task_struct *k)
{
    kthread_control *kthread = to_kthread(k);
    if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
        kthread_bind(k, kthread->cpu);
    // Cleared before the wakeup, or the thread would find the flag still set and park again. Only
    // the parked state is woken, so a thread sleeping for another reason is left alone.
    clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
    wake_up_state(k, TASK_PARKED);
}

// Sets the stop flag, wakes the thread out of parking or any other sleep, and waits for its exit.
// The result is what threadfn returned, or -EINTR if it never ran. threadfn must test
// kthread_should_stop or return by itself, else the wait does not end.
int kthread_stop(task_struct *k)
{
    // Holds the task so that exit_code can still be read after the thread has exited.
    get_task_struct(k);
    kthread_control *kthread = to_kthread(k);
    // Set before unparking, so that a thread leaving its park already sees the stop request.
    set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
    kthread_unpark(k);
    wake_up_process(k);
    wait_for_completion(&kthread->exited);
    int ret = k->exit_code;
    put_task_struct(k);
    return ret;
}

void *kthread_data(task_struct *k) { return to_kthread(k)->data; }

// Like kthread_data, but every read through k tolerates a fault, and a task that is no kernel
// thread or has no record gives null.
void *kthread_data_probe(task_struct *k)
{
    unsigned int flags = 0;
    kthread_control *kthread = nullptr;
    void *data = nullptr;
    if (copy_from_kernel_nofault(&flags, &k->flags, sizeof(flags)) || !(flags & PF_KTHREAD))
        return nullptr;
    if (copy_from_kernel_nofault(&kthread, &k->kthread, sizeof(kthread)) || !kthread)
        return nullptr;
    (void)copy_from_kernel_nofault(&data, &kthread->data, sizeof(data));
    return data;
}

void *kthread_func(task_struct *k)
{
    if ((k->flags & PF_KTHREAD) && k->kthread)
        return reinterpret_cast<void *>(k->kthread->threadfn);
    return nullptr;
}

void kthread_end_self(long code) { do_exit(code); }

// Detaches the record before freeing it, so a second call finds null and does nothing.
void kthread_control_free(task_struct *k)
{
    kthread_control *kthread = k->kthread;
    if (!kthread)
        return;
    WARN_ON_ONCE(kthread->blkcg_css);
    k->kthread = nullptr;
    kfree(kthread);
}

int kthread_fork_node(task_struct *) { return NUMA_NO_NODE; }

// kthread workers.

void __kthread_init_worker(kthread_worker_rec *worker, const char *, void *)
{
    worker->flags = 0;
    INIT_LIST_HEAD(&worker->work_list);
    INIT_LIST_HEAD(&worker->delayed_work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

// The handler set here is the one kthread_queue_delayed_irqs_off checks for, so a delayed item
// must be initialised here before it is queued.
void kthread_init_delayed_work(kthread_delayed_work_item *dwork, kthread_work_func_t fn)
{
    kthread_init_work(&dwork->work, fn);
    timer_setup(&dwork->timer, kthread_delayed_work_timer_fn, TIMER_FLAG_IRQSAFE);
}

// Main loop of a worker. Stop is tested before the list, so items still queued at that moment are
// not run; kthread_destroy_worker flushes first for that reason.
int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = static_cast<kthread_worker_rec *>(worker_ptr);
    WARN_ON(worker->task && worker->task != get_current());
    worker->task = get_current();
    for (;;) {
        // Set before the list is tested, so an item queued in between makes the thread runnable
        // again and schedule() returns.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            irq_save_guard irq;
            worker->task = nullptr;
            return 0;
        }
        kthread_work_item *work = nullptr;
        {
            irq_save_guard irq;
            if (!list_empty(&worker->work_list)) {
                work = list_first_entry(&worker->work_list, kthread_work_item, node);
                list_del_init(&work->node);
            }
            // Updated in the same interrupts-off section as the unlinking, so others see an item
            // as either queued or current, with no gap. Null marks the worker idle, which is when
            // kthread_worker_add_work wakes it.
            worker->current_work = work;
        }
        if (work) {
            __set_current_state(TASK_RUNNING);
            // The item is not dereferenced after this call, so func may queue it again or free it.
            // current_work keeps the address until the next pass.
            work->func(work);
        } else {
            schedule();
        }
        (void)_cond_resched();
    }
}

// A negative cpu means unbound. The thread is created asleep, so binding, flags and task are all
// in place before kthread_worker_fn first runs.
static kthread_worker_rec *kthread_worker_create_common(int cpu, unsigned int flags, const char *namefmt,
                                                        va_list args)
{
    auto *worker = static_cast<kthread_worker_rec *>(kzalloc(sizeof(kthread_worker_rec), GFP_KERNEL));
    if (!worker)
        return ERR_PTR<kthread_worker_rec>(-ENOMEM);
    kthread_init_worker(worker);
    task_struct *task = kthread_create_request(kthread_worker_fn, worker, cpu >= 0 ? 0 : NUMA_NO_NODE, namefmt, args);
    if (IS_ERR(task)) {
        kfree(worker);
        return ERR_CAST<kthread_worker_rec>(task);
    }
    if (cpu >= 0)
        kthread_bind(task, (unsigned int)cpu);
    worker->flags = flags;
    worker->task = task;
    wake_up_process(task);
    return worker;
}

kthread_worker_rec *kthread_create_worker(unsigned int flags, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker_rec *worker = kthread_worker_create_common(-1, flags, namefmt, args);
    va_end(args);
    return worker;
}

kthread_worker_rec *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char *namefmt, ...)
{
    va_list args;
    va_start(args, namefmt);
    kthread_worker_rec *worker = kthread_worker_create_common(cpu, flags, namefmt, args);
    va_end(args);
    return worker;
}

// Interrupts disabled.
static bool queuing_blocked(kthread_work_item *work) { return !list_empty(&work->node) || work->canceling; }

// An unlinked item may be queued, and one that has been used before must stay with the same
// worker.
static void kthread_insert_work_sanity_check(kthread_worker_rec *worker, kthread_work_item *work)
{
    WARN_ON_ONCE(!list_empty(&work->node));
    WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Interrupts disabled. Inserts before pos: passing the list head appends to the end, passing an
// entry puts the item just ahead of it.
static void kthread_worker_add_work(kthread_worker_rec *worker, kthread_work_item *work, list_head *pos)
{
    kthread_insert_work_sanity_check(worker, work);
    list_add_tail(&work->node, pos);
    work->worker = worker;
    // A busy worker needs no wakeup, since it looks at the list again after the current item.
    if (!worker->current_work && likely(worker->task))
        wake_up_process(worker->task);
}

// False means the item was already queued or is being cancelled. An item that is running but not
// queued is accepted and runs again.
bool kthread_queue_work(kthread_worker_rec *worker, kthread_work_item *work)
{
    irq_save_guard irq;
    if (queuing_blocked(work))
        return false;
    kthread_worker_add_work(worker, work, &worker->work_list);
    return true;
}

// Timer expiry: moves the item from the delayed list to the end of work_list, unless a canceller
// is active, in which case it is left on no list.
void kthread_delayed_work_timer_fn(wheel_timer *t)
{
    auto *dwork = container_of(t, kthread_delayed_work_item, timer);
    kthread_work_item *work = &dwork->work;
    kthread_worker_rec *worker = work->worker;
    if (WARN_ON_ONCE(!worker))
        return;
    irq_save_guard irq;
    WARN_ON_ONCE(work->worker != worker);
    WARN_ON_ONCE(list_empty(&work->node));
    list_del_init(&work->node);
    if (!work->canceling)
        kthread_worker_add_work(worker, work, &worker->work_list);
}

static void kthread_queue_delayed_irqs_off(kthread_worker_rec *worker, kthread_delayed_work_item *dwork,
                                           unsigned long delay)
{
    wheel_timer *timer = &dwork->timer;
    kthread_work_item *work = &dwork->work;
    WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
    // No delay means no timer: the item goes straight to work_list.
    if (!delay) {
        kthread_worker_add_work(worker, work, &worker->work_list);
        return;
    }
    kthread_insert_work_sanity_check(worker, work);
    // Being linked here is what marks the item as pending, so queuing_blocked refuses it until the
    // timer fires or it is cancelled.
    list_add(&work->node, &worker->delayed_work_list);
    work->worker = worker;
    mod_timer(timer, jiffies + delay);
}

bool kthread_queue_delayed_work(kthread_worker_rec *worker, kthread_delayed_work_item *dwork, unsigned long delay)
{
    irq_save_guard irq;
    if (queuing_blocked(&dwork->work))
        return false;
    kthread_queue_delayed_irqs_off(worker, dwork, delay);
    return true;
}

// Lives on the flusher's stack, which stays valid because the flusher waits for done.
struct kthread_flush_marker {
    kthread_work_item work;
    completion_event done;
};

static void kthread_flush_work_fn(kthread_work_item *work)
{
    complete(&container_of(work, kthread_flush_marker, work)->done);
}

// Waits for the item by placing a marker directly behind it. With A and B queued, flushing A gives
// A, marker, B, so B is not waited for. An item that was never queued, or has finished, returns at
// once.
void kthread_flush_work(kthread_work_item *work)
{
    kthread_worker_rec *worker = work->worker;
    if (!worker)
        return;
    kthread_flush_marker fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    bool noop = false;
    {
        irq_save_guard irq;
        WARN_ON_ONCE(work->worker != worker);
        // Queued is tested before running: an item that requeued itself is both, and the wait must
        // cover the later run.
        if (!list_empty(&work->node))
            kthread_worker_add_work(worker, &fwork.work, work->node.next);
        else if (worker->current_work == work)
            kthread_worker_add_work(worker, &fwork.work, worker->work_list.next);
        else
            noop = true;
    }
    if (!noop)
        wait_for_completion(&fwork.done);
}

// The marker goes to the end of work_list, so everything queued earlier has run when this returns.
// Delayed items whose timers have not fired are not waited for.
void kthread_flush_worker(kthread_worker_rec *worker)
{
    kthread_flush_marker fwork;
    kthread_init_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    (void)kthread_queue_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

// Interrupts disabled; re-enabled around the timer deletion.
static void kthread_cancel_delayed_timer(kthread_delayed_work_item *dwork)
{
    // While interrupts are on, the raised count makes queueing fail and keeps the timer handler
    // from moving the item to work_list. It is a count, not a flag, because several cancellers may
    // overlap.
    dwork->work.canceling++;
    arch_local_irq_enable();
    timer_delete_sync(&dwork->timer);
    arch_local_irq_disable();
    dwork->work.canceling--;
}

// Queues the item with a new delay, replacing a pending one. True means it was pending, or another
// canceller is at work; false means it was idle or never queued.
bool kthread_mod_delayed_work(kthread_worker_rec *worker, kthread_delayed_work_item *dwork, unsigned long delay)
{
    kthread_work_item *work = &dwork->work;
    irq_save_guard irq;
    if (!work->worker) {
        kthread_queue_delayed_irqs_off(worker, dwork, delay);
        return false;
    }
    WARN_ON_ONCE(work->worker != worker);
    kthread_cancel_delayed_timer(dwork);
    // Another canceller wins: the item stays unqueued.
    if (work->canceling)
        return true;
    bool ret = false;
    // Looked at only after the timer is gone, since the handler could have moved the item while
    // interrupts were on.
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        ret = true;
    }
    kthread_queue_delayed_irqs_off(worker, dwork, delay);
    return ret;
}

// Unlinks the item and waits out a run in progress. Call with interrupts enabled, as they are
// enabled on return regardless, and not from the item's own function, which would wait for itself.
// True means it was pending; an item that was only running gives false.
static bool kthread_cancel_common(kthread_work_item *work, bool is_dwork)
{
    kthread_worker_rec *worker = work->worker;
    if (!worker)
        return false;
    bool ret = false;
    arch_local_irq_disable();
    WARN_ON_ONCE(work->worker != worker);
    // The timer goes first, otherwise it could still fire and queue the item after the unlinking
    // below.
    if (is_dwork)
        kthread_cancel_delayed_timer(container_of(work, kthread_delayed_work_item, work));
    if (!list_empty(&work->node)) {
        list_del_init(&work->node);
        ret = true;
    }
    if (worker->current_work == work) {
        // Keeps the running function from queueing its own item again while the flush sleeps with
        // interrupts on.
        work->canceling++;
        arch_local_irq_enable();
        kthread_flush_work(work);
        arch_local_irq_disable();
        work->canceling--;
    }
    arch_local_irq_enable();
    return ret;
}

bool kthread_cancel_work_sync(kthread_work_item *work) { return kthread_cancel_common(work, false); }

bool kthread_cancel_delayed_work_sync(kthread_delayed_work_item *dwork)
{
    return kthread_cancel_common(&dwork->work, true);
}

// Runs what is queued, stops the thread and frees the worker. Nothing may queue to it any more,
// and delayed items must be cancelled beforehand, because their timers refer to the worker.
void kthread_destroy_worker(kthread_worker_rec *worker)
{
    // Read up front because the worker's loop clears worker->task on its way out.
    task_struct *task = worker->task;
    if (WARN_ON(!task))
        return;
    kthread_flush_worker(worker);
    kthread_stop(task);
    WARN_ON(!list_empty(&worker->work_list));
    kfree(worker);
}
