// Memory and string primitives. Leaf routines without a stack frame; the
// cache line is 32 bytes.
#include <asm/ppc_asm.h>

#define L1_CACHE_BYTES 32


    .text
// The line path of memcpy stays off until start-up has patched the branch
// below into a no-op, once the data cache can be used.
_GLOBAL(memcpy)
ppc_memcpy_site:
    b       generic_memcpy
    // Overlap when either start lies within n bytes after the other.
    subf    r0, r4, r3
    subf    r7, r3, r4
    cmplw   cr0, r0, r5
    cmplw   cr1, r7, r5
    cror    0, 0, 4
    blt     generic_memcpy          // overlapping: plain forward copy
    // From here on r4/r6 point 4 below the next source/destination word
    // (1 below the next byte in the byte loops), for the update forms.
    neg     r0, r3
    addi    r6, r3, -4
    andi.   r0, r0, L1_CACHE_BYTES - 1
    addi    r4, r4, -4
    beq     .Lmc_lines
    cmplw   r5, r0
    blt     .Lmc_words
    subf    r5, r0, r5
    andi.   r7, r0, 3
    beq     2f
    mtctr   r7
    addi    r4, r4, 3
    addi    r6, r6, 3
1:  lbzu    r7, 1(r4)
    stbu    r7, 1(r6)
    bdnz    1b
    addi    r4, r4, -3
    addi    r6, r6, -3
2:  srwi.   r7, r0, 2
    beq     .Lmc_lines
    mtctr   r7
3:  lwzu    r7, 4(r4)
    stwu    r7, 4(r6)
    bdnz    3b
.Lmc_lines:
    // Four lines a step, then the last zero to three lines.
    srwi.   r7, r5, 7
    li      r11, 4
    beq     5f
    mtctr   r7
4:  COPY_LINE r4, r6, r11
    COPY_LINE r4, r6, r11
    COPY_LINE r4, r6, r11
    COPY_LINE r4, r6, r11
    bdnz    4b
5:  rlwinm. r7, r5, 27, 30, 31
    beq     .Lmc_words
    mtctr   r7
6:  COPY_LINE r4, r6, r11
    bdnz    6b
.Lmc_words:
    // Under 32 bytes left (or taken this way from the start).
    rlwinm. r7, r5, 30, 29, 31
    beq     8f
    mtctr   r7
7:  lwzu    r7, 4(r4)
    stwu    r7, 4(r6)
    bdnz    7b
8:  andi.   r7, r5, 3
    beqlr
    mtctr   r7
    addi    r4, r4, 3
    addi    r6, r6, 3
9:  lbzu    r7, 1(r4)
    stbu    r7, 1(r6)
    bdnz    9b
    blr

// Plain forward copy: the core copes with unaligned word loads.
_GLOBAL(generic_memcpy)
    mr      r6, r3
    cmplwi  r5, 8
    blt     2f
    andi.   r0, r3, 3
    beq     2f
    subfic  r0, r0, 4
    mtctr   r0
    sub     r5, r5, r0
1:  lbz     r7, 0(r4)
    addi    r4, r4, 1
    stb     r7, 0(r6)
    addi    r6, r6, 1
    bdnz    1b
2:  srwi.   r0, r5, 3
    beq     3f
    mtctr   r0
4:  lwz     r7, 0(r4)
    lwz     r8, 4(r4)
    addi    r4, r4, 8
    stw     r7, 0(r6)
    stw     r8, 4(r6)
    addi    r6, r6, 8
    bdnz    4b
3:  andi.   r0, r5, 4
    beq     5f
    lwz     r7, 0(r4)
    addi    r4, r4, 4
    stw     r7, 0(r6)
    addi    r6, r6, 4
5:  andi.   r0, r5, 3
    beqlr
    mtctr   r0
6:  lbz     r7, 0(r4)
    addi    r4, r4, 1
    stb     r7, 0(r6)
    addi    r6, r6, 1
    bdnz    6b
    blr

_GLOBAL(memmove)
    cmplw   r3, r4
    ble     memcpy
    add     r6, r3, r5
    add     r4, r4, r5
    andi.   r0, r6, 3
    cmplw   r0, r5
    ble     1f
    mr      r0, r5
1:  cmpwi   r0, 0
    beq     2f
    mtctr   r0
    sub     r5, r5, r0
3:  lbzu    r7, -1(r4)
    stbu    r7, -1(r6)
    bdnz    3b
2:  srwi.   r0, r5, 3
    beq     4f
    mtctr   r0
5:  lwz     r7, -4(r4)
    lwzu    r8, -8(r4)
    stw     r7, -4(r6)
    stwu    r8, -8(r6)
    bdnz    5b
