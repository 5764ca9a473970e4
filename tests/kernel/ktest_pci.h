// The emulator's pci-testdev names the test it runs: after 0 is written at
// the BAR's start, the name reads back from offset 16.
#pragma once
#include <morvu/string.h>
#include <asm/io.h>

namespace ktest {

inline bool testdev_name(volatile u8 *base, bool port, const char *want)
{
    char got[24] = {};
    if (port)
        iowrite8(0, base);
    else
        iowrite32(0, base);
    for (unsigned i = 0; i + 1 < sizeof(got); i++) {
        got[i] = (char)ioread8(base + 16 + i);
        if (!got[i])
            break;
    }
    return !strcmp(got, want);
}

} // namespace ktest
