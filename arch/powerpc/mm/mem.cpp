// The architecture's share of memory start-up: frame limits, zones, the
// hand-over of early memory and the kernel layout lines, the top-level
// page-table caches and the early zeroed allocation.
#include <morvu/swiotlb.h>
#include <morvu/page_alloc.h>
#include <morvu/memblock.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/vmalloc.h>
#include <morvu/task_mm.h>
#include <morvu/ioport.h>
#include <asm/machdep.h>
#include <asm/pgtable.h>

// Turns what memblock knows about RAM into the frame limits, the zones and finally the buddy
// allocator's free pages, and keeps the slab caches that page directories come from.
// ppc_pfn_limits_init has to run before ppc_zones_init and ppc_mem_start, since both read
// lowmem_top_pfn. ppc_pgd_alloc and ppc_pgd_free share cache 10, so ppc_pgdir_cache_setup must
// have run before either is used. ppc_free_startup_memory belongs at the end of start-up, when no
// init code is needed any more.
unsigned long lowmem_top_pfn;
unsigned long ram_top_pfn;
unsigned long min_low_pfn;
bool startup_memory_freed;
unsigned long next_tlbcam_idx;
extern unsigned long ioremap_bot; // set by the MMU start
kmem_cache *pgtable_cache[16];

void ppc_protect_init_text();

