// Stand-in for the end of a task after an oops until task exit exists: the
// oops limit applies, an interrupt handler or the idle task cannot end, and
// any other task is stopped for good.
#include <morvu/exit_standin.h>
#include <morvu/panic.h>
#include <morvu/preempt.h>
#include <morvu/irqflags.h>
#include <morvu/pid_standin.h>
#include <asm/current.h>

constinit unsigned int oops_limit = 10000;
constinit unsigned int oops_count = 0;

void die_after_oops(int)
{
    unsigned int count = __atomic_add_fetch(&oops_count, 1, __ATOMIC_RELAXED);
    if (oops_limit && count >= oops_limit)
        panic("Oopsed too often (kernel.oops_limit is %d)", oops_limit);
    if (in_interrupt())
        panic("Aiee, killing interrupt handler!");
    if (__task_pid_nr_ns(ppc_current(), PIDTYPE_PID, nullptr) == 0)
        panic("Attempted to kill the idle task!");
    local_irq_disable();
    for (;;)
        ;
}
