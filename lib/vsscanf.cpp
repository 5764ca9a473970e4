// Formatted input and the lenient number parsers. All numbers go through
// one bounded parser so that a field width limits the characters a number
// may take.
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/string.h>
#include <morvu/kernel.h>

// Parses numbers and scanf-style input from NUL-terminated strings. Both the simple_ parsers and
// vsscanf() hand their text to parse_unsigned_bounded(), which works in unsigned long long and
// reports where it stopped. Callers that accept a minus sign parse from the character after it and
// negate the unsigned result. vsscanf() walks format and input side by side, stops at the first
// mismatch and returns the conversions stored up to then; sscanf() wraps it with a va_list.
unsigned long long parse_unsigned_bounded(const char *cp, size_t max_chars, char **endp,
                                          unsigned int base)
{
    const char *cp_start = cp;
    unsigned long long result = 0;

    // The fixup may change base, so it runs before the digits are read. Characters it passes over
    // count against max_chars: "%3x" on "0x1f" leaves room for one digit, giving 1 with "f"
    // unread.
    cp = parse_integer_radix_fixup(cp, &base);
    size_t prefix_chars = static_cast<size_t>(cp - cp_start);
    if (prefix_chars < max_chars) {
        unsigned int rv = parse_integer_digits_limit(cp, base, &result, max_chars - prefix_chars);
        // An overflowing number is consumed whole; its value has wrapped.
        cp += rv & ~KSTRTOX_OVERFLOW;
    } else {
        // The field is too short for the prefix and a digit.
        cp = cp_start + max_chars;
        result = 0;
    }
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    return parse_unsigned_bounded(cp, INT_MAX, endp, base);
}

// Keeps the low 32 bits of the 64-bit result, so a large number is cut, not clamped: "4294967297"
// gives 1.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return static_cast<u32>(simple_strtoull(cp, endp, base));
}

// The sign uses one character, hence INT_MAX - 1. Subtracting from 0ULL keeps the most negative
// value clear of signed overflow.
long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return static_cast<long long>(0ULL - parse_unsigned_bounded(cp + 1, INT_MAX - 1, endp, base));
    return static_cast<long long>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        // Negated in 32-bit unsigned arithmetic: "-2147483648" must not
        // overflow a signed long on the target.
        return static_cast<s32>(0u - static_cast<u32>(simple_strtoul(cp + 1, endp, base)));
    return static_cast<s32>(simple_strtoul(cp, endp, base));
}

// Returns the number of stored conversions; %n, %% and suppressed ones are not counted. Target
// pointers are taken from args in format order.
int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    char *next;
    int num = 0;

    while (*fmt) {
        // White space in the format matches any amount, none included.
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }
        if (*fmt != '%' && *fmt) {
            // Exhausted input ends here too, because its NUL never equals the non-NUL format
            // character.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        // Suppressed conversion: skip one input word.
        if (*fmt == '*') {
            if (!*str)
                break;
            // The format moves on to the next white space or '%', so literal text joined to the
            // conversion is passed over as well.
            while (!isspace(*fmt) && *fmt != '%' && *fmt) {
                if (*fmt++ == '[')
                    return num;
            }
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        int field_width = -1;
        if (isdigit(*fmt)) {
            unsigned w = 0;
            while (isdigit(*fmt))
                w = w * 10 + static_cast<unsigned>(*fmt++ - '0');
            // Width 0 stops the scan, and so does one that turns negative in 16 bits, such as
            // 40000. The value -1 is kept for "no width given".
            field_width = static_cast<s16>(w);
            if (field_width <= 0)
                break;
        }

        // Doubled letters get codes of their own: "hh" becomes 'H' and "ll" becomes 'L', which a
        // single 'L' also gives. The code later picks the type written through the pointer.
        int qualifier = -1;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z') {
            qualifier = *fmt++;
            if (unlikely(qualifier == *fmt)) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        // Handled before the check for exhausted input, so %n also works at the end of the string.
        if (*fmt == 'n') {
            *va_arg(args, int *) = static_cast<int>(str - buf);
            ++fmt;
            continue;
        }

        if (!*str)
            break;

        unsigned int base = 10;
        bool is_sign = false;

        switch (*fmt++) {
        // Copies white space as it stands and adds no terminator.
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
            continue;
        }
        // The buffer needs one byte more than the width, since the terminator follows the
        // characters.
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = S16_MAX;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
            continue;
        }
        case '[': {
            char *s = va_arg(args, char *);
            u32 set[256 / 32] = {};
            bool negate = false;
            // A set is accepted only with an explicit width, which bounds the copy.
            if (field_width == -1)
                return num;
            if (*fmt == '^') {
                negate = true;
                ++fmt;
            }
            // Members up to ']': no ranges, and ']' itself cannot be one.
            for (; *fmt && *fmt != ']'; ++fmt) {
                unsigned char c = static_cast<unsigned char>(*fmt);
                set[c / 32] |= 1u << (c % 32);
            }
            if (!*fmt)
                return num;
            bool empty = true;
            for (u32 w : set)
                empty &= w == 0;
            if (empty)
                return num;
            ++fmt;
            if (negate) {
                for (u32 &w : set)
                    w = ~w;
                // Inversion made NUL a member; left in, the copy loop would run past the end of
                // the input.
                set[0] &= ~1u;
            }
            auto member = [&set](char ch) {
                unsigned char c = static_cast<unsigned char>(ch);
                return (set[c / 32] >> (c % 32)) & 1;
            };
            if (!member(*str))
                return num;
            while (member(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            ++num;
            continue;
        }
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        // Integers: leading white space is skipped.
        str = skip_spaces(str);
        char digit = *str;
        if (is_sign && digit == '-')
            digit = *(str + 1);
        // Tested before parsing, so "abc" for %d ends the scan with the argument unwritten instead
        // of storing 0.
        if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
            (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
            break;

        unsigned long long val;
        if (is_sign && *str == '-') {
            // The minus sign uses up one character of the width: "%3d" on "-1234" parses two
            // digits and stores -12, leaving "34".
            size_t max = field_width > 0 ? static_cast<size_t>(field_width - 1) : INT_MAX - 1;
            val = -parse_unsigned_bounded(str + 1, max, &next, base);
        } else {
            size_t max = field_width > 0 ? static_cast<size_t>(field_width) : INT_MAX;
            val = parse_unsigned_bounded(str, max, &next, base);
        }

        switch (qualifier) {
        case 'H':
            *va_arg(args, unsigned char *) = static_cast<unsigned char>(val);
            break;
        case 'h':
            *va_arg(args, unsigned short *) = static_cast<unsigned short>(val);
            break;
        case 'L':
            *va_arg(args, unsigned long long *) = val;
            break;
        case 'l':
            *va_arg(args, unsigned long *) = static_cast<unsigned long>(val);
            break;
        case 'z':
            *va_arg(args, size_t *) = static_cast<size_t>(val);
            break;
        default:
            *va_arg(args, unsigned int *) = static_cast<unsigned int>(val);
            break;
        }
        num++;
        str = next;
    }
    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}
