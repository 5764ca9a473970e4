// One-instruction accesses that may fault: each instruction has an
// exception-table entry whose fix-up makes the access answer -EFAULT.
// Used on user addresses by the trap and emulation code, and on kernel
// addresses by the no-fault copies.
#pragma once
#include <morvu/types.h>
#include <morvu/errno.h>

#define PPC_EX_ENTRY(insn, fixup) \
    ".pushsection __ex_table,\"a\"\n.balign 4\n.long " insn " - .\n.long " fixup " - .\n.popsection\n"

#define __PPC_LOAD_NOFAULT(insn, addr, val)                                        \
    ({                                                                            \
        int err_ = 0;                                                             \
        u32 v_;                                                                   \
        __asm__ __volatile__("1: " insn " %1, 0(%2)\n"                            \
                             "2:\n"                                               \
                             ".pushsection .fixup, \"ax\"\n"                      \
                             "3: li %0, %3\n"                                     \
                             "   li %1, 0\n"                                      \
                             "   b 2b\n"                                          \
                             ".popsection\n" PPC_EX_ENTRY("1b", "3b")             \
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
                             ".pushsection .fixup, \"ax\"\n"                      \
                             "3: li %0, %3\n"                                     \
                             "   b 2b\n"                                          \
                             ".popsection\n" PPC_EX_ENTRY("1b", "3b")             \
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
