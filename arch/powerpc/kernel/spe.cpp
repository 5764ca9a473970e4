// SPE unit claimed by kernel code: the kernel does not keep its own SPE
// state, so this is reported and the unit is left on for the interrupted
// code.
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

extern "C" void spe_kernel_use(pt_regs *regs);

static inline task_struct *current_task()
{
    task_struct *t;
    __asm__("mr %0, 2" : "=r"(t));
    return t;
}

extern "C" void spe_kernel_use(pt_regs *regs)
{
    regs->msr |= MSR_SPE;
    printk("SPE used in kernel  (task=%p, pc=%lx)  \n", current_task(), regs->nip);
}
