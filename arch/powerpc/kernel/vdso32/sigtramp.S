// Signal return trampolines. The unwind records describe the frames the
// kernel built below r1, so debuggers can unwind through a handler: r1 + 64
// (classic) or r1 + 80 + 320 (real-time) is the machine context, whose word
// n holds GPRn, 32 the interrupted nip, 35 CTR, 36 LR, 37 XER, 38 CR.
#include <asm/ppc_asm.h>

// DW_CFA_expression reg, { DW_OP_breg1 off } with a two-byte offset.
.macro rsave reg, off
    .cfi_escape 0x10, \reg, 3, 0x71, (((\off) & 0x7f) | 0x80), (((\off) >> 7) & 0x7f)
.endm

// CFA = the interrupted r1, read from the context's word 1.
.macro sigframe_cfi mctx
    .cfi_escape 0x0f, 4, 0x71, ((((\mctx) + 4) & 0x7f) | 0x80), ((((\mctx) + 4) >> 7) & 0x7f), 0x06
    .irp n, 0,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    rsave \n, (\mctx) + 4 * \n
    .endr
    rsave 65, (\mctx) + 4 * 36      // LR
    rsave 66, (\mctx) + 4 * 35      // CTR
    rsave 64, (\mctx) + 4 * 38      // CR
    rsave 67, (\mctx) + 4 * 32      // the return column: nip
.endm

    .text
    .balign 16
// The records start one instruction early: an unwinder looks up the
// address before the return address.
    .cfi_startproc
    .cfi_signal_frame
    .cfi_return_column 67
    sigframe_cfi 64 + 32
    nop
    .globl  __kernel_sigtramp32
    .type   __kernel_sigtramp32, @function
__kernel_sigtramp32:
    li      r0, 119                 // sigreturn
    sc
    .cfi_endproc
    .size   __kernel_sigtramp32, . - __kernel_sigtramp32

    .cfi_startproc
    .cfi_signal_frame
    .cfi_return_column 67
    sigframe_cfi 80 + 320
    nop
    .globl  __kernel_sigtramp_rt32
    .type   __kernel_sigtramp_rt32, @function
__kernel_sigtramp_rt32:
    li      r0, 172                 // rt_sigreturn
    sc
    .cfi_endproc
    .size   __kernel_sigtramp_rt32, . - __kernel_sigtramp_rt32
