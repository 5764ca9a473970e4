// NAPI: polling contexts with their state machine, scheduling and
// completion, the NET_RX softirq with its packet budget and time limit,
// threaded polling, busy polling and the NET_TX softirq that frees
// packets released from interrupt context.
#include <net/dev_path.h>
#include <net/gro.h>
#include <net/net_core_sysctl.h>
#include <net/sch_generic.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kthread.h>
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/sched_clock.h>
#include <morvu/timer.h>
#include <morvu/printk.h>
#include <morvu/bug.h>

// Drives packet reception by polling. napi_schedule_prep claims a context by setting SCHED,
// napi_queue hands it to the softirq list or to its own thread, and napi_poll_one runs the
// driver's poll until napi_complete_done gives the claim back. SCHED is the ownership bit in an
// atomically updated state word, through which softirq, thread, busy poller, flush timer and
// napi_disable exclude each other. A context is born claimed in netif_napi_add and can't be
// scheduled before napi_enable. Contexts waiting for the softirq sit on softnet.poll_list, which
// needs interrupts off. The transmit softirq drains two other softnet queues.
static unsigned long default_jiffies() { return jiffies; }
unsigned long (*napi_jiffies)() = default_jiffies;

constexpr unsigned int NAPI_HASH_SIZE = 256;
static hlist_head napi_hash[NAPI_HASH_SIZE];
// Last id handed out. Ids 0 and 1 are skipped, so a zero napi_id can mean that the context isn't
// in the hash.
static unsigned int napi_gen_id;

