// Boot head: the first instructions of the image.
//
// The boot loader enters at the first word with the MMU on, some mapping of
// its own and r3 = effective address of the device tree. The head leaves a
// single protected 64 MB entry (TLB1 0) mapping the kernel at its virtual
// base, programs the vector registers, sets up the boot task and runs the
// three start steps before entering the start routine.
#include <asm/reg.h>
#include <asm/ppc_asm.h>
#include <generated/asm-offsets.h>

#define TLB1_MAS0(idx) (0x10000000 | ((idx) << 16))

    .section .head.text, "ax"
    .globl ppc_boot_entry
    .globl _stext_head
_stext_head:
ppc_boot_entry:
    // Overwritten with the debugger page-table record address at the end.
    nop

    // 1. The device tree's physical address, through the loader's mapping.
    bl      ppc_tlb_lookup_phys
    mr      r31, r3

    // Where are we running? r24 = effective address of 0f.
    bl      0f
0:  mflr    r24
    // The kernel virtual base, read through the loader's mapping.
    addi    r28, r24, kernstart_virt_addr - 0b
    lwz     r28, 0(r28)

    // 2. Find the TLB1 entry we execute from.
    mfspr   r3, SPRN_PID
    slwi    r3, r3, 16
    mfmsr   r4
    rlwinm  r4, r4, 27, 31, 31      // MSR[IS]
    or      r3, r3, r4
    mtspr   SPRN_MAS6, r3
    isync
    tlbsx   0, r24
    mfspr   r3, SPRN_MAS1
    andis.  r3, r3, MAS1_VALID@h
    bne     2f
    mfspr   r3, SPRN_MMUCFG
    rlwinm  r3, r3, 17, 27, 31      // NPIDS
    cmpwi   r3, 3
    bne     2f
    mfspr   r3, SPRN_PID1
    slwi    r3, r3, 16
    or      r3, r3, r4
    mtspr   SPRN_MAS6, r3
    isync
    tlbsx   0, r24
    mfspr   r3, SPRN_MAS1
    andis.  r3, r3, MAS1_VALID@h
    bne     2f
    mfspr   r3, SPRN_PID2
    slwi    r3, r3, 16
    or      r3, r3, r4
    mtspr   SPRN_MAS6, r3
    isync
    tlbsx   0, r24

    // 3. Protect it so the invalidations below keep it.
2:  mfspr   r30, SPRN_MAS0
    rlwinm  r30, r30, 16, 20, 31    // ESEL
    mfspr   r3, SPRN_MAS1
    oris    r3, r3, MAS1_IPROT@h
    mtspr   SPRN_MAS1, r3
    isync
    tlbwe
    isync

    // 4. Every other TLB1 entry: clear V and IPROT.
    mfspr   r25, SPRN_TLB1CFG
    andi.   r25, r25, 0xfff         // NENTRY
    li      r6, 0
3:  cmpw    r6, r30
    beq     4f
    rlwinm  r7, r6, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    tlbre
    mfspr   r7, SPRN_MAS1
    rlwinm  r7, r7, 0, 2, 31
    mtspr   SPRN_MAS1, r7
    isync
    tlbwe
    isync
