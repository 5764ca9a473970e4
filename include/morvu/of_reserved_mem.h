// Regions named by /reserved-memory, recorded during the early scan.
#pragma once
#include <morvu/types.h>
#include <morvu/of.h>

struct device;
struct reserved_mem_region;

struct reserved_mem_ops {
    int (*device_init)(reserved_mem_region *rmem, device *dev);
    void (*device_release)(reserved_mem_region *rmem, device *dev);
};

struct reserved_mem_region {
    const char *name;
    unsigned long node;
    u32 phandle;
    const reserved_mem_ops *ops;
    phys_addr_t base;
    phys_addr_t size;
    void *priv;
};

#define MAX_RESERVED_REGIONS 64

struct reserved_mem_table_t {
    reserved_mem_region regions[MAX_RESERVED_REGIONS];
    int count;
};
extern reserved_mem_table_t reserved_mem_table;

using reserved_mem_init_fn = int (*)(reserved_mem_region *rmem);

void reserved_mem_save(unsigned long node, const char *uname, phys_addr_t base,
                       phys_addr_t size);
int reserved_mem_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                             phys_addr_t end, bool nomap, phys_addr_t *res_base);
void reserved_mem_setup_all();
reserved_mem_region *of_reserved_mem_lookup(of_node *np);

// Gives the region that the index-th "memory-region" entry names to dev
// through the region's device_init: its result, 0 for an unavailable
// target, or -EINVAL / -ENODEV / -ENOMEM. May sleep.
int of_reserved_mem_device_init_by_idx(device *dev, of_node *np, int idx);
int of_reserved_mem_device_init_by_name(device *dev, of_node *np, const char *name);
void of_reserved_mem_device_release(device *dev);
// Set-up copied the blob elsewhere: region names move with it.
void reserved_mem_blob_moved(const void *old_blob, const void *new_blob, size_t size);
