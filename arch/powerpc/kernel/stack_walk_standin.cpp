// Stand-in for the stack walker and the module list until the diagnostics
// land: stack checks cover the task's own kernel stack only, and dumps
// print the bare call trace.
#include <morvu/sched.h>
#include <morvu/printk.h>

int validate_sp(unsigned long sp, task_struct *p, unsigned long nbytes)
{
    unsigned long base = reinterpret_cast<unsigned long>(p->stack);
    if (sp < THREAD_SIZE_BYTES)
        return 0;
    return sp >= base && sp <= base + THREAD_SIZE_BYTES - nbytes;
}

void ppc_show_stack(task_struct *tsk, unsigned long *stack, const char *loglvl)
{
    if (!tsk)
        tsk = get_current();
    if (!try_get_task_stack(tsk))
        return;
    unsigned long sp = stack ? reinterpret_cast<unsigned long>(stack) : tsk->thread.kernel_sp;
    printk("%sCall Trace:\n", loglvl);
    for (int n = 0; n < 65 && validate_sp(sp, tsk, 16); n++) {
        unsigned long ip = reinterpret_cast<unsigned long *>(sp)[1];
        printk("%s[%08lx] [%08lx] %pS\n", loglvl, sp, ip, reinterpret_cast<void *>(ip));
        sp = *reinterpret_cast<unsigned long *>(sp);
    }
    put_task_stack(tsk);
}

void module_print_list() { printk(KERN_DEFAULT "Modules linked in:\n"); }
