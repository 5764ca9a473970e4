// Runs one instruction for real on registers taken from a state record,
// for the emulation's differential tests. The instruction and a blr are
// in a code buffer the caller has written and made visible to fetches.
#include <asm/ppc_asm.h>
#include <asm/reg.h>

    .text
// (state, code): state words 0-7 = r5-r12, 8 = CR, 9 = XER; all written back.
_GLOBAL(ktest_exec_insn)
    stwu    r1, -32(r1)
    mflr    r0
    stw     r0, 36(r1)
    stw     r3, 8(r1)
    mfcr    r0
    stw     r0, 12(r1)
    mtctr   r4
    lwz     r0, 32(r3)
    mtcrf   0xff, r0
    lwz     r0, 36(r3)
    mtxer   r0
    lwz     r5, 0(r3)
    lwz     r6, 4(r3)
    lwz     r7, 8(r3)
    lwz     r8, 12(r3)
    lwz     r9, 16(r3)
    lwz     r10, 20(r3)
    lwz     r11, 24(r3)
    lwz     r12, 28(r3)
    bctrl
    lwz     r3, 8(r1)
    stw     r5, 0(r3)
    stw     r6, 4(r3)
    stw     r7, 8(r3)
    stw     r8, 12(r3)
    stw     r9, 16(r3)
    stw     r10, 20(r3)
    stw     r11, 24(r3)
    stw     r12, 28(r3)
    mfcr    r0
    stw     r0, 32(r3)
    mfxer   r0
    stw     r0, 36(r3)
    lwz     r0, 12(r1)                  // cr2-cr4 are the caller's
    mtcrf   0x38, r0
    lwz     r0, 36(r1)
    mtlr    r0
    addi    r1, r1, 32
    blr

// (state, code, spefscr): the SPE form. State doublewords 0-2 = r5, r6, r7
// as 64-bit registers, word 6 = CR; the unit must be on. r5-r7 are
// volatile, and their upper halves belong to no one in the kernel.
_GLOBAL(ktest_exec_spe)
    stwu    r1, -32(r1)
    mflr    r0
    stw     r0, 36(r1)
    stw     r3, 8(r1)
    mfcr    r0
    stw     r0, 12(r1)
    mtctr   r4
    mtspr   SPRN_SPEFSCR, r5
    lwz     r0, 24(r3)
    mtcrf   0xff, r0
    evldd   r5, 0(r3)
    evldd   r6, 8(r3)
    evldd   r7, 16(r3)
    bctrl
    lwz     r3, 8(r1)
    evstdd  r7, 16(r3)
    mfcr    r0
    stw     r0, 24(r3)
    mfspr   r0, SPRN_SPEFSCR
    stw     r0, 28(r3)
    lwz     r0, 12(r1)
    mtcrf   0x38, r0
    lwz     r0, 36(r1)
    mtlr    r0
    addi    r1, r1, 32
    blr

// (h5, h6, h7): the upper halves of r5, r6 and r7 = h5, h6, h7, left in
// the unit for the caller; the lower halves are the callee's to clobber.
_GLOBAL(ktest_spe_set_uppers)
    mfmsr   r0
    oris    r6, r0, MSR_SPE@h
    mtmsr   r6
    isync
    evmergelo r6, r4, r6
    evmergelo r7, r5, r7
    evmergelo r5, r3, r5
    mtmsr   r0
    isync
    blr
