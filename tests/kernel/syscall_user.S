// User code of the system-call suite, copied to the test user page at
// 0x10000000 and run in user mode. It keeps its state in the page (every
// volatile register is lost across sc), holds r13-r31 and CR fields 1-7 at
// a pattern and records each call's r3, CR and pattern damage.
//
// Page words: 0x700 count, 0x704 index, 0x708 state (1: table done,
// 2: all done), 0x70c go (set by the kernel), 0x710: r3 and CR of the two
// calls after go; 0x800 numbers, 0xa00, 0x300 and 0x500 their r3, r4 and
// r5 arguments (80 calls at most);
// 0xc00 + 12 * i: r3, CR, damage (80 at most).
#include <asm/ppc_asm.h>

#define PAT_HI(n) (0x1000 + (n))
#define PAT_LO(n) (0x5a00 + (n))

    .text
    .globl  ktest_sc_user_start, ktest_sc_user_end
ktest_sc_user_start:
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     \n, PAT_HI(\n)
    ori     \n, \n, PAT_LO(\n)
    .endr
    lis     r0, 0x0123
    ori     r0, r0, 0x4567
    mtcrf   0x7f, r0
1:  lis     r9, 0x1000
    lwz     r10, 0x704(r9)
    lwz     r11, 0x700(r9)
    cmpw    r10, r11
    bge     2f
    slwi    r12, r10, 2
    add     r12, r12, r9
    lwz     r0, 0x800(r12)
    lwz     r3, 0xa00(r12)
    lwz     r4, 0x300(r12)
    lwz     r5, 0x500(r12)
    sc
    mfcr    r5
    lis     r9, 0x1000
    lwz     r10, 0x704(r9)
    mulli   r12, r10, 12
    add     r12, r12, r9
    stw     r3, 0xc00(r12)
    stw     r5, 0xc04(r12)
    li      r6, 0
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lis     r7, PAT_HI(\n)
    ori     r7, r7, PAT_LO(\n)
    xor     r7, r7, \n
    or      r6, r6, r7
    .endr
    stw     r6, 0xc08(r12)
    addi    r10, r10, 1
    stw     r10, 0x704(r9)
    b       1b
2:  li      r10, 1
    stw     r10, 0x708(r9)
    // Wait for the kernel's go in user mode, so that the flag it sets meets
    // no other call's exit first: the tick hands the processor over.
3:  lwz     r10, 0x70c(r9)
    cmpwi   r10, 0
    beq     3b
    li      r0, 441
    sc
    mfcr    r5
    lis     r9, 0x1000
    stw     r3, 0x710(r9)
    stw     r5, 0x714(r9)
    li      r0, 441
    sc
    mfcr    r5
    lis     r9, 0x1000
    stw     r3, 0x718(r9)
    stw     r5, 0x71c(r9)
    li      r10, 2
    stw     r10, 0x708(r9)
4:  li      r0, 158
    sc
    b       4b
ktest_sc_user_end:

// The hot-path figures: 1,000 empty loop turns, 1,000 calls of an
// unassigned number and 1,000 of a cheap handler, timed with the time base
// into 0x720, 0x724 and 0x728; then the same hand-over as above. The loop
// count lives in r14, which calls preserve.
    .globl  ktest_sc_bench_start, ktest_sc_bench_end
ktest_sc_bench_start:
    mftb    r15
    li      r14, 1000
1:  addic.  r14, r14, -1
    bne     1b
    mftb    r16
    mftb    r17
    li      r14, 1000
2:  li      r0, 441
    sc
    addic.  r14, r14, -1
    bne     2b
    mftb    r18
    mftb    r19
    li      r14, 1000
3:  li      r0, 159                 // sched_get_priority_max
    li      r3, 1
    sc
    addic.  r14, r14, -1
    bne     3b
    mftb    r20
    lis     r9, 0x1000
    subf    r3, r15, r16
    stw     r3, 0x720(r9)
    subf    r3, r17, r18
    stw     r3, 0x724(r9)
    subf    r3, r19, r20
    stw     r3, 0x728(r9)
    li      r10, 1
    stw     r10, 0x708(r9)
4:  lwz     r10, 0x70c(r9)
    cmpwi   r10, 0
    beq     4b
    li      r10, 2
    stw     r10, 0x708(r9)
5:  li      r0, 158
    sc
    b       5b
ktest_sc_bench_end:
