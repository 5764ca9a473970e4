// Time without a system call, from the data page the kernel keeps current.
// Every function answers 0 with CR0[SO] clear, or falls back to the call.
#include <asm/ppc_asm.h>
#include "vdso_datapage.h"

#define NSEC_PER_SEC 1000000000
#define USEC_PER_SEC 1000000

    .text

// Wall time as 32.32 seconds: r9 = data page, r7 = units per second;
// returns r3 = seconds, r4 = sub-second units; r8 = the update count read.
// Uses r0, r5, r6, r10-r12, CR0; not LR.
__do_get_tspec:
    .cfi_startproc
1:  lwz     r8, VDSO_UPDATE_COUNT(r9)
    andi.   r0, r8, 1
    bne-    1b
    add     r9, r9, r0              // order the loads after the count
    lwz     r5, VDSO_TB_ORIG(r9)
    lwz     r6, VDSO_TB_ORIG + 4(r9)
2:  mftbu   r3
    mftb    r4
    mftbu   r0
    cmplw   r0, r3
    bne-    2b
    subfc   r4, r6, r4
    subfe   r3, r5, r3
    slwi    r3, r3, 12
    rlwimi  r3, r4, 12, 20, 31
    slwi    r4, r4, 12
    lwz     r5, VDSO_TB_TO_XS(r9)
    mulhwu  r4, r4, r5              // high word of d_low * F
    mullw   r6, r3, r5
    mulhwu  r0, r3, r5
    addc    r4, r4, r6
    addze   r3, r0
    lwz     r5, VDSO_STAMP_SEC(r9)
    lwz     r6, VDSO_STAMP_FRAC(r9)
    addc    r4, r4, r6
    adde    r3, r3, r5
    lwz     r0, VDSO_UPDATE_COUNT(r9)
    cmplw   r0, r8
    bne-    1b
    mulhwu  r4, r4, r7
    blr
    .cfi_endproc

// (tv, tz)
    .globl  __kernel_gettimeofday
    .type   __kernel_gettimeofday, @function
__kernel_gettimeofday:
    .cfi_startproc
    mflr    r12
    .cfi_register lr, r12
    mr.     r10, r3
    mr      r11, r4
    get_datapage r9, r0
    beq     3f
    lis     r7, USEC_PER_SEC@h
    ori     r7, r7, USEC_PER_SEC@l
    bl      __do_get_tspec
    stw     r3, 0(r10)
    stw     r4, 4(r10)
3:  cmplwi  r11, 0
    beq     4f
    lwz     r4, VDSO_TZ_MINWEST(r9)
    lwz     r5, VDSO_TZ_DSTTIME(r9)
    stw     r4, 0(r11)
    stw     r5, 4(r11)
4:  mtlr    r12
    crclr   cr0*4+so
    li      r3, 0
    blr
    .cfi_endproc
    .size   __kernel_gettimeofday, . - __kernel_gettimeofday

// (clock, ts)
    .globl  __kernel_clock_gettime
    .type   __kernel_clock_gettime, @function
__kernel_clock_gettime:
.Lclock_gettime:
    .cfi_startproc
    cmplwi  cr0, r3, 1              // real time or monotonic
    cmplwi  cr5, r3, 5
    cmplwi  cr6, r3, 6
    cror    cr5*4+eq, cr5*4+eq, cr6*4+eq
    bgt     cr0, 50f
    mflr    r12
    .cfi_register lr, r12
    mr      r11, r4
    mr      r10, r3
    get_datapage r9, r0
    lis     r7, NSEC_PER_SEC@h
    ori     r7, r7, NSEC_PER_SEC@l
    bl      __do_get_tspec
    cmplwi  r10, 0
    beq     40f
    // Monotonic: add the offset under the same count.
    lwz     r5, VDSO_WTOM_SEC(r9)
    lwz     r6, VDSO_WTOM_NSEC(r9)
    lwz     r0, VDSO_UPDATE_COUNT(r9)
    cmplw   r0, r8
    bne-    1f
    add     r3, r3, r5
    add     r4, r4, r6
    b       30f
1:  mr      r3, r10
    b       __kernel_clock_gettime_retry
30: cmpwi   r4, 0
    bge     31f
    add     r4, r4, r7
    addi    r3, r3, -1
    b       40f
31: cmplw   r4, r7
    blt     40f
    sub     r4, r4, r7
    addi    r3, r3, 1
40: stw     r3, 0(r11)
    stw     r4, 4(r11)
    mtlr    r12
    crclr   cr0*4+so
    li      r3, 0
    blr
    .cfi_restore lr
    // Coarse clocks: the stamp alone.
