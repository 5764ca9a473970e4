// User-memory copy and clear. Every access that may touch user memory is
// in the exception table; after a fault the fix-ups retry byte by byte
// from the point reached, so the count returned is exact at byte level.
#include <asm/ppc_asm.h>


// One destination line of a user copy, as COPY_LINE with every access in
// the exception table. The last four stores run with the source pointer
// already 32 further on, so their fix-up takes it back first.
.macro USER_LINE pf
    ZERO_LINE_USER_AT r6, r3, 4, .Lcu_fault_w
    .if \pf
    dcbt    r5, r4
    .endif
    .irp    off, 4, 8, 12, 16
97: lwz     r7 + (\off / 4) - 1, \off(r4)
    EX_TABLE(97b, .Lcu_fault_w)
    .endr
    .irp    off, 4, 8, 12, 16
97: stw     r7 + (\off / 4) - 1, \off(r6)
    EX_TABLE(97b, .Lcu_fault_w)
    .endr
    .irp    off, 20, 24, 28
97: lwz     r7 + (\off / 4) - 5, \off(r4)
    EX_TABLE(97b, .Lcu_fault_w)
    .endr
97: lwzu    r10, 32(r4)
    EX_TABLE(97b, .Lcu_fault_w)
    .irp    off, 20, 24, 28
97: stw     r7 + (\off / 4) - 5, \off(r6)
    EX_TABLE(97b, .Lcu_fault_ahead)
    .endr
97: stwu    r10, 32(r6)
    EX_TABLE(97b, .Lcu_fault_ahead)
.endm

// USER_LINE for a word-aligned source: one load-multiple and one
// store-multiple through r24-r31, which the caller has saved, for the
// line at offset 4 (zr holding 4, pr the prefetch offset) or 36 (zr 36,
// pr 32 more) from the pointers. They move only after the step, so a
// fix-up starts from the line.
.macro USER_LINE_MULTIPLE_AT pf, at, zr, pr, fixup
    ZERO_LINE_USER_AT r6, \zr, \at, \fixup
    .if \pf
    dcbt    \pr, r4
    .endif
97: lmw     r24, \at(r4)
    EX_TABLE(97b, \fixup)
97: stmw    r24, \at(r6)
    EX_TABLE(97b, \fixup)
.endm

.macro USER_LINE_MULTIPLE pf
    USER_LINE_MULTIPLE_AT \pf, 4, r3, r5, .Lcu_fault_multiple
    addi    r4, r4, 32
    addi    r6, r6, 32
.endm

    .text
// (to, from, n) -> bytes not copied. r6/r4 walk destination and source,
// 4 below the next word (1 below the next byte in the byte loops); r12
// is the destination end.
_GLOBAL(__copy_tofrom_user)
    add     r12, r3, r5
    neg     r0, r3
    addi    r6, r3, -4
    andi.   r0, r0, 31
    addi    r4, r4, -4
    beq     .Lcu_lines
    cmplw   r5, r0
    blt     .Lcu_tail
    andi.   r7, r0, 3
    beq     2f
    mtctr   r7
    addi    r4, r4, 3
    addi    r6, r6, 3
1:
100: lbzu   r7, 1(r4)
101: stbu   r7, 1(r6)
    bdnz    1b
    addi    r4, r4, -3
    addi    r6, r6, -3
2:  srwi.   r7, r0, 2
    beq     .Lcu_lines
    mtctr   r7
3:
102: lwzu   r7, 4(r4)
103: stwu   r7, 4(r6)
    bdnz    3b
.Lcu_lines:
    subf    r5, r6, r12
    addi    r5, r5, -4
    srwi.   r11, r5, 5              // lines
    beq     .Lcu_tail
    // Prefetch distance d: 0 for one line, 1 up to four, else 4. The
    // first d lines are touched now, each of the next lines - d touches
    // the one d ahead, the last d touch nothing.
    li      r5, 0
    cmplwi  r11, 1
    ble     5f
    li      r5, 1
    cmplwi  r11, 4
    ble     4f
    li      r5, 4
4:  mtctr   r5
    addi    r7, r4, 4
6:  dcbt    0, r7
    addi    r7, r7, 32
    bdnz    6b
5:  subf    r11, r5, r11
    slwi    r5, r5, 5
    addi    r5, r5, 4               // prefetch offset from r4
    li      r3, 4                   // dcbz offset from r6
    srwi    r0, r11, 1
    andi.   r7, r4, 3
    beq     .Lcu_lines_multiple
    cmpwi   r0, 0
    beq     7f
    mtctr   r0
8:  USER_LINE 1
    USER_LINE 1
    bdnz    8b
7:  andi.   r0, r11, 1
    beq     9f
    USER_LINE 1
9:  subf    r7, r6, r12
    addi    r7, r7, -4
    srwi.   r7, r7, 5
    beq     .Lcu_tail
    mtctr   r7
10: USER_LINE 0
    bdnz    10b
.Lcu_tail:
    subf    r5, r6, r12
    addi    r5, r5, -4
    srwi.   r7, r5, 2
    beq     11f
    mtctr   r7
