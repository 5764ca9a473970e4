// The device record and the managed-resource and attribute calls that the
// pool allocators use before the device model exists.
#pragma once
#include <morvu/types.h>
#include <morvu/gfp.h>
#include <morvu/list.h>
#include <morvu/compiler.h>

struct device {
    const char *name;
    list_head dma_pools;   // the device's DMA pools, newest first
    list_head devres_head; // managed resources, newest first
    unsigned int nr_attrs; // attribute files present (checked by tests)
};

inline void device_standin_init(device *dev, const char *name)
{
    dev->name = name;
    INIT_LIST_HEAD(&dev->dma_pools);
    INIT_LIST_HEAD(&dev->devres_head);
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

using dr_release_t = void (*)(device *dev, void *res);
using dr_match_t = int (*)(device *dev, void *res, void *match_data);
void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int node);
void devres_add(device *dev, void *res);
void devres_free(void *res);
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Unbinding: releases every managed resource, newest first.
void devres_release_all(device *dev);
