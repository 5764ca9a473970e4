// BARs mapped into a process: whole pages of the BAR, uncached (and
// guarded unless write-combining), reachable by debuggers through the
// physical-range access method.
#include <morvu/pci.h>
#include <morvu/mm_types.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm.h>
#include <morvu/errno.h>
#include <asm/pgtable.h>
#include <asm/pci-bridge.h>

namespace {

const vm_operations_struct pci_phys_vm_ops = {.access = generic_access_phys};

} // namespace

int pci_map_bar_to_user(pci_dev *dev, int bar, vm_area_struct *vma, pci_mmap_kind kind, int write_combine)
{
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len)
        return -EINVAL;
    // Rounds up to whole pages: with 4 KiB pages a length of 0x2800 gives 3. At page offset 1 at
    // most 2 pages may then be mapped; comparing by subtraction avoids the overflow that adding
    // offset and size could cause.
    unsigned long pages = ((len - 1) >> PAGE_SHIFT) + 1;
    if (vma->vm_pgoff >= pages || vma_pages(vma) > pages - vma->vm_pgoff)
        return -EINVAL;
    vma->vm_page_prot |= write_combine ? _PAGE_NO_CACHE : _PAGE_NO_CACHE | _PAGE_GUARDED;
    if (kind == pci_mmap_mem) {
        // Turns the offset within the BAR into the physical page frame number that remap_pfn_range
        // expects.
        vma->vm_pgoff += dev->resource[bar].start >> PAGE_SHIFT;
    } else {
        int err = pcibios_iobar_offset_fix(dev, bar, vma);
        if (err)
            return err;
    }
    vma->vm_ops = &pci_phys_vm_ops;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// For callers whose offset is a user-visible address rather than one relative to the BAR. With a
// range starting at page 0x80000, vm_pgoff 0x80001 becomes 1.
int pci_map_bar_pages_to_user(pci_dev *dev, int bar, vm_area_struct *vma, pci_mmap_kind kind, int write_combine)
{
    resource_size_t start = 0, end = 0;
    pcibios_resource_user_range(dev, bar, &dev->resource[bar], &start, &end);
    unsigned long first = start >> PAGE_SHIFT;
    if (vma->vm_pgoff < first)
        return -EINVAL;
    vma->vm_pgoff -= first;
    return pci_map_bar_to_user(dev, bar, vma, kind, write_combine);
}
