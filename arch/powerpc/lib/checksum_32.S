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
1:  srwi    r6, r4, 2
    andi.   r7, r6, 3
    beq     2f
    mtctr   r7
4:  lwz     r8, 0(r3)
    addi    r3, r3, 4
    adde    r5, r5, r8
    bdnz    4b
2:  srwi.   r7, r6, 2
    beq     3f
    mtctr   r7
5:  lwz     r8, 0(r3)
    lwz     r9, 4(r3)
    lwz     r10, 8(r3)
    lwz     r11, 12(r3)
    adde    r5, r5, r8
    adde    r5, r5, r9
    adde    r5, r5, r10
    adde    r5, r5, r11
    addi    r3, r3, 16
    bdnz    5b
3:  andi.   r0, r4, 2
    beq     6f
    lhz     r6, 0(r3)
    addi    r3, r3, 2
    adde    r5, r5, r6
6:  andi.   r0, r4, 1
    beq     7f
    lbz     r6, 0(r3)
    slwi    r6, r6, 8
    adde    r5, r5, r6
7:  addze   r3, r5
    blr

// (src, dst, length) -> sum of the copied bytes starting from 0xffffffff,
// or 0 when a load or store faults. The destination is brought to a line
// boundary first (its bytes summed as one big-endian number, with the sum
// rotated when that step was odd), then whole lines are copied with
// prefetch and dcbz, then words, a halfword and a byte.
_GLOBAL(csum_partial_copy_generic)
    li      r12, -1                 // sum
    addic   r0, r0, 0               // clear the carry (r0 is scratch)
    li      r11, 0                  // rotated?
    neg     r0, r4
    andi.   r0, r0, 31
    cmplw   r5, r0
    blt     .Lcs_words
    cmpwi   r0, 0
    beq     .Lcs_lines
    // Alignment bytes, each added in its lane counted from the start of
    // the buffer.
    sub     r5, r5, r0
    mtctr   r0
    li      r10, 24
1:
300: lbz    r7, 0(r3)
301: stb    r7, 0(r4)
    addi    r3, r3, 1
    addi    r4, r4, 1
    slw     r7, r7, r10
    adde    r12, r12, r7
    addi    r10, r10, -8
    cmpwi   r10, 0
    bge     2f
    li      r10, 24
2:  bdnz    1b
    addze   r12, r12
    addze   r12, r12                // no carry left over
    // An odd count leaves the lanes one byte off: rotate the running sum
    // now and once more at the end.
    andi.   r11, r0, 1
    beq     .Lcs_lines
    rotlwi  r12, r12, 8
.Lcs_lines:
    addic   r12, r12, 0             // carry clear
    srwi.   r10, r5, 5
    beq     .Lcs_words
    li      r6, 0
    cmplwi  r10, 1
    ble     5f
    li      r6, 1
    cmplwi  r10, 4
    ble     4f
    li      r6, 4
4:  mtctr   r6
    mr      r8, r3
6:  dcbt    0, r8
    addi    r8, r8, 32
    bdnz    6b
5:  mtctr   r10
    slwi    r6, r6, 5
    subf    r10, r6, r10            // unused afterwards; keeps intent clear
7:  mfctr   r8
    slwi    r8, r8, 5
    cmplw   r8, r6
    ble     8f
    dcbt    r6, r3
8:
    ZERO_LINE_USER r4, .Lcs_fault
    .irp off, 0, 8, 16, 24
303: lwz    r7, \off(r3)
304: lwz    r8, \off+4(r3)
    EX_TABLE(303b, .Lcs_fault)
    EX_TABLE(304b, .Lcs_fault)
305: stw    r7, \off(r4)
306: stw    r8, \off+4(r4)
    EX_TABLE(305b, .Lcs_fault)
    EX_TABLE(306b, .Lcs_fault)
    adde    r12, r12, r7
    adde    r12, r12, r8
    .endr
    addi    r3, r3, 32
    addi    r4, r4, 32
    bdnz    7b
    andi.   r5, r5, 31
.Lcs_words:
    srwi.   r6, r5, 2
    beq     9f
    mtctr   r6
10:
307: lwz    r7, 0(r3)
308: stw    r7, 0(r4)
    addi    r3, r3, 4
    addi    r4, r4, 4
    adde    r12, r12, r7
    bdnz    10b
9:  andi.   r0, r5, 2
    beq     11f
309: lhz    r7, 0(r3)
310: sth    r7, 0(r4)
    addi    r3, r3, 2
    addi    r4, r4, 2
    adde    r12, r12, r7
11: andi.   r0, r5, 1
    beq     12f
311: lbz    r7, 0(r3)
312: stb    r7, 0(r4)
    slwi    r7, r7, 8
    adde    r12, r12, r7
12: addze   r3, r12
    cmpwi   r11, 0
    beqlr
    rotlwi  r3, r3, 8
    blr
.Lcs_fault:
    li      r3, 0
    blr
    .irp n, 300, 301, 307, 308, 309, 310, 311, 312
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
