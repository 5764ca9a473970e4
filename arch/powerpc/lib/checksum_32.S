// Internet checksum helpers: 32-bit one's-complement sums with the carry
// folded back in (add-extended).
#include <asm/ppc_asm.h>

    .text
// (buffer, length, sum) -> unfolded 32-bit sum.
_GLOBAL(__csum_partial)
    addic   r5, r5, 0               // clear the carry
    cmplwi  r4, 4
    blt     3f
    andi.   r0, r3, 3
    cmpwi   r0, 2
    bne     1f
    lhz     r6, 0(r3)
    addi    r3, r3, 2
    addi    r4, r4, -2
    adde    r5, r5, r6
    // (length / 4) mod 16 single words, then groups of sixteen, r3 4
    // below the next word.
1:  rlwinm. r7, r4, 30, 28, 31
    addi    r3, r3, -4
    beq     2f
    mtctr   r7
4:  lwzu    r8, 4(r3)
    adde    r5, r5, r8
    bdnz    4b
2:  srwi.   r7, r4, 6
    beq     5f
    mtctr   r7
6:  .irp    off, 4, 20, 36, 52
    lwz     r8, \off(r3)
    lwz     r9, \off+4(r3)
    lwz     r10, \off+8(r3)
    .if \off == 52
    lwzu    r11, \off+12(r3)
    .else
    lwz     r11, \off+12(r3)
    .endif
    adde    r5, r5, r8
    adde    r5, r5, r9
    adde    r5, r5, r10
    adde    r5, r5, r11
    .endr
    bdnz    6b
5:  addi    r3, r3, 4
3:  andi.   r0, r4, 2
    beq     7f
    lhz     r6, 0(r3)
    addi    r3, r3, 2
    adde    r5, r5, r6
7:  andi.   r0, r4, 1
    beq     8f
    lbz     r6, 0(r3)
    slwi    r6, r6, 8
    adde    r5, r5, r6
8:  addze   r3, r5
    blr

// One destination line of the checksum copy: COPY_LINE with the words
// added as they pass and every access in the exception table. r3/r4 are
// 4 below the next source/destination word, r6 holds 4 (dcbz), r11 the
// prefetch offset.
.macro CSUM_LINE pf
    ZERO_LINE_USER_AT r4, r6, 4, .Lcs_fault
    .if \pf
    dcbt    r11, r3
    .endif
    .irp    off, 4, 20
97: lwz     r7, \off(r3)
    EX_TABLE(97b, .Lcs_fault)
97: lwz     r8, \off+4(r3)
    EX_TABLE(97b, .Lcs_fault)
97: lwz     r9, \off+8(r3)
    EX_TABLE(97b, .Lcs_fault)
    .if \off == 4
97: lwz     r10, \off+12(r3)
    .else
97: lwzu    r10, \off+12(r3)
    .endif
    EX_TABLE(97b, .Lcs_fault)
97: stw     r7, \off(r4)
    EX_TABLE(97b, .Lcs_fault)
97: stw     r8, \off+4(r4)
    EX_TABLE(97b, .Lcs_fault)
97: stw     r9, \off+8(r4)
    EX_TABLE(97b, .Lcs_fault)
    .if \off == 4
97: stw     r10, \off+12(r4)
    .else
97: stwu    r10, \off+12(r4)
    .endif
    EX_TABLE(97b, .Lcs_fault)
    adde    r12, r12, r7
    adde    r12, r12, r8
    adde    r12, r12, r9
    adde    r12, r12, r10
    .endr
.endm

// CSUM_LINE for a word-aligned source: one load-multiple and one
// store-multiple through r24-r31, which the caller has saved.
.macro CSUM_LINE_MULTIPLE pf
    ZERO_LINE_USER_AT r4, r6, 4, .Lcs_fault_multiple
    .if \pf
    dcbt    r11, r3
    .endif
97: lmw     r24, 4(r3)
    EX_TABLE(97b, .Lcs_fault_multiple)
97: stmw    r24, 4(r4)
    EX_TABLE(97b, .Lcs_fault_multiple)
    addi    r3, r3, 32
    addi    r4, r4, 32
    adde    r12, r12, r24
    adde    r12, r12, r25
    adde    r12, r12, r26
    adde    r12, r12, r27
    adde    r12, r12, r28
    adde    r12, r12, r29
    adde    r12, r12, r30
    adde    r12, r12, r31
.endm

// (src, dst, length) -> sum of the copied bytes starting from 0xffffffff,
// or 0 when a load or store faults. The destination is brought to a line
// boundary first (its bytes summed as one big-endian number, with the sum
// rotated when that step was odd; cr7 "not equal" remembers it), then
// whole lines are copied with prefetch and dcbz, then words, a halfword
// and a byte.
_GLOBAL(csum_partial_copy_generic)
    li      r12, 0
    addic   r12, r12, -1            // sum 0xffffffff, carry clear
    neg     r0, r4
    cmplw   cr7, r3, r3
    andi.   r0, r0, 31
    beq     .Lcs_lines
    cmplw   r5, r0
    blt     .Lcs_words
    // Alignment bytes, each added in its lane counted from the start of
    // the buffer: a byte and a halfword bring the destination to a word,
    // then words, each rotated right by the byte count before it.
    sub     r5, r5, r0
    andi.   r7, r0, 1
    beq     1f
300: lbz    r7, 0(r3)
301: stb    r7, 0(r4)
    addi    r3, r3, 1
    addi    r4, r4, 1
    slwi    r7, r7, 24
    adde    r12, r12, r7
1:  andi.   r7, r0, 2
    beq     2f
