// Probes for the exception-path tests: set every register to a known
// value, take a trap, and record the registers and the frame left below
// the stack pointer.
#include <asm/ppc_asm.h>
#include <asm/reg.h>

    .text
// (regs out[36], frame out[50]): out = r0, r3-r31, LR, CTR, XER, CR, r2, r1.
_GLOBAL(ktest_trap_probe)
    stwu    r1, -256(r1)
    mflr    r0
    stw     r0, 260(r1)
    stmw    r13, 8(r1)
    stw     r3, 88(r1)
    stw     r4, 92(r1)
    lis     r0, 0x4455
    ori     r0, r0, 0x6677
    mtlr    r0
    lis     r0, 0x1122
    ori     r0, r0, 0x3344
    mtctr   r0
    lis     r0, 0x2000
    ori     r0, r0, 0x1f
    mtxer   r0
    .irp n, 0,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \n, (0x5a00 + \n)
    ori     \n, \n, (0xa500 + \n)
    .endr
    mtcrf   0xff, r31
    .globl  ktest_trap_site
ktest_trap_site:
    trap
    stw     r0, 96(r1)
    stmw    r3, 100(r1)             // r3-r31: 100..212
    mflr    r0
    stw     r0, 216(r1)
    mfctr   r0
    stw     r0, 220(r1)
    mfxer   r0
    stw     r0, 224(r1)
    mfcr    r0
    stw     r0, 228(r1)
    stw     r2, 232(r1)
    stw     r1, 236(r1)
    lwz     r4, 92(r1)
    addi    r5, r1, -200
    li      r6, 50
    mtctr   r6
1:  lwz     r7, 0(r5)
    stw     r7, 0(r4)
    addi    r5, r5, 4
    addi    r4, r4, 4
    bdnz    1b
    lwz     r4, 88(r1)
    addi    r5, r1, 96
    li      r6, 36
    mtctr   r6
2:  lwz     r7, 0(r5)
    stw     r7, 0(r4)
    addi    r5, r5, 4
    addi    r4, r4, 4
    bdnz    2b
    lmw     r13, 8(r1)
    lwz     r0, 260(r1)
    mtlr    r0
    addi    r1, r1, 256
    blr

// (regs out[36], srr out[2]): like ktest_trap_probe, but takes a
// critical-level interrupt: with instruction-complete debug events on,
// MSR[DE] is set and the next instruction raises the debug interrupt,
// whose handler turns DE off again. SRR0/SRR1 hold patterns across it;
// r0 is used to set DE.
_GLOBAL(ktest_crit_probe)
    stwu    r1, -256(r1)
    mflr    r0
    stw     r0, 260(r1)
    stmw    r13, 8(r1)
    stw     r3, 88(r1)
    stw     r4, 92(r1)
    lis     r0, 0x1357
    ori     r0, r0, 0x2468
    mtspr   26, r0                  // SRR0
    lis     r0, 0x0002
    ori     r0, r0, 0x1002
    mtspr   27, r0                  // SRR1
    lis     r0, 0x4455
    ori     r0, r0, 0x6677
    mtlr    r0
    lis     r0, 0x2000
    ori     r0, r0, 0x1f
    mtxer   r0
    .irp n, 3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \n, (0x5a00 + \n)
    ori     \n, \n, (0xa500 + \n)
    .endr
    lis     r0, 0x1122
    ori     r0, r0, 0x3344
    mtctr   r0
    mtcrf   0xff, r31
    mfmsr   r0
    ori     r0, r0, 0x200           // MSR[DE]
    mtmsr   r0
    nop
    nop
    stw     r0, 96(r1)
    stmw    r3, 100(r1)
    mflr    r0
    stw     r0, 216(r1)
    mfctr   r0
    stw     r0, 220(r1)
    mfxer   r0
    stw     r0, 224(r1)
    mfcr    r0
    stw     r0, 228(r1)
    stw     r2, 232(r1)
    stw     r1, 236(r1)
    lwz     r4, 92(r1)
    mfspr   r0, 26
    stw     r0, 0(r4)
    mfspr   r0, 27
    stw     r0, 4(r4)
    lwz     r4, 88(r1)
    addi    r5, r1, 96
    li      r6, 36
    mtctr   r6
3:  lwz     r7, 0(r5)
    stw     r7, 0(r4)
    addi    r5, r5, 4
    addi    r4, r4, 4
    bdnz    3b
    lmw     r13, 8(r1)
    lwz     r0, 260(r1)
    mtlr    r0
    addi    r1, r1, 256
    blr

