// Low memory mapped by a few large protected TLB1 entries, and the MMU
// start step the boot head calls before the start routine.
#include <morvu/printk.h>
#include <morvu/memblock.h>
#include <morvu/kernel.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <asm/reg.h>
#include <asm/cputable.h>

// Covers low memory with a few large TLB1 entries and shrinks the recorded memory size to what
// they reach. ppc_initial_memory_limit bounds early allocations by a dry run; ppc_mmu_start
// measures RAM, has cam_lowmem_adjust load the entries, and clips the totals to the mapped size.
// cam_entry_size picks the sizes for both the dry run and the real one. The resulting cam_blocks
// then serve address translation in both directions.
#define SPRN_TLB1PS 345

// cam_entries holds the register images and cam_blocks the matching address ranges, with last
// inclusive. Both share one index, and only the first cam_count elements describe the current
// mapping.
constinit cam_entry cam_entries[NUM_CAM_ENTRIES] = {};
constinit cam_block cam_blocks[NUM_CAM_ENTRIES] = {};
constinit unsigned cam_count = 0;
constinit phys_addr_t lowmem_size = 0;
constinit phys_addr_t lowmem_end = 0;
// Begins as the allowed maximum and is replaced by the size really mapped once cam_lowmem_adjust
// has run.
constinit phys_addr_t lowmem_max_size = LOWMEM_MAX_ALLOWED;
constinit unsigned long ppc_total_memory = 0;
constinit unsigned long ioremap_bot = 0;

namespace {
constexpr u32 MMU_FTR_BIG_PHYS = 0x00020000;

inline u32 read_mmucfg()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_MMUCFG));
    return v;
}
inline u32 read_tlb1cfg()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TLB1CFG));
    return v;
}
inline u32 read_tlb1ps()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_TLB1PS));
    return v;
}
inline unsigned long read_msr()
{
    unsigned long v;
    __asm__ __volatile__("mfmsr %0" : "=r"(v));
    return v;
}
inline void write_msr(unsigned long v)
{
    __asm__ __volatile__("mtmsr %0; isync" : : "r"(v) : "memory");
}

void progress(const char *s, unsigned short code)
{
    if (ppc_md.progress)
        ppc_md.progress(s, code);
}

// v must not be 0, for which __builtin_clz is undefined.
int highest_bit(u32 v) { return 31 - __builtin_clz(v); }
} // namespace

extern "C" void ppc_early_mmu_init() {}

// Entries of TLB1 that map low memory.
constexpr unsigned lowmem_cam_entries = 3;

void ppc_initial_memory_limit(u64 base, u64 size)
{
    u64 top = min<u64>(base + size, 0x04000000);
    // Memory the few linear-mapping entries cannot reach is dropped when
    // the MMU starts: nothing allocated now (a moved tree) may lie there.
    const unsigned long reach = cam_lowmem_reach((phys_addr_t)base, (unsigned long)(top - base), lowmem_cam_entries);
    if (reach)
        top = base + reach;
    memblock_set_alloc_limit((phys_addr_t)top);
}

// Picks the largest page that fits in ram, is aligned to both addresses and is supported by the
// MMU. With virt 0xc0000000, phys 0 and 100 MB left, top is 26 and align 30, so the result is 64
// MB if max allows it. A result of 0 makes the callers stop mapping.
unsigned long cam_entry_size(unsigned long ram, unsigned long virt, phys_addr_t phys)
{
    if (!ram)
        return 0;
    unsigned long both = virt | (unsigned long)phys;
    unsigned align = both ? (unsigned)__builtin_ctzl(both) : 32;
    unsigned top = (unsigned)highest_bit((u32)ram);
    unsigned max;
    // One kind of MMU lists its page sizes in TLB1PS, bit n standing for 2^n KB. The other has
    // powers of four only, so exponents are rounded down to even: 32 MB (25) becomes 16 MB (24).
    if (read_mmucfg() & 0x3) {
        u32 ps = read_tlb1ps();
        max = ps ? (unsigned)highest_bit(ps) + 10 : 12;
    } else {
        max = 2 * ((read_tlb1cfg() >> 16) & 0xf) + 10;
        top &= ~1u;
        align &= ~1u;
    }
    unsigned e = min(top, min(align, max));
    return e >= 32 ? 0 : 1UL << e;
}

