// Low-memory CAM blocks, kernel page tables, ioremap and early ioremap.
#include <morvu/ktest.h>
#include <morvu/memblock.h>
#include <morvu/string.h>
#include <asm/mmu.h>
#include <asm/pgtable.h>
#include <asm/io.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <morvu/vmalloc.h>
#include "ktest_scratch.h"

namespace {
constexpr phys_addr_t UART_PHYS = 0xe0004500;

pte_t kernel_pte(unsigned long va)
{
    pte_t *p = __find_morvu_pte(kernel_pg_dir, va, nullptr, nullptr);
    return p ? *p : 0;
}
} // namespace

KTEST(mmu, cam_blocks_cover_low_memory)
{
    // The blocks follow each other from the kernel base and cover low memory.
    KT_EXPECT(cam_count >= 1 && cam_count <= 3);
    unsigned long va = 0xc0000000;
    phys_addr_t pa = 0;
    for (unsigned i = 0; i < cam_count; i++) {
        KT_EXPECT_EQ(cam_blocks[i].start, va);
        KT_EXPECT_EQ(cam_blocks[i].phys, pa);
        unsigned long size = cam_blocks[i].last - cam_blocks[i].start + 1;
        // Protected, valid, supervisor-only, sized as the block.
        KT_EXPECT_EQ(cam_entries[i].mas1,
                     0xc0000000u | ((u32)(__builtin_ctzl(size) - 10) << 7));
        KT_EXPECT_EQ(cam_entries[i].mas3, (u32)pa | 0x15u);
        KT_EXPECT_EQ(cam_entries[i].mas0, 0x10000000u | (i << 16) | (i + 1));
        va += size;
        pa += size;
    }
    KT_EXPECT_EQ(cam_mapped_size(0, 0), va - 0xc0000000);
    KT_EXPECT_EQ(lowmem_size, pa);
    KT_EXPECT_EQ(lowmem_max_size, pa);
    KT_EXPECT_EQ((phys_addr_t)ppc_total_memory, pa);
    KT_EXPECT(ioremap_bot <= 0xffbdf000ul);
    // The last byte of the last block, and the byte after it.
    KT_EXPECT_EQ(cam_block_virt_to_phys(va - 1), pa - 1);
    KT_EXPECT_EQ(cam_block_virt_to_phys(va), (phys_addr_t)0);
    KT_EXPECT_EQ(cam_block_phys_to_virt(pa - 1), va - 1);
    KT_EXPECT_EQ(cam_block_phys_to_virt(pa), 0ul);
    if (pa == 0x08000000) {
        // 128 MB on a version-1 MMU: two 64 MB blocks (powers of four only).
        KT_EXPECT_EQ(cam_count, 2u);
        KT_EXPECT_EQ(cam_block_virt_to_phys(0xc4000000), (phys_addr_t)0x04000000);
    }
}

KTEST(mmu, cam_entry_sizes)
{
    struct {
        unsigned long ram, virt;
        phys_addr_t phys;
        unsigned long size;
    } cases[] = {
        {0x10000000, 0xc0000000, 0, 0x10000000},          // 256 MB in one
        {0x18000000, 0xc0000000, 0, 0x10000000},          // 384 MB: 256 first
        {0x08000000, 0xd0000000, 0x10000000, 0x04000000}, // 128 MB left: 64 (power of four)
        {0x30000000, 0xc0000000, 0, 0x10000000},          // 768 MB: 256 at a time
        {0x10000000, 0xc0100000, 0x100000, 0x100000},     // alignment limits the size
        {0x3000, 0xc0000000, 0, 0x1000},                  // below the smallest even power
        {0, 0xc0000000, 0, 0},
    };
    for (auto &c : cases)
        KT_EXPECT_EQ(cam_entry_size(c.ram, c.virt, c.phys), c.size);
}

KTEST(mmu, three_entries_reach_powers_of_four_only)
{
    const struct {
        unsigned long ram, reach;
    } cases[] = {
        {20ul << 20, 20ul << 20}, // 16 + 4
        {22ul << 20, 21ul << 20}, // 16 + 4 + 1: the last megabyte stays unmapped
        {23ul << 20, 21ul << 20},
        {24ul << 20, 24ul << 20}, // 16 + 4 + 4
        {64ul << 20, 64ul << 20},
    };
    for (auto &c : cases)
        KT_EXPECT_EQ(cam_lowmem_reach(0, c.ram, 3), c.reach);
}

