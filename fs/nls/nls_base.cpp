// The registry of character-set tables, the built-in "default" table and
// the UTF conversions.
#include <morvu/nls.h>
#include <morvu/module.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/errno.h>

namespace {

// One row per sequence length, used for both decoding and encoding. A lead byte fits a row if
// (byte & cmask) == cval; shift is how many bits the following bytes carry; lval and lmask bound
// the values of that length. A zero cmask ends the table. The array below has the same name, hence
// the word struct where the type is meant.
struct utf8_table {
    int cmask;
    int cval;
    int shift;
    long lmask;
    long lval;
};

constexpr utf8_table utf8_table[] = {
    {0x80, 0x00, 0 * 6, 0x7F, 0},
    {0xE0, 0xC0, 1 * 6, 0x7FF, 0x80},
    {0xF0, 0xE0, 2 * 6, 0xFFFF, 0x800},
    {0xF8, 0xF0, 3 * 6, 0x1FFFFF, 0x10000},
    {0xFC, 0xF8, 4 * 6, 0x3FFFFFF, 0x200000},
    {0xFE, 0xFC, 5 * 6, 0x7FFFFFFF, 0x4000000},
    {0, 0, 0, 0, 0},
};

constexpr unicode_t UNICODE_MAX = 0x0010ffff;
constexpr unicode_t PLANE_SIZE = 0x00010000;
// Masking off the low 11 bits leaves 0xD800 for the whole range 0xD800 to 0xDFFF; the 0x400 bit
// then tells low halves from high ones.
constexpr unicode_t SURROGATE_MASK = 0xfffff800;
constexpr unicode_t SURROGATE_PAIR = 0x0000d800;
constexpr unicode_t SURROGATE_LOW = 0x00000400;
constexpr unicode_t SURROGATE_BITS = 0x000003ff;

void put_utf16(wchar16_t *s, unsigned c, utf16_endian endian)
{
    switch (endian) {
    default:
        *s = (wchar16_t)c;
        break;
    case UTF16_LITTLE_ENDIAN:
        *s = cpu_to_le16((u16)c);
        break;
    case UTF16_BIG_ENDIAN:
        *s = cpu_to_be16((u16)c);
        break;
    }
}

unsigned long get_utf16(unsigned c, utf16_endian endian)
{
    switch (endian) {
    default:
        return c;
    case UTF16_LITTLE_ENDIAN:
        return le16_to_cpu((u16)c);
    case UTF16_BIG_ENDIAN:
        return be16_to_cpu((u16)c);
    }
}

// Filled at compile time for ASCII letters only: 0x41 lowers to 0x61, while a byte such as 0xC4
// maps to itself.
struct case_tables {
    unsigned char lower[256];
    unsigned char upper[256];
    constexpr case_tables() : lower(), upper()
    {
        for (int i = 0; i < 256; i++) {
            lower[i] = (unsigned char)(i >= 'A' && i <= 'Z' ? i + 32 : i);
            upper[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
        }
    }
};
constexpr case_tables ascii_case;

// Values 1 to 0xFF map straight to one byte; zero and anything larger are refused.
int uni2char(wchar16_t uni, unsigned char *out, int boundlen)
{
    if (boundlen <= 0)
        return -ENAMETOOLONG;
    if (uni < 0x0100 && uni) {
        *out = (unsigned char)uni;
        return 1;
    }
    return -EINVAL;
}

// Reads one byte whatever the length argument says, so the input must not be empty. On a zero byte
// *uni is already set to 0 when the error is returned.
int char2uni(const unsigned char *rawstring, int, wchar16_t *uni)
{
    *uni = *rawstring;
    if (*uni == 0)
        return -EINVAL;
    return 1;
}

nls_table default_table = {
    "default", nullptr, uni2char, char2uni, ascii_case.lower, ascii_case.upper, nullptr, nullptr,
};

// The list ends with the built-in table and new ones go in front, so a table registered later
// under the same name is found first.
nls_table *tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

nls_table *find_nls(const char *charset)
{
    nls_table *nls;
    spin_lock(&nls_lock);
    for (nls = tables; nls; nls = nls->next) {
        if (!strcmp(nls->charset, charset))
            break;
        if (nls->alias && !strcmp(nls->alias, charset))
            break;
    }
    // The module reference is taken under the lock, before the table could be unregistered. If the
    // module can't be pinned, the result is the same as for an unknown name.
    if (nls && !try_module_get(nls->owner))
        nls = nullptr;
    spin_unlock(&nls_lock);
    return nls;
}

} // namespace

// Adds one following byte per row until the lead byte fits. For E2 82 AC, l grows from 0xE2 to
// 0x3882 to 0xE20AC; the third row matches, its lmask leaves 0x20AC, and 3 is returned. Input that
// is cut short or malformed gives -1.
int utf8_to_utf32(const u8 *s, int inlen, unicode_t *pu)
{
    unsigned long l;
    int c0, c, nc;
    const struct utf8_table *t;

    nc = 0;
    c0 = *s;
    l = (unsigned long)c0;
    for (t = utf8_table; t->cmask; t++) {
        nc++;
        if ((c0 & t->cmask) == t->cval) {
            l &= (unsigned long)t->lmask;
            // The lval test rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two
            // bytes start at.
            if ((long)l < t->lval || l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
                return -1;
            *pu = (unicode_t)l;
            return nc;
        }
        if (inlen <= nc)
            return -1;
        s++;
        c = (*s ^ 0x80) & 0xFF;
        if (c & 0xC0)
            return -1;
        l = (l << 6) | (unsigned long)c;
    }
    return -1;
}

int utf32_to_utf8(unicode_t u, u8 *s, int maxout)
{
    unsigned long l;
    int c, nc;
    const struct utf8_table *t;

    if (!s)
        return 0;
    l = u;
    if (l > UNICODE_MAX || (l & SURROGATE_MASK) == SURROGATE_PAIR)
        return -1;
    nc = 0;
    // maxout shrinks with each row, so row n is reached only if n bytes fit. 0x20AC stops at row
    // three, shift 12, and gives E2, 82, AC.
    for (t = utf8_table; t->cmask && maxout; t++, maxout--) {
        nc++;
        if ((long)l <= t->lmask) {
            c = t->shift;
            *s = (u8)(t->cval | (int)(l >> c));
            while (c > 0) {
                c -= 6;
                s++;
                *s = (u8)(0x80 | ((l >> c) & 0x3F));
            }
            return nc;
        }
    }
    return -1;
}

// Ends at a zero byte, at the end of input or when the output is full, and returns the number of
// units written. No terminator is added.
int utf8s_to_utf16s(const u8 *s, int inlen, utf16_endian endian, wchar16_t *pwcs, int maxout)
{
    wchar16_t *op;
    int size;
    unicode_t u;

    op = pwcs;
    while (inlen > 0 && maxout > 0 && *s) {
        if (*s & 0x80) {
            size = utf8_to_utf32(s, inlen, &u);
            if (size < 0)
                return -EINVAL;
            s += size;
            inlen -= size;
            if (u >= PLANE_SIZE) {
                // A pair is written whole or not at all. For 0x1F600, taking off 0x10000 leaves
                // 0xF600; the top ten bits 0x3D give 0xD83D and the low ten 0x200 give 0xDE00.
                if (maxout < 2)
                    break;
                u -= PLANE_SIZE;
                put_utf16(op++, SURROGATE_PAIR | ((u >> 10) & SURROGATE_BITS), endian);
                put_utf16(op++, SURROGATE_PAIR | SURROGATE_LOW | (u & SURROGATE_BITS), endian);
                maxout -= 2;
            } else {
                put_utf16(op++, u, endian);
                maxout--;
            }
        } else {
            put_utf16(op++, *s++, endian);
            inlen--;
            maxout--;
        }
    }
    return (int)(op - pwcs);
}

int utf16s_to_utf8s(const wchar16_t *pwcs, int inlen, utf16_endian endian, u8 *s, int maxout)
{
    u8 *op;
    int size;
    unsigned long u, v;

    op = s;
    while (inlen > 0 && maxout > 0) {
        u = get_utf16(*pwcs, endian);
        if (!u)
            break;
        pwcs++;
        inlen--;
        if (u > 0x7f) {
            if ((u & SURROGATE_MASK) == SURROGATE_PAIR) {
                if (u & SURROGATE_LOW) {
                    // A low surrogate standing alone.
                    continue;
                }
                // A high half as the very last unit ends the conversion and is dropped.
                if (inlen <= 0)
                    break;
                // Only peeked at: if it is no low half, it stays in the input and the next round
                // treats it as a unit of its own.
                v = get_utf16(*pwcs, endian);
                if ((v & SURROGATE_MASK) != SURROGATE_PAIR || !(v & SURROGATE_LOW)) {
                    // A high surrogate without its low half.
                    continue;
                }
                u = PLANE_SIZE + ((u & SURROGATE_BITS) << 10) + (v & SURROGATE_BITS);
                pwcs++;
                inlen--;
            }
            // The loop goes on after a character that does not fit, so a shorter one behind it may
            // still be stored: with 2 bytes left, 0x20AC is dropped but a following 'a' is
            // written.
            size = utf32_to_utf8((unicode_t)u, op, maxout);
            if (size == -1) {
                // Does not fit: skipped.
            } else {
                op += size;
                maxout -= size;
            }
        } else {
            *op++ = (u8)u;
            maxout--;
        }
    }
    return (int)(op - s);
}

int __register_nls(nls_table *nls, module *owner)
{
    nls_table **tmp = &tables;
    if (nls->next)
        return -EBUSY;
    nls->owner = owner;
    spin_lock(&nls_lock);
    // A set next pointer shows most repeated registrations, but the last table in the list has
    // none, so the whole list is searched.
    while (*tmp) {
        if (nls == *tmp) {
            spin_unlock(&nls_lock);
            return -EBUSY;
        }
        tmp = &(*tmp)->next;
    }
    nls->next = tables;
    tables = nls;
    spin_unlock(&nls_lock);
    return 0;
}

int unregister_nls(nls_table *nls)
{
    nls_table **tmp = &tables;
    spin_lock(&nls_lock);
    while (*tmp) {
        if (nls == *tmp) {
            *tmp = nls->next;
            // Cleared so that __register_nls() will accept the table again.
            nls->next = nullptr;
            spin_unlock(&nls_lock);
            return 0;
        }
        tmp = &(*tmp)->next;
    }
    spin_unlock(&nls_lock);
    return -EINVAL;
}

// The outcome of the module request is ignored, as the second lookup decides. The caller returns
// the table with unload_nls().
nls_table *load_nls(const char *charset)
{
    nls_table *nls = find_nls(charset);
    if (nls)
        return nls;
    (void)request_module("nls_%s", charset);
    return find_nls(charset);
}

void unload_nls(nls_table *nls)
{
    if (nls)
        module_put(nls->owner);
}

// Falls back to the built-in table and so does not return null.
nls_table *load_nls_default()
{
    nls_table *def = load_nls("iso8859-1");
    if (def)
        return def;
    return &default_table;
}
