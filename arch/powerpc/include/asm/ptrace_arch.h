// The processor side of process tracing: the user area, the register sets,
// stepping and the Book-E hardware breakpoints.
#pragma once
#include <morvu/types.h>

struct task_struct;
struct pt_regs;

// Requests handled here; the rest go to the generic handler.
constexpr long ARCH_PTRACE_PEEKUSR = 3;
constexpr long ARCH_PTRACE_POKEUSR = 6;
constexpr long ARCH_PTRACE_GETREGS = 12;
constexpr long ARCH_PTRACE_SETREGS = 13;
constexpr long ARCH_PTRACE_GETFPREGS = 14;
constexpr long ARCH_PTRACE_SETFPREGS = 15;
constexpr long ARCH_PTRACE_GETEVRREGS = 20;
constexpr long ARCH_PTRACE_SETEVRREGS = 21;
constexpr long ARCH_PTRACE_GET_DEBUGREG = 25;
constexpr long ARCH_PTRACE_SET_DEBUGREG = 26;
constexpr long ARCH_PTRACE_DELHWDEBUG = 0x87;
constexpr long ARCH_PTRACE_SETHWDEBUG = 0x88;
constexpr long ARCH_PTRACE_GETHWDBGINFO = 0x89;

// DBCR0 and DBCR1 bits of the task's debug record.
constexpr unsigned long DBCR0_IDM_BIT = 0x40000000;
constexpr unsigned long DBCR0_IC = 0x08000000;
constexpr unsigned long DBCR0_BT = 0x04000000;
constexpr unsigned long DBCR0_IAC1 = 0x00800000;
constexpr unsigned long DBCR0_IAC2 = 0x00400000;
constexpr unsigned long DBCR0_IAC3 = 0x00200000;
constexpr unsigned long DBCR0_IAC4 = 0x00100000;
constexpr unsigned long DBCR0_DAC1R = 0x00080000;
constexpr unsigned long DBCR0_DAC1W = 0x00040000;
constexpr unsigned long DBCR0_DAC2R = 0x00020000;
constexpr unsigned long DBCR0_DAC2W = 0x00010000;
constexpr unsigned long DBCR0_ACTIVE_EVENTS = 0x08ff0000;
constexpr unsigned long DBCR1_IAC12_MODE = 0x00c00000;
constexpr unsigned long DBCR1_IAC12_INCLUSIVE = 0x00800000;
constexpr unsigned long DBCR1_IAC12_EXCLUSIVE = 0x00c00000;
constexpr unsigned long DBCR1_IAC34_MODE = 0x000000c0;

// What the tracer learns about the breakpoint hardware (32 bytes).
struct ppc_hwdebug_info {
    u32 version;
    u32 num_instruction_bps;
    u32 num_data_bps;
    u32 num_condition_regs;
    u32 data_bp_alignment;
    u32 sizeof_condition;
    u64 features;
};
static_assert(sizeof(ppc_hwdebug_info) == 32);

// A breakpoint request from the tracer (40 bytes).
struct ppc_hwdebug_request {
    u32 version;
    u32 trigger_type;
    u32 addr_mode;
    u32 condition_mode;
    u64 addr;
    u64 addr2;
    u64 condition_value;
};
static_assert(sizeof(ppc_hwdebug_request) == 40);

constexpr u32 HWBP_TRIGGER_EXECUTE = 0x1;
constexpr u32 HWBP_TRIGGER_READ = 0x2;
constexpr u32 HWBP_TRIGGER_WRITE = 0x4;
constexpr u32 HWBP_MODE_EXACT = 0;
constexpr u32 HWBP_MODE_RANGE_INCLUSIVE = 1;
constexpr u32 HWBP_MODE_RANGE_EXCLUSIVE = 2;
constexpr u32 HWBP_MODE_MASK = 3;

// A register set as core dumps and the set requests see it.
struct user_regset {
    unsigned n, size, align, core_note_type;
    // Copies the set's first size bytes to buf.
    int (*get)(task_struct *target, void *buf, unsigned size);
    // Writes count bytes at pos from a kernel buffer or else user memory.
    int (*set)(task_struct *target, unsigned pos, unsigned count, const void *kbuf, const void *ubuf);
    int (*active)(task_struct *target);
};
struct user_regset_view {
    const char *name;
    u16 e_machine;
    u8 ei_osabi;
    u32 e_flags;
    const user_regset *regsets;
    unsigned n;
};
extern const user_regset_view ppc_regset_view;
const user_regset_view *task_user_regset_view(task_struct *task);

long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
int ppc_ptrace_get_reg(task_struct *task, unsigned index, unsigned long *out);
int ppc_ptrace_put_reg(task_struct *task, unsigned index, unsigned long value);
long ppc_hwdebug_set(task_struct *child, const ppc_hwdebug_request *bp);
long ppc_hwdebug_delete(task_struct *child, long handle);
void ptrace_set_single_step(task_struct *task);
void ptrace_set_block_step(task_struct *task);
void ptrace_clear_single_step(task_struct *task);
void ppc_ptrace_disable(task_struct *child);
