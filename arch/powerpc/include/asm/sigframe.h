// The 32-bit signal-frame records user space reads and writes: the C
// library and debuggers depend on every offset here.
#pragma once
#include <morvu/types.h>

// Register words 0-45 are the whole frame; 46-47 are never written.
constexpr unsigned MCONTEXT_GREGS = 48;
constexpr unsigned MCONTEXT_FP_WORDS = 33; // 32 registers and the status word
constexpr unsigned MCONTEXT_VEC_WORDS = 132;

struct mcontext32 {
    u32 gregs[MCONTEXT_GREGS];
    u64 fpregs[MCONTEXT_FP_WORDS];
    u32 tramp[2];
    // SPE on this processor: 0-31 upper halves, 32-33 accumulator, 34 SPEFSCR.
    u32 vec[MCONTEXT_VEC_WORDS];
} __attribute__((aligned(16)));

struct ucontext32 {
    u32 uc_flags;
    u32 uc_link;
    u32 ss_sp, ss_flags, ss_size;
    u32 pad[7];
    u32 uc_regs;
    u32 sigmask[2];
    u32 mask_ext[30];
    u32 pad2[3];
    mcontext32 mcontext;
};

struct sigcontext32 {
    u32 unused[3];
    u32 oldmask_high;
    u32 signal;
    u32 handler;
    u32 oldmask;
    u32 regs;
};

// Callee register saves below the stack pointer.
constexpr unsigned SIGFRAME_GAP_WORDS = 56;

struct sigframe32 {
    sigcontext32 sctx;
    mcontext32 mctx;
    u32 gap[SIGFRAME_GAP_WORDS];
};

struct rt_sigframe32 {
    u8 info[128];
    ucontext32 uc;
    u32 gap[SIGFRAME_GAP_WORDS];
};

// The caller frames left under each frame.
constexpr unsigned SIGFRAME_CALLER = 64;
constexpr unsigned RT_SIGFRAME_CALLER = 80;

#define SF_OFF(t, f) __builtin_offsetof(t, f)
static_assert(sizeof(mcontext32) == 992);
static_assert(SF_OFF(mcontext32, fpregs) == 192 && SF_OFF(mcontext32, tramp) == 456);
static_assert(SF_OFF(mcontext32, vec) == 464);
static_assert(sizeof(ucontext32) == 1184);
static_assert(SF_OFF(ucontext32, uc_link) == 4 && SF_OFF(ucontext32, ss_sp) == 8 && SF_OFF(ucontext32, ss_size) == 16);
static_assert(SF_OFF(ucontext32, pad) == 20 && SF_OFF(ucontext32, uc_regs) == 48);
static_assert(SF_OFF(ucontext32, sigmask) == 52 && SF_OFF(ucontext32, mask_ext) == 60);
static_assert(SF_OFF(ucontext32, pad2) == 180 && SF_OFF(ucontext32, mcontext) == 192);
static_assert(sizeof(sigcontext32) == 32);
static_assert(SF_OFF(sigcontext32, oldmask_high) == 12 && SF_OFF(sigcontext32, signal) == 16);
static_assert(SF_OFF(sigcontext32, handler) == 20 && SF_OFF(sigcontext32, oldmask) == 24);
static_assert(SF_OFF(sigcontext32, regs) == 28);
static_assert(sizeof(sigframe32) == 1248 && SF_OFF(sigframe32, mctx) == 32 && SF_OFF(sigframe32, gap) == 1024);
static_assert(sizeof(rt_sigframe32) == 1536 && SF_OFF(rt_sigframe32, uc) == 128);
static_assert(SF_OFF(rt_sigframe32, gap) == 1312);
// The context pointer of a real-time frame: frame + 128 + 192.
static_assert(SF_OFF(rt_sigframe32, uc) + SF_OFF(ucontext32, mcontext) == 320);
#undef SF_OFF

struct pt_regs;
struct signal_delivery;
struct task_struct;

// Machine-context words the save and restore steps use.
constexpr unsigned MC_MSR = 33;
constexpr unsigned MC_VEC_SPEFSCR = 34;
constexpr unsigned SPE_SAVE_WORDS = 34; // 32 upper halves and the accumulator
constexpr u32 TRAMP_LI_R0 = 0x38000000, TRAMP_SC = 0x44000002;
constexpr unsigned long SA_ONSTACK_FLAG = 0x08000000;
constexpr unsigned SS_AUTODISARM_FLAG = 0x80000000u;

// 0, or 1 when a user access faulted.
int ppc_save_user_regs(pt_regs *regs, mcontext32 *frame, unsigned sigret);
int ppc_restore_user_regs(pt_regs *regs, const mcontext32 *sr, int sig);
// Bytes not copied of the 264-byte floating-point image.
unsigned long ppc_copy_fpr_to_user(void *to, task_struct *task);
unsigned long ppc_copy_fpr_from_user(task_struct *task, const void *from);
// The user address of a frame of frame_size bytes below sp (or on the
// alternate stack), 0 when it would not lie below the kernel.
unsigned long ppc_get_sigframe(const signal_delivery *ksig, unsigned long sp, unsigned long frame_size);
unsigned long ppc_user_sp(const task_struct *task);

// The signal-return and user-context calls (numbers 119, 172, 249 through
// its full-frame stub, 256); the frame comes as the seventh word.
long sys_sigreturn(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                   pt_regs *regs);
long sys_rt_sigreturn(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                      pt_regs *regs);
extern "C" long ppc_sys_swapcontext(unsigned long old, unsigned long new_ctx, unsigned long size, unsigned long,
                         unsigned long, unsigned long, pt_regs *regs);
long __do_sys_debug_setcontext(unsigned long ctx, unsigned long count, unsigned long ops, unsigned long,
                               unsigned long, unsigned long, pt_regs *regs);
extern "C" long ppc_swapcontext_entry(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                      unsigned long, pt_regs *regs);

extern u32 vdso_sigtramp_offset;
extern u32 vdso_rt_sigtramp_offset;
// Delivery of a signal to a classic or an SA_SIGINFO handler: 0, or 1 for a
// bad frame (the caller then forces SIGSEGV).
int handle_signal32(signal_delivery *ksig, unsigned long long oldset, task_struct *t);
int handle_rt_signal32(signal_delivery *ksig, unsigned long long oldset, task_struct *t);
