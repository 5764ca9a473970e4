// Instruction analysis and emulation on a saved exception frame: the
// unaligned-access fix-up and single-stepping of copied instructions.
#pragma once
#include <morvu/types.h>

struct pt_regs;

struct insn_op {
    u32 type;
    s32 reg;
    u32 val;
    u32 ea;
    s32 update_reg;
    s32 spr;
    u32 ccval;
    u32 xerval;
    u8 element_size;
    u8 vsx_flags;
};

// Kinds (type bits 0-4).
enum : u32 {
    INSN_COMPUTE = 0,
    INSN_LOAD = 1,
    INSN_LOAD_MULTI = 2,
    INSN_LOAD_FP = 3,
    INSN_LOAD_VMX = 4,
    INSN_LOAD_VSX = 5,
    INSN_STORE = 6,
    INSN_STORE_MULTI = 7,
    INSN_STORE_FP = 8,
    INSN_STORE_VMX = 9,
    INSN_STORE_VSX = 10,
    INSN_LARX = 11,
    INSN_STCX = 12,
    INSN_BRANCH = 13,
    INSN_MFSPR = 14,
    INSN_MTSPR = 15,
    INSN_CACHEOP = 16,
    INSN_BARRIER = 17,
    INSN_SYSCALL = 18,
    INSN_SYSCALL_VECTORED = 19,
    INSN_MFMSR = 20,
    INSN_MTMSR = 21,
    INSN_RFI = 22,
    INSN_INTERRUPT = 23,
    INSN_UNKNOWN = 24,
};
constexpr u32 INSN_TYPE_MASK = 0x1f;
// Compute.
constexpr u32 INSN_SETREG = 0x20;
constexpr u32 INSN_SETCC = 0x40;
constexpr u32 INSN_SETXER = 0x80;
// Loads and stores.
constexpr u32 INSN_SIGNEXT = 0x20;
constexpr u32 INSN_UPDATE = 0x40;
constexpr u32 INSN_BYTEREV = 0x80;
// Branches.
constexpr u32 INSN_SETLK = 0x20;
constexpr u32 INSN_BRTAKEN = 0x40;
constexpr u32 INSN_DECCTR = 0x80;
// Cache operations (bits 8-10) and barriers (bits 5-7).
constexpr u32 INSN_CACHEOP_MASK = 0x700;
constexpr u32 INSN_DCBST = 0x000;
constexpr u32 INSN_DCBF = 0x100;
constexpr u32 INSN_DCBTST = 0x200;
constexpr u32 INSN_DCBT = 0x300;
constexpr u32 INSN_ICBI = 0x400;
constexpr u32 INSN_DCBZ = 0x500;
constexpr u32 INSN_BARRIER_MASK = 0xe0;
constexpr u32 INSN_SYNC = 0x00;
constexpr u32 INSN_ISYNC = 0x20;
constexpr u32 INSN_EIEIO = 0x40;
constexpr u32 INSN_PREFIXED = 0x800;

constexpr u32 insn_size(unsigned n) { return n << 12; }
constexpr unsigned insn_get_size(u32 type) { return type >> 12; }
constexpr u32 insn_kind(u32 type) { return type & INSN_TYPE_MASK; }
constexpr bool insn_is_loadstore(u32 type) { return insn_kind(type) >= 1 && insn_kind(type) <= 12; }

// 1: complete, apply with insn_update_regs; 0: needs execution or
// unknown; -1: needs the full register set the frame lacks.
int analyse_instr(insn_op *op, const pt_regs *regs, u32 word);
void insn_update_regs(pt_regs *regs, const insn_op *op);
[[nodiscard]] int insn_emulate_loadstore(pt_regs *regs, const insn_op *op);
int insn_emulate_step(pt_regs *regs, u32 word);
[[nodiscard]] int insn_emulate_dcbz(unsigned long ea, pt_regs *regs);
// 1 emulated, 0 not handled, or a negative error.
int fix_alignment(pt_regs *regs);

// SPE vector load/store forms, by instruction bits 1-5.
struct spe_align_entry {
    u8 len;
    u8 flags;
};
constexpr u8 SPE_ST = 0x01;
constexpr u8 SPE_SE = 0x02;
constexpr u8 SPE_E4 = 0x40;
constexpr u8 SPE_E8 = 0x80;
extern const spe_align_entry spe_align_table[32];

// Memory as the emulation sees it: naturally aligned 1-, 2- and 4-byte
// accesses of big-endian values, each 0 or -EFAULT. Every access has an
// exception-table entry, so a bad address never faults the kernel.
[[nodiscard]] int insn_mem_load(unsigned long ea, unsigned size, u32 *val);
[[nodiscard]] int insn_mem_store(unsigned long ea, unsigned size, u32 val);
// The real reservation pair; cr0 receives CR field 0 as stwcx. set it.
[[nodiscard]] int insn_mem_larx(unsigned long ea, u32 *val);
[[nodiscard]] int insn_mem_stcx(unsigned long ea, u32 val, u32 *cr0);
// dcbst, dcbf or icbi on ea.
[[nodiscard]] int insn_mem_cacheop(u32 op, unsigned long ea);
void insn_mem_barrier(u32 kind);
