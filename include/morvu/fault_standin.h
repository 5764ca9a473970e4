// Stand-ins for what the fault paths need of signals, address spaces and
// credentials until those exist.
#pragma once
#include <morvu/signal.h>

struct task_struct;
struct pt_regs;

// The fault signal forced on the current task: what was asked, kept for
// the tests until signals are delivered.
struct signal_fault_record {
    int count;
    int sig;
    int code;
    int errno_value;
    unsigned long addr;
};
extern signal_fault_record signal_fault_last;
void signal_force_fault(int sig, int code, unsigned long addr);
void signal_force_fault_errno(int sig, int code, int errno_value, unsigned long addr);
// " in FILE[START+SIZE]" style text of the mapping that holds addr.
void print_vma_of_address(const char *prefix, unsigned long addr);
// The current task's user id in the initial user name space.
int current_uid_in_init_ns();
// A fault of a task with an address space: the region lookup and the
// generic handler. Returns as __do_page_fault does.
int fault_in_address_space(pt_regs *regs, unsigned long address, unsigned long error_code);
// SIGSEGV with SEGV_MAPERR or SEGV_ACCERR after releasing the map lock:
// 0 for a user fault, SIGSEGV for a kernel one.
int fault_segv_maperr(pt_regs *regs, unsigned long address);
int fault_segv_accerr(pt_regs *regs, unsigned long address);
