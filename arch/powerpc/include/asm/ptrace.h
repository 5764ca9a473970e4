// The exception frame. Assembly, tracing and signal frames all see this
// layout, so its size and offsets are fixed.
#pragma once
#include <morvu/types.h>

struct pt_regs {
    unsigned long gpr[32];
    unsigned long nip;
    unsigned long msr;
    unsigned long orig_gpr3;
    unsigned long ctr;
    unsigned long link;
    unsigned long xer;
    unsigned long ccr;
    unsigned long mq;
    unsigned long trap;
    unsigned long dar;
    unsigned long dsisr;
    unsigned long result;
    unsigned long spare[2];
};

// Critical, debug and machine-check frames carry the interrupted
// lower-level state after the frame.
struct exc_level_regs {
    unsigned long mas0;
    unsigned long mas1;
    unsigned long mas2;
    unsigned long mas3;
    unsigned long mas6;
    unsigned long mas7;
    unsigned long srr0;
    unsigned long srr1;
    unsigned long csrr0;
    unsigned long csrr1;
    unsigned long dsrr0;
    unsigned long dsrr1;
    unsigned long saved_stack_limit;
};

// Back chain, LR save, the "regs" marker and a spare word.
constexpr unsigned STACK_FRAME_OVERHEAD = 16;
constexpr unsigned STACK_FRAME_REGS_MARKER = 0x72656773;
constexpr unsigned INT_FRAME_SIZE = STACK_FRAME_OVERHEAD + 184;
// Level frames: the frame plus the level record, rounded to 64 bytes.
constexpr unsigned EXC_LVL_FRAME_OVERHEAD = INT_FRAME_SIZE + 64;

// Trap bit 0: r13-r31 are not in the frame.
inline bool ppc_frame_is_partial(const pt_regs *regs) { return regs->trap & 1; }
inline bool user_mode(const pt_regs *regs) { return regs->msr & 0x4000; }

// Host test builds read the frame with wider words.
#if __SIZEOF_POINTER__ == 4
#define PT_OFF(f) __builtin_offsetof(pt_regs, f)
static_assert(sizeof(pt_regs) == 184, "pt_regs is 46 words");
static_assert(INT_FRAME_SIZE == 200);
static_assert(PT_OFF(nip) == 128 && PT_OFF(msr) == 132 && PT_OFF(orig_gpr3) == 136);
static_assert(PT_OFF(ctr) == 140 && PT_OFF(link) == 144 && PT_OFF(xer) == 148);
static_assert(PT_OFF(ccr) == 152 && PT_OFF(mq) == 156 && PT_OFF(trap) == 160);
static_assert(PT_OFF(dar) == 164 && PT_OFF(dsisr) == 168 && PT_OFF(result) == 172);
static_assert(sizeof(exc_level_regs) == 52 && sizeof(exc_level_regs) <= 64);
#undef PT_OFF
#endif
