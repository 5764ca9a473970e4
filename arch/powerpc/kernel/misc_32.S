// Small processor routines: the 64x64 high multiply, the page copy, the
// caller's stack frame and the relocation offset.
#include <asm/reg.h>
#include <asm/ppc_asm.h>

    .text
// (a = r3:r4, b = r5:r6) -> upper 64 bits of a * b in r3:r4.
_GLOBAL(mul_high_u64)
    mulhwu  r7, r4, r6              // high(al*bl)
    cmpwi   r3, 0
    beq     1f
    mullw   r8, r3, r6              // ah*bl
    mulhwu  r9, r3, r6
    addc    r7, r7, r8
    addze   r9, r9
    b       2f
1:  li      r9, 0
2:  cmpwi   r5, 0
    beq     3f
    mullw   r8, r4, r5              // al*bh
    mulhwu  r10, r4, r5
    addc    r7, r7, r8
    adde    r9, r9, r10
    li      r11, 0
    addze   r11, r11
    mullw   r8, r3, r5              // ah*bh
    mulhwu  r10, r3, r5
    addc    r4, r9, r8
    adde    r3, r10, r11
    blr
3:  mr      r4, r9
    li      r3, 0
    blr

// (dest, src): 4096 bytes, destination lines established with dcbz, four
// lines a step.
_GLOBAL(copy_page)
    andi.   r0, r3, 31
    beq     0f
    mflr    r0
    stwu    r1, -32(r1)
    stw     r0, 36(r1)
    stw     r3, 8(r1)
    stw     r4, 12(r1)
    bl      ppc_copy_page_misaligned
    lwz     r3, 8(r1)
    lwz     r4, 12(r1)
    lwz     r0, 36(r1)
    mtlr    r0
    addi    r1, r1, 32
    // dcbz on a misaligned destination would zero the bytes before it:
    // the byte-exact copy aligns its own lines.
    li      r5, 4096
    b       memcpy
0:  // The first four source lines now, then each line touches the one
    // four lines ahead; the last step touches nothing beyond the page.
    li      r5, 32
    dcbt    0, r4
    dcbt    r5, r4
    li      r6, 64
    dcbt    r6, r4
    li      r6, 96
    dcbt    r6, r4
    li      r11, 4
    li      r12, 4 + 128
    addi    r3, r3, -4
    addi    r4, r4, -4
    li      r0, 4096 / 128 - 1
    mtctr   r0
1:  COPY_LINE r4, r3, r11, r12
    COPY_LINE r4, r3, r11, r12
    COPY_LINE r4, r3, r11, r12
    COPY_LINE r4, r3, r11, r12
    bdnz    1b
    COPY_LINE r4, r3, r11
    COPY_LINE r4, r3, r11
    COPY_LINE r4, r3, r11
    COPY_LINE r4, r3, r11
    blr

_GLOBAL(current_stack_frame)
    lwz     r3, 0(r1)
    blr

_GLOBAL(ppc_reloc_offset)
    li      r3, 0
    blr

_GLOBAL(ppc_reloc_address)
    blr
