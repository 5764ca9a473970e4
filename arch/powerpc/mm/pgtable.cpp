// Kernel page tables: entries, kernel page mapping, attribute changes and
// the ioremap family.
#include <morvu/printk.h>
#include <morvu/memblock.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <asm/pgtable.h>
#include <asm/mmu.h>
#include <asm/io.h>
#include <asm/tlbflush.h>
#include <asm/early_ioremap.h>
#include <asm/setup.h>

bool slab_is_available();

__aligned(4096) constinit u32 kernel_pg_dir[1024] = {};
// The fixed-mapping area's tables: usable before any allocator.
static __aligned(4096) constinit u32 fixmap_pte_tables[2][1024] = {};

constinit unsigned long isa_mem_base = 0;

extern "C" char __start_rodata[], __init_begin[], _sinittext[], _einittext[];

namespace {
inline unsigned pgd_index(unsigned long va) { return (unsigned)(va >> 22); }
inline unsigned pte_index(unsigned long va) { return (unsigned)((va >> 12) & 0x3ff); }

// Page tables of the kernel half are installed by kernel virtual address;
// they live in low memory.
u32 *kernel_pte_table(unsigned long va)
{
    return reinterpret_cast<u32 *>((unsigned long)kernel_pg_dir[pgd_index(va)]);
}
} // namespace

pte_t *__find_morvu_pte(u32 *pgdir, unsigned long ea, bool *is_huge, unsigned *hshift)
{
    if (is_huge)
        *is_huge = false;
    if (hshift)
        *hshift = 0;
    u32 pgd = pgdir[pgd_index(ea)];
    if (!pgd)
        return nullptr;
    return reinterpret_cast<u32 *>((unsigned long)pgd) + pte_index(ea);
}

void *early_alloc_pgtable(unsigned long size)
{
    void *p = memblock_alloc(size, size);
    if (!p)
        panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc_pgtable", size,
              size);
    return p;
}

extern "C" void ppc_early_fixmap_tables()
{
    kernel_pg_dir[1022] = (u32)(unsigned long)fixmap_pte_tables[0];
    kernel_pg_dir[1023] = (u32)(unsigned long)fixmap_pte_tables[1];
    early_ioremap_slots_init();
}

int ppc_map_kernel_page(unsigned long va, phys_addr_t pa, u32 prot)
{
    u32 &pgd = kernel_pg_dir[pgd_index(va)];
    if (!pgd) {
        // No page-table allocation for the kernel half exists beyond the
        // early allocator yet; tables come from there in both phases.
        void *t = slab_is_available() ? memblock_alloc(4096, 4096) : early_alloc_pgtable(4096);
        if (!t)
            return -ENOMEM;
        pgd = (u32)(unsigned long)t;
    }
    u32 *pte = kernel_pte_table(va) + pte_index(va);
    BUG_ON((*pte & _PAGE_PRESENT) && prot);
    *pte = prot ? (((u32)pa & PTE_RPN_MASK) | prot) : 0;
    return 0;
}

void ppc_clear_kernel_pte(unsigned long va)
{
    pte_t *pte = __find_morvu_pte(kernel_pg_dir, va, nullptr, nullptr);
    if (pte)
        *pte = 0;
    flush_tlb_kernel_range(va, va + 4096);
}

void ppc_map_lowmem_pages()
{
    unsigned long mapped = cam_mapped_size(0, 0);
    for (u32 i = 0; i < memblock.memory.count; i++) {
        const memblock_region &r = memblock.memory.regions[i];
        phys_addr_t top = min<phys_addr_t>(r.base + r.size, lowmem_size);
        if (r.base >= top)
            continue;
        for (phys_addr_t s = mapped; s < top; s += 4096) {
            unsigned long va = KERNELBASE_VA + (unsigned long)s;
            bool text = (va < (unsigned long)__start_rodata) ||
                        (va >= (unsigned long)_sinittext && va < (unsigned long)_einittext);
            ppc_map_kernel_page(va, (phys_addr_t)memstart_addr + s,
                                text ? PAGE_KERNEL_TEXT : PAGE_KERNEL);
        }
    }
}

