// Bit search and bit ranges until the bitmap library lands.
#include <morvu/bitmap_standin.h>

namespace {
// Bits are numbered from the low end of each unsigned long. Both searches test one bit at a time
// and return size when nothing matches, and the area search alternates them to hop over set bits.
constexpr unsigned long word_bits = BITS_PER_LONG;
bool bit(const unsigned long *map, unsigned long nr) { return (map[nr / word_bits] >> (nr % word_bits)) & 1; }
} // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    for (; offset < size; offset++)
        if (bit(addr, offset))
            return offset;
    return size;
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    for (; offset < size; offset++)
        if (!bit(addr, offset))
            return offset;
    return size;
}

void bitmap_set(unsigned long *map, unsigned int start, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        map[(start + i) / word_bits] |= 1UL << ((start + i) % word_bits);
}

void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len)
{
    for (unsigned int i = 0; i < len; i++)
        map[(start + i) / word_bits] &= ~(1UL << ((start + i) % word_bits));
}

// align_mask must be a power of two minus one. Failure yields the end of the window tried, which
// is above size, or size itself if the sum wrapped, so callers test for a result >= size.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        // Rounds index + align_offset up, not index alone: with mask 3 and offset 1, index 6
        // becomes 7, since 7 + 1 is a multiple of 4.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size || end < index)
            return end < index ? size : end;
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            // Every window still covering bit i would fail too.
            start = i + 1;
            continue;
        }
        return index;
    }
}
