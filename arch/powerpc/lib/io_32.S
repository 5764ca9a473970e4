// String transfers to and from memory-mapped I/O and I/O ports.
#include <asm/ppc_asm.h>

    .text
// (address, byte, n)
_GLOBAL(_memset_io)
    sync
    rlwinm  r4, r4, 0, 24, 31
    rlwimi  r4, r4, 8, 16, 23
    rlwimi  r4, r4, 16, 0, 15
1:  cmpwi   r5, 0
    beq     4f
    andi.   r0, r3, 3
    beq     2f
    stb     r4, 0(r3)
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       1b
2:  cmplwi  r5, 4
    blt     3f
    stw     r4, 0(r3)
    addi    r3, r3, 4
    addi    r5, r5, -4
    b       2b
3:  cmpwi   r5, 0
    beq     4f
    stb     r4, 0(r3)
    addi    r3, r3, 1
    addi    r5, r5, -1
    b       3b
4:  sync
    blr

// (dest, src, n); with \bar, each load is followed by mbar.
.macro IO_COPY name, bar
_GLOBAL(\name)
    sync
1:  cmpwi   r5, 0
    beq     4f
    or      r0, r3, r4
    andi.   r0, r0, 3
    beq     2f
    lbz     r6, 0(r4)
    .if \bar
    mbar
    .endif
    stb     r6, 0(r3)
    addi    r3, r3, 1
    addi    r4, r4, 1
    addi    r5, r5, -1
    b       1b
2:  cmplwi  r5, 4
    blt     3f
    lwz     r6, 0(r4)
    .if \bar
    mbar
    .endif
    stw     r6, 0(r3)
    addi    r3, r3, 4
    addi    r4, r4, 4
    addi    r5, r5, -4
    b       2b
3:  cmpwi   r5, 0
    beq     4f
    lbz     r6, 0(r4)
    .if \bar
    mbar
    .endif
    stb     r6, 0(r3)
    addi    r3, r3, 1
    addi    r4, r4, 1
    addi    r5, r5, -1
    b       3b
4:  sync
    blr
.endm
    IO_COPY _memcpy_fromio, 1
    IO_COPY _memcpy_toio, 0

// (port, buffer, count): the final twi/isync waits for the last load.
.macro INS name, ld, st, size
_GLOBAL(\name)
    cmpwi   r5, 0
    blelr
    sync
    mtctr   r5
    addi    r4, r4, -\size
1:  \ld     r5, 0(r3)
    mbar
    \st     r5, \size(r4)
    addi    r4, r4, \size
    bdnz    1b
    twi     0, r5, 0
    isync
    blr
.endm
    INS _insb, lbz, stb, 1
    INS _insw_ns, lhz, sth, 2
    INS _insl_ns, lwz, stw, 4

.macro OUTS name, ld, st, size
_GLOBAL(\name)
    cmpwi   r5, 0
    blelr
    sync
    srwi.   r0, r5, 2
    beq     2f
    mtctr   r0
1:  \ld     r6, 0(r4)
    \ld     r7, \size(r4)
    \ld     r8, 2*\size(r4)
    \ld     r9, 3*\size(r4)
    \st     r6, 0(r3)
    \st     r7, 0(r3)
    \st     r8, 0(r3)
    \st     r9, 0(r3)
    addi    r4, r4, 4*\size
    bdnz    1b
2:  andi.   r0, r5, 3
    beq     4f
    mtctr   r0
3:  \ld     r6, 0(r4)
    \st     r6, 0(r3)
    addi    r4, r4, \size
    bdnz    3b
4:  sync
    blr
.endm
    OUTS _outsb, lbz, stb, 1
    OUTS _outsw_ns, lhz, sth, 2
    OUTS _outsl_ns, lwz, stw, 4
