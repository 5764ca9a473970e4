// Exception handlers and the signal step they share. The handlers are
// entered from the vectors with the saved frame.
#pragma once
#include <morvu/types.h>
#include <morvu/signal.h>

struct pt_regs;

// Fault codes of the kernel ABI.
constexpr int ILL_ILLOPC = 1;
constexpr int ILL_PRVOPC = 5;
constexpr int TRAP_BRKPT = 1;
constexpr int TRAP_TRACE = 2;
constexpr int TRAP_HWBKPT = 4;
constexpr int TRAP_UNK = 5;
constexpr int BUS_ADRALN = 1;
constexpr int BUS_ADRERR = 2;
constexpr int SEGV_MAPERR = 1;
constexpr int SEGV_ACCERR = 2;
constexpr int FPE_FLTDIV = 3;
constexpr int FPE_FLTOVF = 4;
constexpr int FPE_FLTUND = 5;
constexpr int FPE_FLTRES = 6;
constexpr int FPE_FLTINV = 7;
constexpr int FPE_FLTUNK = 14;

// unalign_ctl: signal instead of fixing up.
constexpr unsigned long PR_UNALIGN_SIGBUS = 0x2;

extern int oops_counter;
extern int oops_nesting;
// The "exception-trace" setting: user fault reports only when nonzero.
extern int exception_trace_level;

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
void ppc_die(const char *str, pt_regs *regs, long err);
// Page faults: 0 handled, or the signal of a kernel fault the entry hands
// to ppc_bad_page_fault.
int __do_page_fault(pt_regs *regs, unsigned long address, unsigned long error_code);
void ppc_bad_page_fault(pt_regs *regs, unsigned long address, int sig);
}

// A fault signal for the exception in regs; in kernel mode an oops.
void ppc_exception_signal(int sig, pt_regs *regs, int code, unsigned long addr);
void show_signal_msg(int sig, pt_regs *regs, int code, unsigned long addr);
void ppc_show_user_instructions(pt_regs *regs);
void ppc_user_single_step_report(pt_regs *regs);
void ppc_send_debug_trap(pt_regs *regs, unsigned long address, unsigned long status, int number);
int fault_segv_unlocked(pt_regs *regs, unsigned long address);
void ppc_trap_init();

// The SoC PCI controller's fix-up of a read-data machine check: 1 handled.
int fsl_pci_mcheck_fixup(pt_regs *regs);
