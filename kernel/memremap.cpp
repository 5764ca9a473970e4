// Memory-like mappings: system RAM is reached through the direct map when a
// cacheable mapping will do and never gets a second, differently cached
// one; anything else is mapped with the cache behaviour asked for.
#include <morvu/memremap.h>
#include <morvu/ioport.h>
#include <morvu/ioremap.h>
#include <morvu/devres.h>
#include <morvu/vmalloc.h>
#include <morvu/mm.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <asm/io.h>
#include <asm/pgtable.h>

namespace {
// RAM inside the page map has a direct-map address.
void *ram_direct(resource_size_t offset)
{
    if (!pfn_valid((unsigned long)(offset >> PAGE_SHIFT)))
        return nullptr;
    return __va(offset);
}

void devm_memremap_release(device *, void *res) { memunmap(*static_cast<void **>(res)); }

int devm_memremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }
} // namespace

void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
    if (!flags)
        return nullptr;
    int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
    if (is_ram == REGION_MIXED) {
        WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    void *addr = nullptr;
    if (flags & memremap_wb) {
        if (is_ram == REGION_INTERSECTS)
            addr = ram_direct(offset);
        if (!addr)
            addr = ioremap_prot(offset, size, PAGE_KERNEL);
    }
    if (!addr && is_ram == REGION_INTERSECTS) {
        if (flags != memremap_wb)
            WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
        return nullptr;
    }
    if (!addr && (flags & memremap_wt))
        addr = ioremap_wt(offset, size);
    if (!addr && (flags & memremap_wc))
        addr = ioremap_wc(offset, size);
    return addr;
}

void memunmap(void *addr)
{
    if (is_vmalloc_addr(addr))
        iounmap(addr);
}

void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags)
{
    auto *ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<void>(-ENOMEM);
    void *addr = memremap(offset, size, flags);
    if (!addr) {
        devres_free(ptr);
        return ERR_PTR<void>(-ENXIO);
    }
    *ptr = addr;
    devres_add(dev, ptr);
    return addr;
}

void devm_memunmap(device *dev, void *addr)
{
    WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
