// The device record and the attribute and message calls that the pool
// allocators use before the device model exists.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/compiler.h>
#include <morvu/spinlock.h>
#include <morvu/devres.h>

struct device {
    const char *name;
    list_head dma_pools;   // the device's DMA pools, newest first
    list_head devres_head; // managed resources, in order of addition
    spinlock_t devres_lock;
    unsigned int nr_attrs; // attribute files present (checked by tests)
};

inline void device_standin_init(device *dev, const char *name)
{
    dev->name = name;
    INIT_LIST_HEAD(&dev->dma_pools);
    INIT_LIST_HEAD(&dev->devres_head);
    spin_lock_init(&dev->devres_lock);
    dev->nr_attrs = 0;
}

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
