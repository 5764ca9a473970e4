// The kernel's formatted output into a std::string, for host tests. It also
// checks that the returned count is what was stored. Include it after gtest
// and <string>, like the other kernel headers.
#pragma once
#include "seam/host_names.h"
#include <morvu/sprintf.h>
#include <morvu/string.h>

inline std::string fmt(const char *f, ...)
{
    char buf[512];
    __builtin_memset(buf, 0x5a, sizeof(buf));
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, strlen(buf)) << "result must count what is stored: " << f;
    return std::string(buf);
}