// On failure the exchange stores the value it found in *old, so the retry loops recompute from
// current state without another read.
static inline bool cas_state(napi_context *n, unsigned long *old, unsigned long val)
{
    return __atomic_compare_exchange_n(&n->state, old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
static inline unsigned long read_state(const napi_context *n) { return __atomic_load_n(&n->state, __ATOMIC_ACQUIRE); }
// Tells whether the bit was set before the call. For SCHED, false means that the caller now owns
// the context.
static inline bool test_and_set_state(napi_context *n, unsigned long bit)
{
    return __atomic_fetch_or(&n->state, bit, __ATOMIC_ACQ_REL) & bit;
}
static inline void clear_state(napi_context *n, unsigned long bits)
{
    __atomic_fetch_and(&n->state, ~bits, __ATOMIC_ACQ_REL);
}

// Ids 2 and 258 share a bucket, so the full id is compared. No reference is taken: the caller must
// keep the context from going away.
static napi_context *napi_by_id(unsigned int id)
{
    napi_context *n;
    hlist_for_each_entry(n, &napi_hash[id % NAPI_HASH_SIZE], napi_hash_node)
        if (n->napi_id == id)
            return n;
    return nullptr;
}

static void napi_hash_add(napi_context *n)
{
    if (read_state(n) & NAPIF(NO_BUSY_POLL))
        return;
    // After the counter wraps, 4294967295 is followed by 2, and ids still held by old contexts are
    // passed over.
    do {
        if (++napi_gen_id < 2)
            napi_gen_id = 2;
    } while (napi_by_id(napi_gen_id));
    n->napi_id = napi_gen_id;
    hlist_add_head(&n->napi_hash_node, &napi_hash[n->napi_id % NAPI_HASH_SIZE]);
}

static void napi_hash_del(napi_context *n)
{
    if (n->napi_id)
        hlist_del_init(&n->napi_hash_node);
}

net_device *dev_get_by_napi_id(unsigned int napi_id)
{
    if (napi_id < 2)
        return nullptr;
    napi_context *n = napi_by_id(napi_id);
    return n ? n->dev : nullptr;
}

// Expects the caller to have won SCHED and to run with interrupts off. If THREADED is set but no
// thread has been published, the context goes to the softirq list instead, so the scheduling isn't
// lost.
static void napi_queue(napi_context *n)
{
    if (read_state(n) & NAPIF(THREADED)) {
        if (task_struct *t = __atomic_load_n(&n->thread, __ATOMIC_ACQUIRE)) {
            // A sleeping thread polls once woken; a running one needs
            // to be told, or it would go to sleep on this scheduling.
            if (READ_ONCE(t->state) != TASK_INTERRUPTIBLE)
                __atomic_fetch_or(&n->state, NAPIF(SCHED_THREADED), __ATOMIC_ACQ_REL);
            wake_up_process(t);
            return;
        }
    }
    list_add_tail(&n->poll_list, &softnet.poll_list);
    softirq_mark_pending(NET_RX_SOFTIRQ);
}

void __napi_schedule(napi_context *n)
{
    irq_save_guard irq;
    napi_queue(n);
}

void __napi_schedule_irqoff(napi_context *n) { napi_queue(n); }

// True goes only to the caller that turned SCHED on, and that caller must then queue the context.
// Otherwise MISSED is left for napi_complete_done, which turns it into another round, so an
// interrupt during a poll isn't forgotten.
bool napi_schedule_prep(napi_context *n)
{
    unsigned long val = read_state(n), nv;
    do {
        if (unlikely(val & NAPIF(DISABLE)))
            return false;
        nv = val | NAPIF(SCHED);
        // Already scheduled: the owner polls once more.
        if (val & NAPIF(SCHED))
            nv |= NAPIF(MISSED);
    } while (!cas_state(n, &val, nv));
    return !(val & NAPIF(SCHED));
}

// Gives packets held by GRO another poll when no interrupt comes. If SCHED is already set, its
// owner deals with them and nothing is queued.
static hrtimer_restart napi_flush_timer(hr_timer *timer)
{
    napi_context *n = container_of(timer, napi_context, timer);
    if (!(read_state(n) & NAPIF(DISABLE)) && !test_and_set_state(n, NAPIF(SCHED)))
        __napi_schedule_irqoff(n);
    return HRTIMER_NORESTART;
}

// Ends a poll that stayed below its weight. False tells the driver to keep its interrupt off,
// since more polling follows. With NPSVC or IN_BUSY_POLL set nothing is released, because the
// holder of that bit still relies on SCHED.
bool napi_complete_done(napi_context *n, int work_done)
{
    unsigned long timeout = 0, val, nv;
    bool ret = true;

    if (unlikely(read_state(n) & (NAPIF(NPSVC) | NAPIF(IN_BUSY_POLL))))
        return false;
    if (work_done) {
        if (n->gro_bitmask)
            timeout = READ_ONCE(n->dev->gro_flush_timeout);
        n->defer_hard_irqs_count = READ_ONCE(n->dev->napi_defer_hard_irqs);
    }
    // With napi_defer_hard_irqs at 2 and a nonzero flush timeout, a poll with work sets the count
    // to 2 and leaves 1, the next empty poll leaves 0, and both return false. The second empty
    // poll finds 0 and returns true.
    if (n->defer_hard_irqs_count > 0) {
        n->defer_hard_irqs_count--;
        timeout = READ_ONCE(n->dev->gro_flush_timeout);
        if (timeout)
            ret = false;
    }
    // With a flush timeout in force only packets held since an earlier
    // tick go now; the timer flushes the rest.
    if (n->gro_bitmask)
        napi_gro_flush(n, timeout != 0);
    gro_pending_flush(n);

    // Must come before SCHED is dropped: from then on a new owner may link the same poll_list
    // node.
    if (unlikely(n->poll_list.next != &n->poll_list)) {
        irq_save_guard irq;
        list_del_init(&n->poll_list);
    }

    // A MISSED set at the last moment makes the exchange fail and is seen on the retry, so no
    // request slips in between the test and the release.
    val = read_state(n);
    do {
        WARN_ON_ONCE(!(val & NAPIF(SCHED)));
        nv = val & ~(NAPIF(MISSED) | NAPIF(SCHED) | NAPIF(SCHED_THREADED));
        // A request that came in meanwhile keeps the context scheduled.
        if (val & NAPIF(MISSED))
            nv |= NAPIF(SCHED);
    } while (!cas_state(n, &val, nv));

    if (unlikely(val & NAPIF(MISSED))) {
        __napi_schedule(n);
        return false;
    }
    // Started after the release because napi_flush_timer requeues the context only if it finds
    // SCHED clear.
    if (timeout)
        hrtimer_start(&n->timer, (ktime_t)timeout, HRM_REL | HRM_PINNED);
    return ret;
}

static int napi_thread_loop(void *data);

static int napi_thread_start(napi_context *n)
{
    task_struct *t = kthread_create_on_node(napi_thread_loop, n, NUMA_NO_NODE, "napi/%s-%d", n->dev->name,
                                            (int)n->napi_id);
    if (IS_ERR(t)) {
        const int err = (int)PTR_ERR(t);
        pr_err("kthread_run failed with err %d\n", err);
        n->thread = nullptr;
        return err;
    }
    // Release store pairs with the acquire load in napi_queue, which uses the softirq list for as
    // long as the pointer is null.
    __atomic_store_n(&n->thread, t, __ATOMIC_RELEASE);
    wake_up_process(t);
    return 0;
}

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight)
{
    // LISTED makes a second add of the same context a warning instead of a reinitialisation of
    // lists in use.
    if (WARN_ON(test_and_set_state(napi, NAPIF(LISTED))))
        return;
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_HLIST_NODE(&napi->napi_hash_node);
    hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRM_REL | HRM_PINNED);
    napi->timer.function = napi_flush_timer;
    napi->gro_bitmask = 0;
    for (gro_bucket &b : napi->gro_hash) {
        INIT_LIST_HEAD(&b.list);
        b.count = 0;
    }
    napi->skb = nullptr;
    INIT_LIST_HEAD(&napi->rx_list);
    napi->rx_count = 0;
    napi->poll = poll;
    static bool weight_told;
    if (weight > NAPI_POLL_WEIGHT && !weight_told) {
        weight_told = true;
        netdev_err(dev, "%s() called with weight %d\n", "netif_napi_add", weight);
    }
    napi->weight = weight;
    napi->dev = dev;
    napi->poll_owner = -1;
    napi->napi_id = 0;
    napi->thread = nullptr;
    napi->defer_hard_irqs_count = 0;
    // Holding both bits keeps the new context from being scheduled, and napi_enable expects to
    // find SCHED set.
    __atomic_fetch_or(&napi->state, NAPIF(SCHED) | NAPIF(NPSVC), __ATOMIC_ACQ_REL);
    list_add(&napi->dev_list, &dev->napi_list);
    napi_hash_add(napi);
    if (dev->threaded && napi_thread_start(napi))
        dev->threaded = 0;
}

