// Stand-in trap handlers: the program check reports assertions and dies on
// the rest in kernel mode; the other exceptions only report and stop until
// the real handlers exist.
#include <morvu/printk.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/notifier.h>
#include <morvu/irqflags.h>
#include <morvu/preempt.h>
#include <morvu/delay.h>
#include <morvu/debug_locks.h>
#include <morvu/module_standin.h>
#include <morvu/exit_standin.h>
#include <morvu/pid_standin.h>
#include <asm/current.h>
#include <asm/processor.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/cputable.h>

// Ends nearly every exception in an endless loop after one report, so a handler that calls stop
// never returns to the interrupted code. Debug events and kernel program checks are the
// exceptions: the former are acknowledged and left, the latter go through the assertion report or
// ppc_die and may resume.
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGSEGV = 11;

extern "C" {
// The definitions below carry no linkage of their own and take C linkage from these declarations,
// so the declarations must come first.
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
// Declared noreturn here, which holds for the later definition too; its body has to end in stop.
[[noreturn]] void ppc_stack_overflow(pt_regs *regs);
void ppc_die(const char *str, pt_regs *regs, long err);
}

static void report(const char *what, pt_regs *regs)
{
    printk(KERN_EMERG "%s at PC: %lx, SR: %lx, vector=%lx\n", what, regs->nip, regs->msr,
           regs->trap);
}

// Prints a panic line but does not call panic, so neither reboot handling nor notifiers run; the
// processor simply spins.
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
    // Writing back the status that was read clears exactly the events reported, since DBSR bits
    // are cleared by writing ones.
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DBSR), "r"(dbsr));
}
void ppc_spe_fp_exception(pt_regs *regs) { stop("SPE floating point", regs); }
void ppc_spe_round_exception(pt_regs *regs) { stop("SPE round", regs); }
void ppc_perf_monitor_exception(pt_regs *regs) { stop("Performance monitor", regs); }
void ppc_stack_overflow(pt_regs *regs) { stop("Kernel stack overflow", regs); }

// Private to this file and raised only by the ppc_die below.
static constinit int oops_counter;
static constinit int oops_nesting;

// The oops: report the fatal kernel exception, then end the task or panic.
void ppc_die(const char *str, pt_regs *regs, long err)
{
    // The begin and end marks, the nesting count and the interrupt state are undone in reverse
    // order further down.
    oops_begin_mark();
    unsigned long flags = arch_local_irq_save();
    oops_nesting++;
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    oops_progress_toggle(true);

    printk("Oops: %s, sig: %ld [#%d]\n", str, err, ++oops_counter);
    printk("%s PAGE_SIZE=%luK%s%s%s%s%s%s %s\n", "BE", 4UL, "", "", "", "", "", "",
           ppc_md.name ? ppc_md.name : "");
    // A stopping notifier sets err to 0, which skips the dump here and makes the function return
    // before the task is ended.
    if (die_notifiers_call(DIE_OOPS, str, regs, err, 255, SIGSEGV) == NOTIFY_STOP) {
        err = 0;
    } else {
        module_print_list();
        ppc_show_regs(regs);
    }

    oops_progress_toggle(false);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    oops_nesting--;
    oops_end_mark();
    printk("\n");
    arch_local_irq_restore(flags);

    // A critical input leaves the system running.
    if ((regs->trap & ~0x1fUL) == 0x100 || !err)
        return;
    // Give the console time to show the report before the end.
    if ((preempt_count() & 0x00ffff00) || panic_on_oops ||
        __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr) == 0)
        mdelay(1000);
    // Checked after the delay, so the report has had its second on the console whichever way this
    // ends.
    if (panic_on_oops)
        panic("Fatal exception");
    die_after_oops((int)err);
}

// Kernel mode has three ways out: a warning resumes after the trap word, another trap is an oops
// with SIGTRAP, and any other cause is an oops with SIGILL. User mode stops the machine unless a
// notifier claims the breakpoint first.
void ppc_program_check_exception(pt_regs *regs)
{
    if (regs->dsisr & ESR_PTR) {
        if (die_notifiers_call(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        if (!user_mode(regs)) {
            unsigned long bugaddr = regs->nip;
            // A trap taken before the kernel's own translation is in place
            // runs at the physical address.
            if (!(regs->msr & MSR_IS) && bugaddr < 0xc0000000UL)
                bugaddr += 0xc0000000UL;
            if (bug_trap_report(bugaddr, regs) == BUG_TRAP_TYPE_WARN) {
                // Without this step the return would run into the same trap word again.
                regs->nip += 4;
                return;
            }
            // May return if a notifier claims the oops, hence the explicit return that keeps
            // control from reaching stop.
            ppc_die("Exception in kernel mode", regs, SIGTRAP);
            return;
        }
        stop("Trap", regs);
    }
    if (!user_mode(regs)) {
        ppc_die("Exception in kernel mode", regs, SIGILL);
        return;
    }
    stop("Program check", regs);
}

// Decodes nothing and answers 0, the value for an event that was not handled.
int ppc_mcheck_e500_decode(pt_regs *) { return 0; }