KTEST(mmu, ioremap_maps_the_uart_through_the_vmalloc_space)
{
    unsigned long bot = ioremap_bot;
    auto *uart = static_cast<volatile u8 *>(ioremap(UART_PHYS, 8));
    KT_EXPECT(uart != nullptr);
    if (!uart)
        return;
    unsigned long va = (unsigned long)uart;
    // An I/O area of the vmalloc space, below the early mappings, keeping
    // the offset in the page.
    KT_EXPECT_EQ(va & 0xfff, 0x500ul);
    KT_EXPECT(is_vmalloc_addr((const void *)uart));
    KT_EXPECT_EQ(ioremap_bot, bot);
    vm_area *area = vm_area_find_by_addr((const void *)uart);
    KT_EXPECT(area != nullptr);
    if (area) {
        KT_EXPECT_EQ(area->flags, AREA_IOREMAP);
        KT_EXPECT_EQ(area->phys_start, 0xe0004000u);
        KT_EXPECT_EQ((unsigned long)area->addr, va & ~0xffful);
    }
    KT_EXPECT_EQ(kernel_pte(va), 0xe0004000u | PAGE_KERNEL_NCG);
    // Through the mapping: the line status register shows an idle
    // transmitter, and the scratch register keeps what is written.
    KT_EXPECT((ioread8(uart + 5) & 0x60) == 0x60);
    iowrite8(0x5a, uart + 7);
    KT_EXPECT_EQ(ioread8(uart + 7), 0x5a);
    iowrite8(0xa5, uart + 7);
    KT_EXPECT_EQ(ioread8(uart + 7), 0xa5);
    // iounmap releases the area and its entry.
    iounmap(uart);
    KT_EXPECT_EQ(kernel_pte(va), 0u);
    KT_EXPECT(vm_area_find_by_addr((const void *)uart) == nullptr);
}

KTEST(mmu, ioremap_edge_cases)
{
    KT_EXPECT(ioremap(0xe0004000, 0) == nullptr);
    // Once the slab allocator is up, RAM is never remapped, even where a
    // CAM block covers it (the RAM test comes before the block lookup).
    unsigned long bot = ioremap_bot;
    void *ram = ioremap(0x00100010, 16);
    KT_EXPECT(ram == nullptr);
    KT_EXPECT_EQ(ioremap_bot, bot);
    // ioremap_prot drops user and exec and adds dirty to rw.
    void *p = ioremap_prot(UART_PHYS, 4, _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_RW | _PAGE_USER |
                                              _PAGE_EXEC | _PAGE_NO_CACHE | _PAGE_GUARDED);
    KT_EXPECT(p != nullptr);
    KT_EXPECT_EQ(kernel_pte((unsigned long)p) & 0xfff,
                 _PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_RW | _PAGE_DIRTY | _PAGE_NO_CACHE |
                     _PAGE_GUARDED);
    void *wc = ioremap_wc(UART_PHYS, 4);
    KT_EXPECT_EQ(kernel_pte((unsigned long)wc) & 0xfff, PAGE_KERNEL_NC);
    iounmap(p);
    iounmap(wc);
}

// "early_ioremap_debug" traces every mapping and unmapping through a
// warning: a case announces the n it makes.
static void expect_early_ioremap_trace(unsigned n)
{
    while (early_ioremap_debug && n--)
        KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
}