// A context that isn't listed is left alone. Nothing here waits for a running poll, so
// napi_disable has to come first.
void __netif_napi_del(napi_context *napi)
{
    if (!(__atomic_fetch_and(&napi->state, ~NAPIF(LISTED), __ATOMIC_ACQ_REL) & NAPIF(LISTED)))
        return;
    napi_hash_del(napi);
    list_del_init(&napi->dev_list);
    if (napi->skb) {
        kfree_skb(napi->skb);
        napi->skb = nullptr;
    }
    for (gro_bucket &b : napi->gro_hash) {
        skb_links *l = reinterpret_cast<skb_links *>(&b.list);
        while (l->next != reinterpret_cast<skbuff *>(&b.list)) {
            skbuff *skb = l->next;
            list_del(reinterpret_cast<list_head *>(skb));
            skb->next = nullptr;
            kfree_skb(skb);
        }
        b.count = 0;
    }
    napi->gro_bitmask = 0;
    if (napi->thread) {
        (void)kthread_stop(napi->thread);
        napi->thread = nullptr;
    }
}

// Gives back the bits held since netif_napi_add or napi_disable. Enabling twice hits the BUG_ON,
// as SCHED is then no longer held.
void napi_enable(napi_context *n)
{
    BUG_ON(!(read_state(n) & NAPIF(SCHED)));
    clear_state(n, NAPIF(SCHED) | NAPIF(NPSVC));
    if (n->dev && n->dev->threaded && n->thread)
        __atomic_fetch_or(&n->state, NAPIF(THREADED), __ATOMIC_ACQ_REL);
}

// DISABLE goes first so that no new claim can prolong the wait for SCHED. It sleeps, and returns
// still holding SCHED and NPSVC, so a second call without napi_enable in between would wait
// forever.
void napi_disable(napi_context *n)
{
    __atomic_fetch_or(&n->state, NAPIF(DISABLE), __ATOMIC_ACQ_REL);
    while (test_and_set_state(n, NAPIF(SCHED)))
        msleep(1);
    while (test_and_set_state(n, NAPIF(NPSVC)))
        msleep(1);
    // Cancelled once SCHED is held, when no completion can start the timer again.
    hrtimer_cancel(&n->timer);
    clear_state(n, NAPIF(DISABLE) | NAPIF(THREADED));
}

