// Bitmaps: arrays of machine words, bit n in word n / BITS_PER_LONG at
// position n % BITS_PER_LONG. Bits of the last word at and above nbits are
// undefined; queries mask them off. The caller serialises access.
#pragma once
#include <morvu/types.h>
#include <morvu/bitops.h>
#include <morvu/string.h>
#include <morvu/gfp.h>

#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITS_PER_LONG - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITS_PER_LONG - 1)))

bool __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
                      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
bool __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
                unsigned int nbits);
void bitmap_copy_le(unsigned long *dst, const unsigned long *src, unsigned int nbits);

unsigned long find_next_bit(const unsigned long *map, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *map, unsigned long size, unsigned long offset);
unsigned long find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
                                unsigned long offset);
unsigned long find_next_bit_le(const void *area, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit_le(const void *area, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *map, unsigned long size);
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *map, unsigned long size,
                               unsigned long offset);

inline unsigned long find_first_bit(const unsigned long *map, unsigned long size)
{
    return find_next_bit(map, size, 0);
}
inline unsigned long find_first_zero_bit(const unsigned long *map, unsigned long size)
{
    return find_next_zero_bit(map, size, 0);
}
#define for_each_set_bit(bit, addr, size)                     \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                        \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
                                                unsigned int nr, unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}
[[nodiscard]] int bitmap_find_free_region(unsigned long *map, unsigned int bits, int order);
[[nodiscard]] int bitmap_allocate_region(unsigned long *map, unsigned int pos, int order);
void bitmap_release_region(unsigned long *map, unsigned int pos, int order);

[[nodiscard]] int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *map, int nbits);
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *map, int nbits);
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *map, int nbits);

unsigned int __sw_hweight8(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight32(unsigned int w);
unsigned long __sw_hweight64(u64 w);
size_t memweight(const void *ptr, size_t bytes);

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long *map);

inline void bitmap_zero(unsigned long *dst, unsigned int nbits)
{
    memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_fill(unsigned long *dst, unsigned int nbits)
{
    memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits) { __bitmap_set(map, start, (int)nbits); }
inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits) { __bitmap_clear(map, start, (int)nbits); }
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) { return __bitmap_equal(a, b, nbits); }
inline unsigned int bitmap_weight(const unsigned long *map, unsigned int nbits) { return __bitmap_weight(map, nbits); }
inline bool bitmap_empty(const unsigned long *map, unsigned int nbits) { return find_first_bit(map, nbits) >= nbits; }
inline bool bitmap_full(const unsigned long *map, unsigned int nbits) { return find_first_zero_bit(map, nbits) >= nbits; }
