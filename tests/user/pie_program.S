# A position-independent program whose interpreter is the test loader: it
# writes the address it runs at (its entry) to descriptor 1, then exits 42.
    .text
    .p2align 2
    .globl _start
    .type _start, @function
_start:
    bl 1f
1:  mflr 4
    addi 4, 4, -4
    stwu 1, -16(1)
    stw 4, 8(1)
    li 0, 4
    li 3, 1
    addi 4, 1, 8
    li 5, 4
    sc
    li 0, 1
    li 3, 42
    sc
    .size _start, . - _start
