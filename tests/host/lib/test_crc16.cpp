// CRC-16 with the reflected 0x8005 polynomial.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/crc16.h>

namespace {

TEST(crc16, check_value_and_table)
{
    const u8 digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
    EXPECT_EQ(crc16(0xabcd, digits, 0), 0xabcd);
    EXPECT_EQ(crc16_table[1], 0xC0C1);
    EXPECT_EQ(crc16_table[0x80], 0xA001);
    // Split feeding gives the same result.
    EXPECT_EQ(crc16(crc16(0, digits, 4), digits + 4, 5), 0xBB3D);
}

} // namespace
