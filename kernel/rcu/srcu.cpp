// Sleepable RCU on one processor. Readers only count themselves; the
// grace-period work flips the slot new readers take, sleeps until the old
// slot drains, then runs the callbacks it took at the start.
#include <morvu/srcu.h>
#include <morvu/rcupdate_wait.h>
#include <morvu/hardirq.h>
#include <morvu/irqflags.h>
#include <morvu/sched.h>
#include <morvu/bug.h>

namespace {

// False until srcu_boot_start() runs; srcu_gp_request() uses it to choose between the workqueue
// and the boot list.
constinit bool srcu_ready = false;
// Domains asked for a grace period before the workqueues existed, linked
// through their work items.
constinit list_head srcu_pending_at_boot = {&srcu_pending_at_boot, &srcu_pending_at_boot};

// a is at or after b, on 16 bits with wrap-around.
bool srcu_at_or_after(u16 a, u16 b) { return (s16)(u16)(a - b) >= 0; }

// The index is even at rest and odd while a grace period waits for readers. Index 0 gives 2, the
// end of the next grace period; index 1 gives 4, because the one under way may have begun before
// the caller's update and cannot count for it.
u16 srcu_cookie(const srcu_domain *d) { return (u16)(d->index + 3) & (u16)~1u; }

void srcu_gp_request(srcu_domain *d)
{
    irq_save_guard g;
    u16 cookie = srcu_cookie(d);
    if (srcu_at_or_after(d->wanted, cookie))
        return;
    d->wanted = cookie;
    // srcu_drive_gp() compares wanted with the index again when it ends, so the new target is
    // enough.
    if (d->running)
        return;
    if (srcu_ready)
        (void)queue_work_on(0, system_wq, &d->work);
    else if (list_empty(&d->work.entry))
        list_add_tail(&d->work.entry, &srcu_pending_at_boot);
}

} // namespace

int init_srcu_struct(srcu_domain *d)
{
    d->nesting[0] = d->nesting[1] = 0;
    d->index = 0;
    d->wanted = 0;
    d->running = 0;
    d->waiting = 0;
    init_swait_queue_head(&d->srcu_wq);
    d->cb_first = nullptr;
    d->cb_tail = &d->cb_first;
    INIT_WORK(&d->work, srcu_drive_gp);
    return 0;
}

void __srcu_read_unlock(srcu_domain *d, int slot)
{
    if (--d->nesting[slot] == 0 && READ_ONCE(d->waiting))
        swake_up_one(&d->srcu_wq);
}

void call_srcu(srcu_domain *d, rcu_callback_node *node, rcu_callback_t func)
{
    node->func = func;
    node->next = nullptr;
    {
        irq_save_guard g;
        *d->cb_tail = node;
        d->cb_tail = &node->next;
    }
    srcu_gp_request(d);
}

void synchronize_srcu(srcu_domain *d)
{
    // The waiter may live on this stack because the function returns only after the callback has
    // completed it.
    rcu_gp_waiter waiter;
    init_completion(&waiter.completion);
    call_srcu(d, &waiter.head, wakeme_after_rcu);
    wait_for_completion(&waiter.completion);
}

// Requests nothing: the cookie passes only if some other call starts a grace period.
u16 get_state_synchronize_srcu(srcu_domain *d) { return srcu_cookie(d); }

u16 start_poll_synchronize_srcu(srcu_domain *d)
{
    u16 cookie = srcu_cookie(d);
    srcu_gp_request(d);
    return cookie;
}

// Index 2 against cookie 65534 differs by 4 and passes. A cookie left until the index is 32768
// past it reads as unfinished again.
bool poll_state_synchronize_srcu(srcu_domain *d, u16 cookie) { return srcu_at_or_after(READ_ONCE(d->index), cookie); }

// Process context: sleeps until the readers of the old slot have left.
void srcu_drive_gp(work_struct *work)
{
    srcu_domain *d = container_of(work, srcu_domain, work);
    if (d->running || srcu_at_or_after(d->index, d->wanted))
        return;
    d->running = 1;
    rcu_callback_node *list;
    {
        // The list is taken before the index moves, so it holds only callbacks whose earlier
        // readers the coming wait covers.
        irq_save_guard g;
        list = d->cb_first;
        d->cb_first = nullptr;
        d->cb_tail = &d->cb_first;
    }
    // Index 0 drains slot 0, index 2 drains slot 1, index 4 slot 0 again.
    int slot = (d->index >> 1) & 1;
    d->index++;
    WRITE_ONCE(d->waiting, 1);

    swait_entry w;
    init_swait_entry(&w);
    // The entry is queued before the count is read, so an unlock between the test and schedule()
    // still finds a sleeper to wake.
    for (;;) {
        (void)prepare_to_swait_event(&d->srcu_wq, &w, TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(d->nesting[slot]))
            break;
        schedule();
    }
    finish_swait(&d->srcu_wq, &w);

    WRITE_ONCE(d->waiting, 0);
    d->index++;
    while (list) {
        // Read first, since the callback may free its node.
        rcu_callback_node *next = list->next;
        local_bh_disable();
        list->func(list);
        local_bh_enable();
        list = next;
    }
    // Masked to the end of the function: a request cannot see running still set after wanted was
    // last compared, which would lose it.
    irq_save_guard g;
    d->running = 0;
    if (!srcu_at_or_after(d->index, d->wanted))
        (void)queue_work_on(0, system_wq, &d->work);
}

void cleanup_srcu_struct(srcu_domain *d)
{
    if (WARN_ON(d->nesting[0] || d->nesting[1]))
        return;
    (void)flush_work(&d->work);
    WARN_ON(d->running);
    WARN_ON(d->waiting);
    WARN_ON(d->cb_first);
    WARN_ON(d->cb_tail != &d->cb_first);
    WARN_ON(d->index != d->wanted);
    WARN_ON(d->index & 1);
}

void srcu_boot_start()
{
    // One mask covers the flag and the draining, so no request can join the boot list after it was
    // emptied.
    irq_save_guard g;
    srcu_ready = true;
    while (!list_empty(&srcu_pending_at_boot)) {
        work_struct *work = container_of(srcu_pending_at_boot.next, work_struct, entry);
        list_del_init(&work->entry);
        (void)queue_work_on(0, system_wq, work);
    }
}
