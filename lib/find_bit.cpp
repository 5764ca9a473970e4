// Searches for set and clear bits, a word at a time.
#include <morvu/bitmap.h>
#include <morvu/kernel.h>

namespace {

// Little-endian bit order: bit n is bit n % 8 of byte n / 8.
inline unsigned long to_le_order(unsigned long w)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (sizeof(unsigned long) == 8)
        return __builtin_bswap64(w);
    else
        return __builtin_bswap32(static_cast<u32>(w));
#else
    return w;
#endif
}

// One engine for every forward search: invert selects clear bits, b (when
// given) is ANDed in, le reads the words in little-endian bit order.
unsigned long find_next_engine(const unsigned long *a, const unsigned long *b, unsigned long size,
                               unsigned long start, unsigned long invert, bool le)
{
    if (unlikely(start >= size))
        return size;
    unsigned long tmp = a[start / BITS_PER_LONG];
    if (b)
        tmp &= b[start / BITS_PER_LONG];
    tmp ^= invert;
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    if (le)
        mask = to_le_order(mask);
    tmp &= mask;
    start = round_down(start, BITS_PER_LONG);
    while (!tmp) {
        start += BITS_PER_LONG;
        if (start >= size)
            return size;
        tmp = a[start / BITS_PER_LONG];
        if (b)
            tmp &= b[start / BITS_PER_LONG];
        tmp ^= invert;
    }
    if (le)
        tmp = to_le_order(tmp);
    return min(start + __ffs(tmp), size);
}

} // namespace

unsigned long find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset)
{
    return find_next_engine(map, nullptr, size, offset, 0UL, false);
}

unsigned long find_next_zero_bit(const unsigned long *map, unsigned long size, unsigned long offset)
{
    return find_next_engine(map, nullptr, size, offset, ~0UL, false);
}

unsigned long find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                unsigned long offset)
{
    return find_next_engine(a, b, size, offset, 0UL, false);
}

unsigned long find_next_bit_le(const void *area, unsigned long size, unsigned long offset)
{
    return find_next_engine(static_cast<const unsigned long *>(area), nullptr, size, offset, 0UL, true);
}

unsigned long find_next_zero_bit_le(const void *area, unsigned long size, unsigned long offset)
{
    return find_next_engine(static_cast<const unsigned long *>(area), nullptr, size, offset, ~0UL, true);
}

unsigned long find_last_bit(const unsigned long *map, unsigned long size)
{
    if (size) {
        unsigned long val = BITMAP_LAST_WORD_MASK(size);
        unsigned long idx = (size - 1) / BITS_PER_LONG;
        do {
            val &= map[idx];
            if (val)
                return idx * BITS_PER_LONG + __fls(val);
            val = ~0UL;
        } while (idx--);
    }
    return size;
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *map, unsigned long size,
                               unsigned long offset)
{
    offset = find_next_bit(map, size, offset);
    if (offset == size)
        return size;
    offset = round_down(offset, 8);
    *clump = (map[offset / BITS_PER_LONG] >> (offset % BITS_PER_LONG)) & 0xff;
    return offset;
}