void cam_entry_load(unsigned index)
{
    const cam_entry &e = cam_entries[index];
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS0), "r"(e.mas0));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS1), "r"(e.mas1));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS2), "r"(e.mas2));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS3), "r"(e.mas3));
    if (cur_cpu_spec->mmu_features & MMU_FTR_BIG_PHYS)
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS7), "r"(e.mas7));
    // The first isync completes the MAS writes before tlbwe uses them; the second makes what
    // follows see the new entry.
    __asm__ __volatile__("isync; tlbwe; isync" ::: "memory");
}

void cam_entries_load(unsigned first, unsigned count, unsigned temp_index)
{
    bool switched = false;
    if (!(read_msr() & MSR_DS)) {
        // Run from a copy of the entry that maps this code, in address
        // space 1, so that rewriting the original is safe.
        unsigned long pc;
        __asm__ __volatile__("bl 1f; 1: mflr %0" : "=r"(pc) : : "lr");
        u32 pid;
        __asm__ __volatile__("mfspr %0, %1" : "=r"(pid) : "i"(SPRN_PID));
        // tlbsx loads the MAS registers from the entry that maps pc, so changing just the space
        // bit in MAS1 and the slot in MAS0 yields a copy. temp_index must lie outside the entries
        // being rewritten.
        __asm__ __volatile__("mtspr %0, %1; isync; tlbsx 0, %2"
                             : : "i"(SPRN_MAS6), "r"(pid << 16), "r"(pc) : "memory");
        u32 mas1;
        __asm__ __volatile__("mfspr %0, %1" : "=r"(mas1) : "i"(SPRN_MAS1));
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS1), "r"(mas1 | MAS1_TS));
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS0),
                             "r"(0x10000000u | ((temp_index << 16) & 0x0fff0000)));
        __asm__ __volatile__("isync; tlbwe; isync" ::: "memory");
        write_msr(read_msr() | MSR_IS | MSR_DS);
        switched = true;
    }
    for (unsigned i = first; i < first + count; i++)
        cam_entry_load(i);
    if (switched) {
        // Space 1 is left before the copy is invalidated; the other way round would remove the
        // mapping this code runs from. The new entries must therefore map this code too.
        write_msr(read_msr() & ~(unsigned long)(MSR_IS | MSR_DS));
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS1), "r"(0u));
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MAS0),
                             "r"(0x10000000u | ((temp_index << 16) & 0x0fff0000)));
        __asm__ __volatile__("tlbwe; isync" ::: "memory");
    }
}

// Dry run of cam_map_lowmem: both loops must choose sizes alike, or early allocations could land
// in memory that is dropped later. From phys 0, 100 MB with three power-of-four entries gives 64 +
// 16 + 16 = 96 MB.
unsigned long cam_lowmem_reach(phys_addr_t phys, unsigned long ram, unsigned max_entries)
{
    unsigned long virt = KERNELBASE_VA, mapped = 0;
    for (unsigned i = 0; ram > 0 && i < max_entries; i++) {
        const unsigned long size = cam_entry_size(ram, virt, phys);
        if (!size)
            break;
        virt += size;
        phys += size;
        ram -= size;
        mapped += size;
    }
    return mapped;
}

unsigned long cam_map_lowmem(phys_addr_t phys, unsigned long ram, unsigned max_entries)
{
    unsigned long virt = KERNELBASE_VA;
    unsigned long mapped = 0;
    unsigned i = 0;
    while (ram > 0 && i < max_entries) {
        unsigned long size = cam_entry_size(ram, virt, phys);
        if (!size)
            break;
        // The size field is the exponent of the size in KB: 256 MB is 2^28, giving 18, which is
        // shifted into place as 0x900.
        unsigned tsize = (unsigned)highest_bit((u32)size) - 10;
        cam_entries[i] = {
            .mas0 = 0x10000000u | ((i << 16) & 0x0fff0000) | (i + 1),
            .mas1 = MAS1_VALID | MAS1_IPROT | ((tsize << 7) & 0xf80),
            .mas2 = (u32)(virt & ~0xfffUL),
            .mas3 = (u32)((phys & ~(phys_addr_t)0xfff) | 0x15),
            .mas7 = 0,
        };
        cam_blocks[i] = {virt, virt + size - 1, phys};
        virt += size;
        phys += size;
        ram -= size;
        mapped += size;
        i++;
    }
    // max_entries serves as the temporary slot because the loop only fills indexes below it.
    cam_entries_load(0, i, max_entries);
    cam_count = i;
    return mapped;
}

