// Host form of the user-memory primitives (tests/host/seam/seam_uaccess.cpp).
// Every access honours the fault address of seam_set_user_fault. The
// big-endian build runs the processor's own routines behind that check, so
// a real unmapped page faults through the exception table; on other hosts
// the user limit is a variable too.
#pragma once
#include <morvu/types.h>

#if defined(__powerpc__)
#define raw_copy_from_user arch_raw_copy_from_user
#define raw_copy_to_user arch_raw_copy_to_user
#define raw_clear_user arch_raw_clear_user
#define __get_user_u32 arch_get_user_u32
#define __get_user_u8 arch_get_user_u8
#include "../../../../../arch/powerpc/include/asm/uaccess.h"
#undef raw_copy_from_user
#undef raw_copy_to_user
#undef raw_clear_user
#undef __get_user_u32
#undef __get_user_u8
#else
extern unsigned long seam_user_space_end;
#define USER_SPACE_END seam_user_space_end
#endif

unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long raw_clear_user(void *addr, unsigned long n);
bool __get_user_u32(u32 *val, const void *addr);
bool __get_user_u8(u8 *val, const void *addr);
// The checked word load, as the processor's form: a fault jumps to the label.
#undef __get_user_u32_or
#define __get_user_u32_or(val, addr, fault)                                        \
    do {                                                                           \
        if (!__get_user_u32(&(val), (addr)))                                       \
            goto fault;                                                            \
    } while (0)

// The record stores go through the checked copy, so they honour the fault
// address too.
#undef user_store_word
#define user_store_word(base, off, val, err)                                        \
    do {                                                                           \
        const u32 v_ = (u32)(val);                                                 \
        if (raw_copy_to_user(reinterpret_cast<char *>(base) + (off), &v_, 4))      \
            (err) = -EFAULT;                                                       \
    } while (0)
