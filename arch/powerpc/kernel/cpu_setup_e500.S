// Core set-up of the e500: L1 caches, the further vector registers and
// bus read-fault machine checks; and the L1 data-cache flush.
#include <asm/reg.h>
#include <asm/ppc_asm.h>

    .text
_GLOBAL(e500_core_setup)
    mflr    r5
    bl      e500_icache_setup
    bl      e500_dcache_setup
    bl      e500_setup_ivors
    mfspr   r3, SPRN_HID1
    oris    r3, r3, HID1_RFXE@h
    mtspr   SPRN_HID1, r3
    isync
    mtlr    r5
    blr

_GLOBAL(e500_icache_setup)
    mfspr   r3, SPRN_L1CSR1
    andi.   r4, r3, 1
    bnelr
    oris    r3, r3, 0x0001          // parity
    ori     r3, r3, 0x0103          // lock-flash reset, flash invalidate, enable
    mtspr   SPRN_L1CSR1, r3
    isync
    blr

_GLOBAL(e500_dcache_setup)
    mfspr   r3, SPRN_L1CSR0
    andi.   r4, r3, 1
    bnelr
    sync
    isync
    li      r3, 0
    mtspr   SPRN_L1CSR0, r3
    sync
    isync
    li      r3, 0x102
    mtspr   SPRN_L1CSR0, r3
    isync
1:  mfspr   r3, SPRN_L1CSR0
    andi.   r4, r3, 0x100
    bne     1b
    oris    r3, r3, 0x0001
    ori     r3, r3, 0x0001
    sync
    isync
    mtspr   SPRN_L1CSR0, r3
    isync
    blr

// Displace every dirty line by loading 13/8 of the cache's size in
// blocks from the kernel base, then flush those blocks.
_GLOBAL(flush_dcache_L1)
    mfmsr   r10
    wrteei  0
    mfspr   r3, SPRN_L1CFG0
    rlwinm  r5, r3, 9, 30, 31       // block-size code
    li      r4, 32
    slw     r4, r4, r5              // block size
    andi.   r3, r3, 0xff            // KiB
    mulli   r3, r3, 13
    subfic  r5, r5, 2
    slw     r3, r3, r5              // blocks
    mfspr   r8, SPRN_HID0
    ori     r9, r8, HID0_DCFA
    mtspr   SPRN_HID0, r9
    isync
    lis     r6, KERNELBASE@h
    mtctr   r3
1:  lwz     r7, 0(r6)
    add     r6, r6, r4
    bdnz    1b
    msync
    lis     r6, KERNELBASE@h
    mtctr   r3
2:  dcbf    0, r6
    add     r6, r6, r4
    bdnz    2b
    mtspr   SPRN_HID0, r8
    isync
    wrtee   r10
    blr
