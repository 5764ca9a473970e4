// Smallest forms of the library's number and option parsers, enough for the
// start-up code until the library provides them.
#include <morvu/libcore_standin.h>
#include <morvu/errno.h>
#include <morvu/string.h>

static bool sp(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char *skip_spaces(const char *s)
{
    while (sp(*s))
        s++;
    return const_cast<char *>(s);
}

static int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 99;
}

static const char *base_of(const char *s, unsigned int *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            if ((s[1] | 0x20) == 'x' && digit(s[2]) < 16) {
                *base = 16;
                return s + 2;
            }
            *base = 8;
        } else {
            *base = 10;
        }
    } else if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        s += 2;
    }
    return s;
}

// Accumulates digits; returns the count, sets *ovf on overflow.
static unsigned accumulate(const char *s, unsigned base, unsigned long long *res, bool *ovf)
{
    unsigned long long v = 0;
    unsigned n = 0;
    *ovf = false;
    for (;; n++) {
        int d = digit(s[n]);
        if (d >= (int)base)
            break;
        if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, (unsigned)d, &v))
            *ovf = true;
    }
    *res = v;
    return n;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
    if (s[0] == '+')
        s++;
    s = base_of(s, &base);
    bool ovf;
    unsigned long long v;
    unsigned n = accumulate(s, base, &v, &ovf);
    if (!n)
        return -EINVAL;
    if (ovf)
        return -ERANGE;
    s += n;
    if (*s == '\n')
        s++;
    if (*s)
        return -EINVAL;
    *res = v;
    return 0;
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
    unsigned long long v;
    if (s[0] == '-') {
        int r = kstrtoull(s + 1, base, &v);
        if (r)
            return r;
        if (v > (unsigned long long)LLONG_MAX + 1)
            return -ERANGE;
        *res = (long long)(0 - v);
        return 0;
    }
    int r = kstrtoull(s, base, &v);
    if (r)
        return r;
    if (v > (unsigned long long)LLONG_MAX)
        return -ERANGE;
    *res = (long long)v;
    return 0;
}

template <typename T>
static int to_unsigned(const char *s, unsigned int base, T *res, unsigned long long max)
{
    unsigned long long v;
    int r = kstrtoull(s, base, &v);
    if (r)
        return r;
    if (v > max)
        return -ERANGE;
    *res = (T)v;
    return 0;
}

template <typename T>
static int to_signed(const char *s, unsigned int base, T *res, long long min, long long max)
{
    long long v;
    int r = kstrtoll(s, base, &v);
    if (r)
        return r;
    if (v < min || v > max)
        return -ERANGE;
    *res = (T)v;
    return 0;
}

int kstrtoul(const char *s, unsigned int base, unsigned long *res) { return to_unsigned(s, base, res, ULONG_MAX); }
int kstrtol(const char *s, unsigned int base, long *res) { return to_signed(s, base, res, LONG_MIN, LONG_MAX); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return to_unsigned(s, base, res, UINT_MAX); }
int kstrtoint(const char *s, unsigned int base, int *res) { return to_signed(s, base, res, INT_MIN, INT_MAX); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return to_unsigned(s, base, res, U16_MAX); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return to_signed(s, base, res, S16_MIN, S16_MAX); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return to_unsigned(s, base, res, U8_MAX); }

int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        if ((s[1] | 0x20) == 'n') {
            *res = true;
            return 0;
        }
        if ((s[1] | 0x20) == 'f') {
            *res = false;
            return 0;
        }
        return -EINVAL;
    default:
        return -EINVAL;
    }
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    cp = base_of(cp, &base);
    bool ovf;
    unsigned long long v;
    unsigned n = accumulate(cp, base, &v, &ovf);
    if (endp)
        *endp = const_cast<char *>(cp + n);
    return v;
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -(long)simple_strtoull(cp + 1, endp, base);
    return (long)simple_strtoull(cp, endp, base);
}

int get_option(char **str, int *pint)
{
    char *cur = *str;
    if (!cur || !*cur)
        return 0;
    char *end;
    *pint = (int)simple_strtol(cur, &end, 0);
    if (end == cur || (*cur == '-' && end == cur + 1)) {
        *pint = 0;
        return 0;
    }
    *str = end;
    if (**str == ',') {
        (*str)++;
        return 2;
    }
    if (**str == '-')
        return 3;
    return 1;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
    char *end;
    unsigned long long v = simple_strtoull(ptr, &end, 0);
    int shift = 0;
    switch (*end) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
    }
    if (shift) {
        v <<= shift;
        end++;
    }
    if (retptr)
        *retptr = end;
    return v;
}

bool option_list_contains(const char *list, const char *word)
{
    size_t n = strlen(word);
    while (list && *list) {
        const char *comma = strchr(list, ',');
        size_t len = comma ? (size_t)(comma - list) : strlen(list);
        if (len == n && !strncmp(list, word, n))
            return true;
        list = comma ? comma + 1 : nullptr;
    }
    return false;
}

char *cmdline_split_next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;
    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }
    for (i = 0; args[i]; i++) {
        if (sp(args[i]) && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';
    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}
