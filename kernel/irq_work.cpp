// Deferred callbacks for code that may do almost nothing where it runs:
// items are pushed onto one of two lock-free lists and run from the
// decrementer interrupt (raised at once) or, when lazy, from the tick.
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>

static constinit irq_work *irq_work_raised_list = nullptr;
static constinit irq_work *irq_work_lazy_list = nullptr;

// Whether the list was empty before the push.
static bool irq_work_push(irq_work **list, irq_work *work)
{
    irq_work *head = __atomic_load_n(list, __ATOMIC_RELAXED);
    do
        work->next = head;
    while (!__atomic_compare_exchange_n(list, &head, work, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return head == nullptr;
}

bool irq_work_queue(irq_work *work)
{
    const u32 old = __atomic_fetch_or(&work->flags, IRQ_WORK_CLAIMED | IRQ_WORK_TYPE, __ATOMIC_ACQ_REL);
    if (old & IRQ_WORK_PENDING)
        return false;
    if (old & IRQ_WORK_LAZY) {
        irq_work_push(&irq_work_lazy_list, work);
    } else if (irq_work_push(&irq_work_raised_list, work)) {
        // A burst of items costs one interrupt.
        ppc_raise_irq_work();
    }
    return true;
}

// A re-queue from the function leaves the item pending and busy, so the
// exchange fails and the item stays claimed for its next run.
static void irq_work_run_one(irq_work *work)
{
    const u32 old = __atomic_fetch_and(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_ACQ_REL) & ~IRQ_WORK_PENDING;
    work->func(work);
    u32 expected = old;
    (void)__atomic_compare_exchange_n(&work->flags, &expected, old & ~IRQ_WORK_BUSY, false, __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED);
}

// Newest first: the list is a stack.
static void irq_work_run_list(irq_work **list)
{
    if (!__atomic_load_n(list, __ATOMIC_RELAXED))
        return;
    BUG_ON(!irqs_disabled());
    irq_work *work = __atomic_exchange_n(list, nullptr, __ATOMIC_ACQUIRE);
    while (work) {
        irq_work *next = work->next;
        irq_work_run_one(work);
        work = next;
    }
}

void irq_work_run()
{
    irq_work_run_list(&irq_work_raised_list);
    irq_work_run_list(&irq_work_lazy_list);
}

void irq_work_run_on_tick() { irq_work_run_list(&irq_work_lazy_list); }

void irq_work_sync(irq_work *work)
{
    while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY)
        barrier();
}
