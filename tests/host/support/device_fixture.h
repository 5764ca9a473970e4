// Device records that tests keep on their stack or in a fixture and never
// register: named in place, so nothing is allocated that a put would free.
#pragma once
#include <morvu/device.h>

inline void test_device_init(device *dev, const char *name)
{
    device_initialize(dev);
    dev->kobj.name = name;
}