4:  addi    r6, r6, 1
    cmpw    r6, r25
    blt     3b

    // 5. All of TLB0 and every unprotected TLB1 entry.
    li      r6, 0x04
    tlbivax 0, r6
    li      r6, 0x0c
    tlbivax 0, r6
    msync
    tlbsync
    msync

    // 6. A 4 KB entry in the other address space onto the page we run in.
    rlwinm  r7, r30, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    tlbre
    mfspr   r5, SPRN_MAS1
    rlwinm  r5, r5, 25, 27, 31      // size code: 1 KB << code
    li      r6, 1024
    slw     r6, r6, r5
    addi    r6, r6, -1              // offset mask of the entry's page
    and     r6, r6, r24
    rlwinm  r6, r6, 0, 0, 19        // 4 KB page within the entry
    mfspr   r7, SPRN_MAS3
    rlwinm  r7, r7, 0, 0, 19
    add     r26, r7, r6             // physical 4 KB page we run in
    mfspr   r27, SPRN_MAS2
    andi.   r27, r27, 0x1f          // WIMGE of the loader's entry

    mfmsr   r8
    rlwinm  r8, r8, 27, 31, 31
    xori    r8, r8, 1               // the other address space
    andi.   r29, r30, 1
    addi    r29, r29, 1             // never 0, never the current entry
    rlwinm  r7, r29, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    lis     r7, (MAS1_VALID | MAS1_IPROT)@h
    ori     r7, r7, MAS1_TSIZE_4K
    rlwimi  r7, r8, 12, 19, 19      // TS
    mtspr   SPRN_MAS1, r7
    mtspr   SPRN_MAS2, r27
    ori     r7, r26, 0x15
    mtspr   SPRN_MAS3, r7
    li      r7, 0
    mtspr   SPRN_MAS7, r7
    isync
    tlbwe
    isync

    // 7. Continue at effective page 0 of the other space.
    addi    r7, r24, 5f - 0b
    rlwinm  r7, r7, 0, 20, 31
    mtspr   SPRN_SRR0, r7
    mfmsr   r7
    rlwinm  r7, r7, 0, 28, 25       // clear IS and DS
    rlwimi  r7, r8, 5, 26, 26       // IS = the other space
    mtspr   SPRN_SRR1, r7
    rfi

    // 8. Clear MAS6 and the PIDs.
5:  li      r7, 0
    mtspr   SPRN_MAS6, r7
    mtspr   SPRN_PID, r7
    mfspr   r3, SPRN_MMUCFG
    rlwinm  r3, r3, 17, 27, 31
    cmpwi   r3, 3
    bne     6f
    mtspr   SPRN_PID1, r7
    mtspr   SPRN_PID2, r7
6:  isync

    // 9. Drop the loader's entry.
    rlwinm  r7, r30, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    tlbre
    mfspr   r7, SPRN_MAS1
    rlwinm  r7, r7, 0, 2, 0         // clear IPROT, keep V
    mtspr   SPRN_MAS1, r7
    isync
    tlbwe
    isync
    li      r6, 0x0c
    tlbivax 0, r6
    msync
    tlbsync
    msync

    // 10. TLB1 entry 0: 64 MB of the kernel at its virtual base.
    lis     r7, 0x1000
    mtspr   SPRN_MAS0, r7
    lis     r7, (MAS1_VALID | MAS1_IPROT)@h
    ori     r7, r7, MAS1_TSIZE_64M
    mtspr   SPRN_MAS1, r7
    rlwinm  r7, r28, 0, 0, 5
    mtspr   SPRN_MAS2, r7
    rlwinm  r7, r26, 0, 0, 5
    ori     r7, r7, 0x15
    mtspr   SPRN_MAS3, r7
    li      r7, 0
    mtspr   SPRN_MAS7, r7
    isync
    tlbwe
    isync

    // 11. Into the kernel's virtual addresses.
    lis     r7, (7f - _stext_head)@h
    ori     r7, r7, (7f - _stext_head)@l
    add     r7, r7, r28
    mtspr   SPRN_SRR0, r7
    lis     r7, MSR_KERNEL@h
    ori     r7, r7, MSR_KERNEL@l
    mtspr   SPRN_SRR1, r7
    rfi

    // 12. Remove the temporary entry.
