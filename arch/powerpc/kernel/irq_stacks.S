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

// (stack): the softirq loop on the softirq stack.
_GLOBAL(ppc_call_on_softirq_stack)
    CALL_ON_STACK r3, softirq_run_handlers
