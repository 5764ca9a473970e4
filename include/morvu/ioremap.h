// Mappings of device registers as portable code sees them; the
// architecture defines them (the host tests, a seam).
#pragma once
#include <morvu/types.h>

void *ioremap(phys_addr_t addr, unsigned long size);
void iounmap(volatile void *addr);
// Uncached, not guarded: stores may be combined.
void *ioremap_wc(phys_addr_t addr, unsigned long size);

// Managed forms, unmapped when the driver unbinds. The resource forms
// also claim the range: a mapping or -EINVAL, -EBUSY, -ENOMEM as an error
// pointer; the others give null on failure.
struct device;
struct resource_node;
struct of_node;
void *devm_ioremap(device *dev, phys_addr_t offset, resource_size_t size);
void *devm_ioremap_uc(device *dev, phys_addr_t offset, resource_size_t size);
void *devm_ioremap_wc(device *dev, phys_addr_t offset, resource_size_t size);
void devm_iounmap(device *dev, void *addr);
// Port ranges, through ioport_map; null when the mapping fails.
void *devm_ioport_map(device *dev, unsigned long port, unsigned int count);
void devm_ioport_unmap(device *dev, void *addr);
void *devm_ioremap_resource(device *dev, const resource_node *res);
void *devm_of_iomap(device *dev, of_node *node, int index, resource_size_t *size);
