// Memory-like mappings on the machine: RAM through the direct map, device
// ranges through the register mappings, and the refusals that warn once.
#include <morvu/ktest.h>
#include <morvu/memremap.h>
#include <morvu/vmalloc.h>
#include <morvu/device.h>
#include <morvu/slab.h>
#include <morvu/mm.h>
#include <morvu/err.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/dma-mapping.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/errno.h>
#include <morvu/ioport.h>

namespace {
// The PCI memory window: no RAM there, and nothing is touched.
constexpr resource_size_t DEVICE_RANGE = 0xc0000000;

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// The end (inclusive) of the first System RAM range in the memory tree.
resource_size_t first_ram_end()
{
    for (resource_node *r = iomem_resource.child; r; r = r->sibling)
        if ((r->flags & IORESOURCE_SYSTEM_RAM) == IORESOURCE_SYSTEM_RAM)
            return r->end;
    return 0;
}
} // namespace

KTEST(memremap, ram_goes_through_the_direct_map_and_devices_through_mappings)
{
    void *page = kmalloc(PAGE_SIZE, GFP_KERNEL);
    KT_EXPECT(page != nullptr);
    if (!page)
        return;
    phys_addr_t pa = __pa(page);
    KT_EXPECT(memremap(pa, PAGE_SIZE, memremap_wb) == page);
    memunmap(page); // the direct map stays
    KT_EXPECT(memremap(pa, PAGE_SIZE, 0) == nullptr);
    kfree(page);

    void *wb = memremap(DEVICE_RANGE, PAGE_SIZE, memremap_wb | memremap_wc);
    KT_EXPECT(wb != nullptr && is_vmalloc_addr(wb));
    memunmap(wb);
    void *wc = memremap(DEVICE_RANGE, PAGE_SIZE, memremap_wc);
    KT_EXPECT(wc != nullptr && is_vmalloc_addr(wc));
    memunmap(wc);
}

KTEST(memremap, managed_mapping_is_released_by_address)
{
    static device dev;
    device_initialize(&dev);
    (void)dev_set_name(&dev, "%s", "memremap");
    void *addr = devm_memremap(&dev, DEVICE_RANGE, PAGE_SIZE, memremap_wc);
    KT_EXPECT(!IS_ERR(addr) && is_vmalloc_addr(addr));
    KT_EXPECT(!list_empty(&dev.devres_head));
    devm_memunmap(&dev, addr);
    KT_EXPECT(list_empty(&dev.devres_head));
}

// RAM never gets a second, differently cached mapping; a range half RAM
// gets none. Each refusal warns only the first time.
KTEST_REPORTS(memremap, ram_and_mixed_ranges_are_refused_with_one_warning_each)
{
    KT_EXPECT_WARNING_FROM("kernel/memremap.cpp");
    KT_EXPECT_WARNING_FROM("kernel/memremap.cpp");
    u64 seq = log_seq();
    phys_addr_t ram = 0x100000;
    KT_EXPECT(memremap(ram, PAGE_SIZE, memremap_wc) == nullptr);
    KT_EXPECT(memremap(ram, PAGE_SIZE, memremap_wc) == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "memremap attempted on ram"), 1);
    // Mixed: RAM and, right after it, a range claimed by something else.
    resource_size_t end = first_ram_end();
    KT_EXPECT(end != 0);
    static resource_node next_to_ram;
    next_to_ram = {};
    next_to_ram.start = end + 1;
    next_to_ram.end = end + PAGE_SIZE;
    next_to_ram.name = "ktest window";
    next_to_ram.flags = IORESOURCE_MEM;
    KT_EXPECT_EQ(request_resource(&iomem_resource, &next_to_ram), 0);
    KT_EXPECT(memremap(end + 1 - PAGE_SIZE, 2 * PAGE_SIZE, memremap_wb) == nullptr);
    KT_EXPECT(memremap(end + 1 - PAGE_SIZE, 2 * PAGE_SIZE, memremap_wb) == nullptr);
    (void)release_resource(&next_to_ram);
    KT_EXPECT_EQ(ktest_log_count(seq, "memremap attempted on mixed range"), 1);
    KT_EXPECT(memremap(ram, PAGE_SIZE, memremap_wb) == __va(ram));
}

// A "shared-dma-pool" region handed to a device: its pages come from the
// region, and a full area gives null rather than falling back.
KTEST(memremap, reserved_pool_attaches_once_and_fills)
{
    // The top of the PCI memory window, which no BAR reaches.
    static reserved_mem_region rmem;
    rmem = {};
    rmem.name = "ktpool";
    rmem.base = 0xdfff0000;
    rmem.size = 2 * PAGE_SIZE;
    static device a, b;
    device_initialize(&a);
    device_initialize(&b);
    KT_EXPECT_EQ(dma_coherent_rmem_attach(&rmem, &a), 0);
    KT_EXPECT(a.dma_mem != nullptr && a.dma_mem == rmem.priv);
    KT_EXPECT_EQ(dma_coherent_rmem_attach(&rmem, &b), 0);
    KT_EXPECT(b.dma_mem == a.dma_mem);
    if (!a.dma_mem)
        return;
    KT_EXPECT(a.dma_mem->use_dev_dma_pfn_offset);
    KT_EXPECT_EQ(a.dma_mem->size, 2);
    void *p[3] = {};
    dma_addr_t h[3] = {};
    for (int i = 0; i < 3; i++)
        KT_EXPECT(dma_coherent_alloc_dev(&a, PAGE_SIZE, &h[i], &p[i]));
    KT_EXPECT(p[0] != nullptr && p[1] != nullptr);
    KT_EXPECT(p[2] == nullptr);
    KT_EXPECT_EQ(h[0], (dma_addr_t)0xdfff0000);
    KT_EXPECT_EQ(h[1], (dma_addr_t)0xdfff1000);
    KT_EXPECT(dma_coherent_release_dev(&a, 0, p[1]));
    KT_EXPECT(dma_coherent_alloc_dev(&a, PAGE_SIZE, &h[2], &p[2]));
    KT_EXPECT(p[2] == p[1]);
    dma_coherent_rmem_detach(&rmem, &b);
    KT_EXPECT(b.dma_mem == nullptr);
}

KTEST(memremap, pool_of_no_pages_is_refused)
{
    static reserved_mem_region rmem;
    rmem = {};
    rmem.base = 0xdffe0000;
    rmem.size = 0;
    static device d;
    device_initialize(&d);
    u64 seq = log_seq();
    KT_EXPECT_EQ(dma_coherent_rmem_attach(&rmem, &d), -EINVAL);
    KT_EXPECT(d.dma_mem == nullptr && rmem.priv == nullptr);
    KT_EXPECT_EQ(ktest_log_count(seq, "Reserved memory: failed to init DMA memory pool at"), 1);
}
