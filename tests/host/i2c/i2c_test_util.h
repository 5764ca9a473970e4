// The I2C core started once per test binary, the adapter's write-only
// attributes driven as sysfs drives them, and the clients it holds.
#pragma once
#include <cstring>
#include <string>
#include <vector>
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

// The names of an adapter's clients, in the order they were added.
inline std::vector<std::string> i2c_test_clients(i2c_adapter *adap)
{
    std::vector<std::string> names;
    (void)device_for_each_child(&adap->dev, &names, [](device *d, void *p) {
        if (i2c_verify_client(d))
            static_cast<std::vector<std::string> *>(p)->push_back(dev_name(d));
        return 0;
    });
    return names;
}