7:  rlwinm  r7, r29, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    tlbre
    mfspr   r7, SPRN_MAS1
    rlwinm  r7, r7, 0, 2, 0
    mtspr   SPRN_MAS1, r7
    isync
    tlbwe
    isync
    li      r6, 0x0c
    tlbivax 0, r6
    msync
    tlbsync
    msync

    // 13, 14. Vector offsets and base.
    bl      ppc_set_ivors
    mtspr   SPRN_IVPR, r28

    // 15. TLB-miss defaults: 4 KB pages.
    li      r7, MAS1_TSIZE_4K
    mtspr   SPRN_MAS4, r7

    // 16. Internal debug mode; clear pending debug events.
    lis     r7, 0x4000
    mtspr   SPRN_DBCR0, r7
    li      r7, -1
    mtspr   SPRN_DBSR, r7

    // 17. The boot task, its thread record and stack.
    LOAD_IMM32(r2, init_task)
    addi    r7, r2, TASK_THREAD
    mtspr   SPRN_SPRG_THREAD, r7
    LOAD_IMM32(r1, init_stack + THREAD_SIZE - 16)
    li      r0, 0
    stw     r0, 0(r1)

    // 18. The three start steps.
    bl      ppc_early_setup
    li      r3, 0
    mr      r4, r31
    bl      ppc_machine_early_init
    bl      ppc_mmu_start

    // 19. Debugger page-table record.
    LOAD_IMM32(r3, kernstart_virt_addr)
    lwz     r3, 0(r3)
    LOAD_IMM32(r4, ppc_debugger_pgtable)
    stw     r4, 0(r3)
    LOAD_IMM32(r5, kernel_pg_dir)
    stw     r5, 0(r4)
    dcbst   0, r3
    sync
    icbi    0, r3
    isync

    // 20. The start routine, with the tree's virtual address.
    add     r3, r31, r28
    LOAD_IMM32(r7, start_kernel)
    mtspr   SPRN_SRR0, r7
    lis     r7, MSR_KERNEL@h
    ori     r7, r7, MSR_KERNEL@l
    mtspr   SPRN_SRR1, r7
    rfi


    // The kernel's virtual base; kept beside the head so that it can be
    // read through whatever mapping the loader set up.
    .align 2
    .globl kernstart_virt_addr
kernstart_virt_addr:
    .long KERNELBASE

#include "head_vectors.inc"

// ---------------------------------------------------------------------------
// Routines the rest of the kernel calls.
    .text

    .data
    .align 2
    .globl ppc_debugger_pgtable
ppc_debugger_pgtable:
    .long 0, 0

    .text
    // IVOR0-15, each followed by sync.
ppc_set_ivors:
#define SET_IVOR(n, off) li r7, off; mtspr SPRN_IVOR##n, r7; sync
    SET_IVOR(0, 0x3e0)
    SET_IVOR(1, 0x4e0)
    SET_IVOR(2, 0x5e0)
    SET_IVOR(3, 0x6e0)
    SET_IVOR(4, 0x7c0)
    SET_IVOR(5, 0x8a0)
    SET_IVOR(6, 0x980)
    SET_IVOR(7, 0xa60)
    SET_IVOR(8, 0xb40)
    SET_IVOR(9, 0xc40)
    SET_IVOR(10, 0xd20)
    SET_IVOR(11, 0xe00)
    SET_IVOR(12, 0xee0)
    SET_IVOR(13, 0xfe0)
    SET_IVOR(14, 0x10a0)
    SET_IVOR(15, 0x1840)
    blr

// Effective to physical through the current TLB (the entry must exist).
_GLOBAL(ppc_tlb_lookup_phys)
    mfspr   r4, SPRN_PID
    slwi    r4, r4, 16
    mfmsr   r5
    rlwinm  r5, r5, 28, 31, 31      // MSR[DS]
    or      r4, r4, r5
    mtspr   SPRN_MAS6, r4
    isync
    tlbsx   0, r3
    mfspr   r4, SPRN_MAS1
    rlwinm  r4, r4, 25, 27, 31
    li      r5, 1024
    slw     r5, r5, r4
    addi    r5, r5, -1
    mfspr   r6, SPRN_MAS3
    andc    r6, r6, r5
    and     r3, r3, r5
    or      r3, r3, r6
    blr

