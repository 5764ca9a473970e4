// Switches onto an interrupt stack for the length of one call. The task's
// stack limit follows the switch, so the exception entry's overflow check
// works on the interrupt stack too.
#include <asm/reg.h>
#include <asm/ppc_asm.h>
#include <generated/asm-offsets.h>

    .text
// (regs, stack): ppc_irq_body(regs) on the stack at base `stack`.
_GLOBAL(ppc_call_on_hardirq_stack)
    mflr    r0
    stw     r0, 4(r1)
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, THREAD_KSP_LIMIT(r10)
    stw     r4, THREAD_KSP_LIMIT(r10)
    addi    r12, r4, THREAD_SIZE - 16
    stw     r1, 0(r12)              // back chain
    stw     r11, 8(r12)             // the old limit
    mr      r1, r12
    bl      ppc_irq_body
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, 8(r1)
    stw     r11, THREAD_KSP_LIMIT(r10)
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr

// (stack): the softirq loop on the stack at base `stack`.
_GLOBAL(ppc_call_on_softirq_stack)
    mflr    r0
    stw     r0, 4(r1)
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, THREAD_KSP_LIMIT(r10)
    stw     r3, THREAD_KSP_LIMIT(r10)
    addi    r12, r3, THREAD_SIZE - 16
    stw     r1, 0(r12)
    stw     r11, 8(r12)
    mr      r1, r12
    bl      softirq_run_handlers
    mfspr   r10, SPRN_SPRG_THREAD
    lwz     r11, 8(r1)
    stw     r11, THREAD_KSP_LIMIT(r10)
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr
