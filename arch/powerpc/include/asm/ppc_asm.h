// Register names for hand-written assembly.
#pragma once
#define r0 0
#define r1 1
#define r2 2
#define r3 3
#define r4 4
#define r5 5
#define r6 6
#define r7 7
#define r8 8
#define r9 9
#define r10 10
#define r11 11
#define r12 12
#define r13 13
#define r14 14
#define r15 15
#define r16 16
#define r17 17
#define r18 18
#define r19 19
#define r20 20
#define r21 21
#define r22 22
#define r23 23
#define r24 24
#define r25 25
#define r26 26
#define r27 27
#define r28 28
#define r29 29
#define r30 30
#define r31 31

#define _GLOBAL(name) \
    .globl name;      \
    .type name, @function; \
name:

#define LOAD_IMM32(reg, val) \
    lis reg, (val)@h;        \
    ori reg, reg, (val)@l

#define GPR(n) (GPR0 + 4 * (n))

#define SPRN_SPRG_THREAD SPRN_SPRG3
#define EXC_SCR(n) (THREAD_EXC_SCRATCH + 4 * (n))

// Host test builds run under a user-mode emulator whose dcbz clears a
// 64-byte line; they zero the 32 bytes with stores instead.
#ifdef MORVU_HOST_PPC
#define ZERO_LINE(ra) li r0, 0; stw r0, 0(ra); stw r0, 4(ra); stw r0, 8(ra); stw r0, 12(ra); \
    stw r0, 16(ra); stw r0, 20(ra); stw r0, 24(ra); stw r0, 28(ra)
#else
#define ZERO_LINE(ra) dcbz 0, ra
#endif

// A user access that may fault, paired with its fix-up. Each field is an
// offset from itself, so the table is position independent.
#define EX_TABLE(insn, fixup) \
    .pushsection __ex_table, "a"; .align 2; .long (insn) - .; .long (fixup) - .; .popsection

#ifdef __ASSEMBLY__
// ZERO_LINE on user memory, each access paired with the fix-up.
.macro ZERO_LINE_USER ra, fixup
#ifdef MORVU_HOST_PPC
    li      0, 0
    .irp    off, 0, 4, 8, 12, 16, 20, 24, 28
98: stw     0, \off(\ra)
    EX_TABLE(98b, \fixup)
    .endr
#else
99: dcbz    0, \ra
    EX_TABLE(99b, \fixup)
#endif
.endm

// ZERO_LINE_AT on user memory, each access paired with the fix-up.
.macro ZERO_LINE_USER_AT ra, rb, off, fixup
#ifdef MORVU_HOST_PPC
    li      0, 0
    .irp    o, 0, 4, 8, 12, 16, 20, 24, 28
98: stw     0, \off+\o(\ra)
    EX_TABLE(98b, \fixup)
    .endr
#else
99: dcbz    \rb, \ra
    EX_TABLE(99b, \fixup)
#endif
.endm

// dcbz of the line at ra + off, where rb holds off. The host build zeroes
// the 32 bytes with stores through r0.
.macro ZERO_LINE_AT ra, rb, off
#ifdef MORVU_HOST_PPC
    li      0, 0
    .irp    o, 0, 4, 8, 12, 16, 20, 24, 28
    stw     0, \off+\o(\ra)
    .endr
#else
    dcbz    \rb, \ra
#endif
.endm

// One 32-byte line from 4(rs) to 4(rd) through r7-r10, both pointers
// left 32 further on by the last load and the last store (update forms,
// no separate increment). rz holds 4 for the dcbz of the destination
// line; a non-zero rt (holding the prefetch distance + 4) touches the
// source that far ahead.
.macro COPY_LINE rs, rd, rz, rt=0
    ZERO_LINE_AT \rd, \rz, 4
    .if \rt
    dcbt    \rt, \rs
    .endif
    lwz     7, 4(\rs)
    lwz     8, 8(\rs)
    lwz     9, 12(\rs)
    lwz     10, 16(\rs)
    stw     7, 4(\rd)
    stw     8, 8(\rd)
    stw     9, 12(\rd)
    stw     10, 16(\rd)
    lwz     7, 20(\rs)
    lwz     8, 24(\rs)
    lwz     9, 28(\rs)
    lwzu    10, 32(\rs)
    stw     7, 20(\rd)
    stw     8, 24(\rd)
    stw     9, 28(\rd)
    stwu    10, 32(\rd)
.endm
#endif
