// The device-core calls a backing device registers through.
#pragma once
#include <morvu/types.h>

struct device;
struct device_class;
struct module;

device_class *__class_create(module *owner, const char *name, void *key);
__attribute__((format(printf, 5, 6))) device *device_create(device_class *cls, device *parent, u32 devt,
                                                            void *drvdata, const char *fmt, ...);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
