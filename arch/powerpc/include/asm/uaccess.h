// The processor's user-memory primitives. Every instruction that touches
// user memory has an exception-table entry; after a fault execution goes
// on at the entry's fix-up, which reports how far the access got. The
// one-instruction accesses serve the trap and emulation code on user
// addresses and the no-fault copies on kernel ones.
#pragma once
#include <morvu/types.h>
#include <morvu/errno.h>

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

// An exception-table entry from C++, laid out as EX_TABLE in ppc_asm.h:
// each field an offset from itself.
#define UACCESS_EX_TABLE(insn, fixup) \
    ".pushsection __ex_table, \"a\"\n.balign 4\n.long " insn " - .\n.long " fixup " - .\n.popsection\n"

// One load of up to a word; -EFAULT (and 0) after a fault.
#define __PPC_LOAD_NOFAULT(insn, addr, val)                                        \
    ({                                                                            \
        int err_ = 0;                                                             \
        u32 v_;                                                                   \
        __asm__ __volatile__("1: " insn " %1, 0(%2)\n"                            \
                             "2:\n"                                               \
                             ".pushsection .text.fixup, \"ax\"\n"                 \
                             "3: li %0, %3\n"                                     \
                             "   li %1, 0\n"                                      \
                             "   b 2b\n"                                          \
                             ".popsection\n" UACCESS_EX_TABLE("1b", "3b")         \
                             : "+r"(err_), "=&r"(v_)                              \
                             : "b"(addr), "i"(-EFAULT)                            \
                             : "memory");                                         \
        *(val) = v_;                                                              \
        err_;                                                                     \
    })

#define __PPC_STORE_NOFAULT(insn, addr, val)                                       \
    ({                                                                            \
        int err_ = 0;                                                             \
        __asm__ __volatile__("1: " insn " %1, 0(%2)\n"                            \
                             "2:\n"                                               \
                             ".pushsection .text.fixup, \"ax\"\n"                 \
                             "3: li %0, %3\n"                                     \
                             "   b 2b\n"                                          \
                             ".popsection\n" UACCESS_EX_TABLE("1b", "3b")         \
                             : "+r"(err_)                                         \
                             : "r"(val), "b"(addr), "i"(-EFAULT)                  \
                             : "memory");                                         \
        err_;                                                                     \
    })

[[nodiscard]] inline int ppc_load_nofault_u8(unsigned long addr, u32 *val)
{
    return __PPC_LOAD_NOFAULT("lbz", addr, val);
}
[[nodiscard]] inline int ppc_load_nofault_u16(unsigned long addr, u32 *val)
{
    return __PPC_LOAD_NOFAULT("lhz", addr, val);
}
[[nodiscard]] inline int ppc_load_nofault_u32(unsigned long addr, u32 *val)
{
    return __PPC_LOAD_NOFAULT("lwz", addr, val);
}
[[nodiscard]] inline int ppc_store_nofault_u8(unsigned long addr, u32 val)
{
    return __PPC_STORE_NOFAULT("stb", addr, val);
}
[[nodiscard]] inline int ppc_store_nofault_u16(unsigned long addr, u32 val)
{
    return __PPC_STORE_NOFAULT("sth", addr, val);
}
[[nodiscard]] inline int ppc_store_nofault_u32(unsigned long addr, u32 val)
{
    return __PPC_STORE_NOFAULT("stw", addr, val);
}

// One word stored at base + off in user memory, for a record written field
// by field without a kernel copy: a fault makes err -EFAULT and execution
// goes on with the next store, so the caller tests err once at the end. The
// caller checks the range and the word alignment first; val is the word as
// memory holds it.
#define user_store_word(base, off, val, err)                                       \
    __asm__ __volatile__("1: stw %1, %2(%3)\n"                                   \
                         "2:\n"                                                  \
                         ".pushsection .text.fixup, \"ax\"\n"                   \
                         "3: li %0, %4\n"                                        \
                         "   b 2b\n"                                             \
                         ".popsection\n" UACCESS_EX_TABLE("1b", "3b")            \
                         : "+r"(err)                                              \
                         : "r"((u32)(val)), "i"(off), "b"(base), "i"(-EFAULT)     \
                         : "memory")

// One load from user memory, at any alignment; false (and 0) after a fault.
inline bool __get_user_u32(u32 *val, const void *addr)
{
    return ppc_load_nofault_u32(reinterpret_cast<unsigned long>(addr), val) == 0;
}
// One user word into val, or a jump to the label when the load faults: a
// loop of loads sets and tests no error word around each one.
#define __get_user_u32_or(val, addr, fault)                                        \
    __asm__ goto("1: lwz %0, 0(%1)\n" UACCESS_EX_TABLE("1b", "%l2")              \
                 : "=r"(val)                                                      \
                 : "b"(addr)                                                      \
                 : "memory"                                                       \
                 : fault)
// A doubleword as its two words in memory order (the high one first),
// one asm with a single fault exit: a jump to the label when either access
// faults. A store that faults on the second word (a page boundary inside
// the doubleword) has written the first. The caller checks the range.
#define __get_user_u64_or(hi, lo, addr, fault)                                     \
    __asm__ goto("1: lwz %0, 0(%2)\n"                                             \
                 "2: lwz %1, 4(%2)\n" UACCESS_EX_TABLE("1b", "%l3")               \
                     UACCESS_EX_TABLE("2b", "%l3")                                \
                 : "=&r"(hi), "=r"(lo)                                            \
                 : "b"(addr)                                                      \
                 : "memory"                                                       \
                 : fault)
#define __put_user_u64_or(hi, lo, addr, fault)                                     \
    __asm__ goto("1: stw %0, 0(%2)\n"                                             \
                 "2: stw %1, 4(%2)\n" UACCESS_EX_TABLE("1b", "%l3")               \
                     UACCESS_EX_TABLE("2b", "%l3")                                \
                 :                                                                \
                 : "r"(hi), "r"(lo), "b"(addr)                                    \
                 : "memory"                                                       \
                 : fault)
// false after a fault; a load that faults leaves *val unwritten.
inline bool __get_user_u64(u64 *val, const void *addr)
{
    u32 hi, lo;
    __get_user_u64_or(hi, lo, addr, fault);
    *val = (u64)hi << 32 | lo;
    return true;
fault:
    return false;
}
inline bool __put_user_u64(u64 val, void *addr)
{
    __put_user_u64_or((u32)(val >> 32), (u32)val, addr, fault);
    return true;
fault:
    return false;
}
inline bool __get_user_u8(u8 *val, const void *addr)
{
    u32 v;
    const bool ok = ppc_load_nofault_u8(reinterpret_cast<unsigned long>(addr), &v) == 0;
    *val = static_cast<u8>(v);
    return ok;
}
inline bool __put_user_u8(u8 val, void *addr)
{
    return ppc_store_nofault_u8(reinterpret_cast<unsigned long>(addr), val) == 0;
}
