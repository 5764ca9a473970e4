// Strict number parsing, and the base detection and digit accumulator that
// the lenient parsers share.
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/uaccess.h>

const char *parse_integer_radix_fixup(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
        s += 2;
    return s;
}

unsigned int parse_integer_digits_limit(const char *s, unsigned int base, unsigned long long *p,
                                        size_t max_chars)
{
    unsigned long long res = 0;
    unsigned int rv = 0;

    while (max_chars--) {
        unsigned int c = static_cast<unsigned char>(*s);
        unsigned int lc = c | 0x20; // don't tolower() this line
        unsigned int val;

        if ('0' <= c && c <= '9')
            val = c - '0';
        else if ('a' <= lc && lc <= 'f')
            val = lc - 'a' + 10;
        else
            break;
        if (val >= base)
            break;
        // Only values near the top of 64 bits can overflow on this digit.
        if (unlikely(res & (~0ULL << 60))) {
            if (res > (U64_MAX - val) / base)
                rv |= KSTRTOX_OVERFLOW;
        }
        res = res * base + val;
        rv++;
        s++;
    }
    *p = res;
    return rv;
}

unsigned int parse_integer_digits(const char *s, unsigned int base, unsigned long long *p)
{
    return parse_integer_digits_limit(s, base, p, INT_MAX);
}

int kstrtox_parse_u64(const char *s, unsigned int base, unsigned long long *res)
{
    unsigned long long v;
    s = parse_integer_radix_fixup(s, &base);
    unsigned int rv = parse_integer_digits(s, base, &v);
    if (rv & KSTRTOX_OVERFLOW)
        return -ERANGE;
    if (rv == 0)
        return -EINVAL;
    s += rv;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    return kstrtox_parse_u64(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long tmp;
    int rv;

    if (s[0] == '-') {
        rv = kstrtox_parse_u64(s + 1, base, &tmp);
        if (rv < 0)
            return rv;
        if (static_cast<long long>(-tmp) > 0)
            return -ERANGE;
        *res = static_cast<long long>(-tmp);
    } else {
        rv = kstrtoull(s, base, &tmp);
        if (rv < 0)
            return rv;
        if (static_cast<long long>(tmp) < 0)
            return -ERANGE;
        *res = static_cast<long long>(tmp);
    }
    return 0;
}

namespace {

template <typename T>
int kstrto_unsigned(const char *s, unsigned int base, T *res, unsigned long long max)
{
    unsigned long long tmp;
    int rv = kstrtoull(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp > max)
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

template <typename T>
int kstrto_signed(const char *s, unsigned int base, T *res, long long lo, long long hi)
{
    long long tmp;
    int rv = kstrtoll(s, base, &tmp);
    if (rv < 0)
        return rv;
    if (tmp < lo || tmp > hi)
        return -ERANGE;
    *res = static_cast<T>(tmp);
    return 0;
}

} // namespace

// The machine word is 32 bits wide, so the long forms are the int forms.
int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return kstrto_unsigned(s, base, res, U32_MAX);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
    return kstrto_signed(s, base, res, S32_MIN, S32_MAX);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    return kstrto_unsigned(s, base, res, U32_MAX);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    return kstrto_signed(s, base, res, S32_MIN, S32_MAX);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
    return kstrto_unsigned(s, base, res, U16_MAX);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
    return kstrto_signed(s, base, res, S16_MIN, S16_MAX);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
    return kstrto_unsigned(s, base, res, U8_MAX);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
    return kstrto_signed(s, base, res, S8_MIN, S8_MAX);
}

int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    case 'o':
    case 'O':
        switch (s[1]) {
        case 'n':
        case 'N':
            *res = true;
            return 0;
        case 'f':
        case 'F':
            *res = false;
            return 0;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return -EINVAL;
}

// User-memory forms: at most N - 1 bytes are read (one sign, the digits of
// the type in base 2 and a line feed), so a longer text is judged by its
// first bytes. May fault in: process context only.
void __check_object_size(const void *ptr, unsigned long n, bool to_user);

namespace {
template <size_t N>
int copy_user_text(char (&buf)[N], const char __user *s, size_t count)
{
    count = min(count, N - 1);
    __check_object_size(buf, count, false);
    if (_copy_from_user(buf, s, count))
        return -EFAULT;
    buf[count] = 0;
    return 0;
}

template <size_t N, typename T>
int kstrto_from_user(const char __user *s, size_t count, unsigned int base, T *res,
                     int (*parse)(const char *, unsigned int, T *))
{
    char buf[N] = {};
    int rv = copy_user_text(buf, s, count);
    return rv ? rv : parse(buf, base, res);
}
} // namespace

int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base, unsigned long long *res)
{
    return kstrto_from_user<67>(s, count, base, res, kstrtoull);
}

int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base, long long *res)
{
    return kstrto_from_user<67>(s, count, base, res, kstrtoll);
}

int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base, unsigned long *res)
{
    return kstrto_from_user<35>(s, count, base, res, _kstrtoul);
}

int kstrtol_from_user(const char __user *s, size_t count, unsigned int base, long *res)
{
    return kstrto_from_user<35>(s, count, base, res, _kstrtol);
}

int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base, unsigned int *res)
{
    return kstrto_from_user<35>(s, count, base, res, kstrtouint);
}

int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base, int *res)
{
    return kstrto_from_user<35>(s, count, base, res, kstrtoint);
}

int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base, u16 *res)
{
    return kstrto_from_user<19>(s, count, base, res, kstrtou16);
}

int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base, s16 *res)
{
    return kstrto_from_user<19>(s, count, base, res, kstrtos16);
}

int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base, u8 *res)
{
    return kstrto_from_user<11>(s, count, base, res, kstrtou8);
}

int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base, s8 *res)
{
    return kstrto_from_user<11>(s, count, base, res, kstrtos8);
}

int kstrtobool_from_user(const char __user *s, size_t count, bool *res)
{
    // The longest word, "off", is three bytes; a line feed after it is dropped.
    char buf[4] = {};
    int rv = copy_user_text(buf, s, count);
    return rv ? rv : kstrtobool(buf, res);
}
