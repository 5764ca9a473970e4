// Operations on bitmaps of any length, region allocation, the two text
// forms, and bitmaps in memory.
#include <morvu/bitmap.h>
#include <morvu/kernel.h>
#include <morvu/kstrtox.h>
#include <morvu/ctype.h>
#include <morvu/hex.h>
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

namespace {

inline unsigned long hweight_word(unsigned long w)
{
    if constexpr (sizeof(unsigned long) == 8)
        return __sw_hweight64(w);
    else
        return __sw_hweight32(static_cast<unsigned int>(w));
}

// The text forms work in 32-bit chunks whatever the word size.
constexpr unsigned CHUNKS_PER_LONG = BITS_PER_LONG / 32;

inline void set_chunk(unsigned long *map, unsigned idx, u32 v)
{
    const unsigned shift = (idx % CHUNKS_PER_LONG) * 32;
    unsigned long &w = map[idx / CHUNKS_PER_LONG];
    w &= ~(static_cast<unsigned long>(0xffffffffu) << shift);
    w |= static_cast<unsigned long>(v) << shift;
}

} // namespace

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (a[k] != b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int bits)
{
    unsigned int lim = BITS_TO_LONGS(bits);
    for (unsigned int k = 0; k < lim; ++k)
        dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int nr = BITS_TO_LONGS(bits);
    for (unsigned int k = 0; k < nr; k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int nr = BITS_TO_LONGS(bits);
    for (unsigned int k = 0; k < nr; k++)
        dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (bits % BITS_PER_LONG)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(bits));
    return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
                      const unsigned long *mask, unsigned int nbits)
{
    unsigned int nr = BITS_TO_LONGS(nbits);
    for (unsigned int k = 0; k < nr; k++)
        dst[k] = (old[k] & ~mask[k]) | (new_bits[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (a[k] & b[k])
            return true;
    if (bits % BITS_PER_LONG)
        if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return true;
    return false;
}

bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    for (k = 0; k < lim; ++k)
        if (a[k] & ~b[k])
            return false;
    if (bits % BITS_PER_LONG)
        if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(bits))
            return false;
    return true;
}

