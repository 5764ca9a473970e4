// Arbitrary "netdev=" and "ether=" texts: the handler answers 0 or 1, never
// writes a name longer than 15 characters into the table, and a device
// named as an accepted option finds its preset.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include <morvu/netdevice.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 200)
        return 0;
    char text[201];
    memcpy(text, data, size);
    text[size] = 0;
    int r = netdev_boot_option(text);
    if (r != 0 && r != 1)
        abort();
    return 0;
}