KTEST_REPORTS(mmu, early_ioremap_slots)
{
    // Four bytes across a page boundary: two pages, offset kept.
    expect_early_ioremap_trace(1);
    void *a = early_ioremap(0xe0004ffe, 4);
    KT_EXPECT(a != nullptr);
    unsigned long va = (unsigned long)a;
    KT_EXPECT_EQ(va & 0xfff, 0xffeul);
    KT_EXPECT(va >= 0xffbe0000ul && va < 0xffbe0000ul + 0x40000ul);
    KT_EXPECT_EQ(kernel_pte(va & ~0xffful), 0xe0004000u | PAGE_KERNEL_NCG);
    KT_EXPECT_EQ(kernel_pte((va & ~0xffful) + 4096), 0xe0005000u | PAGE_KERNEL_NCG);
    KT_EXPECT_EQ(kernel_pte((va & ~0xffful) + 8192), 0u);
    // A wrong size leaves the mapping in place.
    KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
    early_iounmap(a, 8);
    KT_EXPECT_EQ(kernel_pte(va & ~0xffful), 0xe0004000u | PAGE_KERNEL_NCG);
    expect_early_ioremap_trace(1);
    early_iounmap(a, 4);
    KT_EXPECT_EQ(kernel_pte(va & ~0xffful), 0u);
    KT_EXPECT_EQ(kernel_pte((va & ~0xffful) + 4096), 0u);

    // 16 slots of 64 pages; the 17th and an oversized one fail.
    void *slots[16];
    expect_early_ioremap_trace(16);
    for (unsigned i = 0; i < 16; i++) {
        slots[i] = early_ioremap(0xe0000000 + i * 0x1000, 64 * 4096);
        KT_EXPECT(slots[i] != nullptr);
    }
    KT_EXPECT_EQ((unsigned long)slots[1] - (unsigned long)slots[0], 0x40000ul);
    KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
    KT_EXPECT(early_ioremap(0xe0000000, 4096) == nullptr);
    expect_early_ioremap_trace(16);
    for (unsigned i = 0; i < 16; i++)
        early_iounmap(slots[i], 64 * 4096);
    KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
    KT_EXPECT(early_ioremap(0xe0000000, 65 * 4096) == nullptr);
    KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
    KT_EXPECT(early_ioremap(0xe0000000, 0) == nullptr);
}

KTEST_REPORTS(mmu, early_ioremap_leak_check_reports_an_open_mapping)
{
    KT_EXPECT_EQ(early_ioremap_leak_check(), 0);
    expect_early_ioremap_trace(1);
    void *a = early_ioremap(UART_PHYS, 8);
    KT_EXPECT(a != nullptr);
    KT_EXPECT_WARNING_FROM("arch/powerpc/mm/early_ioremap.cpp");
    KT_EXPECT_EQ(early_ioremap_leak_check(), 1);
    expect_early_ioremap_trace(1);
    early_iounmap(a, 8);
    KT_EXPECT_EQ(early_ioremap_leak_check(), 0);
}

KTEST(mmu, early_copy_from_phys_reads_through_the_slots)
{
    static const char text[] = "copied through a temporary mapping";
    char out[sizeof(text)] = {};
    phys_addr_t src = cam_block_virt_to_phys((unsigned long)text);
    // One slot's worth: one mapping and its release.
    expect_early_ioremap_trace(2);
    early_copy_from_phys(out, src, sizeof(text));
    KT_EXPECT_STREQ(out, text);
    KT_EXPECT_EQ(early_ioremap_leak_check(), 0);
}

KTEST(mmu, kernel_page_mapping_and_attribute_changes)
{
    // A second view of a RAM page through the kernel page tables.
    KT_SCRATCH(u32, page, [1024]);
    page[3] = 0x600df00d;
    unsigned long va = 0xffa00000;
    phys_addr_t pa = cam_block_virt_to_phys((unsigned long)page);
    KT_EXPECT_EQ(ppc_map_kernel_page(va, pa, PAGE_KERNEL), 0);
    KT_EXPECT_EQ(kernel_pte(va), (u32)pa | PAGE_KERNEL);
    auto *view = reinterpret_cast<volatile u32 *>(va);
    KT_EXPECT_EQ(view[3], 0x600df00du);
    view[4] = 0x12345678;
    // The view aliases the page: read it back without the compiler's help.
    KT_EXPECT_EQ(static_cast<volatile u32 *>(page)[4], 0x12345678u);
    ppc_clear_kernel_pte(va);
    KT_EXPECT_EQ(kernel_pte(va), 0u);

    // Block-mapped pages have no entries: an attribute change leaves them
    // as they are, still writable.
    ppc_change_page_prot((unsigned long)page, 1, PAGE_KERNEL_RO);
    page[5] = 7;
    KT_EXPECT_EQ(page[5], 7u);
    KT_EXPECT(ppc_kernel_read_allowed(0xc0000000, 4));
    KT_EXPECT(!ppc_kernel_read_allowed(0xbffffffc, 4));
    KT_EXPECT(__find_morvu_pte(kernel_pg_dir, 0xd0000000, nullptr, nullptr) == nullptr);
}
