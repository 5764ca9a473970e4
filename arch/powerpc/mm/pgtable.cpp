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
#include <morvu/slab.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/vmalloc.h>
#include <morvu/task_mm.h>
#include <morvu/mm_pgtable.h>
#include <morvu/sched.h>
#include <asm/ptrace.h>

// Holds the kernel's page directory and builds, changes and removes the mappings below it, then
// settles when user pages may be executed. ppc_map_kernel_page fills single entries and is shared
// by the low-memory mapping and early ioremap, while later ioremap calls go through the vmalloc
// area code. slab_ready() decides between early and normal allocation throughout. Ranges covered
// by a CAM block have no entries here, so the protection and unmapping code tests for a block
// first.
__aligned(4096) constinit unsigned long kernel_pg_dir[1024] = {};
// The fixed-mapping area's tables: usable before any allocator.
static __aligned(4096) constinit u32 fixmap_pte_tables[2][1024] = {};

extern "C" char __start_rodata[], __init_begin[], _sinittext[], _einittext[];

namespace {
// Page tables of the kernel half are installed by kernel virtual address;
// they live in low memory.
u32 *kernel_pte_table(unsigned long va)
{
    // A directory entry is the plain virtual address of its table, with no flag bits to strip. An
    // empty entry gives null, so it has to be filled before this result is indexed.
    return reinterpret_cast<u32 *>(kernel_pg_dir[pgd_index(va)]);
}

// Page type bit that is cleared while a page holds a user page table.
constexpr u32 PG_table = 0x400;
} // namespace

// Walks the two levels: 0xc0403000 uses directory entry 769 and table entry 3. Null means the
// whole 4 MB stretch has no table; a returned entry may itself still be empty. Huge pages are not
// reported, so both optional outputs are cleared.
pte_t *__find_morvu_pte(unsigned long *pgdir, unsigned long ea, bool *is_huge, unsigned *hshift)
{
    if (is_huge)
        *is_huge = false;
    if (hshift)
        *hshift = 0;
    unsigned long pgd = pgdir[pgd_index(ea)];
    if (!pgd)
        return nullptr;
    return reinterpret_cast<u32 *>(pgd) + pte_index(ea);
}

// The fragment count lives in the page's private word: one table per page.
void *pte_table_alloc_page(mm_struct *, bool kernel)
{
    page *p = alloc_page(GFP_KERNEL | __GFP_ZERO | (kernel ? 0 : __GFP_ACCOUNT));
    if (!p)
        return nullptr;
    if (!kernel) {
        atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) & ~PG_table));
        mod_zone_page_state(page_zone(p), NR_PAGETABLE, 1);
    }
    // This is the single reference that pte_fragment_release drops.
    p->private_ = 1;
    return page_address(p);
}

void pte_fragment_release(void *table, bool kernel)
{
    page *p = virt_to_page(table);
    if (PageReserved(p)) {
        // A static table of the image goes to the page allocator.
        ClearPageReserved(p);
        // A count of one lets __free_page drop the last reference and really free the page. The
        // managed total grows by one because the page was not the allocator's before.
        set_page_count(p, 1);
        __free_page(p);
        adjust_managed_page_count(p, 1);
        return;
    }
    BUG_ON((long)p->private_ <= 0);
    if (__atomic_sub_fetch(&p->private_, 1, __ATOMIC_SEQ_CST))
        return;
    // The page type and the statistic set up by pte_table_alloc_page are undone before the page
    // goes back, with the same kernel flag expected in both calls.
    if (!kernel) {
        atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) | PG_table));
        mod_zone_page_state(page_zone(p), NR_PAGETABLE, -1);
    }
    __free_page(p);
}

phys_addr_t vmalloc_to_phys(const void *addr)
{
    unsigned long pfn = vmalloc_to_pfn(addr);
    BUG_ON(!pfn);
    // The frame number is widened before the shift so that addresses above 4 GB keep their top
    // bits. Frame 0x12345 with page offset 0x678 gives 0x12345678.
    return ((phys_addr_t)pfn << PAGE_SHIFT) | ((unsigned long)addr & 0xfff);
}