12:
138: lwzu   r7, 4(r4)
139: stwu   r7, 4(r6)
    bdnz    12b
11: andi.   r7, r5, 3
    beq     13f
    mtctr   r7
    addi    r4, r4, 3
    addi    r6, r6, 3
14:
140: lbzu   r7, 1(r4)
141: stbu   r7, 1(r6)
    bdnz    14b
13: li      r3, 0
    blr

    // The same lines from a word-aligned source, eight registers at a
    // time; r0 holds the two-line steps.
.Lcu_lines_multiple:
    stwu    r1, -48(r1)
    stmw    r24, 16(r1)
    cmpwi   r0, 0
    beq     7f
    mtctr   r0
    li      r8, 36
    addi    r9, r5, 32
8:  USER_LINE_MULTIPLE_AT 1, 4, r3, r5, .Lcu_fault_multiple
    USER_LINE_MULTIPLE_AT 1, 36, r8, r9, .Lcu_fault_multiple_2nd
    addi    r4, r4, 64
    addi    r6, r6, 64
    bdnz    8b
7:  andi.   r0, r11, 1
    beq     9f
    USER_LINE_MULTIPLE 1
9:  subf    r7, r6, r12
    addi    r7, r7, -4
    srwi.   r7, r7, 5
    beq     11f
    mtctr   r7
10: USER_LINE_MULTIPLE 0
    bdnz    10b
11: lmw     r24, 16(r1)
    addi    r1, r1, 48
    b       .Lcu_tail

// A fault: copy what can be copied one byte at a time from where the
// failing step started; a second fault ends it. The pointers are first
// brought to 1 below the next byte.
.Lcu_fault_multiple_2nd:
    addi    r4, r4, 32
    addi    r6, r6, 32
.Lcu_fault_multiple:
    lmw     r24, 16(r1)
    addi    r1, r1, 48
    b       .Lcu_fault_w
.Lcu_fault_ahead:
    addi    r4, r4, -32
.Lcu_fault_w:
    addi    r4, r4, 3
    addi    r6, r6, 3
.Lcu_fault_b:
    subf    r5, r6, r12
    addic.  r5, r5, -1
    beq     .Lcopy_done
    mtctr   r5
1:
150: lbzu   r7, 1(r4)
151: stbu   r7, 1(r6)
    bdnz    1b
.Lcopy_done:
    subf    r3, r6, r12
    addi    r3, r3, -1
    blr

    EX_TABLE(100b, .Lcu_fault_b)
    EX_TABLE(101b, .Lcu_fault_b)
    EX_TABLE(102b, .Lcu_fault_w)
    EX_TABLE(103b, .Lcu_fault_w)
    EX_TABLE(138b, .Lcu_fault_w)
    EX_TABLE(139b, .Lcu_fault_w)
    EX_TABLE(140b, .Lcu_fault_b)
    EX_TABLE(141b, .Lcu_fault_b)
    EX_TABLE(150b, .Lcopy_done)
    EX_TABLE(151b, .Lcopy_done)

// (address, n) -> bytes not cleared.
_GLOBAL(__arch_clear_user)
    li      r0, 0
    add     r12, r3, r4
    mr      r6, r3
    cmplwi  r4, 4
    blt     .Lcl_bytes
200: stw    r0, 0(r3)
    beq     .Lcl_ok
    rlwinm  r6, r3, 0, 0, 29
    addi    r6, r6, 4
    // Words up to the line boundary.
1:  andi.   r7, r6, 31
    beq     2f
    subf    r7, r6, r12
    cmplwi  r7, 4
    blt     .Lcl_tail
201: stw    r0, 0(r6)
    addi    r6, r6, 4
    b       1b
2:  subf    r7, r6, r12
    srwi    r7, r7, 5
    cmplwi  r7, 1
    ble     .Lcl_words
    mtctr   r7
3:
    ZERO_LINE_USER r6, .Lcl_fault
    addi    r6, r6, 32
    bdnz    3b
.Lcl_words:
    subf    r7, r6, r12
    srwi.   r7, r7, 2
    beq     .Lcl_tail
    mtctr   r7
4:
203: stw    r0, 0(r6)
    addi    r6, r6, 4
    bdnz    4b
.Lcl_tail:
    subf.   r7, r6, r12
    beq     .Lcl_ok
    mtctr   r7
5:
204: stb    r0, 0(r6)
    addi    r6, r6, 1
    bdnz    5b
.Lcl_ok:
    li      r3, 0
    blr
.Lcl_bytes:
    cmpwi   r4, 0
    beq     .Lcl_ok
    mtctr   r4
6:
205: stb    r0, 0(r6)
    addi    r6, r6, 1
    bdnz    6b
    li      r3, 0
    blr
.Lcl_fault:
    subf    r3, r6, r12
    blr
    EX_TABLE(200b, .Lcl_fault)
    EX_TABLE(201b, .Lcl_fault)
    EX_TABLE(203b, .Lcl_fault)
    EX_TABLE(204b, .Lcl_fault)
    EX_TABLE(205b, .Lcl_fault)