// One poll; true in *repoll when the context used its whole weight and
// stays queued for another round.
static int napi_poll_one(napi_context *n, bool *repoll)
{
    const int weight = n->weight;
    int work = 0;
    *repoll = false;
    if (read_state(n) & NAPIF(SCHED)) {
        work = n->poll(n, weight);
        if (unlikely(work > weight))
            pr_err_once("NAPI poll function %pS returned %d, exceeding its budget of %d.\n", n->poll, work,
                        weight);
    }
    // Below its weight the driver has completed the context itself. Another owner may have it by
    // now, so it isn't touched again.
    if (likely(work < weight))
        return work;
    // napi_disable is waiting for SCHED, and a full poll hasn't released it, so the context is
    // completed here instead of being polled again.
    if (unlikely(read_state(n) & NAPIF(DISABLE))) {
        napi_complete(n);
        return work;
    }
    // Nothing stays held across a poll that used its whole budget.
    if (n->gro_bitmask)
        napi_gro_flush(n, false);
    gro_pending_flush(n);
    if (unlikely(n->poll_list.next != &n->poll_list)) {
        pr_warn_once("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        return work;
    }
    *repoll = true;
    return work;
}

// Moves the pending list to a private one and polls from there with interrupts on. Contexts that
// used their whole weight wait on repoll, so the others get a turn first.
void net_rx_softirq(softirq_action *)
{
    LIST_HEAD(list);
    {
        irq_save_guard irq;
        list_splice_init(&softnet.poll_list, &list);
    }
    // Nothing scheduled: no budget or time limit to work out.
    if (list_empty(&list))
        goto out;
    {
        const unsigned long time_limit = napi_jiffies() + usecs_to_jiffies((u32)READ_ONCE(netdev_budget_usecs));
        int budget = READ_ONCE(netdev_budget);
        LIST_HEAD(repoll);
        for (;;) {
            if (list_empty(&list)) {
                // Contexts scheduled during the loop have marked the softirq pending themselves in
                // napi_queue, so leaving here doesn't strand them.
                if (list_empty(&repoll))
                    goto out;
                break;
            }
            napi_context *n = list_first_entry(&list, napi_context, poll_list);
            list_del_init(&n->poll_list);
            bool again;
            // The budget is checked after the poll and may go negative: 10 left and a poll of 64
            // packets give -54.
            budget -= napi_poll_one(n, &again);
            if (again)
                list_add_tail(&n->poll_list, &repoll);
            if (unlikely(budget <= 0 || time_after_eq((u32)napi_jiffies(), (u32)time_limit))) {
                softnet.time_squeeze++;
                break;
            }
        }
        {
            irq_save_guard irq;
            // Unpolled first, then the newly scheduled, then the repolled.
            list_splice_tail_init(&softnet.poll_list, &list);
            list_splice_tail_init(&repoll, &list);
            list_splice_init(&list, &softnet.poll_list);
            if (!list_empty(&softnet.poll_list))
                softirq_mark_pending(NET_RX_SOFTIRQ);
        }
    }
out:
    skb_napi_free_cache_flush();
}

// Threaded polling: the thread sleeps until a scheduling is meant for it.
// False when asked to stop.
static bool napi_thread_wait(napi_context *n)
{
    bool woken = false;
    // Set before the conditions are tested, so a wake-up arriving between the test and schedule()
    // makes the thread runnable again.
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if ((read_state(n) & NAPIF(SCHED_THREADED)) || woken) {
            WARN_ON(!list_empty(&n->poll_list));
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
        // Being woken counts as a scheduling of its own, because napi_queue skips SCHED_THREADED
        // when it finds the thread asleep.
        woken = true;
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return false;
}

static int napi_thread_loop(void *data)
{
    auto *n = static_cast<napi_context *>(data);
    while (napi_thread_wait(n)) {
        for (;;) {
            bool repoll;
            local_bh_disable();
            (void)napi_poll_one(n, &repoll);
            skb_napi_free_cache_flush();
            local_bh_enable();
            if (!repoll)
                break;
            (void)cond_resched();
        }
    }
    return 0;
}

// If one thread can't be created, the whole device goes to softirq polling and the error is
// returned. Threads already started stay, and a later call reuses them.
int dev_threaded_set(net_device *dev, bool threaded)
{
    if (dev->threaded == threaded)
        return 0;
    int err = 0;
    napi_context *n;
    if (threaded) {
        list_for_each_entry(n, &dev->napi_list, dev_list) {
            if (n->thread)
                continue;
            err = napi_thread_start(n);
            if (err) {
                threaded = false;
                break;
            }
        }
    }
    dev->threaded = threaded;
    // A context being polled now switches at its next scheduling.
    list_for_each_entry(n, &dev->napi_list, dev_list) {
        if (threaded)
            __atomic_fetch_or(&n->state, NAPIF(THREADED), __ATOMIC_ACQ_REL);
        else
            clear_state(n, NAPIF(THREADED));
    }
    return err;
}

// Returns a busy-polled context to normal use. With IN_BUSY_POLL clear, a poll below the budget
// can complete itself; one that fills it still owns SCHED and is queued. The extra poll also
// covers what MISSED stood for.
static void busy_poll_finish(napi_context *n, int (*poll)(napi_context *, int))
{
    clear_state(n, NAPIF(MISSED) | NAPIF(IN_BUSY_POLL));
    local_bh_disable();
    int work = poll(n, BUSY_POLL_BUDGET);
    if (work == BUSY_POLL_BUDGET) {
        if (n->gro_bitmask)
            napi_gro_flush(n, false);
        gro_pending_flush(n);
        __napi_schedule(n);
    }
    local_bh_enable();
}

// Polls in the calling task until loop_end returns true, or for one round without loop_end. While
// another owner has the context, it just tries again on the next round.
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *arg, unsigned long start), void *arg)
{
    const unsigned long start_time = loop_end ? (unsigned long)(sched_clock() >> 10) : 0;
restart:
    napi_context *n = napi_by_id(napi_id);
    if (!n)
        return;
    int (*napi_poll)(napi_context *, int) = nullptr;
    for (;;) {
        local_bh_disable();
        if (!napi_poll) {
            unsigned long val = read_state(n);
            if (!(val & (NAPIF(DISABLE) | NAPIF(SCHED) | NAPIF(IN_BUSY_POLL))) &&
                cas_state(n, &val, val | NAPIF(SCHED) | NAPIF(IN_BUSY_POLL)))
                napi_poll = n->poll;
        }
        if (napi_poll) {
            napi_poll(n, BUSY_POLL_BUDGET);
            gro_pending_flush(n);
        }
        local_bh_enable();
        if (!loop_end || loop_end(arg, start_time))
            break;
        // The context is given back before the task yields, and looked up again by id afterwards,
        // since it may have been deleted meanwhile.
        if (unlikely(need_resched())) {
            if (napi_poll)
                busy_poll_finish(n, napi_poll);
            cond_resched();
            if (loop_end(arg, start_time))
                return;
            goto restart;
        }
        barrier();
    }
    if (napi_poll)
        busy_poll_finish(n, napi_poll);
}

