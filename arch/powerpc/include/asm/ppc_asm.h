// Register names for hand-written assembly.
#pragma once
#define r0 0
#define r1 1
#define r2 2
#define r3 3
#define r4 4
#define r5 5
#define r6 6
#define r7 7
#define r8 8
#define r9 9
#define r10 10
#define r11 11
#define r12 12
#define r13 13
#define r14 14
#define r15 15
#define r16 16
#define r17 17
#define r18 18
#define r19 19
#define r20 20
#define r21 21
#define r22 22
#define r23 23
#define r24 24
#define r25 25
#define r26 26
#define r27 27
#define r28 28
#define r29 29
#define r30 30
#define r31 31

#define _GLOBAL(name) \
    .globl name;      \
    .type name, @function; \
name:

#define LOAD_IMM32(reg, val) \
    lis reg, (val)@h;        \
    ori reg, reg, (val)@l
