// Bitmaps: word operations, regions, both text forms and the counts.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include "seam/host_names.h"
#include <morvu/bitmap.h>
#include <morvu/sprintf.h>

namespace {
// Sizes written in terms of WB put the boundary cases at the same place in a word, whatever the
// width of long.
constexpr unsigned WB = BITS_PER_LONG;

// Turns a map into range text, so that a failed comparison shows the bits themselves. The bit
// count is passed as the field width, which printf-style functions take as an int.
std::string list_of(const unsigned long *map, int nbits)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "%*pbl", nbits, map);
    return buf;
}
} // namespace

TEST(bitmap, searches_never_report_tail_bits)
{
    DECLARE_BITMAP(map, 128) = {};
    __set_bit(45, map);
    // Bit 45 may share a word with the 40 bits searched, but it lies past the size. The search
    // must return the size, which is how "not found" is reported.
    EXPECT_EQ(find_next_bit(map, 40, 0), 40u);
    EXPECT_EQ(find_next_bit(map, 46, 0), 45u);
    EXPECT_EQ(find_next_bit(map, 128, 46), 128u);
    DECLARE_BITMAP(empty, 70) = {};
    EXPECT_EQ(find_last_bit(empty, 70), 70u);
    EXPECT_EQ(find_last_bit(empty, 0), 0u);
    __set_bit(69, empty);
    __set_bit(3, empty);
    // Bit 69 is the last valid bit of a 70-bit map. With a size of 69 it falls outside, so the
    // answer drops to bit 3.
    EXPECT_EQ(find_last_bit(empty, 70), 69u);
    EXPECT_EQ(find_last_bit(empty, 69), 3u);
    // A search that starts at the size has nothing to look at and returns the size, even when that
    // is 0.
    for (unsigned long size : {0ul, 40ul, 128ul}) {
        EXPECT_EQ(find_next_bit(map, size, size), size);
        EXPECT_EQ(find_next_zero_bit(map, size, size), size);
        EXPECT_EQ(find_next_and_bit(map, map, size, size), size);
    }
    DECLARE_BITMAP(full, 100);
    bitmap_fill(full, 100);
    EXPECT_EQ(find_next_zero_bit(full, 100, 0), 100u);
    __clear_bit(77, full);
    EXPECT_EQ(find_next_zero_bit(full, 100, 10), 77u);
    DECLARE_BITMAP(b, 128) = {};
    __set_bit(45, b);
    // Now map holds bits 3 and 45 and b only 45, so the combined search has to pass over bit 3.
    __set_bit(3, map);
    EXPECT_EQ(find_next_and_bit(map, b, 128, 0), 45u);
}

TEST(bitmap, little_endian_searches_use_byte_order)
{
    unsigned long area[2] = {};
    // The bits are set through bytes, so the expected positions hold for either host byte order:
    // bit 2 of byte 1 is 1 * 8 + 2 = 10.
    u8 *bytes = reinterpret_cast<u8 *>(area);
    bytes[1] = 0x04; // bit 10 in little-endian order
    EXPECT_EQ(find_next_bit_le(area, 64, 0), 10u);
    EXPECT_EQ(find_next_bit_le(area, 64, 11), 64u);
    memset(area, 0xff, sizeof(area));
    bytes[2] = 0xfe; // bit 16 clear
    EXPECT_EQ(find_next_zero_bit_le(area, 64, 3), 16u);
}

TEST(bitmap, clump8_reads_the_byte_holding_the_bit)
{
    DECLARE_BITMAP(map, 64) = {};
    __set_bit(13, map);
    __set_bit(15, map);
    unsigned long clump = 0;
    // Bits 13 and 15 lie in the byte that starts at bit 8, where they are bits 5 and 7: 0x20 +
    // 0x80 = 0xa0. The result is the byte's start, not the bit found.
    EXPECT_EQ(find_next_clump8(&clump, map, 64, 0), 8u);
    EXPECT_EQ(clump, 0xa0u);
    EXPECT_EQ(find_next_clump8(&clump, map, 64, 16), 64u);
}