unsigned int __bitmap_weight(const unsigned long *map, unsigned int bits)
{
    unsigned int k, lim = bits / BITS_PER_LONG;
    unsigned long w = 0;
    for (k = 0; k < lim; k++)
        w += hweight_word(map[k]);
    if (bits % BITS_PER_LONG)
        w += hweight_word(map[k] & BITMAP_LAST_WORD_MASK(bits));
    return static_cast<unsigned int>(w);
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + static_cast<unsigned>(len);
    int bits_to_set = static_cast<int>(BITS_PER_LONG - (start % BITS_PER_LONG));
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_set >= 0) {
        *p |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = BITS_PER_LONG;
        mask_to_set = ~0UL;
        p++;
    }
    if (len) {
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned int size = start + static_cast<unsigned>(len);
    int bits_to_clear = static_cast<int>(BITS_PER_LONG - (start % BITS_PER_LONG));
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

    while (len - bits_to_clear >= 0) {
        *p &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = BITS_PER_LONG;
        mask_to_clear = ~0UL;
        p++;
    }
    if (len) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
    unsigned int k, lim = BITS_TO_LONGS(nbits);
    unsigned int off = min(shift / BITS_PER_LONG, lim), rem = shift % BITS_PER_LONG;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    for (k = 0; off + k < lim; ++k) {
        unsigned long upper, lower;
        // The source's last word is masked to nbits before use.
        if (!rem || off + k + 1 >= lim) {
            upper = 0;
        } else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (BITS_PER_LONG - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    if (off)
        memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
    int k;
    unsigned int lim = BITS_TO_LONGS(nbits);
    unsigned int off = min(shift / BITS_PER_LONG, lim), rem = shift % BITS_PER_LONG;
    for (k = static_cast<int>(lim - off) - 1; k >= 0; --k) {
        unsigned long upper, lower;
        if (rem && k > 0)
            lower = src[k - 1] >> (BITS_PER_LONG - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    if (off)
        memset(dst, 0, off * sizeof(unsigned long));
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits)
{
    unsigned int len = BITS_TO_LONGS(nbits);
    unsigned long keep = 0;
    const unsigned int fw = first / BITS_PER_LONG;

    if (first % BITS_PER_LONG)
        keep = src[fw] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));
    memmove(dst, src, len * sizeof(*dst));
    while (cut--) {
        for (unsigned int i = fw; i < len; i++) {
            unsigned long carry = i < len - 1 ? dst[i + 1] & 1UL : 0;
            dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
        }
    }
    dst[fw] &= ~0UL << (first % BITS_PER_LONG);
    dst[fw] |= keep;
}

void bitmap_copy_le(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    unsigned int nlongs = nbits / BITS_PER_LONG;
    for (unsigned int i = 0; i < nlongs; i++) {
        unsigned long w = src[i];
        u8 *out = reinterpret_cast<u8 *>(&dst[i]);
        for (unsigned b = 0; b < sizeof(unsigned long); b++)
            out[b] = static_cast<u8>(w >> (8 * b));
    }
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset)
{
    unsigned long index, end, i;
again:
    index = find_next_zero_bit(map, size, start);
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    end = index + nr;
    if (end > size)
        return end;
    i = find_next_bit(map, end, index);
    if (i < end) {
        start = i + 1;
        goto again;
    }
    return index;
}

namespace {
bool region_is_free(const unsigned long *map, unsigned int pos, unsigned int n)
{
    return find_next_bit(map, pos + n, pos) >= pos + n;
}
} // namespace

int bitmap_find_free_region(unsigned long *map, unsigned int bits, int order)
{
    const unsigned int n = 1u << order;
    for (unsigned int pos = 0; pos + n <= bits; pos += n) {
        if (!region_is_free(map, pos, n))
            continue;
        __bitmap_set(map, pos, static_cast<int>(n));
        return static_cast<int>(pos);
    }
    return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order)
{
    const unsigned int n = 1u << order;
    if (!region_is_free(map, pos, n))
        return -EBUSY;
    __bitmap_set(map, pos, static_cast<int>(n));
    return 0;
}

void bitmap_release_region(unsigned long *map, unsigned int pos, int order)
{
    __bitmap_clear(map, pos, 1 << order);
}

int bitmap_parse(const char *start, unsigned int buflen, unsigned long *map, int nbits)
{
    const char *end = bounded_strchr_or_end(start, buflen, '\n');
    const unsigned int total = DIV_ROUND_UP(static_cast<unsigned int>(nbits), 32);
    unsigned int chunk = 0;
    long e = end - start - 1; // index of the last character left

    for (;;) {
        while (e >= 0 && (isspace(start[e]) || start[e] == ','))
            e--;
        if (e < 0)
            break;
        if (chunk == total)
            return -EOVERFLOW;
        u32 v = 0;
        int digits = 0;
        while (e >= 0 && !isspace(start[e]) && start[e] != ',') {
            int h = hex_to_bin(static_cast<unsigned char>(start[e]));
            if (h < 0)
                return -EINVAL;
            if (digits == 8)
                return -EOVERFLOW;
            v |= static_cast<u32>(h) << (4 * digits);
            digits++;
            e--;
        }
        set_chunk(map, chunk++, v);
    }

    const unsigned int unset_bit = chunk * 32;
    if (unset_bit < static_cast<unsigned int>(nbits)) {
        __bitmap_clear(map, unset_bit, nbits - static_cast<int>(unset_bit));
        return 0;
    }
    if (find_next_bit(map, unset_bit, static_cast<unsigned long>(nbits)) != unset_bit)
        return -EOVERFLOW;
    return 0;
}

namespace {

struct list_region {
    unsigned int start, off, group_len, end;
};

inline bool end_of_region(char c)
{
    return isspace(c) || c == ',' || c == '\0';
}

// One decimal number of at most 32 bits; null-safe error through *err.
const char *list_number(const char *s, unsigned int *num, int *err)
{
    unsigned long long n;
    unsigned int len = parse_integer_digits(s, 10, &n);
    if (!len) {
        *err = -EINVAL;
        return s;
    }
    if ((len & KSTRTOX_OVERFLOW) || n > U32_MAX) {
        *err = -EOVERFLOW;
        return s;
    }
    *num = static_cast<unsigned int>(n);
    return s + len;
}

const char *parse_region(const char *s, list_region *r, int *err)
{
    s = list_number(s, &r->start, err);
    if (*err)
        return s;
    if (end_of_region(*s)) {
        r->end = r->start;
        goto no_pattern;
    }
    if (*s != '-') {
        *err = -EINVAL;
        return s;
    }
    s = list_number(s + 1, &r->end, err);
    if (*err)
        return s;
    if (end_of_region(*s))
        goto no_pattern;
    if (*s != ':') {
        *err = -EINVAL;
        return s;
    }
    s = list_number(s + 1, &r->off, err);
    if (*err)
        return s;
    if (*s != '/') {
        *err = -EINVAL;
        return s;
    }
    s = list_number(s + 1, &r->group_len, err);
    if (*err)
        return s;
    if (!end_of_region(*s))
        *err = -EINVAL;
    return s;

no_pattern:
    r->off = r->end - r->start + 1;
    r->group_len = r->off;
    return s;
}

} // namespace

int bitmap_parselist(const char *buf, unsigned long *map, int nbits)
{
    bitmap_zero(map, static_cast<unsigned int>(nbits));
    for (;;) {
        // A line feed ends the list as the terminator does.
        while (*buf && *buf != '\n' && (isspace(*buf) || *buf == ','))
            buf++;
        if (!*buf || *buf == '\n')
            return 0;

        list_region r = {};
        int err = 0;
        buf = parse_region(buf, &r, &err);
        if (err)
            return err;
        if (r.start > r.end || r.group_len == 0 || r.off > r.group_len)
            return -EINVAL;
        if (r.end >= static_cast<unsigned int>(nbits))
            return -ERANGE;
        for (unsigned long long start = r.start; start <= r.end; start += r.group_len) {
            unsigned long long n = min<unsigned long long>(r.off, r.end - start + 1);
            __bitmap_set(map, static_cast<unsigned int>(start), static_cast<int>(n));
        }
    }
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits)
{
    // A sysfs buffer is one page: never print past its end.
    size_t len = 4096 - (reinterpret_cast<uintptr_t>(buf) & 4095);
    return list ? scnprintf(buf, len, "%*pbl\n", nbits, map) : scnprintf(buf, len, "%*pb\n", nbits, map);
}

size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0;
    const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);

    for (; bytes > 0 && (reinterpret_cast<uintptr_t>(bitmap) % sizeof(long)); bytes--, bitmap++)
        ret += __sw_hweight8(*bitmap);

    size_t longs = bytes / sizeof(long);
    if (longs) {
        BUG_ON(longs >= INT_MAX / BITS_PER_LONG);
        ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(bitmap),
                               static_cast<unsigned int>(longs * BITS_PER_LONG));
        bytes -= longs * sizeof(long);
        bitmap += longs * sizeof(long);
    }
    // The last bytes one at a time: a partial word's byte order would
    // otherwise matter.
    for (; bytes > 0; bytes--, bitmap++)
        ret += __sw_hweight8(*bitmap);
    return ret;
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    return static_cast<unsigned long *>(kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
    return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *map)
{
    kfree(map);
}
