// Library routines in the image itself: 32-bit big-endian words, the
// word-at-a-time string copy and unaligned element swaps on the e500.
#include <morvu/ktest.h>
#include <morvu/bitmap.h>
#include <morvu/hex.h>
#include <morvu/sort.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {
// Only the first byte of an element is compared, which is enough because the sort test gives
// elements distinct first bytes. Both operands promote to int, so the difference lies between -255
// and 255 and cannot wrap.
int cmp_byte(const void *a, const void *b)
{
    return *static_cast<const u8 *>(a) - *static_cast<const u8 *>(b);
}
} // namespace

KTEST(lib_core, strscpy_word_copy_at_every_alignment)
{
    char src[40], dst[48];
    unsigned bad = 0;
    for (unsigned off = 0; off < 4; off++)
        for (unsigned len = 0; len < 20; len++) {
            // The filler is nonzero, so the terminator set below is the only zero byte in the
            // source. A word copy that missed it would run on into the filler.
            memset(src, 'a', sizeof(src));
            for (unsigned k = 0; k < len; k++)
                src[off + k] = static_cast<char>('A' + k);
            src[off + len] = 0;
            for (unsigned count = 1; count < 24; count++) {
                // 0x7e marks bytes the copy must not touch; dst[count], the first byte past the
                // allowed area, is checked for it afterwards.
                memset(dst, 0x7e, sizeof(dst));
                ssize_t r = strscpy(dst, src + off, count);
                // With count 4, a 3-character string fits and returns 3 with its terminator
                // copied. A 4-character one returns -E2BIG and leaves three characters and a zero.
                bool ok = len < count ? (r == static_cast<ssize_t>(len) && !memcmp(dst, src + off, len + 1))
                                      : (r == -E2BIG && !memcmp(dst, src + off, count - 1) && dst[count - 1] == 0);
                if (!ok || static_cast<unsigned char>(dst[count]) != 0x7e)
                    bad++;
            }
        }
    KT_EXPECT_EQ(bad, 0u);
}

KTEST(lib_core, bitmaps_in_32_bit_words)
{
    DECLARE_BITMAP(map, 64);
    KT_EXPECT_EQ(sizeof(map), 8u);
    // "40-63:8/12" takes the first 8 bits of every 12 from bit 40 on, which gives 40-47 and 52-59.
    KT_EXPECT_EQ(bitmap_parselist("0-3,33,40-63:8/12", map, 64), 0);
    KT_EXPECT_EQ(map[0], 0xfu);
    char buf[64];
    snprintf(buf, sizeof(buf), "%*pbl", 64, map);
    KT_EXPECT_STREQ(buf, "0-3,33,40-47,52-59");
    snprintf(buf, sizeof(buf), "%*pb", 64, map);
    // The high word prints first: bit 33 gives 0x2, bits 40-47 give 0xff00 and bits 52-59 give
    // 0x0ff00000.
    KT_EXPECT_STREQ(buf, "0ff0ff02,0000000f");
    // Little-endian bit order: bit 10 is bit 2 of byte 1.
    unsigned long le[2] = {};
    reinterpret_cast<u8 *>(le)[1] = 0x04;
    KT_EXPECT_EQ(find_next_bit_le(le, 64, 0), 10u);
    KT_EXPECT_EQ(find_next_bit(le, 64, 0), 18u); // the same byte read as a big-endian word
}

KTEST(lib_core, hex_dump_groups_in_processor_order)
{
    char line[80];
    hex_dump_to_buffer("ABCDEFGH", 8, 16, 4, line, sizeof(line), false);
    KT_EXPECT_STREQ(line, "41424344 45464748");
}

KTEST(lib_core, sort_swaps_unaligned_elements)
{
    // 6-byte elements at an odd address: the byte swap; 12-byte elements:
    // the word swap, unaligned.
    alignas(4) u8 raw[1 + 6 * 9];
    u8 *six = raw + 1;
    for (int i = 0; i < 9; i++)
        for (int k = 0; k < 6; k++)
            six[i * 6 + k] = static_cast<u8>((9 - i) * 10 + k);
    // Elements start in descending order, from 90..95 down to 10..15. Comparing all six bytes
    // afterwards shows that each element moved as a whole, not just its key.
    sort(six, 9, 6, cmp_byte, nullptr);
    unsigned bad = 0;
    for (int i = 0; i < 9; i++)
        for (int k = 0; k < 6; k++)
            bad += six[i * 6 + k] != static_cast<u8>((i + 1) * 10 + k);
    KT_EXPECT_EQ(bad, 0u);
    alignas(4) u8 raw12[2 + 12 * 5];
    u8 *twelve = raw12 + 2;
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 12; k++)
            twelve[i * 12 + k] = static_cast<u8>((5 - i) * 16 + k);
    sort(twelve, 5, 12, cmp_byte, nullptr);
    bad = 0;
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 12; k++)
            bad += twelve[i * 12 + k] != static_cast<u8>((i + 1) * 16 + k);
    KT_EXPECT_EQ(bad, 0u);
}
