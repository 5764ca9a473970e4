// The I2C core started once per test binary, and the adapter's write-only
// attributes driven as sysfs drives them.
#pragma once
#include <cstring>
#include <morvu/i2c.h>

int i2c_core_start();

inline void i2c_start_once()
{
    static bool started;
    if (!started) {
        started = true;
        (void)i2c_core_start();
    }
}

// The adapter attribute called name, fed text as one write.
inline ssize_t i2c_test_store(device *dev, const char *name, const char *text)
{
    for (attribute **a = i2c_adapter_type.groups[0]->attrs; *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        auto *da = container_of(*a, dev_attribute, attr);
        return da->store(dev, da, text, strlen(text));
    }
    return -ENOENT;
}
