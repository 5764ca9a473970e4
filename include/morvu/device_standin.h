// The device record and the attribute and message calls that the pool
// allocators use before the device model exists.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/compiler.h>
#include <morvu/spinlock.h>
#include <morvu/devres.h>

struct bus_dma_region;
struct device_dma_parameters;
struct dma_coherent_area;

struct device {
    const char *name;
    list_head dma_pools;   // the device's DMA pools, newest first
    list_head devres_head; // managed resources, in order of addition
    spinlock_t devres_lock;
    unsigned int nr_attrs; // attribute files present (checked by tests)
    // DMA: a null mask pointer means no streaming DMA, a zero coherent
    // mask no coherent memory, a zero bus limit none.
    u64 *dma_mask;
    u64 coherent_dma_mask;
    u64 bus_dma_limit;
    const bus_dma_region *dma_range_map;
    device_dma_parameters *dma_parms;
    dma_coherent_area *dma_mem;
    u32 dma_offset; // bus address = physical address + offset
};

inline void device_standin_init(device *dev, const char *name)
{
    dev->name = name;
    INIT_LIST_HEAD(&dev->dma_pools);
    INIT_LIST_HEAD(&dev->devres_head);
    spin_lock_init(&dev->devres_lock);
    dev->nr_attrs = 0;
    dev->dma_mask = nullptr;
    dev->coherent_dma_mask = 0;
    dev->bus_dma_limit = 0;
    dev->dma_range_map = nullptr;
    dev->dma_parms = nullptr;
    dev->dma_mem = nullptr;
    dev->dma_offset = 0;
}

// No driver binds yet.
inline const char *dev_driver_string(const device *) { return ""; }

struct device_attribute {
    const char *name;
    unsigned short mode;
    ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
__printf(2, 3) void _dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const device *dev, const char *fmt, ...);
