// CRC-32 in both bit orders, CRC-32C and the shift that combines CRCs.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/crc32.h>

namespace {

const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(crc32, check_values)
{
    EXPECT_EQ(~crc32_le(~0u, digits, 9), 0xCBF43926u);
    EXPECT_EQ(~__crc32c_le(~0u, digits, 9), 0xE3069283u);
    EXPECT_EQ(~crc32_be(~0u, digits, 9), 0xFC891918u);
    EXPECT_EQ(crc32_le(0x1234, digits, 0), 0x1234u);
    EXPECT_EQ(crc32_be(0x1234, digits, 0), 0x1234u);
    const u8 one = 1;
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
    EXPECT_EQ(crc32_le_shift(a, 5) ^ crc32_le(0, digits + 4, 5), whole);
    u32 ca = __crc32c_le(~0u, digits, 2);
    EXPECT_EQ(__crc32c_le_shift(ca, 7) ^ __crc32c_le(0, digits + 2, 7), __crc32c_le(~0u, digits, 9));
}

} // namespace
