# A freestanding program loader for the exec tests, itself a static
# position-independent program: it finds AT_BASE and AT_ENTRY in the
# auxiliary vector and jumps to the program's entry with the stack as the
# kernel left it. Without a base (run directly, not as an interpreter) it
# exits 3; without an entry 4.
    .text
    .p2align 2
    .globl _start
    .type _start, @function
_start:
    lwz 5, 0(1)         # argc
    addi 6, 1, 8        # past argc and argv[0]
    slwi 7, 5, 2
    add 6, 6, 7         # past argv's terminator: the environment
1:  lwz 7, 0(6)
    addi 6, 6, 4
    cmpwi 7, 0
    bne 1b
    li 8, 0             # AT_BASE value
    li 9, 0             # AT_ENTRY value
2:  lwz 7, 0(6)
    lwz 10, 4(6)
    addi 6, 6, 8
    cmpwi 7, 0
    beq 4f
    cmpwi 7, 7
    bne 3f
    mr 8, 10
3:  cmpwi 7, 9
    bne 2b
    mr 9, 10
    b 2b
4:  li 3, 3
    cmpwi 8, 0
    beq 5f
    li 3, 4
    cmpwi 9, 0
    beq 5f
    mtctr 9
    bctr
5:  li 0, 1
    sc
    .size _start, . - _start
