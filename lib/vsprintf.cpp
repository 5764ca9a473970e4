// The kernel's printf. No floating point and no %n; a precision of zero still
// prints a zero digit; an unsupported conversion stops the output rather
// than guessing. %p and its letters go to format_pointer.
#include <morvu/sprintf.h>
#include <morvu/printf_engine.h>
#include <morvu/ctype.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

namespace {

// Entry n: units digit of n, then its tens digit (digits go out backwards).
struct decimal_pair_table {
    char d[200];
    constexpr decimal_pair_table() : d()
    {
        for (int n = 0; n < 100; n++) {
            d[2 * n] = static_cast<char>('0' + n % 10);
            d[2 * n + 1] = static_cast<char>('0' + n / 10);
        }
    }
};
constexpr decimal_pair_table decimal_pairs;

inline void put_pair(char *buf, u32 n)
{
    buf[0] = decimal_pairs.d[2 * n];
    buf[1] = decimal_pairs.d[2 * n + 1];
}

// Up to eight digits of a value below 10^8, without leading zeros.
char *put_dec_trunc8(char *buf, u32 r)
{
    while (r >= 100) {
        u32 q = static_cast<u32>((static_cast<u64>(r) * 0x028F5C29u) >> 32);
        put_pair(buf, r - 100 * q);
        buf += 2;
        r = q;
    }
    put_pair(buf, r);
    return buf + (r < 10 ? 1 : 2);
}

// Exactly four digits of x mod 10^4; returns x / 10^4.
u32 put_dec_helper4(char *buf, u32 x)
{
    u32 q = static_cast<u32>((static_cast<u64>(x) * 0x346DC5D7u) >> 43);
    u32 r = x - q * 10000;
    u32 hi = (r * 5243) >> 19;
    put_pair(buf, r - 100 * hi);
    put_pair(buf + 2, hi);
    return q;
}

// Once-only warning flags, shared by all callers.
bool warned_unsupported, warned_width, warned_precision, warned_size;

void set_field_width(conv_spec *spec, int width)
{
    spec->field_width = width;
    if (spec->field_width != width) {
        if (!warned_width) {
            warned_width = true;
            WARN(true, "field width %d too large", width);
        }
        spec->field_width = clamp(width, -CONV_MAX_WIDTH, CONV_MAX_WIDTH);
    }
}

void set_precision(conv_spec *spec, int prec)
{
    spec->precision = prec;
    if (spec->precision != prec) {
        if (!warned_precision) {
            warned_precision = true;
            WARN(true, "precision %d too large", prec);
        }
        spec->precision = clamp(prec, 0, CONV_MAX_PRECISION);
    }
}

inline char *put_char(char *out, char *end, char c)
{
    if (out < end)
        *out = c;
    return out + 1;
}

// Moves the len bytes at buf right by spaces and fills the gap, keeping
// whatever still fits before end.
void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
    if (buf >= end)
        return;
    size_t room = static_cast<size_t>(end - buf);
    if (room <= spaces) {
        memset(buf, ' ', room);
        return;
    }
    if (len) {
        if (len > room - spaces)
            len = static_cast<unsigned>(room - spaces);
        memmove(buf + spaces, buf, len);
    }
    memset(buf, ' ', spaces);
}

char *emit_char(char *out, char *end, char c, conv_spec spec)
{
    int width = spec.field_width;
    if (!(spec.flags & CONV_LEFT))
        while (--width > 0)
            out = put_char(out, end, ' ');
    out = put_char(out, end, c);
    while (--width > 0)
        out = put_char(out, end, ' ');
    return out;
}

} // namespace

char *decimal_digits(char *buf, u64 n)
{
    if (n < 100000000)
        return put_dec_trunc8(buf, static_cast<u32>(n));
    // Four 16-bit pieces, with 2^16, 2^32 and 2^48 written in base 10^4.
    u32 d3 = static_cast<u32>(n >> 48), d2 = static_cast<u32>(n >> 32) & 0xffff;
    u32 d1 = static_cast<u32>(n >> 16) & 0xffff, d0 = static_cast<u32>(n) & 0xffff;
    u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
    q = put_dec_helper4(buf, q);
    q += 7671 * d3 + 9496 * d2 + 6 * d1;
    q = put_dec_helper4(buf + 4, q);
    q += 4749 * d3 + 42 * d2;
    q = put_dec_helper4(buf + 8, q);
    q += 281 * d3;
    buf += 12;
    if (q)
        return put_dec_trunc8(buf, q);
    while (buf[-1] == '0')
        --buf;
    return buf;
}

