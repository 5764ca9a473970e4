// Coherent DMA buffers until the DMA mapping layer exists: page blocks of the
// linear map, whose bus address is taken from the page frame.
#include <morvu/dma_standin.h>
#include <morvu/page_alloc.h>

void *dma_alloc_attrs(device *, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long)
{
    unsigned long addr = __get_free_pages(gfp, get_order(size));
    if (!addr)
        return nullptr;
    void *vaddr = reinterpret_cast<void *>(addr);
    *handle = (dma_addr_t)(page_to_pfn(virt_to_page(vaddr)) << PAGE_SHIFT);
    return vaddr;
}

void dma_free_attrs(device *, size_t size, void *vaddr, dma_addr_t, unsigned long)
{
    free_pages(reinterpret_cast<unsigned long>(vaddr), get_order(size));
}
