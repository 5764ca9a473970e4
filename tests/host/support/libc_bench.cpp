// The C library side of the formatting benchmark, timed in the same run as
// the kernel's.
#include <cstdio>
#include <cstdlib>
#include "libc_ref.h"

int libc_format_log_line(char *buf, size_t size, unsigned long long ts, const char *dev, int irq,
                         unsigned addr, long err)
{
    return std::snprintf(buf, size, "[%5llu.%06llu] %s: irq %d at 0x%08x failed: %ld\n", ts / 1000000,
                         ts % 1000000, dev, irq, addr, err);
}
