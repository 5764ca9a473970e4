// Pre-loader: leaves the MMU in an unusual state, then enters the kernel
// (loaded raw at physical 0) with r3 = device tree as the loader found it.
// The emulator's own entry 0 maps effective 0 -> physical 0, 64 MB, in
// address space 0.
#define MAS0 624
#define MAS1 625
#define MAS2 626
#define MAS3 627
#define MAS7 944
#define SRR0 26
#define SRR1 27

    .text
    .globl _start
_start:
#if SHIM_AS1
    // Entry 1 maps the same 64 MB in address space 1; enter from there.
    lis     4, 0x1001
    mtspr   MAS0, 4
    lis     4, 0xc000
    ori     4, 4, 0x1800
    mtspr   MAS1, 4
    li      4, 0
    mtspr   MAS2, 4
    li      4, 0x3f
    mtspr   MAS3, 4
    li      4, 0
    mtspr   MAS7, 4
    isync
    tlbwe
    isync
    li      4, 0
    mtspr   SRR0, 4
    li      4, 0x30
    mtspr   SRR1, 4
    rfi
#elif SHIM_INDEX1
    // Entry 1 maps physical 0 at effective 0x08000000; the kernel runs
    // from there and finds its tree through that large page.
    lis     4, 0x1001
    mtspr   MAS0, 4
    lis     4, 0x8000
    ori     4, 4, 0x0800
    mtspr   MAS1, 4
    lis     4, 0x0800
    mtspr   MAS2, 4
    li      4, 0x3f
    mtspr   MAS3, 4
    li      4, 0
    mtspr   MAS7, 4
    isync
    tlbwe
    isync
    addis   3, 3, 0x0800
    lis     4, 0x0800
    mtctr   4
    bctr
#elif SHIM_EXTRA
    // A second valid, protected entry: 1 MB at 0x10000000.
    lis     4, 0x1005
    mtspr   MAS0, 4
    lis     4, 0xc000
    ori     4, 4, 0x0500
    mtspr   MAS1, 4
    lis     4, 0x1000
    mtspr   MAS2, 4
    lis     4, 0x0010
    ori     4, 4, 0x3f
    mtspr   MAS3, 4
    li      4, 0
    mtspr   MAS7, 4
    isync
    tlbwe
    isync
    li      4, 0
    mtctr   4
    bctr
#endif
