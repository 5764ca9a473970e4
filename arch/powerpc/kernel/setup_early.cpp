// The boot head's start steps and the early stacks.
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/memblock.h>
#include <morvu/panic.h>
#include <asm/setup.h>
#include <asm/cputable.h>
#include <asm/reg.h>

// Carries out the first boot steps, before the normal memory set-up, and later supplies the
// interrupt and exception stacks. ppc_early_setup() identifies the CPU and applies its feature
// fixups; ppc_machine_early_init() then prepares early mappings, patches the memory routines and
// scans the device tree. The stack functions need memblock to be ready.
static inline unsigned int mfpvr()
{
    unsigned int v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_PVR));
    return v;
}

extern "C" unsigned long ppc_early_setup()
{
    // Clearing happens only when the kernel runs at its link address. It must precede the other
    // steps, since anything they stored in this area would be wiped.
    if (kernstart_virt_addr == KERNELBASE)
        memset(__bss_start, 0, (size_t)(__bss_stop - __bss_start));
    ppc_identify_cpu(ppc_reloc_offset(), mfpvr());
    cpu_feature_fixups_boot();
    return kernstart_virt_addr + ppc_reloc_offset();
}

static u32 *patch_site(const int *rel)
{
    // The word holds an offset from its own address: a word at 0x1000 containing 0x20 names
    // 0x1020.
    return (u32 *)((const char *)rel + *rel);
}

extern "C" void ppc_machine_early_init(u64 dt_phys)
{
    ppc_feature_keys_init();
    ppc_early_fixmap_tables();
    udbg_early_init();

    // The data cache is usable: let memcpy and zero fills use dcbz.
    code_patch_write_insn(patch_site(&ppc_memcpy_nocache_site), 0x60000000);
    u32 *fill = patch_site(&ppc_memset_nocache_site);
    u32 insn;
    // Keeps the branch's target but makes it taken only on not-equal. If it cannot be encoded, the
    // existing instruction stays.
    if (!insn_make_cond_branch(&insn, fill, insn_branch_target(fill), BRANCH_COND_NE))
        code_patch_write_insn(fill, insn);

    ppc_early_init_devtree((void *)((u32)dt_phys + KERNELBASE));
    ppc_early_mmu_init();
}

extern "C" void ppc_copy_page_misaligned(void *to);
extern "C" void ppc_copy_page_misaligned(void *to)
{
    // Warns when the destination is not 32-byte aligned; 0x1010 leaves 16 and triggers it.
    WARN_ON((unsigned long)to & 31);
}

constinit void *ppc_crit_stack = nullptr;
constinit void *ppc_dbg_stack = nullptr;
constinit void *ppc_mcheck_stack = nullptr;
constinit __irq_entry_data void *hardirq_stack = nullptr;
constinit __irq_entry_data void *softirq_stack = nullptr;

// Aligned to its own size. Failure panics, so callers need no null check; noinline makes the
// reported return address that of the caller.
noinline void *ppc_alloc_stack()
{
    void *p = memblock_alloc_try_nid(THREAD_SIZE, THREAD_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                     NUMA_NO_NODE);
    if (!p)
        panic("cannot allocate %d bytes for stack at %pS\n", THREAD_SIZE,
              __builtin_return_address(0));
    return p;
}

void ppc_irq_stacks_init()
{
    softirq_stack = ppc_alloc_stack();
    hardirq_stack = ppc_alloc_stack();
}

void ppc_exc_level_stacks_init()
{
    ppc_crit_stack = ppc_alloc_stack();
    ppc_dbg_stack = ppc_alloc_stack();
    ppc_mcheck_stack = ppc_alloc_stack();
}
