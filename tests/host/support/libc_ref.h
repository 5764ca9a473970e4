// The host C library's own formatting and parsing, for comparison with the
// kernel's. Implemented in a file that does not see the kernel's renames.
#pragma once
#include <cstddef>
#include <cstdarg>

int libc_snprintf(char *buf, size_t size, const char *fmt, ...);
int libc_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
unsigned long long libc_strtoull(const char *s, char **end, int base);
unsigned long libc_strtoul(const char *s, char **end, int base);
long long libc_strtoll(const char *s, char **end, int base);
int libc_format_log_line(char *buf, size_t size, unsigned long long ts, const char *dev, int irq,
                         unsigned addr, long err);
