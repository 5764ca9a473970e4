// Switches onto an interrupt stack for the length of one call. The task's
// stack limit follows the switch, so the exception entry's overflow check
// works on the interrupt stack too.
#include <asm/reg.h>
#include <asm/ppc_asm.h>
#include <generated/asm-offsets.h>

// Calls \body on the stack whose base is in \base; the body's arguments
// stay in r3.. as the caller passed them.
.macro CALL_ON_STACK base, body
    mflr    r0
    stw     r0, 4(r1)
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, THREAD_KSP_LIMIT(r10)
    stw     \base, THREAD_KSP_LIMIT(r10)
    addi    r12, \base, THREAD_SIZE - 16
    stw     r1, 0(r12)              // back chain
    stw     r11, 8(r12)             // the old limit
    mr      r1, r12
    bl      \body
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, 8(r1)
    stw     r11, THREAD_KSP_LIMIT(r10)
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr
.endm

    .text
.if THREAD_SIZE != 8192
.error "ppc_do_irq takes a stack's base as its address's top 19 bits"
.endif

// (regs): the external-input vector's handler. ppc_irq_body(regs) on the
// hard-interrupt stack, or on the stack in use when that is already the
// hard- or soft-interrupt stack (an interrupt inside a softirq).
_GLOBAL(ppc_do_irq)
    clrrwi  r9, r1, 13              // base of the stack in use
    lis     r10, hardirq_stack@ha
    lwz     r4, hardirq_stack@l(r10)
    cmplw   r4, r9
    beq     ppc_irq_body
    lis     r10, softirq_stack@ha
    lwz     r10, softirq_stack@l(r10)
    cmplw   r10, r9
    beq     ppc_irq_body
    CALL_ON_STACK r4, ppc_irq_body

// (regs), from the external input's transfer: ppc_do_irq's stack choice and
// switch, ppc_irq_body's work in line and then the return path itself, so
// that the LR word of the frame is the only return state kept. On the
// stack in use a frame of the same shape is pushed, its limit word the
// limit as it is, so that both ways leave alike. The frame's words: 0 the
// back chain, 4 the callees' LR word, 8 the limit to restore, 12 the
// interrupted registers' record before this one. r2 is the current task
// throughout, so the stack limit is reached through it; the transfer, which
// read the limit for its overflow check, passes it in r5. The stacks, the
// board's hook, the record and the counters share one @ha (the linker
// script keeps their block inside one window): r11 holds it up to the
// first call, r9 after the last.
_GLOBAL(ppc_irq_entry)
    mflr    r0
    stw     r0, 4(r1)
    lis     r11, __irq_regs@ha
    // The limit is the base of the stack in use: at the task's own stack
    // base, the usual case, neither interrupt stack needs a look (on them
    // the limit is theirs). r5 is the limit to restore on every way.
    lwz     r10, TASK_STACK(r2)
    cmplw   r10, r5
    bne-    10f
    lwz     r4, hardirq_stack@l(r11)
0:  stw     r4, TASK_THREAD + THREAD_KSP_LIMIT(r2)
    addi    r12, r4, THREAD_SIZE - 16
    stw     r1, 0(r12)              // back chain
    stw     r5, 8(r12)              // the old limit
    mr      r1, r12
1:  lwz     r10, __irq_regs@l(r11)
    stw     r3, __irq_regs@l(r11)
    stw     r10, 12(r1)
    lwz     r10, TASK_FLAGS(r2)
    andi.   r10, r10, TASK_PF_IDLE
    bne-    6f
    lwz     r10, TASK_PREEMPT_COUNT(r2)
    addis   r10, r10, HARDIRQ_OFFSET_HI
    stw     r10, TASK_PREEMPT_COUNT(r2)
2:  lwz     r9, (ppc_md + MD_IRQ_PENDING_GET)@l(r11)
    cmpwi   r9, 0
    beq-    7f
    mtctr   r9
    bctrl
    // 0 (none) and numbers past the table go the general way.
    addi    r9, r3, -1
    cmplwi  r9, NR_IRQS - 1
    bge-    8f
    slwi    r9, r3, 2
    addis   r9, r9, irq_desc_low@ha
    lwz     r3, irq_desc_low@l(r9)
    cmpwi   r3, 0
    beq-    3f
    lwz     r9, IRQ_DESC_HANDLE_IRQ(r3)
    mtctr   r9
    bctrl
3:  lwz     r10, TASK_PREEMPT_COUNT(r2)
    addis   r10, r10, -HARDIRQ_OFFSET_HI
    stw     r10, TASK_PREEMPT_COUNT(r2)
    lis     r9, __irq_regs@ha
    lwz     r10, (irq_stat + IRQ_STAT_SOFTIRQ_PENDING)@l(r9)
    cmpwi   r10, 0
    bne-    9f
4:  lwz     r10, 12(r1)
    stw     r10, __irq_regs@l(r9)
    lwz     r11, 8(r1)
    stw     r11, TASK_THREAD + THREAD_KSP_LIMIT(r2)
    lwz     r1, 0(r1)
    // exc_return's way on, less its first step: interrupts have been off
    // since the vector. The vector left the interrupted mode in cr4.gt,
    // which every call since has kept; a pending emulated store is the
    // kernel return's own case.
    bgt-    cr4, exc_user_return
    lwz     r9, TASK_TI_FLAGS(r2)
    andis.  r0, r9, TIF_EMULATE_STACK_STORE_HI
    beq+    exc_restore
    b       exc_resume_kernel
    // Already on an interrupt stack: a frame on it, the limit kept.
5:  stwu    r1, -16(r1)
    stw     r5, 8(r1)
    b       1b
    // The idle task's entry.
6:  bl      ppc_irq_idle_enter
    lis     r11, __irq_regs@ha
    b       2b
7:  li      r3, 0
8:  bl      ppc_irq_dispatch_other
    b       3b
    // Softirqs pending: run them unless inside another interrupt.
9:  bl      ppc_irq_exit_softirqs
    lis     r9, __irq_regs@ha
    b       4b
    // Another limit: already on an interrupt stack, or on a stack to leave
    // (the task's with its limit moved, or another).
10: clrrwi  r9, r1, 13
    lwz     r4, hardirq_stack@l(r11)
    cmplw   r4, r9
    beq     5b
    lwz     r10, softirq_stack@l(r11)
    cmplw   r10, r9
    beq     5b
    b       0b

// (stack): the softirq loop on the softirq stack.
_GLOBAL(ppc_call_on_softirq_stack)
    CALL_ON_STACK r3, softirq_run_handlers
