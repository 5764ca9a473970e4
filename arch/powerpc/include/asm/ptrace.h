// The exception frame. Assembly, tracing and signal frames all see this
// layout, so its size and offsets are fixed.
#pragma once

// A PowerPC host build takes the C library's copy of the same frame.
#ifndef MORVU_HOST_SYSTEM_PT_REGS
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
#endif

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

#ifndef MORVU_HOST_SYSTEM_PT_REGS
#define PT_OFF(f) __builtin_offsetof(pt_regs, f)
// The layout holds on the processor; host builds only reuse the names.
#define PT_ABI(cond) static_assert(sizeof(long) != 4 || (cond))
PT_ABI(sizeof(pt_regs) == 184);
PT_ABI(INT_FRAME_SIZE == 200);
PT_ABI(PT_OFF(nip) == 128 && PT_OFF(msr) == 132 && PT_OFF(orig_gpr3) == 136);
PT_ABI(PT_OFF(ctr) == 140 && PT_OFF(link) == 144 && PT_OFF(xer) == 148);
PT_ABI(PT_OFF(ccr) == 152 && PT_OFF(mq) == 156 && PT_OFF(trap) == 160);
PT_ABI(PT_OFF(dar) == 164 && PT_OFF(dsisr) == 168 && PT_OFF(result) == 172);
PT_ABI(sizeof(exc_level_regs) == 52 && sizeof(exc_level_regs) <= 64);
#undef PT_ABI
#endif
#undef PT_OFF
