// Offsets in the vDSO data page, shared by the vDSO's assembly and the
// kernel's record (which checks them against its layout).
#pragma once

#define VDSO_TB_ORIG 0x00
#define VDSO_TB_FREQ 0x08
#define VDSO_TB_TO_XS 0x10
#define VDSO_STAMP_XSEC 0x18
#define VDSO_UPDATE_COUNT 0x20
#define VDSO_TZ_MINWEST 0x24
#define VDSO_TZ_DSTTIME 0x28
#define VDSO_WTOM_SEC 0x2c
#define VDSO_WTOM_NSEC 0x30
#define VDSO_STAMP_SEC 0x34
#define VDSO_STAMP_NSEC 0x38
#define VDSO_STAMP_FRAC 0x3c
#define VDSO_HRTIMER_RES 0x40
#define VDSO_SYSCALL_MAP 0x44
#define VDSO_CACHE_INFO 0x7c
#define VDSO_DATA_END 0x8c

#define VDSO_NR_SYSCALLS 441
#define VDSO_COARSE_RES_NSEC 10000000

// Reaches the data page: the word at __kernel_datapage_offset holds the
// distance from itself to the page. Clobbers LR and tmp.
#ifdef __ASSEMBLY__
.macro get_datapage ptr, tmp
    bcl     20, 31, 888f
888:
    mflr    \ptr
    addi    \ptr, \ptr, .Ldatapage_offset - 888b
    lwz     \tmp, 0(\ptr)
    add     \ptr, \tmp, \ptr
.endm
#endif