TEST(bitmap, word_operations_mask_tails)
{
    // The last word has five valid bits, mask 0x1f. The maps a and b agree on those and first
    // differ at bit WB + 5, so one more bit in the count changes the answer.
    const unsigned nbits = WB + 5;
    unsigned long a[2] = {~0UL, ~0UL}, b[2] = {~0UL, 0x1f}, d[2];
    EXPECT_TRUE(__bitmap_equal(a, b, nbits));
    EXPECT_FALSE(__bitmap_equal(a, b, nbits + 1));
    EXPECT_TRUE(__bitmap_subset(a, b, nbits));
    // The only set bit of z is the first one past nbits, so it must not count as an intersection.
    unsigned long z[2] = {0, 0x20};
    EXPECT_FALSE(__bitmap_intersects(a, z, nbits));
    EXPECT_FALSE(__bitmap_and(d, a, z, nbits));
    EXPECT_EQ(d[1], 0u) << "and clears the tail of the last word";
    EXPECT_TRUE(__bitmap_andnot(d, a, b, nbits + 1));
    EXPECT_EQ(d[1], 0x20u);
    EXPECT_EQ(__bitmap_weight(a, nbits), nbits);
    __bitmap_complement(d, z, nbits);
    EXPECT_EQ(d[1], ~0x20UL) << "complement stores whole words";
    unsigned long m[2] = {0xf0, 0}, o[2] = {0x0f, 0}, n[2] = {0xff, 0};
    // Takes n where the mask m is set and o elsewhere: (0x0f & ~0xf0) | (0xff & 0xf0) = 0xff.
    __bitmap_replace(d, o, n, m, nbits);
    EXPECT_EQ(d[0], 0xffUL);
    unsigned long s[2] = {};
    // Five bits from WB - 2 straddle the boundary: two in the first word and three in the second.
    // The clear below removes one bit on each side of it.
    __bitmap_set(s, WB - 2, 5);
    EXPECT_EQ(s[0], 3UL << (WB - 2));
    EXPECT_EQ(s[1], 7UL);
    __bitmap_clear(s, WB - 1, 2);
    EXPECT_EQ(s[0], 1UL << (WB - 2));
    EXPECT_EQ(s[1], 6UL);
}

TEST(bitmap, shifts_zero_fill_and_mask_source)
{
    const unsigned nbits = 2 * WB;
    unsigned long src[2] = {0x1, 0x8000000000000001ULL & ~0UL}, dst[2];
    src[1] = 1UL | (1UL << (WB - 1));
    // Bit WB crosses into the top of the first word, bit 0 falls off the end, and the top bit of
    // the map moves down by one.
    __bitmap_shift_right(dst, src, 1, nbits);
    EXPECT_EQ(dst[0], 1UL << (WB - 1));
    EXPECT_EQ(dst[1], 1UL << (WB - 2));
    // A whole word plus one bit: bit 0 lands at WB + 1, which is value 2 in the second word, and
    // the bits of src[1] are pushed out.
    __bitmap_shift_left(dst, src, WB + 1, nbits);
    EXPECT_EQ(dst[0], 0u);
    EXPECT_EQ(dst[1], 2UL);
    // Only bits WB to WB + 3 of the source count here, so its top bit must not appear in the
    // result.
    __bitmap_shift_right(dst, src, WB, WB + 4);
    EXPECT_EQ(dst[0], 1UL) << "source tail above nbits is masked";
    EXPECT_EQ(dst[1], 0u);
    __bitmap_shift_left(dst, src, 5 * WB, nbits);
    EXPECT_EQ(dst[0] | dst[1], 0u) << "a shift beyond the map clears it";
}

TEST(bitmap, cut_moves_upper_bits_down)
{
    unsigned long src = 0xb6, dst = 0;
    // Removes two bits starting at bit 2. 0xb6 is 1011 01 10; dropping the middle 01 joins 1011
    // and 10 into 101110, which is 0x2e.
    bitmap_cut(&dst, &src, 2, 2, 8);
    EXPECT_EQ(dst & 0xff, 0x2eUL);
    unsigned long two[2] = {1UL << (WB - 1), 0x3}, out[2];
    bitmap_cut(out, two, WB - 1, 1, 2 * WB);
    EXPECT_EQ(out[0], 1UL << (WB - 1)) << "carries bit 0 of the next word";
    EXPECT_EQ(out[1], 1UL);
}

TEST(bitmap, zero_area_and_regions)
{
    DECLARE_BITMAP(map, 16) = {0xf};
    // An alignment mask of 3 asks for a start that is a multiple of 4. When no area fits, the
    // result lies beyond the map size: a run of 16 from bit 4 would end at 20.
    EXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 4, 3, 0), 4u);
    EXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 16, 3, 0), 20u);
    map[0] = 0x1f;
    // The first clear bit is 5, which rounds up to 8.
    EXPECT_EQ(bitmap_find_next_zero_area(map, 16, 0, 4, 3), 8u);
    // The offset is added before aligning: 5 + 1 rounds up to 8, and taking the 1 off again gives
    // 7.
    EXPECT_EQ(bitmap_find_next_zero_area_off(map, 16, 0, 2, 3, 1), 7u);

    DECLARE_BITMAP(r, 8) = {0x2};
    // Order 2 means four bits on a four-bit boundary. Bit 1 blocks bits 0-3, so 4-7 are taken and
    // 0x02 becomes 0xf2. The failed requests after this must leave the map unchanged.
    EXPECT_EQ(bitmap_find_free_region(r, 8, 2), 4);
    EXPECT_EQ(r[0], 0xf2UL);
    EXPECT_EQ(bitmap_find_free_region(r, 8, 2), -ENOMEM);
    EXPECT_EQ(bitmap_allocate_region(r, 0, 2), -EBUSY);
    EXPECT_EQ(r[0], 0xf2UL);
    bitmap_release_region(r, 4, 2);
    EXPECT_EQ(r[0], 0x2UL);
    EXPECT_EQ(bitmap_allocate_region(r, 4, 2), 0);
    EXPECT_EQ(r[0], 0xf2UL);
}

