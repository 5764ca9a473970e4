// Boot head: the first instructions of the image.
//
// Entered from the boot loader with the MMU on and r3 = device tree.
// This early version maps the kernel at its virtual base and the SoC
// registers, sets up the boot stack and calls the start routine.
#include <asm/reg.h>
#include <asm/ppc_asm.h>

    .section .head.text, "ax"
    .globl ppc_boot_entry
ppc_boot_entry:
    nop
    mr      r31, r3

    // TLB1 entry 1: 64 MB at the kernel base onto physical 0, supervisor RWX.
    LOAD_IMM32(r4, 0x10010000)
    mtspr   SPRN_MAS0, r4
    LOAD_IMM32(r4, 0xc0000800)
    mtspr   SPRN_MAS1, r4
    LOAD_IMM32(r4, KERNELBASE)
    mtspr   SPRN_MAS2, r4
    li      r4, 0x15
    mtspr   SPRN_MAS3, r4
    li      r4, 0
    mtspr   SPRN_MAS7, r4
    isync
    tlbwe
    isync

    // TLB1 entry 2: 1 MB of SoC registers, uncached and guarded.
    LOAD_IMM32(r4, 0x10020000)
    mtspr   SPRN_MAS0, r4
    LOAD_IMM32(r4, 0xc0000500)
    mtspr   SPRN_MAS1, r4
    LOAD_IMM32(r4, 0xe000000a)
    mtspr   SPRN_MAS2, r4
    LOAD_IMM32(r4, 0xe0000015)
    mtspr   SPRN_MAS3, r4
    isync
    tlbwe
    isync

    LOAD_IMM32(r4, 1f)
    mtspr   SPRN_SRR0, r4
    LOAD_IMM32(r4, MSR_KERNEL)
    mtspr   SPRN_SRR1, r4
    rfi

1:  LOAD_IMM32(r2, init_task)
    LOAD_IMM32(r1, init_stack + THREAD_SIZE - 16)
    li      r0, 0
    stw     r0, 0(r1)

    // Clear the zero-initialised data.
    LOAD_IMM32(r4, __bss_start)
    LOAD_IMM32(r5, __bss_stop)
2:  cmplw   r4, r5
    bge     3f
    stw     r0, 0(r4)
    addi    r4, r4, 4
    b       2b

3:  addis   r3, r31, KERNELBASE@h
    bl      start_kernel
4:  b       4b