// (task): with the SPE unit on, give r5-r12 known upper halves and the
// accumulator a known value, then save the task's SPE state.
_GLOBAL(ktest_spe_save_probe)
    stwu    r1, -32(r1)
    mflr    r0
    stw     r0, 36(r1)
    mfmsr   r0
    stw     r0, 8(r1)
    oris    r0, r0, 0x0200
    mtmsr   r0
    isync
    .irp n, 5,6,7,8,9,10,11,12
    lis     r4, 0x7700 + \n
    ori     r4, r4, \n
    evmergelo \n, r4, \n
    .endr
    lis     r4, 0x0acc
    ori     r4, r4, 0x1234
    evmergelo r4, r4, r4
    evmra   r4, r4
    bl      spe_save_regs
    lwz     r0, 8(r1)
    mtmsr   r0
    isync
    lwz     r0, 36(r1)
    mtlr    r0
    addi    r1, r1, 32
    blr

// (out): with the unit off, runs evmergelo r5,r5,r5 in the kernel on
// patterns in r0 and r3-r12, CR, CTR and XER. out words 0-12 = r0-r12
// after it (r1 and r2 as they were), 13 = CR, 14 = CTR, 15 = XER, 16 = the
// upper half of r5, 17 = the MSR after it. The MSR and CR2-CR4 come back.
_GLOBAL(ktest_spe_kernel_trap)
    stwu    r1, -48(r1)
    mflr    r0
    stw     r0, 52(r1)
    stw     r3, 8(r1)
    mfcr    r0
    stw     r0, 12(r1)
    mfmsr   r0
    stw     r0, 16(r1)
    lis     r4, MSR_SPE@h
    andc    r0, r0, r4
    mtmsr   r0
    isync
    lis     r0, 0x6b5a
    mtcrf   0xff, r0
    lis     r0, 0x0c7e
    mtctr   r0
    lis     r0, 0xa000
    ori     r0, r0, 0x0055
    mtxer   r0
    .irp n, 0,3,4,5,6,7,8,9,10,11,12
    lis     \n, 0x5f00 + \n
    ori     \n, \n, 0x1200 + \n
    .endr
    evmergelo r5, r5, r5
    stw     r3, 20(r1)
    mfcr    r3
    stw     r3, 24(r1)
    lwz     r3, 8(r1)
    .irp n, 0,1,2,4,5,6,7,8,9,10,11,12
    stw     \n, 4*\n(r3)
    .endr
    lwz     r4, 20(r1)
    stw     r4, 12(r3)
    lwz     r4, 24(r1)
    stw     r4, 52(r3)
    mfctr   r4
    stw     r4, 56(r3)
    mfxer   r4
    stw     r4, 60(r3)
    evmergehi r4, r5, r5
    stw     r4, 64(r3)
    mfmsr   r4
    stw     r4, 68(r3)
    lwz     r0, 16(r1)
    mtmsr   r0
    isync
    lwz     r0, 12(r1)
    mtcrf   0xff, r0
    lwz     r0, 52(r1)
    mtlr    r0
    addi    r1, r1, 48
    blr

// (regs out[36], address): with instruction-complete debug events on, set
// MSR[DE] and load from an address that misses in the TLB: the debug
// event of the refill's first instruction interrupts the refill itself.
// r0 gets the loaded word, r12 holds the address.
_GLOBAL(ktest_crit_tlb_probe)
    stwu    r1, -256(r1)
    mflr    r0
    stw     r0, 260(r1)
    stmw    r13, 8(r1)
    stw     r3, 88(r1)
    mr      r12, r4
    .irp n, 3,4,5,6,7,8,9,10,11,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \n, (0x5a00 + \n)
    ori     \n, \n, (0xa500 + \n)
    .endr
    mtcrf   0xff, r31
    mfmsr   r0
    ori     r0, r0, 0x200
    mtmsr   r0
    lwz     r0, 0(r12)
    nop
    stw     r0, 96(r1)
    stmw    r3, 100(r1)
    mfcr    r0
    stw     r0, 228(r1)
    lwz     r4, 88(r1)
    addi    r5, r1, 96
    li      r6, 36
    mtctr   r6
3:  lwz     r7, 0(r5)
    stw     r7, 0(r4)
    addi    r5, r5, 4
    addi    r4, r4, 4
    bdnz    3b
    lmw     r13, 8(r1)
    lwz     r0, 260(r1)
    mtlr    r0
    addi    r1, r1, 256
    blr