50: bne     cr5, 99f
    mflr    r12
    .cfi_register lr, r12
    mr      r11, r4
    mr      r10, r3
    get_datapage r9, r0
    lis     r7, NSEC_PER_SEC@h
    ori     r7, r7, NSEC_PER_SEC@l
51: lwz     r8, VDSO_UPDATE_COUNT(r9)
    andi.   r0, r8, 1
    bne-    51b
    add     r9, r9, r0
    lwz     r3, VDSO_STAMP_SEC(r9)
    lwz     r4, VDSO_STAMP_NSEC(r9)
    li      r5, 0
    li      r6, 0
    cmplwi  r10, 6
    bne     52f
    lwz     r5, VDSO_WTOM_SEC(r9)
    lwz     r6, VDSO_WTOM_NSEC(r9)
52: lwz     r0, VDSO_UPDATE_COUNT(r9)
    cmplw   r0, r8
    bne-    51b
    add     r3, r3, r5
    add     r4, r4, r6
    b       30b
    .cfi_restore lr
    // Any other clock: the system call.
99: li      r0, 246                 // clock_gettime
    sc
    blr
    .cfi_endproc
    .size   __kernel_clock_gettime, . - __kernel_clock_gettime

// The count moved between the two reads of a monotonic time: start again.
__kernel_clock_gettime_retry:
    .cfi_startproc
    mr      r4, r11
    mtlr    r12
    b       .Lclock_gettime
    .cfi_endproc

// (clock, res)
    .globl  __kernel_clock_getres
    .type   __kernel_clock_getres, @function
__kernel_clock_getres:
    .cfi_startproc
    cmplwi  r3, 11
    bgt     99f
    cmplwi  cr5, r3, 5
    cmplwi  cr6, r3, 6
    cror    cr5*4+eq, cr5*4+eq, cr6*4+eq
    mflr    r12
    .cfi_register lr, r12
    get_datapage r9, r0
    mtlr    r12
    lwz     r5, VDSO_HRTIMER_RES(r9)
    bne     cr5, 1f
    lis     r5, VDSO_COARSE_RES_NSEC@h
    ori     r5, r5, VDSO_COARSE_RES_NSEC@l
1:  li      r3, 0
    cmplwi  r4, 0
    beq     2f
    stw     r3, 0(r4)
    stw     r5, 4(r4)
2:  crclr   cr0*4+so
    blr
99: li      r0, 247                 // clock_getres
    sc
    blr
    .cfi_endproc
    .size   __kernel_clock_getres, . - __kernel_clock_getres

// (t) -> seconds at the last stamp
    .globl  __kernel_time
    .type   __kernel_time, @function
__kernel_time:
    .cfi_startproc
    mflr    r12
    .cfi_register lr, r12
    mr      r11, r3
    get_datapage r9, r0
    mtlr    r12
    lwz     r3, VDSO_STAMP_SEC(r9)
    cmplwi  r11, 0
    beq     1f
    stw     r3, 0(r11)
1:  crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_time, . - __kernel_time

// (count) -> the system-call bitmap
    .globl  __kernel_get_syscall_map
    .type   __kernel_get_syscall_map, @function
__kernel_get_syscall_map:
    .cfi_startproc
    mflr    r12
    .cfi_register lr, r12
    mr      r4, r3
    get_datapage r3, r0
    mtlr    r12
    addi    r3, r3, VDSO_SYSCALL_MAP
    cmplwi  r4, 0
    beq     1f
    li      r0, VDSO_NR_SYSCALLS
    stw     r0, 0(r4)
1:  crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_get_syscall_map, . - __kernel_get_syscall_map

// () -> ticks per second in r3:r4
    .globl  __kernel_get_tbfreq
    .type   __kernel_get_tbfreq, @function
__kernel_get_tbfreq:
    .cfi_startproc
    mflr    r12
    .cfi_register lr, r12
    get_datapage r3, r0
    lwz     r4, VDSO_TB_FREQ + 4(r3)
    lwz     r3, VDSO_TB_FREQ(r3)
    mtlr    r12
    crclr   cr0*4+so
    blr
    .cfi_endproc
    .size   __kernel_get_tbfreq, . - __kernel_get_tbfreq

// Patched at start-up: the distance from this word to the data page.
    .balign 4
    .globl  __kernel_datapage_offset
    .type   __kernel_datapage_offset, @object
__kernel_datapage_offset:
.Ldatapage_offset:
    .long   0
    .size   __kernel_datapage_offset, 4