int number_to_decimal_str(char *buf, size_t size, u64 value, int width)
{
    char tmp[24];
    int len;
    if (value <= 9) {
        tmp[0] = static_cast<char>('0' + value);
        len = 1;
    } else {
        len = static_cast<int>(decimal_digits(tmp, value) - tmp);
    }
    if (static_cast<size_t>(len) > size || (width > 0 && static_cast<size_t>(width) > size))
        return 0;
    int i = 0;
    for (; width > len; width--)
        buf[i++] = ' ';
    while (len)
        buf[i++] = tmp[--len];
    return i;
}

char *emit_number(char *out, char *end, u64 num, conv_spec spec)
{
    char tmp[24];
    char sign = 0;
    const char locase = static_cast<char>(spec.flags & CONV_SMALL);
    const bool is_zero = num == 0;
    int width = spec.field_width;
    int precision = spec.precision;
    const bool prefix = (spec.flags & CONV_SPECIAL) && spec.base != 10;

    if (spec.flags & CONV_LEFT)
        spec.flags &= ~CONV_ZEROPAD;
    if (spec.flags & CONV_SIGNED) {
        if (static_cast<s64>(num) < 0) {
            sign = '-';
            num = -num;
            width--;
        } else if (spec.flags & CONV_PLUS) {
            sign = '+';
            width--;
        } else if (spec.flags & CONV_SPACE) {
            sign = ' ';
            width--;
        }
    }
    if (prefix) {
        if (spec.base == 16)
            width -= 2;
        else if (!is_zero)
            width--;
    }

    int i = 0;
    if (num < spec.base) {
        tmp[i++] = hex_asc_upper[num] | locase;
    } else if (spec.base != 10) {
        const unsigned mask = spec.base - 1;
        const unsigned shift = spec.base == 16 ? 4 : 3;
        do {
            tmp[i++] = hex_asc_upper[num & mask] | locase;
            num >>= shift;
        } while (num);
    } else {
        i = static_cast<int>(decimal_digits(tmp, num) - tmp);
    }

    if (i > precision)
        precision = i;
    width -= precision;
    if (!(spec.flags & (CONV_ZEROPAD | CONV_LEFT)))
        while (--width >= 0)
            out = put_char(out, end, ' ');
    if (sign)
        out = put_char(out, end, sign);
    if (prefix) {
        if (spec.base == 16) {
            out = put_char(out, end, '0');
            out = put_char(out, end, 'X' | locase);
        } else if (!is_zero) {
            out = put_char(out, end, '0');
        }
    }
    if (!(spec.flags & CONV_LEFT)) {
        const char c = (spec.flags & CONV_ZEROPAD) ? '0' : ' ';
        while (--width >= 0)
            out = put_char(out, end, c);
    }
    while (i <= --precision)
        out = put_char(out, end, '0');
    while (--i >= 0)
        out = put_char(out, end, tmp[i]);
    while (--width >= 0)
        out = put_char(out, end, ' ');
    return out;
}

char *pad_field(char *out, int count, char *end, conv_spec spec)
{
    if (count >= spec.field_width)
        return out;
    unsigned spaces = static_cast<unsigned>(spec.field_width - count);
    if (!(spec.flags & CONV_LEFT)) {
        move_right(out - count, end, static_cast<unsigned>(count), spaces);
        return out + spaces;
    }
    while (spaces--)
        out = put_char(out, end, ' ');
    return out;
}

char *copy_limited(char *out, char *end, const char *s, conv_spec spec)
{
    int count = 0;
    // A precision of -1 (none) becomes an unlimited count.
    size_t lim = static_cast<size_t>(static_cast<long>(spec.precision));
    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        out = put_char(out, end, c);
        count++;
    }
    return pad_field(out, count, end, spec);
}

char *emit_error_text(char *out, char *end, const char *text, conv_spec spec)
{
    if (spec.precision == -1)
        spec.precision = 8;
    return copy_limited(out, end, text, spec);
}

int check_pointer_arg(char **out, char *end, const void *ptr, conv_spec spec)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(ptr);
    if (!ptr) {
        *out = emit_error_text(*out, end, "(null)", spec);
        return -EFAULT;
    }
    if (v < 4096 || v > static_cast<uintptr_t>(-4096)) {
        *out = emit_error_text(*out, end, "(efault)", spec);
        return -EFAULT;
    }
    return 0;
}

