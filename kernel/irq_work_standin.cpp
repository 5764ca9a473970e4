// Stand-in for irq work until its subsystem exists: two lists of pending
// items, the raised ones run by the decrementer interrupt the queueing
// raises, the lazy ones by the tick.
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>

namespace {
constinit irq_work *raised_list = nullptr;
constinit irq_work *lazy_list = nullptr;

void run_list(irq_work **list)
{
    irq_work *w;
    {
        irq_save_guard g;
        w = *list;
        *list = nullptr;
    }
    while (w) {
        irq_work *next = w->next;
        {
            irq_save_guard g;
            w->flags &= ~IRQ_WORK_PENDING;
        }
        w->func(w);
        w = next;
    }
}
} // namespace

bool irq_work_queue(irq_work *work)
{
    irq_save_guard g;
    if (work->flags & IRQ_WORK_PENDING)
        return false;
    work->flags |= IRQ_WORK_PENDING;
    irq_work **list = (work->flags & IRQ_WORK_LAZY) ? &lazy_list : &raised_list;
    work->next = *list;
    *list = work;
    if (!(work->flags & IRQ_WORK_LAZY))
        ppc_raise_irq_work();
    return true;
}

void irq_work_run() { run_list(&raised_list); }

void irq_work_run_on_tick()
{
    run_list(&raised_list);
    run_list(&lazy_list);
}
