// Hexadecimal conversion and dump lines.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/hex.h>
#include <morvu/string.h>

// Checks conversion between hex digits and bytes, then the layout of dump lines, and last the
// printing of rows to the log. The line formatter returns the length of the full line even when
// the buffer is shorter, so the tests check the length and the text separately.
TEST(hexdump, digits_and_bytes)
{
    for (int c = 0; c < 256; c++) {
        int want = (c >= '0' && c <= '9') ? c - '0'
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        ASSERT_EQ(hex_to_bin((unsigned char)c), want) << c;
    }
    u8 out[2] = {0xee, 0xee};
    EXPECT_EQ(hex2bin(out, "0a1z", 2), -EINVAL);
    // The first pair was stored before the bad digit was met, so a failed conversion can leave
    // part of its output behind.
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(hex2bin(out, "fF01", 2), 0);
    EXPECT_EQ(out[0], 0xff);
    EXPECT_EQ(out[1], 0x01);
    char hex[8] = {};
    const u8 bytes[] = {0xde, 0xad, 0x01};
    EXPECT_EQ(bin2hex(hex, bytes, 3), hex + 6);
    EXPECT_STREQ(hex, "dead01");
}

TEST(hexdump, line_layout)
{
    char line[128];
    const char abz[] = {0x41, 0x42, 0x00};
    // The text column starts after a full row of 16 * 3 - 1 = 47 characters and two spaces, even
    // for a short row: 49 + 3 = 52.
    EXPECT_EQ(hex_dump_to_buffer(abz, 3, 16, 1, line, sizeof(line), true), 52);
    EXPECT_EQ(std::string(line), "41 42 00" + std::string(41, ' ') + "AB.");
    // Three bytes do not divide into groups of two.
    EXPECT_EQ(hex_dump_to_buffer(abz, 3, 16, 2, line, sizeof(line), false), 8) << "group 2 falls back to 1";
    EXPECT_STREQ(line, "41 42 00");
    const bool be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    EXPECT_EQ(hex_dump_to_buffer("ABCDEFGH", 8, 16, 4, line, sizeof(line), false), 17);
    EXPECT_STREQ(line, be ? "41424344 45464748" : "44434241 48474645") << "groups in the processor's order";
    EXPECT_EQ(hex_dump_to_buffer("ABCDEFGH", 8, 16, 8, line, sizeof(line), false), 16);
    EXPECT_EQ(hex_dump_to_buffer("ABCDEFGH", 8, 16, 3, line, sizeof(line), false), 23) << "3 is not a power of two";
    std::string all(32, 'x');
    // This comes to 129, one more than the buffer holds: the result is the wanted length, not the
    // written one.
    EXPECT_EQ(hex_dump_to_buffer(all.data(), 32, 32, 1, line, sizeof(line), true), 32 * 3 - 1 + 2 + 32);
    EXPECT_EQ(hex_dump_to_buffer(all.data(), 32, 20, 1, line, sizeof(line), false), 16 * 3 - 1) << "row 20 becomes 16";
    EXPECT_EQ(hex_dump_to_buffer(all.data(), 0, 16, 1, line, sizeof(line), true), 0);
}

TEST(hexdump, small_line_buffers_report_full_length)
{
    char line[10];
    memset(line, 'z', sizeof(line));
    std::string in = "ABCDEFGHIJKLMNOP";
    EXPECT_EQ(hex_dump_to_buffer(in.data(), 16, 16, 1, line, sizeof(line), true), 65);
    // Nine characters and the terminator fill the ten bytes.
    EXPECT_STREQ(line, "41 42 43 ");
    EXPECT_EQ(hex_dump_to_buffer(in.data(), 16, 16, 1, line, 0, false), 47);
    char eight[8];
    EXPECT_EQ(hex_dump_to_buffer(in.data(), 8, 16, 4, eight, sizeof(eight), false), 17);
    // For each size the byte just past the buffer must stay untouched and a terminator must lie
    // inside it.
    for (size_t size = 1; size < 70; size++) {
        char buf[80];
        memset(buf, 'q', sizeof(buf));
        hex_dump_to_buffer(in.data(), 16, 16, 2, buf, size, true);
        ASSERT_EQ(buf[size], 'q') << size;
        ASSERT_NE(memchr(buf, 0, size), nullptr) << size;
    }
}

TEST(hexdump, print_rows_with_offsets)
{
    seam_log_clear();
    char data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (char)i;
    print_hex_dump("", "dump: ", HEXDUMP_PREFIX_OFFSET, 16, 1, data, sizeof(data), false);
    EXPECT_STREQ(seam_log(), "dump: 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
                             "dump: 00000010: 10 11 12 13\n");
    seam_log_clear();
    print_hex_dump("", "", HEXDUMP_PREFIX_NONE, 32, 4, data, 8, false);
    // Two groups of eight digits, one space and the newline make 18 in either byte order.
    EXPECT_EQ(std::string(seam_log()).size(), 18u);
}