char *emit_string(char *out, char *end, const char *s, conv_spec spec)
{
    if (check_pointer_arg(&out, end, s, spec))
        return out;
    return copy_limited(out, end, s, spec);
}

char *pointer_hex(char *out, char *end, unsigned long value, conv_spec spec)
{
    spec.base = 16;
    spec.flags |= CONV_SMALL;
    if (spec.field_width == -1) {
        spec.field_width = 8;
        spec.flags |= CONV_ZEROPAD;
    }
    return emit_number(out, end, value, spec);
}

char *special_hex(char *out, char *end, u64 value, int size)
{
    conv_spec spec = {CONV_LITERAL, 2 + 2 * size, CONV_SPECIAL | CONV_SMALL | CONV_ZEROPAD, 16, -1};
    return emit_number(out, end, value, spec);
}

int decode_conversion(const char *fmt, conv_spec *spec)
{
    const char *start = fmt;
    char qualifier = 0;

    if (spec->kind == CONV_WIDTH_ARG) {
        if (spec->field_width < 0) {
            spec->field_width = -spec->field_width;
            spec->flags |= CONV_LEFT;
        }
        spec->kind = CONV_LITERAL;
        goto precision;
    }
    if (spec->kind == CONV_PRECISION_ARG) {
        if (spec->precision < 0)
            spec->precision = 0;
        spec->kind = CONV_LITERAL;
        goto qualifier;
    }

    spec->kind = CONV_LITERAL;
    for (; *fmt; ++fmt)
        if (*fmt == '%')
            break;
    if (fmt != start || !*fmt)
        return static_cast<int>(fmt - start);

    spec->flags = 0;
    for (;;) {
        bool found = true;
        ++fmt;
        switch (*fmt) {
        case '-': spec->flags |= CONV_LEFT; break;
        case '+': spec->flags |= CONV_PLUS; break;
        case ' ': spec->flags |= CONV_SPACE; break;
        case '#': spec->flags |= CONV_SPECIAL; break;
        case '0': spec->flags |= CONV_ZEROPAD; break;
        default: found = false;
        }
        if (!found)
            break;
    }

    spec->field_width = -1;
    if (isdigit(*fmt)) {
        unsigned w = 0;
        while (isdigit(*fmt))
            w = w * 10 + static_cast<unsigned>(*fmt++ - '0');
        spec->field_width = static_cast<int>(w << 8) >> 8; // keeps the low 24 bits, signed
    } else if (*fmt == '*') {
        spec->kind = CONV_WIDTH_ARG;
        return static_cast<int>(++fmt - start);
    }

precision:
    spec->precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (isdigit(*fmt)) {
            unsigned p = 0;
            while (isdigit(*fmt))
                p = p * 10 + static_cast<unsigned>(*fmt++ - '0');
            spec->precision = static_cast<s16>(p);
            if (spec->precision < 0)
                spec->precision = 0;
        } else if (*fmt == '*') {
            spec->kind = CONV_PRECISION_ARG;
            return static_cast<int>(++fmt - start);
        }
    }

