// Bytes written to an adapter's new_device and delete_device attributes: a
// refused write leaves the list of clients as it was, an accepted one adds
// or removes exactly one client and answers the byte count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "fuzz_i2c.h"

namespace {

std::vector<std::string> clients(i2c_adapter *adap)
{
    std::vector<std::string> names;
    (void)device_for_each_child(&adap->dev, &names, [](device *d, void *p) {
        if (i2c_verify_client(d))
            static_cast<std::vector<std::string> *>(p)->push_back(dev_name(d));
        return 0;
    });
    return names;
}

ssize_t store(i2c_adapter *adap, const char *name, const char *text, size_t len)
{
    for (attribute **a = i2c_adapter_type.groups[0]->attrs; *a; a++) {
        if (strcmp((*a)->name, name))
            continue;
        auto *da = container_of(*a, dev_attribute, attr);
        return da->store(&adap->dev, da, text, len);
    }
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    i2c_adapter *adap = fuzz_i2c::start();
    if (size < 1 || size > 64)
        return 0;
    // sysfs hands stores a terminated copy of what was written.
    char text[65];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    size_t len = strlen(text);
    bool create = !(data[0] & 1);

    std::vector<std::string> before = clients(adap);
    ssize_t r = store(adap, create ? "new_device" : "delete_device", text, len);
    std::vector<std::string> after = clients(adap);
    if (r < 0) {
        if (after != before)
            abort();
    } else {
        if ((size_t)r != len)
            abort();
        if (after.size() != before.size() + (create ? 1 : -1))
            abort();
    }
    // Keep the list short: start over once it grows.
    if (after.size() > 32) {
        for (const std::string &n : after) {
            size_t dash = n.find('-');
            std::string addr = "0x" + n.substr(dash + 1);
            (void)store(adap, "delete_device", addr.c_str(), addr.size());
        }
    }
    return 0;
}
