// The processor's user-memory primitives. Every instruction that touches
// user memory has an exception-table entry; after a fault execution goes
// on at the entry's fix-up, which reports how far the access got.
#pragma once
#include <morvu/types.h>

// (to, from, n) -> bytes not copied; exact at byte level after a fault.
extern "C" unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n);
// (address, n) -> bytes not cleared.
extern "C" unsigned long __arch_clear_user(void *addr, unsigned long n);

inline unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
    return __copy_tofrom_user(to, from, n);
}

inline unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
    return __copy_tofrom_user(to, from, n);
}

inline unsigned long raw_clear_user(void *addr, unsigned long n) { return __arch_clear_user(addr, n); }

// An exception-table entry from C++, laid out as EX_TABLE in ppc_asm.h.
#define UACCESS_EX_TABLE(insn, fixup) \
    ".pushsection __ex_table, \"a\"\n.align 2\n.long " insn ", " fixup "\n.popsection\n"

// One load from user memory, at any alignment; false (and 0) after a fault.
#define UACCESS_LOAD(insn, type, val, addr)                   \
    ({                                                        \
        unsigned long err_ = 0;                               \
        type v_;                                              \
        __asm__ __volatile__("1: " insn " %1, 0(%2)\n"        \
                             "2:\n"                           \
                             ".pushsection .text.fixup, \"ax\"\n" \
                             "3: li %0, 1\n"                  \
                             "   li %1, 0\n"                  \
                             "   b 2b\n"                      \
                             ".popsection\n"                  \
                             UACCESS_EX_TABLE("1b", "3b")     \
                             : "+r"(err_), "=&r"(v_)          \
                             : "b"(addr)                      \
                             : "memory");                     \
        *(val) = v_;                                          \
        err_ == 0;                                            \
    })

inline bool __get_user_u32(u32 *val, const void *addr) { return UACCESS_LOAD("lwz", u32, val, addr); }
inline bool __get_user_u8(u8 *val, const void *addr) { return UACCESS_LOAD("lbz", u8, val, addr); }