4:  andi.   r0, r5, 4
    beq     6f
    lwzu    r7, -4(r4)
    stwu    r7, -4(r6)
6:  andi.   r0, r5, 3
    beqlr
    mtctr   r0
7:  lbzu    r7, -1(r4)
    stbu    r7, -1(r6)
    bdnz    7b
    blr

// Zero fills use dcbz on whole lines once start-up has turned the branch
// at the site into "branch if the fill value is not zero".
_GLOBAL(memset)
    rlwinm  r4, r4, 0, 24, 31
    rlwimi  r4, r4, 8, 16, 23
    rlwimi  r4, r4, 16, 0, 15
    cmplwi  r5, 4
    blt     .Lset_bytes
    stw     r4, 0(r3)
    beqlr
    andi.   r0, r3, 3
    add     r5, r5, r0
    subf    r6, r0, r3
    addi    r6, r6, 4
    addi    r5, r5, -4
    cmplwi  r4, 0
ppc_memset_site:
    b       2f
    neg     r0, r6
    andi.   r0, r0, L1_CACHE_BYTES - 1
    subf    r7, r0, r5
    cmpwi   r7, L1_CACHE_BYTES
    blt     2f
    srwi.   r8, r0, 2
    beq     3f
    mtctr   r8
4:  stw     r4, 0(r6)
    addi    r6, r6, 4
    bdnz    4b
3:  srwi    r8, r7, 5
    mtctr   r8
5:  ZERO_LINE(r6)
    addi    r6, r6, L1_CACHE_BYTES
    bdnz    5b
    andi.   r5, r7, L1_CACHE_BYTES - 1
2:  // Sixteen word stores a step; no dcbz for a non-zero value.
    srwi.   r0, r5, 6
    addi    r6, r6, -4
    beq     3f
    mtctr   r0
1:  .irp    off, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60
    stw     r4, \off(r6)
    .endr
    stwu    r4, 64(r6)
    bdnz    1b
3:  rlwinm. r0, r5, 30, 28, 31
    beq     6f
    mtctr   r0
7:  stwu    r4, 4(r6)
    bdnz    7b
6:  andi.   r0, r5, 3
    beqlr
    mtctr   r0
    addi    r6, r6, 3
8:  stbu    r4, 1(r6)
    bdnz    8b
    blr
.Lset_bytes:
    cmpwi   r5, 0
    beqlr
    mtctr   r5
    mr      r6, r3
9:  stb     r4, 0(r6)
    addi    r6, r6, 1
    bdnz    9b
    blr

    .section .rodata
    .align  2
    .globl  ppc_memcpy_nocache_site, ppc_memset_nocache_site
ppc_memcpy_nocache_site:
    .long   ppc_memcpy_site - .
ppc_memset_nocache_site:
    .long   ppc_memset_site - .
    .text

// (dest, value, count of 16-bit values)
_GLOBAL(memset16)
    rlwimi  r4, r4, 16, 0, 15
    mr      r6, r3
    srwi.   r0, r5, 1
    beq     1f
    mtctr   r0
2:  stw     r4, 0(r6)
    addi    r6, r6, 4
    bdnz    2b
1:  andi.   r0, r5, 1
    beqlr
    sth     r4, 0(r6)
    blr

// Two words a step with the update loads: the pointers run 4 below the
// next word inside the loop.
_GLOBAL(memcmp)
    srwi.   r6, r5, 3
    addi    r3, r3, -4
    addi    r4, r4, -4
    beq     3f
    mtctr   r6
1:  lwzu    r7, 4(r3)
    lwzu    r8, 4(r4)
    cmplw   r7, r8
    bne     9f
    lwzu    r7, 4(r3)
    lwzu    r8, 4(r4)
    cmplw   r7, r8
    bne     9f
    bdnz    1b
3:  andi.   r6, r5, 4
    beq     4f
    lwzu    r7, 4(r3)
    lwzu    r8, 4(r4)
    cmplw   r7, r8
    bne     9f
4:  addi    r3, r3, 4
    addi    r4, r4, 4
2:  andi.   r5, r5, 3
    beq     8f
    cmplwi  r5, 2
    blt     5f
    lhz     r7, 0(r3)
    lhz     r8, 0(r4)
    subf.   r9, r8, r7
    bne     7f
    cmplwi  r5, 2
    beq     7f
    addi    r3, r3, 2
    addi    r4, r4, 2
5:  lbz     r7, 0(r3)
    lbz     r8, 0(r4)
    subf    r3, r8, r7
    blr
7:  mr      r3, r9
    blr
8:  li      r3, 0
    blr
9:  li      r3, 1
    bgtlr
    li      r3, -1
    blr

