// Probe for the switch tests: give r13-r31, CR and SPEFSCR values of the
// caller's choosing, yield the processor, and report which did not
// survive: bit n for GPR n, bit 0 for the CR fields a call preserves
// (CR2-CR4), bit 1 for SPEFSCR.
#include <asm/reg.h>
#include <asm/ppc_asm.h>

    .text
// (seed) -> mismatch mask
_GLOBAL(ktest_switch_regs_probe)
    stwu    r1, -112(r1)
    mflr    r0
    stw     r0, 116(r1)
    stmw    r13, 32(r1)
    mfcr    r0
    stw     r0, 16(r1)
    mfspr   r0, SPRN_SPEFSCR
    stw     r0, 12(r1)
    stw     r3, 8(r1)
    andi.   r0, r3, 0x7f
    mtspr   SPRN_SPEFSCR, r0
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi    \n, r3, \n
    .endr
    mtcrf   0xff, r3
    bl      ktest_yield
    mfcr    r6
    mfspr   r7, SPRN_SPEFSCR
    lwz     r4, 8(r1)
    li      r3, 0
    lis     r9, 0x00ff
    ori     r9, r9, 0xf000
    and     r6, r6, r9
    and     r9, r4, r9
    cmpw    r6, r9
    beq     1f
    ori     r3, r3, 1
1:  andi.   r8, r4, 0x7f
    cmpw    r7, r8
    beq     2f
    ori     r3, r3, 2
2:
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    addi    r5, r4, \n
    cmpw    r5, \n
    beq     3f
    lis     r5, (1 << \n)@h
    ori     r5, r5, (1 << \n)@l
    or      r3, r3, r5
3:
    .endr
    lwz     r0, 12(r1)
    mtspr   SPRN_SPEFSCR, r0
    lwz     r0, 16(r1)
    mtcrf   0xff, r0
    lmw     r13, 32(r1)
    lwz     r0, 116(r1)
    mtlr    r0
    addi    r1, r1, 112
    blr
