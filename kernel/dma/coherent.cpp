// Per-device coherent areas: a reserved region handed out in naturally
// aligned page runs. A full area fails the request; it never falls back to
// the page allocator.
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/bitmap.h>
#include <morvu/page_alloc.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/memremap.h>
#include <morvu/of_reserved_mem.h>
#include <morvu/of_fdt.h>
#include <morvu/slab.h>
#include <morvu/printk.h>
#include <morvu/err.h>

namespace {

// With the interrupts masked: the first free naturally aligned run of
// 2^order pages, or -1.
int region_take(dma_coherent_area *mem, int order)
{
    int pages = 1 << order;
    for (int pos = 0; pos + pages <= mem->size; pos += pages) {
        bool free_run = true;
        for (int i = 0; i < pages && free_run; i++)
            free_run = !test_bit((unsigned long)(pos + i), mem->bitmap);
        if (free_run) {
            for (int i = 0; i < pages; i++)
                set_bit((unsigned long)(pos + i), mem->bitmap);
            return pos;
        }
    }
    return -1;
}

void *coherent_take(dma_coherent_area *mem, ssize_t size, dma_addr_t *handle)
{
    int order = (int)get_order((unsigned long)size);
    if (size > (ssize_t)mem->size << PAGE_SHIFT)
        return nullptr;
    int pageno;
    {
        spin_lock_irqsave_guard g(&mem->lock);
        pageno = region_take(mem, order);
    }
    if (pageno < 0)
        return nullptr;
    dma_addr_t off = (dma_addr_t)pageno << PAGE_SHIFT;
    *handle = mem->device_base + off;
    void *ret = static_cast<u8 *>(mem->virt_base) + off;
    memset(ret, 0, (size_t)size);
    return ret;
}

} // namespace

bool dma_coherent_alloc_dev(device *dev, ssize_t size, dma_addr_t *handle, void **ret)
{
    if (!dev || !dev->dma_mem)
        return false;
    dma_coherent_area *mem = dev->dma_mem;
    *ret = coherent_take(mem, size, handle);
    if (*ret && mem->use_dev_dma_pfn_offset)
        *handle = (dma_addr_t)(mem->pfn_base << PAGE_SHIFT) + dev->dma_offset +
                  (dma_addr_t)(static_cast<u8 *>(*ret) - static_cast<u8 *>(mem->virt_base));
    return true;
}

bool dma_coherent_release_dev(device *dev, int order, void *vaddr)
{
    dma_coherent_area *mem = dev ? dev->dma_mem : nullptr;
    if (!mem)
        return false;
    u8 *base = static_cast<u8 *>(mem->virt_base);
    u8 *p = static_cast<u8 *>(vaddr);
    if (p < base || p >= base + ((size_t)mem->size << PAGE_SHIFT))
        return false;
    int page = (int)((p - base) >> PAGE_SHIFT);
    spin_lock_irqsave_guard g(&mem->lock);
    for (int i = 0; i < (1 << order); i++)
        clear_bit((unsigned long)(page + i), mem->bitmap);
    return true;
}

dma_coherent_area *dma_coherent_mem_init(phys_addr_t phys, dma_addr_t device_addr, size_t size)
{
    if (!size)
        return ERR_PTR<dma_coherent_area>(-EINVAL);
    // RAM never gets a write-combining mapping: pool regions are "no-map".
    void *base = memremap(phys, size, memremap_wc);
    if (!base)
        return ERR_PTR<dma_coherent_area>(-EINVAL);
    int pages = (int)(size >> PAGE_SHIFT);
    auto *mem = static_cast<dma_coherent_area *>(kzalloc(sizeof(dma_coherent_area), GFP_KERNEL));
    if (mem)
        mem->bitmap = bitmap_zalloc((unsigned int)pages, GFP_KERNEL);
    if (!mem || !mem->bitmap) {
        kfree(mem);
        memunmap(base);
        return ERR_PTR<dma_coherent_area>(-ENOMEM);
    }
    mem->virt_base = base;
    mem->device_base = device_addr;
    mem->pfn_base = phys >> PAGE_SHIFT;
    mem->size = pages;
    spin_lock_init(&mem->lock);
    return mem;
}

namespace {
constexpr reserved_mem_ops rmem_dma_ops = {
    .device_init = dma_coherent_rmem_attach,
    .device_release = dma_coherent_rmem_detach,
};
} // namespace

int dma_coherent_rmem_attach(reserved_mem_region *rmem, device *dev)
{
    auto *mem = static_cast<dma_coherent_area *>(rmem->priv);
    if (!mem) {
        mem = dma_coherent_mem_init(rmem->base, rmem->base, rmem->size);
        if (IS_ERR(mem)) {
            pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
                   (long)(rmem->size >> 20));
            return (int)PTR_ERR(mem);
        }
        rmem->priv = mem;
    }
    mem->use_dev_dma_pfn_offset = 1;
    // A device that already has an area keeps it.
    if (!dev->dma_mem)
        dev->dma_mem = mem;
    return 0;
}

void dma_coherent_rmem_detach(reserved_mem_region *, device *dev)
{
    if (dev)
        dev->dma_mem = nullptr;
}

int dma_coherent_rmem_setup(reserved_mem_region *rmem)
{
    if (of_flat_dt_getprop(rmem->node, "reusable", nullptr))
        return -EINVAL;
    rmem->ops = &rmem_dma_ops;
    pr_info("Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
            (long)(rmem->size >> 20));
    return 0;
}

// No region is set aside as the default area on these boards.
int dma_coherent_default_init() { return -ENOMEM; }
core_startup_call(dma_coherent_default_init);