extern char _stext[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[], _sinittext[], _einittext[], __bss_start[], __bss_stop[];

struct kernel_sections {
    unsigned long stext, etext, sdata, edata, start_rodata, end_rodata;
    unsigned long init_begin, init_end, sinittext, einittext, bss_start, bss_stop;
};

void arch_kernel_sections(kernel_sections *ks)
{
    auto a = [](const char *p) { return reinterpret_cast<unsigned long>(p); };
    *ks = {a(_stext), a(_etext), a(_sdata), a(_edata), a(__start_rodata), a(__end_rodata),
           a(__init_begin), a(__init_end), a(_sinittext), a(_einittext), a(__bss_start), a(__bss_stop)};
}

void __init ppc_pfn_limits_init()
{
    // Both limits are equal because all RAM counts as low memory here. The shift rounds down to
    // whole frames: a DRAM end of 0x20000000 gives 0x20000 with 4 KB pages.
    lowmem_top_pfn = ram_top_pfn = memblock_dram_end() >> PAGE_SHIFT;
}

void __init ppc_zones_init()
{
    u64 top = memblock_dram_end();
    u64 total = memblock_memory_total();
    printk(KERN_DEBUG "Top of RAM: 0x%llx, Total RAM: 0x%llx\n", top, total);
    // The hole is the address span minus the RAM in it: a top of 0x30000000 with 0x20000000 bytes
    // of RAM prints 256MB.
    printk(KERN_DEBUG "Memory hole size: %ldMB\n", (long)((top - total) >> 20));
    // Only the first zone gets a limit; the remaining entries are zero, which leaves those zones
    // empty.
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {lowmem_top_pfn, 0};
    free_area_setup(max_zone_pfns);
}

void __init ppc_mem_start()
{
    memblock.bottom_up = true;
    // This comes before memblock_release_to_buddy, because early allocations have to be made while
    // memblock still owns the free memory.
    swiotlb_setup(0);
    high_memory = reinterpret_cast<void *>(PAGE_OFFSET + (lowmem_top_pfn << PAGE_SHIFT));
    memblock_release_to_buddy();
    unsigned long tlb1cfg;
    asm volatile("mfspr %0, 689" : "=r"(tlb1cfg));
    // The low twelve bits of TLB1CFG hold the number of TLB1 entries, so this is the index of the
    // last one: 64 entries give 63.
    next_tlbcam_idx = (tlb1cfg & 0xfff) - 1;
    memory_summary_print(nullptr);
    pr_info("Kernel virtual memory layout:\n");
    pr_info("  * 0x%08lx..0x%08lx  : fixmap\n", 0xffbdf000ul, 0xfffff000ul);
    // ioremap_bot moves down with each early mapping, so while it equals the fixmap base there is
    // no such range to print.
    if (ioremap_bot != 0xffbdf000ul)
        pr_info("  * 0x%08lx..0x%08lx  : early ioremap\n", ioremap_bot, 0xffbdf000ul);
    pr_info("  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vmalloc_base(), ioremap_bot);
}

// A slab constructor receives only the object's address, so the size has to be built into the
// function, one instance per order.
template <int order>
static void pgtable_ctor(void *p)
{
    memset(p, 0, 4u << order);
}

template <int... O>
struct ctor_table {
    static constexpr void (*fns[])(void *) = {pgtable_ctor<O>...};
};
static constexpr auto &pgtable_ctors = ctor_table<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>::fns;

// The order is the base-2 logarithm of the number of four-byte entries: order 10 means 1024
// entries, or 4096 bytes. Adding an order twice is harmless, as the second call finds the cache
// and returns. Failure to create one panics, so callers have nothing to check.
void pgtable_cache_add(unsigned int order)
{
    BUG_ON(order > 15);
    if (pgtable_cache[order])
        return;
    unsigned int size = 4u << order;
    // Small tables are still aligned to 64 bytes, while larger ones are aligned to their own size,
    // which makes an order 10 directory page-aligned.
    unsigned int align = max(size, 64u);
    static const char digits[] = "0123456789";
    char name[16] = "pgtable-2^";
    size_t n = strlen(name);
    // Orders of 10 and up need two digits: 10 gives "pgtable-2^10", which with its terminator
    // takes 13 of the 16 bytes.
    if (order >= 10)
        name[n++] = digits[order / 10];
    name[n++] = digits[order % 10];
    name[n] = 0;
    kmem_cache *c = kmem_cache_create(name, size, align, 0, pgtable_ctors[order]);
    if (!c)
        panic("Could not allocate pgtable cache for order %d", order);
    pgtable_cache[order] = c;
}

void __init ppc_pgdir_cache_setup() { pgtable_cache_add(10); }

bool slab_is_available();

// Memory is zeroed on both paths. Once the slab allocator is up, a failure comes back as null and
// the caller must test for it; before that, a failure panics. A block from the early path is not a
// slab object and must not be given to kfree.
void *zalloc_maybe_bootmem(size_t size, gfp_t mask)
{
    if (slab_is_available())
        return kmalloc(size, mask | __GFP_ZERO);
    void *p = memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "zalloc_maybe_bootmem", size);
    return p;
}

void ppc_free_startup_memory()
{
    // The init text has to become ordinary PAGE_KERNEL memory first, because freeing the area
    // fills it with the 0xcc poison byte.
    ppc_protect_init_text();
    startup_memory_freed = true;
    reserved_area_free(__init_begin, __init_end, 0xcc, "unused kernel");
}

static int __init parse_nosmep(char *)
{
    pr_warn("Disabling Kernel Userspace Execution Prevention\n");
    return 0;
}
static int __init parse_nosmap(char *)
{
    pr_warn("Disabling Kernel Userspace Access Protection\n");
    return 0;
}
early_boot_option("nosmep", parse_nosmep);
early_boot_option("nosmap", parse_nosmap);

// A user page directory: zeroed, since kernel addresses are refilled from
// the kernel's own directory.
unsigned long *ppc_pgd_alloc(mm_struct *, bool account)
{
    // The cache has a constructor, so zeroing is asked of nobody but us: a
    // reused directory holds what its last owner left.
    gfp_t gfp = GFP_KERNEL | (account ? __GFP_ACCOUNT : 0);
    auto *pgd = static_cast<unsigned long *>(kmem_cache_alloc(pgtable_cache[10], gfp));
    if (pgd)
        memset(pgd, 0, 4096);
    return pgd;
}

void ppc_pgd_free(mm_struct *, unsigned long *pgd)
{
    // Null is accepted, so the result of a failed ppc_pgd_alloc can be passed here.
    if (pgd)
        kmem_cache_free(pgtable_cache[10], pgd);
}

// The early memory ranges as busy "System RAM" in the memory tree.
static int __init ppc_ram_resources_register()
{
    u64 i = 0;
    for (;;) {
        phys_addr_t start, end;
        memblock_next_range(&i, NUMA_NO_NODE, MEMBLOCK_NONE, &memblock.memory, nullptr, &start, &end, nullptr);
        // The iterator sets i to all ones when no range is left, and start and end hold nothing
        // usable then.
        if (i == ~0ULL)
            break;
        auto *res = static_cast<resource_node *>(kzalloc(sizeof(resource_node), GFP_KERNEL));
        if (WARN_ON(!res))
            continue;
        res->name = "System RAM";
        res->start = start;
        // Resource ends are inclusive: a range from 0 up to 0x20000000 is registered as ending at
        // 0x1fffffff.
        res->end = end - 1;
        res->flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
        WARN_ON(request_resource(&iomem_resource, res) < 0);
    }
    return 0;
}
subsys_startup_call(ppc_ram_resources_register);

// Physical memory mapped to user space: uncached and guarded unless RAM.
u32 phys_mem_access_prot(file *f, unsigned long pfn, unsigned long size, u32 prot)
{
    // A platform hook, if there is one, decides alone and the RAM test below is not applied.
    if (ppc_md.phys_mem_access_prot)
        return ppc_md.phys_mem_access_prot(f, pfn, size, prot);
    if (!page_is_ram(pfn))
        prot = (prot & ~0x780u) | _PAGE_NO_CACHE | _PAGE_GUARDED;
    return prot;
}
