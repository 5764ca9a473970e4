// Stand-in for interrupt work until the interrupt that runs it exists: the
// item runs at once with interrupts masked, which is as soon as it could.
#include <morvu/irq_work.h>
#include <morvu/irqflags.h>

bool irq_work_queue(irq_work *work)
{
    irq_save_guard g;
    if (work->flags & IRQ_WORK_PENDING)
        return false;
    work->flags |= IRQ_WORK_PENDING;
    work->func(work);
    work->flags &= ~IRQ_WORK_PENDING;
    return true;
}
