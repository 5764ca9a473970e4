// The host C library's formatting and parsing, reached under names of their
// own because test files see the kernel's renamed ones.
#include <cstdio>
#include <cstdlib>
#include "libc_ref.h"

int libc_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return std::vsnprintf(buf, size, fmt, ap);
}

int libc_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

unsigned long long libc_strtoull(const char *s, char **end, int base) { return std::strtoull(s, end, base); }
unsigned long libc_strtoul(const char *s, char **end, int base) { return std::strtoul(s, end, base); }
long long libc_strtoll(const char *s, char **end, int base) { return std::strtoll(s, end, base); }