void ppc_change_page_prot(unsigned long first, unsigned long count, u32 prot)
{
    unsigned long flags;
    local_irq_save(flags);
    unsigned long va = first;
    unsigned long end = first + count * 4096;
    for (; va < end; va += 4096) {
        if (cam_block_virt_to_phys(va))
            continue;
        pte_t *pte = __find_morvu_pte(kernel_pg_dir, va, nullptr, nullptr);
        if (!pte)
            break;
        *pte = ((u32)(va - KERNELBASE_VA + (unsigned long)memstart_addr) & PTE_RPN_MASK) | prot;
    }
    __asm__ __volatile__("sync" ::: "memory");
    local_irq_restore(flags);
    flush_tlb_kernel_range(first, va);
}

void ppc_protect_kernel_text()
{
    if (cam_block_virt_to_phys(KERNELBASE_VA + 1))
        return;
    unsigned long ro = (unsigned long)__start_rodata;
    unsigned long init = (unsigned long)__init_begin;
    unsigned long ro_start = ro & ~0xfffUL;
    ppc_change_page_prot(KERNELBASE_VA, (ALIGN(ro, 4096UL) - KERNELBASE_VA) >> 12,
                         PAGE_KERNEL_TEXT);
    ppc_change_page_prot(ro_start, (ALIGN(init, 4096UL) - ro_start) >> 12, PAGE_KERNEL_RO);
}

void ppc_protect_init_text()
{
    unsigned long s = (unsigned long)_sinittext;
    if (cam_block_virt_to_phys(s))
        return;
    unsigned long start = s & ~0xfffUL;
    ppc_change_page_prot(start, (ALIGN((unsigned long)_einittext, 4096UL) - start) >> 12,
                         PAGE_KERNEL);
}

int ppc_kernel_read_allowed(unsigned long addr, unsigned long)
{
    return addr >= KERNELBASE_VA;
}

static int ioremap_early_range(unsigned long va, phys_addr_t pa, unsigned long size, u32 prot)
{
    for (unsigned long off = 0; off < size; off += 4096) {
        int err = ppc_map_kernel_page(va + off, pa + off, prot);
        if (WARN_ONCE(err, "ioremap: mapping 0x%lx failed\n", va + off))
            return err;
    }
    return 0;
}

void *__ioremap_caller(phys_addr_t addr, unsigned long size, u32 prot, const void *caller)
{
    phys_addr_t p = addr & ~(phys_addr_t)0xfff;
    unsigned long offset = (unsigned long)(addr & 0xfff);
    size = (unsigned long)(ALIGN(addr + size, (phys_addr_t)4096) - p);

    if (p < 0x1000000)
        p += isa_mem_base;

    if (slab_is_available() && p <= lowmem_end - 1 && memblock_addr_is_memory(p)) {
        printk(KERN_WARNING "%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller",
               (unsigned long long)p, caller);
        return nullptr;
    }
    if (!size)
        return nullptr;

    if (unsigned long va = cam_block_phys_to_virt(p))
        return reinterpret_cast<void *>(va + offset);

    // Mappings in the vmalloc space come with that space; until then every
    // mapping grows down from ioremap_bot.
    printk(KERN_WARNING "ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
    if (ioremap_early_range(ioremap_bot - size, p, size, prot))
        return nullptr;
    ioremap_bot -= size;
    return reinterpret_cast<void *>(ioremap_bot + offset);
}

void *ioremap(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_KERNEL_NCG, __builtin_return_address(0));
}

void *ioremap_wc(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_KERNEL_NC, __builtin_return_address(0));
}

void *ioremap_wt(phys_addr_t addr, unsigned long size)
{
    return __ioremap_caller(addr, size, PAGE_KERNEL_WT, __builtin_return_address(0));
}

void *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags)
{
    if (flags & _PAGE_RW)
        flags |= _PAGE_DIRTY;
    flags &= 0xfed;
    return __ioremap_caller(addr, size, (u32)flags, __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (cam_block_virt_to_phys(a))
        return;
    if (!((unsigned long)high_memory < a && a < ioremap_bot))
        return;
    // Only mappings in the vmalloc space are released; none exist before
    // that space does.
}