void *early_alloc_pgtable(unsigned long size)
{
    // The size doubles as the alignment, so it must be a power of two.
    void *p = memblock_alloc(size, size);
    if (!p)
        panic("%s: Failed to allocate %lu bytes align=0x%lx\n", "early_alloc_pgtable", size,
              size);
    return p;
}

extern "C" void ppc_early_fixmap_tables()
{
    // The last two directory entries cover 0xff800000 to the end of the address space, which
    // includes the fixmap starting at 0xffbdf000.
    kernel_pg_dir[1022] = (unsigned long)fixmap_pte_tables[0];
    kernel_pg_dir[1023] = (unsigned long)fixmap_pte_tables[1];
    early_ioremap_slots_init();
}

// Sets one 4 KB kernel entry, or clears it when prot is 0, and creates the table if needed. It
// does not flush the TLB, so whoever clears a live entry has to do that. Only a failed table
// allocation after the slab allocator is up returns an error; the early allocation panics instead.
int ppc_map_kernel_page(unsigned long va, phys_addr_t pa, u32 prot)
{
    unsigned long &pgd = kernel_pg_dir[pgd_index(va)];
    if (!pgd) {
        if (slab_ready()) {
            if (kernel_pte_table_alloc(&pgd))
                return -ENOMEM;
        } else {
            pgd = (unsigned long)early_alloc_pgtable(4096);
        }
    }
    u32 *pte = kernel_pte_table(va) + pte_index(va);
    // Replacing a live mapping is a bug, whereas clearing one with prot 0 is allowed.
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
            // Everything below the read-only data counts as text, and so does the init text, which
            // lies apart from it and must be executable during start-up.
            bool text = (va < (unsigned long)__start_rodata) ||
                        (va >= (unsigned long)_sinittext && va < (unsigned long)_einittext);
            ppc_map_kernel_page(va, (phys_addr_t)memstart_addr + s,
                                text ? PAGE_KERNEL_TEXT : PAGE_KERNEL);
        }
    }
}

// Rebuilds each entry from its virtual address by the linear low-memory offset, so it must only be
// given low-memory addresses; anywhere else the entry would point at the wrong frame. The count is
// in 4 KB pages. The walk stops at the first missing table.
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
    // The new entries must be visible to the table walk before the stale translations are dropped,
    // or a refill could bring the old ones back.
    __asm__ __volatile__("sync" ::: "memory");
    local_irq_restore(flags);
    flush_tlb_kernel_range(first, va);
}

