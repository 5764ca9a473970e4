// Making freshly written code executable, and the processor number.
#include <asm/ppc_asm.h>

    .text
// (start, end): write back each 32-byte data line, then drop each
// instruction line.
    .globl  __kernel_sync_dicache
    .type   __kernel_sync_dicache, @function
__kernel_sync_dicache:
    .cfi_startproc
    cmplw   r4, r3
    ble     3f
    rlwinm  r5, r3, 0, 0, 26        // start, 32-byte aligned
    subf    r6, r5, r4
    addi    r6, r6, 31
    srwi.   r6, r6, 5               // lines
    mtctr   r6
    mr      r7, r5
1:  dcbst   0, r7
    addi    r7, r7, 32
    bdnz    1b
    sync
    mtctr   r6
2:  icbi    0, r5
    addi    r5, r5, 32
    bdnz    2b
3:  sync
    isync
    li      r3, 0
    crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_sync_dicache, . - __kernel_sync_dicache

// For cores whose instruction cache follows the data cache.
    .globl  __kernel_sync_dicache_p5
    .type   __kernel_sync_dicache_p5, @function
__kernel_sync_dicache_p5:
    .cfi_startproc
    sync
    isync
    li      r3, 0
    crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_sync_dicache_p5, . - __kernel_sync_dicache_p5

// (cpu, node): one processor, one node.
    .globl  __kernel_getcpu
    .type   __kernel_getcpu, @function
__kernel_getcpu:
    .cfi_startproc
    li      r5, 0
    cmplwi  r3, 0
    beq     1f
    stw     r5, 0(r3)
1:  cmplwi  r4, 0
    beq     2f
    stw     r5, 0(r4)
2:  li      r3, 0
    crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_getcpu, . - __kernel_getcpu
