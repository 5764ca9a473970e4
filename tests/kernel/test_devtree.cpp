// The early scan against the tree built from the same blob: both must tell
// the same story about memory, command line, RAM disk and reservations.
#include <morvu/ktest.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/of_address.h>
#include <morvu/memblock.h>
#include <asm/mmu.h>
#include <morvu/prom.h>
#include <morvu/crc32.h>
#include <morvu/printk.h>
#include <morvu/string.h>

#include <morvu/init.h>
extern char _end[];

namespace {

inline phys_addr_t kpa(const void *v)
{
    return (phys_addr_t)(reinterpret_cast<uintptr_t>(v) - 0xc0000000u);
}

u64 tree_memory_total()
{
    u64 total = 0;
    for (of_node *np = of_find_node_by_type(nullptr, "memory"); np;
         np = of_find_node_by_type(np, "memory")) {
        u64 size;
        for (int i = 0; of_get_address(np, i, &size, nullptr); i++)
            total += size;
    }
    return total;
}

} // namespace

KTEST(devtree, memory_matches_the_memory_nodes)
{
    u64 total = tree_memory_total();
    u64 expect = memory_limit && memory_limit < total ? memory_limit : total;
    // RAM past the most low memory the kernel maps, and what the linear
    // mapping's entries cannot reach, are dropped.
    expect = min<u64>(expect, LOWMEM_MAX_ALLOWED);
    expect = cam_lowmem_reach(0, (unsigned long)expect, 3);
    printk("devtree: memory %u MB\n", (unsigned)(memblock_memory_total() >> 20));
    KT_EXPECT_EQ(memblock_memory_total(), expect);
    KT_EXPECT_EQ(memstart_addr, 0ull);
    KT_EXPECT_EQ(memblock_dram_start(), 0u);
    KT_EXPECT(first_memblock_size >= memblock_memory_total());
}

KTEST(devtree, command_line_follows_chosen)
{
    printk("devtree: cmdline %s\n", boot_cmdline);
    KT_EXPECT(of_chosen_node != nullptr);
    const char *bootargs = static_cast<const char *>(of_get_property(of_chosen_node, "bootargs", nullptr));
    if (bootargs && bootargs[0])
        KT_EXPECT_STREQ(boot_cmdline, bootargs);
    else
        KT_EXPECT_STREQ(boot_cmdline, "console=ttyS0,115200");
}

KTEST(devtree, initrd_range_is_reserved)
{
    u32 start = 0, end = 0;
    bool has = !of_property_read_u32(of_chosen_node, "morvu,initrd-start", &start) &&
               !of_property_read_u32(of_chosen_node, "morvu,initrd-end", &end);
    if (!has) {
        printk("devtree: no initrd\n");
        KT_EXPECT_EQ(initrd_phys_size, 0ul);
        return;
    }
    printk("devtree: initrd 0x%x-0x%x\n", (unsigned)initrd_phys_start,
           (unsigned)(initrd_phys_start + initrd_phys_size));
    KT_EXPECT_EQ(initrd_phys_start, start);
    KT_EXPECT_EQ(initrd_phys_size, (unsigned long)(end - start));
    // Unpacked by now, the RAM disk has been given back.
    KT_EXPECT_EQ(initrd_start, 0ul);
    KT_EXPECT(!memblock_range_overlaps_reserved(start, 1));
    KT_EXPECT(!memblock_range_overlaps_reserved(end - 1, 1));
}

KTEST(devtree, image_and_blob_are_reserved)
{
    KT_EXPECT(memblock_range_overlaps_reserved(0, 1));
    KT_EXPECT(memblock_range_overlaps_reserved(kpa(_end) - 1, 1));
    phys_addr_t blob = kpa(boot_fdt);
    printk("devtree: blob at 0x%x\n", (unsigned)blob);
    // Moved when it lay past the memory limit.
    KT_EXPECT(blob + fdt_totalsize(boot_fdt) <= memblock_dram_end());
    KT_EXPECT(memblock_addr_is_memory(blob));
    KT_EXPECT(memblock_range_overlaps_reserved(blob, 1));
    KT_EXPECT(memblock_range_overlaps_reserved(blob + fdt_totalsize(boot_fdt) - 1, 1));
    KT_EXPECT_EQ(boot_fdt_crc,
                 crc32_be(~0u, static_cast<const u8 *>(boot_fdt), fdt_totalsize(boot_fdt)));
}

KTEST(devtree, tree_translates_the_console)
{
    KT_EXPECT(of_root != nullptr);
    KT_EXPECT(of_stdout_node != nullptr);
    of_node *serial = of_find_node_by_path("/soc@e0000000/serial@4500");
    KT_EXPECT(serial == of_stdout_node);
    const __be32 *reg = of_get_address(serial, 0, nullptr, nullptr);
    KT_EXPECT(reg != nullptr);
    if (reg)
        KT_EXPECT_EQ(of_translate_address(serial, reg), 0xe0004500ull);
    KT_EXPECT_EQ(boot_cpuid, 0);
}

KTEST(devtree, early_allocation_lands_below_the_limit)
{
    // The slab allocator is up by now, so the virtual-address forms hand
    // out kmalloc memory; the physical form still uses the early map.
    phys_addr_t phys = memblock_phys_alloc_node(64, 32, NUMA_NO_NODE);
    KT_EXPECT(phys != 0);
    // Below the limit the MMU start left: the end of low memory.
    KT_EXPECT(phys < memblock.current_limit && memblock.current_limit == lowmem_end);
    KT_EXPECT(memblock_range_overlaps_reserved(phys, 64));
}
