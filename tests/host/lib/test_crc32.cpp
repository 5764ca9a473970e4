// CRC-32 in both bit orders, CRC-32C and the shift that combines CRCs.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "seam/host_names.h"
#include <morvu/crc32.h>

namespace {

// Checks the CRC routines first against known constants and then against a second implementation
// built here. The shift functions must equal feeding zero bytes, and byte_reference makes its
// table from the polynomial in each reflected_crcs row, so the same loops cover CRC-32 and
// CRC-32C. The routines do no inversion of their own: a zero length returns the seed as it came,
// and the tests write ~ where the usual form wants it.
const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(crc32, check_values)
{
    EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xCBF43926u);
    EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xE3069283u);
    EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xFC891918u);
    EXPECT_EQ(crc32_le(0x1234, digits, 0), 0x1234u);
    EXPECT_EQ(crc32_be(0x1234, digits, 0), 0x1234u);
    const u8 one = 1;
    // With a zero seed a single byte gives its table entry. In the big-endian order byte 1 needs
    // seven shifts to reach the top bit, and the eighth leaves the polynomial itself.
    EXPECT_EQ(crc32_le(0, &one, 1), 0x77073096u);
    EXPECT_EQ(__crc32c_le(0, &one, 1), 0xF26B8303u);
    EXPECT_EQ(crc32_be(0, &one, 1), 0x04C11DB7u);
}

TEST(crc32, shift_feeds_zero_bytes_and_combines)
{
    const u8 zeros[37] = {};
    for (size_t len : {0, 1, 3, 4, 5, 8, 17, 37}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(crc32_le_shift(0xdeadbeef, len), crc32_le(0xdeadbeef, zeros, len));
        EXPECT_EQ(__crc32c_le_shift(0xdeadbeef, len), __crc32c_le(0xdeadbeef, zeros, len));
    }
    // crc(A ++ B) = shift(crc(A), |B|) ^ crc_zero_seed(B)
    u32 a = crc32_le(~0u, digits, 4);
    u32 whole = crc32_le(~0u, digits, 9);
    // The seed belongs to the first part alone, so the second CRC starts from 0; the shift of 5 is
    // the length of that second part.
    EXPECT_EQ(crc32_le_shift(a, 5) ^ crc32_le(0, digits + 4, 5), whole);
    u32 ca = __crc32c_le(~0u, digits, 2);
    EXPECT_EQ(__crc32c_le_shift(ca, 7) ^ __crc32c_le(0, digits + 2, 7), __crc32c_le(~0u, digits, 9));
}

// The byte loop of the definition, over a table made here from the
// polynomial, against the word-at-a-time loop at every start alignment and
// with every head and tail length.
struct byte_reference {
    u32 table[256];
    explicit byte_reference(u32 poly)
    {
        // Each index is shifted eight times, with poly folded in whenever a one bit falls out.
        for (u32 i = 0; i < 256; i++) {
            u32 c = i;
            for (int b = 0; b < 8; b++)
                c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
            table[i] = c;
        }
    }
    u32 operator()(u32 crc, const u8 *p, size_t len) const
    {
        while (len--)
            crc = (crc >> 8) ^ table[(crc ^ *p++) & 0xff];
        return crc;
    }
};

struct crc_under_test {
    const char *name;
    u32 (*fn)(u32, const u8 *, size_t);
    u32 poly;
};
const crc_under_test reflected_crcs[] = {
    {"crc32_le", crc32_le, 0xEDB88320},
    {"__crc32c_le", __crc32c_le, 0x82F63B78},
};

TEST(crc32, word_loop_equals_byte_reference_at_every_alignment_and_length)
{
    std::mt19937 rng(144);
    // The furthest read is offset 7 plus 72 bytes, which ends at byte 79 of 88.
    std::vector<u8> buf(72 + 8 + 8);
    for (auto &b : buf)
        b = (u8)rng();
    const u32 seeds[] = {0, ~0u, (u32)rng()};
    for (const auto &c : reflected_crcs) {
        SCOPED_TRACE(c.name);
        const byte_reference ref(c.poly);
        for (u32 seed : seeds)
            for (size_t align = 0; align < 8; align++)
                for (size_t len = 0; len <= 72; len++) {
                    // The buffer's own start is 8-aligned by the allocator;
                    // a misaligned view starts later in it.
                    const u8 *p = buf.data() + align;
                    ASSERT_EQ(c.fn(seed, p, len), ref(seed, p, len))
                        << "seed " << seed << " alignment " << align << " length " << len;
                }
    }
}

TEST(crc32, word_loop_equals_byte_reference_over_64_kib)
{
    std::mt19937 rng(7);
    std::vector<u8> buf((64 << 10) + 8);
    for (auto &b : buf)
        b = (u8)rng();
    for (const auto &c : reflected_crcs) {
        SCOPED_TRACE(c.name);
        const byte_reference ref(c.poly);
        for (size_t align : {0, 1, 3}) {
            const u8 *p = buf.data() + align;
            EXPECT_EQ(c.fn(~0u, p, 64 << 10), ref(~0u, p, 64 << 10)) << "alignment " << align;
            // 65,531 bytes is 8 x 8,191 + 3, so the run also ends in a partial word.
            EXPECT_EQ(c.fn(0, p, (64 << 10) - 5), ref(0, p, (64 << 10) - 5)) << "alignment " << align;
        }
    }
}

} // namespace
