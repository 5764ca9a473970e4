// Bytes written to an adapter's new_device and delete_device attributes: a
// refused write leaves the list of clients as it was, an accepted one adds
// or removes exactly one client and answers the byte count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include "fuzz_i2c.h"
#include "../host/i2c/i2c_test_util.h"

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

    std::vector<std::string> before = i2c_test_clients(adap);
    ssize_t r = i2c_test_store(&adap->dev, create ? "new_device" : "delete_device", text);
    std::vector<std::string> after = i2c_test_clients(adap);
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
            (void)i2c_test_store(&adap->dev, "delete_device", addr.c_str());
        }
    }
    return 0;
}