void ppc_protect_kernel_text()
{
    // A result of zero means no block, and the kernel base itself may translate to physical 0, so
    // the question is asked one byte further on.
    if (cam_block_virt_to_phys(KERNELBASE_VA + 1))
        return;
    unsigned long ro = (unsigned long)__start_rodata;
    unsigned long init = (unsigned long)__init_begin;
    // The text range is rounded up and this one down, so they can share a page. With read-only
    // data at 0xc0500800, the page at 0xc0500000 is set as text first and ends as PAGE_KERNEL_RO.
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
    // Grows the request to whole pages: 0x100 bytes at 0xe0004500 become p 0xe0004000, offset
    // 0x500 and size 0x1000.
    size = (unsigned long)(ALIGN(addr + size, (phys_addr_t)4096) - p);

    // Addresses below 16 MB are taken as ISA memory and moved to where that window sits.
    if (p < 0x1000000)
        p += isa_mem_base;

    if (slab_ready() && p <= lowmem_end - 1 && memblock_addr_is_memory(p)) {
        printk(KERN_WARNING "%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller",
               (unsigned long long)p, caller);
        return nullptr;
    }
    if (!size)
        return nullptr;

    // An address already inside a block mapping reuses it and needs no page tables; the requested
    // prot plays no part then.
    if (unsigned long va = cam_block_phys_to_virt(p))
        return reinterpret_cast<void *>(va + offset);

    if (slab_ready()) {
        // The search stops at ioremap_bot, which keeps these areas below the permanent early
        // mappings.
        vm_area *area = vm_area_reserve_caller(size, AREA_IOREMAP, vmalloc_base(), ioremap_bot, caller);
        if (!area)
            return nullptr;
        area->phys_start = p;
        unsigned long va = (unsigned long)area->addr;
        if (ioremap_map_range(va, va + size, p, prot)) {
            free_vm_area(area); // unmaps what was filled
            return nullptr;
        }
        return reinterpret_cast<void *>(va + offset);
    }

    // Before the slab allocator, mappings grow down from ioremap_bot.
    printk(KERN_WARNING "ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
    // ioremap_bot moves only after the range is mapped. From 0xffbdf000, a request of 0x2000 bytes
    // leaves it at 0xffbdd000, where the new mapping begins.
    if (ioremap_early_range(ioremap_bot - size, p, size, prot))
        return nullptr;
    ioremap_bot -= size;
    return reinterpret_cast<void *>(ioremap_bot + offset);
}

void *ioremap(phys_addr_t addr, unsigned long size)
{
    // The return address is taken in each wrapper so that the messages and the area record name
    // the code that asked for the mapping.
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
    // The mask drops bits 0x002 and 0x010 and everything from 0x1000 up, so no caller flag can
    // spill into the frame number.
    flags &= 0xfed;
    return __ioremap_caller(addr, size, (u32)flags, __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (cam_block_virt_to_phys(a))
        return;
    // Early mappings, from ioremap_bot up, are permanent.
    if (!((unsigned long)high_memory < a && a < ioremap_bot))
        return;
    // The offset that ioremap added is removed, since the area is known by its page-aligned start:
    // 0xf1000500 becomes 0xf1000000.
    vunmap(reinterpret_cast<void *>(a & ~0xffful));
}

// --- User entries --------------------------------------------------------

void flush_dcache_icache_page(page *p);

namespace {

// The current thread is in the instruction-storage handler.
bool in_exec_fault()
{
    pt_regs *regs = get_current()->thread.regs;
    // Threads without user registers have a null regs. The low five bits of the trap word are
    // ignored, so 0x401 matches as well as 0x400.
    return regs && (regs->trap & ~0x1ful) == 0x400;
}

// The page behind a normal entry whose instruction cache still needs a
// write-back, or null.
page *icache_dirty_page(pte_t val)
{
    unsigned long pfn = val >> 12;
    if (pfn >= max_mapnr)
        return nullptr;
    page *p = pfn_to_page(pfn);
    // PG_arch_1 records that the page has already been written back for instruction fetches, which
    // spares a second flush.
    if (PageReserved(p) || PageFlag(p, PG_arch_1))
        return nullptr;
    return p;
}

bool pte_is_normal(pte_t val)
{
    return (val & (_PAGE_PRESENT | _PAGE_USER)) == (_PAGE_PRESENT | _PAGE_USER) &&
           !(val & (_PAGE_NO_CACHE | _PAGE_SPECIAL));
}

} // namespace

// Stores a new user entry, delaying the instruction cache work until code is really fetched from
// the page. If the execute bit is held back here, ppc_pte_update_access restores it on the fetch
// fault.
void ppc_pte_sync_icache(mm_struct *, unsigned long, pte_t *ptep, pte_t val)
{
    if ((val & _PAGE_EXEC) && pte_is_normal(val)) {
        if (page *p = icache_dirty_page(val)) {
            if (in_exec_fault()) {
                // The flag is set only after the flush, because it tells later callers that none
                // is needed.
                flush_dcache_icache_page(p);
                SetPageFlag(p, PG_arch_1);
            } else {
                // The first fetch faults and writes the page back then.
                val &= ~_PAGE_EXEC;
            }
        }
    }
    *ptep = val;
}

// Loosens an existing entry after a fault and returns 1 if it was changed, 0 if it already
// matched. Bits are only added, never removed, and the page's old translation is flushed so that
// the processor picks up the wider rights.
int ppc_pte_update_access(vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t val, int dirty)
{
    // A fetch fault on an entry without the execute bit is the delayed case from
    // ppc_pte_sync_icache: the page is flushed if still needed, then made executable.
    if (!dirty && !(val & _PAGE_EXEC) && in_exec_fault()) {
        if (page *p = icache_dirty_page(val)) {
            flush_dcache_icache_page(p);
            SetPageFlag(p, PG_arch_1);
        }
        val |= _PAGE_EXEC;
    }
    if (*ptep == val)
        return 0;
    *ptep |= val & 0x3c;
    local_flush_tlb_page(vma, addr);
    return 1;
}
