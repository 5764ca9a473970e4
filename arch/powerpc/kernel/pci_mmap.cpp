// User mappings of a bus's legacy space (ISA memory and legacy ports),
// uncached and guarded; memory past the ISA window reads as zeros.
#include <asm/pci-bridge.h>
#include <asm/pgtable.h>
#include <morvu/pci.h>
#include <morvu/mm_types.h>
#include <morvu/mm_pgtable.h>
#include <morvu/mm.h>
#include <morvu/sched.h>
#include <asm/current.h>
#include <morvu/printk.h>
#include <morvu/errno.h>

int shmem_zero_mapping_setup(vm_area_struct *vma);

int pcibios_legacy_space_mmap(pci_bus *bus, vm_area_struct *vma, pci_mmap_kind kind)
{
    pci_hose *hose = pci_bus_to_host(bus);
    u64 offset = (u64)vma->vm_pgoff << PAGE_SHIFT;
    u64 size = vma->vm_end - vma->vm_start;
    u64 phys;
    if (kind == pci_mmap_mem) {
        if (offset + size > hose->isa_mem_size) {
            pr_debug("Process %s (pid:%d) mapped non-existing PCI legacy memory for 0%04x:%02x\n", get_current()->comm,
                     task_pid_nr(get_current()), pci_domain_nr(bus), bus->number);
            if (vma->vm_flags & VM_SHARED)
                return shmem_zero_mapping_setup(vma);
            return 0;
        }
        phys = hose->isa_mem_phys + offset;
    } else {
        if (!(hose->io_resource.flags & IORESOURCE_IO))
            return -ENXIO;
        // The window is in ports: its PCI range starts at the I/O offset.
        u64 port = offset + pcibios_io_offset(hose);
        if (port < hose->io_resource.start || port + size - 1 > hose->io_resource.end)
            return -ENXIO;
        phys = hose->io_base_phys + offset;
    }
    vma->vm_pgoff = (unsigned long)(phys >> PAGE_SHIFT);
    vma->vm_page_prot |= _PAGE_NO_CACHE | _PAGE_GUARDED;
    return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, (unsigned long)size, vma->vm_page_prot);
}