void cam_lowmem_adjust()
{
    unsigned long ram = (unsigned long)min(lowmem_max_size, lowmem_size);
    int temp = tlb_switch_to_as1();
    lowmem_max_size = cam_map_lowmem((phys_addr_t)memstart_addr, ram, lowmem_cam_entries);
    tlb_restore_to_as0(temp, 0, nullptr, 0);

    printk(KERN_INFO "Memory CAM mapping: ");
    for (unsigned i = 0; i + 1 < cam_count; i++)
        pr_cont("%lu/", (cam_blocks[i].last - cam_blocks[i].start + 1) >> 20);
    unsigned long last = cam_count ? (cam_blocks[cam_count - 1].last -
                                      cam_blocks[cam_count - 1].start + 1) >> 20 : 0;
    pr_cont("%lu Mb, residual: %dMb\n", last, (int)((lowmem_size - lowmem_max_size) >> 20));
    memblock_set_alloc_limit((phys_addr_t)memstart_addr + lowmem_max_size);
}

// Returns 0 for an address no block covers, which is also the result for the first byte of a block
// at physical 0.
phys_addr_t cam_block_virt_to_phys(unsigned long va)
{
    for (unsigned b = 0; b < cam_count; b++)
        if (va >= cam_blocks[b].start && va <= cam_blocks[b].last)
            return cam_blocks[b].phys + (va - cam_blocks[b].start);
    return 0;
}

unsigned long cam_block_phys_to_virt(phys_addr_t pa)
{
    for (unsigned b = 0; b < cam_count; b++) {
        const cam_block &c = cam_blocks[b];
        if (pa >= c.phys && pa <= c.phys + (c.last - c.start))
            return c.start + (unsigned long)(pa - c.phys);
    }
    return 0;
}

unsigned long cam_mapped_size(phys_addr_t, phys_addr_t)
{
    if (!cam_count)
        return 0;
    // Blocks are laid end to end from KERNELBASE_VA, so the end of the last one gives the total;
    // the arguments play no part.
    return cam_blocks[cam_count - 1].last - KERNELBASE_VA + 1;
}

extern "C" void ppc_mmu_start()
{
    progress("MMU:enter", 0x111);
    // Low memory is measured as one stretch from memstart_addr to the end of RAM, so further
    // regions, and any hole before them, must be cut off first.
    if (memblock.memory.count > 1) {
        memblock_apply_mem_limit(memblock.memory.regions[0].size);
        printk(KERN_WARNING "Only using first contiguous memory region\n");
    }
    lowmem_end = memblock_dram_end();
    lowmem_size = lowmem_end - (phys_addr_t)memstart_addr;
    ppc_total_memory = (unsigned long)lowmem_size;

    cam_lowmem_adjust();

    // The mapped size never exceeds lowmem_size, so after this step the two are equal and
    // lowmem_end is the end of mapped memory, as the final allocation limit needs.
    if (lowmem_size > lowmem_max_size) {
        lowmem_size = lowmem_max_size;
        ppc_total_memory = (unsigned long)lowmem_max_size;
        lowmem_end = (phys_addr_t)memstart_addr + lowmem_max_size;
        memblock_apply_mem_limit(lowmem_max_size);
    }

    progress("MMU:hw init", 0x300);
    u32 l1csr1;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(l1csr1) : "i"(SPRN_L1CSR1));
    __asm__ __volatile__("mtspr %0, %1; isync" : : "i"(SPRN_L1CSR1), "r"(l1csr1 | 0x102));

    progress("MMU:mapin", 0x301);
    ppc_map_lowmem_pages();

    ioremap_bot = 0xffbdf000;
    progress("MMU:exit", 0x211);
    memblock_set_alloc_limit(lowmem_end);
}
