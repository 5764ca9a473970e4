// Escapes and unescapes, quotable copies and size strings.
#include <morvu/string_helpers.h>
#include <morvu/string.h>
#include <morvu/ctype.h>
#include <morvu/sprintf.h>
#include <morvu/kernel.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/hex.h>

namespace {

// Writes only inside the destination; the position always advances. A
// count, not a pointer, so measuring with a null destination is defined.
struct escape_out {
    char *dst;
    size_t size;
    size_t pos;
    // Once pos reaches size, characters are counted but not stored: with a size of 2, three calls
    // store two and leave pos at 3.
    void put(char c)
    {
        if (pos < size)
            dst[pos] = c;
        pos++;
    }
};

// The escape helpers return false without writing anything when c is not theirs, so the caller can
// try the next one.
bool escape_space(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\n': to = 'n'; break;
    case '\r': to = 'r'; break;
    case '\t': to = 't'; break;
    case '\v': to = 'v'; break;
    case '\f': to = 'f'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\\': to = '\\'; break;
    case '\a': to = 'a'; break;
    case '\e': to = 'e'; break;
    default: return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_null(unsigned char c, escape_out &o)
{
    if (c)
        return false;
    o.put('\\');
    o.put('0');
    return true;
}

// Three digits are written even for small values, so a digit that follows in the text is not taken
// as part of the escape: 0x1b becomes \033.
void escape_octal(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put(static_cast<char>('0' + ((c >> 6) & 07)));
    o.put(static_cast<char>('0' + ((c >> 3) & 07)));
    o.put(static_cast<char>('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put('x');
    o.put(hex_asc_hi(c));
    o.put(hex_asc_lo(c));
}

// The characters a quotable copy escapes.
constexpr char quotable_set[] = "\f\n\r\t\v\a\e\\\"";

} // namespace

// Returns the length the full result needs, which may exceed osz; then the output was cut,
// possibly inside an escape. No terminator is added.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags, const char *only)
{
    escape_out o = {dst, osz, 0};
    // An empty set counts as no set, so it does not restrict which characters are escaped.
    const bool is_dict = only && *only;

    while (isz--) {
        const unsigned char c = static_cast<unsigned char>(*src++);
        // Either test alone lets a character through unescaped. strchr() also matches the
        // terminator of only, so a zero byte always counts as part of the set.
        if (((flags & ESC_NONPRINT) && isprint(c)) || (is_dict && !strchr(only, c))) {
            // copied as it is
        } else if ((flags & ESC_WHITESPACE) && escape_space(c, o)) {
            continue;
        } else if ((flags & ESC_SPECIAL) && escape_special(c, o)) {
            continue;
        } else if ((flags & ESC_NUL) && escape_null(c, o)) {
            continue;
        } else if (flags & ESC_OCTAL) {
            // Octal accepts whatever the named escapes left over, so ESC_HEX has no effect when
            // both flags are given.
            escape_octal(c, o);
            continue;
        } else if (flags & ESC_HEX) {
            escape_hex(c, o);
            continue;
        }
        o.put(static_cast<char>(c));
    }
    return static_cast<int>(o.pos);
}

int string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz)
{
    escape_out o = {dst, osz, 0};
    while (isz--) {
        const unsigned char c = static_cast<unsigned char>(*src++);
        // isascii() keeps bytes above 127 escaped whatever isprint() says of them. The quote and
        // the backslash are escaped so that the result can stand inside quotes.
        if (!isprint(c) || !isascii(c) || c == '"' || c == '\\')
            escape_hex(c, o);
        else
            o.put(static_cast<char>(c));
    }
    return static_cast<int>(o.pos);
}

namespace {

// The unescape helpers get *src just after the backslash. On success they move both pointers; on
// failure they move neither, so the next helper sees the same text.
bool unescape_space(char **src, char **dst)
{
    char num;
    switch (**src) {
    case 'n': num = '\n'; break;
    case 'r': num = '\r'; break;
    case 't': num = '\t'; break;
    case 'v': num = '\v'; break;
    case 'f': num = '\f'; break;
    default: return false;
    }
    *(*dst)++ = num;
    *src += 1;
    return true;
}

bool unescape_octal(char **src, char **dst)
{
    if (!isodigit(**src))
        return false;
    // For the digits 400 the value goes 4, then 32, and stops there: the last 0 remains as
    // ordinary text.
    unsigned int num = static_cast<unsigned int>(*(*src)++ - '0');
    // Up to two more digits, while the value is below 32: so at most three,
    // and the result always fits a byte.
    for (int k = 0; k < 2 && num < 32 && isodigit(**src); k++)
        num = (num << 3) + static_cast<unsigned int>(*(*src)++ - '0');
    *(*dst)++ = static_cast<char>(num);
    return true;
}

bool unescape_hex(char **src, char **dst)
{
    if (**src != 'x')
        return false;
    // The first digit is checked before *src moves, so an x without a hex digit stays untouched.
    // The second digit is optional.
    int digit = hex_to_bin(static_cast<unsigned char>((*src)[1]));
    if (digit < 0)
        return false;
    *src += 2;
    unsigned int num = static_cast<unsigned int>(digit);
    digit = hex_to_bin(static_cast<unsigned char>(**src));
    if (digit >= 0) {
        *src += 1;
        num = (num << 4) | static_cast<unsigned int>(digit);
    }
    *(*dst)++ = static_cast<char>(num);
    return true;
}

bool unescape_special(char **src, char **dst)
{
    char num;
    switch (**src) {
    case '"': num = '"'; break;
    case '\\': num = '\\'; break;
    case 'a': num = '\a'; break;
    case 'e': num = '\e'; break;
    default: return false;
    }
    *(*dst)++ = num;
    *src += 1;
    return true;
}

} // namespace

// dst may be the same buffer as src, because the output never gets ahead of the input. Returns the
// length without the terminator.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    // The decrement before each byte reserves room for the terminator: a size of 1 yields an empty
    // string. A size of 0 wraps around and so sets no practical limit.
    while (*src && --size) {
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            // An unknown escape writes two bytes, the backslash and the character after it, so the
            // second is charged in advance. A known escape is charged for two as well, though it
            // writes one.
            size--;
            if ((flags & UNESC_WHITESPACE) && unescape_space(&src, &out))
                continue;
            if ((flags & UNESC_OCTAL) && unescape_octal(&src, &out))
                continue;
            if ((flags & UNESC_HEX) && unescape_hex(&src, &out))
                continue;
            if ((flags & UNESC_SPECIAL) && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return static_cast<int>(out - dst);
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
    if (!src)
        return nullptr;
    const size_t slen = strlen(src);
    // This pass only measures: with a size of 0 the null destination is never written. The text
    // a"b becomes a\x22b, so dlen is 6.
    const int dlen = string_escape_mem(src, slen, nullptr, 0, ESC_HEX, quotable_set);
    char *dst = static_cast<char *>(kmalloc(static_cast<size_t>(dlen) + 1, gfp));
    if (!dst)
        return nullptr;
    // A different length would mean src changed between the two passes; the dlen limit still keeps
    // the writes inside the allocation.
    WARN_ON(string_escape_mem(src, slen, dst, static_cast<size_t>(dlen), ESC_HEX, quotable_set) != dlen);
    dst[dlen] = '\0';
    return dst;
}

void kfree_strarray(char **array, size_t n)
{
    if (!array)
        return;
    // The strings go first, since their addresses are read from the array.
    for (size_t i = 0; i < n; i++)
        kfree(array[i]);
    kfree(array);
}

void string_get_size(u64 size, u64 blk_size, string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
    static const unsigned int divisor[] = {1000, 1024};
    // Half of the last printed digit, in thousandths, indexed by the number of decimals: 500 for
    // none, 50 for one, 5 for two.
    static const unsigned int rounding[] = {500, 50, 5};
    const char *const *const unit_texts[] = {units_10, units_2};
    // These are declared before the goto because C++ forbids jumping over an initialised
    // declaration into its scope.
    int i = 0, j;
    u32 remainder = 0;
    char tmp[8];
    const char *unit;

    tmp[0] = '\0';
    if (blk_size == 0)
        size = 0;
    // Zero must skip the scaling: the loop that picks the decimals would never end with it.
    if (size == 0)
        goto out;

    // Both factors to 32 bits first, so that the product cannot overflow.
    while (blk_size >> 32) {
        blk_size /= divisor[units];
        i++;
    }
    while (size >> 32) {
        size /= divisor[units];
        i++;
    }
    size *= blk_size;
    // Only the last remainder matters for the decimals. With 1536 bytes in 1024 units, size
    // becomes 1, remainder 512 and i 1.
    while (size >= divisor[units]) {
        remainder = static_cast<u32>(size % divisor[units]);
        size /= divisor[units];
        i++;
    }

    // Three significant figures: two decimals below 10, one below 100.
    j = 0;
    for (u64 scaled = size * 10; scaled < 1000; scaled *= 10)
        j++;
    // Turns 1024ths into thousandths, so 512 becomes 500; decimal units are in thousandths
    // already.
    if (units == SIZE_UNITS_1024)
        remainder = (remainder * 1000) >> 10;
    remainder += rounding[j];
    // Rounding can carry into the whole part: 2.998 gives 998 + 5 = 1003, hence 3.00.
    if (remainder >= 1000) {
        remainder -= 1000;
        size += 1;
    }
    if (j) {
        snprintf(tmp, sizeof(tmp), ".%03u", remainder);
        // Cuts the three digits down to j: .505 becomes .50, so 1536 prints as "1.50 KiB".
        tmp[j + 1] = '\0';
    }

out:
    unit = i < static_cast<int>(ARRAY_SIZE(units_2)) ? unit_texts[units][i] : "UNK";
    snprintf(buf, static_cast<size_t>(len), "%u%s %s", static_cast<u32>(size), tmp, unit);
}
