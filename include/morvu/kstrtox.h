// Number parsing. The strict kstrto* family accepts a whole string holding
// one number in the base (optionally followed by one line feed) and writes
// the result only on success: -EINVAL for malformed text, -ERANGE when the
// value does not fit. The lenient simple_strto* parsers read what digits
// they can and never fail.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);

[[nodiscard]] inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}
[[nodiscard]] inline int kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}
[[nodiscard]] inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
    return kstrtoull(s, base, reinterpret_cast<unsigned long long *>(res));
}
[[nodiscard]] inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
    return kstrtoll(s, base, reinterpret_cast<long long *>(res));
}
[[nodiscard]] inline int kstrtou32(const char *s, unsigned int base, u32 *res)
{
    return kstrtouint(s, base, reinterpret_cast<unsigned int *>(res));
}
[[nodiscard]] inline int kstrtos32(const char *s, unsigned int base, s32 *res)
{
    return kstrtoint(s, base, reinterpret_cast<int *>(res));
}

// The same over user memory: count bytes at most (each form reads no more
// than its longest valid text); -EFAULT when a byte is not readable.
#ifndef __user
#define __user
#endif
[[nodiscard]] int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
                                      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res);
[[nodiscard]] int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
                                     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
                                       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

// Library internals shared by the parsers, sscanf and the bitmap lists.
#define KSTRTOX_OVERFLOW (1U << 31)
const char *parse_integer_radix_fixup(const char *s, unsigned int *base);
unsigned int parse_integer_digits(const char *s, unsigned int base, unsigned long long *res);
unsigned int parse_integer_digits_limit(const char *s, unsigned int base, unsigned long long *res,
                                        size_t max_chars);
int kstrtox_parse_u64(const char *s, unsigned int base, unsigned long long *res);
unsigned long long parse_unsigned_bounded(const char *cp, size_t max_chars, char **endp,
                                          unsigned int base);
