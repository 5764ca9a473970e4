// Stand-ins for the SPE hand-over of the thread-state code until the task
// switch owns it.
#include <morvu/sched.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/spe.h>

extern "C" void spe_save_regs(task_struct *task);

void giveup_spe(task_struct *t)
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    if (!(msr & MSR_SPE))
        __asm__ __volatile__("mtmsr %0; isync" : : "r"(msr | MSR_SPE) : "memory");
    spe_save_regs(t);
}

void spe_flush_state_to_thread(task_struct *t)
{
    if (!t->thread.regs || !(t->thread.regs->msr & MSR_SPE))
        return;
    unsigned long v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_SPEFSCR));
    t->thread.saved_spefscr = v;
    giveup_spe(t);
}
