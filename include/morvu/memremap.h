// Mappings of physical ranges that hold memory rather than registers.
#pragma once
#include <morvu/types.h>

struct device;

// Tried in this order until one gives a mapping.
constexpr unsigned long memremap_wb = 0x1;
constexpr unsigned long memremap_wt = 0x2;
constexpr unsigned long memremap_wc = 0x4;

// Null when no asked-for kind of mapping can be given.
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
// Leaves addresses of the direct map alone.
void memunmap(void *addr);
// An error pointer: -ENOMEM without a resource record, -ENXIO without a mapping.
void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(device *dev, void *addr);