_GLOBAL(memchr)
    cmpwi   r5, 0
    beq     2f
    mtctr   r5
    addi    r3, r3, -1
1:  lbzu    r6, 1(r3)
    cmpw    r6, r4
    beqlr
    bdnz    1b
2:  li      r3, 0
    blr

// A word has a zero byte when (w - 0x01010101) & ~w & 0x80808080 != 0.
// The borrow of a zero byte also flags a 0x01 byte before it (big-endian:
// more significant), so the found word's first zero comes from the exact
// test, ~(((w & 0x7f7f7f7f) + 0x7f7f7f7f) | w | 0x7f7f7f7f).
_GLOBAL(strlen)
    andi.   r0, r3, 3
    rlwinm  r4, r3, 0, 0, 29
    lis     r6, 0xfefe
    ori     r6, r6, 0xfeff
    lis     r7, 0x8080
    ori     r7, r7, 0x8080
    lwz     r5, 0(r4)
    slwi    r0, r0, 3
    li      r8, -1
    srw     r8, r8, r0
    orc     r5, r5, r8              // bytes before s count as non-zero
    b       1f
0:  lwzu    r5, 4(r4)
1:  add     r8, r5, r6
    andc    r8, r8, r5
    and.    r8, r8, r7
    beq     0b
    nor     r9, r7, r7
    and     r8, r5, r9
    add     r8, r8, r9
    or      r8, r8, r5
    nor     r8, r8, r9
    cntlzw  r8, r8
    srwi    r8, r8, 3
    add     r4, r4, r8
    subf    r3, r3, r4
    blr

_GLOBAL(strncpy)
    cmpwi   r5, 0
    beqlr
    mtctr   r5
    addi    r6, r3, -1
    addi    r4, r4, -1
1:  lbzu    r0, 1(r4)
    stbu    r0, 1(r6)
    cmpwi   r0, 0
    bdnzf   2, 1b
    bnelr
    mfctr   r0
    cmpwi   r0, 0
    beqlr
    li      r0, 0
2:  stbu    r0, 1(r6)
    bdnz    2b
    blr

_GLOBAL(strncmp)
    cmpwi   r5, 0
    beq     3f
    mtctr   r5
    addi    r3, r3, -1
    addi    r4, r4, -1
1:  lbzu    r6, 1(r3)
    lbzu    r7, 1(r4)
    cmpwi   r6, 0
    beq     2f
    cmpw    r6, r7
    bne     2f
    bdnz    1b
3:  li      r3, 0
    blr
2:  subf    r3, r7, r6
    blr

// (pointer to a 64-bit dividend, 32-bit divisor) -> remainder; the
// quotient replaces the dividend.
_GLOBAL(__div64_32)
    lwz     r5, 0(r3)
    lwz     r6, 4(r3)
    divwu   r7, r5, r4
    mullw   r0, r7, r4
    subf    r5, r0, r5              // high remainder, below the divisor
    li      r8, 0
    cmpwi   r5, 0
    beq     4f
    // A divisor below 2^16 (a tick period, say) takes the low word in two
    // 16-bit steps of the hardware divide: each partial dividend stays
    // below the divisor times 2^16.
    cmplwi  r4, 0xffff
    bgt     5f
    srwi    r9, r6, 16
    rlwimi  r9, r5, 16, 0, 15
    divwu   r8, r9, r4
    mullw   r0, r8, r4
    subf    r5, r0, r9
    rlwinm  r9, r6, 0, 16, 31
    rlwimi  r9, r5, 16, 0, 15
    divwu   r10, r9, r4
    mullw   r0, r10, r4
    subf    r5, r0, r9
    slwi    r8, r8, 16
    or      r8, r8, r10
    stw     r7, 0(r3)
    stw     r8, 4(r3)
    mr      r3, r5
    blr
    // The low quotient word bit by bit; r9 carries the 33rd bit.
5:  li      r0, 32
    mtctr   r0
1:  srwi    r9, r5, 31
    slwi    r5, r5, 1
    rlwimi  r5, r6, 1, 31, 31
    slwi    r6, r6, 1
    slwi    r8, r8, 1
    cmpwi   r9, 0
    bne     2f
    cmplw   r5, r4
    blt     3f
2:  subf    r5, r4, r5
    ori     r8, r8, 1
3:  bdnz    1b
    stw     r7, 0(r3)
    stw     r8, 4(r3)
    mr      r3, r5
    blr
4:  divwu   r8, r6, r4
    mullw   r0, r8, r4
    subf    r5, r0, r6
    stw     r7, 0(r3)
    stw     r8, 4(r3)
    mr      r3, r5
    blr
