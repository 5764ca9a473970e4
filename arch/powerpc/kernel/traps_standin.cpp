// Stand-in trap handlers: report, and step past trap instructions so the
// exception paths can be exercised before the real handlers exist.
#include <morvu/printk.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/cputable.h>

extern "C" {
void ppc_bad_trap_exception(pt_regs *regs);
void ppc_machine_check_exception(pt_regs *regs);
void ppc_cache_locking_exception(pt_regs *regs, unsigned long addr, unsigned long esr);
void ppc_alignment_exception(pt_regs *regs);
void ppc_program_check_exception(pt_regs *regs);
void ppc_watchdog_exception(pt_regs *regs);
void ppc_debug_exception(pt_regs *regs, unsigned long dbsr);
void ppc_spe_fp_exception(pt_regs *regs);
void ppc_spe_round_exception(pt_regs *regs);
void ppc_perf_monitor_exception(pt_regs *regs);
[[noreturn]] void ppc_stack_overflow(pt_regs *regs);
}

static void report(const char *what, pt_regs *regs)
{
    printk(KERN_EMERG "%s at PC: %lx, SR: %lx, vector=%lx\n", what, regs->nip, regs->msr,
           regs->trap);
}

[[noreturn]] static void stop(const char *what, pt_regs *regs)
{
    report(what, regs);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", what);
    for (;;)
        ;
}

void ppc_bad_trap_exception(pt_regs *regs) { stop("Bad trap", regs); }
void ppc_machine_check_exception(pt_regs *regs) { stop("Machine check", regs); }
void ppc_cache_locking_exception(pt_regs *regs, unsigned long, unsigned long)
{
    stop("Cache locking", regs);
}
void ppc_alignment_exception(pt_regs *regs) { stop("Alignment", regs); }
void ppc_watchdog_exception(pt_regs *regs) { stop("Watchdog", regs); }

// Reports the event and turns debug events off for the interrupted code.
void ppc_debug_exception(pt_regs *regs, unsigned long dbsr)
{
    printk(KERN_INFO "debug event at %lx, DBSR %lx\n", regs->nip, dbsr);
    regs->msr &= ~(unsigned long)MSR_DE;
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DBSR), "r"(dbsr));
}
void ppc_spe_fp_exception(pt_regs *regs) { stop("SPE floating point", regs); }
void ppc_spe_round_exception(pt_regs *regs) { stop("SPE round", regs); }
void ppc_perf_monitor_exception(pt_regs *regs) { stop("Performance monitor", regs); }
void ppc_stack_overflow(pt_regs *regs) { stop("Kernel stack overflow", regs); }

void ppc_program_check_exception(pt_regs *regs)
{
    if (regs->dsisr & ESR_PTR) {
        printk(KERN_INFO "trap at %lx\n", regs->nip);
        regs->nip += 4;
        return;
    }
    stop("Program check", regs);
}

int ppc_mcheck_e500_decode(pt_regs *) { return 0; }
