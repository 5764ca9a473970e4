// Deferred callbacks for code that may do almost nothing where it runs:
// items are pushed onto one of two lock-free lists and run from the
// decrementer interrupt (raised at once) or, when lazy, from the tick.
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>
#include <morvu/bug.h>
#include <morvu/compiler.h>

// One processor: the flags and lists are shared only with interrupt
// handlers on it (critical ones too, which masking would not keep out),
// and those see its stores in program order. The atomics keep each update
// whole against them; the compiler's ordering is the only ordering needed,
// so they take no barrier instruction.

constinit irq_work_list_pair irq_work_lists = {};
static_assert(__builtin_offsetof(irq_work, next) == 0);

// Whether the list was empty before the push.
static bool irq_work_push(irq_work **list, irq_work *work)
{
#ifdef MORVU_HOST
    irq_work *head = __atomic_load_n(list, __ATOMIC_RELAXED);
    do {
        work->next = head;
        __atomic_signal_fence(__ATOMIC_RELEASE);
    } while (!__atomic_compare_exchange_n(list, &head, work, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
#else
    // The link is written inside the reservation: an interrupt that pushes
    // or takes the list in between fails the store-conditional, and the
    // link is written again from the new head.
    irq_work *head;
    __asm__ __volatile__("1: lwarx %0,0,%2\n\tstw %0,0(%1)\n\tstwcx. %1,0,%2\n\tbne- 1b"
                         : "=&r"(head)
                         : "b"(work), "r"(list)
                         : "cr0", "memory");
#endif
    return head == nullptr;
}

__unguarded bool irq_work_queue(irq_work *work)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    const u32 old = __atomic_fetch_or(&work->flags, IRQ_WORK_CLAIMED | IRQ_WORK_TYPE, __ATOMIC_RELAXED);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (old & IRQ_WORK_PENDING)
        return false;
    if (old & IRQ_WORK_LAZY) {
        irq_work_push(&irq_work_lists.lazy, work);
    } else if (irq_work_push(&irq_work_lists.raised, work)) {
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
    irq_work_run_list(&irq_work_lists.raised);
    irq_work_run_list(&irq_work_lists.lazy);
}

void irq_work_run_lazy() { irq_work_run_list(&irq_work_lists.lazy); }

void irq_work_sync(irq_work *work)
{
    while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY)
        barrier();
}
