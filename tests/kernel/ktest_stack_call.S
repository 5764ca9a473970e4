// Calls a function with the stack pointer moved onto a stack of the
// caller's choosing; the task's stack limit is left alone.
#include <asm/ppc_asm.h>

    .text
// (fn, arg, stack top) -> fn(arg)
_GLOBAL(ktest_call_on_stack)
    mflr    r0
    stw     r0, 4(r1)
    addi    r5, r5, -16
    stw     r1, 0(r5)               // back chain
    mr      r1, r5
    mtctr   r3
    mr      r3, r4
    bctrl
    lwz     r1, 0(r1)
    lwz     r0, 4(r1)
    mtlr    r0
    blr
