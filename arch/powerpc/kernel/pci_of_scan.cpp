// PCI functions described by the device tree: resource flags from the
// space code of a device-tree PCI address.
#include <asm/pci-bridge.h>
#include <morvu/ioport.h>

#define OF_PCI_ALIASED 0x20000000u
#define OF_PCI_PREFETCH 0x40000000u

unsigned long of_pci_flags_parse(u32 phys_hi, int bridge)
{
    unsigned long flags;
    switch ((phys_hi >> 24) & 0x3) {
    case 1:
        return IORESOURCE_IO | 0x1 | IORESOURCE_SIZEALIGN;
    case 2:
        flags = IORESOURCE_MEM;
        break;
    case 3:
        flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | 0x4;
        break;
    default:
        return 0;
    }
    if (phys_hi & OF_PCI_ALIASED)
        flags |= 0x2;
    if (phys_hi & OF_PCI_PREFETCH)
        flags |= IORESOURCE_PREFETCH | 0x8;
    flags |= IORESOURCE_SIZEALIGN;
    if (!bridge && (phys_hi & 0xff) == 0x30)
        flags |= IORESOURCE_READONLY;
    return flags;
}