void net_tx_softirq(softirq_action *)
{
    if (softnet.completion_queue) {
        skbuff *clist;
        {
            irq_save_guard irq;
            clist = softnet.completion_queue;
            softnet.completion_queue = nullptr;
        }
        // Pushed at the head: reverse into queue order first.
        skbuff *ordered = nullptr;
        while (clist) {
            skbuff *next = clist->next;
            clist->next = ordered;
            ordered = clist;
            clist = next;
        }
        while (ordered) {
            skbuff *skb = ordered;
            ordered = ordered->next;
            // The releaser has already dropped the last reference, so a count other than zero
            // means that someone still uses the packet.
            WARN_ON(refcount_read(&skb->users));
            if (skb->fclone == 0)
                skb_napi_free_deferred(skb);
            else
                __kfree_skb(skb);
        }
        skb_napi_free_cache_flush();
    }
    if (softnet.output_queue) {
        Qdisc *head;
        {
            irq_save_guard irq;
            head = softnet.output_queue;
            softnet.output_queue = nullptr;
            // Reset together with the head; otherwise the next append would write through a link
            // of the detached list.
            softnet.output_queue_tailp = &softnet.output_queue;
        }
        while (head) {
            Qdisc *q = head;
            head = head->next_sched;
            // The bit goes first: a run that asks again queues it anew.
            q->next_sched = nullptr;
            qdisc_state_clear(q, QDISC_STATE_SCHEDULED);
            // A failed claim means that the qdisc is already being run, and it is left to that
            // runner.
            if (qdisc_run_claim(q)) {
                qdisc_run_batch(q);
                qdisc_run_release(q);
            }
        }
    }
}
