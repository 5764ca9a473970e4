// The emulation's memory seam over a test fixture, in big-endian order as
// the processor sees memory.
#include "seam_sstep.h"
#include <asm/sstep.h>
#include <asm/spe.h>
#include <asm/spe_fp.h>
#include <morvu/errno.h>

// Backs the emulation's memory accesses with one byte buffer and tallies them. seam_sstep_use
// comes first: until then the length is zero and locate finds nothing. Loads, stores, reservations
// and cache operations all pass through locate, which turns a guest address into a buffer pointer
// or null, and null becomes -EFAULT.
seam_sstep_memory seam_sstep;

void seam_sstep_use(unsigned long base, u8 *buf, unsigned long len)
{
    seam_sstep = {};
    seam_sstep.base = base;
    seam_sstep.bytes = buf;
    seam_sstep.len = len;
    seam_sstep.stcx_succeeds = true;
}

static u8 *locate(unsigned long ea, unsigned size)
{
    if (ea >= 0xc0000000ul || ea + size - 1 >= 0xc0000000ul)
        seam_sstep.kernel_half_accesses++;
    // Compares offsets, not end addresses, so the sum cannot wrap: with len 16, offset 14 and size
    // 4, 4 > 2 gives null.
    if (ea < seam_sstep.base || ea - seam_sstep.base >= seam_sstep.len ||
        size > seam_sstep.len - (ea - seam_sstep.base))
        return nullptr;
    return seam_sstep.bytes + (ea - seam_sstep.base);
}

int insn_mem_load(unsigned long ea, unsigned size, u32 *val)
{
    seam_sstep.loads++;
    // The processor's accesses are naturally aligned.
    if (ea & (size - 1))
        __builtin_trap();
    const u8 *p = locate(ea, size);
    if (!p)
        return -EFAULT;
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | p[i];
    *val = v;
    return 0;
}

int insn_mem_store(unsigned long ea, unsigned size, u32 val)
{
    seam_sstep.stores++;
    if (ea & (size - 1))
        __builtin_trap();
    u8 *p = locate(ea, size);
    if (!p)
        return -EFAULT;
    // Most significant byte first: 0x1234 with size 2 is shifted by 8, then 0, storing 0x12 and
    // 0x34.
    for (unsigned i = 0; i < size; i++)
        p[i] = static_cast<u8>(val >> (8 * (size - 1 - i)));
    return 0;
}

int insn_mem_larx(unsigned long ea, u32 *val)
{
    seam_sstep.larx++;
    // Cancels the increment in insn_mem_load, so a reserving load counts under larx alone.
    seam_sstep.loads--;
    return insn_mem_load(ea, 4, val);
}

int insn_mem_stcx(unsigned long ea, u32 val, u32 *cr0)
{
    seam_sstep.stcx++;
    if (!locate(ea, 4))
        return -EFAULT;
    *cr0 = seam_sstep.stcx_succeeds ? 2 : 0;
    // A lost reservation writes nothing and still returns 0; only cr0 tells the caller.
    if (seam_sstep.stcx_succeeds) {
        seam_sstep.stores--;
        return insn_mem_store(ea, 4, val);
    }
    return 0;
}

int insn_mem_cacheop(u32, unsigned long ea)
{
    seam_sstep.cacheops++;
    return locate(ea, 1) ? 0 : -EFAULT;
}

void insn_mem_barrier(u32) { seam_sstep.barriers++; }

void spe_flush_state_to_thread(task_struct *) { seam_sstep.spe_flushes++; }
void giveup_spe(task_struct *) { seam_sstep.spe_flushes++; }

u32 spe_fp_read_spefscr() { return seam_sstep.spefscr; }
void spe_fp_write_spefscr(u32 v) { seam_sstep.spefscr = v; }
u32 spe_fp_read_pvr() { return seam_sstep.pvr; }