TEST(bitmap, parse_hex_words)
{
    DECLARE_BITMAP(m, 64);
    const char *t = "1,00000000";
    // Starting from all ones shows any bit the parser fails to clear. The leftmost group is the
    // most significant, so the 1 stands for bit 32.
    memset(m, 0xff, sizeof(m));
    EXPECT_EQ(bitmap_parse(t, strlen(t), m, 64), 0);
    EXPECT_EQ(list_of(m, 64), "32");
    EXPECT_EQ(bitmap_parse(t, strlen(t), m, 32), -EOVERFLOW);
    // Nine digits without a comma do not fit one 32-bit group, although the map itself has room
    // for them.
    EXPECT_EQ(bitmap_parse("100000000", 9, m, 64), -EOVERFLOW);
    EXPECT_EQ(bitmap_parse("1g", 2, m, 64), -EINVAL);
    memset(m, 0xff, sizeof(m));
    EXPECT_EQ(bitmap_parse("", 0, m, 64), 0);
    EXPECT_EQ(list_of(m, 64), "");
    EXPECT_EQ(bitmap_parse("ff\n", 3, m, 64), 0);
    EXPECT_EQ(list_of(m, 64), "0-7");
    // The limit is the bit count, not whole digits: 0x1f needs five bits and the map has four.
    EXPECT_EQ(bitmap_parse("1f", 2, m, 4), -EOVERFLOW);
    EXPECT_EQ(bitmap_parse("f", 1, m, 4), 0);
    EXPECT_EQ(bitmap_parse("FF, 1", 5, m, 64), 0);
    EXPECT_EQ(list_of(m, 64), "0,32-39");
    EXPECT_EQ(bitmap_parse("ff00", 2, m, 64), 0) << "stops at the length";
    EXPECT_EQ(list_of(m, 64), "0-7");
}

TEST(bitmap, parselist_ranges_and_groups)
{
    // In a-b:used/group the first "used" bits of each group are set, so 0-9:2/4 gives 0-1, 4-5 and
    // 8-9. A used count above the group size, or a group of zero, is rejected. A null list marks a
    // failing row, whose map is not compared.
    struct {
        const char *text;
        int nbits, err;
        const char *list;
    } cases[] = {
        {"0-3,8", 64, 0, "0-3,8"},
        {"0-9:2/4", 64, 0, "0-1,4-5,8-9"},
        {"3-1", 64, -EINVAL, nullptr},
        {"0-7:3/2", 64, -EINVAL, nullptr},
        {"0-7:2/0", 64, -EINVAL, nullptr},
        {"64", 64, -ERANGE, nullptr},
        {"63", 64, 0, "63"},
        {"1-2x", 64, -EINVAL, nullptr},
        {"4294967296", 64, -EOVERFLOW, nullptr},
        {" ,, 5", 64, 0, "5"},
        {"all", 64, -EINVAL, nullptr},
        {"", 64, 0, ""},
        {"1\n", 64, 0, "1"},
        {"0-3:1", 64, -EINVAL, nullptr},
        {"-3", 64, -EINVAL, nullptr},
        {"2-8:3/3", 16, 0, "2-8"},
        {"0-2:1/2 ,9", 16, 0, "0,2,9"},
    };
    for (auto &c : cases) {
        DECLARE_BITMAP(m, 64);
        memset(m, 0xff, sizeof(m));
        EXPECT_EQ(bitmap_parselist(c.text, m, c.nbits), c.err) << c.text;
        if (c.list) {
            EXPECT_EQ(list_of(m, c.nbits), c.list) << c.text;
        }
    }
}