qualifier:
    if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
        qualifier = *fmt++;
        if (qualifier == fmt[0] && (qualifier == 'h' || qualifier == 'l')) {
            qualifier = qualifier == 'h' ? 'H' : 'L';
            ++fmt;
        }
    }

    spec->base = 10;
    switch (*fmt) {
    case 'c': spec->kind = CONV_CHAR; return static_cast<int>(++fmt - start);
    case 's': spec->kind = CONV_STRING; return static_cast<int>(++fmt - start);
    case 'p': spec->kind = CONV_POINTER; return static_cast<int>(++fmt - start);
    case '%': spec->kind = CONV_PERCENT; return static_cast<int>(++fmt - start);
    case 'o': spec->base = 8; break;
    case 'x': spec->flags |= CONV_SMALL; spec->base = 16; break;
    case 'X': spec->base = 16; break;
    case 'd':
    case 'i': spec->flags |= CONV_SIGNED; break;
    case 'u': break;
    default:
        if (!warned_unsupported) {
            warned_unsupported = true;
            WARN(true, "Please remove unsupported %%%c in format string\n", *fmt);
        }
        spec->kind = CONV_INVALID;
        return static_cast<int>(fmt - start);
    }

    const bool sgn = spec->flags & CONV_SIGNED;
    switch (qualifier) {
    case 'L': spec->kind = CONV_LONG_LONG; break;
    case 'l': spec->kind = sgn ? CONV_LONG : CONV_ULONG; break;
    case 'H': spec->kind = sgn ? CONV_BYTE : CONV_UBYTE; break;
    case 'h': spec->kind = sgn ? CONV_SHORT : CONV_USHORT; break;
    case 'z': spec->kind = CONV_SIZE; break;
    case 't': spec->kind = CONV_PTRDIFF; break;
    default: spec->kind = sgn ? CONV_INT : CONV_UINT; break;
    }
    return static_cast<int>(++fmt - start);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    conv_spec spec = {CONV_LITERAL, -1, 0, 10, -1};
    char dummy;

    if (size > static_cast<size_t>(INT_MAX)) {
        if (!warned_size) {
            warned_size = true;
            WARN(true, "vsnprintf: buffer size %lu too large\n", static_cast<unsigned long>(size));
        }
        return 0;
    }
    // With nothing to store, count against a private byte so that no
    // arithmetic is done on a null pointer.
    if (!size)
        buf = &dummy;
    char *out = buf;
    char *end;
    if (reinterpret_cast<uintptr_t>(buf) + size < reinterpret_cast<uintptr_t>(buf)) {
        end = reinterpret_cast<char *>(~static_cast<uintptr_t>(0));
        size = static_cast<size_t>(end - buf);
    } else {
        end = buf + size;
    }

    while (*fmt) {
        const char *old_fmt = fmt;
        int read = decode_conversion(fmt, &spec);
        fmt += read;

        switch (spec.kind) {
        case CONV_LITERAL: {
            if (out < end) {
                size_t copy = min(static_cast<size_t>(read), static_cast<size_t>(end - out));
                memcpy(out, old_fmt, copy);
            }
            out += read;
            break;
        }
        case CONV_WIDTH_ARG:
            set_field_width(&spec, va_arg(args, int));
            break;
        case CONV_PRECISION_ARG:
            set_precision(&spec, va_arg(args, int));
            break;
        case CONV_CHAR:
            out = emit_char(out, end, static_cast<char>(va_arg(args, int)), spec);
            break;
        case CONV_STRING:
            out = emit_string(out, end, va_arg(args, const char *), spec);
            break;
        case CONV_POINTER:
            out = format_pointer(fmt, out, end, va_arg(args, void *), spec);
            while (isalnum(*fmt))
                fmt++;
            break;
        case CONV_PERCENT:
            out = put_char(out, end, '%');
            break;
        case CONV_INVALID:
            goto out;
        default: {
            u64 num;
            switch (spec.kind) {
            case CONV_LONG_LONG: num = va_arg(args, unsigned long long); break;
            case CONV_ULONG: num = va_arg(args, unsigned long); break;
            case CONV_LONG: num = static_cast<u64>(va_arg(args, long)); break;
            case CONV_SIZE:
                if (spec.flags & CONV_SIGNED)
                    num = static_cast<u64>(va_arg(args, ssize_t));
                else
                    num = va_arg(args, size_t);
                break;
            case CONV_PTRDIFF: num = static_cast<u64>(va_arg(args, ptrdiff_t)); break;
            case CONV_UBYTE: num = static_cast<unsigned char>(va_arg(args, int)); break;
            case CONV_BYTE: num = static_cast<u64>(static_cast<signed char>(va_arg(args, int))); break;
            case CONV_USHORT: num = static_cast<unsigned short>(va_arg(args, int)); break;
            case CONV_SHORT: num = static_cast<u64>(static_cast<short>(va_arg(args, int))); break;
            case CONV_INT: num = static_cast<u64>(va_arg(args, int)); break;
            default: num = va_arg(args, unsigned int); break;
            }
            out = emit_number(out, end, num, spec);
        }
        }
    }
out:
    if (size) {
        if (out < end)
            *out = '\0';
        else
            end[-1] = '\0';
    }
    return static_cast<int>(out - buf);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    int n = vsnprintf(buf, size, fmt, args);
    if (static_cast<size_t>(static_cast<unsigned>(n)) < size)
        return n;
    return size ? static_cast<int>(size - 1) : 0;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
    return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, INT_MAX, fmt, args);
    va_end(args);
    return n;
}
