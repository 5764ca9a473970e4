// The device core before it exists: a class is a name, and a class device a
// bare device record named as asked, freed when unregistered.
#include <morvu/device_standin.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "backing-dev_internal.h"

struct device_class {
    const char *name;
};

struct standin_class_device {
    device dev;
    char name[64];
    void *drvdata;
};

device_class *__class_create(module *, const char *name, void *)
{
    auto *cls = static_cast<device_class *>(kzalloc(sizeof(device_class), GFP_KERNEL));
    if (!cls)
        return static_cast<device_class *>(ERR_PTR(-ENOMEM));
    cls->name = name;
    return cls;
}

device *device_create(device_class *, device *, u32, void *drvdata, const char *fmt, ...)
{
    auto *cd = static_cast<standin_class_device *>(kzalloc(sizeof(standin_class_device), GFP_KERNEL));
    if (!cd)
        return static_cast<device *>(ERR_PTR(-ENOMEM));
    __builtin_va_list args;
    __builtin_va_start(args, fmt);
    vsnprintf(cd->name, sizeof(cd->name), fmt, args);
    __builtin_va_end(args);
    device_standin_init(&cd->dev, cd->name);
    cd->drvdata = drvdata;
    return &cd->dev;
}

// Devices are not counted yet: a class device lives until it is unregistered.
device *get_device(device *dev) { return dev; }
void put_device(device *) {}

void device_unregister(device *dev)
{
    if (dev)
        kfree(container_of(dev, standin_class_device, dev));
}