302: lhz    r7, 0(r3)
303: sth    r7, 0(r4)
    rlwinm  r10, r0, 3, 28, 28      // 16 - 8 (count & 1), without the carry
    neg     r10, r10
    addi    r10, r10, 16
    addi    r3, r3, 2
    addi    r4, r4, 2
    slw     r7, r7, r10
    adde    r12, r12, r7
2:  srwi.   r7, r0, 2
    beq     4f
    mtctr   r7
    rlwinm  r10, r0, 3, 27, 28      // rotate by 32 - 8 (count & 3)
    neg     r10, r10
    addi    r3, r3, -4
    addi    r4, r4, -4
3:
304: lwzu   r7, 4(r3)
305: stwu   r7, 4(r4)
    rotlw   r7, r7, r10
    adde    r12, r12, r7
    bdnz    3b
    addi    r3, r3, 4
    addi    r4, r4, 4
4:
    addze   r12, r12
    addze   r12, r12                // no carry left over
    // An odd count leaves the lanes one byte off: rotate the running sum
    // now and once more at the end.
    andi.   r7, r0, 1
    mcrf    cr7, cr0
    beq     .Lcs_lines
    rotlwi  r12, r12, 8
.Lcs_lines:
    // Prefetch distance d: 0 for one line, 1 up to four, else 4; r11 is
    // 32 d + 4. The first d lines are touched now, each of the next
    // lines - d touches the one d ahead, the last d touch nothing.
    srwi.   r0, r5, 5
    beq     .Lcs_words
    li      r11, 4
    cmplwi  r0, 1
    ble     5f
    li      r11, 4 + 32
    cmplwi  r0, 4
    ble     4f
    li      r11, 4 + 128
    li      r7, 32
    dcbt    0, r3
    dcbt    r7, r3
    li      r7, 64
    dcbt    r7, r3
    li      r7, 96
    dcbt    r7, r3
    b       5f
4:  dcbt    0, r3
5:  srwi    r7, r11, 5
    subf    r0, r7, r0
    andi.   r7, r3, 3
    addi    r3, r3, -4
    addi    r4, r4, -4
    li      r6, 4
    beq     .Lcs_lines_multiple
    srwi    r7, r0, 1               // pairs of lines with prefetch
    cmpwi   cr6, r7, 0
    mtctr   r7
    andi.   r0, r0, 1
    beq     6f
    CSUM_LINE 1
6:  beq     cr6, 8f
7:  CSUM_LINE 1
    CSUM_LINE 1
    bdnz    7b
8:  srwi.   r0, r11, 5
    beq     .Lcs_words4
    mtctr   r0
9:  CSUM_LINE 0
    bdnz    9b
    b       .Lcs_words4
    // The same lines from a word-aligned source, eight registers at a time.
.Lcs_lines_multiple:
    stwu    r1, -48(r1)
    stmw    r24, 16(r1)
    srwi    r7, r0, 1
    cmpwi   cr6, r7, 0
    mtctr   r7
    andi.   r0, r0, 1
    beq     6f
    CSUM_LINE_MULTIPLE 1
6:  beq     cr6, 8f
7:  CSUM_LINE_MULTIPLE 1
    CSUM_LINE_MULTIPLE 1
    bdnz    7b
8:  srwi.   r0, r11, 5
    beq     9f
    mtctr   r0
10: CSUM_LINE_MULTIPLE 0
    bdnz    10b
9:  lmw     r24, 16(r1)
    addi    r1, r1, 48
    b       .Lcs_words4
.Lcs_words:
    addi    r3, r3, -4
    addi    r4, r4, -4
.Lcs_words4:
    rlwinm. r0, r5, 30, 29, 31
    beq     10f
    mtctr   r0
11:
307: lwzu   r7, 4(r3)
308: stwu   r7, 4(r4)
    adde    r12, r12, r7
    bdnz    11b
10: andi.   r0, r5, 2
    beq     12f
309: lhz    r7, 4(r3)
310: sth    r7, 4(r4)
    addi    r3, r3, 2
    addi    r4, r4, 2
    adde    r12, r12, r7
12: andi.   r0, r5, 1
    beq     13f
311: lbz    r7, 4(r3)
312: stb    r7, 4(r4)
    slwi    r7, r7, 8
    adde    r12, r12, r7
13: addze   r3, r12
    beqlr   cr7
    rotlwi  r3, r3, 8
    blr
.Lcs_fault_multiple:
    lmw     r24, 16(r1)
    addi    r1, r1, 48
.Lcs_fault:
    li      r3, 0
    blr
    .irp n, 300, 301, 302, 303, 304, 305, 307, 308, 309, 310, 311, 312
    EX_TABLE(\n\()b, .Lcs_fault)
    .endr

// (saddr, daddr, len, proto, sum) -> folded, complemented checksum.
_GLOBAL(csum_ipv6_magic)
    lwz     r8, 0(r3)
    lwz     r9, 4(r3)
    addc    r0, r7, r8
    lwz     r10, 8(r3)
    adde    r0, r0, r9
    lwz     r11, 12(r3)
    adde    r0, r0, r10
    lwz     r8, 0(r4)
    adde    r0, r0, r11
    lwz     r9, 4(r4)
    adde    r0, r0, r8
    lwz     r10, 8(r4)
    adde    r0, r0, r9
    lwz     r11, 12(r4)
    adde    r0, r0, r10
    add     r5, r5, r6
    adde    r0, r0, r11
    adde    r0, r0, r5
    addze   r0, r0
    rotlwi  r3, r0, 16
    add     r3, r0, r3
    not     r3, r3
    srwi    r3, r3, 16
    blr
