// User-memory copy and clear. Every access that may touch user memory is
// in the exception table; after a fault the fix-ups retry byte by byte
// from the point reached, so the count returned is exact at byte level.
#include <asm/ppc_asm.h>


    .text
// (to, from, n) -> bytes not copied. r6/r4 walk destination and source,
// r12 is the destination end.
_GLOBAL(__copy_tofrom_user)
    mr      r6, r3
    add     r12, r3, r5
    neg     r0, r3
    andi.   r0, r0, 31
    cmplw   r5, r0
    blt     .Lcu_tail
    andi.   r7, r0, 3
    beq     2f
    mtctr   r7
1:
100: lbz    r7, 0(r4)
101: stb    r7, 0(r6)
    addi    r4, r4, 1
    addi    r6, r6, 1
    bdnz    1b
2:  srwi.   r7, r0, 2
    beq     .Lcu_lines
    mtctr   r7
3:
102: lwz    r7, 0(r4)
103: stw    r7, 0(r6)
    addi    r4, r4, 4
    addi    r6, r6, 4
    bdnz    3b
.Lcu_lines:
    subf    r5, r6, r12
    srwi.   r11, r5, 5              // lines
    beq     .Lcu_tail
    // Prefetch distance: 0 for one line, 1 up to four, else 4.
    li      r10, 0
    cmplwi  r11, 1
    ble     5f
    li      r10, 1
    cmplwi  r11, 4
    ble     4f
    li      r10, 4
4:  mtctr   r10
    mr      r9, r4
6:  dcbt    0, r9
    addi    r9, r9, 32
    bdnz    6b
5:  subf    r11, r10, r11
    slwi    r10, r10, 5             // bytes ahead
    cmpwi   r11, 0
    beq     .Lcu_last
    mtctr   r11
7:  dcbt    r10, r4
    ZERO_LINE_USER r6, .Lcopy_fault
105: lwz    r7, 0(r4)
106: lwz    r8, 4(r4)
107: lwz    r9, 8(r4)
108: lwz    r11, 12(r4)
109: stw    r7, 0(r6)
110: stw    r8, 4(r6)
111: stw    r9, 8(r6)
112: stw    r11, 12(r6)
113: lwz    r7, 16(r4)
114: lwz    r8, 20(r4)
115: lwz    r9, 24(r4)
116: lwz    r11, 28(r4)
117: stw    r7, 16(r6)
118: stw    r8, 20(r6)
119: stw    r9, 24(r6)
120: stw    r11, 28(r6)
    addi    r4, r4, 32
    addi    r6, r6, 32
    bdnz    7b
.Lcu_last:
    // The last lines, without prefetch.
    srwi.   r10, r10, 5
    beq     .Lcu_tail
    mtctr   r10
8:
    ZERO_LINE_USER r6, .Lcopy_fault
122: lwz    r7, 0(r4)
123: lwz    r8, 4(r4)
124: lwz    r9, 8(r4)
125: lwz    r11, 12(r4)
126: stw    r7, 0(r6)
127: stw    r8, 4(r6)
128: stw    r9, 8(r6)
129: stw    r11, 12(r6)
130: lwz    r7, 16(r4)
131: lwz    r8, 20(r4)
132: lwz    r9, 24(r4)
133: lwz    r11, 28(r4)
134: stw    r7, 16(r6)
135: stw    r8, 20(r6)
136: stw    r9, 24(r6)
137: stw    r11, 28(r6)
    addi    r4, r4, 32
    addi    r6, r6, 32
    bdnz    8b
.Lcu_tail:
    subf    r5, r6, r12
    srwi.   r7, r5, 2
    beq     9f
    mtctr   r7
10:
138: lwz    r7, 0(r4)
139: stw    r7, 0(r6)
    addi    r4, r4, 4
    addi    r6, r6, 4
    bdnz    10b
9:  andi.   r7, r5, 3
    beq     12f
    mtctr   r7
11:
140: lbz    r7, 0(r4)
141: stb    r7, 0(r6)
    addi    r4, r4, 1
    addi    r6, r6, 1
    bdnz    11b
12: li      r3, 0
    blr

// A fault: copy what can be copied one byte at a time from where the
// failing step started; a second fault ends it.
.Lcopy_fault:
    subf.   r5, r6, r12
    beq     2f
    mtctr   r5
1:
150: lbz    r7, 0(r4)
151: stb    r7, 0(r6)
    addi    r4, r4, 1
    addi    r6, r6, 1
    bdnz    1b
2:
.Lcopy_done:
    subf    r3, r6, r12
    blr

    .irp n, 100,101,102,103,105,106,107,108,109,110,111,112,113,114,115,116,117,118,119,120,122,123,124,125,126,127,128,129,130,131,132,133,134,135,136,137,138,139,140,141
    EX_TABLE(\n\()b, .Lcopy_fault)
    .endr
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
