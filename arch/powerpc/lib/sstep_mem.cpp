// The emulation's memory accesses on the processor itself: each is one
// instruction with an exception-table entry.
#include <asm/sstep.h>
#include <asm/uaccess.h>

// Performs loads, stores, the reservation pair, cache operations and barriers with the real
// instructions, reporting a fault to the caller as an error code. The asm blocks that can fault
// share one pattern: label 1 is the access, and its table entry sends a fault to label 3, which
// sets the error and branches back to label 2. No state is kept between calls except the
// processor's own reservation, which insn_mem_larx takes and insn_mem_stcx uses up.
int insn_mem_load(unsigned long ea, unsigned size, u32 *val)
{
    switch (size) {
    case 1: return ppc_load_nofault_u8(ea, val);
    case 2: return ppc_load_nofault_u16(ea, val);
    default: return ppc_load_nofault_u32(ea, val);
    }
}

// Any size but 1 or 2 is stored as a word, so the caller must have narrowed size to 1, 2 or 4.
int insn_mem_store(unsigned long ea, unsigned size, u32 val)
{
    switch (size) {
    case 1: return ppc_store_nofault_u8(ea, val);
    case 2: return ppc_store_nofault_u16(ea, val);
    default: return ppc_store_nofault_u32(ea, val);
    }
}

int insn_mem_larx(unsigned long ea, u32 *val)
{
    // The asm writes err on the fault path alone, so this zero is the success result and the
    // operand must be read-write.
    int err = 0;
    u32 v;
    // The fault path clears v as well, so *val is a defined 0 when -EFAULT is returned.
    __asm__ __volatile__("1: lwarx %1, 0, %2\n"
                         "2:\n"
                         ".pushsection .text.fixup, \"ax\"\n"
                         "3: li %0, %3\n"
                         "   li %1, 0\n"
                         "   b 2b\n"
                         ".popsection\n" UACCESS_EX_TABLE("1b", "3b")
                         : "+r"(err), "=&r"(v)
                         : "r"(ea), "i"(-EFAULT)
                         : "memory");
    *val = v;
    return err;
}

int insn_mem_stcx(unsigned long ea, u32 val, u32 *cr0)
{
    int err = 0;
    // mfcr reads all eight CR fields and CR0 is the top one, so 0x20000000 becomes 2 after the
    // shift: the EQ bit, meaning the store was done. On a fault mfcr is skipped and cr is zeroed,
    // which reads as not stored.
    u32 cr;
    __asm__ __volatile__("1: stwcx. %2, 0, %3\n"
                         "   mfcr %1\n"
                         "2:\n"
                         ".pushsection .text.fixup, \"ax\"\n"
                         "3: li %0, %4\n"
                         "   li %1, 0\n"
                         "   b 2b\n"
                         ".popsection\n" UACCESS_EX_TABLE("1b", "3b")
                         : "+r"(err), "=&r"(cr)
                         : "r"(val), "r"(ea), "i"(-EFAULT)
                         : "cr0", "memory");
    *cr0 = cr >> 28;
    return err;
}

// A macro because the mnemonic has to be a string literal pasted into the asm text.
#define PPC_CACHE_NOFAULT(insn, addr)                                              \
    ({                                                                            \
        int err_ = 0;                                                             \
        __asm__ __volatile__("1: " insn " 0, %1\n"                                \
                             "2:\n"                                               \
                             ".pushsection .text.fixup, \"ax\"\n"                 \
                             "3: li %0, %2\n"                                     \
                             "   b 2b\n"                                          \
                             ".popsection\n" UACCESS_EX_TABLE("1b", "3b")         \
                             : "+r"(err_)                                         \
                             : "r"(addr), "i"(-EFAULT)                            \
                             : "memory");                                         \
        err_;                                                                     \
    })

// Any op other than dcbst and dcbf runs icbi, so op must already be decoded as a cache operation.
int insn_mem_cacheop(u32 op, unsigned long ea)
{
    switch (op) {
    case INSN_DCBST: return PPC_CACHE_NOFAULT("dcbst", ea);
    case INSN_DCBF: return PPC_CACHE_NOFAULT("dcbf", ea);
    default: return PPC_CACHE_NOFAULT("icbi", ea);
    }
}

void insn_mem_barrier(u32 kind)
{
    // The memory clobber stops the compiler, too, from moving accesses across the barrier.
    switch (kind) {
    case INSN_SYNC: __asm__ __volatile__("sync" : : : "memory"); break;
    case INSN_ISYNC: __asm__ __volatile__("isync" : : : "memory"); break;
    default: __asm__ __volatile__("mbar" : : : "memory"); break;
    }
}
