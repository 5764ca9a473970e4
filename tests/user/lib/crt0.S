/* Program entry: the kernel leaves r1 at argc, followed by argv, envp and
 * the auxiliary vector. The first frame gets a zero back chain so that
 * stack walks stop here. */
    .section .text.start, "ax"
    .globl _start
    .type _start, @function
_start:
    mr      3, 1
    clrrwi  1, 1, 4
    li      0, 0
    stwu    1, -16(1)
    stw     0, 0(1)
    mtlr    0
    bl      user_start
    b       .
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
