// Packet loads of compiled classic filters. Called with the offset in r6,
// the packet buffer in r3, the data pointer and the linear length in r9
// and r10, A in r4 and X in r5, from a frame of BPF_JIT_CALL_SITE bytes
// the filter builds around the call. The result goes to A (to X for the
// nibble load); on failure r3 = 0 and the less-than bit of cr0 is set, so
// that the filter returns 0. Only r0, r6-r8 and cr0 are changed besides.
#include <asm/ppc_asm.h>
#include "bpf_jit_classic.h"

    .text

// The nibble load keeps 4 x (byte & 0xf) in X.
.macro fixup msh, dst
.if \msh
    rlwinm  \dst, \dst, 2, 26, 29
.endif
.endm

.macro load_routine name, size, ldx, ld, dst, msh
_GLOBAL(\name)
    cmpwi   r6, 0
    blt     \name\()_negative_offset
_GLOBAL(\name\()_positive_offset)
    addi    r7, r10, -\size
    cmpw    r6, r7
    bgt     1f
    \ldx    \dst, r9, r6
    fixup   \msh, \dst
    crclr   0
    blr
1:  // beyond the linear data: copied into the bounce buffer
    mr      r7, r6
    call_out_copy \size
    blt     9f
    \ld     \dst, BPF_JIT_BOUNCE(r1)
    fixup   \msh, \dst
    crclr   0
    blr
_GLOBAL(\name\()_negative_offset)
    lis     r7, BPF_JIT_NEG_LIMIT_HI
    cmpw    r6, r7
    blt     9f
    call_out_negative \size
    beq     9f
    \ld     \dst, 0(r8)
    fixup   \msh, \dst
    crclr   0
    blr
9:  li      r3, 0
    crset   0
    blr
.endm

// Around a call out to C: the filter's A, X, packet, data pointer and
// length go to the call site's frame and the link register to the caller's
// slot; CR0 survives the restore.
.macro call_frame_push
    mflr    r0
    stw     r0, 4(r1)
    stw     r4, BPF_JIT_SAVE_A(r1)
    stw     r5, BPF_JIT_SAVE_X(r1)
    stw     r3, BPF_JIT_SAVE_SKB(r1)
    stw     r9, BPF_JIT_SAVE_DATA(r1)
    stw     r10, BPF_JIT_SAVE_HLEN(r1)
    stwu    r1, -BPF_JIT_CALL_FRAME(r1)
.endm

.macro call_frame_pop
    addi    r1, r1, BPF_JIT_CALL_FRAME
    lwz     r0, 4(r1)
    mtlr    r0
.endm

.macro call_args_restore
    lwz     r3, BPF_JIT_SAVE_SKB(r1)
    lwz     r4, BPF_JIT_SAVE_A(r1)
    lwz     r5, BPF_JIT_SAVE_X(r1)
    lwz     r9, BPF_JIT_SAVE_DATA(r1)
    lwz     r10, BPF_JIT_SAVE_HLEN(r1)
.endm

// bpf_jit_copy_bits(packet, offset r7, bounce buffer, size): < 0 fails.
.macro call_out_copy size
    call_frame_push
    mr      r4, r7
    addi    r5, r1, BPF_JIT_CALL_FRAME + BPF_JIT_BOUNCE
    li      r6, \size
    bl      bpf_jit_copy_bits
    call_frame_pop
    cmpwi   r3, 0
    call_args_restore
.endm

// bpf_jit_negative_pointer(packet, offset r6, size): null fails; the
// pointer is left in r8.
.macro call_out_negative size
    call_frame_push
    mr      r4, r6
    li      r5, \size
    bl      bpf_jit_negative_pointer
    call_frame_pop
    cmplwi  r3, 0
    mr      r8, r3
    call_args_restore
.endm

    load_routine jit_load_word, 4, lwzx, lwz, r4, 0
    load_routine jit_load_half, 2, lhzx, lhz, r4, 0
    load_routine jit_load_byte, 1, lbzx, lbz, r4, 0
    load_routine jit_load_byte_msh, 1, lbzx, lbz, r5, 1
