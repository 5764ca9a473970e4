// Asynchronous calls. Cookies are handed out in call order; a waiter waits
// for every pending call of its domain with a smaller cookie.
#include <morvu/async.h>
#include <morvu/workqueue.h>
#include <morvu/slab.h>
#include <morvu/wait.h>
#include <morvu/sched.h>
#include <morvu/atomic.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include "workqueue_internal.h"

// Runs functions on a workqueue and lets callers wait for them by cookie. Scheduling takes the
// next cookie, links an entry at the tail of its domain's list and, for a registered domain, of
// the global list, then queues the work. The worker calls the function, unlinks and frees the
// entry and wakes the waiters. The lists and the cookie counter change with interrupts off, which
// keeps both lists in cookie order.
constexpr int MAX_WORK = 32768;

struct async_entry_rec {
    list_head domain_list;
    list_head global_list;
    work_item work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    async_domain_rec *domain;
};

constinit ASYNC_DOMAIN(async_default_domain);
static constinit async_cookie_t next_cookie = 1;
static constinit list_head async_global_pending = LIST_HEAD_INIT(async_global_pending);
static constinit atomic_t entry_count = ATOMIC_INIT(0);
static constinit wait_queue async_done = WAIT_QUEUE_INIT(async_done);

// Entries are appended in cookie order, so the head of a list holds its smallest cookie. A null
// domain selects the global list; an empty list gives ASYNC_COOKIE_MAX, which lets even a full
// synchronisation through.
static async_cookie_t async_lowest_pending(async_domain_rec *domain)
{
    irq_save_guard irq;
    if (domain) {
        if (list_empty(&domain->pending))
            return ASYNC_COOKIE_MAX;
        return list_first_entry(&domain->pending, async_entry_rec, domain_list)->cookie;
    }
    if (list_empty(&async_global_pending))
        return ASYNC_COOKIE_MAX;
    return list_first_entry(&async_global_pending, async_entry_rec, global_list)->cookie;
}

static void async_entry_run(work_item *work)
{
    auto *entry = container_of(work, async_entry_rec, work);
    entry->func(entry->data, entry->cookie);
    {
        irq_save_guard irq;
        // The entry leaves the lists only after its function has returned, so a waiter can't pass
        // while the call still runs. For an unregistered domain global_list is self-linked, and
        // unlinking it does nothing.
        list_del_init(&entry->domain_list);
        list_del_init(&entry->global_list);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    __wake_up(&async_done, TASK_NORMAL, 0, nullptr);
}

constinit bool async_entry_alloc_fail;

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, async_domain_rec *domain)
{
    auto *entry = unlikely(async_entry_alloc_fail)
                      ? nullptr
                      : static_cast<async_entry_rec *>(kzalloc(sizeof(async_entry_rec), GFP_ATOMIC));
    // With 32768 entries pending one more is still queued, and the next call runs in the caller.
    // Such a call joins no list, so waiters don't see it.
    if (!entry || atomic_read(&entry_count) > MAX_WORK) {
        // Short of memory or flooded: run it now, with a fresh cookie.
        kfree(entry);
        async_cookie_t cookie;
        {
            irq_save_guard irq;
            cookie = next_cookie++;
        }
        func(data, cookie);
        return cookie;
    }
    entry->func = func;
    entry->data = data;
    entry->domain = domain;
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_entry_run);
    async_cookie_t cookie;
    {
        irq_save_guard irq;
        cookie = entry->cookie = next_cookie++;
        list_add_tail(&entry->domain_list, &domain->pending);
        // Calls of an unregistered domain stay off the global list, so async_synchronize_full()
        // doesn't wait for them.
        if (domain->registered)
            list_add_tail(&entry->global_list, &async_global_pending);
        atomic_inc(&entry_count);
        // Queued before interrupts come back: the entry may be gone after.
        queue_work_node(node, system_unbound_wq, &entry->work);
    }
    return cookie;
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    return async_schedule_node_domain(func, data, node, &async_default_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, async_domain_rec *domain)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // The task state is set before the test, so a wake-up arriving between the test and
        // schedule() isn't lost.
        prepare_to_wait(&async_done, &wait, TASK_UNINTERRUPTIBLE);
        // Waiting for cookie 5 goes on while 3 is pending and ends once 5 is the lowest.
        if (async_lowest_pending(domain) >= cookie)
            break;
        schedule();
    }
    finish_wait(&async_done, &wait);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, &async_default_domain); }
void async_synchronize_full() { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }
void async_synchronize_full_domain(async_domain_rec *domain) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain); }

void async_unregister_domain(async_domain_rec *domain)
{
    irq_save_guard irq;
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
}

bool current_is_async()
{
    kworker *worker = current_wq_worker();
    return worker && worker->current_func == async_entry_run;
}
