// User mappings of coherent DMA buffers: frames of the device's own area
// or of the direct allocation, with the mapping's protection unchanged.
#include <morvu/dma-mapping.h>
#include <morvu/device.h>
#include <morvu/mm_types.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm.h>
#include <morvu/errno.h>

namespace {

// 1 when the address lies in the device's area (*ret set), else 0.
int dma_coherent_mmap_dev(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
    dma_coherent_area *mem = dev->dma_mem;
    if (!mem)
        return 0;
    auto *base = static_cast<u8 *>(mem->virt_base);
    auto *v = static_cast<u8 *>(vaddr);
    if (v < base || v >= base + ((unsigned long)mem->size << PAGE_SHIFT))
        return 0;
    unsigned long start = (unsigned long)(v - base) >> PAGE_SHIFT;
    unsigned long off = vma->vm_pgoff, user = vma_pages(vma), count = PFN_UP(size);
    *ret = -ENXIO;
    if (off < count && user <= count - off)
        *ret = remap_pfn_range(vma, vma->vm_start, mem->pfn_base + start + off, user << PAGE_SHIFT,
                               vma->vm_page_prot);
    return 1;
}

} // namespace


int dma_mmap_attrs(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                   unsigned long)
{
    int ret = -ENXIO;
    if (dma_coherent_mmap_dev(dev, vma, cpu_addr, size, &ret))
        return ret;
    unsigned long user = vma_pages(vma), count = PFN_UP(size), off = vma->vm_pgoff;
    if (off >= count || user > count - off)
        return -ENXIO;
    unsigned long pfn = (unsigned long)((dma_addr - dev->dma_offset) >> PAGE_SHIFT) + off;
    return remap_pfn_range(vma, vma->vm_start, pfn, user << PAGE_SHIFT, vma->vm_page_prot);
}