TEST(bitmap, printing_forms)
{
    DECLARE_BITMAP(m, 64) = {};
    __set_bit(0, m);
    __set_bit(33, m);
    char buf[64];
    // Forty bits print as one full 32-bit group preceded by the remaining eight bits, padded to
    // two digits.
    snprintf(buf, sizeof(buf), "%*pb", 40, m);
    EXPECT_STREQ(buf, "02,00000001");
    snprintf(buf, sizeof(buf), "%*pbl", 40, m);
    EXPECT_STREQ(buf, "0,33");
    bitmap_zero(m, 64);
    bitmap_set(m, 1, 3);
    __set_bit(5, m);
    snprintf(buf, sizeof(buf), "%*pbl", 8, m);
    EXPECT_STREQ(buf, "1-3,5");
    snprintf(buf, sizeof(buf), "[%*pb]", 0, m);
    EXPECT_STREQ(buf, "[]");
    snprintf(buf, sizeof(buf), "%*pb", 6, m);
    EXPECT_STREQ(buf, "2e") << "bits above the count are not shown";
    snprintf(buf, sizeof(buf), "%*pb", 8, (unsigned long *)nullptr);
    EXPECT_STREQ(buf, "  (null)") << "the bit count is also the field width";
    // Round trip through both text forms.
    std::mt19937 rng(3);
    for (int i = 0; i < 50; i++) {
        DECLARE_BITMAP(r, 64);
        DECLARE_BITMAP(back, 64);
        // From 1 to 64 bits; at 64 the clear below has length zero. The fixed seed makes a failing
        // round repeatable.
        int nbits = 1 + (int)(rng() % 64);
        for (auto &w : r)
            w = ((unsigned long)rng() << 16) ^ rng();
        bitmap_clear(r, nbits, 64 - nbits);
        char text[256];
        snprintf(text, sizeof(text), "%*pbl", nbits, r);
        ASSERT_EQ(bitmap_parselist(text, back, nbits), 0) << text;
        EXPECT_TRUE(bitmap_equal(r, back, nbits)) << text;
        snprintf(text, sizeof(text), "%*pb", nbits, r);
        // bitmap_parse is given the text length, while bitmap_parselist above relies on the
        // terminating null.
        ASSERT_EQ(bitmap_parse(text, strlen(text), back, nbits), 0) << text;
        EXPECT_TRUE(bitmap_equal(r, back, nbits)) << text;
    }
}

TEST(bitmap, print_to_pagebuf_stays_inside_the_page)
{
    // The printing function gets no buffer size and must work out its room from the address within
    // the page. The alignment makes that room known, and the second page reveals an overrun.
    alignas(4096) static char page[2 * 4096];
    DECLARE_BITMAP(m, 64) = {};
    bitmap_set(m, 0, 64);
    // The count includes the newline but not the terminator.
    EXPECT_EQ(bitmap_print_to_pagebuf(true, page, m, 64), 5);
    EXPECT_STREQ(page, "0-63\n");
    EXPECT_EQ(bitmap_print_to_pagebuf(false, page, m, 40), 12);
    EXPECT_STREQ(page, "ff,ffffffff\n");
    memset(page, 'x', sizeof(page));
    // Four bytes remain in the page: three characters and the terminator.
    char *near_end = page + 4096 - 4;
    EXPECT_EQ(bitmap_print_to_pagebuf(false, near_end, m, 40), 3);
    EXPECT_STREQ(near_end, "ff,");
    EXPECT_EQ(page[4096], 'x');
}

TEST(bitmap, weights)
{
    EXPECT_EQ(__sw_hweight8(0xff), 8u);
    EXPECT_EQ(__sw_hweight16(0x8001), 2u);
    EXPECT_EQ(__sw_hweight32(0xffffffff), 32u);
    EXPECT_EQ(__sw_hweight64(0xf0000000000000f1ULL), 9u);
    std::mt19937 rng(9);
    alignas(8) unsigned char area[40];
    for (auto &b : area)
        b = (unsigned char)rng();
    // The area is aligned to 8, so off is the real misalignment. Each start and length that fits
    // is compared with a byte-by-byte sum, which covers short runs and uneven heads and tails.
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len + off <= sizeof(area); len++) {
            size_t expect = 0;
            for (size_t k = 0; k < len; k++)
                expect += __sw_hweight8(area[off + k]);
            ASSERT_EQ(memweight(area + off, len), expect) << off << "+" << len;
        }
    DECLARE_BITMAP(m, 100) = {};
    bitmap_set(m, 10, 80);
    EXPECT_EQ(bitmap_weight(m, 100), 80u);
    // Bits 10 to 89 are set, of which 10 to 49 fall inside the first 50.
    EXPECT_EQ(bitmap_weight(m, 50), 40u);
}

TEST(bitmap, allocation)
{
    unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(bitmap_empty(m, 100));
    bitmap_free(m);
    EXPECT_NE(m = bitmap_alloc(1, GFP_KERNEL), nullptr);
    bitmap_free(m);
}
