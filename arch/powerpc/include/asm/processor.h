// The processor part of a task, reached through SPRG3 by exception entry.
#pragma once
#include <morvu/types.h>

struct pt_regs;

// Book-E debug registers of a task; DBCR0 IDM marks them live.
struct debug_reg {
    unsigned long dbcr0;
    unsigned long dbcr1;
    unsigned long dbcr2;
    unsigned long dbsr;
    unsigned long iac1;
    unsigned long iac2;
    unsigned long dac1;
    unsigned long dac2;
};

constexpr unsigned long DBCR0_IDM = 0x40000000;

struct thread_struct {
    unsigned long kernel_sp;
    pt_regs *regs;
    // Exception prologs park registers here before a frame exists.
    // Words 0-3: normal level and TLB refill; 4-5: critical and debug;
    // 6-7: machine check.
    unsigned long exc_scratch[8] __attribute__((aligned(32)));
    unsigned long page_dir;
    unsigned long kernel_sp_limit;
    debug_reg debug;
    u64 fp_regs[33] __attribute__((aligned(16)));
    unsigned long fp_save_ptr;
    long fp_exc_mode;
    unsigned long unalign_ctl;
    unsigned long last_trap;
    u8 load_fp;
    u8 load_spe;
    unsigned long spe_high_halves[32];
    u64 spe_acc;
    unsigned long saved_spefscr;
    unsigned long spefscr_at_prctl;
    long spe_used;
};

static_assert(__builtin_offsetof(thread_struct, exc_scratch) % 32 == 0);
static_assert(__builtin_offsetof(thread_struct, fp_regs) % 16 == 0);

// The kernel's own DBCR0 while a debug-using task runs, and how many such
// tasks are inside the kernel.
struct debug_control {
    unsigned long dbcr0;
    unsigned long use_count;
};
extern debug_control ppc_kernel_debug_control;

// Register and stack dumps of oops and warning reports.
struct task_struct;
// 1 when [sp, sp + nbytes) lies inside the task's kernel stack or one of the
// interrupt stacks.
int validate_sp(unsigned long sp, const task_struct *p, unsigned long nbytes);
// Call trace of a task (null: the current one) from sp (0: the caller's
// frame for the current task, else the task's saved stack pointer).
void ppc_show_stack(task_struct *tsk, unsigned long sp, const char *loglvl);
void ppc_show_regs(pt_regs *regs);

// The link register as it stands: in a function that has called nothing
// yet, its return address, read where it is needed instead of copied at
// entry as the compiler's return-address builtin does.
[[gnu::always_inline]] inline unsigned long ppc_link_register()
{
    unsigned long lr;
    asm volatile("mflr %0" : "=r"(lr));
    return lr;
}