// IVOR15 and the SPE and performance-monitor vectors.
_GLOBAL(e500_setup_ivors)
    li      r3, 0x1840
    mtspr   SPRN_IVOR15, r3
    li      r3, 0x1160
    mtspr   SPRN_IVOR32, r3
    li      r3, 0x1240
    mtspr   SPRN_IVOR33, r3
    li      r3, 0x1320
    mtspr   SPRN_IVOR34, r3
    li      r3, 0x1400
    mtspr   SPRN_IVOR35, r3
    sync
    blr

_GLOBAL(mmu_set_pid)
    mtspr   SPRN_PID, r3
    isync
    blr

// Copy the entry mapping the running code into the highest free TLB1 slot
// with TS = 1 and continue in address space 1. Returns the slot.
_GLOBAL(tlb_switch_to_as1)
    mfspr   r4, SPRN_TLB1CFG
    andi.   r4, r4, 0xfff
1:  addi    r4, r4, -1
    cmpwi   r4, 0
    blt     3f
    rlwinm  r5, r4, 16, 4, 15
    oris    r5, r5, 0x1000
    mtspr   SPRN_MAS0, r5
    tlbre
    mfspr   r5, SPRN_MAS1
    andis.  r5, r5, MAS1_VALID@h
    bne     1b
    // r4: free slot. Find the entry mapping this code.
    mflr    r9
    bl      2f
2:  mflr    r6
    mtlr    r9
    mfspr   r5, SPRN_PID
    slwi    r5, r5, 16
    mtspr   SPRN_MAS6, r5
    isync
    tlbsx   0, r6
    mfspr   r5, SPRN_MAS1
    ori     r5, r5, MAS1_TS
    mtspr   SPRN_MAS1, r5
    rlwinm  r5, r4, 16, 4, 15
    oris    r5, r5, 0x1000
    mtspr   SPRN_MAS0, r5
    isync
    tlbwe
    isync
    mfmsr   r5
    ori     r5, r5, MSR_IS | MSR_DS
    mtspr   SPRN_SRR0, r9
    mtspr   SPRN_SRR1, r5
    mr      r3, r4
    sync
    rfi
3:  li      r3, -1
    blr

// (slot, offset, device-tree virtual address, boot-processor flag):
// back to address space 0 (at the address moved by offset) and drop slot.
_GLOBAL(tlb_restore_to_as0)
    mflr    r9
    add     r9, r9, r4
    add     r5, r5, r4
    bl      1f
1:  mflr    r7
    add     r7, r7, r4
    addi    r7, r7, 2f - 1b
    mfmsr   r8
    rlwinm  r8, r8, 0, 28, 25
    mtspr   SPRN_SRR0, r7
    mtspr   SPRN_SRR1, r8
    sync
    rfi
2:  rlwinm  r7, r3, 16, 4, 15
    oris    r7, r7, 0x1000
    mtspr   SPRN_MAS0, r7
    tlbre
    mfspr   r7, SPRN_MAS1
    rlwinm  r7, r7, 0, 2, 31        // clear V and IPROT
    mtspr   SPRN_MAS1, r7
    isync
    tlbwe
    isync
    cmpwi   r4, 0
    beq     3f
    cmpwi   r6, 0
    beq     3f
    // Moved: restart the kernel at its entry with the moved tree.
    mr      r3, r5
    LOAD_IMM32(r7, ppc_boot_entry)
    add     r7, r7, r4
    mtctr   r7
    bctr
3:  mtlr    r9
    blr

// Chip reset through the debug control register.
_GLOBAL(abort)
    li      r3, 0
    mtspr   SPRN_DBCR0, r3
    isync
    mfmsr   r3
    ori     r3, r3, MSR_DE
    mtmsr   r3
    isync
    lis     r3, 0x6000
    mtspr   SPRN_DBCR0, r3
    isync
1:  b       1b
